/*
 * Reads a text key file: a header line, then "name:value" lines whose names set the key length,
 * the modulus or the exponent. Everything is parsed into a copy of the caller's key.
 * ReadNonEmptyLine supplies capped lines without blank lines, ParseHexBytes turns values into
 * bytes, and every failure goes through fail, which logs and returns false. The copy is written
 * back and g_bRsaLoaded set only when all three items were seen, each placed for the final length.
 */
#include "protocols/rsa_key.h"

#include "protocols/fw_loader.h"

#include <algorithm>
#include <memory>

std::atomic<int> g_bRsaLoaded{0};

namespace {

constexpr std::string_view kHeader = "Megahunt SCPU key config file";
constexpr size_t kMaxNameLength = 199;
constexpr size_t kMaxLineLength = 10239;
constexpr size_t kMaxValueBytes = 1024;
constexpr uint32_t kMaxBits = 4096;
constexpr size_t kMaxExponentBytes = 8;

const char* const kFormatError = "Key file format error!N length must be 512 or 511 bytes";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The value of one hex digit, or -1.
int hexDigit(char c)
{
    uint8_t value = 0;
    return HexPairToByte('0', c, value) ? -1 : value;
}

// Decimal value behind leading blanks, up to the first non-digit; saturates above kMaxBits.
uint32_t parseBits(std::string_view value)
{
    // When the value is all blanks, i is npos, the loop does not run and the result is 0.
    size_t i = value.find_first_not_of(" \t");
    uint32_t bits = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        bits = std::min<uint32_t>(bits * 10 + uint32_t(value[i] - '0'), kMaxBits + 1);
    return bits;
}

bool fail(const char* message)
{
    WriteLoadLog("Error:", message);
    return false;
}

}  // namespace

int ReadNonEmptyLine(std::FILE* file, std::string& line, size_t maxLength)
{
    line.clear();
    int c = std::getc(file);
    // Leading CR and LF are consumed, so empty lines and CRLF pairs never produce an empty result.
    while (c == '\r' || c == '\n')
        c = std::getc(file);
    if (c == EOF)
        return -1;
    for (; c != EOF && c != '\r' && c != '\n'; c = std::getc(file)) {
        // The test comes before the push, so exactly maxLength characters are accepted and the
        // next one fails.
        if (line.size() == maxLength)
            return -2;
        line.push_back(char(c));
    }
    return int(line.size());
}

int ParseHexBytes(std::string_view text, uint8_t* out, size_t capacity)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
    size_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (isBlank(text[i]) || isLineEnd(text[i])) {
            ++i;
            continue;
        }
        // One run of digits up to the next blank; its digit count decides where the pairs start.
        size_t end = i;
        size_t digits = 0;
        // CR and LF inside a run are skipped and do not split it; only a blank ends a run.
        for (; end < text.size() && !isBlank(text[end]); ++end) {
            if (isLineEnd(text[end]))
                continue;
            if (hexDigit(text[end]) < 0)
                return -1;
            ++digits;
        }
        // Pairs are counted from the right end, so an odd run starts in the low half. Example:
        // "ABC" and "0ABC" both give 0A BC, and "AB C" gives AB 0C.
        bool high = digits % 2 == 0;
        uint8_t byte = 0;
        for (; i < end; ++i) {
            if (isLineEnd(text[i]))
                continue;
            const int d = hexDigit(text[i]);
            if (high) {
                byte = uint8_t(d << 4);
                high = false;
                continue;
            }
            // A byte is stored only when its low digit completes it, so a value one byte too long
            // fails before anything is written past out.
            if (count == capacity)
                return -1;
            out[count++] = uint8_t(byte | d);
            byte = 0;
            high = true;
        }
    }
    return int(count);
}

bool LoadRSA(const std::string& path, RsaPublicKey& out)
{
    // The flag is cleared first, so any failing load leaves it at 0.
    g_bRsaLoaded = 0;

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return fail("Open RSA File Error!");

    std::string line;
    const int first = ReadNonEmptyLine(file.get(), line, kMaxNameLength);
    if (first == -2)
        return fail(kFormatError);
    // The header must match exactly, and trailing blanks fail.
    if (first < 0 || line != kHeader)
        return fail("Not a valid RSA key file!");

    // The key is built on a copy (bytes behind the key's length keep what the record held) and
    // committed only when the whole file was read.
    RsaPublicKey key = out;
    bool seenBits = false;
    bool seenModulus = false;
    bool seenExponent = false;
    uint32_t modulusBits = 0;
    uint32_t exponentBits = 0;
    uint8_t bytes[kMaxValueBytes];

    for (;;) {
        const int got = ReadNonEmptyLine(file.get(), line, kMaxLineLength);
        if (got == -1)
            break;
        if (got == -2)
            return fail(kFormatError);
        const size_t colon = line.find(':');
        // A line without a colon, with nothing after it, or with a name longer than kMaxNameLength
        // is a format error; names other than the three below are ignored.
        if (colon == std::string::npos || colon + 1 == line.size() || colon > kMaxNameLength)
            return fail(kFormatError);
        const std::string_view name = std::string_view(line).substr(0, colon);
        const std::string_view value = std::string_view(line).substr(colon + 1);

        if (name == "Key length") {
            key.bits = parseBits(value);
            if (key.bits > kMaxBits)
                return fail(kFormatError);
            seenBits = true;
        } else if (name == "pub_key n") {
            const int count = ParseHexBytes(value, bytes, sizeof bytes);
            // The modulus must have exactly bits/8 bytes; for example, 2048 bits needs 256.
            if (count < 0 || uint32_t(count) != key.bits / 8 || size_t(count) > key.modulus.size())
                return fail(kFormatError);
            std::copy_n(bytes, count, key.modulus.begin());
            modulusBits = key.bits;
            seenModulus = true;
        } else if (name == "pub_key e") {
            const int count = ParseHexBytes(value, bytes, sizeof bytes);
            const size_t width = key.bits / 8;
            // Example: "01 00 01" under 2048 bits gives width 256, so 253 zero bytes come before
            // 01 00 01; widths below 8 bytes, that is key lengths below 64 bits, are refused.
            if (count < 0 || size_t(count) > kMaxExponentBytes || width < kMaxExponentBytes ||
                width > key.exponent.size())
                return fail(kFormatError);
            std::fill_n(key.exponent.begin(), width - size_t(count), uint8_t(0));
            std::copy_n(bytes, count, key.exponent.begin() + long(width - size_t(count)));
            exponentBits = key.bits;
            seenExponent = true;
        }
    }

    if (!seenBits || !seenModulus || !seenExponent)
        return fail("The key file is missing data items!");
    // A "Key length" after the modulus or the exponent would leave them placed for another length.
    if (modulusBits != key.bits || exponentBits != key.bits)
        return fail(kFormatError);

    WriteLoadLogText("Load RSA Done.");
    // The key is committed only here, so every earlier return leaves out as it was.
    out = key;
    g_bRsaLoaded = 1;
    return true;
}
