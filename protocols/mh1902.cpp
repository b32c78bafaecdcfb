/*
 * Drives the old MH1902 ROM boot loader through a download after CMegaHunt's handshake, sending
 * every request through the shared port. Download fills the serial-number block (the stage, and
 * optionally a key with 16 bytes built from time, host address and MAC). It then sends that block,
 * the parameter block with its erase map, and the image in 256-byte blocks, stopping at the first
 * step that fails. Each request waits up to 1000 ms for any old-dialect frame, and a reply whose
 * code is not MH_RESULT_OK fails the step with the chip's error code. After the last block one
 * more reply carries the loader's check of the whole image.
 */
#include "protocols/mh1902.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "kit/loger.h"
#include "platform/dialogs.h"
#include "platform/netinfo.h"

namespace {

constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kOldBlockSize = 256;
// The old flash window [0x01000000, 0x01100000]: WriteFile refuses images that run past its end,
// and sets the erase-mask word only for block addresses inside it.
constexpr uint64_t kOldFlashBase = 0x01000000;
constexpr uint64_t kOldFlashEnd = 0x01100000;
// Bytes of m_bootInfo.header sent as the parameter block; byte 0 is left as the header has it, and
// bytes 1-32 hold 256 page bits.
constexpr size_t kFileParamSize = 297;
constexpr size_t kHostNameBuffer = 20;

// Least significant byte first, as the loader's integers are laid out.
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}



}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// SnParamBlock

void SnParamBlock::SetNoKey() {
    bytes[1] = 0;
    length = 2;
}

// Byte 0 (the stage from SetStage) is kept and everything after it is rebuilt, so a longer earlier
// key leaves no bytes behind. For 2048 bits the layout is: flag at 1, serial number 2-17, constant
// 18-21, zero 22-23, flags 24-25, modulus 26-281, exponent tail 282-289, length 290.
bool SnParamBlock::SetKey(const uint8_t sn[16], const RsaPublicKey& key) {
    if (key.bits != 2048 && key.bits != 4096)
        return false;
    const size_t modLen = key.bits / 8;
    std::fill(bytes.begin() + 1, bytes.end(), 0);
    bytes[1] = kKeyFlag;
    std::memcpy(bytes.data() + 2, sn, 16);
    MhPutLe32(bytes.data() + 18, 0xC0000032);
    PutLe16(bytes.data() + 22, 0);
    PutLe16(bytes.data() + 24, key.bits == 4096 ? 0x8001 : 1);
    std::copy_n(key.modulus.begin(), modLen, bytes.begin() + 26);
    // The last 8 bytes of the exponent array, read from offset modLen-8. For 4096 bits the 512
    // bytes behind them stay zero from the fill and are still sent (26+1032=1058).
    std::copy_n(key.exponent.begin() + static_cast<ptrdiff_t>(modLen - 8), 8, bytes.begin() + 26 + modLen);
    length = key.bits == 4096 ? 26 + 1032 : 26 + 264;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// CMH1902

CMH1902::CMH1902(CMegaHunt* portOwner) : CMegaHunt(portOwner) {}

bool CMH1902::GenSNParam(const SnSource& source, uint8_t out[16]) {
    std::memset(out, 0, 16);
    if (!source.address)
        return false;
    char text[128];
    // Decimal fields are printed two digits each and later read as hex pairs, so each byte is BCD:
    // month 3 prints "03" and becomes 0x03. The year is counted from 2000.
    int n = std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02d", (source.time.tm_year + 1900) % 2000,
                          source.time.tm_mon + 1, source.time.tm_mday, source.time.tm_hour, source.time.tm_min,
                          source.time.tm_sec);
    // The address as 8 hex digits, most significant first, giving bytes 6-9.
    n += std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%08x", *source.address);
    if (source.mac) {
        const auto& m = *source.mac;
        std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%02x%02x%02x%02x%02x%02x\n", m[0], m[1], m[2],
                      m[3], m[4], m[5]);
    }
    // Two hex digits per byte, left to right; blanks and line ends skipped.
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p)))
            digits += *p;
    // With a MAC there are 12+8+12 = 32 digits, filling all 16 bytes. Without one, only 20 digits
    // fill bytes 0-9, and bytes 10-15 keep the zeros from the memset. An odd trailing digit is
    // dropped.
    for (size_t i = 0; i + 1 < digits.size() && i / 2 < 16; i += 2)
        HexPairToByte(digits[i], digits[i + 1], out[i / 2]);
    return true;
}

bool CMH1902::GenSNParam(uint8_t out[16]) {
    SnSource source;
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &source.time);
    std::string name;
    uint32_t address = 0;
    // Both the host name and its IPv4 lookup must succeed; otherwise address stays empty and the
    // overload returns false with 16 zero bytes.
    if (platform::hostName(name, kHostNameBuffer) && platform::resolveIPv4(name, address))
        source.address = address;
    std::array<uint8_t, 6> mac{};
    if (platform::firstAdapterMac(mac))
        source.mac = mac;
    return GenSNParam(source, out);
}

// True only when every byte of the frame was written within 1000 ms; no reply is awaited here.
bool CMH1902::SendPacket(char cmd, const uint8_t* data, uint16_t len) {
    POS_LOG(LOG_DEBUG, "%s() step:%d\n", "CMH1902::SendPacket", static_cast<int>(static_cast<uint8_t>(cmd)));
    const std::vector<uint8_t> frame = MhFrame::OldRequest(static_cast<uint8_t>(cmd), data, len);
    return WritePort(frame.data(), static_cast<uint32_t>(frame.size()), kReplyWaitMs) ==
           static_cast<int>(frame.size());
}

// Logs under the SendPacket name. The unsliced Exchange with MhAnyFrame takes any frame arriving
// within 1000 ms as the reply, and the caller checks its code.
CMegaHunt::MhWait CMH1902::Request(uint8_t cmd, const uint8_t* data, size_t len) {
    POS_LOG(LOG_DEBUG, "%s() step:%d\n", "CMH1902::SendPacket", static_cast<int>(cmd));
    return Exchange(MhFrame::OldRequest(cmd, data, len), false, kReplyWaitMs, MhAnyFrame);
}

// False as acceptNewSync: frames starting with 0x02 are not taken, only those starting with 0xAA.
bool CMH1902::ReceivePacket(uint32_t timeoutMs) { return ReceiveFrame(timeoutMs, false); }

bool CMH1902::WriteSNParam() {
    if (!TookReply(Request(MH_CMD_WRITE_SN_PARAM, m_snParam.bytes.data(), m_snParam.length),
                   "CMH1902::WriteSNParam", __LINE__, {DL_STATE_WRITE_PARAM, DL_STEP_TIMEOUT, 50, "Timeout!"}))
        return false;
    // Receiving a reply is not a pass by itself: only the success code passes, and any other code
    // is shown as its 4-byte error at progress 50.
    if (MhFrame::Code(m_rxBuf) != MH_RESULT_OK) {
        std::snprintf(m_szError, sizeof(m_szError), "写SN参数失败, 错误%08X!", MhFrame::ErrorCode4(m_rxBuf));
        NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 50, m_szError);
        return false;
    }
    NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902::WriteFileParam() {
    uint8_t block[kFileParamSize];
    std::memcpy(block, m_bootInfo.header.data(), kFileParamSize);
    if (m_bFormat) {
        // Formatting sets all 256 page bits, so the whole map is erased whatever the image length.
        std::memset(block + 1, 0xFF, 32);
    } else {
        // One bit per 4-KiB page of the image, least significant bit first, on top of the header's own bits.
        const uint64_t pages = std::min<uint64_t>((static_cast<uint64_t>(m_bootInfo.length) + 0xFFF) / 0x1000, 256);
        for (uint64_t i = 0; i < pages; ++i)
            block[1 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    NotifyStatus(DL_STATE_FORMAT, DL_STEP_RUNNING, 0);
    if (!TookReply(Request(MH_CMD_OLD_WRITE_FILE_PARAM, block, kFileParamSize), "CMH1902::WriteFileParam",
                   __LINE__, {DL_STATE_FORMAT, DL_STEP_TIMEOUT, 50, "Timeout!"}))
        return false;
    if (MhFrame::Code(m_rxBuf) != MH_RESULT_OK) {
        const uint8_t* d = MhFrame::Data(m_rxBuf);
        // Error 05 34 in the first two data bytes gets its own signature-verification message;
        // other codes are shown from the same two bytes.
        if (d[0] == 5 && d[1] == 0x34)
            std::snprintf(m_szError, sizeof(m_szError), "签名验证错误或已签名机器不能下非签名Boot,%04X!", 0x0534);
        else
            std::snprintf(m_szError, sizeof(m_szError), "格式化参数失败, 返回错误代码为%04X!", d[0] * 256 + d[1]);
        NotifyStatus(DL_STATE_FORMAT, DL_STEP_FAIL, 50, m_szError);
        return false;
    }
    NotifyStatus(DL_STATE_FORMAT, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902::WriteFile() {
    static const char* const kName = "CMH1902::WriteFile";
    NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, 0);
    const uint64_t address = m_bootInfo.address;
    const uint32_t length = m_bootInfo.length;
    // Only images starting below the window's end are checked, and the extra 0x1000 demands a
    // spare page: address 0x010FF000 with length 0x1000 reaches 0x01101000 and is refused.
    if (address + length + 0x1000 > kOldFlashEnd && address < kOldFlashEnd) {
        std::snprintf(m_szError, sizeof(m_szError), "文件跨越了Flash边界或文件太大!");
        return false;
    }
    if (length > 0 && (!m_bootInfo.image || length > kBootImageSize)) {
        // Never read past the image buffer.
        std::snprintf(m_szError, sizeof(m_szError), "文件跨越了Flash边界或文件太大!");
        return false;
    }
    const bool masked = address >= kOldFlashBase && address <= kOldFlashEnd;
    uint8_t payload[8 + kOldBlockSize];
    uint32_t offset = 0;
    int p = 0;
    while (offset < length) {
        if (TakeCancel())
            return ReportCancel(kName, __LINE__);
        const uint32_t n = std::min(length - offset, kOldBlockSize);
        const uint32_t blockAddress = static_cast<uint32_t>(address + offset);
        // Mask example: block address 0x01008000 >> 15 is 0x201, and mod 32 gives bit 1, so the
        // mask is 0x00000002. Outside the window the mask is 0.
        MhPutLe32(payload, masked ? 1u << ((blockAddress >> 15) % 32) : 0);
        MhPutLe32(payload + 4, blockAddress);
        std::memcpy(payload + 8, m_bootInfo.image.get() + offset, n);
        offset += n;
        // Progress counts the block just built, so the last block reports 100. Length is non-zero
        // inside the loop, so the division is defined.
        p = static_cast<int>(static_cast<uint64_t>(offset) * 100 / length);

        // The block goes out in slices, each followed by a short pause; then one wait of up to 1000 ms.
        if (!TookReply(Exchange(MhFrame::OldRequest(MH_CMD_OLD_WRITE_FILE, payload, 8 + n), true, kReplyWaitMs,
                                MhAnyFrame),
                       kName, __LINE__, {DL_STATE_DOWNLOAD, DL_STEP_FAIL, p, "下载超时！", true}))
            return false;
        if (MhFrame::Code(m_rxBuf) != MH_RESULT_OK) {
            std::snprintf(m_szError, sizeof(m_szError), "错误码%08X!", MhFrame::ErrorCode4(m_rxBuf));
            NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_FAIL, p, m_szError);
            return false;
        }
        NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, p);
        std::printf("已下载%d%%\r\n", p);
    }
    // The loader checks the whole image and answers once more.
    if (!TookReply(AwaitReply(kReplyWaitMs, MhAnyFrame), kName, __LINE__,
                   {DL_STATE_DOWNLOAD, DL_STEP_TIMEOUT, p, "Timeout!"}))
        return false;
    // With length 0 no block is sent, p stays 0, and this closing reply is still awaited and
    // checked.
    if (MhFrame::Code(m_rxBuf) != MH_RESULT_OK) {
        std::snprintf(m_szError, sizeof(m_szError), "文件校验失败, 错误代码%08X!", MhFrame::ErrorCode4(m_rxBuf));
        NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_FAIL, p, m_szError);
        return false;
    }
    NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902::Download(int) {
    POS_LOG(LOG_INFO, "\r\n\r\nMH1902 Start Download...\n");
    POS_LOG(LOG_INFO, "WriteSNParam...\n");
    // The stage of the last handshake goes into byte 0, and the 2-byte no-key form is the default
    // each time, so a key from an earlier job is not resent.
    m_snParam.SetStage(m_nSnStage);
    m_snParam.SetNoKey();
    // A key goes in only when the scatter file enables RSA and the chip is not yet eFused; an
    // eFused chip gets the 2-byte block.
    if (m_bRsaEnabled && !m_bEfused) {
        // Only a whole key of this job goes into the chip.
        const bool usable = m_bHasRsaKey && (m_rsaKey.bits == 2048 || m_rsaKey.bits == 4096);
        if (!usable) {
            // A box of this worker alone: the window and the other slots go on while it is open.
            platform::messageBoxWithoutOwner("请选择公钥文件!", "提示",
                                             platform::MB_OK | platform::MB_ICONINFORMATION);
            POS_LOG(LOG_INFO, "GenSNParam Fail\n");
            return false;
        }
        uint8_t sn[16];
        // The serial number and key block are built fresh for each download.
        GenSNParam(sn);
        m_snParam.SetKey(sn, m_rsaKey);
    }
    // The three steps run in this order, and the first failure ends the download; each step has
    // already reported its own status.
    if (!WriteSNParam()) {
        POS_LOG(LOG_INFO, "WriteSNParam Fail\n");
        return false;
    }
    POS_LOG(LOG_INFO, "WriteFileParam...\n");
    if (!WriteFileParam()) {
        POS_LOG(LOG_INFO, "WriteFileParam Fail\n");
        return false;
    }
    POS_LOG(LOG_INFO, "WriteFile...\n");
    if (!WriteFile()) {
        POS_LOG(LOG_INFO, "WriteFile Fail\n");
        return false;
    }
    POS_LOG(LOG_INFO, "MH1902 Download End.\n");
    return true;
}
