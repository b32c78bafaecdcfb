// The station end to end: the real main window with its port listener and volume monitor over a fake machine,
// simulated terminals plugged in and out, jobs that flash them. The test thread is the user-interface thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "platform/ports.h"
#include "platform/volumes.h"
#include "tests/sim/fake_volumes.h"
#include "tests/sim/memory_folder.h"
#include "tests/sim/mh1903_disk_sim.h"
#include "tests/sim/terminal_sim.h"
#include "tests/station/dialog_fixture.h"

using namespace station;
using namespace station_test;

namespace {

constexpr uint32_t kFlashBase = 0x01000000;

sim::TerminalConfig Plain(int n, uint32_t bootLength)
{
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "P" + std::to_string(n),
                                             "1-" + std::to_string(n + 1));
    cfg.bootLength = bootLength;
    return cfg;
}

}  // namespace

class PortStationThreaded : public DialogTest {
protected:
    void TearDown() override
    {
        DestroyDialog();
        m_units.clear();
        DialogTest::TearDown();
    }

    // Boot and App items for `mcu`; verification of the application off (the simulated SP does not run it).
    void LoadBootAndApp(const std::string& mcu, bool app = true)
    {
        m_boot = RandomBytes(6000, 11);
        m_app = RandomBytes(5000, 12);
        WriteBootHex(Path("boot.hex"), m_boot);
        AddItem("Boot", Path("boot.hex"), kFlashBase, 0x100000, 0, true, BOOT_IMAGE_DEFAULT);
        if (app) {
            WriteFile(Path("app.bin"), m_app);
            AddItem("App", Path("app.bin"), 0x20000, 0x100000);
        }
        SetScatterInfo(mcu, "TEST");
    }

    sim::TerminalSim& Plug(const sim::TerminalConfig& cfg)
    {
        m_units.push_back(std::make_unique<sim::TerminalSim>(*m_root, cfg));
        return *m_units.back();
    }

    // The unit leaves for good: its loaders stop and its port goes.
    void Unplug(sim::TerminalSim& unit)
    {
        const int com = unit.com();
        std::string tty;
        std::vector<platform::PortDevice> ports;
        ASSERT_TRUE(platform::enumeratePorts(ports));
        for (const auto& p : ports)
            if (p.com == com)
                tty = p.ttyName;
        ASSERT_FALSE(tty.empty());
        for (auto it = m_units.begin(); it != m_units.end(); ++it)
            if (it->get() == &unit) {
                m_units.erase(it);
                break;
            }
        m_root->remove(tty);
    }

    bool Passed(const sim::TerminalSim& unit) const
    {
        const auto images = unit.images();
        return unit.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())) == m_boot &&
               (m_app.empty() || (images.size() == 1 && images[0].bytes == m_app && images[0].checksumOk));
    }

    // The slot whose port label shows COM<com>; -1 none.
    int SlotOf(int com) const
    {
        for (int i = 0; i < kSlotCount; ++i)
            if (PortLabel(i) == "COM" + std::to_string(com))
                return i;
        return -1;
    }

    // The listener has handed `n` arrivals to the window.
    bool ArrivalsHandled(size_t n) { return PumpUntil([&] { return Count(LogText(), "&PID_") >= n; }, 10000); }

    // Pressed Start; the caption (and so the automatic start) follows with its timer.
    void PressStart()
    {
        m_dlg->OnBnClickedStart();
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->IsStartedOrBusy(); }, 5000));
    }

    Bytes m_boot, m_app;
    std::vector<std::unique_ptr<sim::TerminalSim>> m_units;
};

TEST_F(PortStationThreaded, StartWithThreePlainComTerminals)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\n");
    LoadBootAndApp("");
    std::vector<sim::TerminalSim*> units;
    for (int i = 0; i < 3; ++i)
        units.push_back(&Plug(Plain(i, 6000)));
    CreateDialog();
    ASSERT_TRUE(ArrivalsHandled(3));
    // Bound by the scan, not started: the station is stopped.
    std::set<int> slots;
    for (auto* unit : units) {
        const int slot = SlotOf(unit->com());
        ASSERT_GE(slot, 0) << "COM" << unit->com();
        EXPECT_LT(slot, 3);
        slots.insert(slot);
        EXPECT_EQ(StatusText(slot), "");
    }
    EXPECT_EQ(slots.size(), 3u);

    m_dlg->OnBnClickedStart();
    for (int slot : slots)
        EXPECT_EQ(StatusText(slot), "Waiting......");
    ASSERT_TRUE(PumpUntil(
        [&] {
            return std::all_of(slots.begin(), slots.end(), [&](int s) { return StatusColor(s) == kColorPass; });
        },
        60000));
    for (auto* unit : units) {
        EXPECT_TRUE(Passed(*unit)) << "COM" << unit->com();
        const int slot = SlotOf(unit->com());
        EXPECT_EQ(StatusText(slot), "Pass");
    }
    // Without automatic polling the station is stopped again once the jobs ended.
    EXPECT_TRUE(PumpUntil([&] { return Control(IDC_BTN_START).text == "Start"; }, 5000));
    EXPECT_EQ(m_dlg->m_bStarted, 0);
}

TEST_F(PortStationThreaded, EightTerminalsPluggedOneAfterAnotherThenOneComesBack)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\nAutoPolling=1\n");
    LoadBootAndApp("");
    CreateDialog();
    PressStart();
    std::vector<sim::TerminalSim*> units;
    for (int i = 0; i < kSlotCount; ++i) {
        SCOPED_TRACE(i);
        auto& unit = Plug(Plain(i, 6000));
        units.push_back(&unit);
        ASSERT_TRUE(PumpUntil([&] { return Passed(unit); }, 60000));
        const int slot = SlotOf(unit.com());
        ASSERT_GE(slot, 0);
    }
    // Every terminal has a slot of its own.
    std::set<int> slots;
    for (auto* unit : units)
        slots.insert(SlotOf(unit->com()));
    EXPECT_EQ(slots.size(), static_cast<size_t>(kSlotCount));
    EXPECT_EQ(slots.count(-1), 0u);

    // The first terminal leaves after its pass: its slot's next job (automatic polling) is stopped, "N/A".
    const int com = units[0]->com();
    const int slot = SlotOf(com);
    Unplug(*units[0]);
    ASSERT_TRUE(PumpUntil([&] { return PortLabel(slot) == "N/A"; }, 10000));
    EXPECT_EQ(Worker(slot).m_nPort.load(), 0);
    ASSERT_TRUE(m_dlg->m_mapRemoveTime.count({PORT_KIND_COM, com}));
    // A moment later (the 1500-ms rule is shown at its edge elsewhere) the next terminal comes into the socket:
    // the same COM number, and its job starts.
    m_dlg->m_mapRemoveTime[{PORT_KIND_COM, com}] -= 2000;
    auto& next = Plug(Plain(0, 6000));
    ASSERT_EQ(next.com(), com);
    ASSERT_TRUE(PumpUntil([&] { return Passed(next); }, 60000));
    EXPECT_GE(SlotOf(com), 0);
}

TEST_F(PortStationThreaded, Unit1913BReEnumeratesDuringItsJobAndKeepsItsSlot)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\n");
    LoadBootAndApp("1913B");
    CreateDialog();
    PressStart();
    auto cfg = sim::TerminalConfig::Unit1913B();
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = Plug(cfg);
    const int com = unit.com();
    std::set<std::string> labels;   // what slot 0's label showed from its binding on
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (!labels.empty() || PortLabel(0) != "N/A")
                labels.insert(PortLabel(0));
            return StatusColor(0) == kColorPass || StatusColor(0) == kColorFail;
        },
        60000));
    EXPECT_EQ(StatusColor(0), kColorPass) << StatusText(0);
    EXPECT_TRUE(Passed(unit));
    EXPECT_GE(unit.resetRequests(), 1u);
    EXPECT_EQ(unit.romSessions(), 1u) << "it left and came back";
    // The slot was never freed nor given another port, and no other slot started.
    EXPECT_EQ(labels, (std::set<std::string>{"COM" + std::to_string(com)}));
    EXPECT_EQ(Worker(0).m_nPort.load(), com);
    for (int i = 1; i < kSlotCount; ++i)
        EXPECT_EQ(StatusText(i), "") << i;
    EXPECT_NE(LogText().find("CPOS_VKRDlg::removeVCOMPort m_pDownloadThread[0]->m_bootState"), std::string::npos);
}

TEST_F(PortStationThreaded, OtherMcuUnplugStopsTheWorkingSlot)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\n");
    LoadBootAndApp("1902S");
    // A port whose unit never answers: the job waits in its connect.
    const sim::FakePort port = m_root->addUsbSerial({.vid = "1A86", .pid = "7523", .serial = "X", .location = "1-1"});
    CreateDialog();
    ASSERT_TRUE(ArrivalsHandled(1));
    ASSERT_EQ(SlotOf(3), 0);
    m_dlg->OnBnClickedStart();
    ASSERT_TRUE(PumpUntil([&] { return Worker(0).m_bIsWork.load(); }, 10000));
    m_root->remove(port);
    ASSERT_TRUE(PumpUntil([&] { return PortLabel(0) == "N/A"; }, 10000));
    EXPECT_EQ(Worker(0).m_nPort.load(), 0);
    EXPECT_TRUE(PumpUntil([&] { return !Worker(0).IsJobActive(); }, 10000));
    EXPECT_EQ(StatusColor(0), kColorFail);
}

TEST_F(PortStationThreaded, VolumeArrivalWithMask14BindsDriveEAndAnMh1903DiskPasses)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\n");
    LoadBootAndApp("", false);
    sim::FakeVolumes volumes(m_root->root());
    WriteFile(m_root->root() + "/other.img", Bytes(4096, 0));
    volumes.addDisk("sdb", m_root->root() + "/other.img");   // drive D: some other stick
    sim::MemoryFolder memory;   // the image in memory: write-through I/O on a busy disk misses reply waits
    const std::string image = memory.path() + "/mh1903.img";
    sim::Mh1903DiskSim disk(image, 0, "MH1903-TEST");
    volumes.addDisk("sdc", image);
    disk.start();
    CreateDialog();
    for (int i = 0; i < kSlotCount; ++i)
        Worker(i).m_mh1903.m_nPollIntervalMs = 5;
    // The monitor reports both drives while the station is stopped: marked only.
    ASSERT_TRUE(PumpUntil([&] { return LogText().find("=== DiskE IN ===") != std::string::npos; }, 10000));
    ASSERT_EQ(platform::VolumeTable::instance().letters()['E'], "sdc");
    EXPECT_EQ(Worker(0).m_nPort.load(), 0);
    PressStart();

    auto* header = new platform::DEV_BROADCAST_VOLUME{sizeof(platform::DEV_BROADCAST_VOLUME),
                                                      platform::DBT_DEVTYP_VOLUME, 0, 0x14, 0};
    ASSERT_TRUE(m_dlg->Window()->post(platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL,
                                      reinterpret_cast<platform::LPARAM>(header)));
    ASSERT_TRUE(PumpUntil([&] { return StatusColor(0) == kColorPass || StatusColor(0) == kColorFail; }, 60000));
    disk.stop();
    EXPECT_EQ(StatusColor(0), kColorPass) << StatusText(0);
    EXPECT_EQ(PortLabel(0), "E:\\");
    EXPECT_EQ(Worker(0).m_nPort.load(), 'E');
    EXPECT_TRUE(Worker(0).m_bIsUDisk.load());
    EXPECT_EQ(disk.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
    for (int i = 1; i < kSlotCount; ++i)
        EXPECT_EQ(StatusText(i), "") << i;
}

TEST_F(PortStationThreaded, BareBoard1903SIsStoredAsTheLegacyPortOfItsSlot)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\n");
    LoadBootAndApp("1903S");
    CreateDialog();
    PressStart();
    auto cfg = sim::TerminalConfig::Unit1903S();
    cfg.startInRom = true;   // a bare board: only its legacy serial port is there
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = Plug(cfg);
    const int legacy = unit.romCom();
    ASSERT_TRUE(PumpUntil([&] { return Worker(0).m_nLegacySerialPort.load() != 0; }, 10000));
    EXPECT_TRUE(Worker(0).m_bBareBoard.load());
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), legacy);
    EXPECT_NE(LogText().find("2 AutoStartPort COM" + std::to_string(legacy) + " index:0"), std::string::npos);
    // The job flashes the board through that port and finds its SP boot port when it comes.
    ASSERT_TRUE(PumpUntil([&] { return StatusColor(0) == kColorPass || StatusColor(0) == kColorFail; }, 60000));
    EXPECT_EQ(StatusColor(0), kColorPass) << StatusText(0);
    EXPECT_TRUE(Passed(unit));
    EXPECT_EQ(Worker(0).m_nSerialPort.load(), unit.spCom());
}

TEST_F(PortStationThreaded, StopWhileEightJobsRun)
{
    ResetSettingsStore("[Setup]\nVerifyApp=0\nAutoPolling=1\n");
    LoadBootAndApp("");
    // Eight ports whose units never answer: every job waits in its connect.
    for (int i = 0; i < kSlotCount; ++i)
        m_root->addUsbSerial({.vid = "1A86", .pid = "7523", .serial = "S" + std::to_string(i),
                              .location = "1-" + std::to_string(i + 1)});
    CreateDialog();
    ASSERT_TRUE(ArrivalsHandled(kSlotCount));
    m_dlg->OnBnClickedStart();
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (int i = 0; i < kSlotCount; ++i)
                if (!Worker(i).IsJobActive() || !Worker(i).m_bIsWork.load())
                    return false;
            return true;
        },
        10000));
    // A changed image file is not reloaded under the running jobs.
    const auto app = GetDownloadParams()[1];
    const auto appData = app->Data();
    WriteFile(Path("app.bin"), RandomBytes(5000, 99));

    // A probe measures how long a message to the window waits during the stop.
    std::atomic<bool> probing{true};
    std::atomic<bool> probeDone{false};
    std::atomic<int64_t> maxWaitUs{0};
    std::thread probe([&] {
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } done{probeDone};
        while (probing) {
            const auto t0 = std::chrono::steady_clock::now();
            m_dlg->Window()->send(platform::WM_USER + 900, 0, 0);
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
            int64_t seen = maxWaitUs.load();
            while (us > seen && !maxWaitUs.compare_exchange_weak(seen, us)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Pump(50);

    m_dlg->OnBnClickedStart();
    // The press returned without waiting for the jobs: they end only as this thread serves their messages.
    EXPECT_TRUE(m_dlg->IsAnyJobActive());
    EXPECT_FALSE(m_dlg->IsAnyWorking());
    EXPECT_EQ(app->Data(), appData);
    const bool ended = PumpUntil([&] { return !m_dlg->IsAnyJobActive(); }, 2000);
    // The probe's last message may be on its way: the window serves it before the probe is joined.
    probing = false;
    PumpUntil([&] { return probeDone.load(); });
    probe.join();
    std::cout << "[ figure ] longest wait of a message to the window during the stop: " << maxWaitUs.load() / 1000.0
              << " ms\n";
    RecordProperty("stop_max_message_wait_us", std::to_string(maxWaitUs.load()));
    EXPECT_TRUE(ended) << "every job ends within 2 s of the stop";
    for (int i = 0; i < kSlotCount; ++i) {
        EXPECT_EQ(StatusText(i), "Cancel!") << i;
        EXPECT_EQ(StatusColor(i), kColorFail) << i;
        EXPECT_FALSE(Worker(i).m_bAutoPolling.load()) << i;
    }
    EXPECT_TRUE(PumpUntil([&] { return Control(IDC_BTN_START).text == "Start"; }, 2000));
    EXPECT_EQ(LogText().find("index -1 IsWork"), std::string::npos);
    // Nothing starts again by itself (automatic polling was turned off by the stop).
    Pump(2500);
    EXPECT_FALSE(m_dlg->IsAnyJobActive());
}
