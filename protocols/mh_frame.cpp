/*
 * Builds and checks ROM-boot frames. Build writes sync, code, length field and data, then a CRC-16
 * over all of those bytes. MhRxFeed gathers received bytes until its buffer starts with a whole
 * frame whose CRC matches. The reply predicates then read that buffer through MhFrame's accessors.
 * The length field goes through IsOldForm both when it is written and when it is read.
 */
#include "protocols/mh_frame.h"

#include <array>
#include <cstring>

namespace {

// Each entry is the CRC register after byte i, placed in the high byte, is shifted through eight
// MSB-first steps with polynomial 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16(const uint8_t* data, size_t len) { return Crc16Update(0xFFFF, data, len); }

uint16_t MhFrame::LengthField(uint8_t sync, size_t dataLen) {
    // Example: 10 data bytes give a field of 14 with sync 0x01 or 0xAA, and a field of 10 with
    // 0x02.
    return static_cast<uint16_t>(IsOldForm(sync) ? dataLen + 4 : dataLen);
}

std::vector<uint8_t> MhFrame::Build(uint8_t sync, uint8_t code, const uint8_t* data, size_t dataLen) {
    // The frame is four header bytes, the data and two CRC bytes, and the CRC covers everything
    // before it, header included.
    std::vector<uint8_t> frame(dataLen + 6);
    const uint16_t field = LengthField(sync, dataLen);
    frame[0] = sync;
    frame[1] = code;
    frame[2] = static_cast<uint8_t>(field & 0xFF);
    frame[3] = static_cast<uint8_t>(field >> 8);
    // The guard means data may be null when dataLen is 0.
    if (dataLen)
        std::memcpy(frame.data() + 4, data, dataLen);
    const uint16_t crc = Crc16(frame.data(), dataLen + 4);
    frame[dataLen + 4] = static_cast<uint8_t>(crc & 0xFF);
    frame[dataLen + 5] = static_cast<uint8_t>(crc >> 8);
    return frame;
}

uint32_t MhFrame::ErrorCode3(const uint8_t* frame) {
    const uint8_t* d = Data(frame);
    // Example: data bytes 01 02 03 give 0x030201.
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16;
}

uint32_t MhFrame::ErrorCode4(const uint8_t* frame) {
    const uint8_t* d = Data(frame);
    // Example: data bytes 01 02 03 04 give 0x01020304, the reverse of ErrorCode3's byte order.
    return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 |
           static_cast<uint32_t>(d[3]);
}

int MhFrame::DataLength(const uint8_t* frame) {
    const int field = frame[2] | frame[3] << 8;
    // MhRxFeed accepts old-form fields only from 4 up, so a frame it accepted never gives a
    // negative count here.
    return IsOldForm(frame[0]) ? field - 4 : field;
}

// Only the data length sets a wake-up reply apart; the code byte is not looked at.
bool MhIsWakeReply(const uint8_t* frame) { return MhFrame::DataLength(frame) >= MH_WAKE_REPLY_DATA; }

bool MhIsAck(const uint8_t* frame) {
    return MhFrame::Code(frame) == MH_REPLY_ACK && MhFrame::DataLength(frame) >= 1 &&
           MhFrame::Data(frame)[0] == MH_RESULT_OK;
}

// This is true for every code other than 0x80, refusals included, and for an 0x80 frame only when
// it is an acknowledgement.
bool MhAnswersCommand(const uint8_t* frame) { return MhFrame::Code(frame) != MH_REPLY_ACK || MhIsAck(frame); }

// An 0x80 frame that is no acknowledgement still answers a key when it has at least
// MH_KEY_REFUSAL_DATA data bytes to hold the reported code.
bool MhAnswersKey(const uint8_t* frame) {
    return MhAnswersCommand(frame) || MhFrame::DataLength(frame) >= MH_KEY_REFUSAL_DATA;
}

bool MhAnyFrame(const uint8_t*) { return true; }

bool MhRxFeed(uint8_t* buf, int& len, uint8_t byte, bool acceptNewSync) {
    // An empty buffer waits for a start byte and discards any other byte, and a negative len is
    // reset to 0.
    if (len <= 0) {
        len = 0;
        if (byte == MH_SYNC_OLD || (acceptNewSync && byte == MH_SYNC)) {
            buf[0] = byte;
            len = 1;
        }
        return false;
    }
    if (len >= MH_RX_BUF_SIZE) {  // cannot happen with the checks below; never write past the buffer
        std::memset(buf, 0, MH_RX_BUF_SIZE);
        len = 0;
        return false;
    }
    buf[len++] = byte;
    // The header is judged only once six bytes are in, the length of the shortest frame; after a
    // drop, the loop judges the remaining bytes again.
    while (len >= 6) {
        // The new form counts only the data, so a whole frame is field + 6 bytes, while the old
        // form already counts 4 more, leaving field + 2. Example: AA 80 04 00 plus two CRC bytes
        // is a whole 6-byte old frame.
        const int overhead = buf[0] == MH_SYNC ? 6 : 2;
        const int field = buf[2] | buf[3] << 8;
        // The lower bound makes the total at least 6 bytes in both forms.
        bool bad = field < 6 - overhead || field > MH_RX_BUF_SIZE || overhead + field > MH_RX_BUF_SIZE;
        if (!bad) {
            const int total = overhead + field;
            if (total > len)
                return false;  // more bytes needed
            // Bytes arrive one at a time, so len reaches total exactly; len is above total only
            // when a drop left surplus bytes, and then this frame is dropped as well.
            if (total == len) {
                const uint16_t crc = Crc16(buf, static_cast<size_t>(total - 2));
                if ((buf[total - 2] | buf[total - 1] << 8) == crc)
                    return true;
            }
            bad = true;
        }
        // Drop the frame up to the next 0xAA behind its first byte.
        int next = 1;
        // Only 0xAA restarts a frame here, even with acceptNewSync, and the search skips byte 0 so
        // the same start is never picked again.
        while (next < len && buf[next] != MH_SYNC_OLD)
            ++next;
        if (next >= len) {
            std::memset(buf, 0, static_cast<size_t>(len));
            len = 0;
            return false;
        }
        // The rest is shifted to the front and the vacated tail is zeroed, so no stale bytes stay
        // behind len.
        std::memmove(buf, buf + next, static_cast<size_t>(len - next));
        std::memset(buf + len - next, 0, static_cast<size_t>(next));
        len -= next;
    }
    return false;
}
