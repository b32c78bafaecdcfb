#pragma once
// RSA key config file loader: reads the public key that the ROM-boot downloaders inject into a chip
// before a signed boot image.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The public key as the chips take it.
struct RsaPublicKey {
    uint32_t bits = 0;                    // key length in bits (at most 4096)
    std::array<uint8_t, 512> modulus{};   // big-endian, in the first bits/8 bytes
    std::array<uint8_t, 512> exponent{};  // big-endian, right-aligned within the first bits/8 bytes
};
static_assert(sizeof(RsaPublicKey) == 1028);

// 1 while the last key file loaded completely, else 0.
extern std::atomic<int> g_bRsaLoaded;

// Loads the key config file at path into out. On failure writes the reason into "LoadFile.log",
// returns false and leaves out as it was; g_bRsaLoaded is then 0.
bool LoadRSA(const std::string& path, RsaPublicKey& out);

// Skips CR and LF characters, then reads up to the next CR, LF or end of file into line. Returns the
// number of characters (at least 1), -1 when the file ends before any character, -2 when the line holds
// more than maxLength characters (then line holds the first maxLength and the rest is not read).
int ReadNonEmptyLine(std::FILE* file, std::string& line, size_t maxLength);

// Parses hex text into out: blanks (space, tab) separate runs of digits, CR and LF are ignored, and
// within a run the digits pair up from its right end (an odd run starts with a one-digit byte).
// Returns the number of bytes, or -1 for any other character or more than capacity bytes.
int ParseHexBytes(std::string_view text, uint8_t* out, size_t capacity);
