/*
 * Drives the driver manager's command queue and its start-up thread through the installer fixture.
 * ExecuteQueue consumes words from the front of a list. Run turns what it did back into short
 * operation strings, read from the fixture's notifications (status texts and progress percents)
 * and from the presenter's message boxes, which must all be the usage text. One manager, loaded
 * with db/DriversDB.xml, serves each CommandQueueTest, so the cases of a test run in order on
 * shared install state. The threaded tests write their own database into the working folder, start
 * DriverInstallThreadProc with a mode and compare the files left under the state folder.
 */
#include "installer/driver_install_thread.h"
#include "installer/driver_manager.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/installer/installer_fixture.h"

namespace fs = std::filesystem;
using installer_test::Notification;
using installer_test::ReadFile;
using installer_test::WriteFile;
using ::testing::ElementsAre;

namespace {

const std::string kDashes31(31, '-');

std::string Usage()
{
    return "\n"
           "usage: Zelvarin [ <option> ] <command>\n"
           "\n"
           "install/uninstall\n"
           "  install <driver name>                        e.g. -install \"ADB Interface\"\n"
           "  installif <driver name>                      install if the driver have not been install\n"
           "  uninstall <driver name>                      e.g. -uninstall OMAP3630\n"
           "  installall                                   install all the driver\n"
           "  uninstallall                                 uninstall all the driver\n"
           "option <option>                                1 uninstallall, 2 installall, 3 uninstallall and installall\n"
           "auto <auto>                                    0 not exit after execute , 1 exit after execute\n"
           "silent                                         0 show the window, 1 hide the window\n"
           "quit                                           exit after execute, please place the param in the end of "
           "the cmd list if needed\n";
}

class CommandQueueTest : public installer_test::InstallerFixture {
protected:
    void SetUp() override
    {
        InstallerFixture::SetUp();
        ASSERT_EQ(m_manager.InitDriverList("db/DriversDB.xml"), 1);
        // The notes of the load are dropped, so Run and the checks see only what the test itself
        // caused.
        m_notes.clear();
    }

    // The operations run, read from the notifications: "install <name>", "uninstall <name>", "check <name>",
    // "progress <percent>"; usage boxes count as "usage".
    std::vector<std::string> Run(std::list<std::string>& queue, int expected)
    {
        // Boxes already shown belong to earlier runs; only the ones this call adds are read as
        // usage.
        const size_t boxes = m_presenter->callCount();
        m_notes.clear();
        EXPECT_EQ(m_manager.ExecuteQueue(queue), expected);
        std::vector<std::string> ops;
        for (const Notification& n : Notes()) {
            if (n.kind == 1) {
                ops.push_back("progress " + std::to_string(n.percent));
            } else if (n.text.rfind("Installing ", 0) == 0) {
                // The note is the word, 31 dashes, the name and 31 dashes. For "Installing " + 31
                // dashes + "A" + 31 dashes (74 characters), the name starts at 11 + 31 = 42 and is
                // 74 - 11 - 62 = 1 character long.
                ops.push_back("install " + n.text.substr(11 + 31, n.text.size() - 11 - 62));
            } else if (n.text.rfind("Uninstalling ", 0) == 0) {
                // Same cut, with the 13-character word "Uninstalling ".
                ops.push_back("uninstall " + n.text.substr(13 + 31, n.text.size() - 13 - 62));
            } else if (n.text.rfind("Have", 0) == 0) {
                // The HaveInstalled and HaveNotInstall notes of an installed-check become a plain
                // "check", without the name.
                ops.push_back("check");
            }
        }
        // Usage entries are appended after all notification operations, so in an expected list the
        // "usage" entries come last.
        for (size_t i = boxes; i < m_presenter->callCount(); ++i) {
            EXPECT_EQ(m_presenter->calls()[i].box.text, Usage());
            ops.push_back("usage");
        }
        return ops;
    }

    // Kept for the whole test: each case sees the installs and uninstalls of the cases before it.
    CDriverManager m_manager;
};

TEST_F(CommandQueueTest, UsageTextColumns)
{
    std::list<std::string> queue = {"help"};
    // "help" is consumed and answered with exactly one usage box, whose button bits must be plain
    // OK.
    EXPECT_THAT(Run(queue, 1), ElementsAre("usage"));
    EXPECT_TRUE(queue.empty());
    const auto call = m_presenter->calls().at(0);
    EXPECT_EQ(call.box.type & platform::MB_TYPEMASK, platform::MB_OK);
    std::istringstream lines(call.box.text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        if (n >= 5) {
            SCOPED_TRACE(line);
            // each description starts at character 48, after blanks
            ASSERT_GT(line.size(), 48u);
            EXPECT_EQ(line[46], ' ');
            EXPECT_NE(line[47], ' ');
            // The first double blank after a row's first character must come before the
            // description column, so the option part holds no double blank.
            EXPECT_LT(line.find("  ", line.find_first_not_of(' ')), 47u);
        }
    }
    // Four heading lines and nine option rows. The "quit" row is a single line, although its
    // literal is split in two.
    EXPECT_EQ(n, 13);
}

TEST_F(CommandQueueTest, Words)
{
    const std::string mh = "Megahunt Serial Port";
    // Each case gives the words, ExecuteQueue's result, the operations seen and the words left in
    // the queue. After "install" of the serial package, "installif" only checks it. A command
    // without its name returns 0 and stays queued. In the "-install" and "Install" cases the two
    // words yield two usage boxes. Option values outside 1 to 3 do nothing. " 3abc" runs as 3:
    // uninstall all and then install all, with percents 0, 50 and 100 for the two packages.
    struct Case {
        std::list<std::string> queue;
        int result;
        std::vector<std::string> ops;
        std::list<std::string> left;
    } cases[] = {
        {{}, 1, {}, {}},
        {{"install"}, 0, {"usage"}, {"install"}},
        {{"silent", "1", "uninstall"}, 0, {"usage"}, {"uninstall"}},
        {{"-install", mh}, 1, {"usage", "usage"}, {}},
        {{"install", "nobody"}, 1, {}, {}},
        {{"installif", "nobody"}, 1, {}, {}},
        {{"Install", mh, "silent", "1"}, 1, {"usage", "usage"}, {}},
        {{"option", "4"}, 1, {}, {}},
        {{"option", "x"}, 1, {}, {}},
        {{"option", "-1"}, 1, {}, {}},
        {{"option", "99999999999999999999"}, 1, {}, {}},
        {{"auto", "0"}, 1, {}, {}},
        {{"silent", "1"}, 1, {}, {}},
        {{"install", mh}, 1, {"install " + mh}, {}},
        {{"installif", mh}, 1, {"check"}, {}},   // installed now: only the check
        {{"uninstall", mh}, 1, {"uninstall " + mh}, {}},
        {{"installif", "ADB Interface", "silent", "1"}, 1, {"check", "install ADB Interface"}, {}},
        {{"option", " 3abc"},
         1,
         {"progress 0", "uninstall " + mh, "progress 50", "progress 50", "uninstall ADB Interface", "progress 100",
          "progress 100", "progress 0", "install " + mh, "progress 50", "progress 50", "install ADB Interface",
          "progress 100", "progress 100"},
         {}},
    };
    for (Case& c : cases) {
        std::string trace;
        for (const auto& w : c.queue)
            trace += "[" + w + "]";
        SCOPED_TRACE(trace);
        EXPECT_EQ(Run(c.queue, c.result), c.ops);
        EXPECT_EQ(c.queue, c.left);
    }
    EXPECT_EQ(m_closes, 0);
}

TEST_F(CommandQueueTest, CloseRequestsDoNotStopTheQueue)
{
    // "auto 1" and "quit" each send one close request, yet the queue goes on to "option 2". Its
    // progress 0, install, 50, 50, install, 100 and 100 make the seven operations.
    std::list<std::string> queue = {"auto", "1", "quit", "option", "2", "silent", "1"};
    const auto ops = Run(queue, 1);
    EXPECT_EQ(m_closes, 2);
    EXPECT_EQ(ops.size(), 7u);   // option 2 still ran
    EXPECT_EQ(ops.front(), "progress 0");

    // with no receiver the close requests go nowhere
    CDriverManager::SetHWNDandMSG(nullptr, installer_test::kNotifyMsg);
    std::list<std::string> quit = {"quit"};
    EXPECT_EQ(m_manager.ExecuteQueue(quit), 1);
    // Neither a queued "quit" nor a direct quitWnd call reaches the fixture once the receiver is
    // cleared, even after pending messages are pumped.
    m_manager.quitWnd();
    platform::pumpPending();
    EXPECT_EQ(m_closes, 2);
}

TEST_F(CommandQueueTest, PercentsOfWholeListOperations)
{
    // three packages
    std::string xml = "<DriversDB>";
    for (const char* name : {"A", "B", "C"})
        xml += std::string("<Driver name='") + name + "'/>";
    WriteFile("three.xml", xml + "</DriversDB>");
    CDriverManager three;
    ASSERT_EQ(three.InitDriverList("three.xml"), 1);
    m_notes.clear();
    EXPECT_EQ(three.InstallAll(), 1);
    std::vector<Notification> progress;
    for (const Notification& n : Notes()) {
        if (n.kind == 1)
            progress.push_back(n);
    }
    // Each package adds 100 / 3 in integer arithmetic (0, 33, 66, 100). Each package gets one note
    // before and one after it, and the note before repeats the last percent.
    EXPECT_THAT(progress, ElementsAre(Notification{1, "Installing A", 0}, Notification{1, "Installing A", 33},
                                      Notification{1, "Installing B", 33}, Notification{1, "Installing B", 66},
                                      Notification{1, "Installing C", 66}, Notification{1, "Installing C", 100},
                                      Notification{1, "OperationComplete", 100}));

    // one package, then none
    WriteFile("one.xml", "<DriversDB><Driver name='A'/></DriversDB>");
    CDriverManager one;
    ASSERT_EQ(one.InitDriverList("one.xml"), 1);
    m_notes.clear();
    EXPECT_EQ(one.CleanAll(), 1);
    std::vector<int> percents;
    for (const Notification& n : Notes()) {
        if (n.kind == 1)
            percents.push_back(n.percent);
    }
    // One package: 0 before it, 100 after it, and 100 again on completion.
    EXPECT_THAT(percents, ElementsAre(0, 100, 100));
    CDriverManager empty;
    m_notes.clear();
    // A manager with no database loaded still returns 1 and sends only the completion note.
    EXPECT_EQ(empty.InstallAll(), 1);
    EXPECT_THAT(Notes(), ElementsAre(Notification{1, "OperationComplete", 100}));
}

// The start-up thread, run on a thread of its own as the station starts it.
class DriverInstallThreadedTest : public installer_test::InstallerFixture {
protected:
    void SetUp() override
    {
        InstallerFixture::SetUp();
        CDriverManager::SetHWNDandMSG(nullptr, installer_test::kNotifyMsg);   // as in the station: no receiver
        // the database in the working folder, its files in a folder beside it
        const std::string arch = Arch();
        // The inf, sys and co-installer entries are relative paths with backslashes, resolved
        // against the working folder. The second package's INF holds only a class GUID.
        WriteFile("DriversDB.xml", "<DriversDB><Driver name='Megahunt Serial Port'><" + arch +
                                       "><inf>drivers\\mhserial.inf</inf><sys>drivers\\mhserial.sys</sys>"
                                       "<CoDeviceInstallers>co.dll,Entry</CoDeviceInstallers></" +
                                       arch + "></Driver><Driver name='Other'><" + arch +
                                       "><inf>drivers\\other.inf</inf></" + arch + "></Driver></DriversDB>");
        fs::create_directories("drivers");
        fs::copy_file("db/" + arch + "/mhserial.inf", "drivers/mhserial.inf");
        fs::copy_file("db/" + arch + "/mhserial.sys", "drivers/mhserial.sys");
        WriteFile("drivers/other.inf", "[Version]\nClassGUID={11111111-2222-3333-4444-555555555555}\n");
    }

    static void RunThread(intptr_t mode)
    {
        uint32_t result = 1;
        // The mode travels as the thread argument, an integer cast to a pointer. Result starts at
        // 1, so a thread that never writes it fails the check, and join comes before the read.
        std::thread thread([&] { result = DriverInstallThreadProc(reinterpret_cast<void*>(mode)); });
        thread.join();
        EXPECT_EQ(result, 0u);
    }

    // Every file under the state folder with its contents.
    std::map<std::string, std::string> StateFiles() const
    {
        std::map<std::string, std::string> files;
        if (!fs::exists(m_state))
            return files;
        // Keys are paths with the state-folder prefix cut off, so they start with a slash, as in
        // "/registry.ini".
        for (const auto& entry : fs::recursive_directory_iterator(m_state)) {
            if (entry.is_regular_file())
                files[entry.path().string().substr(m_state.size())] = ReadFile(entry.path());
        }
        return files;
    }
};

TEST_F(DriverInstallThreadedTest, InstallsOnceAndThenChangesNothing)
{
    // Mode 4 installs only the serial package: its INF is published as oem0.inf, its sys file is
    // copied and the registry store is written, while the other package gets no oem1.inf.
    RunThread(4);
    auto after = StateFiles();
    EXPECT_EQ(after["/windows/inf/oem0.inf"], ReadFile("drivers/mhserial.inf"));
    EXPECT_EQ(after["/windows/system32/drivers/mhserial.sys"], ReadFile("drivers/mhserial.sys"));
    EXPECT_TRUE(after.count("/registry.ini"));
    EXPECT_FALSE(after.count("/windows/inf/oem1.inf"));   // only the named package

    // Times are taken for every entry, folders included, so any file or folder the second run
    // writes or recreates shows up in the map.
    const auto mtimes = [&] {
        std::map<std::string, fs::file_time_type> times;
        for (const auto& entry : fs::recursive_directory_iterator(m_state))
            times[entry.path().string()] = entry.last_write_time();
        return times;
    };
    const auto before = mtimes();
    // The second run finds the package installed and leaves contents, times and the presenter
    // untouched.
    RunThread(4);
    EXPECT_EQ(StateFiles(), after);
    EXPECT_EQ(mtimes(), before);
    EXPECT_EQ(m_presenter->callCount(), 0u);
}

TEST_F(DriverInstallThreadedTest, Modes)
{
    // Mode 7 loads and checks only: nothing appears under the state folder, and the check logs the
    // serial package as not installed.
    RunThread(7);   // loads the database, does nothing else
    EXPECT_TRUE(StateFiles().empty());
    EXPECT_THAT(LogTexts(), testing::Contains("DriverPackageGetPath Megahunt Serial Port have not install\r\n"));

    // Modes 2, 1 and 3 match the option values of the usage text (install all, uninstall all, both
    // in turn), and each run starts from the state the previous one left.
    RunThread(2);
    auto files = StateFiles();
    EXPECT_TRUE(files.count("/windows/inf/oem0.inf"));
    EXPECT_TRUE(files.count("/windows/inf/oem1.inf"));

    RunThread(1);
    files = StateFiles();
    EXPECT_FALSE(files.count("/windows/inf/oem0.inf"));
    EXPECT_FALSE(files.count("/windows/inf/oem1.inf"));
    EXPECT_FALSE(files.count("/windows/system32/drivers/mhserial.sys"));

    RunThread(3);
    files = StateFiles();
    EXPECT_TRUE(files.count("/windows/inf/oem0.inf"));
    EXPECT_TRUE(files.count("/windows/system32/drivers/mhserial.sys"));
    EXPECT_EQ(m_presenter->callCount(), 0u);
}

TEST_F(DriverInstallThreadedTest, WithoutDatabaseEndsAtOnce)
{
    fs::remove("DriversDB.xml");
    // Without DriversDB.xml the thread logs only the load failure and returns 0 without creating
    // the state folder.
    RunThread(4);
    EXPECT_TRUE(StateFiles().empty());
    EXPECT_FALSE(fs::exists(m_state));
    EXPECT_THAT(LogTexts(), ElementsAre("Load DriversDB.xml Failed\r\n"));
    EXPECT_EQ(m_presenter->callCount(), 0u);
}

} // namespace
