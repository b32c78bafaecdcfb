#include "protocols/mh1903.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kit/loger.h"
#include "kit/string_utils.h"
#include "platform/paths.h"
#include "protocols/mh_key_blocks.h"

namespace {

constexpr uint8_t kPrefix[16] = {'M', 'H', '1', '9', '0', '3', ' ', 'R', 'O', 'M', ' ', 'B', 'O', 'O', 'T', 0};
constexpr int kSector = 512;
constexpr uint32_t kFlashBase = 0x01000000;
// Room for a reply packet behind the prefix: 4 header bytes, the data and 2 CRC bytes in 496 bytes.
constexpr int kMaxReplyData = kSector - 16 - 6;

void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void dump(const uint8_t* data, int len, const char* tag)
{
    // Raw traffic goes to the per-port file of m_nCom, which this downloader never sets: port 0.
    auto& log = Loger::getInstance();
    log.hexdump(LOG_INFO, Loger::getPortLogFile(0).c_str(), data, len, tag);
}

} // namespace

CMH1903::CMH1903() = default;

CMH1903::~CMH1903()
{
    CMH1903::ClosePort();
}

bool CMH1903::IsOpen()
{
    return m_hVolume.isOpen();
}

bool CMH1903::ClosePort()
{
    if (m_hVolume.isOpen())
        m_hVolume.close();
    return true;
}

bool CMH1903::Cancelled(const char* where, int line)
{
    if (!TakeCancel())
        return false;
    NotifyStatus(DL_STATE_CANCEL, 0, 0);
    POS_LOG(LOG_INFO, "m_bCancel %s %d\n", where, line);
    return true;
}

bool CMH1903::OpenPort(char driveLetter)
{
    static const char* const kName = "CMH1903::OpenPort";
    POS_LOG(LOG_INFO, "%s(%c)\n", kName, driveLetter);
    m_bCancel = 0;
    m_bEfused = 0;
    const std::string path = std::string("\\\\?\\") + driveLetter + ":";
    if (!m_hVolume.open(path)) {
        POS_LOG(LOG_INFO, "%s(%c) Fail\n", kName, driveLetter);
        return false;
    }
    m_chDrive = driveLetter;
    uint8_t sector[kSector] = {};
    if (ReadPort(sector, kSector, MH1903_CMD_SECTOR, 0) < 1) {
        POS_LOG(LOG_INFO, "%s(%c) ReadPort Fail\n", kName, driveLetter);
        ClosePort();
        return false;
    }
    // Exactly the 16 bytes of the text and its NUL: nothing else identifies the chip before raw writes.
    if (std::memcmp(sector, kPrefix, sizeof kPrefix) != 0) {
        POS_LOG(LOG_INFO, "%s %d %c is not MH Chip\n", kName, __LINE__, driveLetter);
        ClosePort();
        return false;
    }
    m_nChipType = CHIP_MH1903;
    m_bEfused = sector[20] == 4;
    return true;
}

int CMH1903::ReadPort(uint8_t* buffer, int length, uint32_t offset, int)
{
    const int got = m_hVolume.read(buffer, length, offset);
    if (got < 0) {
        if (m_hVolume.lastError() == EINVAL || !m_hVolume.isOpen()) {
            POS_LOG(LOG_INFO, "%c SetFilePointer Fail\n", m_chDrive);
            return -1;
        }
        POS_LOG(LOG_INFO, "%c ReadFile Fail\n", m_chDrive);
        return 0;
    }
    dump(buffer, length, "ReadPort");
    return got;
}

bool CMH1903::WriteSectors(const uint8_t* data, size_t length, uint64_t offset)
{
    static const char* const kName = "CMH1903::WritePort";
    std::vector<uint8_t> sector(kSector);
    bool ok = true;
    for (size_t at = 0; at < length; at += kSector) {
        const size_t n = std::min<size_t>(kSector, length - at);
        std::fill(sector.begin(), sector.end(), 0);
        std::memcpy(sector.data(), data + at, n);
        const int written = m_hVolume.write(sector.data(), kSector, offset + at);
        if (written != kSector) {
            const int err = m_hVolume.lastError();
            POS_LOG(LOG_INFO, "%s %d %c WriteFile Fail offset=0x%08X data_len=%d, writed=%d, error=%d %s\n", kName,
                    __LINE__, m_chDrive, static_cast<unsigned>(offset + at), kSector, std::max(written, 0), err,
                    platform::errorText(err).c_str());
            ok = false;   // the next sectors are still written
        }
    }
    return ok;
}

int CMH1903::WritePort(const uint8_t* buffer, int length, uint32_t offset)
{
    static const char* const kName = "CMH1903::WritePort";
    if (!m_hVolume.isOpen() || length < 0) {
        POS_LOG(LOG_INFO, "%s %d %c SetFilePointer Fail offset=0x%08X\n", kName, __LINE__, m_chDrive, offset);
        return 0;
    }
    if (length >= 6 && buffer[1] == MH_CMD_WRITE_FILE) {
        dump(buffer, length, "Download File");
        // The payload (address and data) goes to the data area in whole sectors; the two CRC bytes follow it in
        // the last sector when there is room, then zeros.
        const size_t payload = static_cast<size_t>(length) - 6;
        const size_t sectors = (payload + kSector - 1) / kSector;
        std::vector<uint8_t> area(sectors * kSector, 0);
        std::memcpy(area.data(), buffer + 4, std::min(area.size(), payload + 2));
        WriteSectors(area.data(), area.size(), offset);

        uint8_t command[kSector] = {};
        std::memcpy(command, kPrefix, sizeof kPrefix);
        std::memcpy(command + 16, buffer, 4);
        std::memcpy(command + 20, buffer + length - 2, 2);
        const int written = m_hVolume.write(command, kSector, MH1903_CMD_SECTOR);
        if (written != kSector) {
            const int err = m_hVolume.lastError();
            POS_LOG(LOG_INFO, "%s %d %c WriteFile Fail bufLen=%d, writed=%d, error=%d %s\n", kName, __LINE__, m_chDrive,
                    kSector, std::max(written, 0), err, platform::errorText(err).c_str());
            Loger::getInstance().hexdump(LOG_INFO, Loger::getInstance().getLogFile().c_str(), command, kSector,
                                         "WriteFile");
        }
        return length;
    }
    dump(buffer, length, "WritePort");
    const size_t sectors = (static_cast<size_t>(length) + kSector - 1) / kSector;
    std::vector<uint8_t> whole(sectors * kSector, 0);
    std::memcpy(whole.data(), buffer, static_cast<size_t>(length));
    WriteSectors(whole.data(), whole.size(), offset);
    return length;
}

int CMH1903::SendPacket(uint8_t command, const uint8_t* data, uint16_t length, bool prefix)
{
    const auto packet = MhFrame::Request(command, data, length);
    if (!prefix)
        return WritePort(packet.data(), static_cast<int>(packet.size()), MH1903_DATA_AREA);
    std::vector<uint8_t> request(sizeof kPrefix + packet.size());
    std::memcpy(request.data(), kPrefix, sizeof kPrefix);
    std::memcpy(request.data() + sizeof kPrefix, packet.data(), packet.size());
    return WritePort(request.data(), static_cast<int>(request.size()), MH1903_CMD_SECTOR);
}

void CMH1903::ClearCommandSector()
{
    uint8_t sector[kSector] = {};
    std::memcpy(sector, kPrefix, sizeof kPrefix);
    WritePort(sector, kSector, MH1903_CMD_SECTOR);
}

bool CMH1903::ReceivePacket(uint32_t timeoutMs)
{
    return PollReply(timeoutMs) == DiskWait::Reply;
}

// The command sector is a one-slot mailbox: the request written there stays until the chip overwrites it with its
// reply, and the host clears it after a success before it writes the next request. Whatever a poll finds is the
// request still waiting or the chip's answer to it; a time-out ends the download, nothing is asked twice.
CMH1903::DiskWait CMH1903::PollReply(uint32_t timeoutMs)
{
    static const char* const kName = "CMH1903::ReceivePacket";
    POS_LOG(LOG_INFO, "%s %d Enter\n", kName, __LINE__);
    const int64_t start = NowMs();
    const int64_t limit = timeoutMs;
    for (;;) {
        const int64_t elapsed = NowMs() - start;
        if (elapsed > limit) {
            POS_LOG(LOG_INFO, "%s %d timeout %lld %lld return FALSE\n", kName, __LINE__, static_cast<long long>(elapsed),
                    static_cast<long long>(limit));
            return DiskWait::NoReply;
        }
        // A stop ends the wait: the chip's answer no longer matters.
        if (Cancelled(kName, __LINE__))
            return DiskWait::Stopped;
        SleepMs(std::max(m_nPollIntervalMs, 1));   // never a poll without a wait
        std::memset(m_rxBuf, 0, sizeof m_rxBuf);
        uint8_t sector[kSector] = {};
        const int got = ReadPort(sector, kSector, MH1903_CMD_SECTOR, 0);
        do {
            if (got != kSector) {
                POS_LOG(LOG_INFO, "%s %d readed %d!=512\n", kName, __LINE__, got);
                break;
            }
            std::memcpy(m_rxBuf, sector + 16, kSector - 16);
            if (m_rxBuf[0] != MH_SYNC) {
                POS_LOG(LOG_INFO, "%s %d sync 0x%02X != 0x02\n", kName, __LINE__, m_rxBuf[0]);
                break;
            }
            const int len = m_rxBuf[2] | (m_rxBuf[3] << 8);
            // A length that cannot fit behind the prefix is no valid reply: treated like a CRC failure.
            if (len > kMaxReplyData ||
                Crc16(m_rxBuf, 4 + static_cast<size_t>(len)) != (m_rxBuf[4 + len] | (m_rxBuf[5 + len] << 8))) {
                POS_LOG(LOG_INFO, "%s %d crc16 Fail\n", kName, __LINE__);
                break;
            }
            m_nRxLen = len + 6;
            // Another code: the sector still holds the request (or something else that is no answer yet).
            if (m_rxBuf[1] != MH_REPLY_ACK) {
                POS_LOG(LOG_INFO, "%s %d cmd Fail 0x%02X!=0x80 Error Code: %08X!\n", kName, __LINE__, m_rxBuf[1],
                        MhFrame::ErrorCode3(m_rxBuf));
                break;
            }
            // The result is data byte 0; a reply without it carries none and is no answer.
            if (len < 1) {
                POS_LOG(LOG_INFO, "%s %d reply without a result byte\n", kName, __LINE__);
                break;
            }
            // The result alone decides; whatever data follows it is the chip's own (the connect's identifier).
            if (m_rxBuf[4] == MH_RESULT_OK) {
                POS_LOG(LOG_INFO, "%s %d return TRUE\n", kName, __LINE__);
                ClearCommandSector();
                return DiskWait::Reply;
            }
            std::snprintf(m_szError, sizeof m_szError, "Download Error, Error Code: %08X!", MhFrame::ErrorCode4(m_rxBuf));
            POS_LOG(LOG_INFO, "%s %d %s\n", kName, __LINE__, m_szError);
            return DiskWait::NoReply;
        } while (false);
        if (elapsed >= limit) {
            POS_LOG(LOG_INFO, "%s %d return FALSE\n", kName, __LINE__);
            return DiskWait::NoReply;
        }
    }
}

bool CMH1903::ExchangeStep(uint8_t command, const uint8_t* data, uint16_t length, uint32_t timeoutMs,
                           const StepFailure* failure)
{
    SendPacket(command, data, length, command != MH_CMD_WRITE_FILE);
    const DiskWait wait = PollReply(timeoutMs);
    if (wait == DiskWait::NoReply && failure)
        NotifyStatus(failure->state, failure->result, failure->progress, failure->text);
    return wait == DiskWait::Reply;
}

bool CMH1903::Connect(char)
{
    if (!IsOpen())
        return false;
    // A failed connect sends no record: the worker reports it.
    if (!ExchangeStep(MH_CMD_DISK_CONNECT, nullptr, 0, 30000, nullptr))
        return false;
    // The chip's identifier: the reply's data from byte 1 on, up to a NUL, within the reply and the record.
    const int dataLen = m_rxBuf[2] | (m_rxBuf[3] << 8);
    std::string identifier;
    for (int i = 1; i < dataLen && m_rxBuf[4 + i] != 0 && identifier.size() < 259; ++i)
        identifier.push_back(static_cast<char>(m_rxBuf[4 + i]));
    NotifyStatus(DL_STATE_CONNECTING, DL_STEP_RUNNING, 50, identifier.c_str());
    return true;
}

bool CMH1903::WriteFileParam()
{
    if (!m_bootInfo.flags[BOOT_FLAG_1903]) {
        NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 100, "File Type Error!");
        return false;
    }
    const uint16_t length = m_bootInfo.flags[BOOT_FLAG_SIGNED] ? 260 : 92;
    const StepFailure failure{DL_STATE_WRITE_PARAM, DL_STEP_TIMEOUT, 100, "Timeout!"};
    if (!ExchangeStep(MH_CMD_WRITE_FILE_PARAM, m_bootInfo.param.data(), length, 1000, &failure))
        return false;
    NotifyStatus(DL_STATE_WRITE_PARAM, DL_STEP_PASS, 100);
    return true;
}

bool CMH1903::InjectRSA()
{
    const auto block = RsaKeyBlockB::Build(m_rsaKey);
    const StepFailure failure{DL_STATE_INJECT_RSA, DL_STEP_TIMEOUT, 100, "Timeout!"};
    if (!ExchangeStep(MH_CMD_INJECT_RSA_1903, block.bytes.data(), static_cast<uint16_t>(block.bytes.size()), 1000,
                      &failure))
        return false;
    NotifyStatus(DL_STATE_INJECT_RSA, DL_STEP_PASS, 100);
    return true;
}

bool CMH1903::Format()
{
    static const char* const kName = "CMH1903::Format";
    POS_LOG(LOG_INFO, "%s %d Enter\n", kName, __LINE__);
    // An image below the flash base or without bytes would give a meaningless erase range.
    if (m_bootInfo.address < kFlashBase || m_bootInfo.length == 0) {
        NotifyStatus(DL_STATE_FORMAT, DL_STEP_FAIL, 0);
        return false;
    }
    uint8_t payload[12] = {};
    uint32_t count = 0xFFFFFFFF;
    uint32_t unit = 0;
    if (m_bFormat != 1) {
        const uint64_t end = static_cast<uint64_t>(m_bootInfo.address) + m_bootInfo.length - kFlashBase;
        count = static_cast<uint32_t>((end + 4095) / 4096);
        unit = 4096;
    }
    putLe32(payload, 0);
    putLe32(payload + 4, count);
    putLe32(payload + 8, unit);
    NotifyStatus(DL_STATE_FORMAT, DL_STEP_RUNNING, 0);
    const StepFailure failure{DL_STATE_FORMAT, DL_STEP_TIMEOUT, 0, "Timeout!"};
    if (!ExchangeStep(MH_CMD_FORMAT, payload, sizeof payload, 30000, &failure))
        return false;
    NotifyStatus(DL_STATE_FORMAT, DL_STEP_PASS, 100);
    return true;
}

bool CMH1903::DownloadFile()
{
    static const char* const kName = "CMH1903::DownloadFile";
    POS_LOG(LOG_INFO, "%s %d Enter\n", kName, __LINE__);
    NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, 0);
    const uint32_t length = m_bootInfo.length;
    const auto image = m_bootInfo.image;   // the job's buffer stays alive for the whole write
    if (length > 0 && (!image || length > kBootImageSize)) {
        NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_FAIL, 0, "File Type Error!");
        return false;
    }
    std::vector<uint8_t> payload(4 + MH1903_CHUNK);
    uint32_t sent = 0;
    while (sent < length) {
        const uint32_t chunk = std::min(length - sent, MH1903_CHUNK);
        if (TakeCancel()) {
            NotifyStatus(DL_STATE_CANCEL, 0, 0);
            POS_LOG(LOG_INFO, "m_bCancel %s %d", kName, __LINE__);
            return false;
        }
        const int progress = static_cast<int>(static_cast<uint64_t>(sent) * 100 / length);
        putLe32(payload.data(), m_bootInfo.address + sent);
        std::memcpy(payload.data() + 4, image.get() + sent, chunk);
        const StepFailure failure{DL_STATE_DOWNLOAD, DL_STEP_FAIL, progress, nullptr};
        if (!ExchangeStep(MH_CMD_WRITE_FILE, payload.data(), static_cast<uint16_t>(4 + chunk), 3000, &failure)) {
            POS_LOG(LOG_INFO, "ReceivePacket FAIL %s %d\n", kName, __LINE__);
            return false;
        }
        sent += chunk;
        NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, progress);
    }
    NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_PASS, 100);
    return true;
}

bool CMH1903::Download(uint32_t, int)
{
    static const char* const kName = "CMH1903::Download";
    if (m_bootInfo.isSigned && !m_bEfused) {
        // Only a completely loaded key of the size the key block holds is injected.
        if (g_bRsaLoaded && m_bHasRsaKey && MhKeyUsable(m_rsaKey)) {
            SleepMs(m_nInjectDelayMs);
            if (!InjectRSA()) {
                POS_LOG(LOG_INFO, "%s %d InjectRSA Fail\n", kName, __LINE__);
                return false;
            }
        } else {
            m_strError = "Signed boot but RSA is not loaded!";
            POS_LOG(LOG_INFO, "%s %d %s\n", kName, __LINE__, m_strError.c_str());
            NotifyStatus(DL_STATE_INJECT_RSA, DL_STEP_FAIL, 0, m_strError.c_str());
            return false;
        }
    }
    if (!WriteFileParam()) {
        POS_LOG(LOG_INFO, "%s %d WriteFileParam Fail\n", kName, __LINE__);
        return false;
    }
    if (!Format()) {
        POS_LOG(LOG_INFO, "%s %d Format Fail\n", kName, __LINE__);
        return false;
    }
    if (!DownloadFile()) {
        POS_LOG(LOG_INFO, "%s %d DownloadFile Fail\n", kName, __LINE__);
        return false;
    }
    return true;
}
