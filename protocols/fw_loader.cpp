/*
 * Turns a boot-image file into a BootInfo and keeps a timestamped load log. LoadFwFile opens the
 * log and picks a branch by the file's extension. It fills a local BootInfo and moves it into the
 * caller's record only when the load succeeds. The HEX branch runs ParseIntelHex, which reads
 * characters through HexReader, collects data records in an address-ordered map, and then copies
 * them into a zeroed buffer relative to the lowest address; LoadHex then builds the header and
 * parameter block from a SHA-256 digest and CRC-32 values. LoadSig copies the fields and the image
 * from fixed offsets of a signed file, and one mutex guards the log handle across open, write and
 * close.
 */
#include "protocols/fw_loader.h"

#include "protocols/sha256.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

namespace {

// ---- "LoadFile.log" ----

std::mutex g_loadLogLock;
// Null until OpenLoadLog runs; lines written while it is null are dropped.
std::FILE* g_loadLog = nullptr;  // guarded by g_loadLogLock

void OpenLoadLog()
{
    std::lock_guard<std::mutex> lock(g_loadLogLock);
    // Opened only while null, so later loads keep writing into the same stream; mode "w+"
    // truncates, so a reopen after CloseLoadLog starts the file empty.
    if (!g_loadLog)
        g_loadLog = std::fopen("LoadFile.log", "w+");
}

// Writes "<local time> <body>\n" while the log is open.
void WriteLoadLogLine(const char* tag, const char* text)
{
    std::lock_guard<std::mutex> lock(g_loadLogLock);
    if (!g_loadLog)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second, which to_time_t drops: a time ending in ...12345 ms
    // gives 345.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // POSIX reentrant form: it fills the local tm rather than shared static storage.
    localtime_r(&seconds, &tm);
    std::fprintf(g_loadLog, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, int(millis));
    if (tag)
        std::fprintf(g_loadLog, "%s:%s\n", tag, text ? text : "");
    else
        std::fprintf(g_loadLog, "%s\n", text ? text : "");
    // Flushed after each line, so the file holds every line written so far even if CloseLoadLog
    // never runs.
    std::fflush(g_loadLog);
}

// ---- little helpers ----

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void putU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Little-endian, the reverse of putU32: bytes 78 56 34 12 give 0x12345678.
uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // Folds only ASCII A-Z, so ".HEX" matches ".hex"; strings of unequal length fail before any
    // character is compared.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

bool readAt(std::FILE* f, long offset, void* to, size_t count)
{
    // False on a failed seek or a short read, so a file shorter than offset plus count is
    // rejected.
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(to, 1, count, f) == count;
}

// Byte-wise table of the reflected CRC-32, built at compile time: entry i is i run through eight
// shift-and-xor steps.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

constexpr uint32_t kMagic = 0x5555AAAA;

// Value of each character as a hex digit; 0x10 for a character that is not one.
constexpr std::array<uint8_t, 256> makeHexTable()
{
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[size_t(c)] = c >= '0' && c <= '9' ? uint8_t(c - '0')
                           : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                           : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
                                                  : 0x10;
    return table;
}
constexpr auto kHexValue = makeHexTable();

// Reads an Intel HEX file a character at a time through a block buffer. Ctrl-Z (0x1A) ends the
// text, as it does for a file read in text mode where the station was first written.
class HexReader {
public:
    explicit HexReader(std::FILE* f) : m_file(f) {}

    int get()
    {
        // Refills only when the buffer is used up; once m_end is set no more reads are made, so
        // every later call returns EOF.
        if (m_pos == m_len) {
            if (m_end)
                return EOF;
            m_len = std::fread(m_buf, 1, sizeof m_buf, m_file);
            m_pos = 0;
            if (m_len == 0) {
                m_end = true;
                return EOF;
            }
        }
        const int c = m_buf[m_pos++];
        // The Ctrl-Z byte and everything after it, in this block and in the rest of the file, are
        // never returned.
        if (c == 0x1A) {
            m_end = true;
            m_pos = m_len = 0;
            return EOF;
        }
        return c;
    }

private:
    std::FILE* m_file;
    unsigned char m_buf[65536];
    size_t m_pos = 0;
    size_t m_len = 0;
    bool m_end = false;
};

// Data of one record, keyed by its absolute address; count 0 marks an entry that no record has
// filled yet.
struct HexEntry {
    uint8_t count;
    uint8_t data[16];
};

constexpr int kMaxHexRecordData = 16;
// Characters allowed before each ':' (line ends, padding); the count restarts at every record.
constexpr int kMaxCharsBeforeColon = 253;

// Signed image texts.
constexpr std::string_view kFormA1 = "Megahunt SCPU Firmware V1.1";
constexpr std::string_view kFormA2 = "MH1903 Firmware V1.0";
constexpr std::string_view kFormB1 = "MHNOS_B";
constexpr std::string_view kFormB2 = "MHSIG_B";

constexpr long kFormAAddress = 0x20;
constexpr long kFormAMarker = 0x2D;
constexpr long kFormAParam = 0x30;
constexpr size_t kFormAParamSize = 260;
constexpr long kFormAImage = 0x134;
constexpr long kFormAOverhead = 0x138;  // bytes of the file that are not image bytes
constexpr long kFormBAddress = 7;
constexpr long kFormBImage = 1039;

// Loads a signed image (form A or B) into out; false for anything else or a file it cannot take whole.
bool LoadSig(const std::string& path, BootInfo& out)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    std::FILE* f = file.get();

    char start[32];
    const size_t got = std::fread(start, 1, sizeof start, f);
    if (got == 0)
        return false;
    const std::string_view head(start, got);

    auto buffer = std::make_shared<uint8_t[]>(kBootImageSize);
    // Form A: the image length is the file size less kFormAOverhead, so a file of 0x1138 bytes
    // gives 0x1000 image bytes read from offset 0x134.
    if (head.starts_with(kFormA1) || head.starts_with(kFormA2)) {
        uint8_t marker = 0;
        if (!readAt(f, kFormAMarker, &marker, 1) || marker != 1)
            return false;
        if (std::fseek(f, 0, SEEK_END) != 0)
            return false;
        const long size = std::ftell(f);
        if (size < kFormAOverhead || size - kFormAOverhead > long(kBootImageSize))
            return false;
        const uint32_t length = uint32_t(size - kFormAOverhead);
        uint8_t address[4];
        if (!readAt(f, kFormAAddress, address, 4) || !readAt(f, kFormAParam, out.param.data(), kFormAParamSize) ||
            !readAt(f, kFormAImage, buffer.get(), length))
            return false;
        out.address = getU32(address);
        out.length = length;
        out.isSigned = 1;
        // Form A sets all six flags, so every chip family takes the image.
        out.flags.fill(1);
        out.image = std::move(buffer);
        return true;
    }

    // Form B: a 7-byte tag at offset 0, address and length at 7, the 1024-byte header from 15 and
    // the image from 1039 (15 + 1024).
    char text[7];
    if (!readAt(f, 0, text, sizeof text))
        return false;
    const std::string_view tag(text, sizeof text);
    if (tag != kFormB1 && tag != kFormB2)
        return false;
    uint8_t fields[8];
    if (!readAt(f, kFormBAddress, fields, sizeof fields))
        return false;
    const uint32_t length = getU32(fields + 4);
    if (length > kBootImageSize)
        return false;
    // No seek: the previous read left the file at offset 15, where the header starts.
    if (std::fread(out.header.data(), 1, out.header.size(), f) != out.header.size() ||
        !readAt(f, kFormBImage, buffer.get(), length))
        return false;
    out.address = getU32(fields);
    out.length = length;
    out.image = std::move(buffer);
    return true;
}

}  // namespace

// 'A' and 'f' give 10 and 15, so byte becomes 0xAF and the result is false; a non-digit maps to
// 0x10, its bit survives the OR, and byte is left untouched.
bool HexPairToByte(char high, char low, uint8_t& byte)
{
    const uint8_t h = kHexValue[uint8_t(high)];
    const uint8_t l = kHexValue[uint8_t(low)];
    if ((h | l) & 0x10)
        return true;
    byte = uint8_t(h << 4 | l);
    return false;
}

uint32_t Crc32Header(const uint8_t data[84])
{
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 84; ++i)
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int ParseIntelHex(const std::string& path, std::span<uint8_t> image, uint32_t& length, uint32_t& address)
{
    // A short buffer is reported as HEX_ERR_OPEN before the file is opened.
    if (image.size() < kBootImageSize)
        return HEX_ERR_OPEN;
    File file(std::fopen(path.c_str(), "r"));
    if (!file)
        return HEX_ERR_OPEN;
    std::fill_n(image.begin(), kBootImageSize, uint8_t(0));

    enum class Mode { None, Segment, Linear } mode = Mode::None;
    uint64_t extended = 0;
    uint64_t lowest = 0xFFFFFFFF;
    uint64_t highestEnd = 0;
    // Records are kept by address and placed only after the end record, because the lowest address
    // is known only then.
    std::map<uint64_t, HexEntry> entries;
    auto reader = std::make_unique<HexReader>(file.get());

    for (;;) {
        int skipped = 0;
        // EOF is not ':', so at the end of the file this loop counts EOFs up to the limit: a file
        // without an end record gives HEX_ERR_NO_RECORD.
        for (int c = reader->get(); c != ':'; c = reader->get()) {
            if (++skipped > kMaxCharsBeforeColon)
                return HEX_ERR_NO_RECORD;
        }

        // The record: count, address (2), type, data, checksum, each two hex digits.
        uint8_t record[4 + kMaxHexRecordData + 1];
        auto readByte = [&](uint8_t& to) {
            const int h = reader->get();
            const int l = reader->get();
            // True on success; an EOF inside a record makes it a digit error.
            return h != EOF && l != EOF && !HexPairToByte(char(h), char(l), to);
        };
        if (!readByte(record[0]))
            return HEX_ERR_DIGIT;
        const int count = record[0];
        if (count > kMaxHexRecordData)
            return HEX_ERR_RECORD_SIZE;
        // Indexes 1 through 4 + count: two address bytes, the type, the data and the checksum.
        for (int i = 1; i < 4 + count + 1; ++i) {
            if (!readByte(record[i]))
                return HEX_ERR_DIGIT;
        }
        const uint32_t offset = uint32_t(record[1]) << 8 | record[2];
        const uint8_t type = record[3];
        const uint8_t* data = record + 4;

        // Type 05 records are passed over before the checksum test and do not change the image.
        if (type == 0x05)
            continue;
        if (type != 0x00 && type != 0x01 && type != 0x02 && type != 0x04)
            return HEX_ERR_TYPE;
        uint8_t sum = 0;
        // All bytes, the checksum included, must add to 0 modulo 256: 02 00 00 04 08 00 sum to
        // 0x0E, so the checksum byte is F2.
        for (int i = 0; i < 4 + count + 1; ++i)
            sum = uint8_t(sum + record[i]);
        if (sum != 0)
            return HEX_ERR_CHECKSUM;

        if (type == 0x01) {
            if (count != 0)
                return HEX_ERR_RECORD_SIZE;
            break;
        }
        if (type == 0x02 || type == 0x04) {
            if (count != 2 || offset != 0)
                return HEX_ERR_EXTENDED;
            // The last extended record sets both base and mode: segment 0x1000 adds 0x10000,
            // linear 0x0800 adds 0x08000000.
            extended = uint64_t(data[0]) << 8 | data[1];
            mode = type == 0x02 ? Mode::Segment : Mode::Linear;
            continue;
        }

        uint64_t absolute = offset;
        if (mode == Mode::Segment)
            absolute += extended * 16;
        else if (mode == Mode::Linear)
            absolute += extended << 16;
        // A data record with no bytes still lowers the base address.
        lowest = std::min(lowest, absolute);
        if (count > 0) {
            HexEntry& entry = entries.try_emplace(entries.end(), absolute)->second;  // zeroed when new
            if (entry.count == 0) {
                entry.count = uint8_t(count);
                std::memcpy(entry.data, data, size_t(count));
            } else {
                // Same address again: the new bytes replace the old over the first record's length.
                std::memcpy(entry.data, data, size_t(std::min<int>(count, entry.count)));
            }
            highestEnd = std::max(highestEnd, absolute + uint64_t(count));
        }
        // The lowest address only falls and the highest end only rises: a span too wide now stays too wide.
        if (!entries.empty() && highestEnd - lowest > kBootImageSize)
            return HEX_ERR_SPAN;
    }

    uint64_t end = 0;
    for (const auto& [absolute, entry] : entries) {
        const uint64_t at = absolute - lowest;
        // Lowest 0x08000000 and a record ending at 0x08100001 give 0x100001 > 0x100000; a span of
        // exactly kBootImageSize fits.
        if (at + entry.count > kBootImageSize)
            return HEX_ERR_SPAN;
        std::memcpy(image.data() + at, entry.data, entry.count);
        end = std::max(end, at + entry.count);
    }
    // The highest end less the lowest address, gaps included; with no data records length is 0 and
    // address stays 0xFFFFFFFF.
    length = uint32_t(end);
    address = uint32_t(lowest);
    return HEX_OK;
}

bool LoadHex(const std::string& path, BootInfo& out)
{
    auto buffer = std::make_shared<uint8_t[]>(kBootImageSize);
    uint32_t length = 0;
    uint32_t address = 0;
    if (ParseIntelHex(path, std::span<uint8_t>(buffer.get(), kBootImageSize), length, address) != HEX_OK) {
        WriteLoadLog("Error:", "Hex file format error!");
        return false;
    }

    uint8_t* header = out.header.data();
    out.header.fill(0);
    std::memset(header + 1, 0xFF, 32);
    putU32(header + 37, kMagic);
    putU32(header + 45, address);
    putU32(header + 49, length);
    header[53] = 0xFF;
    header[54] = 0xFF;
    header[55] = 3;
    sha256_context ctx;
    sha256_starts(&ctx);
    // The digest covers only the loaded length, not the zero fill up to kBootImageSize.
    sha256_update(&ctx, buffer.get(), length);
    sha256_finish(&ctx, header + 57);
    // CRC over header bytes 37-120, stored right after them at 121.
    putU32(header + 121, Crc32Header(header + 37));

    uint8_t* param = out.param.data();
    out.param.fill(0);
    putU32(param + 0, kMagic);
    putU32(param + 8, address);
    putU32(param + 12, length);
    putU32(param + 20, 2);
    // 64 bytes from offset 57: the 32-byte digest, then 32 header bytes still zero from the fill.
    std::memcpy(param + 24, header + 57, 64);
    // CRC over parameter bytes 4-87, stored at 88.
    putU32(param + 88, Crc32Header(param + 4));

    out.address = address;
    out.length = length;
    out.image = std::move(buffer);
    return true;
}

bool LoadFwFile(const std::string& path, BootInfo& out)
{
    // Called on every load; only the first call, or the first after CloseLoadLog, creates the
    // file.
    OpenLoadLog();

    // The extension runs from the last dot, so "fw.v2.HEX" gives ".HEX".
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        WriteLoadLog("Error:", "FW File Type Error!");
        return false;
    }
    const std::string_view extension = std::string_view(path).substr(dot);

    // A new record is committed only when the whole load succeeded, so a failed load leaves the
    // item's previous image in place.
    BootInfo loaded;
    if (equalsNoCase(extension, ".hex")) {
        if (!LoadHex(path, loaded))
            return false;
        // Trace for chip byte 'X': not 'S' and not '3' sets 1902T; not 'S' and not 'T' sets 1903.
        const uint8_t chip = loaded.image[0x20];
        loaded.flags[BOOT_FLAG_1902S] = chip == 'S';
        loaded.flags[BOOT_FLAG_1902T] = chip != 'S' && chip != '3';
        loaded.flags[BOOT_FLAG_1903] = chip != 'S' && chip != 'T';
        char text[64];
        std::snprintf(text, sizeof text, "Hex Start:0x%08X,Length:0x%08X", loaded.address, loaded.length);
        WriteLoadLog("LoadHex", text);
    } else if (equalsNoCase(extension, ".sig")) {
        if (!LoadSig(path, loaded))
            return false;
    } else {
        // Any other extension fails without a log line.
        return false;
    }
    out = std::move(loaded);
    return true;
}

// A null tag prints as empty, so the line still has the ':' that WriteLoadLogText leaves out.
void WriteLoadLog(const char* tag, const char* text) { WriteLoadLogLine(tag ? tag : "", text); }

void WriteLoadLogText(const char* text) { WriteLoadLogLine(nullptr, text); }

void CloseLoadLog()
{
    std::lock_guard<std::mutex> lock(g_loadLogLock);
    if (g_loadLog) {
        std::fclose(g_loadLog);
        // Null again, so the next OpenLoadLog reopens and truncates the file.
        g_loadLog = nullptr;
    }
}
