#pragma once
// Boot image loader: reads the "Boot" item's file (Intel HEX or a signed image) into a BootInfo,
// and keeps the load log "LoadFile.log" in the working folder.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Size of the image buffer of a BootInfo: the largest boot image.
inline constexpr uint32_t kBootImageSize = 0x100000;

// Indexes into BootInfo::flags (which chip families take the image).
enum BootTypeFlag {
    BOOT_FLAG_1902S = 0,     // image byte 0x20 is 'S'
    BOOT_FLAG_SIGNED = 1,    // signed image of form A: send the 260-byte parameter block
    BOOT_FLAG_1902T = 2,     // 'T', or any byte but 'S' and '3'
    BOOT_FLAG_RESERVED3 = 3,
    BOOT_FLAG_1903 = 4,      // '3', or any byte but 'S' and 'T'
    BOOT_FLAG_RESERVED5 = 5,
};

// The boot image block. Copies share the image buffer, which stays alive as long as any copy holds it;
// a reload gives the loaded record a new buffer and leaves the copies' buffer as it was.
struct BootInfo {
    uint32_t address = 0;                      // load (flash) address of the image
    uint32_t length = 0;                       // image length in bytes
    std::array<uint8_t, 1024> header{};        // image header area (generated for HEX, from the file for form B)
    std::array<uint8_t, 1024> param{};         // parameter block (92 bytes used for HEX, 260 for form A)
    std::shared_ptr<const uint8_t[]> image;    // kBootImageSize bytes, offset 0 = address; null until loaded
    uint32_t isSigned = 0;                     // 1 for a signed image of form A
    std::array<uint8_t, 6> flags{};            // chip-type flags, indexed by BootTypeFlag
};

// Loads a ".hex" or ".sig" file (extension compared without regard to case) into out. On failure returns
// false and leaves out as it was.
bool LoadFwFile(const std::string& path, BootInfo& out);

// The HEX branch of LoadFwFile: parses the file into a new image buffer and generates the image header
// and parameter block. Logs "Hex file format error!" and leaves out as it was when the parse fails.
bool LoadHex(const std::string& path, BootInfo& out);

// Parse results of ParseIntelHex.
enum HexParseResult {
    HEX_OK = 0,
    HEX_ERR_OPEN = -1,          // the file cannot be opened, or the buffer is too small
    HEX_ERR_NO_RECORD = -2,     // more than 253 characters before a ':', or the file ends before its end record
    HEX_ERR_DIGIT = -3,         // a character of a record that is not a hex digit, or a truncated record
    HEX_ERR_TYPE = -4,          // record type 03 or unknown
    HEX_ERR_CHECKSUM = -5,      // record checksum mismatch
    HEX_ERR_EXTENDED = -6,      // extended address record with a count other than 2 or an address other than 0
    HEX_ERR_SPAN = -7,          // the data span more than kBootImageSize bytes
    HEX_ERR_RECORD_SIZE = -8,   // a record longer than 16 data bytes, or an end record with data
};

// Parses an Intel HEX file into image (at least kBootImageSize bytes; zero-filled first): the data land at
// their address minus the lowest address. Returns HEX_OK or a negative HexParseResult.
int ParseIntelHex(const std::string& path, std::span<uint8_t> image, uint32_t& length, uint32_t& address);

// Two hex digits (either case) to one byte. Returns true on failure (a character that is not a hex digit).
bool HexPairToByte(char high, char low, uint8_t& byte);

// The common CRC-32 (ISO 3309, reflected 0xEDB88320, initial and final complement) over 84 bytes.
uint32_t Crc32Header(const uint8_t data[84]);

// One line "YYYY-MM-DD hh:mm:ss.mmm <tag>:<text>" of "LoadFile.log"; null text prints as empty.
// Does nothing while the log is not open: it opens at the first boot-image load of the process.
void WriteLoadLog(const char* tag, const char* text);
// One line "YYYY-MM-DD hh:mm:ss.mmm <text>" (no tag) of "LoadFile.log", under the same rule.
void WriteLoadLogText(const char* text);
// Closes "LoadFile.log"; the next boot-image load creates it afresh in the working folder.
void CloseLoadLog();
