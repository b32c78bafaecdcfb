// A file is loaded only when whole, on every road by which the window loads an item: a press at the moment a
// writer opens the file, the download list's check box and Choose, the scatter file's load. The kernel tells of
// writers; where it does not answer, the folder watch stands in. Files renamed or moved onto an item's path, one
// box per change, an item whose waiting load fails, and the 500-ms rule on a file system that keeps a rewrite's
// stamp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/station/reload_fixture.h"
#include "tests/station/whole_file_seams.h"

using namespace station_test;

namespace {

// Who tells the station of the file's writers.
enum class Writers { Kernel, Watch };

std::string WritersName(const ::testing::TestParamInfo<Writers>& info)
{
    return info.param == Writers::Kernel ? "TheKernelAnswers" : "OnlyTheWatchKnows";
}

const std::string kWaits = "for a changed file\n";
const std::string kGaveUp = "image files still changing after";

class WholeFileThreaded : public ReloadTest, public ::testing::WithParamInterface<Writers> {
protected:
    void SetUp() override
    {
        ReloadTest::SetUp();
        ResetSettingsStore("[Setup]\r\nVerifyApp=0\r\n");
        if (GetParam() == Writers::Watch)
            m_kernel.emplace();
    }
    void TearDown() override
    {
        ReloadTest::TearDown();
        CDownloadParam::m_pfnFileStamp = &platform::fileStamp;
        m_kernel.reset();
    }

    std::string AppPath() const { return Fw() + "app.bin"; }

    // The window with Boot (boot.hex) and App (app.bin holding `oldApp`, at most 0x2000 bytes), loaded whole
    // unless `beforeLoad` begins a save before the scatter file is loaded.
    std::shared_ptr<CDownloadParam> LoadBootAndApp(const Bytes& oldApp, const std::function<void()>& beforeLoad = {})
    {
        m_boot = WriteBoot("boot.hex", 1);
        WriteFile(AppPath(), oldApp);
        if (beforeLoad)
            beforeLoad();
        CreateDialog();
        m_dlg->LoadScatterFile(WriteScatter("[Setup]\nSuperUser=1\n"
                                            "[Download1]\ndownload=1\nname=Boot\npath=boot.hex\naddr=0x01000000\n"
                                            "[Download2]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\n"
                                            "size=0x2000\n"));
        if (!beforeLoad) {
            EXPECT_TRUE(WaitItemsSettled());
        }
        return Item("App");
    }

    // Starts a job on slot 1 for `unit` with the Start/Stop press.
    void Press(const sim::TerminalSim& unit)
    {
        // Bound right before the press: nothing served in between can refill the slots.
        UseComPort(1, unit.com());
        m_dlg->OnBnClickedStart();
    }

    static std::string Location(const CPOS_VKRDlg& dlg, int row)
    {
        return dlg.Controls().Rows().at(static_cast<size_t>(row)).cells.at(station::kListLocationColumn);
    }

    std::optional<KernelDoesNotAnswer> m_kernel;
    Bytes m_boot;
};

// One writer's save of app.bin as the cases below make it: up to two writers that hold the file.
struct Save {
    std::optional<HeldWriter> first;
    std::optional<HeldWriter> second;
};

// A press at the moment a save begins, and later looks of the job, never take a file that is not whole: the job
// waits (no port opened, nothing written) while a writer holds the file, also long after its last write, and then
// flashes exactly the file as the writer left it.
TEST_P(WholeFileThreaded, APressTakesNoFileThatIsNotWhole)
{
    const Bytes oldApp = RandomBytes(3000, 2), newApp = RandomBytes(3000, 3);
    struct Case {
        const char* name;
        bool watchKnows;          // the folder watch can know this writer
        bool beforeTheWatch;      // the save begins before the scatter file is loaded
        bool atThePressesRead;    // the save begins as the press reads the file
        bool writerHolds;         // a writer holds the file until finish
        bool waitsThePause;       // no writer holds it, but the job waits the writer's pause before finish
        std::function<void(Save&, const std::string&)> begin;
        std::function<void(Save&)> finish;
        Bytes flashed;
    };
    const Bytes half(newApp.begin(), newApp.begin() + 1500);
    const Case cases[] = {
        {"a writer opens app.bin with truncation as the press reads it, and holds the empty file", true, false, true,
         true, false, [](Save& s, const std::string& path) { s.first.emplace(path); },
         [&](Save& s) {
             s.first->Write(newApp);
             s.first->Close();
         },
         newApp},
        {"a writer opened app.bin before the watch started and has not written since", false, true, false, true, false,
         [](Save& s, const std::string& path) { s.first.emplace(path); },
         [&](Save& s) {
             s.first->Write(newApp);
             s.first->Close();
         },
         newApp},
        {"a second writer closed app.bin while the first still holds it", false, false, false, true, false,
         [&](Save& s, const std::string& path) {
             s.first.emplace(path);
             s.first->Write(half);
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         [&](Save& s) {
             s.first->Write(Bytes(newApp.begin() + 1500, newApp.end()));
             s.first->Close();
         },
         newApp},
        {"a shell empties app.bin and closes it, then appends the new file", true, false, false, false, true,
         [](Save& s, const std::string& path) {
             s.first.emplace(path);
             s.first->Close();
         },
         [&](Save&) {
             const int fd = ::open(AppPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, newApp.data(), newApp.size()), static_cast<ssize_t>(newApp.size()));
             ::close(fd);
         },
         newApp},
        {"app.bin truncated by name, with no writer", true, false, false, false, false,
         [](Save&, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 1000), 0); }, [](Save&) {},
         Bytes(oldApp.begin(), oldApp.begin() + 1000)},
    };
    int socket = 0;
    for (const Case& c : cases) {
        ++socket;
        if (GetParam() == Writers::Watch && !c.watchKnows)
            continue;   // only the kernel knows such a writer
        SCOPED_TRACE(c.name);
        Save save;
        std::shared_ptr<CDownloadParam> app;
        if (c.beforeTheWatch) {
            app = LoadBootAndApp(oldApp, [&] { c.begin(save, AppPath()); });
            ASSERT_TRUE(app);
            EXPECT_TRUE(app->m_bEnable);
            EXPECT_TRUE(Data(app).empty()) << "the scatter file's load took a file that a writer holds";
        } else {
            app = LoadBootAndApp(oldApp);
            ASSERT_TRUE(app);
            ASSERT_EQ(Data(app), oldApp);
        }
        RealFileClock realClock;
        if (c.atThePressesRead) {
            // The writer's open comes between the load's first look at the file and its read.
            static std::function<void()> atFirstStamp;
            atFirstStamp = [&] { c.begin(save, AppPath()); };
            CDownloadParam::m_pfnFileStamp = [](const std::string& path, platform::FileStamp& out) {
                if (atFirstStamp && path.find("app.bin") != std::string::npos)
                    std::exchange(atFirstStamp, nullptr)();
                return platform::fileStamp(path, out);
            };
        } else if (!c.beforeTheWatch) {
            c.begin(save, AppPath());
        }
        sim::TerminalSim unit(*m_root, UnitFor(m_boot, "UNIT" + std::to_string(socket), "1-" + std::to_string(socket)));
        const size_t opens = LogCount("OpenPort("), gaveUp = LogCount(kGaveUp), waits = LogCount(kWaits);
        Press(unit);
        CDownloadParam::m_pfnFileStamp = &platform::fileStamp;
        if (c.writerHolds) {
            // The press found the file held, and a look after the writer's pause finds it held again: the job
            // goes on waiting.
            const std::string held = "CDownloadParam::LoadFile " + AppPath() + " is not whole (a writer holds it open";
            ASSERT_TRUE(PumpUntil([&] { return LogCount(held) >= 2 || !Worker(1).IsTaken(); }, 15000))
                << StatusText(1);
            EXPECT_TRUE(Worker(1).IsTaken()) << StatusText(1);
            EXPECT_EQ(LogCount("OpenPort("), opens) << "the job went on";
            EXPECT_TRUE(unit.images().empty());
            EXPECT_EQ(Data(app), c.beforeTheWatch ? Bytes() : oldApp) << "the job's look took the file";
        }
        if (c.waitsThePause) {
            // The file changed an instant before the press: the job waits for the writer's pause.
            ASSERT_TRUE(PumpUntil([&] { return LogCount(kWaits) > waits || !Worker(1).IsTaken(); }));
            EXPECT_TRUE(Worker(1).IsTaken()) << StatusText(1);
            EXPECT_EQ(LogCount("OpenPort("), opens) << "the job went on";
        }
        c.finish(save);
        EXPECT_EQ(ImageOfTheJobOnSlot1(unit), c.flashed);
        EXPECT_EQ(LogCount(kGaveUp), gaveUp);
        EXPECT_TRUE(MessageBoxTexts().empty());
        DestroyDialog();
    }
}

// The download list's check box and Choose, and the scatter file loaded again, while a writer holds the file half
// written: nothing of it is taken and no box is shown; the item stays on with its file (the check box keeps what
// the item held, Choose and the scatter load leave it without bytes), and it is loaded whole after the close.
TEST_P(WholeFileThreaded, TheListAndTheScatterLoadWaitForAWriter)
{
    const Bytes oldApp = RandomBytes(300, 4), newApp = RandomBytes(300, 5);
    const Bytes newBoot = RandomBytes(512, 6);
    WriteBootHex(Path("new.hex"), newBoot);
    const Bytes newBootHex = ReadBytes(Path("new.hex"));
    struct Case {
        const char* name;
        std::string file;      // the file the writer saves, below the scatter folder
        const Bytes* bytes;    // what it saves
        std::function<void()> act;
        bool keepsOld;         // the item keeps its old bytes (else it has none)
    };
    const Case cases[] = {
        {"the check box", "app.bin", &newApp,
         [this] { m_dlg->OnLvnItemchangedListDl(1, false, true); }, true},
        {"Choose", "new.bin", &newApp,
         [this] {
             m_dialogs->queueFile(Fw() + "new.bin");
             m_dlg->OnNMClickListDl(1, station::kListLocationColumn);
         },
         false},
        {"the scatter file loaded again, during a slow save of the boot HEX", "boot.hex", &newBootHex,
         [this] { m_dlg->LoadScatterFile(m_dlg->m_strLoadedScaFile); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Fw() + "new.bin", oldApp);
        LoadBootAndApp(oldApp);
        const bool boot = c.file == "boot.hex";
        const int row = boot ? 0 : 1;
        if (c.name == std::string("the check box"))
            m_dlg->OnLvnItemchangedListDl(1, true, false);
        const auto item = [&] { return Item(boot ? "Boot" : "App"); };
        const auto bytes = [&] { return boot ? BootImage(item()) : Data(item()); };
        const Bytes before = bytes();

        HeldWriter writer(Fw() + c.file);
        ASSERT_TRUE(writer.IsOpen());
        ASSERT_TRUE(writer.Write(Bytes(c.bytes->begin(), c.bytes->begin() + c.bytes->size() / 2)));
        c.act();
        ASSERT_TRUE(item());
        EXPECT_TRUE(item()->m_bEnable);
        EXPECT_EQ(item()->m_strPath, Fw() + c.file);
        EXPECT_TRUE(Marked(item()));
        EXPECT_EQ(bytes(), c.keepsOld ? before : Bytes()) << "half of the save was taken";
        EXPECT_TRUE(m_dlg->Controls().Rows().at(row).checked);
        EXPECT_EQ(Location(*m_dlg, row), Fw() + c.file);
        EXPECT_TRUE(MessageBoxTexts().empty());

        ASSERT_TRUE(writer.Write(Bytes(c.bytes->begin() + c.bytes->size() / 2, c.bytes->end())));
        writer.Close();
        const Bytes whole = boot ? newBoot : newApp;
        EXPECT_TRUE(PumpUntil([&] { return bytes() == whole && !Marked(item()); }));
        EXPECT_TRUE(item()->m_bEnable);
        EXPECT_TRUE(MessageBoxTexts().empty());
        DestroyDialog();
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WholeFileThreaded, ::testing::Values(Writers::Kernel, Writers::Watch),
                         WritersName);

class WholeFileRoadsThreaded : public WholeFileThreaded {};

// An item that is off loads nothing and holds no job back, whatever happens to its file: a job runs at once while
// a writer holds the file of an unchecked row.
TEST_P(WholeFileRoadsThreaded, AnUncheckedRowWhoseFileIsWrittenHoldsNoJobBack)
{
    const auto app = LoadBootAndApp(RandomBytes(300, 4));
    ASSERT_TRUE(app);
    m_dlg->OnLvnItemchangedListDl(1, true, false);
    ASSERT_FALSE(app->m_bEnable);
    HeldWriter writer(AppPath());
    ASSERT_TRUE(writer.Write(RandomBytes(100, 8)));
    const std::string notice = "CPOS_VKRDlg::On_FileModified " + AppPath() + "\n";
    ASSERT_TRUE(PumpUntil([&] { return LogCount(notice) >= 1; }));
    sim::TerminalSim unit(*m_root, UnitFor(m_boot, "UNIT2", "1-2"));
    Press(unit);
    EXPECT_TRUE(PumpUntil([&] { return !Worker(1).IsTaken(); }, 30000));
    EXPECT_EQ(StatusColor(1), station::kColorPass) << StatusText(1);
    EXPECT_EQ(LogCount(kWaits), 0u) << "the job waited for a file it does not use";
    EXPECT_EQ(unit.flash(0x01000000, static_cast<uint32_t>(m_boot.size())), m_boot);
}

// A new version of app.bin renamed onto it in the folder (as editors and deploy tools save), or moved into the
// folder from elsewhere, is the item's new file: it is loaded after the writer's pause and the next job flashes
// it. The rename is still logged as such.
TEST_P(WholeFileRoadsThreaded, AFileRenamedOrMovedOntoAnItemsPathIsItsNewFile)
{
    struct Case {
        const char* name;
        std::string from;
    };
    const Case cases[] = {
        {"renamed in the folder", Fw() + "app.bin.new"},
        {"moved into the folder", Path("elsewhere.bin")},
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = LoadBootAndApp(RandomBytes(3000, seed++));
        ASSERT_TRUE(app);
        const Bytes newApp = RandomBytes(3000, seed++);
        WriteFile(c.from, newApp);
        ASSERT_EQ(std::rename(c.from.c_str(), AppPath().c_str()), 0);
        EXPECT_TRUE(PumpUntil([&] { return Data(app) == newApp; }));
        sim::TerminalSim unit(*m_root, UnitFor(m_boot, "UNIT" + std::to_string(seed), "1-" + std::to_string(seed)));
        UseComPort(1, unit.com());
        m_dlg->OnStartAll(1);
        EXPECT_EQ(ImageOfTheJobOnSlot1(unit), newApp);
        DestroyDialog();
    }
    EXPECT_EQ(LogCount("CPOS_VKRDlg::On_FileNameChanged old:" + Fw() + "app.bin.new new:" + AppPath() + "\n"), 1u);
}

// A writer holds app.bin past the writer's pause and then closes a file too long for its item: the operator sees
// one box for that save, whichever road loads it first; the item keeps its old bytes.
TEST_P(WholeFileRoadsThreaded, AHeldSaveThatEndsTooLongShowsOneBox)
{
    const Bytes oldApp = RandomBytes(300, 4);
    const auto app = LoadBootAndApp(oldApp);
    ASSERT_TRUE(app);
    HeldWriter writer(AppPath());
    ASSERT_TRUE(writer.Write(RandomBytes(0x1000, 9)));
    // The pause's timer looks, and finds the file held.
    const std::string held = "CDownloadParam::LoadFile " + AppPath() + " is not whole";
    ASSERT_TRUE(PumpUntil([&] { return LogCount(held) >= 1; }));
    ASSERT_TRUE(writer.Write(RandomBytes(0x1800, 10)));
    writer.Close();
    const std::string tooBig = "Load " + AppPath() + " file error! file size too big 10240 > 8192";
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts().empty() && !Marked(app) && m_dlg->m_pendingReloads.empty(); }));
    // No road loads it again: no second box comes within two writer's pauses.
    EXPECT_FALSE(PumpUntil([&] { return MessageBoxTexts().size() > 1; }, 2500));
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{tooBig});
    EXPECT_EQ(Data(app), oldApp);
    EXPECT_TRUE(app->m_bEnable);
}

// An item whose first load waited for its file (the scatter file was loaded again during a save) and whose file then
// fails to load is left as a failed first load leaves an item: off, without a file, its row unchecked, one box. A
// job then does not use it.
TEST_P(WholeFileRoadsThreaded, AnItemWhoseWaitingLoadFailsIsLeftOff)
{
    LoadBootAndApp(RandomBytes(300, 4));
    HeldWriter writer(AppPath());
    ASSERT_TRUE(writer.Write(RandomBytes(0x1000, 9)));
    m_dlg->LoadScatterFile(m_dlg->m_strLoadedScaFile);
    const auto app = Item("App");
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->m_bEnable);
    ASSERT_TRUE(Data(app).empty());
    ASSERT_TRUE(writer.Write(RandomBytes(0x1800, 10)));
    writer.Close();
    ASSERT_TRUE(PumpUntil([&] { return !app->m_bEnable; }));
    EXPECT_TRUE(app->m_strPath.empty());
    EXPECT_FALSE(Marked(app));
    EXPECT_FALSE(m_dlg->Controls().Rows().at(1).checked);
    EXPECT_EQ(Location(*m_dlg, 1), "");
    EXPECT_EQ(MessageBoxTexts().size(), 1u);
    EXPECT_FALSE(CDownloadThread::IsParamEnabled("App"));
}

INSTANTIATE_TEST_SUITE_P(Writers, WholeFileRoadsThreaded, ::testing::Values(Writers::Kernel, Writers::Watch),
                         WritersName);

// A file system whose times are coarse keeps the stamp of a same-size rewrite (a seam keeps it here): a notice
// within 500 ms of the load is dropped only when the watch saw nothing written to the file since the load.
TEST_F(ReloadTest, TheFiveHundredMsRuleDropsOnlyANoticeOfNothingWritten)
{
    const std::string path = Fw() + "app.bin";
    WriteFile(path, RandomBytes(100, 2));
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    const auto app = Item("App");
    ASSERT_TRUE(app);
    ASSERT_FALSE(Data(app).empty());
    // Every stamp of app.bin is the one it had at its load.
    static platform::FileStamp kept;
    ASSERT_TRUE(platform::fileStamp(path, kept));
    CDownloadParam::m_pfnFileStamp = [](const std::string& p, platform::FileStamp& out) {
        const bool ok = platform::fileStamp(p, out);
        if (p.find("app.bin") != std::string::npos)
            out = kept;
        return ok;
    };
    ASSERT_TRUE(app->Reload());
    static std::atomic<int64_t> now{0};
    now = LoadTime(app) + 100LL * 1000000;
    m_dlg->m_pfnSteadyNowNs = [] { return now.load(); };

    m_dlg->On_FileModified(path);
    EXPECT_TRUE(m_dlg->m_pendingReloads.empty()) << "nothing was written since the load";

    const std::string notice = "CPOS_VKRDlg::On_FileModified " + path + "\n";
    const size_t notices = LogCount(notice);
    const Bytes rewritten = RandomBytes(100, 9);
    WriteFile(path, rewritten);
    ASSERT_TRUE(PumpUntil([&] { return LogCount(notice) > notices; }));
    EXPECT_EQ(m_dlg->m_pendingReloads, std::vector<std::string>{path}) << "a second save was dropped";
    m_dlg->m_pfnSteadyNowNs = &SteadyNowNs;
    EXPECT_TRUE(PumpUntil([&] { return Data(app) == rewritten; }));
    CDownloadParam::m_pfnFileStamp = &platform::fileStamp;
}

}  // namespace
