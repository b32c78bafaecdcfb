/*
 * Checks the platform path and error helpers on Linux. executablePath is compared with
 * /proc/self/exe, and a copy of this test program in a very deep folder is run as a child to check
 * it again. It also checks currentDirectory after chdir, lastError and errorText against errno
 * values, and stateDirectory and sysRoot as environment variables change. The child test skips
 * unless POS_PATHS_CHILD is set, so it only reports when the parent test runs the copy filtered to
 * it and reads its EXE= line.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(Paths, ExecutablePathNamesThisProgram) {
    std::string exe = platform::executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    // equivalent compares file identity rather than text, so any spelling that reaches the running
    // binary passes.
    EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

// Run by the test below from a copy of this program in a deep folder.
TEST(Paths, PrintExecutablePathForParent) {
    // In a normal run this test does nothing, so it never prints into the suite's own output.
    if (!std::getenv("POS_PATHS_CHILD")) GTEST_SKIP() << "only as the child of ExecutablePathIsNeverCut";
    std::printf("EXE=%s\n", platform::executablePath().c_str());
}

TEST(Paths, ExecutablePathIsNeverCut) {
    fs::path dir = fs::temp_directory_path() / ("paths_" + std::to_string(::getpid()));
    fs::path deep = dir;
    // Twelve components of 40 letters plus separators add 492 bytes, so with the temp base the
    // path passes the 500 checked below and executablePath must return all of it.
    for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    fs::create_directories(deep);
    fs::path copy = deep / "copy.of.tests";
    fs::copy_file("/proc/self/exe", copy);
    ASSERT_GT(copy.string().size(), 500u);

    // The quotes keep the path one shell word, and the filter runs only the reporting test in the
    // copy.
    std::string cmd = "POS_PATHS_CHILD=1 '" + copy.string() + "' --gtest_filter=Paths.PrintExecutablePathForParent";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    fs::remove_all(dir);
    // Matching through the newline proves the reported path ends exactly at the copy's name and is
    // not a prefix or longer.
    EXPECT_NE(out.find("EXE=" + copy.string() + "\n"), std::string::npos) << out;
}

TEST(Paths, CurrentDirectoryFollowsChdir) {
    fs::path old = fs::current_path();
    fs::path dir = fs::temp_directory_path() / ("paths_cwd_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    // The canonical form is compared because the working directory is reported with symbolic links
    // such as a linked temp folder resolved.
    EXPECT_EQ(platform::currentDirectory(), fs::canonical(dir).string());
    ::chdir(old.c_str());
    fs::remove_all(dir);
}

TEST(Paths, ErrorNumbersAndTexts) {
    // The failed open sets errno, and lastError must read it before any other call changes it.
    EXPECT_LT(::open("/nonexistent/file", O_RDONLY), 0);
    EXPECT_EQ(platform::lastError(), ENOENT);
    EXPECT_EQ(platform::errorText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::errorText(EBUSY), "Device or resource busy");
    EXPECT_EQ(platform::errorText(0), "Success");
    // Negative and too-large numbers give empty text rather than a generic message.
    EXPECT_EQ(platform::errorText(-1), "");
    EXPECT_EQ(platform::errorText(100000), "");
}

TEST(Paths, StateAndSysRootFromEnvironment) {
    ::unsetenv("POS_VKR_STATE");
    ::unsetenv("POS_VKR_SYSROOT");
    EXPECT_EQ(platform::stateDirectory(), "/var/lib/pos_vkr");
    EXPECT_EQ(platform::sysRoot(), "/");
    ::setenv("POS_VKR_STATE", "", 1);
    // An empty value counts as unset, so the default still applies.
    EXPECT_EQ(platform::stateDirectory(), "/var/lib/pos_vkr");
    ::setenv("POS_VKR_STATE", "/tmp/state", 1);
    ::setenv("POS_VKR_SYSROOT", "/tmp/root", 1);
    EXPECT_EQ(platform::stateDirectory(), "/tmp/state");
    EXPECT_EQ(platform::sysRoot(), "/tmp/root");
    ::unsetenv("POS_VKR_STATE");
    ::unsetenv("POS_VKR_SYSROOT");
}

}  // namespace
