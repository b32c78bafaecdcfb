/*
 * Checks CDriverManager against the fixture's state folder, which holds the Windows folder and the
 * registry store file, and against the sample database under db/. A load fills one CDriver per
 * Driver element from the database and the INF it names, then searches the INF folder and reports
 * each package through notes and log lines, which the tests compare exactly. Install and uninstall
 * are judged by the files and registry values they leave, including steps that fail without
 * stopping the rest. Further tests cover co-installer registration, the portable-device rules
 * keyed on the MTP driver version, status words from a text file, copies and log levels.
 */
#include "installer/driver_manager.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/installer/installer_fixture.h"

namespace fs = std::filesystem;
using installer_test::Notification;
using installer_test::ReadFile;
using installer_test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Dash runs of the notes: 50 before the search notes, and 31 on each side of a package name in the
// install and uninstall notes.
const std::string kDashes50(50, '-');
const std::string kDashes31(31, '-');
// The key under which a class's co-installer entry is kept, as a value named by the class GUID.
const char* kCoKey = "SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
// The class GUID of the serial package's INF, which is also the value name under kCoKey.
const char* kPortsGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

class DriverManagerTest : public installer_test::InstallerFixture {
protected:
    // The form the loaded records hold: the folder with a slash, then the architecture folder,
    // then a backslash before the file name.
    std::string ArchFile(const std::string& name) const { return "db/" + Arch() + "\\" + name; }
    // Plain status notes are kind 0; kind 1 carries a progress percent and kind 2 the refusal
    // text.
    Notification Text(const std::string& text) const { return {0, text}; }
    Notification Searching() const { return Text(kDashes50 + "FindInstalledInf: Searching\r\n"); }
    Notification SearchComplete() const { return Text(kDashes50 + "FindInstalledInf: SearchComplete\r\n"); }
    Notification Installing(const std::string& name) const
    {
        return Text("Installing " + kDashes31 + name + kDashes31);
    }
    Notification Uninstalling(const std::string& name) const
    {
        return Text("Uninstalling " + kDashes31 + name + kDashes31);
    }
};

TEST_F(DriverManagerTest, DatabaseRecords)
{
    CDriverManager manager;
    // Before a load the architecture is "x86". The load replaces it with the fixture's
    // architecture and takes the database folder, "db/", from the path.
    EXPECT_EQ(manager.m_strArch, "x86");
    ASSERT_EQ(manager.InitDriverList("db/DriversDB.xml"), 1);
    EXPECT_EQ(manager.m_strArch, Arch());
    EXPECT_EQ(manager.m_strXmlFolder, "db/");
    EXPECT_EQ(manager.m_strOSName, "");

    const std::vector<CDriver> drivers = manager.GetDriverList();
    ASSERT_EQ(drivers.size(), 2u);
    const CDriver& mh = drivers[0];
    EXPECT_EQ(mh.m_strName, "Megahunt Serial Port");
    EXPECT_EQ(mh.m_strInfPath, ArchFile("mhserial.inf"));
    EXPECT_EQ(mh.m_strClassGUID, kPortsGuid);
    // The GUID fields are the groups of kPortsGuid: 8 hex digits in Data1, 4 each in Data2 and
    // Data3, and the last two groups as the 8 bytes of Data4.
    GUID ports;
    ports.Data1 = 0x4D36E978;
    ports.Data2 = 0xE325;
    ports.Data3 = 0x11CE;
    const uint8_t tail[8] = {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18};
    std::copy(tail, tail + 8, ports.Data4);
    EXPECT_EQ(mh.m_guidClass, ports);
    // The two architecture INFs differ in version and co-installer name, so these expectations
    // follow Arch().
    EXPECT_EQ(mh.m_strDriverVer, Arch() == "amd64" ? "01/02/2020,1.0.0.2" : "01/02/2020,1.0.0.1");
    EXPECT_EQ(mh.m_strClassName, "Ports (COM & LPT)");
    EXPECT_THAT(mh.m_vecDllFiles, ElementsAre(ArchFile("mhcoinst.dll")));
    EXPECT_THAT(mh.m_vecSysFiles, ElementsAre(ArchFile("mhserial.sys")));
    EXPECT_EQ(mh.m_strCoDeviceInstallers,
              Arch() == "amd64" ? "mhcoinst64.dll,MhCoInstaller" : "mhcoinst.dll,MhCoInstaller");
    // Nothing is installed yet, so no installed or OEM INF is named.
    EXPECT_EQ(mh.m_bInstalled, 0);
    EXPECT_EQ(mh.m_strInstalledInf, "");
    EXPECT_EQ(mh.m_strOEMInf, "");

    // two architecture elements: the second inf wins, dll elements accumulate, the upper-case INF is skipped
    const CDriver& adb = drivers[1];
    EXPECT_EQ(adb.m_strName, "ADB Interface");
    EXPECT_EQ(adb.m_strInfPath, "db/adb/adb.inf");
    EXPECT_EQ(adb.m_strClassGUID, "{not-a-guid}");
    EXPECT_EQ(adb.m_guidClass.Data1, 0xF72FE0D4u);   // parsed from the first INF, kept after the failed parse
    EXPECT_EQ(adb.m_strDriverVer, "10/10/2010,2.0");
    EXPECT_EQ(adb.m_strClassName, "ADB");
    EXPECT_THAT(adb.m_vecDllFiles, ElementsAre("db/adb/one.dll", "db/adb/two.dll"));
    EXPECT_TRUE(adb.m_vecSysFiles.empty());

    // The search note comes first, then one HaveNotInstall note per package in database order,
    // then the completion note.
    EXPECT_THAT(Notes(), ElementsAre(Searching(), Text("HaveNotInstall ----------------------- Megahunt Serial Port\r\n"),
                                     Text("HaveNotInstall ----------------------- ADB Interface\r\n"),
                                     SearchComplete()));
    // The ADB record's bad class GUID is logged, without its braces, between the two not-installed
    // lines.
    EXPECT_THAT(LogTexts(), ElementsAre("DriverPackageGetPath Megahunt Serial Port have not install\r\n",
                                        "ERROR: UuidFromString not-a-guid failed! error code: 1705\r\n",
                                        "DriverPackageGetPath ADB Interface have not install\r\n"));
}

TEST_F(DriverManagerTest, DatabaseEdgeCases)
{
    // A root other than DriversDB loads with no records. A Driver whose only child names an
    // unknown architecture still makes a record. An unclosed element or an empty file fails with
    // no notes. Otherwise the note count is the search and completion notes plus one per record.
    struct Case {
        const char* xml;
        int result;
        size_t records;
        size_t notes;
    } cases[] = {
        {"<DriversDB/>", 1, 0, 2},
        {"<Other><Driver name='x'/></Other>", 1, 0, 2},
        {"<DriversDB><Driver><sparc><inf>x.inf</inf></sparc></Driver></DriversDB>", 1, 1, 3},
        {"<DriversDB><Driver name='a'></DriversDB>", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        m_notes.clear();
        WriteFile("DriversDB.xml", c.xml);
        CDriverManager manager;
        EXPECT_EQ(manager.InitDriverList("DriversDB.xml"), c.result);
        // These paths have no folder part, so the folder stays empty.
        EXPECT_EQ(manager.m_strXmlFolder, "");
        EXPECT_EQ(manager.GetDriverList().size(), c.records);
        EXPECT_EQ(Notes().size(), c.notes);
    }
    // a package without an element for this architecture, and without name: empty INF path and lists
    CDriverManager manager;
    // The file still holds the empty text of the last case, so this load fails and logs it.
    ASSERT_EQ(manager.InitDriverList("DriversDB.xml"), 0);
    EXPECT_THAT(LogTexts(), testing::Contains("Load DriversDB.xml Failed\r\n"));
    WriteFile("DriversDB.xml", "<DriversDB><Driver><sparc><inf>x.inf</inf></sparc></Driver></DriversDB>");
    ASSERT_EQ(manager.InitDriverList("DriversDB.xml"), 1);
    const CDriver& bare = manager.m_vecDrivers.at(0);
    EXPECT_EQ(bare.m_strName, "");
    EXPECT_EQ(bare.m_strInfPath, "");
    EXPECT_TRUE(bare.m_vecDllFiles.empty());
    EXPECT_EQ(bare.m_bInstalled, 0);
    EXPECT_EQ(manager.GetOEMinf(bare.m_guidClass), "");
    EXPECT_EQ(manager.GetOEMinf(GUID{}), "");

    // a bare INF name is read from the Windows folder, as the profile reader does there
    WriteFile(Windows("/bare.inf"), "[Version]\nDriverVer=1/1/2001,9\n");
    WriteFile("bare.inf", "[Version]\nDriverVer=wrong\n");
    WriteFile("DriversDB.xml", "<DriversDB><Driver name='b'><" + Arch() + "><inf>bare.inf</inf></" + Arch() +
                                   "></Driver></DriversDB>");
    // The working-folder copy with a wrong version is ignored, and the path keeps the bare name as
    // written.
    ASSERT_EQ(manager.InitDriverList("DriversDB.xml"), 1);
    EXPECT_EQ(manager.m_vecDrivers.at(0).m_strDriverVer, "1/1/2001,9");
    EXPECT_EQ(manager.m_vecDrivers.at(0).m_strInfPath, "bare.inf");
}

TEST_F(DriverManagerTest, InstallChangesTheStateFolderAndTheCheckFollows)
{
    CDriverManager manager;
    ASSERT_EQ(manager.InitDriverList("db/DriversDB.xml"), 1);
    // A copy is installed, so the manager's own record keeps its load-time state for the checks
    // below.
    CDriver mh = manager.m_vecDrivers[0];
    m_notes.clear();

    ASSERT_EQ(manager.InstallDriver(mh), 1);
    EXPECT_THAT(Notes(), ElementsAre(Installing("Megahunt Serial Port"), Text("Installed\r\n")));
    const std::string inf = ReadFile("db/" + Arch() + "/mhserial.inf");
    EXPECT_EQ(ReadFile(Windows("/inf/oem0.inf")), inf);
    EXPECT_FALSE(fs::exists(Windows("/inf/oem1.inf")));   // the INF copy reuses the identical published one
    // Co-installer DLLs go to system32 and sys files to system32/drivers; each sample file holds
    // its architecture name.
    EXPECT_EQ(ReadFile(Windows("/system32/mhcoinst.dll")), "DLL " + Arch() + "\n");
    EXPECT_EQ(ReadFile(Windows("/system32/drivers/mhserial.sys")), "SYS " + Arch() + "\n");
    platform::RegValue value;
    ASSERT_EQ(platform::regQueryValue(platform::RegRoot::LocalMachine, kCoKey, kPortsGuid, value), 0);
    EXPECT_EQ(value.type, platform::REG_MULTI_SZ);
    // A multi-string value: the entry, the NUL that ends it and the NUL that ends the list.
    const std::string co = mh.m_strCoDeviceInstallers + std::string(2, '\0');
    EXPECT_EQ(std::string(value.data.begin(), value.data.end()), co);
    EXPECT_THAT(LogTexts(), testing::Contains("Install Megahunt Serial Port SUCCESS\r\n"));

    // the store knows the package now; the INF map was scanned before the install, so no copy is named
    m_notes.clear();
    // The store check returns 1 and sets m_bInstalled and the installed INF path, while
    // m_strOEMInf stays empty and the note still reads HaveNotInstall.
    EXPECT_EQ(manager.CheckIfHaveInstalledEx(manager.m_vecDrivers[0]), 1);
    EXPECT_EQ(manager.m_vecDrivers[0].m_strInstalledInf, Windows("/inf/oem0.inf"));
    EXPECT_EQ(manager.m_vecDrivers[0].m_bInstalled, 1);
    EXPECT_EQ(manager.m_vecDrivers[0].m_strOEMInf, "");
    EXPECT_THAT(Notes(), ElementsAre(Text("HaveNotInstall ----------------------- Megahunt Serial Port\r\n")));

    // a new load scans the INF folder again and finds the published copy
    m_notes.clear();
    ASSERT_EQ(manager.InitDriverList("db/DriversDB.xml"), 1);
    EXPECT_EQ(manager.m_vecDrivers[0].m_strOEMInf, "oem0.inf");
    EXPECT_THAT(Notes(), testing::Contains(Text("HaveInstalled Megahunt Serial Port -------- oem0.inf\r\n")));
    EXPECT_EQ(manager.CheckIfHaveInstalled(), 0);   // the ADB package is not installed; both were checked
    EXPECT_EQ(manager.m_vecDrivers[1].m_bInstalled, 0);
}

TEST_F(DriverManagerTest, InstallGoesOnAfterFailedSteps)
{
    CDriverManager manager;
    ASSERT_EQ(manager.InitDriverList("db/DriversDB.xml"), 1);
    CDriver mh = manager.m_vecDrivers[0];
    // the registry store cannot be written, a DLL is missing, and two names would leave the system folder
    fs::create_directories(m_state + "/registry.ini");
    // Four names: one missing, a bare "..", one that climbs out and back in to an existing file,
    // and one that climbs out of the database folder.
    mh.m_vecDllFiles = {"db/missing.dll", "..", "db/x86/../../db/adb/one.dll", "../../escape.dll"};
    // Each failing step is logged and skipped, and the install still returns 1.
    ASSERT_EQ(manager.InstallDriver(mh), 1);

    // The path that resolves to db/adb/one.dll is copied under its last name.
    EXPECT_EQ(ReadFile(Windows("/system32/one.dll")), "one\n");
    EXPECT_FALSE(fs::exists(Windows("/system32/missing.dll")));
    // Nothing is written above system32 for the escaping name.
    EXPECT_FALSE(fs::exists(Windows("/escape.dll")));
    EXPECT_EQ(ReadFile(Windows("/system32/drivers/mhserial.sys")), "SYS " + Arch() + "\n");
    std::vector<std::string> log = LogTexts();
    log.erase(log.begin(), log.begin() + 3);   // the database load's lines
    // Success is logged first; the two registry failures and the three copy failures follow.
    EXPECT_THAT(log, ElementsAre("Install Megahunt Serial Port SUCCESS\r\n", "Could not create the registry key.",
                                 "Could not create the registry key.",
                                 "CopyFile db/missing.dll failed error code 2 No such file or directory\r\n",
                                 "CopyFile .. failed error code 22 Invalid argument\r\n",
                                 "CopyFile ../../escape.dll failed error code 2 No such file or directory\r\n"));
}

TEST_F(DriverManagerTest, Uninstall)
{
    {
        // A separate manager installs first, so the manager below loads with oem0.inf already
        // published and finds it.
        CDriverManager installer;
        installer.InitDriverList("db/DriversDB.xml");
        installer.InstallDriver(installer.m_vecDrivers[0]);
    }
    CDriverManager manager;
    ASSERT_EQ(manager.InitDriverList("db/DriversDB.xml"), 1);
    const CDriver mh = manager.m_vecDrivers[0];
    ASSERT_EQ(mh.m_strOEMInf, "oem0.inf");
    m_notes.clear();

    // Uninstall removes the published INF, the driver store copy, the DLL, the sys file and the
    // co-installer value.
    ASSERT_EQ(manager.UninstallDriver(mh), 1);
    EXPECT_THAT(Notes(), ElementsAre(Uninstalling("Megahunt Serial Port"), Text("Uninstalled\r\n")));
    EXPECT_FALSE(fs::exists(Windows("/inf/oem0.inf")));
    EXPECT_TRUE(fs::is_empty(Windows("/DriverStore")));
    EXPECT_FALSE(fs::exists(Windows("/system32/mhcoinst.dll")));
    EXPECT_FALSE(fs::exists(Windows("/system32/drivers/mhserial.sys")));
    platform::RegValue value;
    EXPECT_EQ(platform::regQueryValue(platform::RegRoot::LocalMachine, kCoKey, kPortsGuid, value),
              platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(LogTexts().back(), "DriverPackageUninstall Megahunt Serial Port SUCCESS\r\n");

    // no installed copy was found: no package call, the path query's failure is logged, the value and the
    // files are still removed, and files that are gone already are not reported
    WriteFile(Windows("/system32/mhcoinst.dll"), "x");
    // A DLL and the value are put back, so the second uninstall has something to remove.
    ASSERT_EQ(manager.RegCoDeviceInstallers(mh), 1);
    CDriver unseen = mh;
    unseen.m_strOEMInf.clear();
    ASSERT_EQ(manager.UninstallDriver(unseen), 1);
    EXPECT_FALSE(fs::exists(Windows("/system32/mhcoinst.dll")));
    EXPECT_EQ(platform::regQueryValue(platform::RegRoot::LocalMachine, kCoKey, kPortsGuid, value),
              platform::ERROR_FILE_NOT_FOUND);
    // The failure line carries the path query's return code and its text.
    EXPECT_EQ(LogTexts().back(), "Uninstall Megahunt Serial Port FAILED return -536870142 No such file or directory\r\n");
    EXPECT_EQ(m_presenter->callCount(), 0u);

    // CleanAndReinstall gives the install's result
    EXPECT_EQ(manager.CleanAndReinstall(mh), 1);
    EXPECT_TRUE(fs::exists(Windows("/inf/oem0.inf")));
}

TEST_F(DriverManagerTest, CoInstallerRegistration)
{
    CDriverManager manager;
    CDriver none;
    none.m_strClassGUID = kPortsGuid;
    // With no co-installer string both calls return 1 and the registry store file is never
    // created.
    EXPECT_EQ(manager.RegCoDeviceInstallers(none), 1);
    EXPECT_EQ(manager.UnRegCoDeviceInstallers(none), 1);
    EXPECT_FALSE(fs::exists(platform::registryStorePath()));   // nothing was touched

    CDriver co = none;
    co.m_strCoDeviceInstallers = "co.dll,Entry";
    // Removing a value that was never written still returns 1.
    EXPECT_EQ(manager.UnRegCoDeviceInstallers(co), 1);   // a missing value counts as removed
    EXPECT_EQ(manager.RegCoDeviceInstallers(co), 1);
    EXPECT_THAT(ReadFile(platform::registryStorePath()), HasSubstr("{4D36E978-E325-11CE-BFC1-08002BE10318}"));
    EXPECT_EQ(manager.UnRegCoDeviceInstallers(co), 1);
    // After removal the key holds no value names.
    EXPECT_EQ(platform::regValueNames(platform::RegRoot::LocalMachine, kCoKey).size(), 0u);
}

TEST_F(DriverManagerTest, PortableDevicePackages)
{
    // the class GUID in lower case still names the portable-device class
    WriteFile("wpd/wpd.inf", "[Version]\nClassGUID={eec5ad98-8080-425f-922a-dabf3de3f69a}\n");
    WriteFile("DriversDB.xml", "<DriversDB><Driver name='WPD'><" + Arch() + "><inf>wpd/wpd.inf</inf></" + Arch() +
                                   "></Driver></DriversDB>");
    // The refusal note, kind 2, frames its message with blank lines and lines of 73 exclamation
    // marks.
    const std::string bang(73, '!');
    const std::string refusal = "\r\n" + bang + "\r\n\r\n  Install WPD failed Please install Windows Media Player 11 or later\r\n\r\n" +
                                bang + "\r\n";
    struct Case {
        const char* version;   // nullptr: no MTP driver on the system
        int install;
        int condition;
        bool installs;
        std::vector<Notification> notes;
    } cases[] = {
        {nullptr, 0, 0, false, {{2, refusal}}},
        {"08/31/2004,5.2.0.0", 0, 0, false, {{2, refusal}}},
        {"02/22/2006,5.2.5326.4762", 1, 1, true, {Installing("WPD"), Text("Installed\r\n")}},
        {"06/21/2006,6.1.7600.16385", 1, 0, false, {}},
        {"01/01/2001,1.0", 0, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "none");
        // The Windows folder is removed for each case, so no case sees another's MTP INF or driver
        // store.
        fs::remove_all(Windows());
        if (c.version)
            WriteFile(Windows("/inf/wpdmtp.inf"), std::string("[Version]\nDriverVer=") + c.version + "\n");
        CDriverManager manager;
        ASSERT_EQ(manager.InitDriverList("DriversDB.xml"), 1);
        // The version read is the DriverVer value of wpdmtp.inf, or empty when the file is absent.
        EXPECT_EQ(manager.GetMTPVersion(), c.version ? c.version : "");
        EXPECT_EQ(manager.bInstallMTPConditionOK(), c.condition);
        m_notes.clear();
        EXPECT_EQ(manager.InstallDriver(manager.m_vecDrivers[0]), c.install);
        EXPECT_EQ(Notes(), c.notes);
        EXPECT_EQ(fs::exists(Windows("/DriverStore")), c.installs);
    }

    // with the Windows 7 driver: shown as installed by "wpdmtp.inf" but not known to the store, and an
    // uninstall only says that it will not uninstall
    fs::remove_all(Windows());
    // With this version the package is reported as published under wpdmtp.inf, while m_bInstalled
    // stays 0.
    WriteFile(Windows("/inf/wpdmtp.inf"), "[Version]\nDriverVer=06/21/2006,6.1.7600.16385\n");
    const size_t logged = LogTexts().size();
    CDriverManager manager;
    m_notes.clear();
    ASSERT_EQ(manager.InitDriverList("DriversDB.xml"), 1);
    const CDriver wpd = manager.m_vecDrivers[0];
    EXPECT_EQ(wpd.m_bInstalled, 0);
    EXPECT_EQ(wpd.m_strOEMInf, "wpdmtp.inf");
    EXPECT_EQ(Notes().at(1), Text("HaveInstalled WPD -------- wpdmtp.inf\r\n"));
    // No not-installed log line is written for it.
    EXPECT_EQ(LogTexts().size(), logged);   // no "have not install" line for it
    m_notes.clear();
    // Uninstall returns 1, and only the refusal note follows the uninstall note.
    EXPECT_EQ(manager.UninstallDriver(wpd), 1);
    EXPECT_THAT(Notes(), ElementsAre(Uninstalling("WPD"), Text("\r\nWinodws 7 system, Will not Uninstall.\r\n")));
}

TEST_F(DriverManagerTest, StatusTextsFromTheTextFile)
{
    // The [string] section gives the words for the Installing and Installed notes; the dash
    // framing stays.
    WriteFile("texts.ini", "[string]\nInstalling=安装中\nInstalled=已安装\n");
    // The file name is a static of the class, so it is cleared right after the install to keep
    // later tests on the built-in words.
    CDriverManager::m_strInifile = "./texts.ini";
    CDriverManager manager;
    manager.InitDriverList("db/DriversDB.xml");
    m_notes.clear();
    manager.InstallDriver(manager.m_vecDrivers[0]);
    CDriverManager::m_strInifile.clear();
    EXPECT_THAT(Notes(), ElementsAre(Text("安装中 " + kDashes31 + "Megahunt Serial Port" + kDashes31), Text("已安装\r\n")));
}

TEST_F(DriverManagerTest, CopiesAndLogLevel)
{
    CDriverManager manager;
    manager.InitDriverList("db/DriversDB.xml");
    manager.SetLogLevel(7);
    // Copy construction and assignment carry the records, architecture, database path, log level
    // and INF map.
    CDriverManager copy(manager);
    EXPECT_EQ(copy.m_vecDrivers.size(), 2u);
    EXPECT_EQ(copy.m_strArch, manager.m_strArch);
    EXPECT_EQ(copy.m_strXmlPath, "db/DriversDB.xml");
    EXPECT_EQ(copy.m_log.GetLevel(), 7);
    CDriverManager assigned;
    assigned = manager;
    EXPECT_EQ(assigned.m_mapInfFiles.size(), manager.m_mapInfFiles.size());

    // GetDriverList hands out a copy, so changing it leaves the manager's records alone.
    std::vector<CDriver> list = manager.GetDriverList();
    list[0].m_strName = "changed";
    EXPECT_EQ(manager.m_vecDrivers[0].m_strName, "Megahunt Serial Port");

    // below level 1 the installer's log is silent
    const std::string before = InstallerLog();
    // At level 0 even the failed load of a missing file adds nothing to the installer log.
    manager.SetLogLevel(0);
    manager.InitDriverList("missing.xml");
    EXPECT_EQ(InstallerLog(), before);
}

} // namespace
