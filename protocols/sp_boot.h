// The secure processor's boot loader commands: connect, device information, the application key, eFuse data,
// and the download session of an image (bin offset, start, block size, data blocks, FAT formatting, checksum,
// end), with the signature check of application images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocols/sp_frame.h"

// Image types on the wire.
enum SpBinType : uint8_t {
    SP_BIN_KERNEL = 1,
    SP_BIN_APP = 2,          // application and "System" images
    SP_BIN_DRV = 3,
    SP_BIN_FONT = 10,
    SP_BIN_FAT = 11,         // FAT, FATC and FATD images
    SP_BIN_EMV = 12,
    SP_BIN_RESET_BOOT = 0x1E,   // only with SP_DL_START: reset a running loader into the ROM boot
};

// Sub-commands of the download command.
enum SpDownloadSub : uint8_t {
    SP_DL_DATA = 0x00,
    SP_DL_SET_BLOCK_SIZE = 0x01,
    SP_DL_SET_BIN_OFFSET = 0x02,
    SP_DL_START = 0x5A,
    SP_DL_FORMAT_FAT = 0x5C,
    SP_DL_CHECKSUM_START = 0x70,
    SP_DL_SET_CHECKSUM = 0x71,
    SP_DL_END = 0xA5,
};

// Commands: byte 1, byte 2.
struct SpCommand {
    uint8_t cmd1;
    uint8_t cmd2;
};
constexpr SpCommand SP_CMD_CONNECT_BOOT{0x6C, 0x0A};
constexpr SpCommand SP_CMD_READ_DEVICE_INFO{SpFrame::INFO_CMD1, SpFrame::INFO_CMD2};
constexpr SpCommand SP_CMD_READ_APP_PUB_KEY{0x62, 0x0D};
constexpr SpCommand SP_CMD_WRITE_EFUSE{0xA1, 0x05};
constexpr SpCommand SP_CMD_DOWNLOAD{0xE2, 0xFA};

constexpr uint32_t SP_BLOCK_SIZE = 2048;          // bytes of one data block
constexpr uint32_t SP_FAT_BLOCK_SIZE = 65536;     // bytes formatted by one FAT formatting request
constexpr uint32_t SP_DEVICE_INFO_LEN = SpFrame::KERNEL_INFO_LEN;   // device information of a running kernel
constexpr uint32_t SP_BOOT_INFO_LEN = SpFrame::BOOT_INFO_LEN;       // device information of the boot loader
constexpr uint32_t SP_APP_KEY_LEN = 256;          // a 2048-bit modulus
constexpr uint32_t SP_APP_SIGNED_OFFSET = 92;     // the signature field of an application image
constexpr uint32_t SP_APP_BODY_OFFSET = 348;      // the body behind it

class CSP_Boot : public CSP_Base {
public:
    CSP_Boot() = default;

    using CSP_Base::SendCmd;
    bool SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len, uint8_t* status,
                 uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs) override;

    // Waits for the loader (timeoutSec < 0: without limit); a connect status of 0x64 also connects. The caller
    // passes a status byte set to 0. After a connect whose earlier polls went unanswered the line is proven in step
    // before the next request.
    bool ConnectBoot(uint8_t* status, int timeoutSec);
    // 0: no answer or a reply of another length; 1: the kernel runs (161 bytes without "boot" from 0x43 on);
    // 2: the boot loader runs. info holds 161 bytes.
    int ReadDeviceInfo(uint8_t* info);
    // The device's application public key into key (256 bytes; a shorter key fills the front).
    bool ReadAppPubKey(uint8_t* key);
    // Writes 256 bytes given as 512 hexadecimal digits; a text with any other character is refused and nothing is
    // written (an eFuse cannot be written twice). Status 0x10 and 0x14 count as success.
    bool WriteEfuse(const char* hexText, uint32_t nKeyLen);
    bool DownloadBinStart(uint32_t nFileLen, uint8_t type, int tries, uint32_t timeoutMs);
    // Always sets 2048.
    bool DownloadBinSetBlockSize(uint32_t blockSize);
    bool DownloadBinSetChecksumStart();
    bool DownloadBinSetChecksum(int type, uint32_t nFileLen, const uint8_t* sha256);
    // One 2048-byte block (index from 0; len is not used).
    bool DownloadAppMid(uint32_t blockIndex, const uint8_t* block, uint32_t len);
    bool FormatFAT(uint32_t fatLen, uint32_t offset);
    bool DownloadBinEnd();
    // One whole image: bin offset, start, signature check, FAT formatting, blocks, checksum, end (legacy: start,
    // blocks, end).
    bool DownloadBin(const uint8_t* pFileBuf, uint32_t nFileLen, int type, const char* name, uint32_t size,
                     uint32_t addr, const uint8_t* sha256, bool format, bool legacy, bool verifyApp);

    // 0 when the image's signature verifies under the device key, the default key (when there is one) or keyIni
    // (null: none);
    // -1 when the image is too short, its cAppLen is 348 or less or beyond nFileLen, or the device key cannot be
    // read; else -2.
    int verify_app(const uint8_t* app, uint32_t nFileLen, const uint8_t* keyIni);
    // 0 when the last 32 bytes of signature^65537 mod modulus equal digest, else -2.
    static int VerifySign(const uint8_t* signature, const uint8_t* digest, const uint8_t* modulus);
    using AppKey = std::array<uint8_t, SP_APP_KEY_LEN>;
    // The product's default application key when the build was given one, else none.
    static std::optional<AppKey> BuiltInAppKey();

    // The default key that verify_app tries second (none: that attempt fails and the next key is tried).
    std::optional<AppKey> m_defaultAppKey = BuiltInAppKey();
    // Where "key.ini" is read from (the working folder).
    std::string m_keyIniPath = "key.ini";

private:
    bool DownloadBinSetBinOffset(uint32_t offset);
    // Up to `tries` exchanges of one download sub-command (sequence 0), as the form with status makes them;
    // status keeps the last reply's status. With triesUsed: ends early after a try that brought no reply to judge,
    // and tells how many tries were made.
    bool SendDownload(SpDownloadSub sub, const uint8_t* args, uint32_t n, int tries, uint32_t timeoutMs,
                      uint8_t* status, int* triesUsed = nullptr);
    // The start of an image (see SendDownload for triesUsed).
    bool SendStart(uint32_t nFileLen, uint8_t type, int tries, uint32_t timeoutMs, int* triesUsed);
    enum class SetUp { Done, OffsetFailed, StartFailed };
    // An image's set-up: the bin offset (not with the legacy protocol), then the start; after a start whose reply did
    // not come, the whole set-up again. The start has 32 tries in all.
    SetUp SetUpImage(uint32_t addr, uint32_t nFileLen, uint8_t type, bool legacy);
    enum class KeyIni { None, Usable, Unusable };
    // The key of "key.ini": None when there is no such file, Unusable (logged) when it exists but gives no key.
    KeyIni ReadKeyIni(uint8_t* key);
    bool StopRequested() const;
};
