// Changed image files in the watched scatter folder of the real main window: real saves, the pause before an
// idle reload, the mark during a job and its reload at the end of the last job, and what is only logged.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/sim/terminal_sim.h"
#include "tests/station/reload_fixture.h"
#include "tests/station/whole_file_seams.h"

using namespace station_test;
using namespace std::chrono_literals;

namespace {

// While `changing` holds, every read of a file's stamp by a load sees a newer version of the file (a writer that
// writes while the load reads); the loads' own stamp reader comes back at the end.
struct ChangingStamps {
    static inline std::atomic<bool> changing{false};
    static inline std::atomic<int64_t> reads{0};
    ChangingStamps()
    {
        CDownloadParam::m_pfnFileStamp = [](const std::string& path, platform::FileStamp& out) {
            const bool ok = platform::fileStamp(path, out);
            if (changing)
                out.modifiedNs += ++reads;
            return ok;
        };
    }
    ~ChangingStamps()
    {
        CDownloadParam::m_pfnFileStamp = &platform::fileStamp;
        changing = false;
    }
};

// Message boxes as the program shows them: modal, while the window's queue is served (the dialog's own event loop
// does that). A box stays open until `closeWhen` holds, or for ten seconds when it does not; the user-interface
// thread only.
class ModalBoxes : public platform::DialogPresenter {
public:
    struct Box {
        std::string text;
        int64_t openedNs = 0;
        bool jobEndedMeanwhile = false;   // closeWhen came to hold while it was open
    };
    explicit ModalBoxes(std::function<bool()> closeWhen) : m_closeWhen(std::move(closeWhen)) {}
    int messageBox(const platform::MessageBoxRequest& request) override
    {
        Box box{request.text, SteadyNowNs(), false};
        box.jobEndedMeanwhile = platform::pumpUntil(m_closeWhen, std::chrono::milliseconds(10000));
        m_boxes.push_back(box);
        return platform::IDOK;
    }
    std::optional<std::string> openFile(const platform::FileDialogRequest&) override { return std::nullopt; }
    const std::vector<Box>& Boxes() const { return m_boxes; }

private:
    std::function<bool()> m_closeWhen;
    std::vector<Box> m_boxes;
};

class ReloadThreaded : public ReloadTest {
protected:
    // Saves a new boot image over the scatter folder's file in place (the HEX is made outside the folder, so the
    // folder sees one file written, not a file created and renamed).
    Bytes SaveBoot(const std::string& name, uint32_t seed)
    {
        const Bytes image = RandomBytes(512, seed);
        WriteBootHex(Path("made.hex"), image);
        WriteFile(Fw() + name, ReadBytes(Path("made.hex")));
        return image;
    }

    // The window with Boot (boot.hex, written before) and App (app.bin holding `oldApp`, size 0x1000); App's file
    // then changes to `newApp`. With `otherJobRuns` a job on slot 0 whose unit (`stuck`) never answers keeps it in
    // its handshake until it is stopped, and the change marks App; else the change waits for the pause. Returns
    // the steady time just before the change.
    int64_t ChangeAppBeforeAJob(const Bytes& oldApp, const Bytes& newApp, bool otherJobRuns,
                                std::optional<sim::TerminalSim>& stuck)
    {
        WriteFile(Fw() + "app.bin", oldApp);
        CreateDialog();
        m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.hex\n"
                                            "addr=0x01000000\n"
                                            "[Download2]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\n"
                                            "size=0x1000\n"));
        const auto app = Item("App");
        EXPECT_TRUE(WaitItemsSettled());
        if (otherJobRuns) {
            stuck.emplace(*m_root, sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "STUCK", "2-1"));
            sim::RomFault never;
            never.match = sim::kRomWake;
            never.kind = sim::RomFaultKind::Never;
            stuck->addRomFault(never);
            UseComPort(0, stuck->com());
            m_dlg->OnStartAll(0);
            EXPECT_TRUE(PumpUntil([&] { return Worker(0).IsJobActive(); }));
        }
        // The watch's notice of the save (one notice: a second one of the same save would be a change of its own).
        const std::string notice = "CPOS_VKRDlg::On_FileModified " + Fw() + "app.bin\n";
        const size_t noticesBefore = LogCount(notice);
        const int64_t changed = SteadyNowNs();
        WriteFile(Fw() + "app.bin", newApp);
        EXPECT_TRUE(PumpUntil([&] { return LogCount(notice) > noticesBefore; }));
        if (otherJobRuns)
            EXPECT_TRUE(Marked(app));
        else
            EXPECT_EQ(m_dlg->m_pendingReloads.size(), 1u);
        return changed;
    }
    // Runs a job on slot 1 for a unit of its own in ROM boot on a plain serial line (at the USB socket
    // `location`) that takes `boot`; the one image the unit got in its SP stage (empty when the job did not pass
    // with one).
    Bytes ImageOfAJobOnSlot1(const Bytes& boot, const char* serial, const char* location)
    {
        sim::TerminalSim unit(*m_root, UnitFor(boot, serial, location));
        UseComPort(1, unit.com());
        m_dlg->OnStartAll(1);
        return ImageOfTheJobOnSlot1(unit);
    }
    // Starts a job on slot 1 for `unit` with the window's clock held at `now`; at each of the job's looks for the
    // changed file, `eachLook` runs and the clock moves 999 ms on. The job must end after ten seconds (by that
    // clock) with the record of files still being written, having opened no port and written nothing.
    void ExpectTheJobToGiveUpAfterTenSeconds(sim::TerminalSim& unit, std::atomic<int64_t>& now,
                                            const std::function<void()>& eachLook)
    {
        UseComPort(1, unit.com());
        const auto waits = [&] { return LogCount("for a changed file\n"); };
        m_dlg->OnStartAll(1);
        const int64_t started = m_dlg->m_pfnSteadyNowNs();
        size_t answered = 0;
        for (;;) {
            ASSERT_TRUE(PumpUntil([&] { return waits() > answered || StatusColor(1) == station::kColorFail; }))
                << StatusText(1);
            if (StatusColor(1) == station::kColorFail)
                break;
            answered = waits();
            ASSERT_LT(m_dlg->m_pfnSteadyNowNs() - started, 30000LL * 1000000) << "the job still waits";
            eachLook();
            now += 999LL * 1000000;
        }
        ASSERT_TRUE(PumpUntil([&] { return !Worker(1).IsTaken(); }));
        const int64_t waited = m_dlg->m_pfnSteadyNowNs() - started;
        EXPECT_GE(waited, 10000LL * 1000000);
        EXPECT_LT(waited, 12000LL * 1000000);
        EXPECT_EQ(StatusText(1), "Waiting... Fail: image files still being written");
        EXPECT_EQ(LogCount("OpenPort("), 0u) << "the job never opened its port";
        EXPECT_TRUE(unit.images().empty());
        EXPECT_EQ(LogCount("image files still changing after"), 1u);
    }

    // The window with no scatter file (so no watch: every change is the test's own) and one item, App, whose file
    // app.bin of the test's folder holds `bytes`; the window's clock is held at `now`, a second on. Returns the item.
    std::shared_ptr<CDownloadParam> AppWithoutWatch(const Bytes& bytes, std::atomic<int64_t>& now)
    {
        const std::string path = Path("app.bin");
        WriteFile(path, bytes);
        CreateDialog();
        SetDownloadParams({});
        const auto app = AddItem("App", path, 0, 0x1000);
        now = SteadyNowNs() + 1000LL * 1000000;
        return app;
    }

    // The window with a scatter file of one item, App (app.bin); returns the item.
    std::shared_ptr<CDownloadParam> LoadOneApp()
    {
        WriteFile(Fw() + "app.bin", RandomBytes(100, 2));
        CreateDialog();
        m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
        return Item("App");
    }
};

TEST_F(ReloadThreaded, AnIdleSaveReloadsAfterThePauseOnce)
{
    const Bytes oldBoot = WriteBoot("boot.hex", 1);
    WriteFile(Fw() + "app.bin", RandomBytes(100, 2));
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.hex\n"
                                        "[Download2]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    const auto boot = Item("Boot");
    const auto app = Item("App");
    ASSERT_TRUE(boot && app);
    ASSERT_EQ(BootImage(boot), oldBoot);
    ASSERT_TRUE(WaitItemsSettled());
    const int64_t appLoaded = LoadTime(app);

    const std::string path = Fw() + "boot.hex";
    const int64_t saved = SteadyNowNs();
    const Bytes newBoot = SaveBoot("boot.hex", 3);
    // A second notification of the same save (its attributes change) joins the waiting reload.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(PumpUntil([&] { return LogCount("CPOS_VKRDlg::On_FileModified " + path + "\n") >= 2; }));
    ASSERT_TRUE(PumpUntil([&] { return LogCount("CDownloadThread::ReLoadBinFile reLoadBin:" + path + "\n") >= 1; }));
    EXPECT_EQ(BootImage(boot), newBoot);
    // Not before the pause (the timer cannot fire early).
    EXPECT_GE(LoadTime(boot) - saved, 1000LL * 1000000);
    EXPECT_EQ(LoadTime(app), appLoaded);
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty());

    // Another notification within 500 ms of that reload does nothing (the same save seen once more).
    const int64_t before = SteadyNowNs();
    m_dlg->On_FileModified(path);
    const int64_t after = SteadyNowNs();
    if (after - LoadTime(boot) <= 500LL * 1000000) {
        EXPECT_TRUE(m_dlg->m_pendingReloads.empty());
    } else if (before - LoadTime(boot) > 500LL * 1000000) {
        EXPECT_EQ(m_dlg->m_pendingReloads.size(), 1u) << "a slow machine: the notification came later than 500 ms";
    }
    EXPECT_EQ(LogCount("CDownloadThread::ReLoadBinFile reLoadBin:" + path + "\n"), 1u);
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ReloadThreaded, ASaveDuringAJobIsReloadedWhenTheLastJobEnds)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1, 20000);
    const Bytes oldApp = RandomBytes(5000, 2);
    WriteFile(Fw() + "app.bin", oldApp);
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.hex\naddr=0x01000000\n"
                                        "[Download2]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\n"
                                        "size=0x100000\n"));
    const auto app = Item("App");
    const auto bootItem = Item("Boot");
    ASSERT_TRUE(app && bootItem);

    sim::TerminalSim unit(*m_root, UnitFor(boot));
    // Every image block is answered a little late: the job takes a while (the change arrives meanwhile).
    sim::RomFault late;
    late.match = 0x21;
    late.kind = sim::RomFaultKind::Late;
    late.delayMs = 100;
    late.count = -1;
    unit.addRomFault(late);
    UseComPort(0, unit.com());
    ASSERT_TRUE(Worker(0).PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return Worker(0).IsJobActive(); }));

    const std::string path = Fw() + "app.bin";
    const Bytes newApp = RandomBytes(5000, 3);
    WriteFile(path, newApp);
    ASSERT_TRUE(PumpUntil([&] { return Marked(app) || !Worker(0).IsJobActive(); }));
    ASSERT_TRUE(Marked(app)) << "the job ended before the change arrived";
    EXPECT_FALSE(Marked(bootItem));
    EXPECT_EQ(LogCount("CDownloadThread::SetNeedToReloadWhenIdle " + path + "\n"), 1u);
    EXPECT_EQ(Data(app), oldApp);
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty());

    ASSERT_TRUE(PumpUntil([&] { return !Worker(0).IsJobActive(); }, 60000));
    EXPECT_EQ(StatusColor(0), station::kColorPass) << StatusText(0);
    // The job wrote what it took at its start; the item holds the saved file now.
    const auto images = unit.images();
    ASSERT_GE(images.size(), 1u);
    EXPECT_EQ(images[0].bytes, oldApp);
    EXPECT_EQ(Data(app), newApp);
    EXPECT_FALSE(Marked(app));
    EXPECT_EQ(LogCount("CPOS_VKRDlg::OnDownloadEnd " + path + " bReload:OK\n"), 1u);
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ReloadThreaded, AJobThatStartsDuringThePauseLeavesTheReloadToItsEnd)
{
    const auto app = LoadOneApp();
    ASSERT_TRUE(WaitItemsSettled());
    const int64_t loaded = LoadTime(app);
    HoldJobActive(0);
    // The pause ends while the job runs.
    m_dlg->m_pendingReloads.push_back(Fw() + "APP.BIN");
    m_dlg->OnReloadTimer();
    EXPECT_TRUE(Marked(app));
    EXPECT_EQ(LoadTime(app), loaded);
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty());
    EndHeldJob(0);
    EXPECT_FALSE(Marked(app));
    EXPECT_GT(LoadTime(app), loaded);
}

// The 500-ms rule by the window's clock: a notification a few hundred milliseconds after the item's load is the
// same save seen again; one after 500 ms is a change.
TEST_F(ReloadThreaded, ANotificationUnder500MsAfterTheLoadSchedulesNoReload)
{
    const auto app = LoadOneApp();
    ASSERT_TRUE(app);
    static std::atomic<int64_t> now{0};
    m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
    const std::string path = Fw() + "app.bin";
    for (const int64_t ms : {1, 300, 499, 500}) {
        now = LoadTime(app) + ms * 1000000;
        m_dlg->On_FileModified(path);
        EXPECT_TRUE(m_dlg->m_pendingReloads.empty()) << ms << " ms after the load";
    }
    now = LoadTime(app) + 501LL * 1000000;
    m_dlg->On_FileModified(path);
    EXPECT_EQ(m_dlg->m_pendingReloads, std::vector<std::string>{path});
}

// A USB-disk slot counts as busy for five seconds after its job, but no job reads the items then: a save is
// reloaded after the pause, not left marked for a job end that may never come.
TEST_F(ReloadThreaded, ASaveWhileOnlyAUsbDisksFiveSecondsKeepTheStationBusyIsReloaded)
{
    const auto app = LoadOneApp();
    ASSERT_TRUE(WaitItemsSettled());
    Worker(3).m_nPort = 'E';
    Worker(3).m_nPortKind = PORT_KIND_UDISK;
    Worker(3).m_bUDiskJob = true;
    Worker(3).m_finishTime = SteadyNowNs() + 600000LL * 1000000;   // busy for as long as the test runs
    ASSERT_TRUE(m_dlg->IsAnyWorking());

    const Bytes newApp = RandomBytes(100, 3);
    WriteFile(Fw() + "app.bin", newApp);
    m_dlg->On_FileModified(Fw() + "app.bin");
    EXPECT_FALSE(Marked(app));
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == newApp; }));
    EXPECT_FALSE(Marked(app));
}

// A job that starts while a changed file waits for its reload (marked while another job runs, or waiting for the
// pause) starts from the new file, loaded once the writer's pause after the change is over; the job that was
// running keeps what it took.
TEST_F(ReloadThreaded, AJobStartsFromTheNewFileOfAChangedItem)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    for (const bool otherJobRuns : {true, false}) {
        SCOPED_TRACE(otherJobRuns ? "marked while another job runs" : "waiting for the pause");
        std::optional<sim::TerminalSim> stuck;
        const Bytes newApp = RandomBytes(3000, 3);
        const int64_t changed = ChangeAppBeforeAJob(RandomBytes(3000, 2), newApp, otherJobRuns, stuck);
        ASSERT_FALSE(HasFatalFailure());
        const auto app = Item("App");

        EXPECT_EQ(ImageOfAJobOnSlot1(boot, otherJobRuns ? "UNIT1" : "UNIT2", otherJobRuns ? "1-1" : "1-2"), newApp);
        EXPECT_EQ(Data(app), newApp);
        EXPECT_GE(LoadTime(app) - changed, 1000LL * 1000000) << "loaded within the writer's pause";
        if (otherJobRuns) {
            EXPECT_TRUE(Worker(0).IsJobActive()) << "the other job ran all along";
            EndHeldJob(0);
        }
        EXPECT_FALSE(Marked(app));
        EXPECT_TRUE(BoxTexts().empty());
        DestroyDialog();
    }
}

// A changed file that cannot be loaded when a job starts (larger than the item's size): the box comes once, after
// the writer's pause and after the start message was answered, so the job goes on with what the item holds while
// the box is open; the mark goes with the box, so neither the job's end nor the next job's start shows it again.
// The boxes here are modal as the program's are: the window's queue is served while one is open.
TEST_F(ReloadThreaded, AFailedReloadAtAJobStartShowsOneBoxAndTheJobGoesOn)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    for (const bool otherJobRuns : {true, false}) {
        SCOPED_TRACE(otherJobRuns ? "marked while another job runs" : "waiting for the pause");
        auto boxes = std::make_shared<ModalBoxes>([this] {
            return !m_dlg || StatusColor(1) == station::kColorPass || StatusColor(1) == station::kColorFail;
        });
        platform::setDialogPresenter(boxes);

        std::optional<sim::TerminalSim> stuck;
        const Bytes oldApp = RandomBytes(3000, 2);
        const int64_t changed = ChangeAppBeforeAJob(oldApp, RandomBytes(0x1001, 3), otherJobRuns, stuck);
        ASSERT_FALSE(HasFatalFailure());
        const auto app = Item("App");

        EXPECT_EQ(ImageOfAJobOnSlot1(boot, otherJobRuns ? "UNIT3" : "UNIT4", otherJobRuns ? "1-3" : "1-4"), oldApp)
            << "the job wrote what the item holds";
        EXPECT_EQ(Data(app), oldApp);
        EXPECT_FALSE(Marked(app));

        // Another job on slot 2 (no such port: it ends at once) starts and ends: no box again.
        UseComPort(2, 250);
        m_dlg->OnStartAll(2);
        ASSERT_TRUE(PumpUntil([&] { return StatusColor(2) == station::kColorFail && !Worker(2).IsTaken(); }));

        const auto& shown = boxes->Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "Load " + Fw() + "app.bin file error! file size too big 4097 > 4096");
        EXPECT_TRUE(shown[0].jobEndedMeanwhile) << "the job waited for the box";
        EXPECT_GE(shown[0].openedNs - changed, 1000LL * 1000000) << "loaded within the writer's pause";
        if (otherJobRuns)
            EndHeldJob(0);
        DestroyDialog();
        platform::setDialogPresenter(m_dialogs);
    }
}

// An overflow of the watch's queue: any file may have changed. While a slot is taken every item is marked (and
// reloaded at the end of the job), else every item waits for the pause and is reloaded.
TEST_F(ReloadThreaded, LostChangesReloadEveryItem)
{
    WriteFile(Fw() + "app.bin", RandomBytes(100, 1));
    WriteFile(Fw() + "font.bin", RandomBytes(100, 2));
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"
                                        "[Download2]\ndownload=1\nname=Font\npath=font.bin\nsize=0x1000\n"));
    const auto app = Item("App");
    const auto font = Item("Font");
    ASSERT_TRUE(WaitItemsSettled());

    HoldJobActive(0);
    const Bytes newApp = RandomBytes(100, 3), newFont = RandomBytes(100, 4);
    WriteFile(Fw() + "app.bin", newApp);
    WriteFile(Fw() + "font.bin", newFont);
    m_dlg->On_ChangesLost(Fw());
    EXPECT_TRUE(Marked(app) && Marked(font));
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty());
    EndHeldJob(0);
    // The watch's own notices of the two writes may come while the job is at its very end (after its end message,
    // before it is over): they mark the items again, and the window reloads them once it hears the job is over.
    EXPECT_TRUE(PumpUntil([&] { return !Marked(app) && !Marked(font); }));
    EXPECT_EQ(Data(app), newApp);
    EXPECT_EQ(Data(font), newFont);

    // Idle: both wait for the pause, then both are reloaded.
    ASSERT_TRUE(WaitItemsSettled());
    const Bytes lastApp = RandomBytes(100, 5), lastFont = RandomBytes(100, 6);
    WriteFile(Fw() + "app.bin", lastApp);
    WriteFile(Fw() + "font.bin", lastFont);
    m_dlg->On_ChangesLost(Fw());
    EXPECT_EQ(m_dlg->m_pendingReloads.size(), 2u);
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == lastApp && Data(font) == lastFont; }));
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ReloadThreaded, FilesThatDifferOnlyInCaseMatchTheFirstItemWithoutRegardToCase)
{
    const Bytes lower = RandomBytes(100, 1), upper = RandomBytes(100, 2);
    WriteFile(Fw() + "app.bin", lower);
    WriteFile(Fw() + "APP.BIN", upper);
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"
                                        "[Download2]\ndownload=1\nname=System\npath=APP.BIN\nsize=0x1000\n"));
    const auto app = Item("App");
    const auto system = Item("System");
    ASSERT_TRUE(WaitItemsSettled());
    const int64_t appLoaded = LoadTime(app), systemLoaded = LoadTime(system);

    const std::string path = Fw() + "APP.BIN";
    WriteFile(path, RandomBytes(100, 3));
    ASSERT_TRUE(PumpUntil([&] { return LogCount("CDownloadThread::ReLoadBinFile reLoadBin:" + path + "\n") == 1; }));
    // The first item whose path matches without regard to case is reloaded: app.bin, read again as it is.
    EXPECT_GT(LoadTime(app), appLoaded);
    EXPECT_EQ(Data(app), lower);
    EXPECT_EQ(LoadTime(system), systemLoaded);
    EXPECT_EQ(Data(system), upper);
}

TEST_F(ReloadThreaded, RenamesAdditionsRemovalsAndTextFilesOfNoItemOnlyLog)
{
    const Bytes app = RandomBytes(100, 1);
    WriteFile(Fw() + "app.bin", app);
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    const auto item = Item("App");
    ASSERT_TRUE(WaitItemsSettled());
    const int64_t loaded = LoadTime(item);

    // A file moved in and renamed, beside the item's file.
    WriteFile(Path("staged.bin"), RandomBytes(100, 2));
    std::filesystem::rename(Path("staged.bin"), Fw() + "images/next.bin");   // moved in: added
    std::filesystem::rename(Fw() + "images/next.bin", Fw() + "other.bin");
    std::filesystem::remove(Fw() + "images");
    WriteText(Fw() + "notes.txt", "lower case: filtered out\n");
    WriteText(Fw() + "NOTES.TXT", "upper case: delivered\n");
    ASSERT_TRUE(PumpUntil([&] { return LogCount("CPOS_VKRDlg::On_FileModified " + Fw() + "NOTES.TXT\n") >= 1; }));

    const std::string log = LogText();
    EXPECT_EQ(Count(log, "CPOS_VKRDlg::On_FileAdded " + Fw() + "images/next.bin\n"), 1u) << log;
    EXPECT_EQ(Count(log, "CPOS_VKRDlg::On_FileNameChanged old:" + Fw() + "images/next.bin new:" + Fw() + "other.bin\n"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "CPOS_VKRDlg::On_FileRemoved " + Fw() + "images\n"), 1u) << log;
    EXPECT_EQ(Count(log, "CPOS_VKRDlg::On_FileAdded " + Fw() + "NOTES.TXT\n"), 1u) << log;
    EXPECT_EQ(Count(log, "notes.txt"), 0u) << log;
    EXPECT_EQ(Count(log, "reLoadBin"), 0u) << log;
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty());
    EXPECT_EQ(LoadTime(item), loaded);
    EXPECT_EQ(Data(item), app);
}

}  // namespace

namespace {

// Message boxes that act when they open (the action runs on the user-interface thread, in the box's place) and
// close at once, without serving the window's queue meanwhile.
class ActingBoxes : public platform::DialogPresenter {
public:
    explicit ActingBoxes(std::function<void(const std::string&)> act) : m_act(std::move(act)) {}
    int messageBox(const platform::MessageBoxRequest& request) override
    {
        m_texts.push_back(request.text);
        if (m_act)
            m_act(request.text);
        return platform::IDOK;
    }
    std::optional<std::string> openFile(const platform::FileDialogRequest&) override { return std::nullopt; }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    std::function<void(const std::string&)> m_act;
    std::vector<std::string> m_texts;
};

// A file broken while the station is idle, and the Start press a moment later: the press leaves that file to its
// own reload after the writer's pause (the pause's timer, or the start of the job that waits for it), so the change
// brings one box, with and without a job. The same for an item that is marked when the press comes (a change seen
// at the very end of the last job). The job goes on with what the item holds.
TEST_F(ReloadThreaded, AFileBrokenJustBeforeAPressGivesOneBox)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    struct Case {
        const char* name;
        bool withJob;
        bool marked;
        const char* serial;     // the unit's, at a USB socket of its own
        const char* location;
    };
    for (const Case c : {Case{"no unit", false, false, "", ""}, Case{"a job starts", true, false, "UNIT5", "1-5"},
                         Case{"marked, a job starts", true, true, "UNIT6", "1-6"}}) {
        SCOPED_TRACE(c.name);
        auto boxes = std::make_shared<ModalBoxes>([this] { return !m_dlg || m_dlg->m_pendingReloads.empty(); });
        platform::setDialogPresenter(boxes);
        std::optional<sim::TerminalSim> none;
        const Bytes oldApp = RandomBytes(3000, 2);
        ChangeAppBeforeAJob(oldApp, RandomBytes(0x1001, 3), false, none);
        ASSERT_FALSE(HasFatalFailure());
        const auto app = Item("App");
        if (c.marked) {
            // What a change leaves when it is seen at the very end of the last job: the item marked, no reload
            // waiting for the pause.
            m_dlg->m_pendingReloads.clear();
            std::lock_guard<std::mutex> lock(DownloadParamsMutex());
            app->m_bNeedReload = true;
        }
        std::optional<sim::TerminalSim> unit;
        if (c.withJob) {
            unit.emplace(*m_root, UnitFor(boot, c.serial, c.location));
            UseComPort(1, unit->com());
        }

        m_dlg->OnBnClickedStart();
        if (c.withJob) {
            EXPECT_EQ(ImageOfTheJobOnSlot1(*unit), oldApp);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return !boxes->Boxes().empty() && m_dlg->m_pendingReloads.empty(); }));
        }
        EXPECT_EQ(Data(app), oldApp);
        EXPECT_FALSE(Marked(app));
        const auto& shown = boxes->Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "Load " + Fw() + "app.bin file error! file size too big 4097 > 4096");
        DestroyDialog();
        platform::setDialogPresenter(m_dialogs);
    }
}

// A file rewritten more often than the writer's pause holds a job ten seconds at most, by the window's clock (here
// one of the test's own, which moves only when the test moves it: 999 ms after each save): the job then ends with
// a failure record and writes nothing.
TEST_F(ReloadThreaded, AJobWaitsTenSecondsAtMostForAFileThatKeepsChanging)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    std::optional<sim::TerminalSim> none;
    const Bytes oldApp = RandomBytes(3000, 2), newApp = RandomBytes(3000, 3);
    ChangeAppBeforeAJob(oldApp, newApp, false, none);
    ASSERT_FALSE(HasFatalFailure());
    const auto app = Item("App");
    static std::atomic<int64_t> now{0};
    now = SteadyNowNs();
    m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
    sim::TerminalSim unit(*m_root, UnitFor(boot, "UNIT7", "1-7"));
    const std::string path = Fw() + "app.bin";

    m_dlg->On_FileModified(path);   // saved again just now
    // The writer saves again at each of the job's looks.
    ExpectTheJobToGiveUpAfterTenSeconds(unit, now, [&] { m_dlg->On_FileModified(path); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(BoxTexts().empty());
    // The refused job's end left the file alone: its last save came 999 ms before, within the writer's pause.
    EXPECT_EQ(Data(app), oldApp);
    EXPECT_TRUE(Marked(app));
    // Once the pause is over the file is loaded whole, with no job to wait for.
    now += 1000LL * 1000000;
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == newApp && !Marked(app); }));
}

// A change that comes after the last job's end message was handled and before that job is over: here the
// operator mends the file while the box of the end's failed reload is open, and the slot pauses before its
// automatic next unit (so it is still taken, and the change marks the item). The item is reloaded once the job is
// over, not at some later job's start.
TEST_F(ReloadThreaded, AChangeAfterTheLastJobsEndIsReloadedWhenTheJobIsOver)
{
    // No scatter file, so no watch: every change here is the test's own.
    const std::string path = Path("app.bin");
    WriteFile(path, RandomBytes(100, 1));
    CreateDialog();
    const auto app = AddItem("App", path, 0, 0x1000);
    const Bytes mended = RandomBytes(200, 7);
    bool markedInTheBox = false;
    auto boxes = std::make_shared<ActingBoxes>([&](const std::string&) {
        WriteFile(path, mended);
        m_dlg->On_FileModified(path);
        markedInTheBox = Marked(app);
    });
    platform::setDialogPresenter(boxes);
    Worker(0).m_bAutoPolling = true;
    Worker(0).m_nAutoPollDelayMs = 600000;
    HoldJobActive(0);
    WriteFile(path, RandomBytes(0x1001, 3));
    m_dlg->On_FileModified(path);
    ASSERT_TRUE(Marked(app));

    EXPECT_TRUE(PumpUntil([&] { return !boxes->Texts().empty() && !Marked(app); }));
    ASSERT_EQ(boxes->Texts().size(), 1u);
    EXPECT_EQ(boxes->Texts()[0], "Load " + path + " file error! file size too big 4097 > 4096");
    EXPECT_TRUE(markedInTheBox) << "the change came while the slot was taken";
    EXPECT_TRUE(Worker(0).IsTaken()) << "the slot pauses before its next unit";
    EXPECT_EQ(Data(app), mended);
    DestroyDialog();
    platform::setDialogPresenter(m_dialogs);
}

// The window's clock held (it moves only when the test moves it): every path that loads items leaves a file alone
// while the writer's pause after its last change runs, and also long after that pause while its writer holds it
// open with half of it written (its bytes are half of a save), and the item stays marked. A press takes no such file
// also before the window had the notice of the change. Once the pause has passed and the writer has closed the file
// (here its close brought no notice of its own), the pause's timer loads it whole.
TEST_F(ReloadThreaded, NoReloadPathLoadsAFileWithinTheWritersPauseOrThatAWriterHoldsOpen)
{
    struct Case {
        const char* name;
        bool noticed;   // the window had the notice of the first writes (while a slot worked)
        void (*reload)(CPOS_VKRDlg&);
    };
    const Case cases[] = {
        {"a job's end", true, [](CPOS_VKRDlg& dlg) { dlg.OnDownloadEnd(0, 0); }},
        {"the notice that a job is over", true, [](CPOS_VKRDlg& dlg) { dlg.OnJobOver(); }},
        {"the stop's wait", true, [](CPOS_VKRDlg& dlg) { dlg.OnStopWaitTimer(); }},
        {"the pause's timer", true, [](CPOS_VKRDlg& dlg) { dlg.OnReloadTimer(); }},
        {"a press", true, [](CPOS_VKRDlg& dlg) { dlg.OnBnClickedStart(); }},
        {"a press before the notice", false, [](CPOS_VKRDlg& dlg) { dlg.OnBnClickedStart(); }},
    };
    struct Writer {
        const char* name;
        bool holdsOpen;
        int64_t msToTheLook;   // from the notice to the reload path's look
    };
    const Writer writers[] = {{"within the writer's pause", false, 200}, {"a writer holds it open", true, 5000}};
    static std::atomic<int64_t> now{0};
    static std::atomic<bool> held{false};
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            if (!c.noticed && !w.holdsOpen)
                continue;   // nothing tells the window of such a change
            SCOPED_TRACE(std::string(w.name) + ", " + c.name);
            // The writer's hold is the test's own too.
            const std::string path = Path("app.bin");
            const Bytes old = RandomBytes(100, 1);
            const auto app = AppWithoutWatch(old, now);
            m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
            // The writer is the test's own, known to the folder watch where the kernel does not answer.
            KernelDoesNotAnswer kernel([path](const std::string& p) { return held && p == path; });

            const Bytes whole = RandomBytes(200, 2);
            WriteFile(path, Bytes(whole.begin(), whole.begin() + 100));
            held = w.holdsOpen;
            if (c.noticed) {
                Worker(5).m_bIsWork = true;
                m_dlg->On_FileModified(path);
                Worker(5).m_bIsWork = false;
                ASSERT_TRUE(Marked(app));
            }
            now += w.msToTheLook * 1000000;

            c.reload(*m_dlg);
            EXPECT_EQ(Data(app), old) << "loaded half of a save";
            EXPECT_TRUE(Marked(app));

            WriteFile(path, whole);
            held = false;
            now += 1000LL * 1000000;
            EXPECT_TRUE(PumpUntil([&] { return Data(app) == whole && !Marked(app); }));
            EXPECT_TRUE(BoxTexts().empty());
            DestroyDialog();
        }
    }
}

// A change in the automatic pause between two jobs of a slot (the window's clock held): the notice that ends the
// pause loads nothing, and the next job waits for the writer; it takes the file once it is whole.
TEST_F(ReloadThreaded, AChangeInTheAutomaticPauseWaitsForTheWriter)
{
    const std::string path = Path("app.bin");
    const Bytes old = RandomBytes(100, 1);
    WriteFile(path, old);
    CreateDialog();
    const auto app = AddItem("App", path, 0, 0x1000);
    static std::atomic<int64_t> now{0};
    now = SteadyNowNs() + 1000LL * 1000000;
    m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
    // A port that is not there: each job ends at its open, and the slot pauses before the next one.
    m_dlg->m_bAutoPolling = 1;
    UseComPort(0, 250);
    Worker(0).m_nAutoPollDelayMs = 1500;
    const std::string enter = "CDownloadThread::OnDownLoad Enter\n";
    m_dlg->OnStartAll(0);
    ASSERT_TRUE(PumpUntil([&] { return StatusColor(0) == station::kColorFail && !Worker(0).IsJobActive(); }));
    ASSERT_TRUE(Worker(0).IsTaken()) << "the slot pauses before its next job";
    ASSERT_EQ(LogCount(enter), 1u);

    const Bytes whole = RandomBytes(200, 2);
    WriteFile(path, Bytes(whole.begin(), whole.begin() + 100));
    m_dlg->On_FileModified(path);
    ASSERT_TRUE(Marked(app));
    // The pause ends: the worker's notice, then its next job's start message.
    ASSERT_TRUE(PumpUntil([&] {
        return LogCount(enter) >= 2 && (LogCount("for a changed file\n") >= 1 || !Marked(app));
    }));
    EXPECT_EQ(Data(app), old) << "loaded within the writer's pause";
    EXPECT_TRUE(Marked(app));
    EXPECT_TRUE(Worker(0).IsTaken()) << "the next job waits for the writer";

    WriteFile(path, whole);
    now += 1000LL * 1000000;
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == whole && !Marked(app); }));
    m_dlg->OnStartAll(-1);   // the press stops
    EXPECT_TRUE(PumpUntil([&] { return !Worker(0).IsTaken(); }));
}

// A writer holds the file open past ten seconds by the window's clock (the test's own, 999 ms on at each of the
// job's looks), with no change after its first writes: the job waits, then ends with a failure record and writes
// nothing. Once the writer has closed the file and its pause is over, the whole file is loaded and a job flashes it.
TEST_F(ReloadThreaded, AJobWaitsTenSecondsAtMostForAWriterThatHoldsItsFileOpen)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    std::optional<sim::TerminalSim> none;
    const Bytes oldApp = RandomBytes(3000, 2), newApp = RandomBytes(3000, 3);
    ChangeAppBeforeAJob(oldApp, Bytes(newApp.begin(), newApp.begin() + 1000), false, none);
    ASSERT_FALSE(HasFatalFailure());
    const auto app = Item("App");
    static std::atomic<int64_t> now{0};
    static std::atomic<bool> held{true};
    held = true;
    now = SteadyNowNs();
    m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
    KernelDoesNotAnswer kernel([](const std::string&) { return held.load(); });
    sim::TerminalSim unit(*m_root, UnitFor(boot, "UNIT7", "1-7"));
    ExpectTheJobToGiveUpAfterTenSeconds(unit, now, [] {});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Data(app), oldApp);

    // The writer writes the rest and closes the file; the window's clock runs again (the watch's notices of the
    // close come when they come, and its pause runs from the last of them).
    m_dlg->m_pfnSteadyNowNs = &SteadyNowNs;
    WriteFile(Fw() + "app.bin", newApp);
    held = false;
    ASSERT_TRUE(PumpUntil([&] { return Data(app) == newApp; }));
    m_dlg->OnStartAll(1);
    EXPECT_EQ(ImageOfTheJobOnSlot1(unit), newApp);
}

// The real watch and a real writer that holds app.bin open while it writes it in two halves: the first half is
// noticed while the file is open; a press long after the writer's pause (the window's clock jumps on) starts a job
// that waits, and the item keeps its old bytes. The writer writes the rest and closes the file: once its pause is over the
// job flashes the whole file.
TEST_F(ReloadThreaded, APressDuringASaveFlashesTheWholeFileOnceItsWriterClosedIt)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    const Bytes oldApp = RandomBytes(6000, 2), newApp = RandomBytes(6000, 3);
    WriteFile(Fw() + "app.bin", oldApp);
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.hex\naddr=0x01000000\n"
                                        "[Download2]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\n"
                                        "size=0x2000\n"));
    const auto app = Item("App");
    ASSERT_TRUE(app);
    ASSERT_TRUE(WaitItemsSettled());
    sim::TerminalSim unit(*m_root, UnitFor(boot, "UNIT8", "1-8"));

    const std::string notice = "CPOS_VKRDlg::On_FileModified " + Fw() + "app.bin\n";
    HeldWriter writer(Fw() + "app.bin");
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.Write(Bytes(newApp.begin(), newApp.begin() + 3000)));
    ASSERT_TRUE(PumpUntil([&] { return LogCount(notice) >= 1; })) << "no notice while the writer holds the file";
    // The writer stalls past its pause: the window's clock jumps five seconds on.
    m_dlg->m_pfnSteadyNowNs = [] { return SteadyNowNs() + int64_t{5000} * 1000000; };
    // Bound right before the press: while the window was served, the port listener's arrival of this unit could
    // have refilled the free slots from its scan.
    UseComPort(1, unit.com());
    m_dlg->OnStartAll(1);
    ASSERT_TRUE(PumpUntil([&] { return LogCount("for a changed file\n") >= 2 || !Worker(1).IsTaken(); }));
    EXPECT_TRUE(Worker(1).IsTaken()) << StatusText(1);
    EXPECT_EQ(Data(app), oldApp) << "loaded half of the file";
    EXPECT_TRUE(unit.images().empty());

    ASSERT_TRUE(writer.Write(Bytes(newApp.begin() + 3000, newApp.end())));
    writer.Close();
    EXPECT_EQ(ImageOfTheJobOnSlot1(unit), newApp);
    EXPECT_EQ(Data(app), newApp);
    EXPECT_TRUE(BoxTexts().empty());
}

// A notice within 500 ms of the item's load is the same save seen again only while the file is still the one that
// was loaded: a file rewritten right after its reload is loaded (by the window's clock, held).
TEST_F(ReloadThreaded, AFileRewrittenWithin500MsOfItsLoadIsLoadedAgain)
{
    const auto app = LoadOneApp();
    ASSERT_TRUE(app);
    ASSERT_TRUE(WaitItemsSettled());
    static std::atomic<int64_t> now{0};
    m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
    const std::string path = Fw() + "app.bin";
    now = LoadTime(app) + 100LL * 1000000;
    m_dlg->On_FileModified(path);
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty()) << "the same file";

    // The watch's own notice of the rewrite.
    const std::string notice = "CPOS_VKRDlg::On_FileModified " + path + "\n";
    const size_t notices = LogCount(notice);
    const Bytes rewritten = RandomBytes(100, 9);
    now = LoadTime(app) + 200LL * 1000000;
    WriteFile(path, rewritten);
    ASSERT_TRUE(PumpUntil([&] { return LogCount(notice) > notices; }));
    EXPECT_EQ(m_dlg->m_pendingReloads, std::vector<std::string>{path});
    m_dlg->m_pfnSteadyNowNs = &SteadyNowNs;
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == rewritten; }));
}

// A file whose stamp is not the same after it was read as before (a writer wrote meanwhile) gives no bytes of
// either version: the press leaves the item as it was, marked, with no box; the scatter file's load leaves the item
// enabled and marked. Both load the file once it reads whole and the writer's pause is over.
TEST_F(ReloadThreaded, AFileThatChangesWhileItIsReadIsNotTaken)
{
    ChangingStamps stamps;
    std::atomic<bool>& changing = ChangingStamps::changing;
    changing = false;
    static std::atomic<int64_t> now{0};

    {
        SCOPED_TRACE("a press");
        const std::string path = Path("app.bin");
        const Bytes old = RandomBytes(100, 1);
        const auto app = AppWithoutWatch(old, now);
        m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };
        const Bytes fresh = RandomBytes(100, 5);
        WriteFile(path, fresh);
        changing = true;
        m_dlg->OnBnClickedStart();
        EXPECT_EQ(Data(app), old);
        EXPECT_TRUE(Marked(app));
        EXPECT_TRUE(BoxTexts().empty());
        changing = false;
        now += 1000LL * 1000000;
        EXPECT_TRUE(PumpUntil([&] { return Data(app) == fresh && !Marked(app); }));
        DestroyDialog();
    }
    {
        SCOPED_TRACE("the scatter file's load");
        changing = true;
        const auto app = LoadOneApp();
        changing = false;
        ASSERT_TRUE(app);
        EXPECT_TRUE(app->m_bEnable);
        EXPECT_TRUE(Data(app).empty());
        EXPECT_TRUE(Marked(app));
        EXPECT_TRUE(PumpUntil([&] { return Data(app) == RandomBytes(100, 2) && !Marked(app); }));
        EXPECT_TRUE(BoxTexts().empty());
    }
}

// The scatter file loaded again while a writer holds one of its files open (the watch of its folder saw the writes):
// the item waits for the writer, and is loaded whole once the writer has closed the file.
TEST_F(ReloadThreaded, AScatterFileLoadedAgainWaitsForAFileThatAWriterHoldsOpen)
{
    const auto first = LoadOneApp();
    ASSERT_TRUE(first);
    const std::string scatter = m_dlg->m_strLoadedScaFile;
    const Bytes whole = RandomBytes(300, 7);
    HeldWriter writer(Fw() + "app.bin");
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.Write(Bytes(whole.begin(), whole.begin() + 150)));
    m_dlg->LoadScatterFile(scatter);
    const auto app = Item("App");
    ASSERT_TRUE(app);
    EXPECT_TRUE(Marked(app));
    EXPECT_TRUE(Data(app).empty()) << "half of the file taken";
    ASSERT_TRUE(writer.Write(Bytes(whole.begin() + 150, whole.end())));
    writer.Close();
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == whole && !Marked(app); }));
    EXPECT_TRUE(BoxTexts().empty());
}

// A job's start loads an item whose file changed, and finds it being written again while it reads it (its stamp is
// not the same after the read): the job takes no bytes of it and waits, and once the file reads whole it flashes
// the new file.
TEST_F(ReloadThreaded, AJobWhoseChangedFileChangesWhileItIsReadWaitsForIt)
{
    ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
    const Bytes boot = WriteBoot("boot.hex", 1);
    const Bytes oldApp = RandomBytes(3000, 2), newApp = RandomBytes(3000, 3);
    WriteFile(Fw() + "app.bin", oldApp);
    // No scatter file, so no watch and no pause's timer: the job's start is the first to load the changed file.
    CreateDialog();
    AddItem("Boot", Fw() + "boot.hex", 0x01000000, 0, 0, true, BOOT_IMAGE_DEFAULT);
    const auto app = AddItem("App", Fw() + "app.bin", 0x20000, 0x1000);
    WriteFile(Fw() + "app.bin", newApp);
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        app->m_bNeedReload = true;
    }
    ChangingStamps stamps;
    std::atomic<bool>& changing = ChangingStamps::changing;
    changing = true;
    sim::TerminalSim unit(*m_root, UnitFor(boot, "UNIT9", "1-9"));
    UseComPort(1, unit.com());
    m_dlg->OnStartAll(1);
    const std::string changed = "CPOS_VKRDlg::OnDownloadStarted " + Fw() + "app.bin bReload:CHANGING\n";
    ASSERT_TRUE(PumpUntil([&] { return LogCount(changed) >= 1; }));
    const size_t waits = LogCount("for a changed file\n");
    ASSERT_TRUE(PumpUntil([&] { return LogCount("for a changed file\n") > waits || !Worker(1).IsTaken(); }));
    EXPECT_TRUE(Worker(1).IsTaken()) << StatusText(1);
    EXPECT_EQ(LogCount("OpenPort("), 0u) << "the job went on from the old file";
    EXPECT_TRUE(unit.images().empty());

    changing = false;
    EXPECT_EQ(ImageOfTheJobOnSlot1(unit), newApp);
}

}  // namespace
