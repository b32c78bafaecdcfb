#include "protocols/mh_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MhFrameCrc, CheckValues) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x29B1);
    EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
    // Continuing over a split gives the same value.
    const auto* p = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(Crc16Update(Crc16(p, 4), p + 4, 5), 0x29B1);
}

TEST(MhFrameBuild, RequestsOfBothForms) {
    EXPECT_EQ(MhFrame::Request(MH_CMD_READ_FLASH_ID, nullptr, 0), (Bytes{0x02, 0x23, 0x00, 0x00, 0x3E, 0xB6}));

    // Erase of 5 pages of 4 KiB from the flash base.
    const Bytes erase = {0, 0, 0, 0, 5, 0, 0, 0, 0x00, 0x10, 0, 0};
    EXPECT_EQ(MhFrame::Request(MH_CMD_FORMAT, erase.data(), erase.size()),
              (Bytes{0x02, 0x22, 0x0C, 0x00, 0, 0, 0, 0, 5, 0, 0, 0, 0x00, 0x10, 0, 0, 0xBD, 0xE7}));

    // Old form: the length field counts 4 more than the data.
    const Bytes sn = {0x04, 0x00};
    EXPECT_EQ(MhFrame::OldRequest(MH_CMD_WRITE_SN_PARAM, sn.data(), sn.size()),
              (Bytes{0x01, 0x33, 0x06, 0x00, 0x04, 0x00, 0xD1, 0x42}));
}

TEST(MhFrameBuild, ErrorCodes) {
    const Bytes frame = {0x02, 0x81, 4, 0, 0x29, 0x01, 0x02, 0x03, 0, 0};
    EXPECT_EQ(MhFrame::ErrorCode3(frame.data()), 0x00020129u);
    EXPECT_EQ(MhFrame::ErrorCode4(frame.data()), 0x29010203u);
}

TEST(MhReplyKind, ByCodeAndTheDataBytesThatAreRead) {
    struct Case {
        const char* name;
        uint8_t code;
        Bytes data;
        bool wake, ack, answersCommand, answersKey;
    };
    const Case cases[] = {
        {"wake-up reply", MH_REPLY_ACK, Bytes{0x00, '1', '9', '0', '2', 'S', 'A', '1', '0'}, true, false, false, true},
        {"wake-up reply with 12 data bytes", MH_REPLY_ACK, Bytes(12, 0x31), true, false, false, true},
        {"eight data bytes are no wake-up reply", 0x81, Bytes(8, 0x31), false, false, true, true},
        {"confirmation without data", MH_REPLY_ACK, Bytes{}, false, false, false, false},
        {"confirmation with its stage", MH_REPLY_ACK, Bytes{0x03}, false, false, false, false},
        {"key refusal by its result", MH_REPLY_ACK, Bytes{0x29, 0x01, 0x02, 0x03}, false, false, false, true},
        {"result without the code it reports", MH_REPLY_ACK, Bytes{0x29, 0x01, 0x02}, false, false, false, false},
        {"acknowledgement", MH_REPLY_ACK, Bytes{0x28}, false, true, true, true},
        {"acknowledgement with 8 data bytes", MH_REPLY_ACK, Bytes{0x28, 1, 2, 3, 4, 5, 6, 7}, false, true, true, true},
        {"flash identifier", MH_REPLY_FLASH_ID, Bytes{0xC8, 0x40, 0x15}, false, false, true, true},
        {"flash identifier without data", MH_REPLY_FLASH_ID, Bytes{}, false, false, true, true},
        {"refusal", 0x81, Bytes{0x21, 0x01, 0x00, 0x00}, false, false, true, true},
        {"refusal without data", 0x81, Bytes{}, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = MhFrame::Build(MH_SYNC, c.code, c.data.data(), c.data.size());
        EXPECT_EQ(MhFrame::DataLength(frame.data()), static_cast<int>(c.data.size()));
        EXPECT_EQ(MhFrame::Length(frame.data()), static_cast<int>(frame.size()));
        EXPECT_EQ(MhIsWakeReply(frame.data()), c.wake);
        EXPECT_EQ(MhIsAck(frame.data()), c.ack);
        EXPECT_EQ(MhAnswersCommand(frame.data()), c.answersCommand);
        EXPECT_EQ(MhAnswersKey(frame.data()), c.answersKey);
        EXPECT_TRUE(MhAnyFrame(frame.data()));
    }
    // The old form counts 4 more in its length field.
    const Bytes old = MhFrame::Build(MH_SYNC_OLD, MH_RESULT_OK, Bytes{1, 2}.data(), 2);
    EXPECT_EQ(MhFrame::DataLength(old.data()), 2);
    EXPECT_EQ(MhFrame::Length(old.data()), static_cast<int>(old.size()));
}

// Feeds bytes into a fresh buffer; returns the index of the byte after which a frame completed, or -1.
struct Receiver {
    uint8_t buf[MH_RX_BUF_SIZE] = {};
    int len = 0;
    bool acceptNewSync = true;
    int Feed(const Bytes& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (MhRxFeed(buf, len, bytes[i], acceptNewSync))
                return static_cast<int>(i);
        return -1;
    }
    Bytes Frame() const { return Bytes(buf, buf + len); }
};

Bytes Reply(uint8_t sync, uint8_t code, const Bytes& data) {
    return MhFrame::Build(sync, code, data.data(), data.size());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(MhFrameReceiver, BadFrameThenGoodFrameReturnsTheGoodOne) {
    const Bytes good = Reply(MH_SYNC, MH_REPLY_ACK, {0x28, 1, 2});
    struct Case {
        const char* name;
        Bytes before;
    };
    Bytes wrongCrc = Reply(MH_SYNC, MH_REPLY_ACK, {1, 2, 3, 4});
    wrongCrc.back() ^= 0x55;
    Bytes wrongCrcOld = Reply(MH_SYNC_OLD, 0x28, {1, 2, 3, 4});
    wrongCrcOld[4] ^= 0x01;
    const Case cases[] = {
        {"noise before the frame", {0x00, 0x11, 0x7F, 0xF8}},
        {"wrong CRC, intact length", wrongCrc},
        {"old form with wrong CRC", wrongCrcOld},
        {"old form with impossible length", {0xAA, 0x28, 0x03, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx;
        const Bytes stream = Cat({c.before, good});
        EXPECT_EQ(rx.Feed(stream), static_cast<int>(stream.size()) - 1);
        EXPECT_EQ(rx.Frame(), good);
    }
}

TEST(MhFrameReceiver, OldFormFrames) {
    const Bytes good = Reply(MH_SYNC_OLD, MH_RESULT_OK, {0x04});
    EXPECT_EQ(good, (Bytes{0xAA, 0x28, 0x05, 0x00, 0x04, good[5], good[6]}));
    Receiver rx;
    rx.acceptNewSync = false;
    // A 0x02 frame is ignored by the old receiver; the 0xAA frame behind it is found.
    const Bytes stream = Cat({Reply(MH_SYNC, 0x80, {1, 2}), good});
    EXPECT_EQ(rx.Feed(stream), static_cast<int>(stream.size()) - 1);
    EXPECT_EQ(rx.Frame(), good);
}

TEST(MhFrameReceiver, LengthLimits) {
    struct Case {
        uint8_t sync;
        int field;
        bool possible;
    };
    const Case cases[] = {
        {MH_SYNC, 16378, true},      {MH_SYNC, 16379, false},    {MH_SYNC, 16384, false},
        {MH_SYNC, 0, true},          {MH_SYNC_OLD, 3, false},    {MH_SYNC_OLD, 4, true},
        {MH_SYNC_OLD, 16382, true},  {MH_SYNC_OLD, 16383, false}, {MH_SYNC_OLD, 16384, false},
        {MH_SYNC_OLD, 0xFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.sync) << " length " << std::dec << c.field);
        const int dataLen = c.sync == MH_SYNC ? c.field : c.field - 4;
        Receiver rx;
        if (c.possible) {
            const Bytes data(static_cast<size_t>(dataLen), 0x5A);
            const Bytes frame = Reply(c.sync, 0x80, data);
            ASSERT_EQ(rx.Feed(frame), static_cast<int>(frame.size()) - 1);
            EXPECT_EQ(rx.len, static_cast<int>(frame.size()));
        } else {
            // The header alone is judged at 6 bytes and dropped at once.
            const Bytes head = {c.sync, 0x80, static_cast<uint8_t>(c.field & 0xFF), static_cast<uint8_t>(c.field >> 8),
                                0x11, 0x22};
            EXPECT_EQ(rx.Feed(head), -1);
            EXPECT_EQ(rx.len, 0);
        }
    }
}

TEST(MhFrameReceiver, ResynchronisesOnlyOnAA) {
    // A bad frame holding a 0x02 and then an 0xAA: the bytes from the 0xAA on move to the front.
    Receiver rx;
    const Bytes bad = {0x02, 0x80, 0x01, 0x00, 0x02, 0xAA, 0x28};
    // 02 80 01 00 02 AA -> frame of 7 bytes, CRC over 5 bytes does not match "AA 28".
    EXPECT_EQ(rx.Feed(bad), -1);
    EXPECT_EQ(rx.len, 2);  // AA 28 kept, waiting for six bytes
    EXPECT_EQ(rx.buf[0], 0xAA);
    EXPECT_EQ(rx.buf[1], 0x28);
    EXPECT_EQ(rx.buf[2], 0x00);  // vacated bytes are cleared

    // No later 0xAA: the buffer is emptied.
    Receiver rx2;
    EXPECT_EQ(rx2.Feed({0x02, 0x80, 0x00, 0x00, 0x01, 0x02}), -1);
    EXPECT_EQ(rx2.len, 0);
}

TEST(MhFrameReceiver, SurplusBytesMakeAFrameBad) {
    // A 16-byte frame whose CRC fails holds a complete old-form frame followed by five more bytes: after the
    // resynchronisation the old frame is shorter than the bytes held, so it is dropped too.
    const Bytes good = Reply(MH_SYNC_OLD, MH_RESULT_OK, {0x01});  // 7 bytes
    ASSERT_NE(good[5], 0xAA);
    ASSERT_NE(good[6], 0xAA);
    Receiver rx;
    const Bytes stream = Cat({{0x02, 0x80, 0x0A, 0x00}, good, {0, 0, 0, 0, 0}});
    EXPECT_EQ(rx.Feed(stream), -1);
    EXPECT_EQ(rx.len, 0);
}

}  // namespace
