/*
 * Drives a device's loader over a serial line to connect, read device data and the device's public
 * key, burn an eFuse key and download images. DownloadBin is the main path: it sets up an image
 * with an offset and a start request, can verify an app's RSA signature against up to three keys,
 * can format a FAT area, sends the image block by block, then sends its SHA-256 and an end
 * request. Every request goes through Exchange or Transact. Cancel and port-failure flags are
 * checked between requests. Progress and failures are reported through NotifyStatus and
 * SetSpError.
 */
#include "protocols/sp_boot.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "kit/loger.h"
#include "kit/string_utils.h"
#include "protocols/sha256.h"

namespace {

// The product's default application key (kHaveBuiltInAppKey, kBuiltInAppKey), generated at build time from the
// key file the build was given; a build without one carries no key.
#include "protocols/app_key_data.inc"

// Attempts for control requests (offset, start, block size, checksum); data blocks, format steps
// and the end request get kDataTries.
constexpr int kControlTries = 32;
constexpr int kDataTries = 3;
constexpr uint32_t kConnectPollMs = 50;
constexpr int64_t kConnectPollGapMs = 20;   // the least time from one connect poll to the next
constexpr uint32_t kDefaultTimeoutMs = 5000;

// Download payload: sequence (big-endian), 0x02, sub-command, arguments. Returns its length.
uint32_t DownloadPayload(uint8_t* out, uint16_t seq, SpDownloadSub sub, const uint8_t* args, uint32_t n)
{
    SpFrame::PutU16BE(out, seq);
    out[2] = 0x02;
    out[3] = sub;
    if (n > 0)
        std::memcpy(out + 4, args, n);
    return n + 4;
}

// Maps an image type and name to the download state shown in progress reports; a null name counts
// as empty. E.g. SP_BIN_FAT named "FATC" gives DL_STATE_DL_FATC, and any unknown type reports as
// an app.
int StateOf(int type, const char* name)
{
    const std::string_view n = name ? name : "";
    switch (type) {
    case SP_BIN_KERNEL: return DL_STATE_DL_KERNEL;
    case SP_BIN_APP: return n == "System" ? DL_STATE_DL_SYSTEM : DL_STATE_DL_APP;
    case SP_BIN_DRV: return DL_STATE_DL_DRV;
    case SP_BIN_FONT: return DL_STATE_DL_FONT;
    case SP_BIN_FAT: return n == "FATC" ? DL_STATE_DL_FATC : n == "FATD" ? DL_STATE_DL_FATD : DL_STATE_DL_FAT;
    case SP_BIN_EMV: return DL_STATE_DL_EMV;
    default: return DL_STATE_DL_APP;
    }
}

// Value of one hex digit, or -1 for any other character so callers can refuse the text.
int HexNibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RSAVP1: out (256 bytes, big-endian) = signature ^ 65537 mod modulus. 0 on success, 1 when the primitive
// refuses (no usable key, or a signature not below the modulus).
int RsaPublic(const uint8_t* signature, const uint8_t* modulus, uint8_t* out)
{
    // Every object is created up front and freed at the end whatever happens; the free calls
    // accept null, so one exit path serves both success and failure.
    int ret = 1;
    BIGNUM* n = BN_bin2bn(modulus, SP_APP_KEY_LEN, nullptr);
    BIGNUM* e = BN_new();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* keyCtx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (n && e && bld && keyCtx && !BN_is_zero(n) && BN_set_word(e, 65537) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(keyCtx) > 0 &&
        EVP_PKEY_fromdata(keyCtx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0 &&
        (ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) != nullptr && EVP_PKEY_verify_recover_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0) {
        // A modulus with leading zero bytes is shorter than 256 bytes: so must the signature be.
        const size_t keyBytes = size_t(EVP_PKEY_get_size(key));
        // A 256-byte signature is trimmed of leading zero bytes only down to the key's size. E.g.
        // a 255-byte key takes the signature from its second byte if the first is zero; otherwise
        // sigLen stays 256 and the check below fails.
        size_t sigLen = SP_APP_KEY_LEN;
        const uint8_t* sig = signature;
        while (sigLen > keyBytes && *sig == 0) {
            ++sig;
            --sigLen;
        }
        uint8_t result[SP_APP_KEY_LEN] = {};
        size_t resultLen = sizeof result;
        if (sigLen <= keyBytes && keyBytes <= sizeof result &&
            EVP_PKEY_verify_recover(ctx, result, &resultLen, sig, sigLen) > 0 && resultLen <= SP_APP_KEY_LEN) {
            // The recovered value is right-aligned in out with zeros in front; e.g. a 255-byte
            // result lands at out + 1 with out[0] = 0.
            std::memset(out, 0, SP_APP_KEY_LEN);
            std::memcpy(out + SP_APP_KEY_LEN - resultLen, result, resultLen);
            ret = 0;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(keyCtx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return ret;
}

}  // namespace

// Returns the key built into the product, or nothing when the build carried none; verify_app falls
// back to it through m_defaultAppKey.
std::optional<CSP_Boot::AppKey> CSP_Boot::BuiltInAppKey()
{
    if (!kHaveBuiltInAppKey)
        return std::nullopt;
    AppKey key;
    std::copy(std::begin(kBuiltInAppKey), std::end(kBuiltInAppKey), key.begin());
    return key;
}

// One request with one reply, for callers that need no retry count or reply kind.
bool CSP_Boot::SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                       uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs)
{
    return Exchange(SpRequestKind::Once, cmd1, cmd2, address, data, len, status, rxBuf, rxLen, timeoutMs, true);
}

// True when this object's cancel flag is set or the job's shared stop flag is; m_pJobStop may be
// null. Unlike TakeCancel, it leaves the flags as they are.
bool CSP_Boot::StopRequested() const
{
    return m_bCancel.load() != 0 || (m_pJobStop && m_pJobStop->load());
}

bool CSP_Boot::ConnectBoot(uint8_t* status, int timeoutSec)
{
    using Clock = std::chrono::steady_clock;
    // A null status is allowed: replies are written to a local instead.
    uint8_t localStatus = 0;
    if (!status)
        status = &localStatus;
    if (PortFailed())
        return false;   // the port's own record said why
    try {
        m_serialPort.ClearDTR();
    } catch (const CSerialException& e) {
        const std::string text = GetExceptionText(e);
        POS_LOG(LOG_ERROR, "[COM%d] %s ClearDTR error:%s\n", m_nCom, "CSP_Boot::ConnectBoot", text.c_str());
        m_bPortFailed = true;   // one record for a port that is gone
        NotifyStatus(DL_STATE_OPENPORT, DL_STEP_FAIL, 0, text.c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A negative timeoutSec polls until connected, cancelled or the port fails, and skips the
    // running report.
    const bool limited = timeoutSec >= 0;
    if (limited)
        NotifyStatus(DL_STATE_CONNECT_BOOT, DL_STEP_RUNNING, 0);

    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::ConnectBoot() Start\n", m_nCom);
    // Polls use a short receive limit; leave() restores the default on every exit from here on, so
    // later requests never run with the poll limit.
    m_nTimeout = kConnectPollMs;
    m_bCancel = 0;
    const auto start = Clock::now();
    std::optional<Clock::time_point> lastPoll;
    // Polls repeat by design, and a late answer to one is as good as an answer to the next (see Transact). A poll
    // that went unanswered because the loader took it while it was starting is answered after the connect, though,
    // one answer after the other: the line is proven in step before the next request.
    bool unanswered = false;
    auto leave = [&] { m_nTimeout = kDefaultTimeoutMs; };
    for (;;) {
        if (limited && Clock::now() - start > std::chrono::milliseconds(int64_t(timeoutSec) * 1000))
            break;
        if (TakeCancel()) {
            leave();
            NotifyStatus(DL_STATE_CANCEL, DL_STEP_RUNNING, 0);
            return false;
        }
        if (PortFailed()) {
            // The unit is gone (the port's record said so once): polling on would only repeat it.
            POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::ConnectBoot() port failed\n", m_nCom);
            leave();
            return false;
        }
        // A loader that refuses at once is polled no faster than one receive step; a reply to a poll is still
        // taken the moment it arrives.
        if (lastPoll) {
            // E.g. a poll refused 5 ms after it was sent waits 15 ms more before the next one.
            const auto next = *lastPoll + std::chrono::milliseconds(kConnectPollGapMs);
            if (Clock::now() < next) {
                std::this_thread::sleep_until(next);
                continue;   // the limit and a stop are checked again before the poll
            }
        }
        lastPoll = Clock::now();
        SpSent sent = SpSent::NoReply;
        // Connected when the exchange succeeds, or when the loader replied with status 0x64 even
        // though Exchange reported failure.
        if (Exchange(SpRequestKind::Poll, SP_CMD_CONNECT_BOOT.cmd1, SP_CMD_CONNECT_BOOT.cmd2, 0, nullptr, 0, status,
                     nullptr, nullptr, m_nTimeout, true, &sent) ||
            (sent == SpSent::Reply && *status == 0x64)) {
            NotifyStatus(DL_STATE_CONNECT_BOOT, DL_STEP_PASS, 100);
            leave();
            if (unanswered)
                ProofOwed("polls went unanswered before the connect");
            return true;
        }
        // Remembers any poll that got no reply at all, for the ProofOwed call on success.
        unanswered = unanswered || sent == SpSent::NoReply;
    }
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::ConnectBoot() Timeout\n", m_nCom);
    NotifyStatus(DL_STATE_CONNECT_BOOT, DL_STEP_TIMEOUT, 10);
    leave();
    return false;
}

// Returns 0 on failure, 1 for a kernel and 2 for a loader; the info text in m_szSpError says
// which. info must hold SP_DEVICE_INFO_LEN bytes.
int CSP_Boot::ReadDeviceInfo(uint8_t* info)
{
    uint8_t reply[SpFrame::MAX_PAYLOAD];
    uint32_t len = sizeof reply;
    if (!SendCmd(SP_CMD_READ_DEVICE_INFO.cmd1, SP_CMD_READ_DEVICE_INFO.cmd2, uint8_t(0), nullptr, 0, nullptr, reply,
                 &len, 0))
        return 0;
    if (len == SP_DEVICE_INFO_LEN) {
        std::memcpy(info, reply, SP_DEVICE_INFO_LEN);
        // The program's text from 0x43 on, bounded by the reply.
        const char* text = reinterpret_cast<const char*>(reply + 0x43);
        // strnlen keeps the search inside the reply when the text has no terminator.
        const std::string_view program(text, strnlen(text, SP_DEVICE_INFO_LEN - 0x43));
        if (program.find("boot") != std::string_view::npos) {
            SetSpError("0x6C01指令读BOOT设备信息成功.");
            return 2;
        }
        SetSpError("0x6C01指令读KERNEL设备信息成功.");
        return 1;
    }
    // A reply of the shorter length always counts as a loader.
    if (len == SP_BOOT_INFO_LEN) {
        std::memcpy(info, reply, SP_BOOT_INFO_LEN);
        SetSpError("0x6C01指令读BOOT设备信息成功.");
        return 2;
    }
    SetSpError("0x6C01指令读设备信息长度错误!");
    return 0;
}

// Reply layout: byte 0 type (must be 1), bytes 1 and 2 a little-endian length, then that many key
// bytes. E.g. bytes 01 00 01 give type 1 and length 256.
bool CSP_Boot::ReadAppPubKey(uint8_t* key)
{
    POS_LOG(LOG_INFO, "[COM%d] %s Enter\n", m_nCom, "CSP_Boot::ReadAppPubKey");
    uint8_t reply[1024];
    uint32_t len = sizeof reply;
    uint8_t status = 0;
    const uint8_t request[2] = {0x04, 0x00};
    if (!SendCmd(SP_CMD_READ_APP_PUB_KEY.cmd1, SP_CMD_READ_APP_PUB_KEY.cmd2, uint8_t(0), request, sizeof request,
                 &status, reply, &len, 0)) {
        SetSpError("ReadAppPubKey Error:0x%02X", status);
        if (status == 0)
            POS_LOG(LOG_ERROR, "[COM%d]  %s %d %s\n", m_nCom, "CSP_Boot::ReadAppPubKey", __LINE__, m_szSpError);
        else
            POS_LOG(LOG_ERROR, "[COM%d] %s %d %s\n", m_nCom, "CSP_Boot::ReadAppPubKey", __LINE__, m_szSpError);
        return false;
    }
    const int type = len >= 1 ? reply[0] : 0;
    const int length = len >= 3 ? reply[1] | reply[2] << 8 : 0;
    POS_LOG(LOG_INFO, "[COM%d] type:%d len=%d\n", m_nCom, type, length);
    if (type != 1) {
        SetSpError("ReadAppPubKey Fail type:%d, len=%d", type, length);
        POS_LOG(LOG_INFO, "[COM%d] %s %d %s\n", m_nCom, "CSP_Boot::ReadAppPubKey", __LINE__, m_szSpError);
        return false;
    }
    // The device's length field must fit both the key buffer and the reply.
    if (len < 3 || length > int(SP_APP_KEY_LEN) || length > int(len) - 3) {
        SetSpError("ReadAppPubKey Fail type:%d, len=%d", type, length);
        POS_LOG(LOG_ERROR, "[COM%d] %s %d %s\n", m_nCom, "CSP_Boot::ReadAppPubKey", __LINE__, m_szSpError);
        return false;
    }
    Loger::getInstance().hexdump(LOG_INFO, Loger::getInstance().getLogFile().c_str(), reply + 3, length,
                                 "app pub key");
    // Only length bytes are written, so a shorter key leaves the rest of the caller's buffer as it
    // was; verify_app zeroes it first.
    std::memcpy(key, reply + 3, size_t(length));
    return true;
}

// Takes exactly 512 hex digits and sends them as 256 bytes. Success means the exchange succeeded
// or the device answered 0x10 or 0x14; the status is always left in m_szSpError.
bool CSP_Boot::WriteEfuse(const char* hexText, uint32_t nKeyLen)
{
    POS_LOG(LOG_INFO, "[COM%d] %s() nKeyLen=%d\n", m_nCom, "CSP_Boot::WriteEfuse", int(nKeyLen));
    if (!hexText || nKeyLen != 512) {
        SetSpError("Kernel公钥长度错误!PubKey len:%d", hexText ? int(nKeyLen) : 0);
        POS_LOG(LOG_ERROR, "[COM%d] error %s\n", m_nCom, m_szSpError);
        return false;
    }
    // Every character must be a digit: a skipped one would burn other bits, and an eFuse is written once only.
    uint8_t data[256] = {};
    for (uint32_t i = 0; i < nKeyLen; ++i) {
        const int v = HexNibble(hexText[i]);
        if (v < 0) {
            SetSpError("eFuse data not hexadecimal: character %d is 0x%02X", int(i), unsigned(uint8_t(hexText[i])));
            POS_LOG(LOG_ERROR, "[COM%d] error %s\n", m_nCom, m_szSpError);
            return false;
        }
        // Even positions fill the high nibble: "A5" gives data[0] = 0xA5. data starts zeroed, so
        // the OR is an assignment.
        data[i / 2] |= uint8_t(i % 2 == 0 ? v << 4 : v);
    }
    uint8_t status = 0;
    const bool ok = SendCmd(SP_CMD_WRITE_EFUSE.cmd1, SP_CMD_WRITE_EFUSE.cmd2, data, sizeof data, &status, 0);
    POS_LOG(LOG_INFO, "[COM%d] %s() 0x%02X\n", m_nCom, "CSP_Boot::WriteEfuse", status);
    SetSpError("WriteEfuse:0x%02X", status);
    return ok || status == 0x10 || status == 0x14;
}

// Sends one download sub-command with sequence 0, up to tries times, stopping on success or a
// failed port; tries of 0 sends nothing and returns false. With triesUsed set, the first attempt
// that got no reply also ends the loop, and the count of attempts is returned.
bool CSP_Boot::SendDownload(SpDownloadSub sub, const uint8_t* args, uint32_t n, int tries, uint32_t timeoutMs,
                            uint8_t* status, int* triesUsed)
{
    uint8_t payload[64];
    const uint32_t len = DownloadPayload(payload, 0, sub, args, n);
    int i = 0;
    bool ok = false;
    while (i < tries && !PortFailed() && !ok) {
        SpSent how = SpSent::NoReply;
        ok = Exchange(SpRequestKind::Once, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2, 0, payload, len, status,
                      nullptr, nullptr, timeoutMs, true, &how);
        ++i;
        // A caller that counts the tries starts over after a reply it did not get.
        if (triesUsed && how != SpSent::Reply)
            break;
    }
    if (triesUsed)
        *triesUsed = i;
    return ok;
}

// Arguments: file length as 4 bytes big-endian, then the type byte.
bool CSP_Boot::SendStart(uint32_t nFileLen, uint8_t type, int tries, uint32_t timeoutMs, int* triesUsed)
{
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinStart() Start len=%d type=%d\n", m_nCom, int(nFileLen), type);
    uint8_t args[5];
    SpFrame::PutU32BE(args, nFileLen);
    args[4] = type;
    uint8_t status = 0;
    if (SendDownload(SP_DL_START, args, sizeof args, tries, timeoutMs, &status, triesUsed))
        return true;
    SetSpError("[COM%d] DownloadAppStart Timeout!", m_nCom);
    return false;
}

bool CSP_Boot::DownloadBinStart(uint32_t nFileLen, uint8_t type, int tries, uint32_t timeoutMs)
{
    return SendStart(nFileLen, type, tries, timeoutMs, nullptr);
}

// Sends the offset (skipped in legacy mode), then the start, sharing kControlTries start attempts
// over repeats. E.g. one start without a reply uses 1 try; the offset is sent again and the start
// gets the other 31. A start refused each time uses the whole budget inside SendDownload, so the
// set-up ends with StartFailed.
CSP_Boot::SetUp CSP_Boot::SetUpImage(uint32_t addr, uint32_t nFileLen, uint8_t type, bool legacy)
{
    int startTries = 0;
    for (;;) {
        if (!legacy && !DownloadBinSetBinOffset(addr))
            return SetUp::OffsetFailed;
        // A refused start goes again alone. A start whose reply did not come may have been taken, and with it the
        // offset: the set-up goes again from the offset, in the same order with the same values.
        int used = 0;
        if (SendStart(nFileLen, type, kControlTries - startTries, 0, legacy ? nullptr : &used))
            return SetUp::Done;
        startTries += used;
        if (legacy || startTries >= kControlTries || PortFailed())
            return SetUp::StartFailed;
        POS_LOG(LOG_WARNING, "[COM%d] CSP_Boot::DownloadBin() no reply to the start: the set-up goes again\n",
                m_nCom);
    }
}

// The argument is ignored: SP_BLOCK_SIZE is always sent, as 16 bits big-endian, matching the fixed
// block size DownloadAppMid sends.
bool CSP_Boot::DownloadBinSetBlockSize(uint32_t /*blockSize*/)
{
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinSetBlockSize() blockSize=%d\n", m_nCom, int(SP_BLOCK_SIZE));
    uint8_t args[2];
    SpFrame::PutU16BE(args, uint16_t(SP_BLOCK_SIZE));
    uint8_t status = 0;
    if (SendDownload(SP_DL_SET_BLOCK_SIZE, args, sizeof args, kControlTries, 0, &status))
        return true;
    SetSpError("[COM%d] DownloadBinSetBlockSize Timeout!", m_nCom);
    return false;
}

bool CSP_Boot::DownloadBinSetChecksumStart()
{
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinSetChecksumStart() Start\n", m_nCom);
    uint8_t status = 0;
    uint8_t payload[4];
    const uint32_t len = DownloadPayload(payload, 0, SP_DL_CHECKSUM_START, nullptr, 0);
    // StopRequested is checked before each try, so a stop set while a request is pending takes
    // effect on the next one.
    for (int i = 0; i < kControlTries && !PortFailed(); ++i) {
        if (StopRequested()) {   // the flag stays set for the operation that reports the stop
            POS_LOG(LOG_INFO, "[COM%d] DownloadBinSetChecksumStart() Canceled!\n", m_nCom);
            return false;
        }
        if (Exchange(SpRequestKind::Once, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2, 0, payload, len, &status,
                     nullptr, nullptr, 0, true))
            return true;
    }
    SetSpError("[COM%d] DownloadBinSetChecksumStart Timeout!", m_nCom);
    return false;
}

// Arguments: type byte, file length as 4 bytes little-endian (unlike the start request), then the
// 32-byte digest.
bool CSP_Boot::DownloadBinSetChecksum(int type, uint32_t nFileLen, const uint8_t* sha256)
{
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinSetChecksum() Start type=%d, nFileLen=0x%X\n", m_nCom, type,
            nFileLen);
    uint8_t args[37];
    args[0] = uint8_t(type);
    SpFrame::PutU32LE(args + 1, nFileLen);
    std::memcpy(args + 5, sha256, 32);
    uint8_t status = 0;
    if (SendDownload(SP_DL_SET_CHECKSUM, args, sizeof args, kControlTries, 0, &status))
        return true;
    SetSpError("[COM%d] DownloadBinSetChecksum Fail! 0x%02X", m_nCom, status);
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinSetChecksum() fail type=%d, nFileLen=0x%X error=0x%02X\n", m_nCom,
            type, nFileLen, status);
    return false;
}

// The offset is sent little-endian, unlike the file length in the start request.
bool CSP_Boot::DownloadBinSetBinOffset(uint32_t offset)
{
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinSetBinOffset() offset=0x%02X\n", m_nCom, offset);
    uint8_t args[4];
    SpFrame::PutU32LE(args, offset);
    uint8_t status = 0;
    if (SendDownload(SP_DL_SET_BIN_OFFSET, args, sizeof args, kControlTries, 0, &status))
        return true;
    SetSpError("[COM%d] DownloadBinSetBinOffset Timeout!", m_nCom);
    return false;
}

// Sends one data block with sequence blockIndex + 1, so the first block is 1, and that sequence's
// low byte as the frame address. A full SP_BLOCK_SIZE block is always sent; len is unused, so the
// caller pads the last block. Up to kDataTries attempts are made; a frame that could not be
// written ends at once.
bool CSP_Boot::DownloadAppMid(uint32_t blockIndex, const uint8_t* block, uint32_t /*len*/)
{
    const uint16_t seq = uint16_t(blockIndex + 1);
    const uint8_t address = uint8_t(seq);
    uint8_t payload[SP_BLOCK_SIZE + 4];
    const uint32_t payloadLen = DownloadPayload(payload, seq, SP_DL_DATA, block, SP_BLOCK_SIZE);
    char name[64];
    CommandName(name, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2);
    for (int i = 0; i < kDataTries && !PortFailed(); ++i) {
        // The frame buffer is cleared and packed again for each attempt.
        std::memset(m_spFrame, 0, sizeof m_spFrame);
        const int n = PackFrame(m_spFrame, address, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2, payload, payloadLen);
        uint8_t status = 0;
        const SpSent sent = Transact(SpRequestKind::Once, n, m_nTimeout, m_nTimeout, true, status);
        if (sent == SpSent::NotWritten) {
            POS_LOG(LOG_ERROR, "[COM%d] %s WritePort len=0 nSendDataLen=%d\n", m_nCom, "CSP_Boot::DownloadAppMid", n);
            return false;
        }
        if (sent == SpSent::Reply && status == 0)
            return true;
        if (sent == SpSent::Reply)
            SetSpError("DownloadAppMid Error:0x%02X", status);
        else
            SetNoReplyError(name);
    }
    return false;
}

// Sends one format request per FAT block, count rounded up: if the block size were 4096, a fatLen
// of 10000 would give 3. Each request has the same offset, sequence i and address i's low byte. A
// missing reply fails at once; a nonzero status is tried up to kDataTries times in all.
bool CSP_Boot::FormatFAT(uint32_t fatLen, uint32_t offset)
{
    const uint32_t count = fatLen / SP_FAT_BLOCK_SIZE + (fatLen % SP_FAT_BLOCK_SIZE != 0 ? 1 : 0);
    POS_LOG(LOG_INFO, "[COM%d] %s Enter fatlen=%d offset=%d blocksize=%d count=%d\n", m_nCom, "CSP_Boot::FormatFAT",
            int(fatLen), int(offset), int(SP_FAT_BLOCK_SIZE), int(count));
    // A zero length fails after the log line, with nothing sent.
    if (fatLen == 0)
        return false;
    char name[64];
    CommandName(name, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2);
    uint8_t args[4];
    SpFrame::PutU32BE(args, offset);
    for (uint32_t i = 0; i < count; ++i) {
        // The product is taken in 64 bits so i * 100 cannot wrap for large counts.
        const int p = int(uint64_t(i) * 100 / count);
        if (TakeCancel()) {
            NotifyStatus(DL_STATE_CANCEL, DL_STEP_RUNNING, 0);
            POS_LOG(LOG_INFO, "[COM%d] %s User Cancel!\n", m_nCom, "CSP_Boot::FormatFAT");
            return false;
        }
        const uint8_t address = uint8_t(i);
        uint8_t payload[8];
        const uint32_t payloadLen = DownloadPayload(payload, uint16_t(i), SP_DL_FORMAT_FAT, args, sizeof args);
        for (int attempt = 1;; ++attempt) {
            std::memset(m_spFrame, 0, sizeof m_spFrame);
            const int n = PackFrame(m_spFrame, address, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2, payload,
                                    payloadLen);
            uint8_t status = 0;
            const SpSent sent = Transact(SpRequestKind::Once, n, 1000, m_nTimeout, false, status);
            if (sent != SpSent::Reply) {
                NotifyStatus(DL_STATE_FORMAT_FAT, DL_STEP_FAIL, p, "Format FAT");
                SetNoReplyError(name);
                return false;
            }
            if (status == 0) {
                NotifyStatus(DL_STATE_FORMAT_FAT, DL_STEP_QUIET, p, "Format FAT");
                break;
            }
            SetSpError("FormatFat Error:0x%02X", status);
            if (attempt == kDataTries) {
                NotifyStatus(DL_STATE_FORMAT_FAT, DL_STEP_FAIL, p, "Format FAT");
                return false;
            }
        }
    }
    NotifyStatus(DL_STATE_FORMAT_FAT, DL_STEP_PASS, 100, "Format FAT");
    return true;
}

bool CSP_Boot::DownloadBinEnd()
{
    uint8_t payload[4];
    const uint32_t len = DownloadPayload(payload, 0, SP_DL_END, nullptr, 0);
    for (int i = 0; i < kDataTries && !PortFailed(); ++i) {
        uint8_t status = 0;
        if (Exchange(SpRequestKind::Once, SP_CMD_DOWNLOAD.cmd1, SP_CMD_DOWNLOAD.cmd2, 0, payload, len, &status,
                     nullptr, nullptr, 0, true))
            return true;
    }
    return false;
}

// Reads the first line of key.ini as 512 hex digits. Gives None when nothing is at the path,
// Usable when the key was written to key, and Unusable for anything else, including a link to
// nothing and a line of the wrong length or with non-hex characters.
CSP_Boot::KeyIni CSP_Boot::ReadKeyIni(uint8_t* key)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // A link that leads nowhere is a key.ini that cannot be used, not a missing one.
    if (fs::symlink_status(m_keyIniPath, ec).type() == fs::file_type::not_found)
        return KeyIni::None;
    // Only a plain file is opened: a folder gives nothing, and a pipe would wait for a writer.
    if (ec || !fs::is_regular_file(m_keyIniPath, ec)) {
        POS_LOG(LOG_ERROR, "[COM%d] open key.ini error\n", m_nCom);
        return KeyIni::Unusable;
    }
    std::ifstream file(m_keyIniPath);
    if (!file) {
        POS_LOG(LOG_ERROR, "[COM%d] open key.ini error\n", m_nCom);
        return KeyIni::Unusable;
    }
    std::string line;
    if (!std::getline(file, line)) {
        POS_LOG(LOG_ERROR, "[COM%d] ReadString from key.ini error\n", m_nCom);
        return KeyIni::Unusable;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();   // a file written with CR LF line ends
    if (line.size() != 2 * SP_APP_KEY_LEN) {
        POS_LOG(LOG_ERROR, "[COM%d] key.ini key len error\n", m_nCom);
        return KeyIni::Unusable;
    }
    // Only hex digits: the conversion would take a blank (or a CR inside the line) in place of a digit and give
    // another key.
    if (line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        POS_LOG(LOG_ERROR, "[COM%d] key.ini key error: %s\n", m_nCom, "Invalid hex string, contains non-hex characters");
        return KeyIni::Unusable;
    }
    std::vector<unsigned char> bytes;
    try {
        bytes = hexStringToBytes(line, "");
    } catch (const std::invalid_argument& e) {
        POS_LOG(LOG_ERROR, "[COM%d] key.ini key error: %s\n", m_nCom, e.what());
        return KeyIni::Unusable;
    }
    if (bytes.size() != SP_APP_KEY_LEN) {
        POS_LOG(LOG_ERROR, "[COM%d] key.ini key len error\n", m_nCom);
        return KeyIni::Unusable;
    }
    std::memcpy(key, bytes.data(), SP_APP_KEY_LEN);
    POS_LOG(LOG_INFO, "[COM%d] Get a pub key from key.ini\n", m_nCom);
    return KeyIni::Usable;
}

// Order: check the buffer, set up the offset and start, optionally verify an app, optionally
// format FAT, send the blocks, send the checksum, then end. Any failure returns false at once, and
// cancels are taken between blocks. Legacy mode skips the offset, the verification and the
// checksum.
bool CSP_Boot::DownloadBin(const uint8_t* pFileBuf, uint32_t nFileLen, int type, const char* name, uint32_t size,
                           uint32_t addr, const uint8_t* sha256, bool format, bool legacy, bool verifyApp)
{
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() Start type=%d, name=%s offset=0x%X\n", m_nCom, type,
            name ? name : "", addr);
    // Clears a cancel left from an earlier operation; TakeCancel later sees only requests made
    // during this download.
    m_bCancel = 0;
    const int state = StateOf(type, name);
    if (!pFileBuf || nFileLen == 0) {
        POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() pFileBuf == NULL || nFileLen == 0\n", m_nCom);
        return false;
    }
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() Bin length:%d\n", m_nCom, int(nFileLen));

    const SetUp setUp = SetUpImage(addr, nFileLen, uint8_t(type), legacy);
    if (setUp == SetUp::OffsetFailed) {
        NotifyStatus(state, DL_STEP_TIMEOUT, 0, "DownloadBinSetBinOffset Fail!");
        POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBinSetBinOffset() Start Fail!\n", m_nCom);
        return false;
    }
    if (setUp == SetUp::StartFailed) {
        NotifyStatus(state, DL_STEP_TIMEOUT, 0, "DownloadBinStart Fail!");
        POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() Start Fail!\n", m_nCom);
        return false;
    }
    NotifyStatus(state, DL_STEP_RUNNING, 0);
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() Start Pass.\n", m_nCom);

    if (!legacy && type == SP_BIN_APP && verifyApp) {
        uint8_t keyIni[SP_APP_KEY_LEN];
        const KeyIni keyFile = ReadKeyIni(keyIni);
        if (keyFile == KeyIni::Unusable) {
            // The station was given a key it cannot read: checking without it would not be the check asked for.
            POS_LOG(LOG_ERROR, "[COM%d] CSP_Boot::DownloadBin() key.ini cannot be used, image refused\n", m_nCom);
            NotifyStatus(state, DL_STEP_FAIL, 0, "key.ini error");
            return false;
        }
        const bool haveKey = keyFile == KeyIni::Usable;
        // With no key.ini, verification still runs against the device's key and the built-in one.
        const int r = verify_app(pFileBuf, nFileLen, haveKey ? keyIni : nullptr);
        POS_LOG(LOG_INFO, haveKey ? "[COM%d] A CSP_Boot::verify_app() %s\n" : "[COM%d] B CSP_Boot::verify_app() %s\n",
                m_nCom, r == 0 ? "success" : "fail");
        if (r != 0)
            return false;
    }

    // format is honoured only for FAT images; size, not nFileLen, sets how much is formatted.
    if (format && type == SP_BIN_FAT && !FormatFAT(size, addr)) {
        POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::FormatFAT() Fail!\n", m_nCom);
        return false;
    }

    uint8_t block[SP_BLOCK_SIZE];
    uint64_t sent = 0;
    int progress = 0;
    for (uint32_t index = 0; sent < nFileLen; ++index) {
        if (TakeCancel()) {
            NotifyStatus(DL_STATE_CANCEL, DL_STEP_RUNNING, 0);
            POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() User Cancel!\n", m_nCom);
            return false;
        }
        // The last block is zero-filled past the file: if the block size were 1024, a 2500-byte
        // file would go as three blocks, the last holding 452 bytes then zeros.
        const uint32_t n = uint32_t(std::min<uint64_t>(SP_BLOCK_SIZE, nFileLen - sent));
        std::memset(block, 0, sizeof block);
        std::memcpy(block, pFileBuf + sent, n);
        sent += n;
        const bool ok = DownloadAppMid(index, block, n);
        // Progress is reported in percent after each block; e.g. 2048 of 2500 bytes gives 81.
        progress = int(sent * 100 / nFileLen);
        if (!ok) {
            POS_LOG(LOG_ERROR, "[COM%d] CSP_Boot::DownloadBin() Fail! %ld/%ld\n", m_nCom, long(sent), long(nFileLen));
            NotifyStatus(state, DL_STEP_FAIL, progress);
            return false;
        }
        NotifyStatus(state, DL_STEP_RUNNING, progress);
    }

    if (!legacy) {
        uint8_t digest[32];
        // A digest supplied by the caller is sent as given; otherwise it is computed over the
        // whole image.
        if (!sha256) {
            sha256_context ctx;
            sha256_starts(&ctx);
            sha256_update(&ctx, pFileBuf, nFileLen);
            sha256_finish(&ctx, digest);
            sha256 = digest;
        }
        if (!DownloadBinSetChecksum(type, nFileLen, sha256)) {
            POS_LOG(LOG_ERROR, "[COM%d] CSP_Boot::DownloadBinSetChecksum() Fail!\n", m_nCom);
            NotifyStatus(DL_STATE_CHECKSUM, DL_STEP_FAIL, progress);
            return false;
        }
    }

    if (!DownloadBinEnd()) {
        POS_LOG(LOG_ERROR, "[COM%d] CSP_Boot::DownloadBin() End Fail!\n", m_nCom);
        NotifyStatus(state, DL_STEP_FAIL, progress);
        return false;
    }
    POS_LOG(LOG_INFO, "[COM%d] CSP_Boot::DownloadBin() Download File Pass.\n", m_nCom);
    NotifyStatus(state, DL_STEP_PASS, 100);
    return true;
}

// Returns 0 when the signature at SP_APP_SIGNED_OFFSET matches, -1 for a malformed image or a
// failed key read, and otherwise the last VerifySign result. Keys are tried in order: the
// device's, the built-in one, then key.ini when given. The little-endian word at byte 32 is the
// signed length, and bytes past it are not hashed.
int CSP_Boot::verify_app(const uint8_t* app, uint32_t nFileLen, const uint8_t* keyIni)
{
    if (!app || nFileLen <= SP_APP_BODY_OFFSET) {
        POS_LOG(LOG_INFO, "[COM%d] verify_app, image too short: %d\n", m_nCom, int(nFileLen));
        return -1;
    }
    const uint32_t cAppLen = SpFrame::GetU32LE(app + 32);
    POS_LOG(LOG_INFO, "[COM%d] verify_app, cAppLen: %d\n", m_nCom, int(cAppLen));
    if (cAppLen <= SP_APP_BODY_OFFSET) {
        POS_LOG(LOG_INFO, "[COM%d] cAppLen error: %d\n", m_nCom, int(cAppLen));
        return -1;
    }
    if (cAppLen > nFileLen) {
        POS_LOG(LOG_INFO, "[COM%d] cAppLen error: %u beyond the image length %u\n", m_nCom, cAppLen, nFileLen);
        return -1;
    }

    // The first cAppLen bytes with the signature field zeroed.
    static const uint8_t zeros[SP_APP_KEY_LEN] = {};
    uint8_t digest[32];
    sha256_context ctx;
    sha256_starts(&ctx);
    // The hash covers the bytes before the signature, SP_APP_KEY_LEN zeros where it sits, then the
    // bytes from SP_APP_BODY_OFFSET to cAppLen; the checks above keep that last length positive
    // and inside the image.
    sha256_update(&ctx, app, SP_APP_SIGNED_OFFSET);
    sha256_update(&ctx, zeros, sizeof zeros);
    sha256_update(&ctx, app + SP_APP_BODY_OFFSET, cAppLen - SP_APP_BODY_OFFSET);
    sha256_finish(&ctx, digest);

    uint8_t deviceKey[SP_APP_KEY_LEN] = {};
    // The device's key is read afresh on each call, so a failed read ends verification before any
    // other key is tried.
    if (!ReadAppPubKey(deviceKey)) {
        POS_LOG(LOG_ERROR, "[COM%d] %s() ReadAppPubKey Fail\n", m_nCom, "CSP_Boot::verify_app");
        return -1;
    }
    const uint8_t* signature = app + SP_APP_SIGNED_OFFSET;
    int r = VerifySign(signature, digest, deviceKey);
    if (r == 0)
        return 0;
    POS_LOG(LOG_ERROR, "[COM%d] %s app pub key verify fail\n", m_nCom, "CSP_Boot::verify_app");
    if (m_defaultAppKey) {
        r = VerifySign(signature, digest, m_defaultAppKey->data());
        if (r == 0)
            return 0;
    } else {
        POS_LOG(LOG_ERROR, "[COM%d] %s no default pub key in this build\n", m_nCom, "CSP_Boot::verify_app");
    }
    // Without key.ini, the failure is returned without the final status report.
    if (!keyIni)
        return r;
    if (m_defaultAppKey)
        POS_LOG(LOG_ERROR, "[COM%d] %s default pub key verify fail\n", m_nCom, "CSP_Boot::verify_app");
    r = VerifySign(signature, digest, keyIni);
    if (r == 0)
        return 0;
    POS_LOG(LOG_ERROR, "[COM%d] %s Key.ini pub key verify fail\n", m_nCom, "CSP_Boot::verify_app");
    NotifyStatus(DL_STATE_DL_APP, DL_STEP_FAIL, 0, "App verify");
    return r;
}

// Returns 0 when the last 32 bytes of the value recovered from the signature equal digest, and -2
// when they differ or the RSA step fails. All inputs and the result are logged either way.
int CSP_Boot::VerifySign(const uint8_t* signature, const uint8_t* digest, const uint8_t* modulus)
{
    uint8_t m[SP_APP_KEY_LEN] = {};
    const int ret = RsaPublic(signature, modulus, m);
    POS_LOG(LOG_INFO, "RSAPublicEncrypt, ret: %d\n", ret);
    Loger& log = Loger::getInstance();
    const std::string file = log.getLogFile();
    log.hexdump(LOG_INFO, file.c_str(), modulus, SP_APP_KEY_LEN, "app pub");
    log.hexdump(LOG_INFO, file.c_str(), signature, SP_APP_KEY_LEN, "input");
    log.hexdump(LOG_INFO, file.c_str(), m, SP_APP_KEY_LEN, "output");
    log.hexdump(LOG_INFO, file.c_str(), digest, 32, "sha256");
    log.hexdump(LOG_INFO, file.c_str(), m + SP_APP_KEY_LEN - 32, 32, "sha256_cal");
    if (ret != 0)
        return -2;
    return std::memcmp(m + SP_APP_KEY_LEN - 32, digest, 32) == 0 ? 0 : -2;
}
