// The download job end to end: workers flashing simulated terminals on a fake machine, with a test window in
// place of the main window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>

#include "platform/volumes.h"
#include "protocols/mh_chips.h"
#include "protocols/sha256.h"
#include "protocols/sp_boot.h"
#include "tests/sim/fake_volumes.h"
#include "tests/sim/memory_folder.h"
#include "tests/sim/mh1903_disk_sim.h"
#include "tests/station/job_rig.h"

using namespace station_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kFlashBase = 0x01000000;

Bytes EfuseBytes(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

sim::RomFault Rom(int match, sim::RomFaultKind kind, uint32_t delayMs = 0, int skip = 0, int count = 1)
{
    sim::RomFault f;
    f.count = count;
    f.match = match;
    f.kind = kind;
    f.delayMs = delayMs;
    f.skip = skip;
    return f;
}

sim::SpFault Sp(uint8_t cmd1, uint8_t cmd2, int sub, sim::SpFaultKind kind, uint32_t value)
{
    sim::SpFault f;
    f.match = sim::SpMatch{cmd1, cmd2, sub};
    f.kind = kind;
    f.value = value;
    f.count = -1;
    return f;
}

class JobThreaded : public JobRigTest {
protected:
    // Boot plus one App image, for the sequences.
    void LoadBootAndApp(const std::string& mcu, size_t bootSize = 6000, size_t appSize = 5000)
    {
        m_boot = RandomBytes(bootSize, 11);
        m_app = RandomBytes(appSize, 12);
        LoadItems({{"Boot", m_boot}, {"App", m_app, 0x100000, 0, 0x20000}}, mcu);
    }

    void ExpectUnitHoldsBootAndApp(const sim::TerminalSim& unit)
    {
        EXPECT_EQ(unit.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
        const auto images = unit.images();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bytes, m_app);
        EXPECT_TRUE(images[0].checksumOk);
    }

    // Runs one job of a unit built from cfg (the boot image's length filled in) with the listener's rendezvous;
    // expects `expected` as the job's result.
    sim::TerminalSim& RunUnit(sim::TerminalConfig cfg, int expected,
                              const std::function<void(CDownloadThread&, sim::TerminalSim&)>& prepare = {})
    {
        cfg.bootLength = static_cast<uint32_t>(m_boot.size());
        auto& unit = AddUnit(cfg);
        auto& worker = AddWorker(unit.com());
        if (prepare)
            prepare(worker, unit);
        StartListener();
        Start(worker);
        const int result = WaitEnd(0, 30000);
        EXPECT_EQ(result, expected) << "the job's log:\n" << LogText();
        return unit;
    }

    // The states of the records of `slot` whose result is `result`, in order.
    std::vector<int> States(int slot, int result)
    {
        std::vector<int> out;
        for (const auto& e : Events(slot))
            if (e.msg == WM_DOWNLOAD_STATUS && e.result == result)
                out.push_back(e.state);
        return out;
    }

    Bytes m_boot, m_app;
};

TEST_F(JobThreaded, PlainComJobWritesEveryItemAndPasses)
{
    const Bytes boot = RandomBytes(9000, 1), kernel = RandomBytes(7000, 2), app = RandomBytes(5000, 3),
                system = RandomBytes(4100, 4), font = RandomBytes(3000, 5), fat = RandomBytes(10000, 6),
                drv = RandomBytes(2049, 7), emv = RandomBytes(100, 8);
    const std::string efuse = EfuseText(9);
    LoadItems({{"Boot", boot},
               {"Kernel", kernel, 0x100000, 0, 0x1000},
               {"App", app, 0x100000, 0, 0x20000},
               {"System", system, 0x100000, 0, 0x40000},
               {"Font", font, 0x100000, 0, 0x60000},
               {"FAT", fat, 0x20000, 1, 0x80000},
               {"DRV", drv, 0x100000, 0, 0xA0000},
               {"EMV", emv, 0x100000, 0, 0xC0000},
               {"Efuse", ToBytes(efuse), 0, 0, 0}},
              "");
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.bootLength = static_cast<uint32_t>(boot.size());
    auto& unit = AddUnit(cfg);
    auto& worker = AddWorker(unit.com());
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 30000), 1);

    const auto events = Events(0);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().msg, WM_DOWNLOAD_STARTED);
    EXPECT_EQ(events.back().msg, WM_DOWNLOAD_END);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const MainEvent& e) { return e.msg != WM_DOWNLOAD_STATUS; }),
              2);
    // The boot image is written before the SP stage connects; the images pass in list order.
    auto passes = States(0, DL_STEP_PASS);
    const auto download = std::find(passes.begin(), passes.end(), DL_STATE_DOWNLOAD);
    const auto connect = std::find(passes.begin(), passes.end(), DL_STATE_CONNECT_BOOT);
    ASSERT_NE(download, passes.end());
    ASSERT_NE(connect, passes.end());
    EXPECT_LT(download, connect);
    std::vector<int> images;
    for (int s : passes)
        if (s >= DL_STATE_DL_APP && s <= DL_STATE_DL_EMV)
            images.push_back(s);
    EXPECT_EQ(images, (std::vector<int>{DL_STATE_DL_KERNEL, DL_STATE_DL_APP, DL_STATE_DL_SYSTEM, DL_STATE_DL_FONT,
                                        DL_STATE_DL_FAT, DL_STATE_DL_DRV, DL_STATE_DL_EMV}));

    EXPECT_EQ(unit.flash(kFlashBase, static_cast<uint32_t>(boot.size())), boot);
    const auto held = unit.images();
    const std::vector<Bytes> expected = {kernel, app, system, font, fat, drv, emv};
    ASSERT_EQ(held.size(), expected.size());
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].bytes, expected[i]) << "image " << i;
        EXPECT_TRUE(held[i].checksumOk) << "image " << i;
        EXPECT_TRUE(held[i].ended) << "image " << i;
    }
    const auto fuses = unit.efuse();
    ASSERT_TRUE(fuses.has_value());
    EXPECT_EQ(Bytes(fuses->begin(), fuses->end()), EfuseBytes(efuse));
    EXPECT_EQ(worker.m_nLastResult.load(), 1);
    EXPECT_FALSE(worker.m_bIsWork.load());
    EXPECT_FALSE(worker.IsJobActive());
    EXPECT_EQ(worker.m_bootState.load(), BOOT_STATE_IDLE);
}

TEST_F(JobThreaded, Sequence1913BResetsTheUnitAndFindsItUnderTheSameNumber)
{
    LoadBootAndApp("1913B");
    auto& unit = RunUnit(sim::TerminalConfig::Unit1913B(), 1);
    const int com = m_workers[0]->m_nPort.load();
    auto& worker = *m_workers[0];
    EXPECT_EQ(unit.resetRequests(), 1u);
    EXPECT_EQ(unit.romCom(), com);
    EXPECT_EQ(unit.spCom(), com);
    EXPECT_EQ(unit.romSessions(), 1u);
    ExpectUnitHoldsBootAndApp(unit);
    const std::string log = LogText();
    EXPECT_NE(log.find("1913B reset boot Success"), std::string::npos);
    EXPECT_NE(log.find("1913B Boot 2 reset boot ok true +"), std::string::npos);
    EXPECT_NE(log.find("1913B Boot 3 +"), std::string::npos);
    EXPECT_EQ(worker.m_bootState.load(), BOOT_STATE_IDLE);
}

TEST_F(JobThreaded, Sequence1913BBareBoardGoesStraightToRomBoot)
{
    LoadBootAndApp("1913B");
    auto cfg = sim::TerminalConfig::Unit1913B();
    cfg.startInRom = true;
    auto& unit = RunUnit(cfg, 1);
    EXPECT_EQ(unit.resetRequests(), 0u);
    ExpectUnitHoldsBootAndApp(unit);
    const std::string log = LogText();
    EXPECT_NE(log.find("may be this is a bare board, set bootState 1"), std::string::npos);
    EXPECT_NE(log.find("1913B Boot 2 reset boot ok false +"), std::string::npos);
}

TEST_F(JobThreaded, Sequence1903SFollowsTheLegacyPortAndTheSpBootPort)
{
    LoadBootAndApp("1903S");
    auto& unit = RunUnit(sim::TerminalConfig::Unit1903S(), 1);
    auto& worker = *m_workers[0];
    EXPECT_EQ(unit.resetRequests(), 1u);
    EXPECT_NE(unit.romCom(), unit.spCom());
    EXPECT_EQ(worker.m_nLegacySerialPort.load(), unit.romCom());
    EXPECT_EQ(worker.m_nSerialPort.load(), unit.spCom());
    EXPECT_EQ(worker.m_nPort.load(), unit.spCom());
    ExpectUnitHoldsBootAndApp(unit);
    const std::string log = LogText();
    EXPECT_NE(log.find("1903S Boot -"), std::string::npos);
    EXPECT_NE(log.find("1903S Boot 3 +"), std::string::npos);
}

TEST_F(JobThreaded, Sequence1903SWithAKnownLegacyPortWaitsForItsNumber)
{
    LoadBootAndApp("1903S");
    auto cfg = sim::TerminalConfig::Unit1903S();
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    auto& worker = AddWorker(unit.com());
    StartListener();
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 30000), 1);
    const int legacy = worker.m_nLegacySerialPort.load();
    ASSERT_NE(legacy, 0);
    ASSERT_TRUE(unit.waitStage(sim::TerminalStage::SpBoot, 5000));

    // The second job knows the legacy port from the first.
    const size_t before = LogText().size();
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 30000, 2), 1);
    const std::string log = LogText().substr(before);
    EXPECT_NE(log.find("[COM" + std::to_string(legacy) + "] CDownloadThread::WaitCOMEvent Enter wait"),
              std::string::npos);
    EXPECT_EQ(log.find("VID:0103"), std::string::npos);
    EXPECT_EQ(unit.resetRequests(), 2u);
    EXPECT_EQ(worker.m_nPort.load(), unit.spCom());
}

TEST_F(JobThreaded, Sequence1903SKnownBareBoardSendsNoResetCommand)
{
    LoadBootAndApp("1903S");
    auto cfg = sim::TerminalConfig::Unit1903S();
    cfg.startInRom = true;
    auto& unit = RunUnit(cfg, 1, [](CDownloadThread& worker, sim::TerminalSim& u) {
        worker.m_bBareBoard = true;
        worker.m_nLegacySerialPort = u.com();
    });
    auto& worker = *m_workers[0];
    EXPECT_EQ(unit.resetRequests(), 0u);
    EXPECT_EQ(worker.m_nPort.load(), unit.spCom());
    ExpectUnitHoldsBootAndApp(unit);
    EXPECT_NE(LogText().find("this is a bare board, set bootState 1"), std::string::npos);
}

// The port waits of the two sequences fail when the unit does not come back.
struct PortWaitCase {
    const char* name;
    bool is1913B;
    bool returnAfterReset;
    std::string logLine;
};

void PrintTo(const PortWaitCase& c, std::ostream* os) { *os << c.name; }

class JobPortWaitThreaded : public JobThreaded, public ::testing::WithParamInterface<PortWaitCase> {};

TEST_P(JobPortWaitThreaded, FailedPortWaitEndsTheJobWithFail)
{
    const auto& c = GetParam();
    LoadBootAndApp(c.is1913B ? "1913B" : "1903S");
    auto cfg = c.is1913B ? sim::TerminalConfig::Unit1913B() : sim::TerminalConfig::Unit1903S();
    cfg.returnAfterReset = c.returnAfterReset;
    cfg.returnAfterRom = false;
    auto& unit = RunUnit(cfg, 0);
    auto& worker = *m_workers[0];
    const auto events = Events(0);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().msg, WM_DOWNLOAD_END);
    EXPECT_EQ(events.back().value, 0);
    // The slot shows that the terminal did not come back, not the text of the step before it.
    const auto& last = events[events.size() - 2];
    EXPECT_EQ(last.msg, WM_DOWNLOAD_STATUS);
    EXPECT_EQ(last.state, DL_STATE_WAITING);
    EXPECT_EQ(last.result, DL_STEP_TIMEOUT);
    EXPECT_EQ(worker.m_bootState.load(), BOOT_STATE_IDLE);
    EXPECT_NE(LogText().find(c.logLine), std::string::npos) << c.logLine;
    if (!c.returnAfterReset) {
        EXPECT_EQ(unit.romSessions(), 0u);
    } else {
        EXPECT_EQ(unit.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
        EXPECT_TRUE(unit.images().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, JobPortWaitThreaded,
    ::testing::Values(PortWaitCase{"RomPort1913B", true, false, "WaitCOMEvent Fail"},
                      PortWaitCase{"SpPort1913B", true, true, "CDownloadThread::WaitCOMEvent Exit Timeout 5000ms"},
                      PortWaitCase{"LegacyPort1903S", false, false, "[COM] WaitCOMEvent wait a Legacy Serial Port Fail"},
                      PortWaitCase{"SpPort1903S", false, true, "WaitCOMEvent wait a Serial Port Fail"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobThreaded, UsbDiskSlotRunsOnlyTheRomBootStage)
{
    LoadBootAndApp("");
    auto& worker = AddWorker('D', PORT_KIND_UDISK);
    worker.m_mh1903.m_nPollIntervalMs = 5;
    // The chip's successes as it usually sends them, and with more data bytes behind the result.
    size_t jobs = 0;
    for (const bool longSuccess : {false, true}) {
        SCOPED_TRACE(longSuccess ? "successes with three data bytes" : "plain successes");
        sim::FakeVolumes volumes(m_root->root());
        sim::MemoryFolder memory;   // the image in memory: write-through I/O on a busy disk misses reply waits
        const std::string image = memory.path() + "/mh1903.img";
        sim::Mh1903DiskSim disk(image, 0, "MH1903-TEST");
        if (longSuccess)
            for (const uint8_t command : {MH_CMD_WRITE_FILE_PARAM, MH_CMD_FORMAT, MH_CMD_WRITE_FILE})
                disk.answerWith(command, {MH_RESULT_OK, 0x01, 0x02});
        volumes.addDisk("sdb", image);
        disk.start();
        Start(worker);
        const int result = WaitEnd(0, 30000, ++jobs);
        disk.stop();
        platform::VolumeTable::instance().reset();
        ASSERT_EQ(result, 1);
        EXPECT_EQ(disk.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
        EXPECT_TRUE(worker.m_bUDiskJob.load());
        for (const auto& e : Events(0))
            EXPECT_FALSE(e.msg == WM_DOWNLOAD_STATUS && e.state >= DL_STATE_CONNECT_BOOT && e.state != DL_STATE_CHECKSUM)
                << "no SP stage on a USB disk (state " << e.state << ")";
    }
}

TEST_F(JobThreaded, VirtualComBootOnlyJobOfAnotherMcuIsRefusedSilently)
{
    LoadItems({{"Boot", RandomBytes(100, 1)}}, "1902S");
    auto& unit = AddUnit(sim::TerminalConfig::Unit1913B());
    auto& worker = AddWorker(unit.com(), PORT_KIND_VCOM);
    worker.m_nLastResult = 1;   // the pass of an earlier job
    Start(worker);
    ASSERT_TRUE(platform::pumpUntil(
        [&] { return LogText().find("只下Boot而且COM类型为mbed Serial Port 不处理") != std::string::npos; }, 5000ms));
    Pump(300);
    EXPECT_TRUE(Events(0).empty());
    EXPECT_FALSE(worker.IsJobActive());
    // Every start, refused or not, forgets the last result.
    EXPECT_EQ(worker.m_nLastResult.load(), 0);
}

// A virtual-COM unit is asked for its device information instead of the boot connect: a running kernel ends the
// job without a verdict (START again, no END, nothing changed but the busy flag); the boot loader is written to.
struct VcomInfoCase {
    const char* name;
    bool kernelRuns;
};

void PrintTo(const VcomInfoCase& c, std::ostream* os) { *os << c.name; }

class JobVcomInfoThreaded : public JobThreaded, public ::testing::WithParamInterface<VcomInfoCase> {};

TEST_P(JobVcomInfoThreaded, DeviceInformationDecidesBetweenAbortAndDownload)
{
    const auto& c = GetParam();
    m_app = RandomBytes(3000, 21);
    LoadItems({{"App", m_app, 0x100000, 0, 0x20000}}, "");
    auto& unit = AddUnit(sim::TerminalConfig::Unit1903S());
    ASSERT_TRUE(unit.waitStage(sim::TerminalStage::SpBoot, 5000));
    // The serial number fills the reply to its last byte: no terminator behind it.
    const std::string serial = "SN0123456789ABCDEFGHIJKLMNOPQRSTUV";
    ASSERT_EQ(serial.size(), 34u);
    if (c.kernelRuns) {
        ASSERT_TRUE(unit.withSp([&](sim::SpSim& sp) { sp.setKernelInfo("kernel", serial); }));
    }
    auto& worker = AddWorker(unit.com(), PORT_KIND_VCOM);
    worker.m_bootState = BOOT_STATE_SP;   // left by an earlier job; an abort does not touch it
    worker.m_nLastResult = 1;
    worker.m_finishTime = 12345;
    Start(worker);

    auto count = [&](uint32_t msg) {
        const auto events = Events(0);
        return std::count_if(events.begin(), events.end(), [&](const MainEvent& e) { return e.msg == msg; });
    };
    if (c.kernelRuns) {
        ASSERT_TRUE(platform::pumpUntil([&] { return count(WM_DOWNLOAD_STARTED) == 2 && !worker.IsJobActive(); },
                                        10000ms));
        Pump(300);
        EXPECT_EQ(count(WM_DOWNLOAD_END), 0);
        EXPECT_EQ(Events(0).back().msg, WM_DOWNLOAD_STARTED);
        EXPECT_FALSE(worker.m_bIsWork.load());
        EXPECT_EQ(worker.m_nLastResult.load(), 0);
        EXPECT_EQ(worker.m_finishTime.load(), 12345);
        EXPECT_EQ(worker.m_bootState.load(), BOOT_STATE_SP);
        EXPECT_NE(worker.m_spBoot.m_bCancel.load(), 0);
        EXPECT_FALSE(worker.m_spBoot.IsOpen());
        EXPECT_TRUE(unit.images().empty());
        const std::string log = LogText();
        EXPECT_NE(log.find("SN:" + serial + " Please turn off the device before connecting to the USB\n"),
                  std::string::npos);
        EXPECT_NE(log.find("CDownloadThread::OnDownLoad 19 [PORT] Close \n"), std::string::npos);
        EXPECT_EQ(log.find("Shut down and connect to USB"), std::string::npos);
    } else {
        ASSERT_EQ(WaitEnd(0, 30000), 1);
        EXPECT_EQ(count(WM_DOWNLOAD_STARTED), 1);
        const auto images = unit.images();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bytes, m_app);
        EXPECT_NE(LogText().find("Shut down and connect to USB"), std::string::npos);
        EXPECT_EQ(worker.m_bootState.load(), BOOT_STATE_IDLE);
    }
    // Neither path sends the boot connect.
    unit.withSp([&](sim::SpSim& sp) {
        for (const auto& r : sp.requests()) {
            EXPECT_FALSE(r.cmd1 == 0x6C && r.cmd2 == 0x0A) << "boot connect sent";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Info, JobVcomInfoThreaded,
                         ::testing::Values(VcomInfoCase{"KernelRuns", true}, VcomInfoCase{"BootLoader", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second start that the station posts while a job runs waits in the worker's queue: the running job goes on
// undisturbed, and the second job starts only after the first one's END.
TEST_F(JobThreaded, SecondStartQueuedWhileAJobRunsStartsAfterItsEnd)
{
    LoadBootAndApp("");
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    auto& worker = AddWorker(unit.com());
    // The second start is posted while the first job shows its first record.
    bool posted = false;
    m_onEvent = [&](const MainEvent& e) {
        if (!posted && e.msg == WM_DOWNLOAD_STATUS) {
            posted = true;
            EXPECT_TRUE(worker.IsJobActive());
            EXPECT_TRUE(worker.PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, 0));
        }
    };
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 30000), 1);
    ASSERT_TRUE(posted);
    ExpectUnitHoldsBootAndApp(unit);
    // The second job runs against a unit that no longer waits in ROM boot; stop it once it started.
    auto starts = [&] {
        const auto events = Events(0);
        return std::count_if(events.begin(), events.end(), [](const MainEvent& e) { return e.msg == WM_DOWNLOAD_STARTED; });
    };
    ASSERT_TRUE(platform::pumpUntil([&] { return starts() == 2 && worker.IsJobActive(); }, 10000ms));
    worker.StopDownload();
    ASSERT_EQ(WaitEnd(0, 30000, 2), 0);

    std::vector<uint32_t> marks;
    for (const auto& e : Events(0))
        if (e.msg != WM_DOWNLOAD_STATUS)
            marks.push_back(e.msg);
    EXPECT_EQ(marks, (std::vector<uint32_t>{WM_DOWNLOAD_STARTED, WM_DOWNLOAD_END, WM_DOWNLOAD_STARTED, WM_DOWNLOAD_END}));
    EXPECT_EQ(LogText().find("m_bIsWork == TRUE return"), std::string::npos);
    const auto images = unit.images();
    ASSERT_EQ(images.size(), 1u) << "the second job wrote nothing";
}

// Every failing step: END (slot, 0) right after the failing step's record.
struct FailCase {
    const char* name;
    std::optional<sim::RomFault> rom;
    std::optional<sim::SpFault> sp;
    int state;
    std::string text;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class JobFailThreaded : public JobThreaded, public ::testing::WithParamInterface<FailCase> {};

TEST_P(JobFailThreaded, FailingStepEndsWithFailAfterItsRecord)
{
    const auto& c = GetParam();
    m_boot = RandomBytes(5000, 1);
    LoadItems({{"Boot", m_boot},
               {"Kernel", RandomBytes(3000, 2), 0x100000, 0, 0x1000},
               {"Efuse", ToBytes(EfuseText(3)), 0, 0, 0}},
              "");
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    if (c.rom)
        unit.addRomFault(*c.rom);
    if (c.sp)
        unit.addSpFault(*c.sp);
    auto& worker = AddWorker(unit.com());
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 40000), 0);
    const auto events = Events(0);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back().msg, WM_DOWNLOAD_END);
    const MainEvent& last = events[events.size() - 2];
    ASSERT_EQ(last.msg, WM_DOWNLOAD_STATUS);
    EXPECT_EQ(last.state, c.state);
    EXPECT_NE(last.result, DL_STEP_PASS);
    if (!c.text.empty()) {
        EXPECT_EQ(last.text, c.text);
    }
    EXPECT_EQ(worker.m_nLastResult.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, JobFailThreaded,
    ::testing::Values(
        FailCase{"Erase", Rom(0x22, sim::RomFaultKind::Error), {}, DL_STATE_FORMAT, ""},
        FailCase{"ImageWrite", Rom(0x21, sim::RomFaultKind::Error, 0, 1), {},
                 DL_STATE_DOWNLOAD, ""},
        FailCase{"SpBlock",
                 {},
                 Sp(0xE2, 0xFA, 0x00, sim::SpFaultKind::Status, 0x05),
                 DL_STATE_DL_KERNEL,
                 ""},
        FailCase{"Efuse",
                 {},
                 Sp(0xA1, 0x05, -1, sim::SpFaultKind::Status, 0x01),
                 DL_STATE_DL_EFUSE,
                 "WriteEfuse Fail!"}),
    [](const auto& info) { return std::string(info.param.name); });

// One reply of the unit comes late, in the ROM stage (a wake-up reply, the confirmation) or in the SP stage (the
// connect reply), and the unit refuses something later in the same job, or not. A job passes only with the whole
// boot image in the flash, the whole image accepted by the SP loader and no request sent before the reply to the
// one before it; a refused job ends with a failure record of the refused step and never records a pass for it.
enum class LateRefusal {
    None,
    LastBlock,    // the ROM loader refuses the last block of the boot image
    Checksum13,   // the SP loader answers every checksum with status 0x13
    WrongDigest,  // the item's SHA-256 is not its image's: the SP loader refuses it
};

struct LateCase {
    const char* name;
    std::optional<sim::RomFault> rom;   // the late reply of the ROM stage (on a paced line)
    std::optional<sim::SpFault> sp;     // the late reply of the SP stage
    LateRefusal refusal;
    void (*shape)(sim::TerminalConfig&) = nullptr;   // reply shapes of the unit's loaders (ROM ones: a "1913B")
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// The second block of the image answered past two of the job's 5-s reply waits, the replies behind it spaced by
// the loader's work.
sim::SpFault LateBlock(uint32_t delayMs)
{
    sim::SpFault f = Sp(0xE2, 0xFA, SP_DL_DATA, sim::SpFaultKind::Late, delayMs);
    f.count = 1;
    f.skip = 1;
    return f;
}

sim::SpFault LateConnect(uint32_t delayMs)
{
    sim::SpFault f = Sp(0x6C, 0x0A, -1, sim::SpFaultKind::Late, delayMs);
    f.count = 1;
    return f;
}

class JobLateReplyThreaded : public JobThreaded, public ::testing::WithParamInterface<LateCase> {
protected:
    std::string Records(int slot)
    {
        std::ostringstream out;
        for (const auto& e : Events(slot))
            if (e.msg == WM_DOWNLOAD_STATUS)
                out << "  state " << e.state << " result " << e.result << " " << e.progress << "% '" << e.text
                    << "'\n";
        return out.str();
    }
};

TEST_P(JobLateReplyThreaded, PassesOnlyWithEveryImageWholeAndEveryReplyAwaited)
{
    const auto& c = GetParam();
    constexpr uint32_t kBootBlocks = 3;
    m_boot = RandomBytes(kMhBlockSize * (kBootBlocks - 1) + 100, 31);
    const Bytes kernel = RandomBytes(3 * SP_BLOCK_SIZE - 100, 32);
    // A late handshake reply needs the 200-ms reply wait of the "1913B" handshake; the SP rows run the plain
    // sequence on one line.
    const bool romLate = c.rom.has_value() || c.shape;
    LoadItems({{"Boot", m_boot}, {"Kernel", kernel, 0x100000, 0, 0x1000}}, romLate ? "1913B" : "");
    if (c.refusal == LateRefusal::WrongDigest) {
        DownloadParamList items = GetDownloadParams();
        for (auto& item : items)
            if (item->m_strName == "Kernel")
                item->m_sha256[5] ^= 0x20;
        SetDownloadParams(std::move(items));
    }

    // "1913B": a bare board that waits in ROM boot and comes back under the same number with its SP loader.
    auto cfg = romLate ? sim::TerminalConfig::Unit1913B() : sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.startInRom = true;
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    if (c.shape)
        c.shape(cfg);
    auto& unit = AddUnit(cfg);
    // The refusal first: a rule counts only the replies that reach it.
    if (c.refusal == LateRefusal::LastBlock) {
        sim::RomFault refuse = Rom(MH_CMD_WRITE_FILE, sim::RomFaultKind::Error, 0, kBootBlocks - 1);
        refuse.data = {0x21, 0x01, 0x00, 0x00};
        unit.addRomFault(refuse);
    }
    if (c.refusal == LateRefusal::Checksum13)
        unit.addSpFault(Sp(0xE2, 0xFA, SP_DL_SET_CHECKSUM, sim::SpFaultKind::Status, 0x13));
    if (c.rom) {
        // A late handshake reply misleads only while the chip still takes a request: the line runs at its rate.
        ASSERT_TRUE(unit.withRom([](sim::RomSim& rom) { rom.setBaud(115200); }));
        unit.addRomFault(*c.rom);
    }
    if (c.sp)
        unit.addSpFault(*c.sp);

    auto& worker = AddWorker(unit.com());
    StartListener();
    Start(worker);
    const int result = WaitEnd(0, 60000);
    SCOPED_TRACE("the records:\n" + Records(0));

    EXPECT_EQ(unit.romEarlyRequests(), std::vector<int>{});
    for (const sim::SpRequest& r : unit.spOvertaken())
        ADD_FAILURE() << "a request went out before the reply to 0x" << std::hex << int(r.cmd1) << ",0x"
                      << int(r.cmd2) << " sub 0x" << r.sub;
    const auto images = unit.images();
    if (c.refusal == LateRefusal::None) {
        ASSERT_EQ(result, 1) << "the job's log:\n" << LogText();
        EXPECT_EQ(unit.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bytes, kernel);
        EXPECT_TRUE(images[0].checksumOk);
        EXPECT_TRUE(images[0].ended);
        return;
    }

    ASSERT_EQ(result, 0) << "a pass over a refusal";
    EXPECT_EQ(worker.m_nLastResult.load(), 0);
    const auto events = Events(0);
    ASSERT_GE(events.size(), 3u);
    const MainEvent& last = events[events.size() - 2];
    ASSERT_EQ(last.msg, WM_DOWNLOAD_STATUS);
    EXPECT_NE(last.result, DL_STEP_PASS);
    if (c.refusal == LateRefusal::LastBlock) {
        EXPECT_EQ(last.state, DL_STATE_DOWNLOAD);
        // No "DL Boot 100% Pass" over the refused block, and no SP stage after it.
        for (const auto& e : events)
            EXPECT_FALSE(e.msg == WM_DOWNLOAD_STATUS && e.state == DL_STATE_DOWNLOAD && e.result == DL_STEP_PASS);
        EXPECT_NE(unit.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
        EXPECT_EQ(unit.spSessions(), 0u);
    } else {
        EXPECT_EQ(last.state, DL_STATE_CHECKSUM);
        for (const auto& image : images)
            EXPECT_FALSE(image.checksumOk && image.ended);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JobLateReplyThreaded,
    ::testing::Values(
        LateCase{"WakeUp330msLastBlockRefused", Rom(sim::kRomWake, sim::RomFaultKind::Deferred, 330), {},
                 LateRefusal::LastBlock},
        LateCase{"WakeUp330ms", Rom(sim::kRomWake, sim::RomFaultKind::Deferred, 330), {}, LateRefusal::None},
        LateCase{"Confirm140msLastBlockRefused", Rom(sim::kRomConfirm, sim::RomFaultKind::Deferred, 140), {},
                 LateRefusal::LastBlock},
        LateCase{"Confirm140ms", Rom(sim::kRomConfirm, sim::RomFaultKind::Deferred, 140), {}, LateRefusal::None},
        LateCase{"Connect150msChecksumRefused", {}, LateConnect(150), LateRefusal::Checksum13},
        LateCase{"Connect300msWrongDigest", {}, LateConnect(300), LateRefusal::WrongDigest},
        LateCase{"Connect300ms", {}, LateConnect(300), LateRefusal::None},
        LateCase{"Block12sWrongDigest", {}, LateBlock(12000), LateRefusal::WrongDigest},
        LateCase{"Block12s", {}, LateBlock(12000), LateRefusal::None},
        // The confirmation with its stage (an 0x80 reply with one data byte), well after the handshake: the first
        // request goes out at once, and its reply comes behind the confirmation, within the ROM stage.
        LateCase{"StagedConfirm400msLastBlockRefused", Rom(sim::kRomConfirm, sim::RomFaultKind::Late, 400), {},
                 LateRefusal::LastBlock, [](sim::TerminalConfig& c) { c.rom.confirmStage = c.rom.stage; }},
        LateCase{"StagedConfirm400ms", Rom(sim::kRomConfirm, sim::RomFaultKind::Late, 400), {},
                 LateRefusal::None, [](sim::TerminalConfig& c) { c.rom.confirmStage = c.rom.stage; }},
        // Replies of every shape the ROM loaders may send.
        LateCase{"RomAcksWith8DataBytes", {}, {}, LateRefusal::None,
                 [](sim::TerminalConfig& c) { c.rom.successExtra = {1, 2, 3, 4, 5, 6, 7}; }},
        LateCase{"RomWakeUpAndConfirmationWith12DataBytes", {}, {}, LateRefusal::None,
                 [](sim::TerminalConfig& c) {
                     c.rom.wakeData = 12;
                     c.rom.confirmData = 12;
                 }},
        // A secure processor whose replies carry other command bytes than its requests.
        LateCase{"SpRepliesWithOtherCommandBytes", {}, {}, LateRefusal::None,
                 [](sim::TerminalConfig& c) { c.spReplyCommand = std::array<uint8_t, 2>{0x5A, 0xA5}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop ends the job with a cancel record soon (well before any of its time limits), wherever the job is.
struct StopCase {
    const char* name;
    std::optional<sim::RomFault> rom;
    std::optional<sim::SpFault> sp;
    bool waitForSp;   // stop once the SP stage runs
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class JobStopThreaded : public JobThreaded, public ::testing::WithParamInterface<StopCase> {};

TEST_P(JobStopThreaded, StopEndsTheJobWithCancelSoon)
{
    const auto& c = GetParam();
    LoadBootAndApp("", 60000, 40000);
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    if (c.rom)
        unit.addRomFault(*c.rom);
    if (c.sp)
        unit.addSpFault(*c.sp);
    auto& worker = AddWorker(unit.com());
    Start(worker);
    if (c.waitForSp) {
        ASSERT_TRUE(platform::pumpUntil(
            [&] {
                bool seen = false;
                unit.withSp([&](sim::SpSim& sp) {
                    for (const auto& r : sp.requests())
                        seen = seen || (r.cmd1 == 0xE2 && r.sub == 0x00);
                });
                return seen;
            },
            20000ms));
    } else {
        ASSERT_TRUE(platform::pumpUntil(
            [&] {
                bool seen = false;
                unit.withRom([&](sim::RomSim& rom) { seen = !rom.requests(c.rom->match).empty(); });
                return seen;
            },
            20000ms));
    }
    const auto stopAt = std::chrono::steady_clock::now();
    worker.StopDownload();
    ASSERT_EQ(WaitEnd(0, 5000), 0);
    const auto events = Events(0);
    EXPECT_LT(events.back().at - stopAt, 4000ms);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const MainEvent& e) { return e.msg == WM_DOWNLOAD_STATUS && e.state == DL_STATE_CANCEL; }));
    EXPECT_TRUE(unit.images().empty() || !unit.images()[0].ended);
}

INSTANTIATE_TEST_SUITE_P(
    Where, JobStopThreaded,
    ::testing::Values(
        StopCase{"Handshake", Rom(sim::kRomWake, sim::RomFaultKind::Never), {}, false},
        StopCase{"ImageWrite", Rom(0x21, sim::RomFaultKind::Late, 300, 0, -1), {},
                 false},
        StopCase{"SpBlocks",
                 {},
                 Sp(0xE2, 0xFA, 0x00, sim::SpFaultKind::Delay, 300),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop while the job waits for its unit's port to come back wakes the wait itself (it does not run out), and
// the job ends with the cancel record: the wait for a COM number (1913B) and the wait of a 1903S job for its
// legacy port by vendor and product ID.
struct PortWaitStopCase {
    const char* name;
    bool is1913B;
    const char* ranOut;   // how the wait's log line ends when the wait runs out
};

void PrintTo(const PortWaitStopCase& c, std::ostream* os) { *os << c.name; }

class JobPortWaitStopThreaded : public JobThreaded, public ::testing::WithParamInterface<PortWaitStopCase> {};

TEST_P(JobPortWaitStopThreaded, StopDuringAPortWaitIsNotLost)
{
    const auto& c = GetParam();
    LoadBootAndApp(c.is1913B ? "1913B" : "1903S");
    auto cfg = c.is1913B ? sim::TerminalConfig::Unit1913B() : sim::TerminalConfig::Unit1903S();
    cfg.returnAfterReset = false;
    auto& unit = AddUnit(cfg);
    const int com = unit.com();
    auto& worker = AddWorker(com);
    Start(worker);
    const std::string wait = c.is1913B ? "[COM" + std::to_string(com) + "] CDownloadThread::WaitCOMEvent Exit"
                                       : "[COM VID:0103 PID:6061] CDownloadThread::WaitCOMEvent Exist";
    ASSERT_TRUE(platform::pumpUntil(
        [&] {
            if (c.is1913B)
                return worker.m_nWaitCOM.load() == com;
            std::string vid, pid;
            worker.GetWaitVidPid(vid, pid);
            return vid == "0103" && pid == "6061";
        },
        10000ms));
    const auto stopAt = std::chrono::steady_clock::now();
    worker.StopDownload();
    ASSERT_EQ(WaitEnd(0, 5000), 0);
    EXPECT_LT(Events(0).back().at - stopAt, 4000ms);
    const auto events = Events(0);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].state, DL_STATE_CANCEL);
    const std::string log = LogText();
    EXPECT_NE(log.find(wait + " Stop"), std::string::npos) << wait;
    EXPECT_EQ(log.find(wait + c.ranOut), std::string::npos) << wait;
    EXPECT_EQ(unit.romSessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, JobPortWaitStopThreaded,
                         ::testing::Values(PortWaitStopCase{"ComNumber1913B", true, " Timeout 6000ms"},
                                           PortWaitStopCase{"LegacyPortIds1903S", false,
                                                            " Timeout meta time:6000ms"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobThreaded, StopBetweenTwoImagesReportsOneCancel)
{
    m_boot = RandomBytes(3000, 31);
    const Bytes kernel = RandomBytes(3000, 32);
    LoadItems({{"Boot", m_boot}, {"Kernel", kernel, 0x100000, 0, 0x1000}, {"App", RandomBytes(3000, 33), 0x100000, 0, 0x20000}},
              "");
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    auto& worker = AddWorker(unit.com());
    // The stop arrives while the kernel's last record is being shown: the kernel is written, the App not begun.
    m_onEvent = [&](const MainEvent& e) {
        if (e.msg == WM_DOWNLOAD_STATUS && e.state == DL_STATE_DL_KERNEL && e.result == DL_STEP_PASS)
            worker.StopDownload();
    };
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 30000), 0);
    const auto events = Events(0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const MainEvent& e) { return e.msg == WM_DOWNLOAD_STATUS && e.state == DL_STATE_CANCEL; }),
              1);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].state, DL_STATE_CANCEL);
    const auto images = unit.images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].bytes, kernel);
}

TEST_F(JobThreaded, StopRightAfterTheJobBecameActiveIsNotLost)
{
    LoadBootAndApp("");
    for (int round = 0; round < 5; ++round) {
        auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "RACE" + std::to_string(round),
                                                 "1-" + std::to_string(round + 1));
        cfg.bootLength = static_cast<uint32_t>(m_boot.size());
        auto& unit = AddUnit(cfg);
        auto& worker = AddWorker(unit.com());
        const int slot = worker.m_nIndex.load();
        // The station stops the slot the moment it sees the job active.
        std::thread stopper([&] {
            while (!worker.IsJobActive())
                std::this_thread::yield();
            worker.StopDownload();
        });
        Start(worker);
        const int result = WaitEnd(slot, 30000);
        stopper.join();
        EXPECT_EQ(result, 0) << "round " << round;
        const auto events = Events(slot);
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const MainEvent& e) {
            return e.msg == WM_DOWNLOAD_STATUS && e.state == DL_STATE_CANCEL;
        })) << "round " << round;
    }
}

TEST_F(JobThreaded, AutomaticPollingPostsTheNextJobTwoSecondsAfterTheEnd)
{
    LoadItems({{"Boot", RandomBytes(100, 1)}}, "");
    auto& worker = AddWorker(250);   // no such port: every job fails at its open
    worker.m_bAutoPolling = true;
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 5000, 1), 0);
    ASSERT_EQ(WaitEnd(0, 8000, 2), 0);
    std::vector<MainEvent> marks;
    for (const auto& e : Events(0))
        if (e.msg != WM_DOWNLOAD_STATUS)
            marks.push_back(e);
    ASSERT_GE(marks.size(), 4u);
    EXPECT_EQ(marks[1].msg, WM_DOWNLOAD_END);
    EXPECT_EQ(marks[2].msg, WM_DOWNLOAD_STARTED);
    EXPECT_GE(marks[2].at - marks[1].at, 1900ms);

    // A stop during the pause prevents the next job.
    ASSERT_TRUE(platform::pumpUntil([&] { return !worker.IsJobActive(); }, 5000ms));
    worker.StopDownload();
    const size_t before = Events(0).size();
    Pump(3000);
    EXPECT_EQ(Events(0).size(), before);
}

TEST_F(JobThreaded, ReloadingEveryItemDuringAJobLeavesItsBytesAlone)
{
    LoadBootAndApp("", 60000);
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    auto& worker = AddWorker(unit.com());
    Start(worker);
    ASSERT_TRUE(platform::pumpUntil([&] { return worker.IsJobActive(); }, 5000ms));
    uint32_t seed = 100;
    int reloads = 0;
    while (worker.IsJobActive() && reloads < 200) {
        WriteBootHex(Path("Boot.hex"), RandomBytes(m_boot.size(), ++seed));
        WriteFile(Path("App.bin"), RandomBytes(m_app.size(), ++seed));
        for (const auto& item : GetDownloadParams())
            EXPECT_TRUE(item->Reload());
        ++reloads;
        platform::pumpPending();
    }
    ASSERT_EQ(WaitEnd(0, 30000), 1);
    EXPECT_GT(reloads, 1);
    ExpectUnitHoldsBootAndApp(unit);
}

TEST_F(JobThreaded, EightWorkersFlashEightTerminalsAtOnce)
{
    LoadBootAndApp("", 20000);
    std::vector<sim::TerminalSim*> units;
    for (int i = 0; i < 8; ++i) {
        auto cfg = sim::TerminalConfig::PlainCom(i % 2 ? sim::RomChip::MH1903S : sim::RomChip::MH1913B,
                                                 "UNIT" + std::to_string(i), "1-" + std::to_string(i + 1));
        cfg.bootLength = static_cast<uint32_t>(m_boot.size());
        units.push_back(&AddUnit(cfg));
    }
    for (int i = 0; i < 8; ++i)
        AddWorker(units[static_cast<size_t>(i)]->com());
    for (auto& w : m_workers)
        Start(*w);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(WaitEnd(i, 60000), 1) << "slot " << i;
    for (auto* unit : units)
        ExpectUnitHoldsBootAndApp(*unit);
}

}  // namespace
