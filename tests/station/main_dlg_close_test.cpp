// The close rule, the station settings and the start-up of the application.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "kit/loger.h"
#include "station/pos_vkr_app.h"
#include "tests/station/dialog_fixture.h"

using namespace station;
using namespace station_test;

namespace {

// Waits (without serving the test thread's queue) until pred holds.
bool WaitWithoutPumping(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    // One deadline is fixed before the loop, so however many times the predicate is checked, the
    // wait never runs past timeoutMs; it then returns false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The 2 ms sleep never serves the test thread's message queue, so a true result proves
        // that some other thread did the work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Inserting rdbuf() copies the whole file; a file that cannot be opened yields no characters, so
// the result is an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Reuses the DialogTest fixture unchanged; its tests start a real worker job against a simulated
// port.
class CloseThreaded : public DialogTest {};

// Steps run in order: a job is started, closing is refused while it is busy and again after it is
// stopped, the port listener keeps working, and the close succeeds only after the job's last
// messages were pumped.
TEST_F(CloseThreaded, RefusedWhileAJobRunsEvenAfterItsStopAndAcceptedOnceItEnded)
{
    WriteFile(Path("app.bin"), RandomBytes(64, 5));
    AddItem("App", Path("app.bin"), 0x1000, 0x10000);
    CreateDialog();

    // A job that waits for a unit which never answers.
    sim::FakePort silent = m_root->addUsbSerial({.vid = "0403", .pid = "6001", .serial = "S1", .location = "1-2"});
    // The simulated unit's COM number is looked up through the port listing by its serial; zero
    // means it was never listed, which the ASSERT stops on.
    int com = 0;
    for (const auto& p : qz_kit::PortListener::listPorts({}, 0))
        if (p.serial == "S1")
            com = p.port;
    ASSERT_GT(com, 0);
    Worker(0).m_nPort = com;
    // The job is started through the worker's thread queue; false means the message could not be
    // posted, so the test stops there.
    ASSERT_TRUE(Worker(0).PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, 0));
    // PumpUntil serves this thread's queue while it waits, because the worker reports to the
    // dialog through it; both the active-job state and the busy flag must be seen.
    ASSERT_TRUE(PumpUntil([&] { return Worker(0).IsJobActive() && Worker(0).m_bIsWork.load(); }));

    // Busy: refused with the message.
    EXPECT_FALSE(m_dlg->OnClose());
    // Stopped, but the job has not ended yet (its last messages wait for this thread): still refused.
    Worker(0).StopDownload();
    // StopDownload clears the busy flag at once, but the job stays active until its queued
    // messages are handled, so OnClose must also refuse on an active job, not only on
    // IsAnyWorking.
    EXPECT_FALSE(m_dlg->IsAnyWorking());
    EXPECT_TRUE(Worker(0).IsJobActive());
    EXPECT_FALSE(m_dlg->OnClose());
    EXPECT_FALSE(m_dlg->IsEnded());
    // Each refused close adds exactly one message box, so the two refusals give two texts.
    ASSERT_EQ(BoxTexts().size(), 2u);
    EXPECT_EQ(BoxTexts()[0], "Please stop all downloading before closing the window");
    EXPECT_EQ(BoxTexts()[1], "Please stop all downloading before closing the window");

    // The listener still serves arrivals after a refused close.
    EXPECT_TRUE(qz_kit::PortListener::s_bRunning.load());
    // The arrival banner is counted beforehand, so only a new arrival can satisfy the wait below.
    const size_t before = Count(LogText(), "=== [PORT] IN ===");
    sim::FakePort unit = m_root->addUsbSerial({.vid = "0D28", .pid = "CCDD", .serial = "Z9", .location = "1-7"});
    // The wait does not pump, so the arrival must be logged by the listener's own thread.
    EXPECT_TRUE(WaitWithoutPumping([&] { return Count(LogText(), "=== [PORT] IN ===") > before; }));

    // Once the job ended the close is accepted: settings saved, listener and workers ended.
    ASSERT_TRUE(PumpUntil([&] { return !Worker(0).IsJobActive(); }));
    bool ended = false;
    // The end callback is installed before OnClose, so the flag shows that the accepted close
    // invoked it.
    m_dlg->SetOnEndDialog([&] { ended = true; });
    EXPECT_TRUE(m_dlg->OnClose());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(m_dlg->IsEnded());
    EXPECT_FALSE(qz_kit::PortListener::s_bRunning.load());
    EXPECT_FALSE(m_dlg->Window()->isOpen());

    // Saved in bind order.
    const std::string text = SettingsText();
    // Each key is searched for with a leading newline, so "vid=" cannot match inside "vcom_vid="
    // or "lock_vcom_vidpid=".
    const char* keys[] = {"English=", "AutoPolling=", "SuperUser=", "EfuseOnly=", "VerifyApp=",
                          "ScaFile=", "vid=", "vcom_vid=", "lock_vcom_vidpid="};
    // Each key must sit after the one before; the first must also lie past offset 0, which
    // requires a line before it.
    size_t last = 0;
    for (const char* key : keys) {
        const size_t at = text.find(std::string("\n") + key);
        ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
        EXPECT_GT(at, last) << key << " out of order in\n" << text;
        last = at;
    }
    // The default vid list is written back comma-joined without blanks, in its default order.
    EXPECT_NE(text.find("vid=0D28,1753,0403,1A86"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------------------------
// Settings

class SettingsTest : public DialogTest {
protected:
    // Only LoadConfig runs and no window is made; the returned reference lives as long as m_dlg,
    // so resetting m_dlg invalidates it.
    CPOS_VKRDlg& Load(const std::string& settings)
    {
        ResetSettingsStore(settings);
        m_dlg = std::make_unique<CPOS_VKRDlg>();
        m_dlg->LoadConfig();
        return *m_dlg;
    }
    std::string Registry() const { return ReadAll(m_root->stateDir() + "/registry.ini"); }
};

TEST_F(SettingsTest, DefaultsWithoutKeys)
{
    // The global is cleared first, so the later check proves that LoadConfig itself set it to the
    // default.
    g_bVerifyApp = 0;
    CPOS_VKRDlg& dlg = Load("");
    EXPECT_FALSE(g_bEnglish);
    EXPECT_EQ(dlg.m_bAutoPolling, 0);
    EXPECT_EQ(dlg.m_bSuperUser, 0);
    EXPECT_EQ(dlg.m_bEfuseOnly, 0);
    EXPECT_EQ(dlg.m_bVerifyApp, 1);
    EXPECT_EQ(g_bVerifyApp.load(), 1);
    EXPECT_EQ(dlg.m_strScaFile, "");
    EXPECT_EQ(dlg.m_vid, (std::vector<std::string>{"0D28", "1753", "0403", "1A86"}));
    EXPECT_EQ(dlg.m_vcomVid, (std::vector<std::string>{"0D28", "1753"}));
    EXPECT_EQ(dlg.m_lockVidPid, (std::vector<std::string>{"0D28CCDD", "1753C905", "01036061"}));
    // Each default lock entry must appear in the registry file prefixed with IgnoreHWSerNum.
    const std::string reg = Registry();
    for (const char* v : {"IgnoreHWSerNum0D28CCDD", "IgnoreHWSerNum1753C905", "IgnoreHWSerNum01036061"})
        EXPECT_NE(reg.find(v), std::string::npos) << v << " in\n" << reg;
    // Bound in this order.
    std::vector<std::string> keys;
    // The binding order read from the Configer singleton is the same order the close test expects
    // in the saved file.
    for (const auto& b : Configer::getInstance().m_bindings)
        keys.push_back(b.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"English", "AutoPolling", "SuperUser", "EfuseOnly", "VerifyApp",
                                              "ScaFile", "vid", "vcom_vid", "lock_vcom_vidpid"}));
}

TEST_F(SettingsTest, EnglishTakesOnlyTheTrueTexts)
{
    // Only "True", "true" and "1" switch English on; "TRUE", "yes" and "2" do not, so any other
    // spelling counts as false.
    const std::pair<const char*, bool> cases[] = {{"True", true}, {"true", true}, {"1", true},  {"yes", false},
                                                  {"TRUE", false}, {"2", false},  {"False", false}};
    for (const auto& [value, english] : cases) {
        Load(std::string("[Setup]\nEnglish=") + value + "\n");
        EXPECT_EQ(g_bEnglish, english) << value;
        // The dialog is dropped each round, so every value is loaded by a new dialog.
        m_dlg.reset();
    }
}

TEST_F(SettingsTest, ValuesFromTheFile)
{
    std::filesystem::create_directories(Path("sub"));
    WriteText(Path("sub/sca.ini"), "[Info]\n");
    std::string windowsPath = Path("sub/sca.ini");
    // The stored path uses backslashes, and the check below expects the loaded value to equal the
    // forward-slash path.
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    // "AAAA, BBBB" checks that the blank after a comma is dropped; "123" is the bad lock entry
    // that comes between two good ones.
    CPOS_VKRDlg& dlg = Load("[Setup]\nAutoPolling=1\nSuperUser=1\nVerifyApp=0\nScaFile=" + windowsPath +
                            "\nvid=AAAA, BBBB\nlock_vcom_vidpid=0D28CCDD,123,01036061\n");
    EXPECT_EQ(dlg.m_bAutoPolling, 1);
    EXPECT_EQ(dlg.m_bSuperUser, 1);
    EXPECT_EQ(dlg.m_bVerifyApp, 0);
    EXPECT_EQ(g_bVerifyApp.load(), 0) << "application signatures are not checked";
    EXPECT_EQ(dlg.m_strScaFile, Path("sub/sca.ini")) << "backslashes are read as folder separators";
    EXPECT_EQ(dlg.m_vid, (std::vector<std::string>{"AAAA", "BBBB"}));
    // The lock list stops at its first bad entry.
    const std::string reg = Registry();
    EXPECT_NE(reg.find("IgnoreHWSerNum0D28CCDD"), std::string::npos) << reg;
    // The third lock entry, after the bad "123", must not reach the registry, because reading
    // stops at the first bad entry.
    EXPECT_EQ(reg.find("IgnoreHWSerNum0103"), std::string::npos) << reg;
    // The values reach the controls.
    EXPECT_EQ(dlg.Controls().Get(IDC_CHECK_AUTOPOLLING).check, 1);
    EXPECT_EQ(dlg.Controls().Get(IDC_EDIT_SCAFILE).text, Path("sub/sca.ini"));
}

TEST_F(SettingsTest, MissingScatterFileIsForgotten)
{
    // A scatter path whose file does not exist is cleared both in the member and in the edit
    // control.
    CPOS_VKRDlg& dlg = Load("[Setup]\nScaFile=" + Path("nowhere/sca.ini") + "\n");
    EXPECT_EQ(dlg.m_strScaFile, "");
    EXPECT_EQ(dlg.Controls().Get(IDC_EDIT_SCAFILE).text, "");
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up

class StartupTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // LANG is saved here and restored in TearDown, because the test overwrites it for the
        // whole process.
        const char* lang = ::getenv("LANG");
        m_oldLang = lang ? lang : "";
        ::setenv("LANG", "zh_CN.UTF-8", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        // A zh_CN language file is provided so the start caption can show whether the Chinese
        // texts were used.
        WriteText(Path("language/lang_pos_vkr_zh_CN.ini"), "[String]\nStart=开始\nStop=停止\n");
    }
    void TearDown() override
    {
        // An empty saved value means LANG was unset before, so it is removed again rather than set
        // to an empty string.
        if (m_oldLang.empty())
            ::unsetenv("LANG");
        else
            ::setenv("LANG", m_oldLang.c_str(), 1);
        DialogTest::TearDown();
    }

    // Runs the application with a window that opens and is closed at once; returns the language file used.
    std::string RunApp(std::string* caption = nullptr)
    {
        // InitInstance calls the lambda with the dialog; it initializes the dialog, records the
        // chosen language file and caption, then closes.
        std::string langFile;
        CPOS_VKRApp app([&](CPOS_VKRDlg& dlg) {
            dlg.OnInitDialog();
            langFile = LanguageUtil::getInstance().getLangFile();
            if (caption)
                *caption = dlg.Controls().Get(IDC_BTN_START).text;
            EXPECT_TRUE(dlg.OnClose());
        });
        // After the window has closed, InitInstance is expected to return false.
        EXPECT_FALSE(app.InitInstance());
        return langFile;
    }

    std::string m_oldLang;
};

TEST_F(StartupTest, EnglishSettingChoosesEnglishAndIsWrittenBack)
{
    ResetSettingsStore("[Setup]\nEnglish=True\n");
    std::string caption;
    EXPECT_NE(RunApp(&caption).find("lang_pos_vkr_en_US.ini"), std::string::npos);
    EXPECT_EQ(caption, "Start");
    // "English=True" is written back on close, so the setting survives.
    EXPECT_NE(SettingsText().find("English=True"), std::string::npos) << SettingsText();
}

TEST_F(StartupTest, WithoutEnglishTheSystemLanguageIsUsedAndFalseWrittenBack)
{
    ResetSettingsStore("[Setup]\nAutoPolling=0\n");
    std::string caption;
    EXPECT_NE(RunApp(&caption).find("lang_pos_vkr_zh_CN.ini"), std::string::npos);
    EXPECT_EQ(caption, "开始");
    // With no English key the system language decides, and "English=False" is written on close.
    EXPECT_NE(SettingsText().find("English=False"), std::string::npos) << SettingsText();
}
