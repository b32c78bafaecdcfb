// Ports to slots, rule by rule, on the real main window: the arrival order (a waiting job first, then a held
// port's pause), the slot choice and the timing rules of the automatic start at their edges, the 1903S marks, the
// removal by MCU name, the volume messages, the Start/Stop press and the stop's timer-driven wait.
//
// The rules read the window's steady clock, which these tests replace by one of their own, so every edge is
// exact. A slot counts as started when its status shows the waiting text in the busy colour (OnStartAll); the
// jobs that such a start posts fail at once on a port that does not exist and end with the dialog.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/loger.h"
#include "tests/sim/terminal_sim.h"
#include "tests/station/dialog_fixture.h"

using namespace station;
using namespace station_test;

namespace {

std::atomic<int64_t> g_nowNs{0};
int64_t FakeNowNs() { return g_nowNs.load(); }

constexpr int64_t kMs = 1000000;

PortInfo Record(int port, const std::string& vid, const std::string& pid = "CCDD",
                const std::string& product = "USB Serial Device")
{
    PortInfo info;
    info.port = port;
    info.vid = vid;
    info.pid = pid;
    info.friendlyName = product + " (COM" + std::to_string(port) + ")";
    info.portName = "COM" + std::to_string(port);
    info.instanceId = "USB\\VID_" + vid + "&PID_" + pid + "\\SN" + std::to_string(port);
    info.serial = "SN" + std::to_string(port);
    return info;
}

platform::LPARAM VolumeHeader(uint32_t mask, uint32_t type = platform::DBT_DEVTYP_VOLUME)
{
    auto* h = new platform::DEV_BROADCAST_VOLUME{sizeof(platform::DEV_BROADCAST_VOLUME), type, 0, mask, 0};
    return reinterpret_cast<platform::LPARAM>(h);
}

}  // namespace

class PortRulesThreaded : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        CreateDialog();
        g_nowNs = SteadyNowNs();
        m_dlg->m_pfnSteadyNowNs = &FakeNowNs;
    }

    // The station counts as started (as the caption is set after a press).
    void SetStarted()
    {
        m_dlg->m_bStarted = 1;
        m_dlg->UpdateStartStopButtons();
        ASSERT_TRUE(m_dlg->IsStartedOrBusy());
    }
    void SetMcu(const std::string& mcu) { SetScatterInfo(mcu, "TEST"); }

    bool Started(int slot) const { return StatusText(slot) == "Waiting......" && StatusColor(slot) == kColorBusy; }
    int StartedCount() const
    {
        int n = 0;
        for (int i = 0; i < kSlotCount; ++i)
            n += Started(i) ? 1 : 0;
        return n;
    }
    // A slot with a port and a last job that ended `msAgo` before the test clock's now (result `pass`).
    void Finished(int slot, int port, int64_t msAgo, int pass = 0, int kind = PORT_KIND_COM)
    {
        Worker(slot).m_nPort = port;
        Worker(slot).m_nPortKind = kind;
        Worker(slot).m_nLastResult = pass;
        Worker(slot).m_finishTime = g_nowNs.load() - msAgo * kMs;
        Worker(slot).KeepLastJobPorts();   // the job had the slot's ports as they are now
    }
    // Every slot taken by a port that is on the machine (COM100..COM107, built-in ports, on slots 0..7) and
    // finished long ago, so only the case's slots matter.
    void AllTaken()
    {
        if (!m_boundPortsPlugged)
            PlugBoundPorts();
        for (int i = 0; i < kSlotCount; ++i)
            Finished(i, 100 + i, 100000);
    }
    // The listener reports the plugged ports as arrivals on its next scan. They are served here, with the station
    // not started, so they never reach the case: served later, they would start jobs in its slots.
    void PlugBoundPorts()
    {
        for (int i = 0; i < kSlotCount; ++i)
            m_root->addBuiltinPort(99 + i);
        m_boundPortsPlugged = true;
        const int started = m_dlg->m_bStarted;
        m_dlg->m_bStarted = 0;
        m_dlg->UpdateStartStopButtons();
        ASSERT_TRUE(PumpUntil([&] {
            const std::string log = LogText();
            for (int i = 0; i < kSlotCount; ++i)
                if (log.find("Communications Port (COM" + std::to_string(100 + i) + ")") == std::string::npos)
                    return false;
            return true;
        }));
        m_dlg->m_bStarted = started;
        m_dlg->UpdateStartStopButtons();
    }
    bool m_boundPortsPlugged = false;
    void Removed(int port, int64_t msAgo) { m_dlg->m_mapRemoveTime[{PORT_KIND_COM, port}] = g_nowNs / kMs - msAgo; }
};

// ---------------------------------------------------------------------------------------------------------------
// The arrival of a port

// A held port that arrives again: ignored up to the limit after the slot's last job (1500 ms, 2500 ms for 1903S),
// handled as a new arrival above it.
struct HoldCase {
    const char* mcu;
    int64_t msSinceFinish;
    bool ignored;
};

class PortHoldThreaded : public PortRulesThreaded, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(PortHoldThreaded, HeldPortArrivingAgainSoonAfterItsJob)
{
    const HoldCase& c = GetParam();
    SetMcu(c.mcu);
    SetStarted();
    const bool is1903S = std::string(c.mcu) == "1903S";
    const int limit = is1903S ? 2500 : 1500;
    // Slot 2 holds COM7: as its port, or (1903S) as its terminal's serial port.
    if (is1903S) {
        Worker(2).m_nSerialPort = 7;
        Finished(2, 9, c.msSinceFinish, 1);
    } else {
        Finished(2, 7, c.msSinceFinish, 1);
    }
    m_dlg->HandlePortArrival(Record(7, "0D28"));
    EXPECT_EQ(Worker(2).m_nMsSinceFinish.load(), c.msSinceFinish);
    const std::string log = LogText();
    const std::string diff = "CPOS_VKRDlg::onDeviceArrival diff:" + std::to_string(c.msSinceFinish);
    if (c.ignored) {
        EXPECT_NE(log.find(diff + " < " + std::to_string(limit) + " not Start download"), std::string::npos) << log;
        EXPECT_NE(log.find("CPOS_VKRDlg::onDeviceArrival port:7 == m_pDownloadThread[2] return"), std::string::npos);
        EXPECT_EQ(StartedCount(), 0);
        EXPECT_EQ(m_dlg->m_mapIsVcom.count(7), 0u) << "nothing after the ignore";
    } else {
        EXPECT_NE(log.find(diff + " > " + std::to_string(limit) + " Start download"), std::string::npos) << log;
        EXPECT_TRUE(m_dlg->m_mapIsVcom[7]);
        EXPECT_EQ(StartedCount(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, PortHoldThreaded,
                         ::testing::Values(HoldCase{"1902S", 1500, true}, HoldCase{"1902S", 1501, false},
                                           HoldCase{"1903S", 2500, true}, HoldCase{"1903S", 2501, false}),
                         [](const auto& info) {
                             return std::string(info.param.mcu) + "_" + std::to_string(info.param.msSinceFinish);
                         });

// The scan binds an idle slot to whatever port is on the machine: a port that the slot's last job never had is
// started on its first arrival, even right after that job.
TEST_F(PortRulesThreaded, HoldCountsOnlyForAPortOfTheSlotsLastJob)
{
    SetMcu("1902S");
    SetStarted();
    AllTaken();
    Finished(2, 28, 500, 1);   // its last job ran on COM28 and passed 500 ms ago
    Worker(2).m_nPort = 31;    // then the scan bound it to COM31, which has just appeared
    m_dlg->HandlePortArrival(Record(31, "0D28", "0204"));
    EXPECT_EQ(LogText().find("port:31 == m_pDownloadThread[2] return"), std::string::npos);
    EXPECT_TRUE(Started(2));
    EXPECT_EQ(Worker(2).m_nPort.load(), 31);
}

TEST_F(PortRulesThreaded, NeverFinishedCountsAsLongAgoAndIsLoggedClamped)
{
    SetStarted();
    Worker(0).m_nPort = 7;   // bound, no job yet
    m_dlg->HandlePortArrival(Record(7, "0D28"));
    EXPECT_EQ(Worker(0).m_nMsSinceFinish.load(), INT64_MAX);
    EXPECT_NE(LogText().find("diff:" + std::to_string(INT_MAX) + " > 1500 Start download"), std::string::npos);
    EXPECT_TRUE(Started(0));
}

TEST_F(PortRulesThreaded, PortZeroIsAnError)
{
    SetStarted();
    m_dlg->HandlePortArrival(Record(0, "0D28"));
    EXPECT_NE(LogText().find("CPOS_VKRDlg::onDeviceArrival error, port is 0"), std::string::npos);
    EXPECT_TRUE(m_dlg->m_mapIsVcom.empty());
    EXPECT_EQ(StartedCount(), 0);
}

TEST_F(PortRulesThreaded, AJobWaitingForTheIdentityTakesOnlyAnExactMatch)
{
    SetStarted();
    std::promise<bool> woken;
    auto result = woken.get_future();
    std::thread job([&] { woken.set_value(Worker(4).WaitCOMEvent("0D28", "CCDD", 20000)); });
    ASSERT_TRUE(PumpUntil([&] {
        std::string vid, pid;
        Worker(4).GetWaitVidPid(vid, pid);
        return vid == "0D28";
    }));
    // Another product of the same vendor is an ordinary (virtual-COM) arrival: it is bound and started.
    m_dlg->HandlePortArrival(Record(8, "0D28", "0204"));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(StartedCount(), 1);
    // The awaited identity wakes the job and goes no further.
    m_dlg->HandlePortArrival(Record(9, "0D28", "CCDD"));
    EXPECT_TRUE(result.get());
    job.join();
    EXPECT_EQ(Worker(4).m_nSerialPort.load(), 9);
    EXPECT_EQ(m_dlg->m_mapIsVcom.count(9), 0u);
    EXPECT_EQ(StartedCount(), 1);
    EXPECT_NE(LogText().find("index:4 waitting VID:0D28 PID:CCDD"), std::string::npos);
}

// Several 1903S terminals re-enumerate at once: a slot earlier in the order that held the number for an earlier
// terminal (at another socket) must not take the port from the job that waits for it at its own socket.
TEST_F(PortRulesThreaded, AWaitingJobTakesItsPortBeforeASlotThatHeldTheNumber)
{
    struct Case {
        const char* name;
        bool byNumber;   // the job waits for a number it knows, else for the legacy identity
    } cases[] = {{"by identity", false}, {"by number", true}};
    SetMcu("1903S");
    SetStarted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 1 is idle and holds COM14 as the legacy port of the terminal it served last.
        Finished(1, 3, 100000, 1);
        Worker(1).m_nLegacySerialPort = 14;
        Worker(5).m_bIsWork = true;
        std::promise<bool> woken;
        auto result = woken.get_future();
        std::thread job([&] {
            woken.set_value(c.byNumber ? Worker(5).WaitCOMEvent(14, 20000, "2-7")
                                       : Worker(5).WaitCOMEvent("0103", "6061", 20000, "2-7"));
        });
        ASSERT_TRUE(PumpUntil([&] {
            std::string vid, pid;
            Worker(5).GetWaitVidPid(vid, pid);
            return c.byNumber ? Worker(5).m_nWaitCOM.load() == 14 : vid == "0103";
        }));
        PortInfo legacy = Record(14, "0103", "6061", "Megahunt Legacy Serial Port");
        legacy.location = "2-7";
        m_dlg->HandlePortArrival(legacy);
        EXPECT_TRUE(result.get());
        job.join();
        EXPECT_EQ(Worker(5).m_nLegacySerialPort.load(), 14);
        EXPECT_EQ(Worker(1).m_nPort.load(), 3) << "the slot that held the number is left alone";
        EXPECT_FALSE(Worker(1).m_bBareBoard.load());
        EXPECT_EQ(StartedCount(), 0);
        Worker(5).m_bIsWork = false;
    }
}

// A job waits for a known number for the whole of its wait: an arrival after the first second still goes to the
// job, not to the automatic start (which would start another job on the terminal or rewrite the job's ports).
TEST_F(PortRulesThreaded, AnAwaitedNumberStaysAwaitedAfterTheFirstSecond)
{
    SetMcu("1903S");
    SetStarted();
    // The fixture's machine has no ports: the wait's searches find nothing.
    Worker(2).m_nPort = 6;
    Worker(2).m_nLegacySerialPort = 14;
    Worker(2).m_bIsWork = true;
    const size_t before = LogText().size();
    std::promise<bool> woken;
    auto result = woken.get_future();
    std::thread job([&] { woken.set_value(Worker(2).WaitCOMEvent(14, 20000, "2-3")); });
    ASSERT_TRUE(PumpUntil(
        [&] {
            return LogText().find("[COM14] CDownloadThread::WaitCOMEvent Exit Timeout meta time:1000ms", before) !=
                   std::string::npos;
        }));
    EXPECT_EQ(Worker(2).m_nWaitCOM.load(), 14);
    PortInfo legacy = Record(14, "0103", "6061", "Megahunt Legacy Serial Port");
    legacy.location = "2-3";
    m_dlg->HandlePortArrival(legacy);
    EXPECT_TRUE(result.get());
    job.join();
    const std::string log = LogText().substr(before);
    EXPECT_NE(log.find("[COM14] CDownloadThread::WaitCOMEvent Exit True"), std::string::npos) << log;
    EXPECT_EQ(log.find("AutoStartPort COM14"), std::string::npos) << log;
    EXPECT_EQ(Worker(2).m_nPort.load(), 6);
    EXPECT_EQ(Worker(2).m_nWaitCOM.load(), 0) << "the number is no longer awaited once the wait ended";
    EXPECT_EQ(StartedCount(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The slot choice and the timing rules of the automatic start (MCU names other than 1903S)

class PortAutoStartThreaded;

struct AutoStartCase {
    const char* name;
    const char* mcu;
    std::function<void(PortAutoStartThreaded&)> prepare;
    int slot;          // the slot that takes port 7, -1 none
    bool started;
    const char* logLine;   // expected in the log ("" none)
};

class PortAutoStartThreaded : public PortRulesThreaded, public ::testing::WithParamInterface<AutoStartCase> {
public:
    // Friends of the cases.
    using PortRulesThreaded::AllTaken;
    using PortRulesThreaded::Finished;
    using PortRulesThreaded::Removed;
    using PortRulesThreaded::Worker;
    using PortRulesThreaded::m_dlg;
};

TEST_P(PortAutoStartThreaded, SlotChoiceAndTiming)
{
    const AutoStartCase& c = GetParam();
    SetMcu(c.mcu);
    AllTaken();
    c.prepare(*this);
    m_dlg->AutoStartPort(7, PORT_KIND_COM, false);
    for (int i = 0; i < kSlotCount; ++i) {
        if (c.slot < 0) {
            EXPECT_NE(Worker(i).m_nPort.load(), 7) << "slot " << i;
        }
        EXPECT_EQ(Started(i), c.started && i == c.slot) << "slot " << i;
    }
    if (c.slot >= 0) {
        EXPECT_EQ(Worker(c.slot).m_nPort.load(), 7);
        EXPECT_EQ(PortLabel(c.slot), "COM7");
        EXPECT_EQ(Worker(c.slot).m_nPortKind.load(), PORT_KIND_COM);
        EXPECT_FALSE(Worker(c.slot).m_bIsMbed.load());
        EXPECT_FALSE(Worker(c.slot).m_bIsUDisk.load());
    }
    if (*c.logLine) {
        EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
}

using Fix = PortAutoStartThreaded;
INSTANTIATE_TEST_SUITE_P(
    Rules, PortAutoStartThreaded,
    ::testing::Values(
        AutoStartCase{"NoSlot", "1902S", [](Fix&) {}, -1, false, "[COM7] CPOS_VKRDlg::AutoStartPort no free slot"},
        // A slot bound to a port that has left the machine is free in fact (its last job passed, or failed more
        // than 5000 ms ago).
        AutoStartCase{"SlotWhosePortLeftAfterAPass", "1913B", [](Fix& f) { f.Finished(4, 55, 1, 1); }, 4, true,
                      "[COM7] CPOS_VKRDlg::AutoStartPort index:4, its port 55 has left"},
        AutoStartCase{"SlotWhosePortLeftAfterAFail5000IsHeld", "1902S", [](Fix& f) { f.Finished(4, 55, 5000, 0); },
                      -1, false, "no free slot"},
        AutoStartCase{"SlotWhosePortLeftAfterAFail5001", "1902S", [](Fix& f) { f.Finished(4, 55, 5001, 0); }, 4,
                      true, ""},
        AutoStartCase{"FreeSlotBeforeOneWhosePortLeft", "1902S",
                      [](Fix& f) {
                          f.Finished(2, 55, 1, 1);
                          f.Finished(6, 0, 1, 1);
                      },
                      6, true, ""},
        AutoStartCase{"SlotWhosePortLeftButWorkingIsNotFree", "1902S",
                      [](Fix& f) {
                          f.Finished(4, 55, 1, 1);
                          f.Worker(4).m_bIsWork = true;
                      },
                      -1, false, "no free slot"},
        AutoStartCase{"FreeAfterPassAtOnce", "1902S", [](Fix& f) { f.Finished(3, 0, 1, 1); }, 3, true,
                      "[COM7] CPOS_VKRDlg::AutoStartPort get bootState 0"},
        AutoStartCase{"FreeAfterFail5000IsTooSoon", "1902S", [](Fix& f) { f.Finished(3, 0, 5000, 0); }, -1, false, ""},
        AutoStartCase{"FreeAfterFail5001", "1902S", [](Fix& f) { f.Finished(3, 0, 5001, 0); }, 3, true, ""},
        AutoStartCase{"SlotWithThePortAtOnce", "1902S", [](Fix& f) { f.Finished(5, 7, 1, 0); }, 5, true, ""},
        AutoStartCase{"FirstAcceptableSlotWins", "1902S",
                      [](Fix& f) {
                          f.Finished(6, 7, 1, 0);
                          f.Finished(2, 0, 1, 1);
                      },
                      2, true, ""},
        AutoStartCase{"Removed1500AgoBoundNotStarted", "1902S",
                      [](Fix& f) {
                          f.Finished(1, 0, 1, 1);
                          f.Removed(7, 1500);
                      },
                      1, false, "[COM7] CPOS_VKRDlg::AutoStartPort exit time 1500ms less then 1500ms，!!! Do not start download E"},
        AutoStartCase{"Removed1501AgoStarted", "1902S",
                      [](Fix& f) {
                          f.Finished(1, 0, 1, 1);
                          f.Removed(7, 1501);
                      },
                      1, true, "get bootState 0 diff:1501 timeout_2:30000"},
        AutoStartCase{"DriveERemovalIsNotCom69", "1902S",
                      [](Fix& f) {
                          f.Finished(1, 0, 1, 1);
                          f.m_dlg->m_mapRemoveTime[{PORT_KIND_UDISK, 7}] = g_nowNs / kMs;
                      },
                      1, true, ""},
        AutoStartCase{"1913BIdleStartsB", "1913B",
                      [](Fix& f) {
                          f.Finished(1, 0, 1, 1);
                          f.Removed(7, 1501);
                      },
                      1, true, "[COM7] CPOS_VKRDlg::AutoStartPort 1913B exit time 1501ms more then 1500ms，===> Start download B"},
        AutoStartCase{"1913BResetSequence30000", "1913B",
                      [](Fix& f) {
                          f.Finished(1, 0, 1, 1);
                          f.Worker(1).m_bootState = BOOT_STATE_RESET;
                          f.Removed(7, 30000);
                      },
                      1, false, "[COM7] CPOS_VKRDlg::AutoStartPort DownloadThread[1] m_bootState:1"},
        AutoStartCase{"1913BResetSequence30001", "1913B",
                      [](Fix& f) {
                          f.Finished(1, 0, 1, 1);
                          f.Worker(1).m_bootState = BOOT_STATE_SP;
                          f.Removed(7, 30001);
                      },
                      1, true, "exit time 30001ms more then timeout_2:30000ms，===> Start download A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortRulesThreaded, ArrivalOfAWorkingSlotsPort)
{
    SetMcu("1902S");
    SetStarted();
    AllTaken();
    // Slot 4 works on COM7 (its terminal came back during the job).
    Finished(4, 7, 100000, 0, PORT_KIND_VCOM);
    Worker(4).m_bIsWork = true;
    Worker(4).m_bIsMbed = true;
    m_dlg->OnSetPortLabel(4, 0);
    m_dlg->HandlePortArrival(Record(7, "1753"));
    // The working slot itself: marks rewritten, label sent again, no second job.
    EXPECT_EQ(PortLabel(4), "COM7");
    EXPECT_EQ(Worker(4).m_nPortKind.load(), PORT_KIND_VCOM);
    EXPECT_EQ(StartedCount(), 0);
    EXPECT_NE(LogText().find("CPOS_VKRDlg::OnStartAll(4)"), std::string::npos) << "only the log line";

    // A free slot before it takes the same port and is started under the removal rule.
    Finished(1, 0, 1, 1);
    Removed(7, 1000);
    m_dlg->HandlePortArrival(Record(7, "1753"));
    EXPECT_EQ(Worker(1).m_nPort.load(), 7);
    EXPECT_EQ(StartedCount(), 0) << "left 1000 ms ago: bound, not started";
    // Later (its last job ended more than 1500 ms ago, the port left more than 1500 ms ago): started.
    Finished(1, 7, 2000, 1, PORT_KIND_VCOM);
    Removed(7, 2000);
    m_dlg->HandlePortArrival(Record(7, "1753"));
    EXPECT_TRUE(Started(1));
    EXPECT_EQ(StartedCount(), 1);
}

// ---------------------------------------------------------------------------------------------------------------
// 1903S: the slot marks and the bare board

TEST_F(PortRulesThreaded, Slot1903SMarks)
{
    SetMcu("1903S");
    // 1: the slot that holds the port (here as its legacy port) ...
    Worker(5).m_nPort = 13;
    Worker(5).m_nLegacySerialPort = 6;
    m_dlg->AutoStartPort(6, PORT_KIND_COM, false);
    EXPECT_NE(LogText().find("1 AutoStartPort COM6 index:5"), std::string::npos);
    EXPECT_EQ(Worker(5).m_nPort.load(), 6);
    EXPECT_EQ(Worker(5).m_nSerialPort.load(), 6);
    EXPECT_TRUE(Started(5));
    // ... but a busy slot's ports belong to its running job: nothing is taken from it, nothing else starts.
    Worker(3).m_nPort = 12;
    Worker(3).m_nLegacySerialPort = 7;
    Worker(3).m_bIsWork = true;
    m_dlg->AutoStartPort(7, PORT_KIND_COM, true);
    EXPECT_NE(LogText().find("CPOS_VKRDlg::AutoStartPort nPort:7 12 LegacySerialPort:7 SerialPort:0 m_bIsWork:1"),
              std::string::npos);
    EXPECT_NE(LogText().find("COM7 held by working slot 3, nothing started"), std::string::npos);
    EXPECT_EQ(Worker(3).m_nPort.load(), 12);
    EXPECT_EQ(Worker(3).m_nLegacySerialPort.load(), 7);
    EXPECT_EQ(Worker(3).m_nSerialPort.load(), 0);
    EXPECT_FALSE(Worker(3).m_bBareBoard.load());
    EXPECT_EQ(StartedCount(), 1);

    // 2: the first slot without any port and idle (slot 0 has a serial port left over).
    Worker(0).m_nSerialPort = 30;
    m_dlg->AutoStartPort(8, PORT_KIND_COM, true);
    EXPECT_NE(LogText().find("2 AutoStartPort COM8 index:1"), std::string::npos);
    EXPECT_TRUE(Worker(1).m_bBareBoard.load());
    EXPECT_EQ(Worker(1).m_nLegacySerialPort.load(), 8) << "a bare board's port is its legacy port";
    EXPECT_EQ(Worker(1).m_nSerialPort.load(), 0);
    EXPECT_TRUE(Started(1));

    // 3: every slot has a port: the first idle one, its legacy port cleared first.
    for (int i = 0; i < kSlotCount; ++i)
        if (Worker(i).m_nPort.load() == 0)
            Worker(i).m_nPort = 40 + i;
    Worker(0).m_nLegacySerialPort = 41;
    Worker(1).m_bIsWork = true;
    m_dlg->AutoStartPort(9, PORT_KIND_COM, false);
    EXPECT_NE(LogText().find("3 AutoStartPort COM9 index:0"), std::string::npos);
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), 0);
    EXPECT_EQ(Worker(0).m_nSerialPort.load(), 9);
    EXPECT_EQ(Worker(0).m_nPort.load(), 9);

    // 4: all busy: an error and no start.
    for (int i = 0; i < kSlotCount; ++i)
        Worker(i).m_bIsWork = true;
    m_dlg->AutoStartPort(10, PORT_KIND_COM, false);
    EXPECT_NE(LogText().find("4 AutoStartPort COM10 error"), std::string::npos);
    for (int i = 0; i < kSlotCount; ++i)
        EXPECT_NE(Worker(i).m_nPort.load(), 10);
}

// Units plugged at the same moment: each arrival takes a slot of its own, although the slot taken just before has
// not begun its job yet (its start waits in the worker's queue, or the job waits for its first message to be
// served by this thread, which is busy with the arrivals).
TEST_F(PortRulesThreaded, ArrivalsAtOnceTakeSlotsOfTheirOwn)
{
    SetMcu("1903S");
    SetStarted();
    AllTaken();   // every slot has a port left from earlier: the first idle slot is taken (mark 3)
    const int ports[] = {3, 8, 5};
    for (int p : ports)
        m_dlg->HandlePortArrival(Record(p, "0D28"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Worker(i).m_nPort.load(), ports[i]) << "slot " << i;
        EXPECT_TRUE(Started(i)) << "slot " << i;
    }
    EXPECT_EQ(StartedCount(), 3);
    // The jobs run (and fail: no such ports), each once.
    const char* began = "CDownloadThread::OnDownLoad m_bIsWork=TRUE";
    ASSERT_TRUE(PumpUntil([&] { return Count(LogText(), began) >= 3; })) << LogText();
    ASSERT_TRUE(PumpUntil([&] {
        for (int i = 0; i < 3; ++i)
            if (Worker(i).IsJobActive() || Worker(i).IsStartQueued())
                return false;
        return true;
    }));
    const std::string log = LogText();
    EXPECT_EQ(Count(log, began), 3u) << log;
    EXPECT_EQ(Count(log, "m_bIsWork == TRUE return"), 0u) << "no start was refused\n" << log;
}

TEST_F(PortRulesThreaded, BareBoardMarkOnlyFor1903S)
{
    SetStarted();
    SetMcu("1903S");
    m_dlg->HandlePortArrival(Record(5, "0103", "6061", "Megahunt Legacy Serial Port"));
    EXPECT_TRUE(Worker(0).m_bBareBoard.load());
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), 5);

    SetMcu("1902S");
    Finished(1, 0, 1, 1);
    m_dlg->HandlePortArrival(Record(6, "0D28", "6061", "Megahunt Legacy Serial Port"));
    EXPECT_EQ(Worker(1).m_nPort.load(), 6);
    EXPECT_FALSE(Worker(1).m_bBareBoard.load());
    EXPECT_EQ(Worker(1).m_nLegacySerialPort.load(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Removal

TEST_F(PortRulesThreaded, RemovalStopsTheSlotOnlyForOtherMcuNames)
{
    for (const char* mcu : {"1913B", "1903S", "1902S"}) {
        SCOPED_TRACE(mcu);
        SetMcu(mcu);
        Worker(2).m_nPort = 7;
        Worker(2).m_nPortKind = PORT_KIND_COM;
        Worker(2).m_bIsWork = true;
        Worker(2).m_bootState = BOOT_STATE_RESET;
        m_dlg->OnSetPortLabel(2, 7);
        g_nowNs += 10 * kMs;
        m_dlg->removeVCOMPort(7);
        EXPECT_EQ(m_dlg->m_mapRemoveTime[(CPOS_VKRDlg::PortKey{PORT_KIND_COM, 7})], g_nowNs / kMs);
        const bool keeps = std::string(mcu) != "1902S";
        EXPECT_EQ(Worker(2).m_nPort.load(), keeps ? 7 : 0);
        EXPECT_EQ(Worker(2).m_bIsWork.load(), keeps);
        EXPECT_EQ(PortLabel(2), keeps ? "COM7" : "N/A");
        if (keeps) {
            EXPECT_NE(LogText().find("[COM7] CPOS_VKRDlg::removeVCOMPort m_pDownloadThread[2]->m_bootState 1"),
                      std::string::npos);
        }
    }
    // A port that no slot has: only the first line.
    m_dlg->removeVCOMPort(33);
    EXPECT_NE(LogText().find("[COM33] CPOS_VKRDlg::removeVCOMPort\n"), std::string::npos);
    EXPECT_EQ(LogText().find("[COM33] CPOS_VKRDlg::removeVCOMPort m_pDownloadThread"), std::string::npos);
    EXPECT_EQ(m_dlg->m_mapRemoveTime.count({PORT_KIND_COM, 33}), 0u);
}

TEST_F(PortRulesThreaded, ComNumbersAndDriveLettersNeverMeet)
{
    SetMcu("1902S");
    // Slot 0 works on COM69, slot 1 on drive E (code 69).
    Worker(0).m_nPort = 'E';
    Worker(0).m_nPortKind = PORT_KIND_COM;
    Worker(0).m_bIsWork = true;
    Worker(1).m_nPort = 'E';
    Worker(1).m_nPortKind = PORT_KIND_UDISK;
    Worker(1).m_bIsUDisk = true;
    Worker(1).m_bIsWork = true;
    m_dlg->Window()->send(platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL, VolumeHeader(0x10));
    m_dlg->OnSetPortLabel(0, 'E');
    m_dlg->OnSetPortLabel(1, 'E');
    EXPECT_EQ(PortLabel(0), "COM69");
    EXPECT_EQ(PortLabel(1), "E:\\");

    // Drive E leaves: the disk slot stops, COM69 works on.
    m_dlg->Window()->send(platform::WM_DEVICECHANGE, platform::DBT_DEVICEREMOVECOMPLETE, VolumeHeader(0x10));
    EXPECT_EQ(Worker(1).m_nPort.load(), 0);
    EXPECT_EQ(PortLabel(1), "N/A");
    EXPECT_TRUE(Worker(0).m_bIsWork.load());
    EXPECT_EQ(Worker(0).m_nPort.load(), 'E');
    EXPECT_EQ(m_dlg->m_mapRemoveTime.count({PORT_KIND_COM, 'E'}), 0u);
    EXPECT_EQ(m_dlg->m_mapRemoveTime.count({PORT_KIND_UDISK, 'E'}), 1u);

    // A COM69 slot started by the button is no USB-disk slot, although drive E arrived.
    Worker(0).m_bIsWork = false;
    m_dlg->OnStartAll(0);
    EXPECT_TRUE(Started(0));
    EXPECT_FALSE(Worker(0).m_bIsUDisk.load());
}

// ---------------------------------------------------------------------------------------------------------------
// Volumes

struct VolumeCase {
    const char* name;
    platform::WPARAM event;
    uint32_t type;
    uint32_t mask;
    const char* logLine;   // "" none
    int boundCode;         // the code that slot 0 gets, 0 none
};

class PortVolumeThreaded : public PortRulesThreaded, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(PortVolumeThreaded, DeviceChange)
{
    const VolumeCase& c = GetParam();
    SetMcu("");
    SetStarted();
    EXPECT_EQ(m_dlg->Window()->send(platform::WM_DEVICECHANGE, c.event, VolumeHeader(c.mask, c.type)), 1);
    if (*c.logLine) {
        EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
    EXPECT_EQ(LogText().find("=== Disk") != std::string::npos, *c.logLine != 0);
    EXPECT_EQ(Worker(0).m_nPort.load(), c.boundCode);
    if (c.boundCode != 0) {
        EXPECT_EQ(Worker(0).m_nPortKind.load(), PORT_KIND_UDISK);
        EXPECT_TRUE(Worker(0).m_bIsUDisk.load());
        EXPECT_FALSE(Worker(0).m_bIsMbed.load());
        EXPECT_TRUE(m_dlg->m_mapIsUDisk[c.boundCode]);
        EXPECT_EQ(PortLabel(0), std::string(1, static_cast<char>(c.boundCode)) + ":\\");
        EXPECT_TRUE(Started(0)) << "a USB disk starts at once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, PortVolumeThreaded,
    ::testing::Values(VolumeCase{"Mask14IsDriveE", platform::DBT_DEVICEARRIVAL, 2, 0x14, "=== DiskE IN ===", 'E'},
                      VolumeCase{"Bit0IsA", platform::DBT_DEVICEARRIVAL, 2, 0x1, "=== DiskA IN ===", 'A'},
                      VolumeCase{"Bit25IsZ", platform::DBT_DEVICEARRIVAL, 2, 1u << 25, "=== DiskZ IN ===", 'Z'},
                      VolumeCase{"BitsAboveZAreNoDrive", platform::DBT_DEVICEARRIVAL, 2, 0xFC000000u, "", 0},
                      VolumeCase{"EmptyMask", platform::DBT_DEVICEARRIVAL, 2, 0, "", 0},
                      VolumeCase{"NotAVolume", platform::DBT_DEVICEARRIVAL, 3, 0x10, "", 0},
                      VolumeCase{"OtherEvent", 0x8001, 2, 0x10, "", 0},
                      VolumeCase{"Removal", platform::DBT_DEVICEREMOVECOMPLETE, 2, 0x14, "=== DiskE OUT ===", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortRulesThreaded, VolumeArrivalWhileStoppedOnlyMarks)
{
    m_dlg->Window()->send(platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL, VolumeHeader(0x8));
    EXPECT_TRUE(m_dlg->m_mapIsUDisk['D']);
    EXPECT_EQ(Worker(0).m_nPort.load(), 0);
    EXPECT_EQ(StartedCount(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Marks, single starts and the press

TEST_F(PortRulesThreaded, VirtualComMarkStaysForTheRun)
{
    EXPECT_FALSE(m_dlg->IsVcomPort(Record(7, "1A86")));
    EXPECT_EQ(m_dlg->m_mapIsVcom.count(7), 0u);
    EXPECT_TRUE(m_dlg->IsVcomPort(Record(7, "0D28")));
    // A plain adapter later gets the same number: still a virtual COM port.
    EXPECT_TRUE(m_dlg->IsVcomPort(Record(7, "1A86")));
    // Exact vendor IDs only.
    EXPECT_FALSE(m_dlg->IsVcomPort(Record(8, "0d28")));
    // The mark reaches the slot when it is started, and the press skips it.
    Worker(0).m_nPort = 7;
    m_dlg->OnStartAll(0);
    EXPECT_TRUE(Worker(0).m_bIsMbed.load());
    // Its job (boot-only on a virtual COM port) is refused: the slot is free again before the press.
    ASSERT_TRUE(PumpUntil([&] { return !Worker(0).IsTaken(); }));
    Worker(1).m_nPort = 8;
    Worker(2).m_nPort = 7;
    Worker(2).m_bIsMbed = true;
    m_dlg->OnStartAll(-1);
    EXPECT_TRUE(Started(1));
    EXPECT_FALSE(Started(2)) << "virtual-COM slots start only on an arrival";
}

TEST_F(PortRulesThreaded, StartOfOneBusySlotOnlyLogs)
{
    Worker(2).m_nPort = 5;
    Worker(2).m_bIsWork = true;
    m_dlg->OnStartAll(2);
    EXPECT_NE(LogText().find("CPOS_VKRDlg::OnStartAll(2)"), std::string::npos);
    EXPECT_EQ(StatusText(2), "");
    EXPECT_EQ(StatusColor(2), kColorButtonFace);
    // A slot without a port is not started either.
    m_dlg->OnStartAll(3);
    EXPECT_EQ(StatusText(3), "");
}

TEST_F(PortRulesThreaded, PressOnAStoppedStationStartsTheIdlePlainComSlots)
{
    Worker(0).m_nPort = 3;
    Worker(1).m_nPort = 4;
    Worker(1).m_bIsUDisk = true;
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 1);
    EXPECT_TRUE(Started(0));
    EXPECT_FALSE(Started(1));
    EXPECT_NE(LogText().find("CPOS_VKRDlg::OnStartAll(ALL)"), std::string::npos);
    // The caption follows 250 ms later: a slot is busy now.
    Worker(0).m_bIsWork = true;
    EXPECT_TRUE(PumpUntil([&] { return Control(IDC_BTN_START).text == "Stop"; }));
}

TEST_F(PortRulesThreaded, PressStartsAndStopsAndReloadsOnlyWithoutAJob)
{
    m_dlg->m_bSuperUser = 1;
    WriteFile(Path("app.bin"), RandomBytes(100, 1));
    auto app = AddItem("App", Path("app.bin"), 0, 0x1000);
    const auto oldData = app->Data();
    WriteFile(Path("app.bin"), RandomBytes(100, 2));

    // Start: the list is disabled, the items reloaded.
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 1);
    EXPECT_FALSE(Control(IDC_LIST_DL).enabled);
    EXPECT_NE(app->Data(), oldData);

    // Stop while a slot is busy: automatic polling off, the busy slot stopped, the list enabled again; with no
    // job active (the busy flag alone is set here) the items are reloaded too.
    const auto reloaded = app->Data();
    WriteFile(Path("app.bin"), RandomBytes(100, 3));
    Worker(5).m_nPort = 9;
    Worker(5).m_bIsWork = true;
    Worker(5).m_bAutoPolling = true;
    Worker(6).m_bAutoPolling = true;
    Worker(6).m_nPort = 10;
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 0);
    EXPECT_TRUE(Control(IDC_LIST_DL).enabled);
    EXPECT_FALSE(Worker(5).m_bIsWork.load());
    EXPECT_TRUE(Worker(5).IsStopRequested());
    EXPECT_FALSE(Worker(5).m_bAutoPolling.load());
    EXPECT_FALSE(Worker(6).m_bAutoPolling.load());
    EXPECT_FALSE(Worker(6).IsStopRequested()) << "an idle slot is not stopped";
    EXPECT_EQ(StartedCount(), 0);
    EXPECT_NE(app->Data(), reloaded);
}

// A stop reaches every taken slot: a start posted to a slot a moment before the press (its job not begun yet)
// never opens the slot's port.
TEST_F(PortRulesThreaded, AStopCancelsAStartPostedAMomentBefore)
{
    WriteFile(Path("app.bin"), RandomBytes(100, 1));
    AddItem("App", Path("app.bin"), 0, 0x1000);
    SetStarted();
    Worker(5).m_nPort = 9;
    Worker(5).m_bIsWork = true;
    // Slot 2 was started a moment ago (say by an arrival): this thread has not served the window since, so its
    // job has not begun.
    Worker(2).m_nPort = 250;   // no such port: a job that runs fails at its open
    m_dlg->OnStartAll(2);
    ASSERT_TRUE(Started(2));
    ASSERT_TRUE(Worker(2).IsStartQueued());
    m_dlg->OnBnClickedStart();
    EXPECT_TRUE(Worker(2).IsStopRequested());
    ASSERT_TRUE(PumpUntil([&] { return !Worker(2).IsTaken(); }));
    EXPECT_EQ(StatusText(2).find("OpenPort"), std::string::npos) << StatusText(2);
    EXPECT_EQ(LogText().find("[COM250] CDownloadThread::OnDownLoad 18 [PROT] Open"), std::string::npos);
}

// The press that stops disarms the automatic start at once, and leaves the station stopped (also when a job's
// end had cleared the started state while another slot still worked): a unit plugged right after the press is
// not bound and started, neither before nor after the caption follows.
TEST_F(PortRulesThreaded, AStopPressDisarmsTheAutomaticStartAtOnce)
{
    m_dlg->m_vcomVid = {"0D28"};
    for (const int started : {1, 0}) {
        SCOPED_TRACE(started ? "started" : "started state cleared by a job's end");
        m_dlg->m_bStarted = 1;
        Worker(5).m_nPort = 9;
        Worker(5).m_bIsWork = true;
        m_dlg->UpdateStartStopButtons();
        m_dlg->m_bStarted = started;
        m_dlg->UpdateStartStopButtons();
        ASSERT_TRUE(m_dlg->IsStartedOrBusy());
        m_dlg->OnBnClickedStart();
        EXPECT_EQ(m_dlg->m_bStarted, 0);
        EXPECT_FALSE(m_dlg->IsStartedOrBusy());
        m_dlg->HandlePortArrival(Record(12 + started, "0D28", "0204"));
        EXPECT_EQ(StartedCount(), 0);
        ASSERT_TRUE(PumpUntil([&] { return Control(IDC_BTN_START).text == "Start"; }));
        m_dlg->HandlePortArrival(Record(14 + started, "0D28", "0204"));
        EXPECT_EQ(StartedCount(), 0);
        for (int i = 0; i < kSlotCount; ++i)
            EXPECT_TRUE(Worker(i).m_nPort.load() < 12 || Worker(i).m_nPort.load() > 15) << "slot " << i;
        Worker(5).m_nPort = 0;
    }
}

// A press while the caption reads "Stop" stops every slot that works, whose start waits in its worker's queue, or
// that pauses between two units under automatic polling; it starts nothing, and the automatic start stays disarmed
// until the next start: also when nothing works at the press, and when a USB disk's five seconds after its job
// keep the station busy (the caption's next update must not arm it again). Slot 0 has a unit and no job: a press
// that started would start it.
class PortStopPressThreaded;

struct StopPressCase {
    const char* name;
    // Brings the started station into the case's state; returns the slots that the press must stop.
    std::function<std::vector<int>(PortStopPressThreaded&)> prepare;
};

class PortStopPressThreaded : public PortRulesThreaded, public ::testing::WithParamInterface<StopPressCase> {
public:
    using PortRulesThreaded::m_dlg;
    using PortRulesThreaded::Worker;

    // A job on `slot` under automatic polling that fails at once (no such port); the slot then pauses before its
    // next unit for longer than the test runs.
    void PauseAfterAJob(int slot)
    {
        m_dlg->Controls().SetCheck(IDC_CHECK_AUTOPOLLING, 1);
        m_dlg->OnBnClickedAutoPolling();
        Worker(slot).m_nAutoPollDelayMs = 600000;
        Worker(slot).m_nPort = 250 + slot;
        m_dlg->OnStartAll(slot);
        ASSERT_TRUE(PumpUntil([&] { return StatusColor(slot) == kColorFail && !Worker(slot).IsJobActive(); }));
    }
    bool AnySlotTaken()
    {
        for (int i = 0; i < kSlotCount; ++i)
            if (Worker(i).IsTaken())
                return true;
        return false;
    }
};

TEST_P(PortStopPressThreaded, StopsEverythingAndStartsNothing)
{
    const StopPressCase& c = GetParam();
    WriteFile(Path("app.bin"), RandomBytes(100, 1));
    AddItem("App", Path("app.bin"), 0, 0x1000);   // a job that runs opens its port for the SP stage
    SetStarted();
    Worker(0).m_nPort = 240;
    const std::vector<int> stopped = c.prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    m_dlg->UpdateStartStopButtons();
    ASSERT_EQ(Control(IDC_BTN_START).text, "Stop");
    const size_t logFrom = LogText().size();

    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 0);
    EXPECT_FALSE(m_dlg->IsStartedOrBusy());
    for (const int slot : stopped)
        EXPECT_TRUE(Worker(slot).IsStopRequested()) << "slot " << slot;
    ASSERT_TRUE(PumpUntil([&] { return !AnySlotTaken(); }));

    // The caption's next update, then a unit plugged in.
    m_dlg->UpdateStartStopButtons();
    EXPECT_FALSE(m_dlg->IsStartedOrBusy());
    m_dlg->HandlePortArrival(Record(20, "1A86", "7523"));
    ASSERT_TRUE(PumpUntil([&] { return !AnySlotTaken(); }));

    const std::string log = LogText().substr(logFrom);
    EXPECT_EQ(Count(log, "CPOS_VKRDlg::OnStartAll("), 1u) << "only the press's own line: " << log;
    EXPECT_EQ(Count(log, "[PROT] Open"), 0u) << "no job went to its unit: " << log;
    EXPECT_EQ(StatusText(0), "") << "the idle slot was never started";
    EXPECT_FALSE(m_dlg->IsStartedOrBusy());
}

using StopFix = PortStopPressThreaded;
INSTANTIATE_TEST_SUITE_P(
    Cases, PortStopPressThreaded,
    ::testing::Values(
        StopPressCase{"StartedWaitingForUnits", [](StopFix&) { return std::vector<int>{}; }},
        // A start posted a moment ago (say by an arrival): its job has not begun.
        StopPressCase{"OnlyAQueuedStart",
                      [](StopFix& f) {
                          f.Worker(2).m_nPort = 252;
                          f.m_dlg->OnStartAll(2);
                          return std::vector<int>{2};
                      }},
        StopPressCase{"EverySlotPausesBetweenTwoUnits",
                      [](StopFix& f) {
                          f.PauseAfterAJob(2);
                          f.PauseAfterAJob(4);
                          return std::vector<int>{2, 4};
                      }},
        StopPressCase{"OneSlotWorks",
                      [](StopFix& f) {
                          f.Worker(2).m_nPort = 9;
                          f.Worker(2).m_bIsWork = true;
                          return std::vector<int>{2};
                      }},
        // A USB-disk job that ended just now keeps the station busy (for a minute of the real clock here).
        StopPressCase{"UsbDiskInItsFiveSeconds",
                      [](StopFix& f) {
                          f.m_dlg->m_mapIsUDisk['E'] = true;
                          f.Worker(3).m_nPort = 'E';
                          f.Worker(3).m_nPortKind = PORT_KIND_UDISK;
                          f.Worker(3).m_bIsUDisk = true;
                          f.Worker(3).m_bUDiskJob = true;
                          f.Worker(3).m_nLastResult = 1;
                          f.Worker(3).m_finishTime = SteadyNowNs() + 60000 * kMs;
                          return std::vector<int>{};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A stopped job that is still ending (its box waits for the operator: an old MH1902 with the key item on and no
// key) keeps the caption on "Stop", and the press then stops and starts nothing, as the caption says. Once the job
// is over the caption reads "Start" without any further press, and a press starts again.
TEST_F(PortRulesThreaded, TheCaptionReadsStopUntilAStoppedJobHasEnded)
{
    WriteBootHex(Path("boot.hex"), RandomBytes(512, 1));
    AddItem("Boot", Path("boot.hex"), 0x01000000, 0, 0, true, BOOT_IMAGE_DEFAULT);
    AddItem("RSA", "", 0, 0);   // on, with no key file
    ASSERT_TRUE(CDownloadThread::IsParamEnabled("RSA"));
    sim::TerminalSim unit(*m_root, sim::TerminalConfig::PlainCom(sim::RomChip::MH1902));
    UseComPort(0, unit.com());
    m_dialogs->setHoldUntilAnswered(true);

    m_dlg->OnBnClickedStart();
    ASSERT_EQ(m_dlg->m_bStarted, 1);
    ASSERT_TRUE(PumpUntil([&] { return m_dialogs->callCount() == 1; }, 30000)) << StatusText(0);
    ASSERT_EQ(m_dialogs->calls()[0].box.text, "请选择公钥文件!");

    // Stop, then the caption's update 250 ms later: the job still waits in its box.
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 0);
    ASSERT_TRUE(Worker(0).IsJobActive());
    m_dlg->OnTimer(kTimerCaption);
    EXPECT_EQ(Control(IDC_BTN_START).text, "Stop");
    EXPECT_FALSE(Control(IDC_BTN_CHOOSE).enabled);

    // A press in this moment stops, as the caption says, and starts nothing.
    const size_t logFrom = LogText().size();
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 0);
    EXPECT_FALSE(m_dlg->IsStartedOrBusy());
    EXPECT_TRUE(Worker(0).IsStopRequested());
    m_dlg->OnTimer(kTimerCaption);
    EXPECT_EQ(Control(IDC_BTN_START).text, "Stop");

    // The operator closes the box: the job ends, and the caption follows on its own.
    m_dialogs->queueAnswer(platform::IDOK);
    ASSERT_TRUE(PumpUntil([&] { return !Worker(0).IsTaken() && Control(IDC_BTN_START).text == "Start"; }));
    EXPECT_TRUE(Control(IDC_BTN_CHOOSE).enabled);
    EXPECT_EQ(Count(LogText().substr(logFrom), "CDownloadThread::OnDownLoad Enter"), 0u) << "the stop press started no job";

    // Now a press starts.
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 1);
    m_dlg->OnTimer(kTimerCaption);
    EXPECT_EQ(Control(IDC_BTN_START).text, "Stop");
    EXPECT_TRUE(PumpUntil([&] { return m_dialogs->callCount() == 2; }, 30000)) << "the next job reached its box";
    m_dlg->OnBnClickedStart();
    m_dialogs->queueAnswer(platform::IDOK);
    EXPECT_TRUE(PumpUntil([&] { return !Worker(0).IsTaken(); }));
}

// The old MH1902's box for a missing key is shown by its worker without an owner window: it blocks that worker
// alone. While it is open, a unit on another slot is started and served, and a press of Start/Stop is taken and
// stops (the boxed job ends once the operator closes its box).
TEST_F(PortRulesThreaded, TheKeyBoxBlocksOnlyItsOwnWorker)
{
    const Bytes boot = RandomBytes(512, 1);
    WriteBootHex(Path("boot.hex"), boot);
    AddItem("Boot", Path("boot.hex"), 0x01000000, 0, 0, true, BOOT_IMAGE_DEFAULT);
    AddItem("RSA", "", 0, 0);   // on, with no key file
    sim::TerminalSim old(*m_root, sim::TerminalConfig::PlainCom(sim::RomChip::MH1902, "OLD1", "1-1"));
    UseComPort(0, old.com());
    m_dialogs->setHoldUntilAnswered(true);

    m_dlg->OnBnClickedStart();
    ASSERT_TRUE(PumpUntil([&] { return m_dialogs->callCount() == 1; }, 30000)) << StatusText(0);
    const auto box = m_dialogs->calls()[0];
    EXPECT_EQ(box.box.text, "请选择公钥文件!");
    EXPECT_TRUE(box.box.ownerless) << "a worker's box without an owner window";
    EXPECT_NE(box.thread, std::this_thread::get_id());

    // Meanwhile a unit on slot 1 is started and served.
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "NEW1", "1-2");
    cfg.bootLength = static_cast<uint32_t>(boot.size());
    sim::TerminalSim other(*m_root, cfg);
    UseComPort(1, other.com());
    m_dlg->OnStartAll(1);
    ASSERT_TRUE(PumpUntil([&] { return StatusColor(1) == station::kColorPass && !Worker(1).IsTaken(); }, 60000))
        << StatusText(1);
    EXPECT_EQ(other.flash(0x01000000, static_cast<uint32_t>(boot.size())), boot);
    EXPECT_EQ(m_dialogs->callCount(), 1u);
    ASSERT_TRUE(Worker(0).IsJobActive()) << "the boxed job waits for its box";

    // A press is taken and stops.
    const size_t logFrom = LogText().size();
    m_dlg->OnBnClickedStart();
    EXPECT_EQ(m_dlg->m_bStarted, 0);
    EXPECT_TRUE(Worker(0).IsStopRequested());
    EXPECT_EQ(Count(LogText().substr(logFrom), "CPOS_VKRDlg::OnStartAll(ALL)"), 1u);
    m_dlg->OnTimer(kTimerCaption);
    EXPECT_EQ(Control(IDC_BTN_START).text, "Stop") << "the boxed job is still ending";

    m_dialogs->queueAnswer(platform::IDOK);
    ASSERT_TRUE(PumpUntil([&] { return !Worker(0).IsTaken() && Control(IDC_BTN_START).text == "Start"; }));
    EXPECT_EQ(StatusColor(0), station::kColorFail);
}

// ---------------------------------------------------------------------------------------------------------------
// The stop's wait

TEST_F(PortRulesThreaded, StopWaitChecksSixTimesThenWarns)
{
    // A USB-disk job that ended just now keeps the station busy (for 5 s of the real clock).
    Worker(3).m_nPort = 'E';
    Worker(3).m_nPortKind = PORT_KIND_UDISK;
    Worker(3).m_bUDiskJob = true;
    Worker(3).m_finishTime = SteadyNowNs() + 60000 * kMs;
    m_dlg->m_bStarted = 1;
    m_dlg->OnBnClickedStart();   // returns at once: the wait runs from the timer
    EXPECT_EQ(m_dlg->m_nStopChecks, 0);
    for (int i = 1; i <= 5; ++i) {
        m_dlg->OnStopWaitTimer();
        EXPECT_EQ(m_dlg->m_nStopChecks, i);
        EXPECT_EQ(LogText().find("index -1 IsWork"), std::string::npos);
    }
    m_dlg->OnStopWaitTimer();
    EXPECT_NE(LogText().find("index -1 IsWork"), std::string::npos);
    // The timer is gone: serving the queue for longer than a period adds no check.
    Pump(1200);
    EXPECT_EQ(m_dlg->m_nStopChecks, 6);
    EXPECT_EQ(Count(LogText(), "index -1 IsWork"), 1u);
}

TEST_F(PortRulesThreaded, StopWaitEndsWhenTheStationIsIdle)
{
    Worker(3).m_nPort = 'E';
    Worker(3).m_nPortKind = PORT_KIND_UDISK;
    Worker(3).m_bUDiskJob = true;
    Worker(3).m_finishTime = SteadyNowNs() + 60000 * kMs;
    m_dlg->m_bStarted = 1;
    m_dlg->OnBnClickedStart();
    m_dlg->UpdateStartStopButtons();
    ASSERT_EQ(Control(IDC_BTN_START).text, "Stop");
    // The slot is idle now: the timer's next check ends the wait and refreshes the caption.
    Worker(3).m_finishTime = SteadyNowNs() - 60000 * kMs;
    EXPECT_TRUE(PumpUntil([&] { return m_dlg->m_nStopChecks >= 1; }, 5000));
    EXPECT_EQ(Control(IDC_BTN_START).text, "Start");
    Pump(1200);
    EXPECT_EQ(m_dlg->m_nStopChecks, 1) << "the wait ended with its timer";
    EXPECT_EQ(LogText().find("index -1 IsWork"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// The scan

TEST_F(PortRulesThreaded, RefreshFillsSlotsInOrderAndKeepsRunningJobs)
{
    // Four USB ports: COM3..COM6; the virtual-COM one gets its kind.
    sim::FakePort a = m_root->addUsbSerial({.vid = "1A86", .pid = "7523", .serial = "A", .location = "1-1"});
    sim::FakePort b = m_root->addUsbSerial({.vid = "0D28", .pid = "0204", .serial = "B", .location = "1-2"});
    sim::FakePort c = m_root->addUsbSerial({.vid = "0403", .pid = "6001", .serial = "C", .location = "1-3"});
    sim::FakePort d = m_root->addUsbSerial({.vid = "9999", .pid = "0001", .serial = "D", .location = "1-4"});
    const auto ports = qz_kit::PortListener::listPorts(m_dlg->m_vid, 2);
    ASSERT_EQ(ports.size(), 3u) << "vendor 9999 is not listed";
    // Slot 1 runs a job on a port of its own; slot 0 was a USB disk.
    Worker(1).m_nPort = 50;
    Worker(1).m_bIsWork = true;
    Worker(0).m_nPortKind = PORT_KIND_UDISK;
    Worker(0).m_bIsUDisk = true;
    Worker(5).m_nPort = 77;
    m_dlg->RefreshPorts();
    EXPECT_EQ(Worker(0).m_nPort.load(), ports[0].port);
    EXPECT_EQ(Worker(0).m_nPortKind.load(), PORT_KIND_COM);
    EXPECT_FALSE(Worker(0).m_bIsUDisk.load());
    EXPECT_EQ(PortLabel(0), "COM" + std::to_string(ports[0].port));
    EXPECT_EQ(Worker(1).m_nPort.load(), 50) << "the running job keeps its port";
    EXPECT_EQ(Worker(2).m_nPort.load(), ports[1].port);
    // Each filled slot has the kind of its record: virtual COM for the listed vendor 0D28.
    const std::pair<int, size_t> filled[] = {{0, 0}, {2, 1}, {3, 2}};
    for (const auto& [slot, record] : filled) {
        const bool vcom = ports[record].vid == "0D28";
        EXPECT_EQ(Worker(slot).m_nPortKind.load(), vcom ? PORT_KIND_VCOM : PORT_KIND_COM) << slot;
        EXPECT_EQ(Worker(slot).m_bIsMbed.load(), vcom) << slot;
    }
    EXPECT_EQ(Worker(3).m_nPort.load(), ports[2].port);
    for (int i = 4; i < kSlotCount; ++i) {
        EXPECT_EQ(Worker(i).m_nPort.load(), 0);
        EXPECT_EQ(PortLabel(i), "N/A");
    }
    // The running job's port is not given to a second slot.
    Worker(1).m_nPort = ports[2].port;
    m_dlg->RefreshPorts();
    EXPECT_EQ(Worker(1).m_nPort.load(), ports[2].port);
    EXPECT_EQ(Worker(3).m_nPort.load(), 0);
    (void)a, (void)b, (void)c, (void)d;
}

TEST_F(PortRulesThreaded, RefreshLooksAtTheFirstEightRecordsAndSkipsBuiltInPorts)
{
    // No vendor filter: every port is listed, the built-in ones first (COM1, COM2).
    m_dlg->m_vid.clear();
    m_root->addBuiltinPort(0);
    m_root->addBuiltinPort(1);
    for (int i = 0; i < 7; ++i)
        m_root->addUsbSerial({.vid = "1A86", .pid = "7523", .serial = "S" + std::to_string(i),
                              .location = "1-" + std::to_string(i + 1)});
    const auto ports = qz_kit::PortListener::listPorts({}, 2);
    ASSERT_EQ(ports.size(), 9u);
    int builtIn = 0;
    for (size_t k = 0; k < 8; ++k)
        builtIn += ports[k].instanceId.find("ACPI\\PNP") != std::string::npos ? 1 : 0;
    ASSERT_GE(builtIn, 1);
    m_dlg->RefreshPorts();
    // Eight records looked at, two of them skipped: six slots filled, the ninth record not used.
    int slot = 0;
    for (size_t k = 0; k < 8; ++k)
        if (ports[k].instanceId.find("ACPI\\PNP") == std::string::npos) {
            EXPECT_EQ(Worker(slot++).m_nPort.load(), ports[k].port);
        }
    EXPECT_EQ(slot, 8 - builtIn);
    for (; slot < kSlotCount; ++slot)
        EXPECT_EQ(Worker(slot).m_nPort.load(), 0) << "the ninth record is not looked at";
}
