/*
 * Checks IniFile, the reader and writer of INI files, together with the registry helpers declared
 * beside it. Each test works in a fresh folder and points POS_VKR_STATE at a "state" folder inside
 * it, where the registry helpers keep registry.ini. put writes a file and binds ini_ to it;
 * content reads it back byte for byte. The expectations fix the rules: sections and keys match
 * without regard to case, readString trims and cuts to 259 bytes on a character boundary, numbers
 * ignore the user's locale, and writes keep comments, blank lines and untouched keys.
 */
#include "kit/ini_file.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/kit/scoped_work_dir.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

class IniFileTest : public ::testing::Test {
protected:
    // Set before every test so each registry write lands inside this test's folder, and removed
    // afterwards.
    void SetUp() override { ::setenv("POS_VKR_STATE", (dir_ / "state").c_str(), 1); }
    void TearDown() override { ::unsetenv("POS_VKR_STATE"); }
    // An ASSERT in a void helper returns only from the helper; the calling test goes on after a
    // failure.
    void put(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        ASSERT_TRUE(ini_.setFile(path_));
    }
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

    ScopedWorkDir work_{"ini_file"};
    const fs::path dir_ = work_.path();
    // Built from dir_, so dir_ must be declared before it to be initialised first.
    const std::string path_ = (dir_ / "POS_VKR.ini").string();
    IniFile ini_;
};

// setFile accepts only an existing regular file. Without a path, reads return defaults and writes
// return false; a refused path keeps the previous one and creates nothing.
TEST_F(IniFileTest, SetFileTakesOnlyReadableFiles) {
    EXPECT_FALSE(ini_.setFile((dir_ / "missing.ini").string()));
    EXPECT_EQ(ini_.readString("S", "k", "def"), "def");  // no path: defaults
    EXPECT_FALSE(ini_.writeString("S", "k", "v", true));  // and no writes
    EXPECT_TRUE(ini_.readSection("S").empty());

    put("[S]\r\nk=first\r\n");
    EXPECT_FALSE(ini_.setFile((dir_ / "missing.ini").string()));
    EXPECT_FALSE(ini_.setFile(dir_.string()));  // a folder is no file
    EXPECT_EQ(ini_.readString("S", "k", "def"), "first");  // the previous path stays
    EXPECT_FALSE(fs::exists(dir_ / "missing.ini"));
}

// readString trims key and value and returns at most 259 bytes; a UTF-8 character that would
// straddle the limit is dropped whole, so 258 z's plus a three-byte character give just the 258
// z's. A default is cut the same way. readStringList reads past 259 bytes: the 4094-byte item
// comes back whole, followed by an empty item.
TEST_F(IniFileTest, ReadsAreCaseInsensitiveTrimmedAndCut) {
    put("[Setup]\r\n"
        "  Port = 3 \r\n"
        "Long=" + std::string(300, 'x') + "\r\n"
        "Exact=" + std::string(259, 'y') + "\r\n"
        "Chinese=" + std::string(258, 'z') + "\xE4\xB8\xAD\r\n"
        "List=" + std::string(4094, 'a') + ",bcd\r\n");
    EXPECT_EQ(ini_.readString("SETUP", "port", ""), "3");
    EXPECT_EQ(ini_.readString("Setup", "Long", ""), std::string(259, 'x'));
    EXPECT_EQ(ini_.readString("Setup", "Exact", ""), std::string(259, 'y'));
    EXPECT_EQ(ini_.readString("Setup", "Chinese", ""), std::string(258, 'z'));  // never half a character
    EXPECT_EQ(ini_.readStringList("Setup", "List", {}), (Strings{std::string(4094, 'a'), ""}));
    EXPECT_EQ(ini_.readString("Setup", "Missing", std::string(300, 'd')), std::string(259, 'd'));
}

// Of the spellings tried, only "True", "true" and "1" read as true; "TRUE" and "yes" read as
// false, not as the default.
TEST_F(IniFileTest, TypedReads) {
    put("[S]\r\n"
        "b1=True\r\nb2=true\r\nb3=1\r\nb4=TRUE\r\nb5=yes\r\nb6=0\r\n"
        "i1=42\r\ni2=-5\r\ni3=0x10\r\ni4= 7abc\r\n"
        "l1=-9000000000\r\nl2=12abc\r\nl3=abc\r\n"
        "d1=0.5\r\nd2=-1.25e3\r\nd3=abc\r\n"
        "list=0D28, 1753,,0403\r\nempty=\r\n");
    const std::pair<const char*, bool> bools[] = {{"b1", true}, {"b2", true}, {"b3", true},
                                                  {"b4", false}, {"b5", false}, {"b6", false}};
    // Passing !value as the default proves each result came from the file.
    for (const auto& [key, value] : bools) EXPECT_EQ(ini_.readBool("S", key, !value), value) << key;
    EXPECT_TRUE(ini_.readBool("S", "missing", true));
    EXPECT_FALSE(ini_.readBool("S", "missing", false));

    // Numbers take a leading decimal prefix: "0x10" gives 0 and " 7abc" gives 7; the default
    // appears only for an absent key.
    const std::pair<const char*, int> ints[] = {{"i1", 42}, {"i2", -5}, {"i3", 0}, {"i4", 7}, {"missing", 11}};
    for (const auto& [key, value] : ints) EXPECT_EQ(ini_.readInt("S", key, 11), value) << key;

    // -9000000000 does not fit in 32 bits, so this passes only where long is 64 bits wide.
    EXPECT_EQ(ini_.readLong("S", "l1", 0), -9000000000L);
    EXPECT_EQ(ini_.readLong("S", "l2", 0), 12);
    // Unparsable text gives 0, not the default 5.
    EXPECT_EQ(ini_.readLong("S", "l3", 5), 0);
    EXPECT_EQ(ini_.readLong("S", "missing", -77), -77);

    EXPECT_DOUBLE_EQ(ini_.readDouble("S", "d1", 0), 0.5);
    EXPECT_DOUBLE_EQ(ini_.readDouble("S", "d2", 0), -1250.0);
    EXPECT_DOUBLE_EQ(ini_.readDouble("S", "d3", 3), 0.0);
    EXPECT_DOUBLE_EQ(ini_.readDouble("S", "missing", 2.5), 2.5);

    // Items are trimmed and empty items kept; an empty value gives an empty list rather than the
    // default.
    EXPECT_EQ(ini_.readStringList("S", "list", {}), (Strings{"0D28", "1753", "", "0403"}));
    EXPECT_EQ(ini_.readStringList("S", "empty", {"x"}), Strings{});
    EXPECT_EQ(ini_.readStringList("S", "missing", {"a", "b"}), (Strings{"a", "b"}));
}

// Under a decimal-comma locale, readDouble must still parse "1.5" and writeDouble still write
// "0.25" with a point.
TEST_F(IniFileTest, NumbersIgnoreTheUserLocale) {
    put("[S]\r\nd=1.5\r\n");
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    // A locale with a decimal comma, built for the test when the system has none installed.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        // localedef compiles de_DE into the test folder; LOCPATH points the C library there only
        // for the setlocale call.
        std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            ::setenv("LOCPATH", dir_.c_str(), 1);
            std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
            ::unsetenv("LOCPATH");
        }
    }
    // Without a comma locale the test would prove nothing, so it is skipped.
    if (*std::localeconv()->decimal_point != ',') GTEST_SKIP() << "no locale with a decimal comma";
    EXPECT_DOUBLE_EQ(ini_.readDouble("S", "d", 0), 1.5);
    EXPECT_TRUE(ini_.writeDouble("S", "w", 0.25, true));
    // Restored before content() so the remaining checks and later tests run in the saved locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_NE(content().find("w=0.25\r\n"), std::string::npos);
}

// With create=false a write changes only an existing key and otherwise returns false, leaving the
// file byte-identical. A found key is rewritten in place, keeping its spaces around "="; new keys
// follow the section's last key, ahead of the blank line, and a missing section is appended at the
// end. Doubles take the short form ("0.5", "1e+20").
TEST_F(IniFileTest, WritesKeepCommentsAndOtherKeys) {
    const std::string before =
        "; station settings\r\n"
        "[Setup]\r\n"
        "English = False\r\n"
        "; ports\r\n"
        "Baud=115200\r\n"
        "\r\n"
        "[Other]\r\n"
        "x=1\r\n";
    put(before);
    EXPECT_FALSE(ini_.writeString("Setup", "Missing", "v", false));  // no create: nothing changes
    EXPECT_FALSE(ini_.writeStringList("Setup", "Missing", {"a"}, false));
    EXPECT_EQ(content(), before);

    EXPECT_TRUE(ini_.writeBool("setup", "english", true, false));  // exists: written without create
    EXPECT_TRUE(ini_.writeInt("Setup", "Count", -3, true));
    EXPECT_TRUE(ini_.writeLong("Setup", "Big", 9000000000L, true));
    EXPECT_TRUE(ini_.writeDouble("Setup", "Half", 0.5, true));
    EXPECT_TRUE(ini_.writeDouble("Setup", "Huge", 1e20, true));
    EXPECT_TRUE(ini_.writeStringList("Setup", "Vids", {"0D28", "1753"}, true));
    EXPECT_TRUE(ini_.writeStringList("Setup", "None", {}, true));
    EXPECT_TRUE(ini_.writeString("New", "k", "v", true));
    EXPECT_EQ(content(),
              "; station settings\r\n"
              "[Setup]\r\n"
              "English = True\r\n"
              "; ports\r\n"
              "Baud=115200\r\n"
              "Count=-3\r\n"
              "Big=9000000000\r\n"
              "Half=0.5\r\n"
              "Huge=1e+20\r\n"
              "Vids=0D28,1753\r\n"
              "None=\r\n"
              "\r\n"
              "[Other]\r\n"
              "x=1\r\n"
              "[New]\r\n"
              "k=v\r\n");
}

// readSection finds its section without regard to case but keeps keys as written, so dup and Dup
// are separate; a repeated key keeps the last value. Keys and values are trimmed and not cut (6000
// bytes survive); comments, lines without "=" and the line a=b=c give no entry.
TEST_F(IniFileTest, ReadSectionRules) {
    put("[config]\r\n"
        "  English = True \r\n"
        "a=b=c\r\n"
        "empty=\r\n"
        "dup=first\r\n"
        "dup=last\r\n"
        "Dup=other case\r\n"
        "noequals\r\n"
        "; comment=1\r\n"
        "big=" + std::string(6000, 'v') + "\r\n"
        "[Setup]\r\n"
        "x=1\r\n");
    std::map<std::string, std::string> expected = {
        {"English", "True"}, {"empty", ""}, {"dup", "last"}, {"Dup", "other case"}, {"big", std::string(6000, 'v')}};
    EXPECT_EQ(ini_.readSection("CONFIG"), expected);
    EXPECT_TRUE(ini_.readSection("Missing").empty());
}

// The executable's extension is replaced by the given one, or ".ini" is appended when the file
// name has no dot; an empty extension returns the path itself.
TEST_F(IniFileTest, ModulePathTakesTheExtension) {
    std::string exe = platform::executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(getModulePathWithExt(""), exe);
    std::string name = fs::path(exe).filename().string();
    std::string base = name.find('.') == std::string::npos ? exe : exe.substr(0, exe.rfind('.'));
    EXPECT_EQ(getModulePathWithExt("ini"), base + ".ini");
}

// Only exactly eight characters, in either case, are accepted; each success writes a one-byte
// REG_BINARY value 01 named IgnoreHWSerNum plus the text under the usbflags key of
// HKEY_LOCAL_MACHINE, kept in state/registry.ini.
TEST_F(IniFileTest, SetIgnoreHWSerNumWritesTheRegistryStore) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\usbflags";
    EXPECT_TRUE(setIgnoreHWSerNum("0D28CCDD"));
    EXPECT_TRUE(setIgnoreHWSerNum("0d28ccdd"));
    EXPECT_FALSE(setIgnoreHWSerNum("0D28CCD"));
    EXPECT_FALSE(setIgnoreHWSerNum("0D28CCDDE"));
    EXPECT_FALSE(setIgnoreHWSerNum(""));

    platform::RegValue v;
    ASSERT_EQ(platform::regQueryValue(platform::RegRoot::LocalMachine, key, "IgnoreHWSerNum0D28CCDD", v),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(v.type, platform::REG_BINARY);
    EXPECT_EQ(v.data, std::vector<uint8_t>{0x01});
    // Value names are compared without regard to case, as in the registry, but the store keeps the
    // spelling of the first write; both writes land on one value.
    EXPECT_EQ(platform::regValueNames(platform::RegRoot::LocalMachine, key), Strings{"IgnoreHWSerNum0D28CCDD"});

    std::ifstream in(dir_ / "state" / "registry.ini", std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    EXPECT_EQ(os.str(), "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\usbflags]\r\n"
                        "IgnoreHWSerNum0D28CCDD=hex:01\r\n");
}

// In a fresh store the first write sets the spelling, lower case here.
TEST_F(IniFileTest, SetIgnoreHWSerNumLowerCaseSpelling) {
    EXPECT_TRUE(setIgnoreHWSerNum("0d28ccdd"));
    EXPECT_EQ(platform::regValueNames(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\usbflags"),
              Strings{"IgnoreHWSerNum0d28ccdd"});
}

// A state path below a regular file can't be created, so both helpers report failure.
TEST_F(IniFileTest, RegistryWritesFailOnAnUnwritableStore) {
    std::ofstream(dir_ / "file") << "x";
    ::setenv("POS_VKR_STATE", (dir_ / "file" / "state").c_str(), 1);
    EXPECT_FALSE(setIgnoreHWSerNum("0D28CCDD"));
    const uint8_t one = 1;
    EXPECT_FALSE(regWriteValue("HKEY_CURRENT_USER", "Software\\X", "v", platform::REG_BINARY, &one, 1));
}

// Root names match exactly: "HKEY_CURRENT_USER" selects CurrentUser, while the lower-case spelling
// lands in LocalMachine. DWORD bytes 4,3,2,1 read back as 0x01020304, little-endian, and a DWORD
// of 3 bytes is refused.
TEST_F(IniFileTest, RegWriteValueChoosesTheRootByName) {
    const uint8_t data[] = {4, 3, 2, 1};
    EXPECT_TRUE(regWriteValue("HKEY_CURRENT_USER", "Software\\X", "v", platform::REG_DWORD, data, 4));
    EXPECT_TRUE(regWriteValue("hkey_current_user", "Software\\Y", "v", platform::REG_DWORD, data, 4));  // -> HKLM
    platform::RegValue v;
    EXPECT_EQ(platform::regQueryValue(platform::RegRoot::CurrentUser, "Software\\X", "v", v), platform::ERROR_SUCCESS);
    EXPECT_EQ(v.dword(), 0x01020304u);
    EXPECT_EQ(platform::regQueryValue(platform::RegRoot::LocalMachine, "Software\\Y", "v", v), platform::ERROR_SUCCESS);
    EXPECT_FALSE(regWriteValue("HKEY_LOCAL_MACHINE", "K", "v", platform::REG_DWORD, data, 3));  // bad size
}

}  // namespace
