/*
 * Table-driven tests fix the behaviour of the string helpers: splitting with trimming of spaces
 * only, joining, trimming one given character, finding a parent directory across both slash kinds,
 * wide-to-UTF-8 conversion, hex parsing with exact error texts, clamping substrings and
 * UTF-8-aware cutting. The StringUtilsFiles fixture holds a ScopedWorkDir and its path for the
 * createDirectories and fileExists tests, which mostly pass relative paths.
 */
#include "kit/string_utils.h"

#include "tests/kit/scoped_work_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

struct SplitCase {
    std::string text, delimiter;
    Strings fields;
};

TEST(StringUtils, SplitTable) {
    // An empty text yields no fields, but a lone delimiter yields two empty ones; an empty
    // delimiter leaves the text whole, and a two-character delimiter splits as one unit.
    const SplitCase cases[] = {
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a", ""}},
        {" a , b ", ",", {"a", "b"}},
        {"\ta ,b", ",", {"\ta", "b"}},  // only spaces are trimmed
        {"k = v", "=", {"k", "v"}},
        {"a=b=c", "=", {"a", "b", "c"}},
        {"a::b", "::", {"a", "b"}},
        {",", ",", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text, c.delimiter), c.fields) << '"' << c.text << '"';
}

TEST(StringUtils, JoinAndTrim) {
    EXPECT_EQ(join({}, ","), "");
    EXPECT_EQ(join({"a"}, ","), "a");
    EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");

    EXPECT_EQ(trim("   ", ' '), "");
    EXPECT_EQ(trim("", ' '), "");
    EXPECT_EQ(trim("  a b  ", ' '), "a b");
    // Only the given character is removed, so the tabs on the outside keep the spaces inside them
    // from being reached.
    EXPECT_EQ(trim("\t a \t", ' '), "\t a \t");
    EXPECT_EQ(trim("//a/b//", '/'), "a/b");
}

TEST(StringUtils, GetParentDirTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b\\c", "a/b"}, {"a\\b\\c", "a\\b"}, {"./Log/x.log", "./Log"}, {"file.log", ""},
        {"/x", ""},        {"\\x", ""},         {"/a/b", "/a"},           {"", ""},
    };
    // Slash and backslash both count as separators and the last one decides, so "a/b\c" loses only
    // "c"; a path with no separator, or whose only separator is its first character, has an empty
    // parent.
    for (const auto& [path, parent] : cases) EXPECT_EQ(getParentDir(path), parent) << path;
}

TEST(StringUtils, WstringToStringIsUtf8UpToNul) {
    EXPECT_EQ(wstringToString(L"abc"), "abc");
    EXPECT_EQ(wstringToString(L"\u4E2D\u6587 \u00E9"), "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9");
    // The explicit length 5 keeps the NUL inside the wide string, and conversion stops there,
    // dropping "cd".
    EXPECT_EQ(wstringToString(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(wstringToString(L"\U0001F600"), "\xF0\x9F\x98\x80");
    // A lone surrogate cannot be written as a universal character name, so it is built from its
    // value; it has no UTF-8 form and comes out as a question mark.
    EXPECT_EQ(wstringToString(std::wstring(1, static_cast<wchar_t>(0xD800))), "?");
}

struct HexCase {
    std::string text, separator;
    std::vector<unsigned char> bytes;
    const char* error;  // nullptr: no error
};

TEST(StringUtils, HexStringToBytesTable) {
    const char* kValue = "Invalid hex value in string";
    const char* kNonHex = "Invalid hex string, contains non-hex characters";
    const char* kLength = "Invalid hex string, length must be even";
    const HexCase cases[] = {
        {"0A1b", "", {0x0A, 0x1B}, nullptr},
        {"", "", {}, nullptr},
        {"0A1", "", {}, kLength},
        {"0G", "", {}, kNonHex},
        {"100", "", {}, kLength},  // "10 0 " reads fine, but 5 is no multiple of 3
        {"", ",", {}, kLength},
        {"0A,,1B", ",", {}, kLength},
        {"100", ",", {}, kValue},  // value before end before length
        {"0A, 1B", ",", {0x0A, 0x1B}, nullptr},
        {"0D28,CCDD", ",", {}, kValue},
        {"1,ABC", ",", {}, kValue},
        {"1,AB3", ",", {}, kValue},
        {"1,0AB", ",", {0x01, 0xAB}, nullptr},  // one and three characters pass together
        {"+1", "", {}, kNonHex},
        {"-1", "", {}, kNonHex},
        {"0x", "", {}, kNonHex},
        {"0x10", ",", {}, kNonHex},
        {"ff,00,7F", ",", {0xFF, 0x00, 0x7F}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" sep \"" + c.separator + "\"");
        if (c.error) {
            try {
                hexStringToBytes(c.text, c.separator);
                // This is reached only when the call returned normally; an exception of another
                // type escapes the loop, and gtest reports it as a failure.
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_EQ(hexStringToBytes(c.text, c.separator), c.bytes);
        }
    }
}

TEST(StringUtils, ClampingSubstrings) {
    EXPECT_EQ(midStr("abcdef", 2, 3), "cde");
    EXPECT_EQ(midStr("abcdef", 4), "ef");
    EXPECT_EQ(midStr("abcdef", 4, 100), "ef");
    EXPECT_EQ(midStr("abc", 3), "");
    // A start past the end gives an empty string, not the out_of_range that std::string::substr
    // throws for it.
    EXPECT_EQ(midStr("abc", 10, 2), "");
    EXPECT_EQ(leftStr("abc", 2), "ab");
    EXPECT_EQ(leftStr("abc", 10), "abc");
    EXPECT_EQ(rightStr("abc", 2), "bc");
    EXPECT_EQ(rightStr("abc", 10), "abc");
    EXPECT_EQ(rightStr("", 1), "");
}

TEST(StringUtils, Utf8CutNeverSplitsACharacter) {
    const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two 3-byte characters
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {1, ""}, {2, ""}, {3, "\xE4\xB8\xAD"}, {4, "\xE4\xB8\xAD"}, {5, "\xE4\xB8\xAD"}, {6, zh}, {99, zh},
    };
    // Cutting backs off to the last whole character: the second character occupies bytes 4 to 6,
    // so a limit of 4 or 5 keeps only the first three bytes.
    for (const auto& [max, expected] : cases) EXPECT_EQ(utf8Cut(zh, max), expected) << max;
    // One byte plus a four-byte sequence needs 5 bytes, so with 4 allowed the sequence is dropped
    // whole and only "a" remains.
    EXPECT_EQ(utf8Cut("a\xF0\x9F\x98\x80", 4), "a");
    EXPECT_EQ(utf8Cut("abc", 2), "ab");
    // Text that is not UTF-8 (GBK bytes, a run of continuation bytes) is cut at the limit.
    EXPECT_EQ(utf8Cut("\x80\x80\x80\x80\x80\x80", 5), "\x80\x80\x80\x80\x80");

    char buf[5];
    // The size counts the terminating NUL: 5 bytes leave room for 4, exactly "a" plus one
    // three-byte character. The return value is the byte count without the NUL.
    EXPECT_EQ(utf8CopyTo(buf, sizeof buf, "a" + zh), 4u);
    EXPECT_STREQ(buf, "a\xE4\xB8\xAD");
    EXPECT_EQ(utf8CopyTo(buf, 1, "abc"), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(utf8CopyTo(buf, 0, "abc"), 0u);
}

class StringUtilsFiles : public ::testing::Test {
protected:
    ScopedWorkDir work_{"string_utils"};
    const fs::path root_ = work_.path();
};

TEST_F(StringUtilsFiles, CreateDirectoriesTable) {
    createDirectories("Log");  // one component: nothing
    EXPECT_FALSE(fs::exists("Log"));
    createDirectories(".\\Log\\");
    EXPECT_TRUE(fs::is_directory("Log"));
    createDirectories("./a/b/c/");
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    createDirectories("top/sub");  // the first component is never created
    // Making sub requires top, which is skipped as the first component, so that step fails
    // silently and nothing exists afterwards.
    EXPECT_FALSE(fs::exists("top"));
    createDirectories(".\\mixed/x\\y");
    EXPECT_TRUE(fs::is_directory("mixed/x/y"));
    // An absolute path stays absolute: the root is the first component.
    createDirectories((root_ / "abs" / "deep").string());
    EXPECT_TRUE(fs::is_directory(root_ / "abs" / "deep"));
    // This is where the path would land if its leading separator were dropped and the working
    // directory were root_; its absence shows the path was not treated as relative.
    EXPECT_FALSE(fs::exists(root_ / root_.relative_path()));
    // Errors are ignored.
    { std::FILE* f = std::fopen("file", "w"); std::fclose(f); }
    // A regular file stands where a directory is needed, so creation fails, and the call must
    // swallow that failure.
    EXPECT_NO_THROW(createDirectories("./file/sub"));
}

TEST_F(StringUtilsFiles, FileExistsAndItsFailures) {
    createDirectories("./d/");
    { std::FILE* f = std::fopen("d/f", "w"); std::fclose(f); }
    EXPECT_TRUE(fileExists("d"));
    EXPECT_TRUE(fileExists("d/f"));
    EXPECT_FALSE(fileExists("d/missing"));
    EXPECT_FALSE(fileExists("missing/x"));
    EXPECT_FALSE(fileExists("d/f/x"));  // a file in the path: "path not found"
    EXPECT_FALSE(fileExists(""));
    // Other failures of the query raise the file-system error (callers catch it).
    ASSERT_EQ(::symlink("loop", "loop"), 0);
    EXPECT_THROW(fileExists("loop/x"), fs::filesystem_error);
    if (::geteuid() != 0) {
        fs::permissions("d", fs::perms::none);
        EXPECT_THROW(fileExists("d/f"), fs::filesystem_error);
        // EXPECT_THROW does not end the test, so access is restored here even when the check above
        // fails.
        fs::permissions("d", fs::perms::owner_all);
    }
}

}  // namespace
