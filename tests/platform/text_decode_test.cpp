// Texts of files from Windows stations: UTF-8 stays, GB18030 becomes UTF-8, anything else stays as it was; the
// INI functions read such files through it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/profile.h"
#include "platform/text_decode.h"

namespace {

// One row of the decoding table: a label shown on failure, the raw file bytes and the expected
// result.
struct DecodeCase {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(TextDecode, FileTextsBecomeUtf8)
{
    // Valid UTF-8 is returned unchanged, valid GB18030 is converted, and input that is neither (a
    // stray byte, or a lead byte cut off at the end) is returned exactly as given. The empty
    // string stays empty.
    const DecodeCase cases[] = {
        {"ASCII", "[Info]\r\nproject=POS\r\n", "[Info]\r\nproject=POS\r\n"},
        {"UTF-8 Chinese stays", "project=\xE4\xB8\xAD\xE6\x96\x87", "project=\xE4\xB8\xAD\xE6\x96\x87"},
        {"GB18030 two-byte", "project=\xD6\xD0\xCE\xC4", "project=\xE4\xB8\xAD\xE6\x96\x87"},
        {"GB18030 four-byte (U+20000)", "x\x95\x32\x82\x36", "x\xF0\xA0\x80\x80"},
        {"GB18030 path with backslash", "path=\xB9\xCC\xBC\xFE\\boot.hex", "path=\xE5\x9B\xBA\xE4\xBB\xB6\\boot.hex"},
        {"neither: 0xFF", "a\xFF" "b", "a\xFF" "b"},
        {"neither: a cut character at the end", "name=\xD6", "name=\xD6"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::fileTextToUtf8(c.input), c.expected) << c.what;
}

// A string is valid only if every sequence is complete and well formed, and no sequence is
// overlong, encodes a surrogate or goes past the top code point.
TEST(TextDecode, Utf8ValidityRejectsOverlongSurrogatesAndCuts)
{
    EXPECT_TRUE(platform::isValidUtf8("\xF0\x9F\x98\x80 \xE4\xB8\xAD \xC3\xA9"));
    EXPECT_TRUE(platform::isValidUtf8("\xF4\x8F\xBF\xBF"));          // U+10FFFF
    EXPECT_FALSE(platform::isValidUtf8("\xC0\xAF"));                 // overlong "/"
    EXPECT_FALSE(platform::isValidUtf8("\xE0\x80\xAF"));             // overlong "/"
    EXPECT_FALSE(platform::isValidUtf8("\xED\xA0\x80"));             // surrogate
    EXPECT_FALSE(platform::isValidUtf8("\xF4\x90\x80\x80"));         // above U+10FFFF
    EXPECT_FALSE(platform::isValidUtf8("\xE4\xB8"));                 // cut
    EXPECT_FALSE(platform::isValidUtf8("\xE4\x41\xAD"));             // no continuation byte
}

class TextDecodeProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes running in parallel from sharing one
        // file.
        m_file = (std::filesystem::temp_directory_path() /
                  ("pos_text_decode_" + std::to_string(::getpid()) + ".ini")).string();
    }
    void TearDown() override { std::filesystem::remove(m_file); }
    void Write(const std::string& bytes)
    {
        // Binary mode with truncation, so the file holds exactly these bytes with no newline
        // translation.
        std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Read() const
    {
        std::ifstream in(m_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_file;
};

TEST_F(TextDecodeProfile, AGb18030FileReadsAsUtf8AndAWriteLeavesItUtf8)
{
    // "[Info]\r\nproject=中文项目\r\n[Download1]\r\nname=App\r\npath=固件\app.bin\r\n" as a Windows station writes it.
    Write("[Info]\r\nproject=\xD6\xD0\xCE\xC4\xCF\xEE\xC4\xBF\r\n[Download1]\r\nname=App\r\npath=\xB9\xCC\xBC\xFE\\app.bin\r\n");
    // getString hands back the value already converted to UTF-8; 260 is the size of the caller's
    // buffer.
    EXPECT_EQ(platform::profile::getString(m_file, "Info", "project", "", 260),
              "\xE4\xB8\xAD\xE6\x96\x87\xE9\xA1\xB9\xE7\x9B\xAE");
    EXPECT_EQ(platform::profile::getString(m_file, "Download1", "path", "", 260),
              "\xE5\x9B\xBA\xE4\xBB\xB6\\app.bin");
    // The cut to the caller's buffer counts UTF-8 bytes and never splits a character: 4 characters of 3 bytes.
    EXPECT_EQ(platform::profile::getString(m_file, "Info", "project", "", 8), "\xE4\xB8\xAD\xE6\x96\x87");

    // The write rewrites the whole file.
    ASSERT_TRUE(platform::profile::writeString(m_file, "Info", "MCUName", "1903S"));
    const std::string after = Read();
    EXPECT_TRUE(platform::isValidUtf8(after));
    // After the rewrite the whole file is UTF-8: the untouched lines are stored converted, and the
    // new key follows the last key of its section.
    EXPECT_EQ(after, "[Info]\r\nproject=\xE4\xB8\xAD\xE6\x96\x87\xE9\xA1\xB9\xE7\x9B\xAE\r\nMCUName=1903S\r\n"
                     "[Download1]\r\nname=App\r\npath=\xE5\x9B\xBA\xE4\xBB\xB6\\app.bin\r\n");
}

}  // namespace
