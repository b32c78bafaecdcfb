/*
 * Tests the MegaHunt ROM handshake and frame receiver. ClassifyChip and IsEfusedStage are tested
 * as plain functions. The rest run through the RomLineTest fixture, where the station generic
 * talks over a pty to a ROM chip simulator started by StartSim. Each threaded test reads the
 * progress records gathered in records. Simulator faults (dropped, late, slow or never-sent
 * replies) and stop flags drive Connect through its time-outs, its confirmation limit and its
 * cancel paths. Tests that run several cases reset sim and clear records first, so each case sees
 * only its own handshake.
 */
#include "protocols/mega_hunt.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/mh_chips.h"
#include "tests/protocols/line_wait.h"
#include "tests/protocols/rom_fixture.h"

namespace {

using namespace std::chrono_literals;

// Classification ignores letter case, and "MH1902A1", "1903BV11", "1902" and the empty string all
// yield CHIP_MH1902. The eFuse flag is pinned by exact stages per type. MH1902S and MH1902T count
// stage 3 but not 4, and MH1903S counts 4 but not 3. For CHIP_MH1902, stages 4, 5 and 0x7F count,
// while 3, 0 and 0x80 do not.
TEST(MegaHuntClassify, IdentifiersAndStages) {
    struct Case {
        const char* id;
        ChipType type;
        uint8_t stage;
        bool efused;
    };
    const Case cases[] = {
        {"1902SA10", CHIP_MH1902S, 3, true},  {"1902SA10", CHIP_MH1902S, 4, false},
        {"1902sa10", CHIP_MH1902S, 3, true},  {"1902TB21", CHIP_MH1902T, 3, true},
        {"1902TB21", CHIP_MH1902T, 4, false}, {"1903SV10", CHIP_MH1903S, 4, true},
        {"1903SV10", CHIP_MH1903S, 3, false}, {"2101cV01", CHIP_MH2101C, 4, true},
        {"2101CV01", CHIP_MH2101C, 5, false}, {"1913BV02", CHIP_MH1913B, 4, true},
        {"1913BV02", CHIP_MH1913B, 0, false}, {"1903BV11", CHIP_MH1902, 4, true},
        {"1903BV11", CHIP_MH1902, 0x7F, true}, {"1903BV11", CHIP_MH1902, 0x80, false},
        {"1903BV11", CHIP_MH1902, 3, false},  {"MH1902A1", CHIP_MH1902, 5, true},
        {"1902", CHIP_MH1902, 0, false},      {"", CHIP_MH1902, 0, false},
    };
    for (const auto& c : cases) {
        // All cases share one test, so each failure is tagged with its identifier and stage.
        SCOPED_TRACE(testing::Message() << c.id << " stage " << int(c.stage));
        EXPECT_EQ(ClassifyChip(c.id), c.type);
        EXPECT_EQ(IsEfusedStage(c.type, c.stage), c.efused);
    }
}

class MegaHuntThreaded : public RomLineTest {};

TEST_F(MegaHuntThreaded, ReceiverOverTheLine) {
    // A good frame with a two-byte payload, and a second frame whose byte 5 is flipped after Build
    // so the receiver must reject it.
    const Bytes good = MhFrame::Build(MH_SYNC, MH_REPLY_ACK, Bytes{0x28, 7}.data(), 2);
    Bytes bad = MhFrame::Build(MH_SYNC, MH_REPLY_ACK, Bytes{1, 2, 3}.data(), 3);
    bad[5] ^= 0xFF;
    ASSERT_TRUE(sim::FakeSysroot::writeAll(unit.master, good.data(), good.size()));
    // The whole frame must reach the station's end of the pty first, so the zero time-out below
    // fails for its own reason and not because bytes are still in flight.
    ASSERT_TRUE(WaitUntilReceived(generic, int(good.size())));

    // A zero time-out reads nothing: the frame is still there for the next receive.
    EXPECT_FALSE(generic.ReceivePacket(0));
    // m_rxBuf holds the frame from its first byte, so the whole built frame, not just the payload,
    // must compare equal.
    ASSERT_TRUE(generic.ReceivePacket(1000));
    EXPECT_EQ(Bytes(generic.m_rxBuf, generic.m_rxBuf + good.size()), good);

    // A bad frame followed by a good one: the good one.
    Bytes both = bad;
    both.insert(both.end(), good.begin(), good.end());
    // The bad and good frames arrive in one write; the receiver must throw away the bad one and
    // return the good one after it.
    ASSERT_TRUE(sim::FakeSysroot::writeAll(unit.master, both.data(), both.size()));
    ASSERT_TRUE(generic.ReceivePacket(1000));
    EXPECT_EQ(Bytes(generic.m_rxBuf, generic.m_rxBuf + good.size()), good);

    // Nothing on the line: false once the time-out passed.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(generic.ReceivePacket(100));
    // The receiver waits out the full 100 ms on an empty line instead of giving up early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

// Each case starts a fresh simulator with its identifier and stage; confirmStage, when set, is the
// stage the old MH1902 sends back in its confirmation reply.
TEST_F(MegaHuntThreaded, HandshakeForEveryIdentifierAndStage) {
    struct Case {
        sim::RomChip chip;
        const char* id;
        uint8_t stage;
        std::optional<uint8_t> confirmStage;
        ChipType type;
        bool efused;
    };
    const Case cases[] = {
        {sim::RomChip::MH1902S, "1902SA10", 3, {}, CHIP_MH1902S, true},
        {sim::RomChip::MH1902S, "1902sA10", 2, {}, CHIP_MH1902S, false},
        {sim::RomChip::MH1902T, "1902TB21", 3, {}, CHIP_MH1902T, true},
        {sim::RomChip::MH1902T, "1902TB21", 4, {}, CHIP_MH1902T, false},
        {sim::RomChip::MH1903S, "1903SV10", 4, {}, CHIP_MH1903S, true},
        {sim::RomChip::MH1903S, "1903SV10", 0, {}, CHIP_MH1903S, false},
        {sim::RomChip::MH1903B, "1903BV11", 4, {}, CHIP_MH1902, true},
        {sim::RomChip::MH1903B, "1903BV11", 0x80, {}, CHIP_MH1902, false},
        {sim::RomChip::MH2101C, "2101CV01", 4, {}, CHIP_MH2101C, true},
        {sim::RomChip::MH2101C, "2101CV01", 1, {}, CHIP_MH2101C, false},
        {sim::RomChip::MH1913B, "1913BV02", 4, {}, CHIP_MH1913B, true},
        {sim::RomChip::MH1913B, "1913BV02", 3, {}, CHIP_MH1913B, false},
        // The old MH1902 repeats the stage in its confirmation, which can set the eFuse flag.
        {sim::RomChip::MH1902, "MH1902A1", 1, uint8_t{1}, CHIP_MH1902, false},
        {sim::RomChip::MH1902, "MH1902A1", 1, uint8_t{4}, CHIP_MH1902, true},
        {sim::RomChip::MH1902, "MH1902A1", 6, uint8_t{2}, CHIP_MH1902, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " stage " << int(c.stage));
        auto config = sim::DefaultRomConfig(c.chip);
        config.identifier = c.id;
        config.stage = c.stage;
        config.confirmStage = c.confirmStage;
        // Dropping the previous simulator and clearing records keeps each case's checks to its own
        // handshake.
        sim.reset();
        StartSim(config);
        records.clear();
        // A 30 s overall limit, and 500 ms to wait for the reply to each wake-up.
        ASSERT_TRUE(generic.Connect(30000, 500));
        // Waiting, identified (again for each attempt whose confirmation came too late on a busy machine),
        // connected.
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records.front(), (ProgressRecord{DL_STATE_WAITING, DL_STEP_RUNNING, 0, ""}));
        // However many attempts it took, every record between the first and the last must be the
        // identified one at 50% with this identifier.
        for (size_t i = 1; i + 1 < records.size(); ++i)
            EXPECT_EQ(records[i], (ProgressRecord{DL_STATE_CONNECTING, DL_STEP_RUNNING, 50, c.id}));
        EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CONNECTED, DL_STEP_RUNNING, 100, ""}));
        EXPECT_EQ(generic.GetChipType(), c.type);
        EXPECT_EQ(generic.IsEfused(), c.efused);
        EXPECT_EQ(std::string(generic.GetSnVerHead()) + generic.GetSnVerTail(), c.id);
        // For CHIP_MH1902, m_nSnStage holds the confirmation's stage when one was sent, otherwise
        // the wake-up's.
        if (c.type == CHIP_MH1902) {
            EXPECT_EQ(generic.m_nSnStage, c.confirmStage.value_or(c.stage));
        }
        // The chip object takes the connection state.
        CMH1902S chip(&generic);
        // CopyConnectState carries the chip type, the eFuse flag and the notify window from
        // generic into the chip object.
        chip.CopyConnectState(&generic);
        EXPECT_EQ(chip.GetChipType(), c.type);
        EXPECT_EQ(chip.IsEfused(), c.efused);
        EXPECT_EQ(chip.m_hNotifyWnd, window);
    }
}

// With -1 as the overall limit, the first record is already the identified one at 50%, with no
// waiting record before it. Three dropped wake-ups plus the answered one make at least four
// wake-up requests.
TEST_F(MegaHuntThreaded, NoOverallLimitSendsNoWaitingRecord) {
    StartSim(sim::RomChip::MH1903S);
    sim->addFault({sim::kRomWake, sim::RomFaultKind::Drop, 0x81, {}, 0, 3});  // three wake-ups go unanswered
    ASSERT_TRUE(generic.Connect(-1, 500));
    EXPECT_EQ(records.front(), (ProgressRecord{DL_STATE_CONNECTING, DL_STEP_RUNNING, 50, "1903SV10"}));
    EXPECT_GE(sim->requests(sim::kRomWake).size(), 4u);
}

TEST_F(MegaHuntThreaded, SilentLineTimesOut) {
    const auto t0 = std::chrono::steady_clock::now();
    // A 300 ms overall limit with 20 ms per attempt, and no simulator answering; the call must end
    // well within 5 s, after one waiting record and one time-out record.
    EXPECT_FALSE(generic.Connect(300, 20));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_WAITING, DL_STEP_RUNNING, 0, ""},
                                                {DL_STATE_WAITING, DL_STEP_TIMEOUT, 0, ""}}));
    // The wake-up pattern went out on every attempt.
    const Bytes sent = sim::FakeSysroot::drain(unit.master, 50);
    ASSERT_GE(sent.size(), 64u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 32), [] {
        Bytes w(16, 0xF8);
        w.insert(w.end(), 16, 0x7F);
        return w;
    }());
}

TEST_F(MegaHuntThreaded, ConfirmationLimitAfterAWakeUpReply) {
    // Confirmations never come, both with no overall limit and with 60 s. In both cases
    // m_nConfirmLimitMs of 300 ms must end Connect far sooner than 5 s.
    for (int total : {-1, 60000}) {
        SCOPED_TRACE(total);
        sim.reset();
        StartSim(sim::RomChip::MH1902T);
        // A count of -1 makes the drop apply to every confirmation, not just the first.
        sim->addFault({sim::kRomConfirm, sim::RomFaultKind::Drop, 0x81, {}, 0, -1});
        generic.m_nConfirmLimitMs = 300;
        records.clear();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(generic.Connect(total, 50));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_WAITING, DL_STEP_TIMEOUT, 0, ""}));
        // Only with an overall limit does a waiting record come first, as in
        // NoOverallLimitSendsNoWaitingRecord.
        EXPECT_EQ(records.front().state, total == -1 ? DL_STATE_CONNECTING : DL_STATE_WAITING);
        EXPECT_GE(RecordsOf(DL_STATE_CONNECTING).size(), 2u);  // the chip answered several wake-ups
        EXPECT_TRUE(RecordsOf(DL_STATE_CONNECTED).empty());
    }
}

// A newer chip whose first confirmation was lost or came after its window connects at its next attempt, even on
// a line that never falls quiet: nothing left over from its handshake can pass for an acknowledgement, so the
// first request need not wait for quiet.
TEST_F(MegaHuntThreaded, NewerChipConnectsAfterAMissedConfirmationOnANoisyLine) {
    const sim::RomChip chips[] = {sim::RomChip::MH1902S, sim::RomChip::MH1902T, sim::RomChip::MH1903S,
                                  sim::RomChip::MH1903B, sim::RomChip::MH2101C, sim::RomChip::MH1913B};
    // Each fault hits the first confirmation only: one drops it, the other sends it 60 ms late.
    const sim::RomFault faults[] = {{sim::kRomConfirm, sim::RomFaultKind::Drop, 0, {}, 0, 1, 0, 0, 1},
                                    {sim::kRomConfirm, sim::RomFaultKind::Late, 0, {}, 60, 1, 0, 0, 1}};
    for (sim::RomChip chip : chips) {
        for (const sim::RomFault& fault : faults) {
            SCOPED_TRACE(testing::Message() << "chip " << static_cast<int>(chip) << " fault "
                                            << static_cast<int>(fault.kind));
            sim.reset();
            StartSim(chip);
            sim->addFault(fault);
            std::atomic<bool> done{false};
            // A zero byte goes out every 20 ms for the whole of Connect, so the line never falls
            // quiet. done is set and the thread joined before any check, since the lambda uses
            // sim.
            std::thread noise([&] {
                while (!done) {
                    sim->writeRaw({0x00});
                    std::this_thread::sleep_for(20ms);
                }
            });
            generic.m_nConfirmLimitMs = 2500;
            records.clear();
            const bool connected = generic.Connect(30000, 50);
            done = true;
            noise.join();
            EXPECT_TRUE(connected) << testing::PrintToString(records);
            EXPECT_GE(RecordsOf(DL_STATE_CONNECTING).size(), 2u);  // the first attempt went unconfirmed
        }
    }
}

TEST_F(MegaHuntThreaded, CancelDuringTheAttempts) {
    std::thread stopper([this] {
        // Once the wake-up pattern is on the line the handshake has begun (it clears a stop set before it).
        pollfd p{unit.master, POLLIN, 0};
        ::poll(&p, 1, 10000);
        generic.m_bCancel = 1;
    });
    // No simulator is started and there is no overall limit, so only the stop ends Connect. It
    // must leave a single cancel record and reset m_bCancel to 0.
    EXPECT_FALSE(generic.Connect(-1, 20));
    stopper.join();
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}}));
    EXPECT_EQ(generic.m_bCancel.load(), 0);
}

TEST_F(MegaHuntThreaded, EarlierStopsOfTheDeviceAndOfTheJob) {
    StartSim(sim::RomChip::MH1903S);
    // A device stop that came before the handshake is cleared by it.
    generic.m_bCancel = 1;
    EXPECT_TRUE(generic.Connect(30000, 500));

    // The job's stop request stays set and ends the handshake at once.
    std::atomic<bool> jobStop{true};
    generic.m_pJobStop = &jobStop;
    records.clear();
    EXPECT_FALSE(generic.Connect(-1, 50));
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}}));
    // jobStop is a local, so the pointer is cleared before it goes out of scope and the fixture's
    // station is not left pointing at it.
    generic.m_pJobStop = nullptr;
}

TEST_F(MegaHuntThreaded, ClosedPortConnectsNothing) {
    generic.ClosePort();
    // With the port closed, Connect fails before it sends even the waiting record.
    EXPECT_FALSE(generic.Connect(1000, 20));
    EXPECT_TRUE(records.empty());
}

TEST_F(MegaHuntThreaded, ChipObjectsShareTheOwnersPort) {
    // A chip object built with an owner uses the owner's port; one built with nullptr is its own
    // owner.
    CMH1902S chip(&generic);
    CMegaHunt alone(nullptr);
    EXPECT_EQ(alone.m_pPortOwner, &alone);
    // The chip's own m_serialPort stays closed, yet IsOpen answers for the owner's port.
    EXPECT_FALSE(chip.m_serialPort.IsOpen());
    EXPECT_TRUE(chip.IsOpen());
    const Bytes hello = {1, 2, 3, 0xAA};
    // Bytes written through the chip come out at the pty's far end, and bytes put there are read
    // back through it.
    EXPECT_EQ(chip.WritePort(hello.data(), 4, 1000), 4);
    Bytes got(4);
    ASSERT_TRUE(sim::FakeSysroot::readExact(unit.master, got.data(), 4, 1000));
    EXPECT_EQ(got, hello);
    ASSERT_TRUE(sim::FakeSysroot::writeAll(unit.master, hello.data(), 4));
    uint8_t buf[4] = {};
    EXPECT_EQ(chip.ReadPort(buf, 4, 1000), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), hello);
    // Closing through the chip closes generic's port too.
    EXPECT_TRUE(chip.ClosePort());
    EXPECT_FALSE(generic.IsOpen());
}

}  // namespace
