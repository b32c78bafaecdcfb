/*
 * Checks Configer, a settings store that ties program variables to keys of config.ini and keeps
 * the entries of its current section as text in m_values. Each test writes config.ini into a fresh
 * working folder, builds the store, switches m_section to "Setup", then drives bind, load and save
 * and compares the file byte for byte. The expectations fix the order of work: bind fills a
 * variable at once, load refills the bindings, and save writes bound values before entries.
 * Destroying the store saves once more, but only entries, and only when something changed after
 * the last save.
 */
#include "kit/configer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/kit/scoped_work_dir.h"

namespace {

namespace fs = std::filesystem;

// Binary mode hands the "\r\n" line ends to the string unchanged; a missing file yields an empty
// string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file with the given bytes, so each test starts from exactly the text it
// passes.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs each test in a fresh working folder, since the store looks for
// "config.ini" there.
class ConfigerTest : public ::testing::Test {
protected:
    // The settings file of start-up: "config.ini" here, loaded while the
    // section is "config", then the section "Setup".
    std::unique_ptr<Configer> startUp(const std::string& fileText) {
        // The file must exist before the store is built, because construction reads it while the
        // section is still "config" and puts those entries into m_values.
        writeText(m_dir / "config.ini", fileText);
        auto store = std::make_unique<Configer>();
        // Switching the section only after construction keeps the "config" entries in m_values, so
        // a later save writes them under "Setup".
        store->m_section = "Setup";
        return store;
    }
    std::string file() const { return readText(m_dir / "config.ini"); }

    // Declared before m_dir because members are initialised in declaration order and m_dir copies
    // this folder's path.
    ScopedWorkDir m_workDir{"configer_test"};
    const fs::path m_dir = m_workDir.path();
};

// bind reads its key at once: a present key wins (SuperUser=1), an absent one takes the default
// given to bind. load then refills the bindings, and for absent keys uses the kind's own empty
// value (false, 0, "" or an empty list), not the bind default.
TEST_F(ConfigerTest, BindTakesItsDefaultButLoadTheKindsDefault) {
    auto store = startUp("[Setup]\r\nSuperUser=1\r\n");
    bool english = false;
    int verify = 0, superUser = 0;
    std::string scaFile;
    std::vector<std::string> vid;
    store->bind("Setup", "English", &english, true);
    store->bind("Setup", "VerifyApp", &verify, 1);
    store->bind("Setup", "SuperUser", &superUser, 0);
    store->bind("Setup", "ScaFile", &scaFile, "none");
    store->bind("Setup", "vid", &vid, {"0D28", "1753"});
    EXPECT_TRUE(english);
    EXPECT_EQ(verify, 1);
    EXPECT_EQ(superUser, 1);
    EXPECT_EQ(scaFile, "none");
    EXPECT_EQ(vid, (std::vector<std::string>{"0D28", "1753"}));
    EXPECT_TRUE(file().find("English") == std::string::npos) << "binding writes nothing";

    store->load();
    EXPECT_FALSE(english);
    EXPECT_EQ(verify, 0);
    EXPECT_EQ(superUser, 1);
    EXPECT_EQ(scaFile, "");
    EXPECT_TRUE(vid.empty());
}

// m_values holds a=1 from "config"; saving under "Setup" appends it after the existing English
// line, so both sections end up with the entry.
TEST_F(ConfigerTest, EntriesOfSectionConfigAreWrittenIntoSetup) {
    auto store = startUp("[config]\r\na=1\r\n[Setup]\r\nEnglish=True\r\n");
    EXPECT_EQ((store->m_values), (std::map<std::string, std::string>{{"a", "1"}}));
    store->m_values["English"] = "True";  // as start-up does
    store->save(false);
    EXPECT_EQ(file(), "[config]\r\na=1\r\n[Setup]\r\nEnglish=True\r\na=1\r\n");
}

// Expected order: Setup's bound keys in bind order (b, a, list), then m_values sorted by key (c
// before z); the binding to "Other" is appended after that section's own x=1.
TEST_F(ConfigerTest, SaveWritesBindingsInBindOrderThenEntriesInKeyOrder) {
    auto store = startUp("[Setup]\r\n[Other]\r\nx=1\r\n");
    store->load();  // now the entries of "Setup": none
    int b = 2;
    bool a = true;
    std::vector<std::string> list;
    int other = 0;
    store->bind("Setup", "b", &b, 0);
    store->bind("Setup", "a", &a, false);
    store->bind("Setup", "list", &list, {});
    store->bind("Other", "k", &other, 0);
    b = 7;  // changed after binding: the new value is saved
    a = true;
    list = {"0D28", "1753", "0403"};
    other = 5;
    store->m_values["z"] = "last";
    store->m_values["c"] = "third";
    store->save(false);

    EXPECT_EQ(file(),
              "[Setup]\r\nb=7\r\na=True\r\nlist=0D28,1753,0403\r\nc=third\r\nz=last\r\n"
              "[Other]\r\nx=1\r\nk=5\r\n");
    // A binding to another section never enters the entries.
    EXPECT_EQ(store->m_values.count("k"), 0u);
    // Saving also copies each Setup binding's text into m_values in the form written: bools as
    // "True", ints in decimal.
    EXPECT_EQ(store->m_values["b"], "7");
    EXPECT_EQ(store->m_values["a"], "True");
}

// Items are trimmed on read, so "0D28 , 1753,  0403" gives three clean items, and save rewrites
// the line joined with bare commas.
TEST_F(ConfigerTest, BoundListIsWrittenJoinedWithoutBlanks) {
    auto store = startUp("[Setup]\r\nvid=0D28 , 1753,  0403\r\n");
    std::vector<std::string> vid;
    store->bind("Setup", "vid", &vid, {});
    EXPECT_EQ(vid, (std::vector<std::string>{"0D28", "1753", "0403"}));
    store->save(false);
    EXPECT_EQ(file(), "[Setup]\r\nvid=0D28,1753,0403\r\n");
}

// save(true) writes only m_values: AutoPolling keeps the file's 0 although the bound variable now
// holds 1.
TEST_F(ConfigerTest, SaveSectionOnlyWritesTheEntriesAndNoBinding) {
    auto store = startUp("[Setup]\r\nAutoPolling=0\r\n");
    int autoPolling = 0;
    store->bind("Setup", "AutoPolling", &autoPolling, 0);
    autoPolling = 1;
    store->m_values["English"] = "False";
    store->save(true);
    EXPECT_EQ(file(), "[Setup]\r\nAutoPolling=0\r\nEnglish=False\r\n");
}

// m_values orders keys byte-wise, but the INI layer treats both spellings as one key, so a single
// line remains holding the value written last.
TEST_F(ConfigerTest, KeysDifferingOnlyInCaseAreOneKeyAndTheByteWiseLaterWins) {
    auto store = startUp("[Setup]\r\n");
    store->m_values["English"] = "True";
    store->m_values["english"] = "False";  // 'e' sorts after 'E': written last
    store->save(true);
    IniFile ini;
    ASSERT_TRUE(ini.setFile("config.ini"));
    EXPECT_EQ(ini.readString("Setup", "ENGLISH", ""), "False");
    EXPECT_EQ(ini.readSection("Setup").size(), 1u);
}

// m_bindings is filled by hand; the fourth field is the buffer size for CFG_CHARS, so "abcdef"
// into 4 bytes keeps "abc" and a NUL, and a size of 0 leaves the buffer untouched.
TEST_F(ConfigerTest, KindsWithoutBindOperationLoadAndSave) {
    auto store = startUp(
        "[Setup]\r\nd=0.5\r\nf=2.25\r\nl=-12\r\ns=text\r\nc4=abcdef\r\nc0=abc\r\nu=\xe4\xb8\xad\xe6\x96\x87\r\n");
    // The current numeric locale is saved so it can be put back after the decimal-comma locale,
    // when one is installed, has been tried.
    const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
    const std::string oldNumeric = numeric ? numeric : "C";
    // A user interface may set a locale with a decimal comma; texts stay "%f".
    const bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;

    double d = 1;
    float f = 1;
    long l = 1;
    std::string s = "x";
    char c4[4] = "zzz";
    char c0[1] = {'q'};
    char u[5];  // "中文" is 6 bytes: only "中" and a NUL fit
    store->m_bindings = {{"Setup", "d", &d, 0, CFG_DOUBLE},  {"Setup", "f", &f, 0, CFG_FLOAT},
                         {"Setup", "l", &l, 0, CFG_LONG},    {"Setup", "s", &s, 0, CFG_STRING},
                         {"Setup", "c4", c4, 4, CFG_CHARS},  {"Setup", "c0", c0, 0, CFG_CHARS},
                         {"Setup", "u", u, 5, CFG_CHARS}};
    store->load();
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(f, 2.25f);
    EXPECT_EQ(l, -12);
    EXPECT_EQ(s, "text");
    EXPECT_STREQ(c4, "abc");
    EXPECT_EQ(c0[0], 'q') << "a buffer of no bytes takes nothing";
    EXPECT_STREQ(u, "\xe4\xb8\xad");

    store->save(false);
    // Saving refreshes m_values from the bindings: 0.5 becomes "0.500000", 2.25 "2.250000", and
    // the char buffers give their cut texts.
    EXPECT_EQ(store->m_values["d"], "0.500000");
    EXPECT_EQ(store->m_values["f"], "2.250000");
    EXPECT_EQ(store->m_values["l"], "-12");
    EXPECT_EQ(store->m_values["c4"], "abc");
    EXPECT_EQ(store->m_values["c0"], "");
    EXPECT_EQ(file(),
              "[Setup]\r\nd=0.500000\r\nf=2.250000\r\nl=-12\r\ns=text\r\nc4=abc\r\nc0=\r\n"
              "u=\xe4\xb8\xad\r\n");
    // EXPECT checks never return early, so the locale is always put back here for later tests.
    std::setlocale(LC_NUMERIC, oldNumeric.c_str());
    if (!commaLocale) GTEST_LOG_(INFO) << "no de_DE locale here: the decimal comma case was not run";
}

// With no config.ini, bind still applies its default, and save creates no file: the folder stays
// empty.
TEST_F(ConfigerTest, WithoutSettingsFileReadsGiveDefaultsAndSavesWriteNothing) {
    Configer store;  // no config.ini in the working folder
    store.m_section = "Setup";
    int verify = 0;
    store.bind("Setup", "VerifyApp", &verify, 1);
    EXPECT_EQ(verify, 1);
    store.m_values["English"] = "False";
    store.save(false);
    EXPECT_TRUE(fs::is_empty(m_dir));
}

// After a save, destruction writes nothing unless something changed since, so the binding to the
// freed ScaFile is not written and the edit made outside survives.
TEST_F(ConfigerTest, ExitTimeSaveAfterTheCloseTimeSaveTouchesNothing) {
    auto store = startUp("[Setup]\r\n");
    auto scaFile = std::make_unique<std::string>();
    store->bind("Setup", "ScaFile", scaFile.get(), "");
    *scaFile = "/data/a.ini";
    store->m_values["English"] = "True";
    store->save(false);  // the close-time save
    EXPECT_EQ(file(), "[Setup]\r\nScaFile=/data/a.ini\r\nEnglish=True\r\n");

    // The window and its variables are gone, and someone edits the file.
    scaFile.reset();
    writeText(m_dir / "config.ini", "[Setup]\r\nEnglish=False\r\n");
    // Destroying the store runs its exit-time save.
    store.reset();  // the exit-time save
    EXPECT_EQ(file(), "[Setup]\r\nEnglish=False\r\n");
}

// A store never saved writes its entries on destruction under the current section, but no binding:
// bound=3 never appears.
TEST_F(ConfigerTest, ExitTimeSaveWritesEntriesChangedSinceTheLastSave) {
    auto store = startUp("[config]\r\na=1\r\n");
    int bound = 3;
    store->bind("Setup", "bound", &bound, 0);
    store->m_values["English"] = "False";
    store.reset();  // never saved: the entries, and no binding
    EXPECT_EQ(file(), "[config]\r\na=1\r\n[Setup]\r\nEnglish=False\r\na=1\r\n");
}

}  // namespace
