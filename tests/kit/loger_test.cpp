/*
 * Checks what the singleton Loger writes to its files: line format, level threshold, default and
 * per-port file names, hexdump layout, folder creation, stderr fallback and error texts. Each
 * LogerFile test runs in a temporary working folder of its own and re-registers the dated default
 * file there, so every relative path lands below that folder. Each test writes through log,
 * POS_LOG or hexdump, reads the file back and matches every line against a regex that starts with
 * kStamp. LogerTestAccess reads Loger's per-path mutex registry, so the threaded test can check
 * that simultaneous first writers of one path string share one mutex.
 */
#include "kit/loger.h"

#include "tests/kit/scoped_work_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// Reaches Loger's private per-path mutex registry; entries counts keys equal to the path string
// exactly as spelled, so two spellings of one file are two keys.
class LogerTestAccess {
public:
    static std::shared_ptr<std::mutex> mutexFor(const char* path) { return Loger::getInstance().getFileMutex(path); }
    static std::size_t entries(const std::string& path) { return Loger::getInstance().m_fileMutexes.count(path); }
};

namespace {

// The local date as eight digits, year then month then day, as used in the dated log file names;
// sixteen bytes hold it with room to spare.
std::string today() {
    time_t t = ::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// Reads the file in binary so line ends come back unchanged; a file that cannot be opened reads as
// an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// The lines of a log text, each with its line end.
std::vector<std::string> linesOf(const std::string& text) {
    // A last piece without a line end is kept as it is, so "a\nb" gives "a\n" and "b"; an empty
    // text gives no lines.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// The stamp each written line starts with: month-day, then hours, minutes, seconds and
// milliseconds.
const std::string kStamp = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)";

// The logger writes relative to the working folder: each test runs in a folder of its own.
class LogerFile : public ::testing::Test {
protected:
    // The fixture's members, and so work_, are built before SetUp runs, so "./Log" resolves inside
    // the temporary folder.
    void SetUp() override {
        // Re-register the default file so that its folder exists below this working folder.
        Loger::getInstance().setLogFile(("./Log/" + today() + ".log").c_str());
    }
    ScopedWorkDir work_{"loger"};
};

TEST_F(LogerFile, DefaultFileIsDatedInLogFolder) {
    // getLogFile gives back the path as it was registered, and registering it made the Log folder.
    EXPECT_EQ(Loger::getInstance().getLogFile(), "./Log/" + today() + ".log");
    EXPECT_TRUE(fs::is_directory("Log"));
    EXPECT_TRUE(POS_LOG(LOG_INFO, "[COM%d] %s %d\n", 3, "CDownloadThread::OnDownLoad", 7));
    EXPECT_TRUE(std::regex_match(readFile("Log/" + today() + ".log"),
                                 std::regex(kStamp + R"( \[I\] \[COM3\] CDownloadThread::OnDownLoad 7\n)")));
}

TEST_F(LogerFile, LevelTagsAndThreshold) {
    // Pairs of level and expected tag: 0 to 5 each get their own tag, and every negative level is
    // tagged like 5.
    const std::pair<int, const char*> written[] = {{0, "[C] "}, {1, "[E] "}, {2, "[W] "}, {3, "[I] "},
                                                   {4, "[D] "}, {5, "[V] "}, {-1, "[V] "}, {-100, "[V] "}};
    const char* file = "./Log/levels.log";
    for (const auto& [level, tag] : written) EXPECT_TRUE(Loger::getInstance().log(level, file, "level %d\n", level));
    // Levels above 5 are dropped, and log reports that by returning false.
    EXPECT_FALSE(Loger::getInstance().log(6, file, "dropped\n"));
    EXPECT_FALSE(Loger::getInstance().log(100, file, "dropped\n"));

    auto lines = linesOf(readFile("Log/levels.log"));
    // Exactly eight lines, so neither dropped call wrote anything.
    ASSERT_EQ(lines.size(), std::size(written));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Escapes the brackets so the tag matches literally, e.g. "[C] " becomes "\[C\] ".
        std::string tag = std::regex_replace(written[i].second, std::regex(R"([\[\]])"), R"(\$&)");
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + " " + tag + "level " +
                                                           std::to_string(written[i].first) + "\n")))
            << lines[i];
    }
    // The time stamp is the local time of the call.
    time_t t = ::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char monthDay[8];
    std::strftime(monthDay, sizeof monthDay, "%m-%d", &tm);
    // The stamp's first five characters are the local month and day of the call.
    EXPECT_EQ(lines[0].substr(0, 5), monthDay);
}

TEST_F(LogerFile, TextIsWrittenUnchangedAndLinesRunOnWithoutLineEnd) {
    const char* file = "./Log/raw.log";
    // No line end is added: the next entry's stamp follows "part one, " on the same line.
    Loger::getInstance().log(LOG_INFO, file, "part one, ");
    // Expected output: "%5.1f" of 2.25 gives "  2.2", 1L << 40 gives 1099511627776, and the "100%"
    // argument is copied as is, not read as a format.
    Loger::getInstance().log(LOG_ERROR, file, "%s|%5.1f|%ld\n", "\xE4\xB8\xAD\xE6\x96\x87 100%", 2.25, 1L << 40);
    EXPECT_TRUE(std::regex_match(
        readFile("Log/raw.log"),
        std::regex(kStamp + R"( \[I\] part one, )" + kStamp + " \\[E\\] \xE4\xB8\xAD\xE6\x96\x87 100%\\|  2\\.2\\|1099511627776\n")));
    // A long line is written whole.
    std::string big(100000, 'x');
    Loger::getInstance().log(LOG_INFO, file, "%s\n", big.c_str());
    EXPECT_NE(readFile("Log/raw.log").find(big + "\n"), std::string::npos);
}

TEST_F(LogerFile, NullOrEmptyFileWritesDateFileInWorkingFolder) {
    // A null or empty file name writes to the dated file directly in the working folder, not in
    // Log.
    EXPECT_TRUE(Loger::getInstance().log(LOG_INFO, nullptr, "null\n"));
    EXPECT_TRUE(Loger::getInstance().log(LOG_INFO, "", "empty\n"));
    auto lines = linesOf(readFile(today() + ".log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"( \[I\] null\n)")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + R"( \[I\] empty\n)")));
    EXPECT_FALSE(fs::exists("Log/" + today() + ".log"));
}

TEST_F(LogerFile, HexdumpTagsArePaddedOrCutTo14) {
    const unsigned char bytes[] = {0xAA, 0x55, 0x01};
    // Per-port files are named "./Log/COM<n>_<date>.log".
    const std::string port = Loger::getPortLogFile(4);
    EXPECT_EQ(port, "./Log/COM4_" + today() + ".log");
    Loger& log = Loger::getInstance();
    log.hexdump(LOG_VERBOSE, port.c_str(), bytes, 3, "Read");
    log.hexdump(LOG_VERBOSE, port.c_str(), bytes, 1, "abc");
    log.hexdump(LOG_VERBOSE, port.c_str(), bytes, 2, "ABCDEFGHIJKLMNOPQRST");
    log.hexdump(LOG_VERBOSE, port.c_str(), bytes, 3, nullptr);
    log.hexdump(LOG_VERBOSE, port.c_str(), bytes, 3, "");
    auto lines = linesOf(readFile("Log/COM4_" + today() + ".log"));
    ASSERT_EQ(lines.size(), 5u);
    // Each byte becomes two uppercase hex digits and a space; the tag sits in brackets padded with
    // spaces or cut to 14 characters, a null tag drops the brackets, and an empty tag gives 14
    // spaces.
    const char* expected[] = {
        R"(\[Read          \]Loger::hexdump:AA 55 01 \n)",
        R"(\[abc           \]Loger::hexdump:AA \n)",
        R"(\[ABCDEFGHIJKLMN\]Loger::hexdump:AA 55 \n)",
        R"(Loger::hexdump:AA 55 01 \n)",
        R"(\[              \]Loger::hexdump:AA 55 01 \n)",
    };
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + R"( \[V\] )" + expected[i]))) << lines[i];
}

TEST_F(LogerFile, HexdumpOfNothingWritesNothing) {
    const unsigned char bytes[] = {0x01};
    Loger& log = Loger::getInstance();
    // A zero or negative count, a null buffer, or a level above the threshold all leave the file
    // uncreated.
    log.hexdump(LOG_VERBOSE, "./Log/none.log", bytes, 0, "Read");
    log.hexdump(LOG_VERBOSE, "./Log/none.log", bytes, -5, "Read");
    log.hexdump(LOG_VERBOSE, "./Log/none.log", nullptr, 3, "Read");
    log.hexdump(6, "./Log/none.log", bytes, 1, "Read");  // above the threshold
    EXPECT_FALSE(fs::exists("Log/none.log"));
}

TEST_F(LogerFile, UnopenableFileGoesToStderrAndLogStillReturnsTrue) {
    fs::remove_all("Log");  // the folder is not created again
    ::testing::internal::CaptureStderr();
    // With the Log folder gone the open fails: the entry goes to stderr, followed by a "logprintf
    // error" line naming the path and the system error text, and the call still returns true.
    bool ok = POS_LOG(LOG_ERROR, "open %s failed\n", "COM9");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(fs::exists("Log"));
    EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + R"( \[E\]  open COM9 failed\n)" +
                                                 "logprintf error : fopen \\./Log/" + today() +
                                                 "\\.log error : No such file or directory\n")))
        << err;
}

TEST_F(LogerFile, FolderOfANewPathIsCreatedOnce) {
    // The first write to a new path creates its missing folders.
    EXPECT_TRUE(Loger::getInstance().log(LOG_INFO, "./Log/sub/deeper/x.log", "x\n"));
    EXPECT_TRUE(fs::exists("Log/sub/deeper/x.log"));
    fs::remove_all("Log/sub");
    ::testing::internal::CaptureStderr();
    // After its folders are removed, a second write to the same path fails to open, reports on
    // stderr and does not create them again.
    EXPECT_TRUE(Loger::getInstance().log(LOG_INFO, "./Log/sub/deeper/x.log", "y\n"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("logprintf error"), std::string::npos);
    EXPECT_FALSE(fs::exists("Log/sub"));
}

TEST(Loger, SystemErrorTexts) {
    EXPECT_EQ(Loger::getSystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(Loger::getSystemErrorText(EACCES), "Permission denied");
    // Unknown codes, including one that does not fit in an int, give an empty text.
    EXPECT_EQ(Loger::getSystemErrorText(99999), "");
    EXPECT_EQ(Loger::getSystemErrorText(0xFFFFFFFFu), "");
}

// Several threads start writing one new file at the same moment: one mutex is registered for the
// path, and every line arrives whole. Half of the threads name the file differently (a second
// mutex): their lines must not mix either.
class LogerThreaded : public LogerFile {};

TEST_F(LogerThreaded, WritersOfOneNewFileGetWholeLinesAndOneMutex) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const char* path = "./Log/threaded.log";
    // Names the same file through a different string, so it is a second registry key.
    const char* otherSpelling = "Log//threaded.log";
    // The path must not be registered yet, so the threads race to register it first.
    ASSERT_EQ(LogerTestAccess::entries(path), 0u);

    // Every thread waits at the latch, then all ask for the mutex at once.
    std::latch start(kThreads);
    std::vector<std::shared_ptr<std::mutex>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* file = t % 2 ? otherSpelling : path;
            start.arrive_and_wait();
            seen[t] = LogerTestAccess::mutexFor(file);
            // Each thread's body has its own length and letter, so a mixed line fails the regex or
            // the body check.
            std::string body(300 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) Loger::getInstance().log(LOG_INFO, file, "T%d %04d %s\n", t, i, body.c_str());
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(LogerTestAccess::entries(path), 1u);
    EXPECT_EQ(LogerTestAccess::entries(otherSpelling), 1u);
    // Even threads share thread 0's mutex, odd threads share thread 1's.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[t % 2]) << t;
    EXPECT_NE(seen[0], seen[1]);

    auto lines = linesOf(readFile("Log/threaded.log"));
    // 8 threads times 200 lines gives 1600 whole lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    const std::regex form(kStamp + R"( \[I\] T(\d) (\d{4}) ([a-h]+)\n)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 60);
        int t = std::stoi(m[1]);
        // next holds, per thread, the line number expected next, so each thread's lines must
        // appear in the order it wrote them.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
        EXPECT_EQ(m[3].str(), std::string(300 + t, static_cast<char>('a' + t)));
    }
}

}  // namespace
