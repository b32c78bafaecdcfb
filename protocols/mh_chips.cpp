/*
 * Runs the ROM-boot download of the newer MegaHunt chips over a COM port. RunDownload drives the
 * steps in a fixed order: the flash identifier (MH1902S only), the key (only for a signed image on
 * a chip that is not eFused), the parameter block, the erase, and then the image. Any failed step
 * stops the run. Each step sends one request through Exchange, lets TookReply turn a missing reply
 * into its failure record, and checks the reply left in m_rxBuf. Each step reports through
 * NotifyStatus and puts its error text in m_szError. The subclasses differ only in the type flag,
 * the whole-flash erase unit, whether the erase wait reports progress, the key block layout and
 * how strictly the key reply is checked.
 */
#include "protocols/mh_chips.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kit/loger.h"

namespace {

// The reply wait of each ordinary exchange, and the length of each slice of the MH1902T's
// progress-reporting erase wait.
constexpr uint32_t kReplyWaitMs = 1000;
constexpr int64_t kFormatWait1902TMs = 25000;
// Pause taken before a key injection by every chip that does not read its flash identifier first.
constexpr int64_t kKeyPauseMs = 2000;
// Bytes of m_rxBuf written to the log by each reply dump.
constexpr int kReplyDumpLen = 1028;


}  // namespace

// Fills count and unit only on success. Example: with address 0x01002000, length 0x1801 and no
// whole-flash erase, end is 0x3801 and pages is (0x3801 + 0xFFF) / 0x1000 = 4. The erase then
// covers 0x0000 to 0x3FFF past the base, which includes the image's last byte at 0x3800.
bool MhEraseRange(const BootInfo& info, bool wholeFlash, uint32_t wholeUnit, uint32_t& count, uint32_t& unit) {
    if (info.address < kMhFlashBase || info.length == 0)
        return false;
    if (wholeFlash) {
        count = 0xFFFFFFFF;
        unit = wholeUnit;
        return true;
    }
    // 64-bit: no wrap for any address and length.
    const uint64_t end = static_cast<uint64_t>(info.address) + info.length - kMhFlashBase;
    const uint64_t pages = (end + 0xFFF) / 0x1000;
    if (pages > 0xFFFFFFFEull)
        return false;
    count = static_cast<uint32_t>(pages);
    unit = 0x1000;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// CMH1902S

CMH1902S::CMH1902S(CMegaHunt* portOwner) : CMegaHunt(portOwner) {}

// Only a reply whose code is MH_REPLY_FLASH_ID passes. Any other reply fails with its error code,
// and no reply is reported as a timeout.
bool CMH1902S::ReadFlashID() {
    if (!TookReply(Exchange(MH_CMD_READ_FLASH_ID, nullptr, 0, kReplyWaitMs), "CMH1902S::ReadFlashID", __LINE__,
                   {DL_STATE_READ_FLASH_ID, DL_STEP_TIMEOUT, 100, "Timeout!"}))
        return false;
    if (MhFrame::Code(m_rxBuf) != MH_REPLY_FLASH_ID) {
        std::snprintf(m_szError, sizeof(m_szError), "ReadFlashID Fail! Error Code: %08X!", MhFrame::ErrorCode3(m_rxBuf));
        NotifyStatus(DL_STATE_READ_FLASH_ID, DL_STEP_FAIL, 100);
        return false;
    }
    NotifyStatus(DL_STATE_READ_FLASH_ID, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902S::WriteFileParamWith(int typeFlag, bool dumpReply) {
    // The image must carry the type flag of the calling chip; otherwise nothing is sent.
    if (!m_bootInfo.flags[static_cast<size_t>(typeFlag)]) {
        NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 100, "File Type Error!");
        return false;
    }
    // Both sizes are read from the start of m_bootInfo.param: 260 bytes for a signed image, 92 for
    // an unsigned one.
    const size_t len = m_bootInfo.flags[BOOT_FLAG_SIGNED] ? 260 : 92;
    if (!TookReply(Exchange(MH_CMD_WRITE_FILE_PARAM, m_bootInfo.param.data(), len, kReplyWaitMs),
                   "CMH1902S::WriteFileParam", __LINE__, {DL_STATE_WRITE_PARAM, DL_STEP_TIMEOUT, 100, "Timeout!"}))
        return false;
    if (dumpReply)
        Loger::getInstance().hexdump(LOG_INFO, Loger::getInstance().getLogFile().c_str(), m_rxBuf, kReplyDumpLen,
                                     "WriteFileParam");
    if (!MhIsAck(m_rxBuf)) {
        std::snprintf(m_szError, sizeof(m_szError), "WriteFileParam Fail, Error Code: %08X!",
                      MhFrame::ErrorCode3(m_rxBuf));
        NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 100);
        return false;
    }
    NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902S::WriteFileParam() { return WriteFileParamWith(BOOT_FLAG_1902S, true); }

// Payload is start 0, then the page count and unit from MhEraseRange, each as a little-endian
// 32-bit value. A whole-flash erase (m_bFormat set) sends count 0xFFFFFFFF with wholeUnit.
bool CMH1902S::FormatWith(uint32_t wholeUnit, bool progress) {
    NotifyStatus(DL_STATE_FORMAT, DL_STEP_RUNNING, 0);
    uint32_t count = 0, unit = 0;
    if (!MhEraseRange(m_bootInfo, m_bFormat != 0, wholeUnit, count, unit)) {
        // An image below the flash base or without bytes gives no sound erase range: erase nothing.
        std::snprintf(m_szError, sizeof(m_szError), "Format Fail! Image at 0x%08X, length 0x%08X!",
                      m_bootInfo.address, m_bootInfo.length);
        POS_LOG(LOG_INFO, "[COM%d] %s %d %s\n", PortCom(), "CMH1902S::Format", __LINE__, m_szError);
        NotifyStatus(DL_STATE_FORMAT, DL_STEP_FAIL, 0);
        return false;
    }
    uint8_t payload[12];
    MhPutLe32(payload, 0);
    MhPutLe32(payload + 4, count);
    MhPutLe32(payload + 8, unit);
    const int64_t sent = NowMs();
    // The floor of 1 ms keeps the progress division below from dividing by zero. The clamp fits
    // the single wait into Exchange's 32-bit timeout.
    const int64_t waitMs = std::max<int64_t>(m_nFormatWaitMs, 1);
    MhWait got = Exchange(MH_CMD_FORMAT, payload, sizeof(payload),
                          progress ? kReplyWaitMs : static_cast<uint32_t>(std::min<int64_t>(waitMs, UINT32_MAX)));
    // With progress: further 1000-ms waits up to the limit, a progress record after each one without a reply.
    while (progress && got == MhWait::NoReply) {
        const int64_t elapsed = NowMs() - sent;
        if (elapsed >= waitMs || PortFailed())
            break;
        // Example: with a 25000-ms limit and 5000 ms elapsed, progress 20 is reported.
        NotifyStatus(DL_STATE_FORMAT, DL_STEP_RUNNING, static_cast<int>(elapsed * 100 / waitMs));
        got = AwaitReply(kReplyWaitMs, MhAnswersCommand);
    }
    // A NoReply left after the loop, whether from reaching the limit or a failed port, is reported
    // here as a timeout with progress 0.
    if (!TookReply(got, "CMH1902S::Format", __LINE__, {DL_STATE_FORMAT, DL_STEP_TIMEOUT, 0, "Timeout!"}))
        return false;
    if (!MhIsAck(m_rxBuf)) {
        const uint32_t code = MhFrame::ErrorCode3(m_rxBuf);
        std::snprintf(m_szError, sizeof(m_szError), "Format Fail! Error Code: %08X!", code);
        char text[64];
        std::snprintf(text, sizeof(text), "Error Code: %08X", code);
        NotifyStatus(DL_STATE_FORMAT, DL_STEP_FAIL, 0, text);
        return false;
    }
    NotifyStatus(DL_STATE_FORMAT, DL_STEP_PASS, 100);
    return true;
}

// The MH1902S, and the MH1903S that inherits this method, use unit 0 for a whole-flash erase and
// make one wait of the full limit.
bool CMH1902S::Format() { return FormatWith(0, false); }

// Two checks in turn: the reply code must be MH_REPLY_ACK, and with checkResult MhIsAck must also
// hold. Without checkResult the failure record carries no text.
bool CMH1902S::InjectKeyBlock(uint8_t cmd, const uint8_t* block, size_t len, bool checkResult, const char* name,
                              bool dumpReplies) {
    // A loader that reports the key's result in data byte 0 refuses the key with an 0x80 reply as well, carrying
    // the code that the failure reports.
    if (!TookReply(Exchange(cmd, block, len, kReplyWaitMs, checkResult ? MhAnswersKey : MhAnswersCommand), name,
                   __LINE__, {DL_STATE_INJECT_RSA, DL_STEP_TIMEOUT, 100, "Timeout!"}))
        return false;
    if (dumpReplies)
        Loger::getInstance().hexdump(LOG_INFO, Loger::getPortLogFile(PortCom()).c_str(), m_rxBuf, kReplyDumpLen,
                                     "InjectRSA");
    if (MhFrame::Code(m_rxBuf) != MH_REPLY_ACK) {
        if (dumpReplies)
            Loger::getInstance().hexdump(LOG_INFO, Loger::getInstance().getLogFile().c_str(), MhFrame::Data(m_rxBuf),
                                         2, "ErrCode");
        std::snprintf(m_szError, sizeof(m_szError), "WriteFileParam Fail, Error Code: %08X!",
                      MhFrame::ErrorCode3(m_rxBuf));
        NotifyStatus(DL_STATE_INJECT_RSA, DL_STEP_FAIL, 100, checkResult ? m_szError : nullptr);
        return false;
    }
    if (checkResult && !MhIsAck(m_rxBuf)) {
        std::snprintf(m_szError, sizeof(m_szError), "Download Error, Error Code: %08X!", MhFrame::ErrorCode4(m_rxBuf));
        NotifyStatus(DL_STATE_INJECT_RSA, DL_STEP_FAIL, 100, m_szError);
        POS_LOG(LOG_INFO, "%s %d %s\n", name, __LINE__, m_szError);
        return false;
    }
    NotifyStatus(DL_STATE_INJECT_RSA, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902S::InjectRSA() {
    const auto block = RsaKeyBlockA::Build(m_rsaKey, RsaKeyBlockA::kClass1902S, true);
    return InjectKeyBlock(MH_CMD_INJECT_RSA_1902, block.bytes.data(), block.bytes.size(), false, "CMH1902S::InjectRSA",
                          false);
}

// Sends the image as requests of a little-endian target address followed by up to 4096 image
// bytes. Each request needs an acknowledged reply before the next one is sent.
bool CMH1902S::WriteFile() {
    static const char* const kName = "CMH1902S::WriteFile";
    NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, 0);
    const uint32_t length = m_bootInfo.length;
    // A zero length skips this check and the loop, and reports a pass without sending anything.
    if (length > 0 && (!m_bootInfo.image || length > kBootImageSize)) {
        // Never read past the image buffer.
        std::snprintf(m_szError, sizeof(m_szError), "Download Error, no image of 0x%08X bytes!", length);
        NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_FAIL, 0);
        POS_LOG(LOG_INFO, "%s %d %s\n", kName, __LINE__, m_szError);
        return false;
    }
    std::vector<uint8_t> payload(4 + kMhBlockSize);
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t n = std::min(length - offset, kMhBlockSize);
        // A stop is checked before each block, so it takes effect only between two requests.
        if (TakeCancel())
            return ReportCancel(kName, __LINE__);
        // Progress is computed in 64 bits so offset * 100 cannot wrap. Example: a 10000-byte image
        // is sent as 4096, 4096 and 1808 bytes, with progress 0, 40 and 81.
        const int p = static_cast<int>(static_cast<uint64_t>(offset) * 100 / length);
        MhPutLe32(payload.data(), m_bootInfo.address + offset);
        std::memcpy(payload.data() + 4, m_bootInfo.image.get() + offset, n);
        if (!TookReply(Exchange(MH_CMD_WRITE_FILE, payload.data(), 4 + n, kReplyWaitMs), kName, __LINE__,
                       {DL_STATE_DOWNLOAD, DL_STEP_FAIL, p, nullptr, false, true}))
            return false;
        if (!MhIsAck(m_rxBuf)) {
            std::snprintf(m_szError, sizeof(m_szError), "Download Error, Error Code: %08X!",
                          MhFrame::ErrorCode4(m_rxBuf));
            NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_FAIL, p);
            POS_LOG(LOG_INFO, "%s %d %s\n", kName, __LINE__, m_szError);
            return false;
        }
        offset += n;
        NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, p);
    }
    NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_PASS, 100);
    return true;
}

bool CMH1902S::RunDownload(const char* name, bool readFlashId, bool logFailures) {
    if (readFlashId && !ReadFlashID())
        return false;
    // An unsigned image, or a chip already eFused, skips the key step entirely.
    if (m_bootInfo.isSigned && !m_bEfused) {
        // Only a whole 2048-bit key of this job goes into a chip, and only while the last key file loaded
        // completely: the injection cannot be undone.
        if (g_bRsaLoaded && m_bHasRsaKey && MhKeyUsable(m_rsaKey)) {
            // The MH1902S has just exchanged the flash-ID request, so only the other chips pause
            // here.
            if (!readFlashId)
                SleepMs(kKeyPauseMs);
            if (!InjectRSA()) {
                if (logFailures)
                    POS_LOG(LOG_INFO, "InjectRSA FAIL %s %d\n", name, __LINE__);
                return false;
            }
        } else {
            // This failure fills m_strError, not m_szError, and reports progress 0.
            m_strError = "Signed boot but RSA is not loaded!";
            POS_LOG(LOG_INFO, "%s %d %s\n", name, __LINE__, m_strError.c_str());
            NotifyStatus(DL_STATE_INJECT_RSA, DL_STEP_FAIL, 0, m_strError.c_str());
            return false;
        }
    }
    if (!WriteFileParam()) {
        if (logFailures)
            POS_LOG(LOG_INFO, "WriteFileParam FAIL %s %d\n", name, __LINE__);
        return false;
    }
    if (!Format()) {
        if (logFailures)
            POS_LOG(LOG_INFO, "Format FAIL %s %d\n", name, __LINE__);
        return false;
    }
    if (!WriteFile()) {
        if (logFailures)
            POS_LOG(LOG_INFO, "WriteFile FAIL %s %d\n", name, __LINE__);
        return false;
    }
    return true;
}

// The timeout argument is not read. Each exchange uses its own fixed wait.
bool CMH1902S::Download(int) { return RunDownload("CMH1902S::Download", true, false); }

// ---------------------------------------------------------------------------------------------------------------
// CMH1902T

CMH1902T::CMH1902T(CMegaHunt* portOwner) : CMH1902S(portOwner) { m_nFormatWaitMs = kFormatWait1902TMs; }
CMH1902T::~CMH1902T() = default;

// The MH1902T needs its own type flag in the image.
bool CMH1902T::WriteFileParam() { return WriteFileParamWith(BOOT_FLAG_1902T, true); }

// The MH1902T erases whole flash in 0x1000 units and waits up to its 25000-ms limit in 1000-ms
// slices, reporting progress between them.
bool CMH1902T::Format() { return FormatWith(0x1000, true); }

bool CMH1902T::InjectRSA() {
    const auto block = RsaKeyBlockA::Build(m_rsaKey, RsaKeyBlockA::kClassOther, true);
    return InjectKeyBlock(MH_CMD_INJECT_RSA_1902, block.bytes.data(), block.bytes.size(), false, "CMH1902T::InjectRSA",
                          false);
}

// The MH1902T alone logs a line for each failed step.
bool CMH1902T::Download(int) { return RunDownload("CMH1902T::Download", false, true); }

// ---------------------------------------------------------------------------------------------------------------
// CMH1903S

CMH1903S::CMH1903S(CMegaHunt* portOwner) : CMH1902S(portOwner) {}
CMH1903S::~CMH1903S() = default;

// The MH1903S and the UART variants below all require the MH1903 type flag.
bool CMH1903S::WriteFileParam() { return WriteFileParamWith(BOOT_FLAG_1903, true); }

// Unlike the other chips, the MH1903S logs both the reply and, on a refusal, its first two data
// bytes.
bool CMH1903S::InjectRSA() {
    const auto block = RsaKeyBlockB::Build(m_rsaKey);
    return InjectKeyBlock(MH_CMD_INJECT_RSA_1903, block.bytes.data(), block.bytes.size(), false, "CMH1903S::InjectRSA",
                          true);
}

bool CMH1903S::Download(int) { return RunDownload("CMH1903S::Download", false, false); }

// ---------------------------------------------------------------------------------------------------------------
// CMH1903Uart

CMH1903Uart::CMH1903Uart(CMegaHunt* portOwner) : CMH1903S(portOwner) {}

// The UART variant logs its entry but does not dump the reply.
bool CMH1903Uart::WriteFileParam() {
    POS_LOG(LOG_INFO, "%s %d Enter\n", "CMH1903Uart::WriteFileParam", __LINE__);
    return WriteFileParamWith(BOOT_FLAG_1903, false);
}

bool CMH1903Uart::InjectRSA() {
    const auto block = RsaKeyBlockB::Build(m_rsaKey);
    // The key reply must also pass MhIsAck, and on failure the error text goes out with the
    // status.
    return InjectKeyBlock(MH_CMD_INJECT_RSA_1903, block.bytes.data(), block.bytes.size(), true,
                          "CMH1903Uart::InjectRSA", false);
}

bool CMH1903Uart::Download(int) { return RunDownload("CMH1903Uart::Download", false, false); }

// ---------------------------------------------------------------------------------------------------------------
// CMH2101Uart

CMH2101Uart::CMH2101Uart(CMegaHunt* portOwner) : CMH1903S(portOwner) {}

bool CMH2101Uart::WriteFileParam() {
    POS_LOG(LOG_INFO, "%s %d Enter\n", "CMH2101Uart::WriteFileParam", __LINE__);
    return WriteFileParamWith(BOOT_FLAG_1903, false);
}

// Whole-flash erase in 0x1000 units, with one wait of the full limit.
bool CMH2101Uart::Format() { return FormatWith(0x1000, false); }

bool CMH2101Uart::InjectRSA() {
    const auto block = RsaKeyBlockB::Build(m_rsaKey);
    return InjectKeyBlock(MH_CMD_INJECT_RSA_1903, block.bytes.data(), block.bytes.size(), true,
                          "CMH2101Uart::InjectRSA", false);
}

bool CMH2101Uart::Download(int) { return RunDownload("CMH2101Uart::Download", false, false); }

// ---------------------------------------------------------------------------------------------------------------
// CMH1913B

CMH1913B::CMH1913B(CMegaHunt* portOwner) : CMH2101Uart(portOwner) {}

bool CMH1913B::WriteFileParam() {
    POS_LOG(LOG_INFO, "[COM%d] %s Enter\n", PortCom(), "CMH1913B::WriteFileParam");
    return WriteFileParamWith(BOOT_FLAG_1903, false);
}

// Whole-flash erase in 0x10000 units.
bool CMH1913B::Format() { return FormatWith(0x10000, false); }

bool CMH1913B::InjectRSA() {
    // The same key block layout as the MH1902T, built with the last argument false, and sent with
    // the MH1902 injection command.
    const auto block = RsaKeyBlockA::Build(m_rsaKey, RsaKeyBlockA::kClassOther, false);
    return InjectKeyBlock(MH_CMD_INJECT_RSA_1902, block.bytes.data(), block.bytes.size(), false, "CMH1913B::InjectRSA",
                          false);
}

bool CMH1913B::Download(int) { return RunDownload("CMH1913B::Download", false, false); }
