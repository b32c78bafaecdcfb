// The download job's branches end to end: every chip family that the ROM boot loader can report, the MCU names
// with a reset sequence, the line speed of each stage, eFuse-only jobs and a format flag of a disabled item; and
// the job's time limits (ROM handshake by MCU name and port kind, SP boot connect by the Boot item), checked by
// counting the requests that a unit leaves unanswered rather than by a clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "tests/station/job_rig.h"

using namespace station_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kFlashBase = 0x01000000;
constexpr uint8_t kDownload1 = 0xE2, kDownload2 = 0xFA;
constexpr int kSubBlockSize = 0x01, kSubChecksumStart = 0x70, kSubEnd = 0xA5, kSubFormatFat = 0x5C,
              kSubStart = 0x5A;

using sim::LineSpeed;
using sim::TerminalStage;

size_t CountSp(const std::vector<sim::SpRequest>& requests, uint8_t cmd1, uint8_t cmd2, int sub = -2)
{
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const sim::SpRequest& r) {
        return r.cmd1 == cmd1 && r.cmd2 == cmd2 && (sub == -2 || r.sub == sub);
    }));
}

size_t CountRom(const std::vector<sim::RomRequest>& requests, int cmd)
{
    return static_cast<size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const sim::RomRequest& r) { return r.cmd == cmd; }));
}

class JobBranchBase : public JobRigTest {
protected:
    // Runs one job on a unit built from cfg (boot length filled in) with the rendezvous; its result.
    int RunOne(sim::TerminalConfig cfg, int kind = PORT_KIND_COM, int timeoutMs = 60000,
               const std::function<void(CDownloadThread&)>& prepare = {})
    {
        cfg.bootLength = static_cast<uint32_t>(m_boot.size());
        m_unit = &AddUnit(cfg);
        m_worker = &AddWorker(m_unit->com(), kind);
        if (prepare)
            prepare(*m_worker);
        StartListener();
        Start(*m_worker);
        return WaitEnd(0, timeoutMs);
    }

    bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    // The last status record of slot 0 before its END.
    MainEvent LastRecord()
    {
        const auto events = Events(0);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->msg == WM_DOWNLOAD_STATUS)
                return *it;
        return {};
    }

    Bytes m_boot, m_app;
    sim::TerminalSim* m_unit = nullptr;
    CDownloadThread* m_worker = nullptr;
};

class JobBranchThreaded : public JobBranchBase {};

// ---------------------------------------------------------------------------------------------------------------
// Chip branches

struct ChipCase {
    const char* name;
    const char* mcu;                 // the scatter file's MCU name
    sim::TerminalConfig (*unit)();   // the unit
    std::string chipLine;            // the job's log line for the chip downloader
    bool legacy;                     // SP stage at 115200 without the checksum-start and block-size commands
    bool oldDialect;                 // the old MH1902 requests (0x34 parameter block, 0x35 blocks)
    std::vector<LineSpeed> speeds;   // the line speed of each stage, in order
    uint8_t typeByte = '3';          // the boot image's byte 0x20: the chip family it is built for
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

sim::TerminalConfig Plain(sim::RomChip chip) { return sim::TerminalConfig::PlainCom(chip); }

const std::vector<LineSpeed> kPlainFast = {{TerminalStage::RomBoot, 115200}, {TerminalStage::SpBoot, 460800}};
const std::vector<LineSpeed> kPlainLegacy = {{TerminalStage::RomBoot, 115200}, {TerminalStage::SpBoot, 115200}};
const std::vector<LineSpeed> kReset = {
    {TerminalStage::SpBoot, 115200}, {TerminalStage::RomBoot, 115200}, {TerminalStage::SpBoot, 460800}};

class JobChipThreaded : public JobBranchBase, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(JobChipThreaded, ChipDownloaderLineSpeedsAndSpCommandsFollowTheIdentifier)
{
    const auto& c = GetParam();
    m_boot = RandomBytes(5000, 41);
    m_boot[0x20] = c.typeByte;
    m_app = RandomBytes(4500, 42);
    LoadItems({{"Boot", m_boot}, {"App", m_app, 0x100000, 0, 0x20000}}, c.mcu);
    ASSERT_EQ(RunOne(c.unit()), 1);

    EXPECT_TRUE(LogHas("] " + c.chipLine + "\n")) << c.chipLine;
    EXPECT_EQ(m_unit->flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
    const auto rom = m_unit->romRequests();
    EXPECT_EQ(CountRom(rom, 0x34) > 0, c.oldDialect);
    EXPECT_EQ(CountRom(rom, 0x21) > 0, !c.oldDialect);

    const auto images = m_unit->images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].bytes, m_app);
    const auto sp = m_unit->spRequests();
    EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubChecksumStart), c.legacy ? 0u : 1u);
    EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubBlockSize), c.legacy ? 0u : 1u);
    EXPECT_EQ(m_unit->lineSpeeds(), c.speeds);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, JobChipThreaded,
    ::testing::Values(
        ChipCase{"Mh1902S", "", [] { return Plain(sim::RomChip::MH1902S); }, "MH1902S", true, false, kPlainLegacy, 'S'},
        ChipCase{"Mh1902T", "", [] { return Plain(sim::RomChip::MH1902T); }, "MH1902V2", true, false, kPlainLegacy, 'T'},
        ChipCase{"OldMh1902", "", [] { return Plain(sim::RomChip::MH1902); }, "Default MH1902", false, true,
                 kPlainFast},
        ChipCase{"Mh1903S", "", [] { return Plain(sim::RomChip::MH1903S); }, "MH1903S", false, false, kPlainFast},
        ChipCase{"Mh1903B", "", [] { return Plain(sim::RomChip::MH1903B); }, "MH1903", false, false, kPlainFast},
        ChipCase{"Mh2101C", "", [] { return Plain(sim::RomChip::MH2101C); }, "2101C", false, false, kPlainFast},
        ChipCase{"Mh1913B", "", [] { return Plain(sim::RomChip::MH1913B); }, "1913B", false, false, kPlainFast},
        ChipCase{"Unit1913BWithReset", "1913B", [] { return sim::TerminalConfig::Unit1913B(); }, "1913B", false,
                 false, kReset},
        ChipCase{"Unit1903SWithReset", "1903S", [] { return sim::TerminalConfig::Unit1903S(); }, "MH1903S", false,
                 false, kReset}),
    [](const auto& info) { return std::string(info.param.name); });

// An MH1902T takes the Boot item of boot type 3 when there is one, else the block copied at the job's start.
TEST_F(JobBranchThreaded, Mh1902TTakesTheBootItemOfItsOwnTypeWhenThereIsOne)
{
    for (const bool withOwn : {true, false}) {
        SCOPED_TRACE(withOwn ? "with a type-3 item" : "without a type-3 item");
        m_boot = RandomBytes(4000, 51);
        Bytes own = RandomBytes(4000, 52);
        m_boot[0x20] = own[0x20] = 'T';
        std::vector<ItemSpec> items = {{"Boot", m_boot}};
        if (withOwn)
            items.push_back({.name = "Boot", .content = own, .bootType = BOOT_IMAGE_1902V2});
        LoadItems(items, "");
        m_units.clear();
        auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1902T, withOwn ? "V2A" : "V2B",
                                                 withOwn ? "1-1" : "1-2");
        cfg.bootLength = 4000;
        auto& unit = AddUnit(cfg);
        const int slot = static_cast<int>(m_workers.size());
        auto& worker = AddWorker(unit.com());
        Start(worker);
        ASSERT_EQ(WaitEnd(slot, 30000), 1);
        EXPECT_EQ(unit.flash(kFlashBase, 4000), withOwn ? own : m_boot);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// SP-stage branches

TEST_F(JobBranchThreaded, EfuseOnlyJobEndsTheSessionRightAfterTheWriteAlsoWhenItIsRefused)
{
    // The write refused, or the end after it: either fails the job with its record.
    struct Case {
        const char* what;
        uint8_t cmd1;              // the refused command (0: none)
        int sub;
        const char* record;        // the failure record ("" for a pass)
    };
    const Case cases[] = {
        {"accepted", 0, -1, ""},
        {"write refused", 0xA1, -1, "WriteEfuse Fail!"},
        {"end refused", 0xE2, kSubEnd, "DownloadBinEnd Fail!"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool refused = c.cmd1 != 0;
        const std::string efuse = EfuseText(61);
        LoadItems({{"Boot", RandomBytes(100, 1), 0x100000, 0, 0, false}, {"Efuse", Bytes(efuse.begin(), efuse.end())}},
                  "");
        ASSERT_TRUE(CDownloadThread::IsEfuseOnly());
        ++n;
        auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, "EF" + std::to_string(n), "1-" + std::to_string(n));
        cfg.startInRom = false;   // an SP boot loader on a plain line
        auto& unit = AddUnit(cfg);
        if (refused) {
            sim::SpFault f;
            f.match = sim::SpMatch{c.cmd1, uint8_t(c.cmd1 == 0xA1 ? 0x05 : 0xFA), c.sub};
            f.kind = sim::SpFaultKind::Status;
            f.value = 0x01;
            f.count = -1;
            unit.addSpFault(f);
        }
        const int slot = static_cast<int>(m_workers.size());
        auto& worker = AddWorker(unit.com());
        Start(worker);
        ASSERT_EQ(WaitEnd(slot, 90000), refused ? 0 : 1);

        EXPECT_EQ(unit.romSessions(), 0u);
        const auto sp = unit.spRequests();
        const auto efuseAt = std::find_if(sp.begin(), sp.end(), [](const auto& r) { return r.cmd1 == 0xA1; });
        ASSERT_NE(efuseAt, sp.end());
        ASSERT_NE(efuseAt + 1, sp.end()) << "no request after the eFuse write";
        EXPECT_EQ((efuseAt + 1)->sub, kSubEnd) << "the session's end follows the eFuse write";
        EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubStart), 0u);
        if (c.cmd1 != 0xA1) {
            const auto fuses = unit.efuse();
            ASSERT_TRUE(fuses.has_value());
            EXPECT_EQ(Hex(fuses->data(), fuses->size()), efuse);
        }
        if (refused) {
            const auto events = Events(slot);
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[events.size() - 2].state, DL_STATE_DL_EFUSE);
            EXPECT_EQ(events[events.size() - 2].result, DL_STEP_FAIL);
            EXPECT_EQ(events[events.size() - 2].text, c.record);
        }
    }
}

TEST_F(JobBranchThreaded, FormatFlagOfADisabledFatItemRunsTheSpStageWithoutItems)
{
    m_boot = RandomBytes(3000, 71);
    LoadItems({{"Boot", m_boot}, {"FAT", RandomBytes(2000, 72), 0x20000, 1, 0x80000, false}}, "");
    ASSERT_FALSE(CDownloadThread::IsBootOnly());
    ASSERT_EQ(RunOne(sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S)), 1);
    EXPECT_EQ(m_unit->flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
    const auto sp = m_unit->spRequests();
    EXPECT_EQ(CountSp(sp, 0x6C, 0x0A), 1u) << "one boot connect";
    EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubChecksumStart), 1u);
    EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubBlockSize), 1u);
    EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubStart), 0u);
    EXPECT_EQ(CountSp(sp, kDownload1, kDownload2, kSubFormatFat), 0u);
    EXPECT_TRUE(m_unit->images().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Time limits. A unit that leaves the first `drops` requests of a kind unanswered: each of them costs the job at
// least one reply wait, so `drops` x the reply wait is a lower bound of the time the job needs, whatever the load.

struct HandshakeCase {
    const char* name;
    const char* mcu;
    int kind;
    int drops;      // wake-ups left unanswered
    int result;     // the job's result (boot only)
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class JobHandshakeLimitThreaded : public JobBranchBase, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(JobHandshakeLimitThreaded, HandshakeLimitFollowsTheMcuNameAndThePortKind)
{
    const auto& c = GetParam();
    m_boot = RandomBytes(2000, 81);
    LoadItems({{"Boot", m_boot}}, c.mcu);
    // The unit waits in ROM boot on a plain line (a 1913B job takes it for a bare board).
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1913B);
    auto& unit = AddUnit(cfg);
    if (c.drops > 0) {
        sim::RomFault f;
        f.match = sim::kRomWake;
        f.kind = sim::RomFaultKind::Drop;
        f.count = c.drops;
        unit.addRomFault(f);
    }
    m_unit = &unit;
    m_worker = &AddWorker(unit.com(), c.kind);
    Start(*m_worker);
    ASSERT_EQ(WaitEnd(0, 120000), c.result);
    const size_t wakeUps = CountRom(unit.romRequests(), sim::kRomWake);
    if (c.result == 1) {
        EXPECT_GT(wakeUps, static_cast<size_t>(c.drops));
        EXPECT_EQ(unit.flash(kFlashBase, static_cast<uint32_t>(m_boot.size())), m_boot);
    } else {
        EXPECT_LE(wakeUps, static_cast<size_t>(c.drops)) << "gave up before the unit answered";
        const MainEvent last = LastRecord();
        EXPECT_EQ(last.state, DL_STATE_WAITING);
        EXPECT_EQ(last.result, DL_STEP_TIMEOUT);
    }
}

// "1913B" and "1903S": 10 s with 200-ms replies, so 25 dropped wake-ups (at least 5 s) pass and 60 (at least
// 12 s) fail, also on a virtual COM port. Other names: 60 s with 20-ms replies, so 550 dropped wake-ups (at least
// 11 s) pass.
INSTANTIATE_TEST_SUITE_P(
    Limits, JobHandshakeLimitThreaded,
    ::testing::Values(HandshakeCase{"Mcu1913BInsideTenSeconds", "1913B", PORT_KIND_COM, 25, 1},
                      HandshakeCase{"Mcu1913BBeyondTenSeconds", "1913B", PORT_KIND_COM, 60, 0},
                      HandshakeCase{"Mcu1913BOnVirtualComBeyondTenSeconds", "1913B", PORT_KIND_VCOM, 60, 0},
                      HandshakeCase{"OtherMcuBeyondTenSeconds", "", PORT_KIND_COM, 550, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply wait of each wake-up: a unit that answers its first wake-up 110 ms late is heard at the first try
// with 200-ms replies ("1913B"), and only after a second wake-up with 20-ms replies.
TEST_F(JobBranchThreaded, WakeUpReplyWaitFollowsTheMcuName)
{
    for (const char* mcu : {"1913B", ""}) {
        SCOPED_TRACE(std::string("MCU '") + mcu + "'");
        m_boot = RandomBytes(2000, 82);
        LoadItems({{"Boot", m_boot}}, mcu);
        m_units.clear();
        const bool slow = std::string(mcu) == "1913B";
        auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1913B, slow ? "W1" : "W2", slow ? "1-1" : "1-2");
        auto& unit = AddUnit(cfg);
        sim::RomFault f;
        f.match = sim::kRomWake;
        f.kind = sim::RomFaultKind::Late;
        f.delayMs = 110;
        f.count = 1;
        unit.addRomFault(f);
        const int slot = static_cast<int>(m_workers.size());
        auto& worker = AddWorker(unit.com());
        Start(worker);
        ASSERT_EQ(WaitEnd(slot, 60000), 1);
        const size_t wakeUps = CountRom(unit.romRequests(), sim::kRomWake);
        if (slow)
            EXPECT_EQ(wakeUps, 1u);
        else
            EXPECT_GE(wakeUps, 2u);
    }
}

struct ConnectCase {
    const char* name;
    bool bootEnabled;
    bool autoPolling;
    int drops;     // boot connects left unanswered
    int result;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class JobConnectLimitThreaded : public JobBranchBase, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(JobConnectLimitThreaded, BootConnectLimitFollowsTheBootItem)
{
    const auto& c = GetParam();
    m_boot = RandomBytes(2000, 91);
    m_app = RandomBytes(2000, 92);
    LoadItems({{"Boot", m_boot, 0x100000, 0, 0, c.bootEnabled}, {"App", m_app, 0x100000, 0, 0x20000}}, "");
    auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S);
    cfg.startInRom = c.bootEnabled;
    cfg.bootLength = static_cast<uint32_t>(m_boot.size());
    auto& unit = AddUnit(cfg);
    sim::SpFault f;
    f.match = sim::SpMatch{0x6C, 0x0A, -1};
    f.kind = sim::SpFaultKind::Drop;
    f.count = c.drops;
    unit.addSpFault(f);
    auto& worker = AddWorker(unit.com());
    worker.m_nAutoPollDelayMs = 600000;   // one job only
    worker.m_bAutoPolling = c.autoPolling;
    Start(worker);
    ASSERT_EQ(WaitEnd(0, 120000), c.result);
    const size_t connects = CountSp(unit.spRequests(), 0x6C, 0x0A);
    if (c.result == 1) {
        EXPECT_GT(connects, static_cast<size_t>(c.drops));
        const auto images = unit.images();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bytes, m_app);
    } else {
        EXPECT_LE(connects, static_cast<size_t>(c.drops)) << "gave up before the unit answered";
        EXPECT_TRUE(unit.images().empty());
    }
}

// Each unanswered connect costs a 50-ms reply wait: 40 (at least 2 s) fit into the 5 s of a job with a Boot item,
// 150 (at least 7.5 s) do not, but fit into the 60 s of a job without one and into the unlimited wait of
// automatic polling.
INSTANTIATE_TEST_SUITE_P(
    Limits, JobConnectLimitThreaded,
    ::testing::Values(ConnectCase{"BootItemInsideFiveSeconds", true, false, 40, 1},
                      ConnectCase{"BootItemBeyondFiveSeconds", true, false, 150, 0},
                      ConnectCase{"NoBootItemBeyondFiveSeconds", false, false, 150, 1},
                      ConnectCase{"AutomaticPollingHasNoLimit", true, true, 150, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
