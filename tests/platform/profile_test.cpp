/*
 * Checks the INI profile functions for reading, parsing numbers, listing, writing, deleting and
 * creating sections against the rules named in the tests. A fixture gives each test a fresh
 * temporary folder with a test.ini path. put writes raw bytes and content reads them back, so
 * exact output, line ends and byte-order marks can be compared. The tests cover trimming, case and
 * first-match rules, cutting values to a buffer at character boundaries, and edits that keep every
 * other line. They also check that bad names are refused, that a replaced file keeps its mode and
 * links, failures on unwritable paths, and concurrent writers.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/kit/scoped_work_dir.h"

namespace fs = std::filesystem;
namespace profile = platform::profile;

namespace {

class Profile : public ::testing::Test {
protected:
    // Stops the test before any file is touched if the temporary folder has no path.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // Binary mode keeps "\r\n" and the marks exactly as given.
    void put(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    std::string content() const { return readWholeFile(file_); }
    // The default "<def>" tells a missing key apart from an empty value, and size is the buffer
    // length including its terminator.
    std::string get(const std::string& section, const std::string& key, std::size_t size = 260) {
        return profile::getString(file_, section, key, "<def>", size);
    }

    ScopedTempDir tmp_{"profile"};
    // dir_ and file_ depend on tmp_, which works only because they are declared after it and so
    // initialized after it.
    const fs::path dir_ = tmp_.path();
    const std::string file_ = (dir_ / "test.ini").string();
};

TEST_F(Profile, ReadsWithWindowsRules) {
    put("top=before any section\r\n"
        "[Setup]\r\n"
        "  Speed  =  115200  \r\n"
        "speed=second\r\n"
        "\tName\t=\t\"quoted value\"\r\n"
        "Single='x'\r\n"
        "Mixed=\"x'\r\n"
        "Empty=\r\n"
        "Bare\r\n"
        ";Hidden=1\r\n"
        "  ; also=comment\r\n"
        "Path=C:\\a\\b ; not a comment\r\n"
        "[ other ] trailing\r\n"
        "Speed=9600\r\n"
        "[SETUP]\r\n"
        "Late=only in the second Setup\r\n");
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"Setup", "Speed"}, "115200"},     // blanks trimmed, first match wins
        {{"setup", "SPEED"}, "115200"},     // names without regard to case
        {{" Setup ", " Speed "}, "115200"}, // names trimmed
        {{"Setup", "Name"}, "quoted value"},
        {{"Setup", "Single"}, "x"},
        {{"Setup", "Mixed"}, "\"x'"},
        {{"Setup", "Empty"}, ""},
        {{"Setup", "Bare"}, "<def>"},
        {{"Setup", ";Hidden"}, "<def>"},
        {{"Setup", "Path"}, "C:\\a\\b ; not a comment"},
        {{"other", "Speed"}, "9600"},
        {{"Setup", "Late"}, "<def>"},  // only the first section of a name is read
        {{"Setup", "top"}, "<def>"},
        {{"Missing", "Speed"}, "<def>"},
    };
    for (const auto& [where, value] : cases) EXPECT_EQ(get(where.first, where.second), value) << where.second;
    // A file that does not exist gives the default.
    EXPECT_EQ(profile::getString((dir_ / "none.ini").string(), "Setup", "Speed", "dflt", 260), "dflt");
    // An empty value still counts as a key, but a line with no '=' does not.
    EXPECT_TRUE(profile::hasKey(file_, "SETUP", "empty"));
    EXPECT_FALSE(profile::hasKey(file_, "Setup", "Bare"));
    // Section names come in file order with their own spelling, and both case variants are listed
    // even though only the first is read.
    EXPECT_EQ(profile::getSectionNames(file_), (std::vector<std::string>{"Setup", "other", "SETUP"}));
}

TEST_F(Profile, LfLineEndsAndByteOrderMarkAreRead) {
    // The mark before the first section is skipped, and LF, CRLF and a last line without an end
    // are all read.
    put("\xEF\xBB\xBF[First]\nKey=lf value\n[Second]\r\nKey=crlf\r\n[Third]\nLast=no line end");
    EXPECT_EQ(get("First", "Key"), "lf value");
    EXPECT_EQ(get("Second", "Key"), "crlf");
    EXPECT_EQ(get("Third", "Last"), "no line end");
    EXPECT_EQ(profile::getSectionNames(file_).front(), "First");
}

TEST_F(Profile, ValuesAreCutToTheBufferAtACharacterBoundary) {
    put("[S]\r\nA=" + std::string(300, 'a') + "\r\nZ=ab\xE4\xB8\xAD\r\n");
    // With 260 bytes, 259 hold text and one the terminator, while sizes 1 and 0 leave no room for
    // text.
    EXPECT_EQ(get("S", "A", 260), std::string(259, 'a'));
    EXPECT_EQ(get("S", "A", 1), "");
    EXPECT_EQ(get("S", "A", 0), "");
    EXPECT_EQ(get("S", "Z", 5), "ab");  // the 3-byte character does not fit in 4
    // "ab" plus the 3-byte character needs 5 bytes and a terminator, so 6 is the smallest size
    // that keeps it.
    EXPECT_EQ(get("S", "Z", 6), "ab\xE4\xB8\xAD");
    EXPECT_EQ(get("S", "missing", 4), "<de");  // the default is cut too
}

TEST_F(Profile, GetIntReadsTheLeadingDecimalNumber) {
    put("[S]\nA=42\nB= -7x\nC=0x10\nD=abc\nE=\nF=99999999999\nG=\"12\"\n");
    // B skips the leading blank and stops at 'x'. C reads as 0 because hex is not parsed. D gives
    // 0 rather than the default, while E, being empty, gives 5. F is clamped to the int maximum,
    // and G is read after its quotes are stripped.
    const std::pair<const char*, int> cases[] = {{"A", 42}, {"B", -7}, {"C", 0}, {"D", 0}, {"E", 5},
                                                 {"F", 2147483647}, {"G", 12}, {"missing", 5}};
    for (const auto& [key, value] : cases) EXPECT_EQ(profile::getInt(file_, "S", key, 5), value) << key;
}

TEST_F(Profile, GetSectionGivesEntriesInFileOrder) {
    put("[S]\r\n  a = 1 \r\n\r\n; note\r\nb=x=y\r\nbare\r\nq=\"kept\"\r\nlong=" + std::string(5000, 'v') +
        "\r\n[T]\r\nc=3\r\n");
    // Blanks around '=' are trimmed, blank and comment lines are dropped, bare lines and quotes
    // are kept, and the 5000-byte value is not cut.
    EXPECT_EQ(profile::getSection(file_, "s"),
              (std::vector<std::string>{"a=1", "b=x=y", "bare", "q=\"kept\"", "long=" + std::string(5000, 'v')}));
    EXPECT_TRUE(profile::getSection(file_, "missing").empty());
    EXPECT_TRUE(profile::getSection((dir_ / "none.ini").string(), "S").empty());
}

TEST_F(Profile, WriteCreatesFileSectionAndKeyWithCrLf) {
    std::string file = (dir_ / "new.ini").string();
    ASSERT_TRUE(profile::writeString(file, "Setup", "Speed", "115200"));
    ASSERT_TRUE(profile::writeString(file, "Setup", "Port", "3"));
    ASSERT_TRUE(profile::writeString(file, "Other", "Key", ""));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    // A new file gets sections in the order they are first written, CRLF ends, and "Key=" for an
    // empty value.
    EXPECT_EQ(os.str(), "[Setup]\r\nSpeed=115200\r\nPort=3\r\n[Other]\r\nKey=\r\n");
}

TEST_F(Profile, WriteKeepsEveryOtherLineByteForByte) {
    const std::string before =
        "\xEF\xBB\xBF; settings of the station\n"
        "[Setup]\n"
        "  Speed = 9600   ; old\n"
        "# odd line\n"
        "Name=\"a b\"\n"
        "\n"
        "; trailing comment of Setup\n"
        "[Empty]\n"
        "[Last]\n"
        "x=1";
    put(before);
    // The indent and " = " stay while the old value and its trailing comment are replaced.
    ASSERT_TRUE(profile::writeString(file_, "SETUP", "speed", "115200"));  // replaces the value only
    // The new key goes after the last entry, ahead of the blank line and comment that end the
    // section.
    ASSERT_TRUE(profile::writeString(file_, "Setup", "New", "v"));         // behind the last entry
    ASSERT_TRUE(profile::writeString(file_, "empty", "K", "1"));           // into an empty section
    // The last line gets an LF end first, matching the file's style.
    ASSERT_TRUE(profile::writeString(file_, "Last", "y", "2"));            // behind a line without end
    ASSERT_TRUE(profile::writeString(file_, "Added", "z", "3"));           // a new section at the end
    EXPECT_EQ(content(),
              "\xEF\xBB\xBF; settings of the station\n"
              "[Setup]\n"
              "  Speed = 115200\n"
              "# odd line\n"
              "Name=\"a b\"\n"
              "New=v\n"
              "\n"
              "; trailing comment of Setup\n"
              "[Empty]\n"
              "K=1\n"
              "[Last]\n"
              "x=1\n"
              "y=2\n"
              "[Added]\n"
              "z=3\n");
}

TEST_F(Profile, WriteKeepsCrLfStyleAndDeleteRemovesTheKey) {
    put("[S]\r\na=1\r\nb=2\r\nA=dup\r\n[T]\r\nb=3\r\n");
    ASSERT_TRUE(profile::writeString(file_, "S", "c", "4"));
    // Every matching key is removed, both "a=1" and "A=dup", while the "c=4" written above stays
    // after them.
    ASSERT_TRUE(profile::deleteKey(file_, "s", "A"));
    EXPECT_EQ(content(), "[S]\r\nb=2\r\nc=4\r\n[T]\r\nb=3\r\n");
    // Deleting a missing key or section still succeeds and leaves the file unchanged.
    ASSERT_TRUE(profile::deleteKey(file_, "S", "missing"));
    ASSERT_TRUE(profile::deleteKey(file_, "Missing", "b"));
    EXPECT_EQ(content(), "[S]\r\nb=2\r\nc=4\r\n[T]\r\nb=3\r\n");
    // "t" matches the existing "[T]", so only "U" is appended, with the file's CRLF.
    ASSERT_TRUE(profile::createSection(file_, "t"));
    ASSERT_TRUE(profile::createSection(file_, "U"));
    EXPECT_EQ(content(), "[S]\r\nb=2\r\nc=4\r\n[T]\r\nb=3\r\n[U]\r\n");
}

TEST_F(Profile, WritesThatWouldBreakTheFileAreRefused) {
    put("[S]\r\na=1\r\n");
    const std::string before = content();
    // Each entry would add a line, a separator, a bracket, a comment start, an empty name or a NUL
    // byte, and each is refused without touching the file.
    const std::tuple<std::string, std::string, std::string> bad[] = {
        {"S", "a", "1\r\nb=2"}, {"S", "a\nb", "1"}, {"S", "a=b", "1"}, {"S", "[a", "1"}, {"S", ";a", "1"},
        {"S", "", "1"},         {"S]", "a", "1"},   {"", "a", "1"},     {"S\n[T", "a", "1"},
        {"S", "a", std::string("x\0y", 3)},
    };
    for (const auto& [section, key, value] : bad) EXPECT_FALSE(profile::writeString(file_, section, key, value)) << key;
    EXPECT_EQ(content(), before);
    EXPECT_FALSE(profile::writeString("", "S", "a", "1"));
}

TEST_F(Profile, WriteReplacesTheFileWholeAndKeepsItsMode) {
    put("[S]\na=1\n");
    ::chmod(file_.c_str(), 0640);
    ASSERT_TRUE(profile::writeString(file_, "S", "a", "2"));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The file is replaced whole, yet the replacement gets the old file's 0640 mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // A write through a symbolic link changes the file it points to and keeps the link.
    fs::path link = dir_ / "link.ini";
    fs::create_symlink(file_, link);
    // The write goes to the link's target, so the link stays a link and the target gains b=3.
    ASSERT_TRUE(profile::writeString(link.string(), "S", "b", "3"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(content(), "[S]\na=2\nb=3\n");
}

TEST_F(Profile, WriteFailsWhereTheFileCannotBeWritten) {
    put("not a folder");
    std::string below = file_ + "/x.ini";  // a path through a regular file
    errno = 0;
    EXPECT_FALSE(profile::writeString(below, "S", "a", "1"));
    // The failure leaves errno set for the caller.
    EXPECT_NE(errno, 0);
    // A missing parent folder is not created.
    EXPECT_FALSE(profile::writeString((dir_ / "missing" / "x.ini").string(), "S", "a", "1"));
    // A folder in place of the file is not read as an empty file and then replaced.
    fs::create_directories(dir_ / "isdir.ini");
    EXPECT_FALSE(profile::writeString((dir_ / "isdir.ini").string(), "S", "a", "1"));
    EXPECT_TRUE(fs::is_directory(dir_ / "isdir.ini"));
}

}  // namespace

namespace {

// Writers on several threads update one file: no update is lost.
class ProfileThreaded : public Profile {};

TEST_F(ProfileThreaded, ConcurrentWritesToOneFileLoseNothing) {
    // Eight threads each write 25 keys, split over S0 and S1 by thread parity. Every write
    // rewrites the whole file, so all 200 keys are read back to show that no writer's update was
    // overwritten.
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k)
                EXPECT_TRUE(profile::writeString(file_, "S" + std::to_string(t % 2), "k" + std::to_string(t) + "_" +
                                                 std::to_string(k), std::to_string(k)));
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(profile::getInt(file_, "S" + std::to_string(t % 2), "k" + std::to_string(t) + "_" + std::to_string(k),
                                      -1),
                      k);
}

}  // namespace
