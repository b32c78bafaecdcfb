/*
 * Tests LoadFwFile, which fills a BootInfo from a firmware file picked by its extension. A .hex
 * file is parsed as Intel HEX into an image buffer of kBootImageSize bytes, padded with zeros, and
 * the loader generates a header and a parameter block for it. A .sig file is read in one of two
 * signed layouts, while other names fail. Helpers build checksummed HEX records, seeded random
 * payloads and both signed layouts; expectGeneratedBlocks recomputes every generated field on its
 * own, with a bitwise CRC-32 and OpenSSL SHA-256. The LoadFolderTest base reads back LoadFile.log,
 * in which HEX failures write one format-error line and signed-file failures write nothing; some
 * tests run objcopy through the shell.
 */
#include "protocols/fw_loader.h"

#include "load_log_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Seeded, so every run and every failure sees the same bytes.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto& b : v)
        b = uint8_t(gen());
    return v;
}

// One Intel HEX record line with its checksum.
std::string record(uint8_t type, uint16_t address, const Bytes& data = {})
{
    // The checksum is the low byte of the sum of the count, both address bytes, the type and the
    // data. The line ends in its two's complement, so all record bytes add up to zero; for the end
    // record the sum is 1 and the checksum is 0xFF.
    uint8_t sum = uint8_t(data.size()) + uint8_t(address >> 8) + uint8_t(address) + type;
    char text[16];
    // The count is masked to one byte; the tests pass at most 17 data bytes.
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size()) & 0xFF, unsigned(address), unsigned(type));
    std::string line = text;
    for (uint8_t b : data) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum = uint8_t(sum + b);
    }
    std::snprintf(text, sizeof text, "%02X\n", uint8_t(-sum));
    return line + text;
}

// Same text as record(0x01, 0) produces.
const std::string kEnd = ":00000001FF\n";

// A type 04 record carries the upper 16 address bits, high byte first: linear(0x0100) followed by
// a record at 0x1000 places its data at 0x01001000.
std::string linear(uint16_t upper) { return record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }

// Little-endian read; the top byte is widened to uint32_t first, because shifting a promoted int
// left by 24 could overflow into its sign bit.
uint32_t u32At(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Bitwise CRC-32 for checking the table-driven one.
uint32_t referenceCrc32(const uint8_t* data, size_t n)
{
    // Reflected polynomial 0xEDB88320, with the register started at all ones and inverted at the
    // end.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

Bytes opensslSha256(const uint8_t* data, size_t n)
{
    Bytes out(32);
    unsigned int len = 0;
    // EVP_Digest returns 1 on success; len is only written, never checked.
    EXPECT_EQ(1, EVP_Digest(data, n, out.data(), &len, EVP_sha256(), nullptr));
    return out;
}

// Checks a HEX image's generated header and parameter block byte by byte against their layout.
void expectGeneratedBlocks(const BootInfo& info, const Bytes& data, uint32_t address)
{
    const uint8_t* h = info.header.data();
    const uint8_t* p = info.param.data();
    const Bytes digest = opensslSha256(data.data(), data.size());

    // Header layout: byte 0 is zero and bytes 1 to 32 are 0xFF, followed by fixed words, the load
    // address at 45, the data length at 49, fixed bytes at 53 to 56 and the SHA-256 of the data at
    // 57.
    EXPECT_EQ(0, h[0]);
    for (int i = 1; i <= 32; ++i)
        ASSERT_EQ(0xFF, h[i]) << i;
    EXPECT_EQ(0u, u32At(h + 33));
    EXPECT_EQ(0x5555AAAAu, u32At(h + 37));
    // The word at 37 is also checked byte by byte, to pin little-endian order: 0x5555AAAA starts
    // with 0xAA and ends with 0x55.
    EXPECT_EQ(0xAA, h[37]);
    EXPECT_EQ(0x55, h[40]);
    EXPECT_EQ(0u, u32At(h + 41));
    EXPECT_EQ(address, u32At(h + 45));
    EXPECT_EQ(uint32_t(data.size()), u32At(h + 49));
    EXPECT_EQ(0xFF, h[53]);
    EXPECT_EQ(0xFF, h[54]);
    EXPECT_EQ(0x03, h[55]);
    EXPECT_EQ(0x00, h[56]);
    EXPECT_EQ(0, std::memcmp(digest.data(), h + 57, 32));
    for (int i = 89; i < 121; ++i)
        ASSERT_EQ(0, h[i]) << i;
    // The header CRC covers the 84 bytes from 37 through 120 and is stored at 121; everything
    // after it must be zero.
    EXPECT_EQ(referenceCrc32(h + 37, 84), u32At(h + 121));
    for (size_t i = 125; i < info.header.size(); ++i)
        ASSERT_EQ(0, h[i]) << i;

    // The parameter block starts with the same word, then holds the address at 8, the length at
    // 12, the digest at 24 and a CRC over bytes 4 to 87 stored at 88.
    EXPECT_EQ(0x5555AAAAu, u32At(p + 0));
    EXPECT_EQ(0u, u32At(p + 4));
    EXPECT_EQ(address, u32At(p + 8));
    EXPECT_EQ(uint32_t(data.size()), u32At(p + 12));
    EXPECT_EQ(0u, u32At(p + 16));
    EXPECT_EQ(2u, u32At(p + 20));
    EXPECT_EQ(0, std::memcmp(digest.data(), p + 24, 32));
    for (int i = 56; i < 88; ++i)
        ASSERT_EQ(0, p[i]) << i;
    EXPECT_EQ(referenceCrc32(p + 4, 84), u32At(p + 88));
    for (size_t i = 92; i < info.param.size(); ++i)
        ASSERT_EQ(0, p[i]) << i;
}

// Besides matching the data, the buffer must be zero from info.length up to kBootImageSize, so no
// bytes from an earlier image remain.
void expectImage(const BootInfo& info, const Bytes& data)
{
    ASSERT_TRUE(info.image);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), info.image.get()));
    for (size_t i = info.length; i < kBootImageSize; ++i)
        ASSERT_EQ(0, info.image[i]) << "byte behind the image at " << i;
}

class FwLoader : public LoadFolderTest {
protected:
    // Writes data as a binary file and converts it with objcopy; options place the data.
    static void objcopyHex(const Bytes& data, const std::string& options, const std::string& hexName)
    {
        writeFile("data.bin", data);
        // objcopy turns the raw bytes into Intel HEX, and the options move the address they load
        // at.
        const std::string command = "objcopy -I binary -O ihex " + options + " data.bin " + hexName;
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    static std::string hexLine(uint32_t address, uint32_t length)
    {
        char text[80];
        // The exact line a successful HEX load writes last.
        std::snprintf(text, sizeof text, "LoadHex:Hex Start:0x%08X,Length:0x%08X", address, length);
        return text;
    }
};

}  // namespace

// The reference is first pinned to the standard check value for "123456789", then compared with
// Crc32Header over random 84-byte blocks, the length the header CRC covers.
TEST(FwLoaderCrc, MatchesTheCommonCrc32)
{
    const uint8_t check[] = "123456789";
    EXPECT_EQ(0xCBF43926u, referenceCrc32(check, 9));
    for (uint32_t seed = 0; seed < 20; ++seed) {
        const Bytes block = randomBytes(84, seed);
        EXPECT_EQ(referenceCrc32(block.data(), 84), Crc32Header(block.data()));
    }
}

// HexPairToByte returns false on success and true on a bad digit. The bad characters sit just
// outside the ASCII ranges of the digits and of both letter cases.
TEST(FwLoaderHexPair, DigitsOfEitherCase)
{
    uint8_t b = 0;
    EXPECT_FALSE(HexPairToByte('a', 'F', b));
    EXPECT_EQ(0xAF, b);
    EXPECT_FALSE(HexPairToByte('0', '9', b));
    EXPECT_EQ(0x09, b);
    for (char bad : {'g', 'G', ' ', ':', '\r', '/', '@', '`'}) {
        EXPECT_TRUE(HexPairToByte(bad, '0', b)) << bad;
        EXPECT_TRUE(HexPairToByte('0', bad, b)) << bad;
    }
}

TEST_F(FwLoader, ObjcopyImagesLoadWithTheirAddressLengthAndBytes)
{
    struct Case {
        size_t size;
        std::string options;
        uint32_t address;
    };
    const Case cases[] = {
        {0x5000, "--change-addresses=0x01000000", 0x01000000},        // linear records, start record (05)
        {70001, "--change-addresses=0x01001000", 0x01001000},         // crosses a 64-KiB boundary
        {0x100000, "--change-addresses=0x01000000", 0x01000000},      // the largest image
        {33, "--change-addresses=0x0100FFF8", 0x0100FFF8},            // a record split by the boundary
        {1, "", 0},                                                   // no extended address at all
        {70000, "--change-section-address .data+0x8000", 0x8000},     // segment records (02)
        {0x20000, "--change-section-address .data+0xE0000", 0xE0000}, // segments up to 1 MiB
    };
    // Incremented per case so each image has its own bytes.
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " size " + std::to_string(c.size));
        const Bytes data = randomBytes(c.size, seed++);
        objcopyHex(data, c.options, "image.hex");
        BootInfo info;
        ASSERT_TRUE(LoadFwFile("image.hex", info));
        EXPECT_EQ(c.address, info.address);
        EXPECT_EQ(c.size, info.length);
        expectImage(info, data);
        expectGeneratedBlocks(info, data, c.address);
        EXPECT_EQ(0u, info.isSigned);
        // Only the last log line is checked, since the log keeps growing across the cases.
        EXPECT_EQ(hexLine(c.address, uint32_t(c.size)), logLines().back());
    }
}

TEST_F(FwLoader, ObjcopyStartSegmentRecordIsRefused)
{
    // With the start address moved below 1 MiB objcopy writes a start segment record (type 03).
    objcopyHex(randomBytes(100, 9), "--change-addresses=0x8000", "image.hex");
    // Checks that objcopy really wrote a type 03 record, so the refusal below is not tested on a
    // file without one.
    ASSERT_NE(std::string::npos, readFile("image.hex").find(":04000003"));
    BootInfo info;
    EXPECT_FALSE(LoadFwFile("image.hex", info));
    EXPECT_EQ(std::vector<std::string>{"Error::Hex file format error!"}, logLines());
}

// The flags follow the image byte at offset 0x20: 'S', 'T' and '3' each select their own set,
// while any other byte, or an image too short to have that offset, gives the same default set.
TEST_F(FwLoader, ChipFlagsFollowImageByte0x20)
{
    struct Case {
        int byte;  // -1: image shorter than 0x21 bytes
        std::array<uint8_t, 6> flags;
    };
    const Case cases[] = {
        {'S', {1, 0, 0, 0, 0, 0}}, {'T', {0, 0, 1, 0, 0, 0}}, {'3', {0, 0, 0, 0, 1, 0}},
        {'s', {0, 0, 1, 0, 1, 0}}, {0x00, {0, 0, 1, 0, 1, 0}}, {-1, {0, 0, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        // 0x20 bytes ends just before offset 0x20; 0x30 bytes includes it.
        Bytes data(c.byte < 0 ? 0x20 : 0x30, 0x11);
        if (c.byte >= 0)
            data[0x20] = uint8_t(c.byte);
        std::string text = linear(0x0100);
        // Splits the data into 16-byte records at rising addresses, all under the upper half set
        // by linear(0x0100).
        for (size_t at = 0; at < data.size(); at += 16)
            text += record(0, uint16_t(at), Bytes(data.begin() + long(at), data.begin() + long(std::min(at + 16, data.size()))));
        writeFile("chip.hex", text + kEnd);
        BootInfo info;
        ASSERT_TRUE(LoadFwFile("chip.hex", info));
        EXPECT_EQ(c.flags, info.flags);
    }
}

TEST_F(FwLoader, HexLayoutEdgeCases)
{
    const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes b = {9, 9, 9};
    struct Case {
        const char* name;
        std::string text;
        uint32_t address;
        Bytes image;
    };
    // The reported address is the lowest one written, and gaps are filled with zeros. With only an
    // end record the address is 0xFFFFFFFF and the length is 0. In the segment case, 0x1000 times
    // 16 is 0x10000, and adding the record's 0x0004 gives 0x10004. Up to 253 characters may come
    // before a colon.
    const Case cases[] = {
        {"only an end record", kEnd, 0xFFFFFFFF, {}},
        {"a gap stays zero", linear(0x0100) + record(0, 0x1000, a) + record(0, 0x1010, b) + kEnd, 0x01001000,
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9}},
        {"an empty record lowers the address", linear(0x0100) + record(0, 0x1004, a) + record(0, 0x1000) + kEnd,
         0x01001000, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"same address: a longer second record replaces over the first's length",
         record(0, 0x10, b) + record(0, 0x10, a) + kEnd, 0x10, {1, 2, 3}},
        {"same address: a shorter second record replaces its own bytes",
         record(0, 0x10, a) + record(0, 0x10, b) + kEnd, 0x10, {9, 9, 9, 4, 5, 6, 7, 8}},
        {"records out of order", record(0, 0x20, b) + record(0, 0x10, a) + kEnd, 0x10,
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9}},
        {"type 05 is skipped, its checksum unchecked", ":0400000501000000FF\n" + record(0, 0, b) + kEnd, 0, b},
        {"lower-case digits, CR LF, text between records",
         ":0300000009090" "9e2\r\n; comment\r\n" + kEnd, 0, b},
        {"253 characters before each colon", std::string(253, ' ') + ":03000000090909E2" + std::string(253, '\n') + kEnd, 0,
         b},
        {"Ctrl-Z after the end record", record(0, 0, b) + kEnd + "\x1a" + "garbage", 0, b},
        {"anything after the end record is not read", record(0, 0, b) + kEnd + ":zz", 0, b},
        {"segment times 16", record(0x02, 0, {0x10, 0x00}) + record(0, 0x0004, b) + kEnd, 0x10004, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("edge.hex", c.text);
        BootInfo info;
        ASSERT_TRUE(LoadFwFile("edge.hex", info));
        EXPECT_EQ(c.address, info.address);
        EXPECT_EQ(c.image.size(), info.length);
        expectImage(info, c.image);
        expectGeneratedBlocks(info, c.image, c.address);
    }
}

// CloseLoadLog before each case makes the next load reopen and empty the log, so it holds exactly
// the one error line of this case.
TEST_F(FwLoader, MalformedHexIsAFormatError)
{
    const Bytes b = {1, 2, 3};
    const Bytes seventeen(17, 0xAB);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"254 characters before the colon", std::string(254, ' ') + record(0, 0, b) + kEnd},
        {"no end record", record(0, 0, b)},
        {"empty file", ""},
        {"Ctrl-Z before the end record", record(0, 0, b) + "\x1a" + kEnd},
        {"bad digit in data", ":03000000010G0300\n" + kEnd},
        {"bad digit in the count", ":0X000000\n" + kEnd},
        {"record cut short by the end of the file", ":0300000001"},
        {"record cut by a line end", ":030000000102\n03F7\n" + kEnd},
        {"type 03", record(0x03, 0, {0, 0, 0, 0}) + kEnd},
        {"unknown type 06", record(0x06, 0) + kEnd},
        {"checksum off by one", ":03000000010203F6\n" + kEnd},
        {"extended linear with three bytes", record(0x04, 0, {0, 1, 0}) + kEnd},
        {"extended segment with an address", record(0x02, 0x0010, {0x10, 0x00}) + kEnd},
        {"more than 16 data bytes", record(0, 0, seventeen) + kEnd},
        {"end record with data", record(0x01, 0, {0}) + record(0, 0, b)},
        {"span one byte over 1 MiB", record(0, 0, b) + linear(0x0010) + record(0, 0xFFFE, {1}) + kEnd},
        {"span wraps the 32-bit address", linear(0xFFFF) + record(0, 0xFFF0, Bytes(16, 1)) + linear(0) + record(0, 0, b) + kEnd},
        {"span far above, first record lowest", record(0, 0, b) + linear(0x8000) + record(0, 0, b) + kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseLoadLog();
        writeFile("bad.hex", c.text);
        BootInfo info;
        EXPECT_FALSE(LoadFwFile("bad.hex", info));
        EXPECT_EQ(std::vector<std::string>{"Error::Hex file format error!"}, logLines());
    }
    BootInfo info;
    CloseLoadLog();
    // A missing file is reported with the same format-error line.
    EXPECT_FALSE(LoadFwFile("missing.hex", info));
    EXPECT_EQ(std::vector<std::string>{"Error::Hex file format error!"}, logLines());
}

TEST_F(FwLoader, SpanOfExactlyOneMebibyteLoads)
{
    // 0x000F << 16 plus 0xFFFF is 0xFFFFF, so the span from address 0 is exactly 0x100000 bytes,
    // the most that is accepted.
    writeFile("edge.hex", record(0, 0, {7}) + linear(0x000F) + record(0, 0xFFFF, {8}) + kEnd);
    BootInfo info;
    ASSERT_TRUE(LoadFwFile("edge.hex", info));
    EXPECT_EQ(0x100000u, info.length);
    EXPECT_EQ(7, info.image[0]);
    EXPECT_EQ(8, info.image[0xFFFFF]);
}

TEST_F(FwLoader, ExtensionDecidesTheType)
{
    const std::string hex = record(0, 0, {1, 2, 3}) + kEnd;
    // The folder lets a file be written at fw.2/boot, a name whose only dot is in the folder part.
    std::filesystem::create_directory("fw.2");
    for (const char* name : {"UP.HEX", "a.b.hex", ".HeX", "fw.2/boot", "boot", "image.txt", "image.hex.bak"})
        writeFile(name, hex);

    // The extension is matched without regard to case and must be the last suffix; .HeX on its own
    // also counts.
    for (const char* name : {"UP.HEX", "a.b.hex", ".HeX"}) {
        BootInfo info;
        EXPECT_TRUE(LoadFwFile(name, info)) << name;
    }
    CloseLoadLog();
    for (const char* name : {"fw.2/boot", "image.txt", "image.hex.bak"}) {
        BootInfo info;
        EXPECT_FALSE(LoadFwFile(name, info)) << name;
    }
    // CloseLoadLog followed by these loads leaves the log empty, so unknown extensions wrote
    // nothing; only the name without any dot below writes a type error.
    EXPECT_TRUE(logLines().empty()) << "an unknown extension fails silently";
    BootInfo info;
    EXPECT_FALSE(LoadFwFile("boot", info));
    EXPECT_EQ(std::vector<std::string>{"Error::FW File Type Error!"}, logLines());
}

TEST_F(FwLoader, PathIsOpenedAsGiven)
{
    writeFile("Boot.Hex", record(0, 0, {1}) + kEnd);
    BootInfo info;
    EXPECT_TRUE(LoadFwFile("Boot.Hex", info));
    // The path is not folded to lower case; this relies on a file system where case matters.
    EXPECT_FALSE(LoadFwFile("boot.hex", info)) << "a lower-cased path names another file here";
}

TEST_F(FwLoader, FailedLoadKeepsTheRecordAndCopiesKeepTheirBytes)
{
    const Bytes first = randomBytes(0x300, 1);
    objcopyHex(first, "--change-addresses=0x01000000", "first.hex");
    BootInfo info;
    ASSERT_TRUE(LoadFwFile("first.hex", info));
    // Copying the BootInfo copies its image pointer, so before.image and info.image are the same
    // buffer.
    const BootInfo before = info;

    writeFile("bad.hex", record(0, 0, {1}));
    EXPECT_FALSE(LoadFwFile("bad.hex", info));
    // Starts with a known header text, but the file is too short to be a whole signed file.
    writeFile("bad.sig", std::string("MHSIG_B") + std::string(20, '\0'));
    EXPECT_FALSE(LoadFwFile("bad.sig", info));
    // Neither failed load changed any field of info.
    EXPECT_EQ(before.image, info.image);
    EXPECT_EQ(before.address, info.address);
    EXPECT_EQ(before.length, info.length);
    EXPECT_EQ(before.header, info.header);
    EXPECT_EQ(before.param, info.param);
    EXPECT_EQ(before.flags, info.flags);

    // A copy taken before a reload keeps the old bytes alive and unchanged.
    BootInfo copy = info;
    objcopyHex(randomBytes(0x200, 2), "--change-addresses=0x01000000", "second.hex");
    ASSERT_TRUE(LoadFwFile("second.hex", info));
    // The reload gave info a new buffer instead of writing into the one the copy shares.
    EXPECT_NE(copy.image, info.image);
    // Dropping info's pointer leaves the copy's buffer alive with the first image intact.
    info = BootInfo{};
    expectImage(copy, first);
}

TEST_F(FwLoader, LogIsEmptiedAtTheFirstLoadAndWrittenOnlyWhileOpen)
{
    writeFile("LoadFile.log", "old line\n");
    // Writing before any load has opened the log leaves the old file untouched.
    WriteLoadLog("Error:", "not open yet");
    EXPECT_EQ("old line\n", readFile("LoadFile.log"));

    BootInfo info;
    // The first load opens LoadFile.log and empties it, even though the type is unknown.
    EXPECT_FALSE(LoadFwFile("image.bin", info));  // opens the log even for an unknown type
    EXPECT_EQ("", readFile("LoadFile.log"));
    // A null text still writes the tag followed by a colon.
    WriteLoadLog("Tag", nullptr);
    WriteLoadLogText("plain text");
    EXPECT_EQ((std::vector<std::string>{"Tag:", "plain text"}), logLines());
}

// ---- signed images ----

namespace {

Bytes formA(const std::string& text, uint32_t address, uint8_t marker, const Bytes& param, const Bytes& image)
{
    // Form A: header text at 0, address (little-endian) at 0x20, marker at 0x2D, and 260 parameter
    // bytes at 0x30, so they end at 0x134, where the image begins. The last 4 bytes of the file
    // are not part of the image, so the image length is the file size minus 0x138.
    Bytes file(0x134, 0);
    std::memcpy(file.data(), text.data(), text.size());
    for (int i = 0; i < 4; ++i)
        file[0x20 + i] = uint8_t(address >> (8 * i));
    std::fill(file.begin() + 0x24, file.begin() + 0x2D, 0xEE);  // not read
    file[0x2D] = marker;
    std::copy(param.begin(), param.end(), file.begin() + 0x30);
    file.insert(file.end(), image.begin(), image.end());
    file.insert(file.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // not read
    return file;
}

Bytes formB(const std::string& text, uint32_t address, uint32_t length, const Bytes& header, const Bytes& image)
{
    // Form B: header text, then address and length (little-endian), 1024 header bytes and the
    // image.
    Bytes file(text.begin(), text.end());
    for (uint32_t v : {address, length})
        for (int i = 0; i < 4; ++i)
            file.push_back(uint8_t(v >> (8 * i)));
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

}  // namespace

TEST_F(FwLoader, SignedFormALoadsWithEitherHeaderText)
{
    const Bytes param = randomBytes(260, 3);
    for (const std::string text : {"Megahunt SCPU Firmware V1.1", "MH1903 Firmware V1.0"}) {
        // Both an empty image and one of the full kBootImageSize load.
        for (size_t size : {size_t(0), size_t(0x21), size_t(0x4567), size_t(kBootImageSize)}) {
            SCOPED_TRACE(text + " " + std::to_string(size));
            const Bytes image = randomBytes(size, uint32_t(size));
            writeFile("boot.SIG", formA(text, 0x01002000, 1, param, image));
            BootInfo info;
            ASSERT_TRUE(LoadFwFile("boot.SIG", info));
            EXPECT_EQ(0x01002000u, info.address);
            EXPECT_EQ(size, info.length);
            // Form A sets isSigned and all six flags, copies the parameter bytes and leaves the
            // header zero.
            EXPECT_EQ(1u, info.isSigned);
            EXPECT_EQ((std::array<uint8_t, 6>{1, 1, 1, 1, 1, 1}), info.flags);
            EXPECT_EQ(0, std::memcmp(param.data(), info.param.data(), 260));
            EXPECT_TRUE(std::all_of(info.param.begin() + 260, info.param.end(), [](uint8_t v) { return v == 0; }));
            EXPECT_TRUE(std::all_of(info.header.begin(), info.header.end(), [](uint8_t v) { return v == 0; }));
            expectImage(info, image);
        }
    }
    EXPECT_TRUE(logLines().empty()) << "a signed image writes no log line";
}

TEST_F(FwLoader, SignedFormBLoadsWithEitherHeaderText)
{
    const Bytes header = randomBytes(1024, 4);
    for (const std::string text : {"MHNOS_B", "MHSIG_B"}) {
        SCOPED_TRACE(text);
        const Bytes image = randomBytes(0x1234, 5);
        Bytes file = formB(text, 0x01000000, 0x1234, header, image);
        file.insert(file.end(), 16, 0x77);  // trailing bytes are not read
        writeFile("boot.sig", file);
        BootInfo info;
        ASSERT_TRUE(LoadFwFile("boot.sig", info));
        EXPECT_EQ(0x01000000u, info.address);
        EXPECT_EQ(0x1234u, info.length);
        // Form B clears isSigned and the flags, copies the header and leaves the parameter block
        // zero.
        EXPECT_EQ(0u, info.isSigned);
        EXPECT_EQ((std::array<uint8_t, 6>{}), info.flags);
        EXPECT_EQ(0, std::memcmp(header.data(), info.header.data(), 1024));
        EXPECT_TRUE(std::all_of(info.param.begin(), info.param.end(), [](uint8_t v) { return v == 0; }));
        expectImage(info, image);
    }
}

TEST_F(FwLoader, SignedFilesThatCannotBeTakenWholeAreRefused)
{
    const std::string textA = "Megahunt SCPU Firmware V1.1";
    const Bytes param(260, 1);
    const Bytes header(1024, 2);
    Bytes shortA = formA(textA, 0x01000000, 1, param, {});
    // One byte under the 0x138 bytes of a form A file with an empty image.
    shortA.pop_back();  // 0x137 bytes: the image length would be negative
    Bytes truncatedB = formB("MHSIG_B", 0, 100, header, Bytes(99, 3));
    struct Case {
        const char* name;
        Bytes file;
    };
    // Refused: a form A marker other than 1, a file too short for its layout or for its stated
    // length, a length over 1 MiB or near 4 GiB, and any header text not matched exactly.
    const Case cases[] = {
        {"form A marker 0", formA(textA, 0, 0, param, Bytes(16, 1))},
        {"form A marker 2", formA("MH1903 Firmware V1.0", 0, 2, param, Bytes(16, 1))},
        {"form A shorter than 0x138 bytes", shortA},
        {"form A image over 1 MiB", formA(textA, 0, 1, param, Bytes(kBootImageSize + 1, 1))},
        {"form A cut before its marker", Bytes(textA.begin(), textA.end())},
        {"form B image cut short", truncatedB},
        {"form B header cut short", formB("MHNOS_B", 0, 0, Bytes(1023, 0), {})},
        {"form B length cut short", Bytes{'M', 'H', 'N', 'O', 'S', '_', 'B', 0, 0, 0, 1, 0}},
        {"form B length over 1 MiB", formB("MHNOS_B", 0, kBootImageSize + 1, header, Bytes(kBootImageSize + 1, 4))},
        {"form B length near 4 GiB", formB("MHNOS_B", 0, 0xFFFFFFFF, header, Bytes(64, 4))},
        {"unknown header text", formB("MHXXX_B", 0, 4, header, Bytes(4, 4))},
        {"header text in lower case", formA("megahunt scpu firmware v1.1", 0, 1, param, {})},
        {"shorter than 7 bytes", Bytes{'M', 'H', 'S', 'I', 'G', '_'}},
        {"empty file", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("bad.sig", c.file);
        BootInfo info;
        EXPECT_FALSE(LoadFwFile("bad.sig", info));
        // A refused signed file leaves info without an image.
        EXPECT_FALSE(info.image);
    }
    BootInfo info;
    EXPECT_FALSE(LoadFwFile("missing.sig", info));
    EXPECT_TRUE(logLines().empty()) << "signed-image failures are silent";
}
