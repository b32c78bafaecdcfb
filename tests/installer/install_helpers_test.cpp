/*
 * Tests the installer's day-file debug log, its system error texts, the recursive collection of
 * files by extension, and the byte comparison of two files. Each fixture runs in a fresh temporary
 * working folder from TempDirTest, so the relative log and data files that tests name are created
 * there. The debug log tests swap the log's clock pointer for a fixed clock in SetUp and restore
 * it in TearDown, which makes every time stamp and day-file name predictable.
 */
#include "installer/debug_log.h"
#include "installer/install_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/loger.h"
#include "tests/installer/installer_test_util.h"

namespace fs = std::filesystem;

namespace {

// The time that FixedNow reports; tests change it to make lines fall on other days.
std::time_t g_now = 0;
std::time_t FixedNow()
{
    return g_now;
}

// Builds a local time for mktime: tm_year counts from 1900, tm_mon counts from 0, and tm_isdst of
// -1 lets mktime decide on daylight saving, so the log prints back the same wall-clock fields.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class DebugLogTest : public installer_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The previous clock is kept so that TearDown can restore it for later tests.
        m_savedClock = g_pfnDebugLogNow;
        g_pfnDebugLogNow = FixedNow;
        g_now = LocalTime(2024, 3, 5, 6, 7, 8);
    }
    void TearDown() override
    {
        g_pfnDebugLogNow = m_savedClock;
        TempDirTest::TearDown();
    }
    std::time_t (*m_savedClock)() = nullptr;
};

TEST_F(DebugLogTest, LinesTagsAndThreshold)
{
    CDebugLog log;
    // A new log starts with threshold 4, so levels 0 through 4 are written and level 5 is not.
    EXPECT_EQ(log.GetLevel(), 4);
    struct Case {
        int level;
        bool written;
        const char* tag;
    } cases[] = {
        {0, true, "[FATAL]   "}, {1, true, "[ERROR]   "}, {2, true, "[WARNING] "},
        {3, true, "[INFO]    "}, {4, true, "[DEBUG]   "}, {5, false, ""},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(log.Log(c.level, nullptr, "line %d\r\n", c.level), c.written);
        if (c.written)
            expected += std::string("2024-03-05 06:07:08 ") + c.tag + "line " + std::to_string(c.level) + "\r\n";
        // Every tag is padded to 10 characters, so the text always starts 30 bytes into a line,
        // after the 20-byte stamp.
        EXPECT_EQ(std::string(c.tag).size(), c.written ? 10u : 0u);
    }
    EXPECT_EQ(installer_test::ReadFile("20240305.log"), expected);

    // the threshold compares signed: below 0 nothing is written
    log.SetLevel(-1);
    EXPECT_FALSE(log.Log(0, nullptr, "x"));
    // With threshold 9, level 7 is written and tagged like level 4; a named file is used as given,
    // with no date in its name.
    log.SetLevel(9);
    EXPECT_TRUE(log.Log(7, "named.log", "%s", "seven"));
    EXPECT_EQ(installer_test::ReadFile("named.log"), "2024-03-05 06:07:08 [DEBUG]   seven");
}

TEST_F(DebugLogTest, DayFilesFollowTheDateOfEachLine)
{
    CDebugLog log;
    g_now = LocalTime(2024, 12, 31, 23, 59, 59);
    EXPECT_TRUE(log.Log(1, nullptr, "a\n"));
    g_now = LocalTime(2025, 1, 1, 0, 0, 1);
    // An empty file name picks the day file, just as a null one does. The day comes from each
    // line's own stamp, so the change of year splits the two lines across two files.
    EXPECT_TRUE(log.Log(1, "", "b\n"));
    EXPECT_EQ(installer_test::ReadFile("20241231.log"), "2024-12-31 23:59:59 [ERROR]   a\n");
    EXPECT_EQ(installer_test::ReadFile("20250101.log"), "2025-01-01 00:00:01 [ERROR]   b\n");
}

TEST_F(DebugLogTest, UnwritableFileGoesToStandardError)
{
    CDebugLog log;
    testing::internal::CaptureStderr();
    // The folder does not exist, so the open fails and the call returns false; the formatted line
    // goes to standard error, followed by the open error and the system's reason.
    EXPECT_FALSE(log.Log(1, "no/such/folder/x.log", "text %d\r\n", 42));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "2024-03-05 06:07:08 [ERROR]    text 42\r\nlogprintf error : fopen no/such/folder/x.log error : "
              "No such file or directory\n");
}

TEST(InstallHelpersTest, ErrorTexts)
{
    // Known numbers give the system text. For unknown numbers FormatSystemMessage gives an empty
    // string, and GetErrorDescription falls back to a fixed text that shows the number as a signed
    // value, so 0xE000020B appears as -536870389.
    EXPECT_EQ(FormatSystemMessage(2), "No such file or directory");
    EXPECT_EQ(GetErrorDescription(2), "No such file or directory");
    EXPECT_EQ(FormatSystemMessage(99999), "");
    EXPECT_EQ(GetErrorDescription(99999), "找不到错误号99999对应的错误描述！");
    EXPECT_EQ(FormatSystemMessage(0xE000020B), "");
    EXPECT_EQ(GetErrorDescription(0xE000020B), "找不到错误号-536870389对应的错误描述！");
    EXPECT_EQ(GetOSVersionName(), "");
}

class CollectFilesTest : public installer_test::TempDirTest {};

TEST_F(CollectFilesTest, ExtensionsAreCaseSensitiveAndFoldersRecursed)
{
    const std::string root = (Dir() / "inf").string();
    installer_test::WriteFile(root + "/a.inf", "a");
    installer_test::WriteFile(root + "/A.INF", "A");
    installer_test::WriteFile(root + "/noext", "n");
    installer_test::WriteFile(root + "/dir.inf/file", "f");
    installer_test::WriteFile(root + "/sub/deeper/b.inf", "b");
    // The link points back at root; because linked folders are not followed, the walk ends and
    // nothing under loop is collected.
    fs::create_directory_symlink(root, root + "/loop");   // a symlinked folder is not followed

    InfFileMap map;
    // Entries already in the map are kept; collection only adds to it.
    map["/kept/before.inf"] = {};
    EXPECT_TRUE(CollectFilesByExt(root, map, "inf"));
    std::string keys;
    for (const auto& [path, time] : map)
        keys += path + ";";
    // Only names ending in ".inf" with exactly that case are kept, so A.INF, noext and the folder
    // dir.inf are left out, while sub/deeper is searched; the keys come out in sorted order.
    EXPECT_EQ(keys, "/kept/before.inf;" + root + "/a.inf;" + root + "/sub/deeper/b.inf;");
    EXPECT_EQ(map[root + "/a.inf"], fs::last_write_time(root + "/a.inf"));

    InfFileMap all;
    // An empty extension takes every file, and the trailing slash on root still gives keys such as
    // root + "/a.inf".
    EXPECT_TRUE(CollectFilesByExt(root + "/", all, ""));
    keys.clear();
    for (const auto& [path, time] : all)
        keys += path.substr(root.size()) + ";";
    EXPECT_EQ(keys, "/A.INF;/a.inf;/dir.inf/file;/noext;/sub/deeper/b.inf;");

    InfFileMap none;
    // A missing folder is not a failure: the call returns true and adds nothing.
    EXPECT_TRUE(CollectFilesByExt(root + "/missing", none, "inf"));
    EXPECT_TRUE(none.empty());
}

class CompareFilesTest : public installer_test::TempDirTest {};

TEST_F(CompareFilesTest, Contents)
{
    // A 2053-byte pair that differs only in its last byte checks that the comparison reads to the
    // end of a long file.
    std::string big(2053, 'x');
    std::string bigOther = big;
    bigOther.back() = 'y';
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {big, big, true},
        {big, bigOther, false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    // The cases include embedded NUL bytes, so files compare by bytes and length, not as C
    // strings; a difference in length alone makes them unequal.
    for (const Case& c : cases) {
        installer_test::WriteFile("a.bin", c.a);
        installer_test::WriteFile("b.bin", c.b);
        EXPECT_EQ(CompareFileContents("a.bin", "b.bin"), c.equal) << c.a.size() << " " << c.b.size();
    }
    // A file that cannot be opened makes the result unequal, whichever argument it is.
    EXPECT_FALSE(CompareFileContents("missing.bin", "b.bin"));
    EXPECT_FALSE(CompareFileContents("a.bin", "missing.bin"));
    // the open failure is logged through the process-wide logger
    EXPECT_NE(installer_test::ReadFile(Loger::getInstance().getLogFile()).find("ERROR: Open File missing.bin Failed"),
              std::string::npos);
}

} // namespace
