/*
 * Tests the registry emulation, which keeps keys and values in a text file named registry.ini
 * inside the folder given by the environment variable POS_VKR_STATE. Before each test the fixture
 * points that variable at a state folder inside a fresh temporary directory and clears it again
 * afterwards, so every test starts with no store file. store() reads the file back so a test can
 * compare its exact text. Key paths and value names are looked up without regard to case, while
 * root names must match exactly and the stored text keeps the spelling given at write time.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/profile.h"
#include "tests/kit/scoped_work_dir.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Key path used by several tests; the root is never part of the path and is always passed
// separately as a RegRoot.
const std::string kUsbFlags = "SYSTEM\\CurrentControlSet\\Control\\usbflags";

class Registry : public ::testing::Test {
protected:
    // The state folder itself is never created here, so a test can check that only a successful
    // write brings the store file into being.
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        ::setenv("POS_VKR_STATE", state_.c_str(), 1);
    }
    // Cleared so that later tests in the same process never resolve the store to a folder that
    // ScopedTempDir has already removed.
    void TearDown() override { ::unsetenv("POS_VKR_STATE"); }
    std::string store() const { return readWholeFile(state_ / "registry.ini"); }
    // Declaration order matters: dir_ and state_ are initialised from tmp_ in member order, so
    // tmp_ must come first or they would read it before it is constructed.
    ScopedTempDir tmp_{"registry"};
    const fs::path dir_ = tmp_.path();
    const fs::path state_ = dir_ / "state";
};

// Each root maps both ways, but only in its full upper-case spelling; lower case and short forms
// give std::nullopt.
TEST_F(Registry, RootNames) {
    const std::pair<const char*, RegRoot> roots[] = {
        {"HKEY_CLASSES_ROOT", RegRoot::ClassesRoot}, {"HKEY_CURRENT_USER", RegRoot::CurrentUser},
        {"HKEY_LOCAL_MACHINE", RegRoot::LocalMachine}, {"HKEY_USERS", RegRoot::Users},
        {"HKEY_CURRENT_CONFIG", RegRoot::CurrentConfig}};
    for (const auto& [name, root] : roots) {
        EXPECT_EQ(regRootFromName(name), root);
        EXPECT_STREQ(regRootName(root), name);
    }
    EXPECT_EQ(regRootFromName("hkey_local_machine"), std::nullopt);
    EXPECT_EQ(regRootFromName("HKLM"), std::nullopt);
}

TEST_F(Registry, TypedValuesRoundTripThroughTheStoreFile) {
    // Nothing exists before the first write, which creates both the folder and the file.
    EXPECT_FALSE(fs::exists(state_));
    const uint8_t bin[] = {0x00, 0x7F, 0xFF};
    ASSERT_EQ(regSetValue(RegRoot::LocalMachine, kUsbFlags, "IgnoreHWSerNum0D28CCDD", REG_BINARY, bin, 3), ERROR_SUCCESS);
    ASSERT_EQ(regSetDword(RegRoot::LocalMachine, "SOFTWARE\\Pos", "Count", 0xA1B2C3D4), ERROR_SUCCESS);
    ASSERT_EQ(regSetString(RegRoot::CurrentUser, "SOFTWARE\\Pos", "Text", "  a\\b\r\nc \"q\"  "), ERROR_SUCCESS);
    ASSERT_EQ(regSetString(RegRoot::LocalMachine, "SOFTWARE\\Pos", "", "default"), ERROR_SUCCESS);
    const uint8_t multi[] = {'a', 0, 'b', 0, 0};
    ASSERT_EQ(regSetValue(RegRoot::LocalMachine, "SOFTWARE\\Pos", "Multi", REG_MULTI_SZ, multi, 5), ERROR_SUCCESS);
    // A null pointer with length 0 is accepted and stored as an empty binary value; with a nonzero
    // length the same call is refused.
    ASSERT_EQ(regSetValue(RegRoot::LocalMachine, "SOFTWARE\\Pos", "Nothing", REG_BINARY, nullptr, 0), ERROR_SUCCESS);

    // Each key becomes a [ROOT\path] section in the order it was first written, and every line
    // ends in CR LF. Binary values become lower-case comma-separated hex, REG_MULTI_SZ uses
    // hex(7):, a DWORD is eight lower-case hex digits after dword:, and a string is quoted after
    // sz: with backslash, CR and LF escaped but inner quotes and outer spaces kept as given. The
    // empty default name is written as @.
    EXPECT_EQ(store(),
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\usbflags]\r\n"
              "IgnoreHWSerNum0D28CCDD=hex:00,7f,ff\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pos]\r\n"
              "Count=dword:a1b2c3d4\r\n"
              "@=\"sz:default\"\r\n"
              "Multi=hex(7):61,00,62,00,00\r\n"
              "Nothing=hex:\r\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\Pos]\r\n"
              "Text=\"sz:  a\\\\b\\r\\nc \"q\"  \"\r\n");

    RegValue v;
    // The value name is given in lower case here and still matches the one stored in mixed case.
    ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, kUsbFlags, "ignorehwsernum0d28ccdd", v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, REG_BINARY);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x00, 0x7F, 0xFF}));
    // text() is std::nullopt for a non-string type such as REG_BINARY.
    EXPECT_EQ(v.text(), std::nullopt);
    // The key path is matched without regard to case as well; v is reused and each successful
    // query overwrites it.
    ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, "software\\pos", "COUNT", v), ERROR_SUCCESS);
    EXPECT_EQ(v.dword(), 0xA1B2C3D4u);
    ASSERT_EQ(regQueryValue(RegRoot::CurrentUser, "SOFTWARE\\Pos", "Text", v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, REG_SZ);
    EXPECT_EQ(v.text(), "  a\\b\r\nc \"q\"  ");
    ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, "SOFTWARE\\Pos", "", v), ERROR_SUCCESS);
    EXPECT_EQ(v.text(), "default");
    ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, "SOFTWARE\\Pos", "Multi", v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, REG_MULTI_SZ);
    EXPECT_EQ(v.data.size(), 5u);
    ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, "SOFTWARE\\Pos", "Nothing", v), ERROR_SUCCESS);
    EXPECT_TRUE(v.data.empty());

    // The same path under another root is a different key.
    EXPECT_EQ(regQueryValue(RegRoot::CurrentUser, kUsbFlags, "IgnoreHWSerNum0D28CCDD", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regQueryValue(RegRoot::LocalMachine, kUsbFlags, "Missing", v), ERROR_FILE_NOT_FOUND);
    // Names come back in the order they were first written, with the default value listed as the
    // empty string.
    EXPECT_EQ(regValueNames(RegRoot::LocalMachine, "SOFTWARE\\Pos"),
              (std::vector<std::string>{"Count", "", "Multi", "Nothing"}));
}

TEST_F(Registry, SetReplacesAndDeleteRemovesOneValue) {
    ASSERT_EQ(regSetDword(RegRoot::LocalMachine, "K", "A", 1), ERROR_SUCCESS);
    ASSERT_EQ(regSetDword(RegRoot::LocalMachine, "K", "B", 2), ERROR_SUCCESS);
    // "a" matches the existing "A", so this replaces that value, type included, instead of adding
    // a third one.
    ASSERT_EQ(regSetString(RegRoot::LocalMachine, "K", "a", "now text"), ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, "K", "A", v), ERROR_SUCCESS);
    EXPECT_EQ(v.text(), "now text");
    EXPECT_EQ(regDeleteValue(RegRoot::LocalMachine, "K", "A"), ERROR_SUCCESS);
    // A second delete of the same name reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(regDeleteValue(RegRoot::LocalMachine, "K", "A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regQueryValue(RegRoot::LocalMachine, "K", "A", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regValueNames(RegRoot::LocalMachine, "K"), std::vector<std::string>{"B"});
}

TEST_F(Registry, CreateKeyMakesAnEmptyKey) {
    EXPECT_FALSE(regKeyExists(RegRoot::LocalMachine, "SOFTWARE\\New"));
    // Leading and trailing backslashes are dropped: the section written at the end of this test
    // has neither.
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "\\SOFTWARE\\New\\"), ERROR_SUCCESS);
    // Creating a key that already exists succeeds without adding a second section, and the first
    // spelling is kept.
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "software\\new"), ERROR_SUCCESS);  // opens it
    EXPECT_TRUE(regKeyExists(RegRoot::LocalMachine, "SOFTWARE\\New"));
    EXPECT_FALSE(regKeyExists(RegRoot::CurrentUser, "SOFTWARE\\New"));
    EXPECT_EQ(store(), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n");
    EXPECT_TRUE(regValueNames(RegRoot::LocalMachine, "SOFTWARE\\New").empty());
}

TEST_F(Registry, BadArgumentsAndBadStoredTextAreRefused) {
    const uint8_t two[] = {1, 2};
    // A REG_DWORD value must be exactly 4 bytes long.
    EXPECT_EQ(regSetValue(RegRoot::LocalMachine, "K", "D", REG_DWORD, two, 2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(regSetValue(RegRoot::LocalMachine, "K", "N", REG_BINARY, nullptr, 2), ERROR_INVALID_PARAMETER);
    // Refused names are those containing = or a newline, those starting with [ or ;, those with a
    // leading or trailing space, and a literal @, which the store uses for the default value.
    for (const char* name : {"a=b", "[a", ";a", " a", "a ", "a\nb", "@"})
        EXPECT_EQ(regSetDword(RegRoot::LocalMachine, "K", name, 1), ERROR_INVALID_PARAMETER) << name;
    // A ] in the key path is refused as well.
    EXPECT_EQ(regSetDword(RegRoot::LocalMachine, "K]x", "a", 1), ERROR_INVALID_PARAMETER);
    // None of the refused calls created the store file.
    EXPECT_FALSE(fs::exists(state_ / "registry.ini"));

    fs::create_directories(state_);
    // Lines end in LF only here; the key is still found, since each query below returns
    // ERROR_INVALID_DATA rather than ERROR_FILE_NOT_FOUND.
    std::ofstream(state_ / "registry.ini", std::ios::binary)
        << "[HKEY_LOCAL_MACHINE\\K]\nA=dword:xyz\nB=hex:0\nC=sz:bad\\q\nD=what\nE=hex(zz):00\n";
    RegValue v;
    // A non-hex DWORD, an odd number of hex digits, an unquoted string, a missing type prefix and
    // an unknown hex(...) type are each reported as ERROR_INVALID_DATA.
    for (const char* name : {"A", "B", "C", "D", "E"})
        EXPECT_EQ(regQueryValue(RegRoot::LocalMachine, "K", name, v), ERROR_INVALID_DATA) << name;
}

TEST_F(Registry, UnwritableStoreRefusesWrites) {
    // The state folder lies below a regular file: it can be neither created nor written.
    std::ofstream(dir_ / "file") << "x";
    ::setenv("POS_VKR_STATE", (dir_ / "file" / "state").c_str(), 1);
    // When the state folder cannot be created, every write reports ERROR_ACCESS_DENIED.
    EXPECT_EQ(regCreateKey(RegRoot::LocalMachine, kUsbFlags), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regSetDword(RegRoot::LocalMachine, kUsbFlags, "A", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regSetDword(RegRoot::CurrentUser, "K", "A", 1), ERROR_ACCESS_DENIED);
    RegValue v;
    // A read with no store file is a plain miss, not an access error.
    EXPECT_EQ(regQueryValue(RegRoot::LocalMachine, kUsbFlags, "A", v), ERROR_FILE_NOT_FOUND);

    if (::geteuid() != 0) {
        // A store file without write permission (root would write it anyway).
        ::setenv("POS_VKR_STATE", state_.c_str(), 1);
        ASSERT_EQ(regSetDword(RegRoot::LocalMachine, "K", "A", 1), ERROR_SUCCESS);
        // Leaves the file readable but no longer writable by its owner.
        fs::permissions(state_ / "registry.ini", fs::perms::owner_read);
        EXPECT_EQ(regSetDword(RegRoot::LocalMachine, "K", "A", 2), ERROR_ACCESS_DENIED);
        EXPECT_EQ(regDeleteValue(RegRoot::LocalMachine, "K", "A"), ERROR_ACCESS_DENIED);
        ASSERT_EQ(regQueryValue(RegRoot::LocalMachine, "K", "A", v), ERROR_SUCCESS);
        // The refused set and delete left the first value in place.
        EXPECT_EQ(v.dword(), 1u);
    }
}

}  // namespace
