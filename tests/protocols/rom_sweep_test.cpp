// One late reply of the ROM boot loader, at each step of a whole handshake and download, combined with a refusal
// later in the same download. The replies keep the order in which the loader sent them: a late reply holds back
// every reply behind it. A download without a refusal passes with the whole image in the flash, or fails with its
// step's own time-out record where the reply came after that step's wait; a download with a refusal never passes;
// no request goes out before the reply to the one before it. And the replies of every shape the loaders may send
// are taken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocols/mh1902.h"
#include "protocols/mh_chips.h"
#include "tests/protocols/rom_fixture.h"

namespace {

using K = sim::RomFaultKind;

// The downloader of a row, and the chip that the simulated loader plays.
enum class Loader { MH1902S, MH1903B, MH1902 };
// A refusal later in the same download: of the last block, or of the old loader's check of the whole image.
enum class Refusal { None, LastBlock, Check };

struct SweepRow {
    Loader loader;
    int step;            // whose reply comes late: a command code, sim::kRomWake, sim::kRomConfirm, sim::kRomVerify
    int which;           // its first reply (0), its second after the first was lost (1), the last block's (-1)
    uint32_t delayMs;    // how late the reply comes; the loader takes nothing meanwhile
    Refusal refusal;
    int replyMs = 20;    // the handshake's wait for each wake-up reply (the job: 20, or 200 for some chips)
    bool paced = false;  // the line at 115200 baud and an image long enough that the late reply lands amid it
    int late = 1;        // how many of the step's replies come late (the first ones)
    bool stagedConfirm = false;   // a newer chip's confirmation carries its stage (02 80 01 00 <stage> ..)
    uint32_t eraseWaitMs = 30000; // the newer chips' wait for the erase
};

constexpr uint32_t kBase = 0x01000000;
constexpr uint32_t kBaud = 115200;
// The reply wait of the steps but the erase, and how close to a wait a delay may fall either way.
constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kMarginMs = 250;

bool IsOld(Loader l) { return l == Loader::MH1902; }
bool IsHandshake(int step) { return step == sim::kRomWake || step == sim::kRomConfirm; }

const char* StepName(int step) {
    switch (step) {
    case sim::kRomWake: return "wake";
    case sim::kRomConfirm: return "confirm";
    case sim::kRomVerify: return "check";
    case MH_CMD_READ_FLASH_ID: return "flashId";
    case MH_CMD_INJECT_RSA_1902:
    case MH_CMD_INJECT_RSA_1903: return "key";
    case MH_CMD_WRITE_FILE_PARAM: return "param";
    case MH_CMD_FORMAT: return "erase";
    case MH_CMD_WRITE_SN_PARAM: return "sn";
    case MH_CMD_OLD_WRITE_FILE_PARAM: return "eraseMap";
    default: return "block";
    }
}

std::string RowName(const SweepRow& r) {
    std::ostringstream s;
    s << (r.loader == Loader::MH1902S ? "MH1902S" : r.loader == Loader::MH1903B ? "MH1903B" : "MH1902") << "_"
      << StepName(r.step) << (r.which == -1 ? "Last" : r.which == 1 ? "2" : "1");
    s << "_d" << r.delayMs;
    if (r.refusal == Refusal::LastBlock)
        s << "_refuseLast";
    if (r.refusal == Refusal::Check)
        s << "_refuseCheck";
    if (r.replyMs != 20)
        s << "_w" << r.replyMs;
    if (r.paced)
        s << "_paced";
    if (r.late > 1)
        s << "_x" << r.late;
    if (r.stagedConfirm)
        s << "_staged";
    if (r.eraseWaitMs != 30000)
        s << "_eraseWait" << r.eraseWaitMs;
    return s.str();
}

// The first request of a download after the handshake.
int FirstRequest(Loader l) {
    switch (l) {
    case Loader::MH1902S: return MH_CMD_READ_FLASH_ID;
    case Loader::MH1903B: return MH_CMD_INJECT_RSA_1903;
    case Loader::MH1902: return MH_CMD_WRITE_SN_PARAM;
    }
    return 0;
}

// The failure record of a step that got no reply in time.
ProgressRecord NoReplyRecord(const SweepRow& r, int step) {
    switch (step) {
    case MH_CMD_READ_FLASH_ID: return {DL_STATE_READ_FLASH_ID, DL_STEP_TIMEOUT, 100, "Timeout!"};
    case MH_CMD_INJECT_RSA_1902:
    case MH_CMD_INJECT_RSA_1903: return {DL_STATE_INJECT_RSA, DL_STEP_TIMEOUT, 100, "Timeout!"};
    case MH_CMD_WRITE_FILE_PARAM: return {DL_STATE_WRITE_PARAM, DL_STEP_TIMEOUT, 100, "Timeout!"};
    case MH_CMD_FORMAT: return {DL_STATE_FORMAT, DL_STEP_TIMEOUT, 0, "Timeout!"};
    case MH_CMD_WRITE_SN_PARAM: return {DL_STATE_WRITE_PARAM, DL_STEP_TIMEOUT, 50, "Timeout!"};
    case MH_CMD_OLD_WRITE_FILE_PARAM: return {DL_STATE_FORMAT, DL_STEP_TIMEOUT, 50, "Timeout!"};
    case sim::kRomVerify: return {DL_STATE_DOWNLOAD, DL_STEP_TIMEOUT, 100, "Timeout!"};
    default: return {DL_STATE_DOWNLOAD, DL_STEP_FAIL, -1, IsOld(r.loader) ? "下载超时！" : ""};  // a block
    }
}

ProgressRecord RefusalRecord(const SweepRow& r) {
    if (r.refusal == Refusal::Check)
        return {DL_STATE_DOWNLOAD, DL_STEP_FAIL, 100, "文件校验失败, 错误代码0000005A!"};
    return {DL_STATE_DOWNLOAD, DL_STEP_FAIL, -1, IsOld(r.loader) ? "错误码00000135!" : ""};
}

std::vector<SweepRow> Rows() {
    std::vector<SweepRow> rows;
    const uint32_t shortDelays[] = {5, 30, 110, 140, 300};
    struct Step {
        int code;
        int which;
    };
    const Step newer[] = {{sim::kRomWake, 0},       {sim::kRomWake, 1},       {sim::kRomConfirm, 0},
                          {MH_CMD_READ_FLASH_ID, 0}, {MH_CMD_INJECT_RSA_1902, 0}, {MH_CMD_WRITE_FILE_PARAM, 0},
                          {MH_CMD_FORMAT, 0},        {MH_CMD_WRITE_FILE, 0},    {MH_CMD_WRITE_FILE, -1}};
    const Step old[] = {{sim::kRomWake, 0},         {sim::kRomWake, 1},
                        {sim::kRomConfirm, 0},      {MH_CMD_WRITE_SN_PARAM, 0},
                        {MH_CMD_OLD_WRITE_FILE_PARAM, 0}, {MH_CMD_OLD_WRITE_FILE, 0},
                        {MH_CMD_OLD_WRITE_FILE, -1},      {sim::kRomVerify, 0}};
    // Every step with the short delays; every other row also refuses later (the last block, or the old loader's
    // check), where a later refusal exists. The 300-ms wake-up and confirmation rows use the job's 200-ms window.
    // A paced row carries a longer image only when its delay outlasts a short one.
    auto addShort = [&](Loader loader, const Step* steps, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t d = 0; d < std::size(shortDelays); ++d) {
                SweepRow r{loader, steps[i].code, steps[i].which, shortDelays[d], Refusal::None};
                const bool lastReply = steps[i].which == -1 || steps[i].code == sim::kRomVerify;
                if (d % 2 == 1 && !lastReply)
                    r.refusal = IsOld(loader) && d == 3 ? Refusal::Check : Refusal::LastBlock;
                if (IsHandshake(r.step) && r.delayMs == 300)
                    r.replyMs = 200;
                // A late handshake reply misleads only while the chip is still taking a request: on a paced line.
                r.paced = IsHandshake(r.step);
                rows.push_back(r);
            }
        }
    };
    addShort(Loader::MH1902S, newer, std::size(newer));
    addShort(Loader::MH1902, old, std::size(old));

    // The long delays in a few rows. A late handshake reply must land amid the download: those rows are paced.
    const Loader both[] = {Loader::MH1902S, Loader::MH1902};
    for (Loader l : both) {
        const int block = IsOld(l) ? MH_CMD_OLD_WRITE_FILE : MH_CMD_WRITE_FILE;
        const int param = IsOld(l) ? MH_CMD_WRITE_SN_PARAM : MH_CMD_WRITE_FILE_PARAM;
        rows.push_back({l, sim::kRomWake, 0, 1000, Refusal::LastBlock, 200, true});
        rows.push_back({l, sim::kRomWake, 0, 3000, Refusal::LastBlock, 20, true});
        rows.push_back({l, sim::kRomWake, 1, 5050, Refusal::LastBlock, 200, true});
        rows.push_back({l, sim::kRomConfirm, 0, 3000, Refusal::LastBlock, 20, true});
        rows.push_back({l, param, 0, 1000, Refusal::LastBlock});
        rows.push_back({l, param, 0, 3000, Refusal::None});
        rows.push_back({l, block, 0, 5050, Refusal::None});
    }
    rows.push_back({Loader::MH1902S, MH_CMD_FORMAT, 0, 5050, Refusal::LastBlock});
    rows.push_back({Loader::MH1902, sim::kRomVerify, 0, 1000, Refusal::None});

    // One reply past its step's wait, at every step of a download, with and without a refusal behind it: the
    // step fails with its own time-out record (the erase with a shorter wait than the chip's).
    const Step pastNewer[] = {{MH_CMD_READ_FLASH_ID, 0}, {MH_CMD_INJECT_RSA_1902, 0}, {MH_CMD_WRITE_FILE_PARAM, 0},
                              {MH_CMD_FORMAT, 0},        {MH_CMD_WRITE_FILE, 0},      {MH_CMD_WRITE_FILE, -1}};
    const Step pastOld[] = {{MH_CMD_WRITE_SN_PARAM, 0}, {MH_CMD_OLD_WRITE_FILE_PARAM, 0}, {MH_CMD_OLD_WRITE_FILE, 0},
                            {MH_CMD_OLD_WRITE_FILE, -1}, {sim::kRomVerify, 0}};
    for (const Refusal refusal : {Refusal::None, Refusal::LastBlock}) {
        for (const Step& st : pastNewer) {
            if (refusal != Refusal::None && st.which == -1)
                continue;
            SweepRow r{Loader::MH1902S, st.code, st.which, kReplyWaitMs + 2 * kMarginMs, refusal};
            if (st.code == MH_CMD_FORMAT) {
                r.eraseWaitMs = 2000;
                r.delayMs = r.eraseWaitMs + 2 * kMarginMs;
            }
            rows.push_back(r);
        }
        for (const Step& st : pastOld) {
            if (refusal != Refusal::None && (st.which == -1 || st.code == sim::kRomVerify))
                continue;
            rows.push_back({Loader::MH1902, st.code, st.which, kReplyWaitMs + 2 * kMarginMs,
                            refusal == Refusal::None ? refusal : Refusal::Check});
        }
        rows.push_back({Loader::MH1903B, MH_CMD_INJECT_RSA_1903, 0, kReplyWaitMs + 2 * kMarginMs, refusal});
    }

    // The MH1903 over a COM port: a pause before its key, and a key reply judged by its result byte as well.
    rows.push_back({Loader::MH1903B, MH_CMD_INJECT_RSA_1903, 0, 300, Refusal::LastBlock});
    rows.push_back({Loader::MH1903B, sim::kRomWake, 0, 140, Refusal::LastBlock, 200});
    rows.push_back({Loader::MH1903B, sim::kRomWake, 0, 30, Refusal::LastBlock, 20, true});
    rows.push_back({Loader::MH1903B, sim::kRomConfirm, 0, 30, Refusal::None, 20, true});

    // A newer chip's confirmation with its stage (an 0x80 reply with one data byte) late from 1 s to the end of
    // the write, once or twice, with and without a refused last block: it is no acknowledgement of any request.
    const uint32_t confirmDelays[] = {1000, 1500, 2500, 4000, 5500};
    for (Loader l : {Loader::MH1902S, Loader::MH1903B}) {
        for (size_t d = 0; d < std::size(confirmDelays); ++d) {
            SweepRow r{l, sim::kRomConfirm, 0, confirmDelays[d], d % 2 ? Refusal::LastBlock : Refusal::None, 20, true};
            r.stagedConfirm = true;
            rows.push_back(r);
            r.late = 2;
            r.refusal = d % 2 ? Refusal::None : Refusal::LastBlock;
            rows.push_back(r);
        }
    }
    return rows;
}

// Rows print as their names.
void PrintTo(const SweepRow& row, std::ostream* os) { *os << RowName(row); }

sim::RomChip ChipOf(Loader l) {
    return l == Loader::MH1902S ? sim::RomChip::MH1902S : l == Loader::MH1903B ? sim::RomChip::MH1903B
                                                                               : sim::RomChip::MH1902;
}

// A connected line and a downloader of one family, with its image (a signed one and the key for the newer chips).
class RomDownloadTest : public RomLineTest {
protected:
    void TearDown() override {
        g_bRsaLoaded = 0;
        RomLineTest::TearDown();
    }
    std::unique_ptr<CMegaHunt> Downloader(Loader loader, const Bytes& image) {
        std::unique_ptr<CMegaHunt> chip;
        switch (loader) {
        case Loader::MH1902S: chip = std::make_unique<CMH1902S>(&generic); break;
        case Loader::MH1903B: chip = std::make_unique<CMH1903Uart>(&generic); break;
        case Loader::MH1902: chip = std::make_unique<CMH1902>(&generic); break;
        }
        chip->CopyConnectState(&generic);
        if (IsOld(loader)) {
            chip->m_bootInfo = FormBImage(kBase, image, 0x00);
        } else {
            chip->m_bootInfo = SignedImage(kBase, image);
            const RsaPublicKey key = KnownKey();
            chip->SetRsaKey(&key);
            g_bRsaLoaded = 1;
        }
        return chip;
    }
};

class RomSweepThreaded : public RomDownloadTest, public ::testing::WithParamInterface<SweepRow> {};

TEST_P(RomSweepThreaded, OneLateReply) {
    const SweepRow& row = GetParam();
    const bool old = IsOld(row.loader);
    auto config = sim::DefaultRomConfig(ChipOf(row.loader));
    if (old || row.stagedConfirm)
        config.confirmStage = config.stage;   // the old loader repeats its stage in the confirmation
    StartSim(config);
    if (row.paced)
        sim->setBaud(kBaud);

    // Paced rows carry an image that keeps the line busy past the latest reply; the others a short one.
    const uint32_t blockSize = old ? 256 : kMhBlockSize;
    const uint32_t blocks = row.paced && row.delayMs >= 1000 ? (old ? 128 : 16) : 3;
    const Bytes image = FamilyBytes(blockSize * (blocks - 1) + 100, '3', 77);
    const int step = row.step == MH_CMD_INJECT_RSA_1902 && row.loader == Loader::MH1903B ? MH_CMD_INJECT_RSA_1903
                                                                                           : row.step;
    // The refusal goes first: a rule is counted only for the replies that reach it.
    if (row.refusal == Refusal::LastBlock)
        sim->addFault(old ? sim::RomFault{MH_CMD_OLD_WRITE_FILE, K::Error, 0x29, {0, 0, 0x01, 0x35}, 0, 1,
                                          static_cast<int>(blocks - 1)}
                          : sim::RomFault{MH_CMD_WRITE_FILE, K::Error, 0x81, {0x21, 0x01, 0x00, 0x00}, 0, 1,
                                          static_cast<int>(blocks - 1)});
    if (row.refusal == Refusal::Check)
        sim->addFault({sim::kRomVerify, K::Error, 0x29, {0, 0, 0, 0x5A}});
    if (row.which == 1)
        sim->addFault({step, K::Drop, 0, {}, 0, 1, 0, 0});
    sim->addFault({step, K::Late, 0, {}, row.delayMs, row.late, row.which == -1 ? static_cast<int>(blocks - 1) : 0});

    // Late handshake replies only cost attempts: the handshake connects.
    ASSERT_TRUE(generic.Connect(30000, row.replyMs));
    records.clear();
    std::unique_ptr<CMegaHunt> chip = Downloader(row.loader, image);
    if (auto* newer = dynamic_cast<CMH1902S*>(chip.get()))
        newer->m_nFormatWaitMs = row.eraseWaitMs;
    const bool passed = chip->Download(-1);

    // What the row allows: a reply later than its step's wait fails that step; one close to the wait may do
    // either; otherwise the step passes and the download ends at the refusal, or passes.
    const uint32_t wait = row.step == MH_CMD_FORMAT ? row.eraseWaitMs : kReplyWaitMs;
    const bool requestStep = !IsHandshake(row.step);
    const bool mustFailHere = requestStep && row.delayMs >= wait + kMarginMs;
    const bool mayFailHere = requestStep && row.delayMs + kMarginMs > wait;

    // Never a request before the reply to the one before it.
    EXPECT_EQ(sim->earlyRequests(), std::vector<int>{});
    if (passed) {
        EXPECT_FALSE(mustFailHere);
        EXPECT_EQ(row.refusal, Refusal::None) << "a pass over a refusal";
        EXPECT_EQ(sim->flash(kBase, static_cast<uint32_t>(image.size())), image);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_DOWNLOAD, DL_STEP_PASS, 100, ""}));
        return;
    }
    // One failure record, the last one, for the step that failed.
    ASSERT_FALSE(records.empty());
    SCOPED_TRACE(testing::Message() << "records " << testing::PrintToString(records));
    size_t failures = 0;
    for (const ProgressRecord& r : records)
        failures += r.result == DL_STEP_FAIL || r.result == DL_STEP_TIMEOUT;
    EXPECT_EQ(failures, 1u);
    ProgressRecord last = records.back();
    const ProgressRecord here = NoReplyRecord(row, row.step);
    const ProgressRecord refused = RefusalRecord(row);
    auto matches = [&last](ProgressRecord want) {
        if (want.progress < 0)
            want.progress = last.progress;   // a block's progress
        return last == want;
    };
    // A handshake reply a reply wait or more late holds back the replies behind it: the first request's reply
    // may come after its wait.
    const bool heldFirst = IsHandshake(row.step) && row.delayMs >= kReplyWaitMs;
    if (heldFirst && matches(NoReplyRecord(row, FirstRequest(row.loader)))) {
        SUCCEED();
    } else if (mustFailHere) {
        EXPECT_TRUE(matches(here)) << last;
    } else if (mayFailHere) {
        EXPECT_TRUE(matches(here) || (row.refusal != Refusal::None && matches(refused))) << last;
    } else {
        EXPECT_NE(row.refusal, Refusal::None) << "failed without a cause: " << last;
        EXPECT_TRUE(matches(refused)) << last;
        if (!old) {
            EXPECT_STREQ(chip->m_szError, "Download Error, Error Code: 21010000!");
        }
    }
}

// Every shape of reply that the loaders may send is taken: the downloads pass with the whole image in the flash.
class RomReplyShapesThreaded : public RomDownloadTest {};

TEST_F(RomReplyShapesThreaded, EveryShapeTheLoadersMaySendIsTaken) {
    struct Case {
        const char* name;
        Loader loader;
        void (*shape)(sim::RomChipConfig&);
    };
    const Case cases[] = {
        {"acknowledgements with 8 data bytes", Loader::MH1902S,
         [](sim::RomChipConfig& c) { c.successExtra = {1, 2, 3, 4, 5, 6, 7}; }},
        {"acknowledgements with 8 data bytes, key judged by its result", Loader::MH1903B,
         [](sim::RomChipConfig& c) { c.successExtra = {1, 2, 3, 4, 5, 6, 7}; }},
        {"flash identifier without data", Loader::MH1902S, [](sim::RomChipConfig& c) { c.flashIdData = 0; }},
        {"flash identifier with 8 data bytes", Loader::MH1902S, [](sim::RomChipConfig& c) { c.flashIdData = 8; }},
        {"wake-up reply with 12 data bytes", Loader::MH1902S, [](sim::RomChipConfig& c) { c.wakeData = 12; }},
        {"confirmation with 12 data bytes", Loader::MH1902S, [](sim::RomChipConfig& c) { c.confirmData = 12; }},
        {"confirmation with the stage", Loader::MH1903B,
         [](sim::RomChipConfig& c) { c.confirmStage = c.stage; }},
        {"old wake-up reply with 12 data bytes", Loader::MH1902, [](sim::RomChipConfig& c) { c.wakeData = 12; }},
        {"old confirmation with 12 data bytes", Loader::MH1902,
         [](sim::RomChipConfig& c) { c.confirmStage = c.stage; c.confirmData = 12; }},
        {"old success with 2 data bytes", Loader::MH1902,
         [](sim::RomChipConfig& c) { c.successExtra = {0x00, 0x01}; }},
        {"old success with 4 data bytes", Loader::MH1902,
         [](sim::RomChipConfig& c) { c.successExtra = {0x28, 0x00, 0x00, 0x00}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool old = IsOld(c.loader);
        auto config = sim::DefaultRomConfig(ChipOf(c.loader));
        c.shape(config);
        sim.reset();
        StartSim(config);
        ASSERT_TRUE(generic.Connect(30000, 200));
        records.clear();
        const Bytes image = FamilyBytes((old ? 256 : kMhBlockSize) * 2 + 100, '3', 91);
        std::unique_ptr<CMegaHunt> chip = Downloader(c.loader, image);
        EXPECT_TRUE(chip->Download(-1)) << testing::PrintToString(records);
        EXPECT_EQ(sim->flash(kBase, static_cast<uint32_t>(image.size())), image);
        EXPECT_EQ(sim->earlyRequests(), std::vector<int>{});
        if (!old) {
            EXPECT_FALSE(sim->injectedKey().empty());
        }
    }
}

// Noise on the line, and a frame that answers nothing, never hold a request back: a handshake that connects at
// once sends the first request at once, and a dropped frame costs a good download nothing.
class RomNoiseThreaded : public RomLineTest {
protected:
    // Writes a noise byte about every 20 ms from start() until stop().
    struct Noise {
        RomNoiseThreaded& test;
        std::atomic<bool> on{false}, done{false};
        std::thread thread;
        explicit Noise(RomNoiseThreaded& t) : test(t) {
            thread = std::thread([this] {
                while (!done) {
                    if (on)
                        test.sim->writeRaw({0x00});
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        }
        ~Noise() {
            if (test.sim)
                test.sim->onRequest(nullptr);   // the hook may use this noise
            done = true;
            thread.join();
        }
    };
};

TEST_F(RomNoiseThreaded, NoiseAndFramesThatAnswerNothingNeverHoldARequestBack) {
    struct Case {
        const char* name;
        sim::RomChip chip;
        int noiseFrom;   // the noise starts as the loader takes this request (kRomAny: before the handshake)
        int noiseTo;     // and ends as it takes this one
        bool strayFrame; // a frame that answers no command comes ahead of the reply to noiseFrom
    };
    const Case cases[] = {
        {"noise from the handshake to the first request", sim::RomChip::MH1903S, sim::kRomAny, MH_CMD_WRITE_FILE_PARAM,
         false},
        {"a dropped frame and noise up to the erase with progress", sim::RomChip::MH1902T, MH_CMD_WRITE_FILE_PARAM,
         MH_CMD_FORMAT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.reset();
        StartSim(c.chip);
        Noise noise(*this);
        const Bytes stray = MhFrame::Build(MH_SYNC, MH_REPLY_ACK, Bytes{0x03, 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}.data(), 9);
        sim->onRequest([&](int cmd) {
            if (cmd == c.noiseTo)
                noise.on = false;
            if (cmd == c.noiseFrom) {
                if (c.strayFrame)
                    sim->writeRaw(stray);
                noise.on = true;
            }
        });
        noise.on = c.noiseFrom == sim::kRomAny;
        if (!generic.Connect(30000, 200)) {
            ADD_FAILURE() << "no connect";
            continue;
        }
        std::unique_ptr<CMH1902S> chip;
        if (c.chip == sim::RomChip::MH1902T)
            chip = std::make_unique<CMH1902T>(&generic);
        else
            chip = std::make_unique<CMH1903S>(&generic);
        chip->m_nFormatWaitMs = 3000;
        records.clear();
        chip->CopyConnectState(&generic);
        const Bytes image = FamilyBytes(kMhBlockSize + 100, c.chip == sim::RomChip::MH1902T ? 'T' : '3', 93);
        chip->m_bootInfo = HexImage(kBase, image);
        EXPECT_TRUE(chip->Download(-1)) << testing::PrintToString(records);
        noise.on = false;
        EXPECT_EQ(sim->flash(kBase, static_cast<uint32_t>(image.size())), image);
        // The erase was answered at its first wait: no progress record of a wait without a reply.
        for (const ProgressRecord& r : records)
            EXPECT_FALSE(r.state == DL_STATE_FORMAT && r.result == DL_STEP_RUNNING && r.progress > 0) << r;
    }
}

// The sweep's judge: the loader tells a request that came before the reply to the one before it.
class RomEarlyRequestThreaded : public RomLineTest {};

TEST_F(RomEarlyRequestThreaded, TheLoaderRecordsARequestSentBeforeTheReplyToTheOneBefore) {
    struct Case {
        const char* name;
        K kind;               // how the parameter block's reply is late
        bool waitForReply;    // the station waits for that reply before it asks to erase
        std::vector<int> early;
    };
    const Case cases[] = {
        {"reply held back while the loader goes on", K::Deferred, false, {MH_CMD_WRITE_FILE_PARAM}},
        {"busy loader, the next request waits on the line", K::Late, false, {MH_CMD_WRITE_FILE_PARAM}},
        {"the station waits for the reply", K::Deferred, true, {}},
    };
    const uint8_t param[92] = {};
    const uint8_t erase[12] = {};
    const Bytes paramFrame = MhFrame::Request(MH_CMD_WRITE_FILE_PARAM, param, sizeof(param));
    const Bytes eraseFrame = MhFrame::Request(MH_CMD_FORMAT, erase, sizeof(erase));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.reset();
        StartSim(sim::RomChip::MH1903S);
        ASSERT_TRUE(generic.Connect(30000, 500));
        sim->addFault({MH_CMD_WRITE_FILE_PARAM, c.kind, 0, {}, 200, 1, 0, 0});
        ASSERT_EQ(generic.WritePort(paramFrame.data(), static_cast<uint32_t>(paramFrame.size()), 1000),
                  static_cast<int>(paramFrame.size()));
        if (c.waitForReply) {
            ASSERT_TRUE(generic.ReceivePacket(5000));
        } else if (c.kind == K::Deferred) {
            ASSERT_TRUE(sim->waitRequests(MH_CMD_WRITE_FILE_PARAM, 1, std::chrono::seconds(5)));
        }
        ASSERT_EQ(generic.WritePort(eraseFrame.data(), static_cast<uint32_t>(eraseFrame.size()), 1000),
                  static_cast<int>(eraseFrame.size()));
        ASSERT_TRUE(sim->waitRequests(MH_CMD_FORMAT, 1, std::chrono::seconds(5)));
        EXPECT_EQ(sim->earlyRequests(), c.early);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RomSweepThreaded, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SweepRow>& info) { return RowName(info.param); });

}  // namespace
