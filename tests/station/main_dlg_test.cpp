// The main window's logic without a toolkit: slot rendering, title and banner, the busy rule, buttons, the end of
// a job, port labels, the close rule and the settings.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "kit/loger.h"
#include "station/message_beep.h"
#include "tests/station/dialog_fixture.h"

using namespace station;
using namespace station_test;

namespace {

DownloadStatus Record(int state, int result, int progress, const char* text)
{
    // Value-initialized, so any field not set below is zero.
    DownloadStatus s{};
    s.nState = state;
    s.nResult = result;
    s.nProgress = progress;
    // snprintf truncates text to fit szText and always ends it with a NUL.
    std::snprintf(s.szText, sizeof s.szText, "%s", text);
    return s;
}

DownloadStatus* NewRecord(int state, int result, int progress, const char* text)
{
    // A heap copy is sent because the WM_DOWNLOAD_STATUS handler frees the record, even for an
    // unknown slot.
    return new DownloadStatus(Record(state, result, progress, text));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Rendering of a progress record

struct RenderCase {
    int state, result, progress;
    const char* text;
    int mcuType;
    // The exact string expected from RenderStatusText for this record and MCU type.
    const char* shown;
};

class RenderStatusTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderStatusTest, SlotText)
{
    const RenderCase& c = GetParam();
    EXPECT_EQ(RenderStatusText(Record(c.state, c.result, c.progress, c.text), c.mcuType), c.shown);
}

// Each text is built from a state label, an optional " N%", the result's suffix and the record
// text. For example {13, 2, 30, "bad block"} gives "DL Kernel" + " 30%" + " Fail" + ": bad block".
// State 9 reads "DL Boot" for MCU types 0 and 3, but "DL" for 1 and 2. Results 3 and 22 show their
// own fixed words, and unknown states show only the suffix and text.
INSTANTIATE_TEST_SUITE_P(
    EveryStateAndResult, RenderStatusTest,
    ::testing::Values(
        // each state with the running suffix
        RenderCase{0, 0, 0, "", 0, "OpenPort..."}, RenderCase{1, 0, 0, "", 0, "Waiting......"},
        RenderCase{2, 0, 0, "MH1903", 0, "Connecting......MH1903"}, RenderCase{3, 1, 0, "", 0, "Connected. Pass"},
        RenderCase{4, 0, 0, "", 0, "WriteParam..."}, RenderCase{5, 1, 0, "", 0, "WriteParam Pass"},
        RenderCase{6, 0, 0, "", 0, "InjectRSA..."}, RenderCase{7, 0, 42, "", 0, "Format 42%..."},
        RenderCase{8, 4, 70, "Format FAT", 0, "Format FAT"}, RenderCase{9, 0, 5, "", 0, "DL Boot 5%..."},
        RenderCase{9, 0, 5, "", 3, "DL Boot 5%..."}, RenderCase{9, 0, 5, "", 2, "DL 5%..."},
        RenderCase{9, 0, 5, "", 1, "DL 5%..."}, RenderCase{10, 0, 0, "", 0, "Connect Boot......"},
        RenderCase{11, 0, 45, "", 0, "DL App 45%..."}, RenderCase{12, 1, 100, "", 0, "DL System 100% Pass"},
        RenderCase{13, 2, 30, "bad block", 0, "DL Kernel 30% Fail: bad block"},
        RenderCase{14, 4, 1, "", 0, "DL Efuse 1%"}, RenderCase{15, 4, 2, "", 0, "DL Font 2%"},
        RenderCase{16, 4, 3, "", 0, "DL FAT 3%"}, RenderCase{17, 4, 4, "", 0, "DL FATC 4%"},
        RenderCase{18, 4, 5, "", 0, "DL FATD 5%"}, RenderCase{19, 4, 6, "", 0, "DL DRV 6%"},
        RenderCase{20, 4, 7, "", 0, "DL EMV 7%"}, RenderCase{21, 0, 8, "", 0, "DL WIFI 8%..."},
        RenderCase{23, 4, 0, "", 0, "Timeout!"}, RenderCase{24, 0, 9, "", 0, "Checksum 9%..."},
        // results
        RenderCase{3, 2, 0, "", 0, "Connected. Fail"}, RenderCase{3, 2, 0, "no answer", 0, "Connected. Fail: no answer"},
        RenderCase{3, 3, 0, "", 0, "Connected. Timeout!"}, RenderCase{3, 9, 0, "", 0, "Connected."},
        RenderCase{1, 3, 0, "", 0, "Connect Timeout!"}, RenderCase{1, 3, 0, "COM5", 0, "Connect Timeout!COM5"},
        RenderCase{22, 0, 0, "", 0, "Cancel!"}, RenderCase{22, 2, 0, "by user", 0, "Cancel!by user"},
        // unknown states show only the suffix and the text
        RenderCase{25, 0, 0, "", 0, "..."}, RenderCase{-1, 4, 0, "x", 0, "x"}));

TEST(RenderStatusText, TextWithoutNulStopsAtTheRecordsEnd)
{
    DownloadStatus s{};
    s.nState = DL_STATE_FORMAT_FAT;
    s.nResult = DL_STEP_QUIET;
    // With no NUL in szText, rendering must stop at the array's end instead of reading past it.
    std::memset(s.szText, 'a', sizeof s.szText);
    EXPECT_EQ(RenderStatusText(s, 0), std::string(sizeof s.szText, 'a'));
}

TEST(BuildStamp, DateAndTimeWithoutSeconds)
{
    // The month name becomes two digits, a day padded with a blank gets a leading zero, and
    // seconds are dropped, giving the 14-character "YYYYMMDD HH:MM".
    EXPECT_EQ(FormatBuildStamp("Jan 21 2025", "17:33:53"), "20250121 17:33");
    EXPECT_EQ(FormatBuildStamp("Dec  5 2026", "09:01:02"), "20261205 09:01");
    EXPECT_EQ(FormatBuildStamp("Sep 30 2024", "00:00:59"), "20240930 00:00");
}

// ---------------------------------------------------------------------------------------------------------------
// The dialog

class MainDlgTest : public DialogTest {};

TEST_F(MainDlgTest, InitialStateOfTheWindow)
{
    CreateDialog();
    for (int i = 0; i < kSlotCount; ++i) {
        EXPECT_EQ(StatusText(i), "");
        EXPECT_EQ(StatusColor(i), kColorButtonFace);
        EXPECT_EQ(Control(IDC_PROGRESS_FIRST + i).progress, 0);
        // Each slot has its own worker, whose index equals the slot number.
        ASSERT_NE(m_dlg->m_pDownloadThread[i], nullptr);
        EXPECT_EQ(Worker(i).m_nIndex.load(), i);
    }
    EXPECT_EQ(Control(IDC_BTN_START).text, "Start");
    EXPECT_FALSE(Control(IDC_LIST_DL).enabled) << "not a super user";
    EXPECT_FALSE(Control(IDC_BTN_REFRESH).visible);
    EXPECT_EQ(Control(IDC_BANNER).backColor, kColorBanner);
    ASSERT_EQ(m_dlg->Controls().Columns().size(), 6u);
    EXPECT_EQ(m_dlg->Controls().Columns()[5].title, "Location");
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(m_dlg->Controls().Title().rfind("POS_SP_VKR Firmware Upgrade v", 0), 0u) << m_dlg->Controls().Title();
    EXPECT_TRUE(qz_kit::PortListener::s_bRunning.load());
}

TEST_F(MainDlgTest, TitleAndBanner)
{
    // The translated words differ from the English originals, so the checks can tell translated
    // parts of the title from fixed ones.
    WriteText(Path("language/lang_pos_vkr_en_US.ini"),
              "[String]\nFormat All=FORMAT-ALL\nSigned=SIGNED\nEfuse=EFUSE\nFirmware Upgrade=UPGRADE\n");
    LanguageUtil::getInstance().setLanguage("en_US");
    CreateDialog();
    const std::string stamp = m_dlg->m_szBuildStamp;
    // 14 is the length of the "YYYYMMDD HH:MM" stamp.
    ASSERT_EQ(stamp.size(), 14u) << stamp;

    // No items: empty parts keep their blanks.
    m_dlg->UpdateTitle("");
    // With no items the title keeps three trailing blanks, and the banner is a single blank.
    EXPECT_EQ(m_dlg->Controls().Title(), "POS_SP_VKR UPGRADE v" + stamp + "   ");
    EXPECT_EQ(Control(IDC_BANNER).text, " ");

    // A boot item with its format flag and an enabled Efuse item; the chip's old name is shown as 1902V2.
    WriteBootHex(Path("boot.hex"), RandomBytes(1000, 1));
    WriteText(Path("efuse.txt"), EfuseText(3));
    AddItem("Boot", Path("boot.hex"), 0x01000000, 0x40000, 1, true, BOOT_IMAGE_DEFAULT);
    AddItem("Efuse", Path("efuse.txt"), 0, 256);
    SetScatterInfo("1903S", "ProjectX");
    // "FORMAT-ALL" replaces "UPGRADE" because of the boot item's format flag, "EFUSE" follows two
    // blanks, and each "1902TB21" in the chip text is shown as "1902V2".
    m_dlg->UpdateTitle("MH1902TB21 rev1902TB21");
    EXPECT_EQ(m_dlg->Controls().Title(), "POS_SP_VKR FORMAT-ALL v" + stamp + "  EFUSE MH1902V2 rev1902V2");
    // The banner's words are never translated.
    EXPECT_EQ(Control(IDC_BANNER).text, "ProjectX EFuse&Format All");
    // The banner is checked in the member as well as the control.
    EXPECT_EQ(m_dlg->m_strBanner, "ProjectX EFuse&Format All");

    // A connecting record rebuilds the title with its chip text.
    m_dlg->Window()->send(WM_DOWNLOAD_STATUS, 2,
                          reinterpret_cast<platform::LPARAM>(NewRecord(DL_STATE_CONNECTING, 0, 0, "1902TB21")));
    // The connecting record's text "1902TB21" replaces the chip part of the title and is renamed
    // there, although the slot still shows it raw.
    EXPECT_EQ(StatusText(2), "Connecting......1902TB21");
    EXPECT_EQ(m_dlg->Controls().Title(), "POS_SP_VKR FORMAT-ALL v" + stamp + "  EFUSE 1902V2");
}

TEST_F(MainDlgTest, IsAnyWorkingTheBusyFlagAndTheUsbDiskRule)
{
    CreateDialog();
    EXPECT_FALSE(m_dlg->IsAnyWorking());

    // A busy flag counts only with a port.
    Worker(1).m_bIsWork = true;
    EXPECT_FALSE(m_dlg->IsAnyWorking());
    Worker(1).m_nPort = 4;
    EXPECT_TRUE(m_dlg->IsAnyWorking());
    Worker(1).m_bIsWork = false;

    // A USB-disk job (not boot-only) keeps its slot busy for 5000 ms after its end.
    Worker(3).m_nPort = 'E';
    Worker(3).m_bUDiskJob = true;
    // A finish 3000 ms ago falls inside the 5000 ms window, so the slot counts as busy and the
    // measured elapsed time lies in [3000, 5000).
    Worker(3).m_finishTime = SteadyNowNs() - 3000LL * 1000000;
    EXPECT_TRUE(m_dlg->IsAnyWorking());
    EXPECT_GE(Worker(3).m_nMsSinceFinish.load(), 3000);
    EXPECT_LT(Worker(3).m_nMsSinceFinish.load(), 5000);
    // Boot-only jobs get no hold window.
    Worker(3).m_bBootOnlyJob = true;
    EXPECT_FALSE(m_dlg->IsAnyWorking());
    Worker(3).m_bBootOnlyJob = false;
    Worker(3).m_finishTime = SteadyNowNs() - 6000LL * 1000000;
    EXPECT_FALSE(m_dlg->IsAnyWorking());
    // Zero means never finished, so no hold window applies.
    Worker(3).m_finishTime = 0;   // never finished
    EXPECT_FALSE(m_dlg->IsAnyWorking());

    // The scan stops at the first busy slot: a later slot's time is not looked at.
    Worker(3).m_finishTime = SteadyNowNs() - 1000LL * 1000000;
    // -7 is a marker: it survives only if slot 3 is never examined.
    Worker(3).m_nMsSinceFinish = -7;
    Worker(1).m_bIsWork = true;
    // Slot 1 is busy and comes first, so the scan returns before slot 3's elapsed time is
    // recomputed.
    EXPECT_TRUE(m_dlg->IsAnyWorking());
    EXPECT_EQ(Worker(3).m_nMsSinceFinish.load(), -7);
    Worker(1).m_bIsWork = false;
    EXPECT_TRUE(m_dlg->IsAnyWorking());
    EXPECT_NE(Worker(3).m_nMsSinceFinish.load(), -7);

    // A busy disk slot refuses the refresh and disables its button.
    m_dlg->UpdateStartStopButtons();
    EXPECT_FALSE(Control(IDC_BTN_REFRESH).enabled);
    m_dlg->OnBnClickedRefreshPorts();
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0], "请先停止所有下载!");
}

TEST_F(MainDlgTest, StartStopButtonsByMcuType)
{
    CreateDialog();
    struct Case {
        int mcuType;
        bool busy;
        int started;
        const char* caption;
        bool chooseEnabled;
        bool checkEnabled;   // from an enabled check box
        // Armed is read through IsStartedOrBusy.
        bool armed;          // the automatic start: armed by a start, kept while busy after it, never by busy alone
    };
    // In this order: each row finds the state the one before left.
    const Case cases[] = {
        {0, false, 0, "Start", true, true, false},
        {0, true, 0, "Stop", false, false, false},   // busy without a start (a USB disk's 5 s after a stop)
        {0, false, 1, "Stop", false, true, true},
        {3, true, 1, "Stop", false, false, true},
        {3, true, 0, "Stop", false, false, true},    // a job's end cleared the started state, a slot still works
        {3, false, 0, "Start", true, true, false},
        {2, true, 0, "Stop", false, true, false},
        {2, false, 1, "Stop", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "MCU type " << c.mcuType << " busy " << c.busy << " started " << c.started);
        // The check box is enabled again each round, so checkEnabled shows only what
        // UpdateStartStopButtons did to it.
        m_dlg->Controls().SetEnabled(IDC_CHECK_AUTOPOLLING, true);
        m_dlg->m_nMCUType = c.mcuType;
        m_dlg->m_bStarted = c.started;
        // A busy row needs both a port and the flag, matching the busy rule tested above.
        Worker(0).m_nPort = c.busy ? 3 : 0;
        Worker(0).m_bIsWork = c.busy;
        m_dlg->UpdateStartStopButtons();
        EXPECT_EQ(Control(IDC_BTN_START).text, c.caption);
        EXPECT_TRUE(Control(IDC_BTN_START).enabled);
        EXPECT_EQ(Control(IDC_BTN_CHOOSE).enabled, c.chooseEnabled);
        EXPECT_EQ(Control(IDC_BTN_REFRESH).enabled, !c.busy);
        EXPECT_EQ(Control(IDC_CHECK_AUTOPOLLING).enabled, c.checkEnabled);
        EXPECT_EQ(m_dlg->IsStartedOrBusy(), c.armed);
    }
    Worker(0).m_bIsWork = false;
}

TEST_F(MainDlgTest, ProgressRecordsChangeTextAndBarButNeverTheColour)
{
    CreateDialog();
    auto send = [&](int slot, DownloadStatus* s) {
        m_dlg->Window()->send(WM_DOWNLOAD_STATUS, slot, reinterpret_cast<platform::LPARAM>(s));
    };
    // OnDownloadStarted paints the slot in the busy colour, which progress records must leave
    // unchanged.
    m_dlg->OnDownloadStarted(4, 0);
    EXPECT_EQ(StatusColor(4), kColorBusy);
    send(4, NewRecord(DL_STATE_DL_APP, DL_STEP_RUNNING, 45, ""));
    EXPECT_EQ(StatusText(4), "DL App 45%...");
    EXPECT_EQ(Control(IDC_PROGRESS_FIRST + 4).progress, 45);
    EXPECT_EQ(StatusColor(4), kColorBusy);
    // A null record is ignored and the text stays as it was.
    send(4, nullptr);   // a null record changes nothing
    EXPECT_EQ(StatusText(4), "DL App 45%...");
    // The out-of-range slot must free the record and touch no visible slot, which the loop checks.
    send(9, NewRecord(DL_STATE_DL_APP, DL_STEP_RUNNING, 45, ""));   // no such slot: freed, nothing shown
    for (int i = 0; i < kSlotCount; ++i) {
        if (i != 4) {
            EXPECT_EQ(StatusText(i), "");
        }
    }
}

TEST_F(MainDlgTest, EndOfAJob)
{
    CreateDialog();
    // As a super user, the end of the job enables the download list again.
    m_dlg->m_bSuperUser = 1;
    // Pass: green with "Pass".
    m_dlg->m_bStarted = 1;
    m_dlg->OnDownloadStarted(0, 0);
    EXPECT_FALSE(Control(IDC_LIST_DL).enabled);
    m_dlg->Window()->send(WM_DOWNLOAD_STATUS, 0,
                          reinterpret_cast<platform::LPARAM>(NewRecord(DL_STATE_DL_APP, DL_STEP_PASS, 100, "")));
    // wParam is the slot and lParam the result: 1 gives the pass colour and "Pass"; 0 (below)
    // gives fail and keeps the step text.
    m_dlg->Window()->send(WM_DOWNLOAD_END, 0, 1);
    EXPECT_EQ(StatusColor(0), kColorPass);
    EXPECT_EQ(StatusText(0), "Pass");
    EXPECT_EQ(m_dlg->m_bStarted, 0) << "without automatic polling the first end stops the station";
    EXPECT_TRUE(Control(IDC_LIST_DL).enabled) << "a super user gets the list back";
    EXPECT_EQ(Control(IDC_BTN_START).text, "Start");

    // Fail: red, the failing step's text stays.
    m_dlg->m_bStarted = 1;
    m_dlg->Controls().SetCheck(IDC_CHECK_AUTOPOLLING, 1);
    // The handler copies the check box into the automatic polling setting; with it on, the end
    // below leaves m_bStarted at 1.
    m_dlg->OnBnClickedAutoPolling();
    // The list is disabled by hand because slot 0's end enabled it; the later check then shows
    // that this end leaves it disabled.
    m_dlg->Controls().SetEnabled(IDC_LIST_DL, false);
    m_dlg->OnDownloadStarted(1, 0);
    m_dlg->Window()->send(WM_DOWNLOAD_STATUS, 1,
                          reinterpret_cast<platform::LPARAM>(NewRecord(DL_STATE_DL_KERNEL, DL_STEP_FAIL, 30, "CRC")));
    m_dlg->Window()->send(WM_DOWNLOAD_END, 1, 0);
    EXPECT_EQ(StatusColor(1), kColorFail);
    EXPECT_EQ(StatusText(1), "DL Kernel 30% Fail: CRC");
    EXPECT_EQ(m_dlg->m_bStarted, 1) << "automatic polling keeps the station started";
    EXPECT_FALSE(Control(IDC_LIST_DL).enabled);
    EXPECT_EQ(Control(IDC_BTN_START).text, "Stop");
}

TEST_F(MainDlgTest, EndReloadsMarkedItemsOnlyWhenIdle)
{
    const Bytes oldBytes = RandomBytes(300, 1), newBytes = RandomBytes(500, 2);
    WriteFile(Path("app.bin"), oldBytes);
    auto app = AddItem("App", Path("app.bin"), 0x1000, 0x10000);
    auto font = AddItem("Font", Path("app.bin"), 0x2000, 0x10000);
    CreateDialog();
    // The file changes after the dialog is created, so the item still holds the old bytes until it
    // is reloaded.
    WriteFile(Path("app.bin"), newBytes);
    {
        // The reload mark is set while holding the download parameters' mutex.
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        app->m_bNeedReload = true;
    }
    // Another slot still works: nothing is reloaded.
    Worker(5).m_nPort = 7;
    Worker(5).m_bIsWork = true;
    m_dlg->OnDownloadEnd(0, 1);
    EXPECT_EQ(app->Data(), oldBytes);
    // Idle: the marked item is reloaded, the other one is not.
    Worker(5).m_bIsWork = false;
    m_dlg->OnDownloadEnd(0, 1);
    EXPECT_EQ(app->Data(), newBytes);
    // The font item reads the same file but was not marked, so it keeps the old bytes.
    EXPECT_EQ(font->Data(), oldBytes);
    EXPECT_NE(LogText().find("CPOS_VKRDlg::OnDownloadEnd " + Path("app.bin") + " bReload:OK"), std::string::npos);
}

// The main window makes a failure of a folder watch's stop handler heard: two beeps.
TEST_F(MainDlgTest, AnExceptionFromAWatchsStopHandlerBeepsTwice)
{
    std::atomic<int> beeps{0};
    // The beep is replaced by a counter, and the default is restored at the end.
    station::SetMessageBeep([&] { ++beeps; });
    CreateDialog();
    struct Throwing : CDirectoryChangeHandler {
        void On_WatchStopped(const std::string&) override { throw std::runtime_error("handler failure"); }
    } throwing;
    {
        // The watcher is scoped, so its destructor has run before the beeps are counted.
        CDirectoryChangeWatcher watcher(true, FILTERS_CHECK_FILE_NAME_ONLY);
        std::filesystem::create_directories(Path("watched"));
        // 0u is the expected return value of StartWatch.
        ASSERT_EQ(watcher.StartWatch(Path("watched"), 0x17F, &throwing, true, "", ""), 0u);
        EXPECT_TRUE(watcher.StopWatch(Path("watched")));
    }
    // A throwing stop handler must lead to exactly two beeps.
    EXPECT_EQ(beeps.load(), 2);
    station::SetMessageBeep({});
}

TEST_F(MainDlgTest, PortLabels)
{
    CreateDialog();
    // Port 0 and negative ports show "N/A"; positive ports show "COM" plus the number.
    m_dlg->OnSetPortLabel(0, 0);
    EXPECT_EQ(PortLabel(0), "N/A");
    m_dlg->OnSetPortLabel(1, -3);
    EXPECT_EQ(PortLabel(1), "N/A");
    m_dlg->OnSetPortLabel(2, 7);
    EXPECT_EQ(PortLabel(2), "COM7");
    // A drive letter's code shows as a drive on a USB-disk slot only.
    m_dlg->m_mapIsUDisk['E'] = true;
    Worker(3).m_nPortKind = PORT_KIND_UDISK;
    m_dlg->OnSetPortLabel(3, 'E');
    EXPECT_EQ(PortLabel(3), "E:\\");
    m_dlg->OnSetPortLabel(4, 'E');
    // Without the disk kind, 'E' is read as its character code 69.
    EXPECT_EQ(PortLabel(4), "COM69") << "COM69 on a serial slot is not drive E";
}

TEST_F(MainDlgTest, RecordFromAWorkerThreadReachesTheSlot)
{
    CreateDialog();
    // -1 marks that the sender has not returned yet; the handler answers 0.
    std::atomic<platform::LRESULT> answered{-1};
    // A send from another thread blocks until this thread pumps, and PumpUntil does that pumping.
    std::thread sender([&] {
        answered = platform::sendMessage(m_dlg->Window(), WM_DOWNLOAD_STATUS, 6,
                                         reinterpret_cast<platform::LPARAM>(NewRecord(DL_STATE_FORMAT, 0, 12, "")));
    });
    EXPECT_TRUE(PumpUntil([&] { return StatusText(6) == "Format 12%..."; }));
    sender.join();
    EXPECT_EQ(answered.load(), 0);
    EXPECT_EQ(Control(IDC_PROGRESS_FIRST + 6).progress, 12);
}

TEST_F(MainDlgTest, AutoPollingCheckBoxReachesEveryWorker)
{
    CreateDialog();
    m_dlg->Controls().SetCheck(IDC_CHECK_AUTOPOLLING, 1);
    // The handler copies the check box value into the dialog and into each worker.
    m_dlg->OnBnClickedAutoPolling();
    EXPECT_EQ(m_dlg->m_bAutoPolling, 1);
    for (int i = 0; i < kSlotCount; ++i)
        EXPECT_TRUE(Worker(i).m_bAutoPolling.load());
    m_dlg->Controls().SetCheck(IDC_CHECK_AUTOPOLLING, 0);
    m_dlg->OnBnClickedAutoPolling();
    for (int i = 0; i < kSlotCount; ++i)
        EXPECT_FALSE(Worker(i).m_bAutoPolling.load());
}

TEST_F(MainDlgTest, TimerOneRefreshesTheCaptionOnce)
{
    CreateDialog();
    m_dlg->m_bStarted = 1;
    // The caption timer fires after 10 ms and shows "Stop" because m_bStarted is set.
    m_dlg->Window()->setTimer(kTimerCaption, 10);
    EXPECT_TRUE(PumpUntil([&] { return Control(IDC_BTN_START).text == "Stop"; }));
    m_dlg->m_bStarted = 0;
    // Pumping 60 ms after clearing m_bStarted would allow further ticks; the caption stays "Stop",
    // so the timer ran only once.
    Pump(60);
    EXPECT_EQ(Control(IDC_BTN_START).text, "Stop") << "the timer was killed after its first tick";
}
