/*
 * Checks the file-backed driver store under the state folder that InstallerFixture sets up. One
 * test follows INF files through publishing as oemN.inf copies, package install, lookup by
 * content, and uninstall. The other checks plain file copies and deletes, along with the errno
 * values they leave.
 */
#include "platform/drivers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/installer/installer_fixture.h"

namespace fs = std::filesystem;
namespace drivers = platform::drivers;
using installer_test::ReadFile;
using installer_test::WriteFile;

namespace {

class DriverStoreTest : public installer_test::InstallerFixture {};

TEST_F(DriverStoreTest, PublishedCopiesAndTheStore)
{
    EXPECT_EQ(drivers::windowsDirectory(), m_state + "/windows");
    EXPECT_EQ(drivers::driversDirectory(), m_state + "/windows/system32/drivers");
    EXPECT_EQ(drivers::profileFilePath("x.inf"), m_state + "/windows/x.inf");
    // A name with no folder goes to the windows folder; a name with a folder keeps its relative
    // path, with the backslash turned into a slash.
    EXPECT_EQ(drivers::profileFilePath("dir\\x.inf"), "dir/x.inf");

    WriteFile("a.inf", "[Version]\nA\n");
    WriteFile("b.inf", "[Version]\nB\n");
    // Fills oem0.inf with unrelated content, so the next published name has to skip it.
    WriteFile(Windows("/inf/oem0.inf"), "someone else's");
    std::string name;
    ASSERT_TRUE(drivers::setupCopyOEMInf("a.inf", drivers::SPOST_PATH, drivers::SP_COPY_NEWER_OR_SAME, &name));
    EXPECT_EQ(name, "oem1.inf");   // the lowest free number
    ASSERT_TRUE(drivers::setupCopyOEMInf("./a.inf", drivers::SPOST_PATH, drivers::SP_COPY_NEWER_OR_SAME, &name));
    EXPECT_EQ(name, "oem1.inf");   // an identical copy is reused

    std::string path = "unchanged";
    // The package is not yet installed, so the call fails with errno ENOENT and leaves the output
    // string untouched.
    EXPECT_EQ(drivers::packageGetPath("b.inf", path, 260), drivers::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(path, "unchanged");
    bool reboot = true;
    ASSERT_EQ(drivers::packageInstall("b.inf", drivers::DRIVER_PACKAGE_LEGACY_MODE, &reboot), 0u);
    EXPECT_FALSE(reboot);
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(drivers::packageGetPath("b.inf", path, 260), 0u);
    // oem0 and oem1 are already taken, so the package's published copy becomes oem2.inf.
    EXPECT_EQ(path, Windows("/inf/oem2.inf"));
    // A size of exactly the path's length is too small; the size has to leave room past the last
    // character.
    EXPECT_EQ(drivers::packageGetPath("b.inf", path, path.size()), drivers::ERROR_INSUFFICIENT_BUFFER);

    // the store knows a package by its INF's bytes, wherever the INF lies
    WriteFile("copy/b.inf", ReadFile("b.inf"));
    EXPECT_EQ(drivers::packageGetPath("copy\\b.inf", path, 260), 0u);
    // a published copy that went missing comes back with the next install
    fs::remove(Windows("/inf/oem2.inf"));
    ASSERT_EQ(drivers::packageInstall("b.inf", 0, nullptr), 0u);
    EXPECT_EQ(ReadFile(Windows("/inf/oem2.inf")), ReadFile("b.inf"));

    ASSERT_EQ(drivers::packageUninstall("b.inf", 0, nullptr), 0u);
    EXPECT_FALSE(fs::exists(Windows("/inf/oem2.inf")));
    // Once uninstalled, the package is gone, so a second uninstall reports that it is not in the
    // store.
    EXPECT_EQ(drivers::packageUninstall("b.inf", 0, nullptr), drivers::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
    // A missing INF returns the errno value itself as the result.
    EXPECT_EQ(drivers::packageInstall("missing.inf", 0, nullptr), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(fs::exists(Windows("/inf/oem1.inf")));   // not a package's copy: left alone
}

TEST_F(DriverStoreTest, FileCopiesAndDeletes)
{
    WriteFile("src.dll", "new");
    const std::string target = drivers::systemDirectory() + "/x.dll";
    ASSERT_TRUE(drivers::copyFile("src.dll", target, false));   // the folder is created
    EXPECT_EQ(ReadFile(target), "new");
    WriteFile("src.dll", "newer");
    // With fail-if-exists set, an existing target gives EEXIST and keeps its old bytes.
    EXPECT_FALSE(drivers::copyFile("src.dll", target, true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(target), "new");
    ASSERT_TRUE(drivers::copyFile("src.dll", target, false));
    EXPECT_EQ(ReadFile(target), "newer");
    // Overwriting leaves only the one target file in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(drivers::systemDirectory()), fs::directory_iterator()), 1);

    EXPECT_FALSE(drivers::copyFile("none.dll", target, false));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(drivers::deleteFile(target));
    EXPECT_FALSE(drivers::deleteFile(target));
    EXPECT_EQ(errno, ENOENT);
    // A folder is not deleted, and errno becomes EISDIR.
    EXPECT_FALSE(drivers::deleteFile(drivers::systemDirectory()));
    EXPECT_EQ(errno, EISDIR);
}

} // namespace
