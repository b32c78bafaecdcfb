/*
 * Drives the station-side boot-loader client `boot` against a simulated loader `sim` on a serial
 * line and checks its results, error texts and progress `records` against what the simulator saw.
 * The simulator records each request (frame, command bytes, sub-command, sequence, address), the
 * images it assembled, and format and eFuse writes. Faults injected into it (drops, delays, late
 * answers, corruption, refusing statuses) exercise polling, retries and stops. A rule that recurs:
 * after a request whose reply wait ended unanswered, the next request is preceded by a
 * device-information request that proves the line is in step, and that debt ends with the port
 * session.
 */
#include "protocols/sp_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kit/loger.h"
#include "protocols/sha256.h"
#include "tests/kit/scoped_work_dir.h"
#include "tests/protocols/line_wait.h"
#include "tests/protocols/sp_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::SpFault;
using sim::SpFaultKind;
using sim::SpMatch;

// Second command byte of the connect poll, which is sent with first byte 0x6C.
constexpr uint8_t kConnect = 0x0A;

// Builds a fault match on two command bytes with -1 in the third field, the form used here for the
// commands that are not download sub-commands.
SpMatch Command(uint8_t cmd1, uint8_t cmd2) { return SpMatch{cmd1, cmd2, -1}; }

class SpBootThreaded : public SpLineTest {
protected:
    // The fixture's set-up runs first, so `boot` and `sim` exist before the time-out is changed.
    void SetUp() override
    {
        SpLineTest::SetUp();
        boot.m_nTimeout = 300;   // short reply time-outs keep the fault tests quick
    }

    // Passes the image's own SHA-256 as the expected digest. DownloadBin takes `format` before
    // `legacy`, the reverse of this helper's parameter order, and gets false as its last argument.
    bool download(const Bytes& image, int type, const char* name = "App", bool legacy = false, bool format = false,
                  uint32_t size = 0, uint32_t addr = 0x1000)
    {
        const auto sha = Sha(image);
        return boot.DownloadBin(image.data(), uint32_t(image.size()), type, name, size, addr, sha.data(), format,
                                legacy, false);
    }
};

TEST_F(SpBootThreaded, CommandFramesByteForByte)
{
    uint8_t status = 0;
    uint8_t info[161] = {};
    uint8_t key[256] = {};
    uint8_t sha[32];
    // A digest of 0, 1, ..., 31 lets the check below find each byte by its position.
    for (int i = 0; i < 32; ++i)
        sha[i] = uint8_t(i);
    std::string efuse;
    // 256 pairs of "A5" make 512 hex characters, which become 256 bytes of 0xA5.
    for (int i = 0; i < 256; ++i)
        efuse += "A5";
    uint8_t block[2048];
    std::memset(block, 0x11, sizeof block);

    ASSERT_TRUE(boot.ConnectBoot(&status, 5));
    // ConnectBoot leaves the reply time-out at 5000 ms (as the connect tests check), so it is
    // lowered again.
    boot.m_nTimeout = 300;
    ASSERT_EQ(boot.ReadDeviceInfo(info), 2);
    ASSERT_TRUE(boot.ReadAppPubKey(key));
    ASSERT_TRUE(boot.WriteEfuse(efuse.c_str(), 512));
    ASSERT_TRUE(boot.DownloadBinSetChecksumStart());
    ASSERT_TRUE(boot.DownloadBinSetBlockSize(4096));
    ASSERT_TRUE(boot.DownloadBinStart(0x00012345, SP_BIN_FONT, 1, 0));
    ASSERT_TRUE(boot.DownloadAppMid(0, block, 2048));
    EXPECT_FALSE(boot.DownloadBinSetChecksum(SP_BIN_FONT, 0x00012345, sha));   // refused (wrong digest) but framed
    ASSERT_TRUE(boot.DownloadBinEnd());

    const auto reqs = sim->requests();
    // Returns the first recorded frame with this second command byte and sub-command, or an empty
    // one if there is none.
    auto frameOf = [&](uint8_t cmd2, int sub) -> Bytes {
        for (const auto& r : reqs)
            if (r.cmd2 == cmd2 && r.sub == sub)
                return r.frame;
        return {};
    };
    EXPECT_EQ(frameOf(0x0A, -1), (Bytes{0x02, 0x00, 0x00, 0x04, 0x6C, 0x0A, 0x00, 0x00, 0x62, 0x40}));
    EXPECT_EQ(frameOf(0x01, -1), (Bytes{0x02, 0x00, 0x00, 0x04, 0x6C, 0x01, 0x00, 0x00, 0x69, 0x40}));
    EXPECT_EQ(frameOf(0x0D, -1), (Bytes{0x02, 0x00, 0x00, 0x06, 0x62, 0x0D, 0x00, 0x02, 0x04, 0x00, 0x6F, 0x40}));
    const Bytes ef = frameOf(0x05, -1);
    // The 256 eFuse bytes plus 10 bytes of framing.
    ASSERT_EQ(ef.size(), 266u);
    EXPECT_EQ(Bytes(ef.begin(), ef.begin() + 10), (Bytes{0x02, 0x00, 0x01, 0x04, 0xA1, 0x05, 0x01, 0x00, 0xA5, 0xA5}));
    EXPECT_EQ(frameOf(0xFA, SP_DL_CHECKSUM_START),
              (Bytes{0x02, 0x00, 0x00, 0x08, 0xE2, 0xFA, 0x00, 0x04, 0x00, 0x00, 0x02, 0x70, 0x66, 0x40}));
    EXPECT_EQ(frameOf(0xFA, SP_DL_SET_BLOCK_SIZE),   // 2048 whatever the argument
              (Bytes{0x02, 0x00, 0x00, 0x0A, 0xE2, 0xFA, 0x00, 0x06, 0x00, 0x00, 0x02, 0x01, 0x08, 0x00, 0x1F, 0x40}));
    EXPECT_EQ(frameOf(0xFA, SP_DL_START),   // length big-endian, then the type
              (Bytes{0x02, 0x00, 0x00, 0x0D, 0xE2, 0xFA, 0x00, 0x09, 0x00, 0x00, 0x02, 0x5A, 0x00, 0x01, 0x23, 0x45,
                     0x0A, 0x29, 0x40}));
    const Bytes data = frameOf(0xFA, SP_DL_DATA);
    // One 2048-byte block plus 14 bytes of framing.
    ASSERT_EQ(data.size(), 2062u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 13),
              (Bytes{0x02, 0x01, 0x08, 0x08, 0xE2, 0xFA, 0x08, 0x04, 0x00, 0x01, 0x02, 0x00, 0x11}));
    const Bytes sum = frameOf(0xFA, SP_DL_SET_CHECKSUM);   // type, then the length little-endian, then the digest
    ASSERT_EQ(sum.size(), 51u);
    EXPECT_EQ(Bytes(sum.begin(), sum.begin() + 18), (Bytes{0x02, 0x00, 0x00, 0x2D, 0xE2, 0xFA, 0x00, 0x29, 0x00, 0x00,
                                                           0x02, 0x71, 0x0A, 0x45, 0x23, 0x01, 0x00, 0x00}));
    // The digest starts at offset 17. Its first byte, 0, is already covered by the prefix check,
    // so offsets 18 to 48 hold the other 31 bytes.
    EXPECT_EQ(Bytes(sum.begin() + 18, sum.begin() + 49), Bytes(sha + 1, sha + 32));
    EXPECT_EQ(frameOf(0xFA, SP_DL_END),
              (Bytes{0x02, 0x00, 0x00, 0x08, 0xE2, 0xFA, 0x00, 0x04, 0x00, 0x00, 0x02, 0xA5, 0xB3, 0x40}));
}

TEST_F(SpBootThreaded, ConnectBootPollsUntilTheLoaderAnswers)
{
    // The first six connect polls get no answer.
    sim->addFault({Command(0x6C, kConnect), SpFaultKind::Drop, 0, 6});
    uint8_t status = 0;
    EXPECT_TRUE(boot.ConnectBoot(&status, 10));
    // The seventh poll is answered; on a loaded machine its answer may come after its wait, and one more poll goes.
    EXPECT_GE(sim->requests().size(), 7u);
    EXPECT_LE(sim->requests().size(), 8u);
    // ConnectBoot sets the time-out to 5000 ms, replacing the 300 ms from SetUp.
    EXPECT_EQ(boot.m_nTimeout, 5000u);
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_CONNECT_BOOT, DL_STEP_RUNNING, 0, ""},
                                              {DL_STATE_CONNECT_BOOT, DL_STEP_PASS, 100, ""}}));
}

TEST_F(SpBootThreaded, AConnectWithUnansweredPollsIsProvenInStepBeforeTheNextRequest)
{
    // Polls that went unanswered may still be answered after the connect, one answer after the other, each after
    // the loader's work time: the line is proven in step before the next request, and a request the loader refuses
    // fails on its own verdict, never on a poll's answer. A connect whose first poll was answered owes nothing.
    struct Case {
        const char* what;
        SpFault fault;
        // Whether the first request after the connect must be the line proof.
        bool proof;
    };
    const Case cases[] = {
        {"the first poll answered", {Command(0x6C, kConnect), SpFaultKind::Drop, 0, 0}, false},
        {"the first three polls unanswered", {Command(0x6C, kConnect), SpFaultKind::Drop, 0, 3}, true},
        {"the first poll answered 200 ms late by a busy loader", {Command(0x6C, kConnect), SpFaultKind::Delay, 200, 1},
         true},
        {"the first poll answered 300 ms late, the polls behind it 150 ms apart",
         {Command(0x6C, kConnect), SpFaultKind::Late, 300, 1}, true},
    };
    // Each answer from the loader comes 150 ms after its request, so answers to unanswered polls
    // can arrive after the connect has ended.
    sim->setWorkTime(std::chrono::milliseconds(150));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reopening starts a new port session, so nothing owed by the previous case carries over.
        boot.ClosePort();
        ASSERT_TRUE(boot.OpenPort(3, 460800));
        sim->clearFaults();
        sim->addFault(c.fault);
        const size_t before = sim->requests().size();
        uint8_t status = 0;
        ASSERT_TRUE(boot.ConnectBoot(&status, 10));
        sim->addFault({Download(SP_DL_SET_BLOCK_SIZE), SpFaultKind::Status, 0x02, -1});
        EXPECT_FALSE(boot.DownloadBinSetBlockSize(SP_BLOCK_SIZE));
        // Polls sent before the connect ended may reach the loader after it: the first request after the connect
        // is the first one after the polls, whenever the loader saw them.
        const std::vector<int> subs = subsSeen();
        const int poll = 0x100 + kConnect;
        // Skips the polls since `before`; the first other sub-command is either the proof (0x101,
        // the sub-command seen for the 0x6C 0x01 device-information request) or the block-size
        // request.
        const auto first = std::find_if(subs.begin() + long(before), subs.end(), [&](int s) { return s != poll; });
        ASSERT_NE(first, subs.end());
        const long polls = first - (subs.begin() + long(before));
        // On a loaded machine even an answered first poll may be answered after its wait: the station polls again
        // and rightly owes the proof. Only a connect on its one poll owes nothing.
        EXPECT_EQ(*first == 0x101, c.proof || polls > 1) << "the first request after " << polls << " polls";
        EXPECT_EQ(std::count(first, subs.end(), int(SP_DL_SET_BLOCK_SIZE)), 32);
        EXPECT_TRUE(sim->overtaken().empty());
    }
}

TEST_F(SpBootThreaded, AProofOwedEndsWithItsPortSession)
{
    // A request whose reply wait ended unanswered (here by a stop) leaves the line to be proven in step before the
    // next request. However the port session ends, the next one owes nothing: its first request goes out alone.
    boot.m_nTimeout = 60000;
    std::atomic<bool> jobStop{false};
    boot.m_pJobStop = &jobStop;
    // Drops one device-information reply and raises the job stop once the request has been seen.
    // ReadDeviceInfo then returns 0, with a reply wait ended unanswered, which leaves a proof
    // owed.
    const auto owe = [&] {
        sim->addFault({Command(0x6C, 0x01), SpFaultKind::Drop, 0, 1});
        const size_t seen = sim->requests().size();
        std::thread stopper([&] {
            sim->waitRequests(seen + 1, std::chrono::seconds(10));
            jobStop = true;
        });
        uint8_t info[SP_DEVICE_INFO_LEN] = {};
        EXPECT_EQ(boot.ReadDeviceInfo(info), 0);
        stopper.join();
        // Cleared so the next call is not stopped at once.
        jobStop = false;
    };
    const auto replug = [&] {
        // The unit is pulled while the station waits for a reply: the wait ends at the hang-up.
        sim->addFault({SpMatch::any(), SpFaultKind::Drop, 0, -1});
        const size_t seen = sim->requests().size();
        std::thread pull([&] {
            sim->waitRequests(seen + 1, std::chrono::seconds(10));
            // The simulator is released before its unit is removed from the root.
            sim.reset();
            root.remove(unit);
        });
        uint8_t info[SP_DEVICE_INFO_LEN] = {};
        EXPECT_EQ(boot.ReadDeviceInfo(info), 0);
        pull.join();
        boot.ClosePort();
        // Another unit in the same socket: the same COM number.
        unit = root.addUsbSerial({});
        sim = std::make_unique<sim::SpSim>(unit.master);
        ASSERT_TRUE(boot.OpenPort(3, 460800));
    };
    struct Case {
        const char* what;
        std::function<void()> owe;
        std::function<void()> end;
    };
    // The replug case needs no separate step to owe a proof: its own reply wait is the one that
    // ends unanswered.
    const Case cases[] = {
        {"closed and opened again", owe, [&] {
             boot.ClosePort();
             ASSERT_TRUE(boot.OpenPort(3, 460800));
         }},
        {"opened again", owe, [&] { ASSERT_TRUE(boot.OpenPort(3, 460800)); }},
        {"the unit pulled during a reply wait, the next one plugged in", [] {}, replug},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.owe();
        c.end();
        sim->clearFaults();
        const size_t before = sim->requests().size();
        int result = -1;
        // Run on a thread so the main thread can see whether the request goes out within 10 s, and
        // stop it if not.
        std::thread next([&] {
            uint8_t info[SP_DEVICE_INFO_LEN] = {};
            result = boot.ReadDeviceInfo(info);
        });
        const bool sent = sim->waitRequests(before + 1, std::chrono::seconds(10));
        if (!sent)
            jobStop = true;   // a span left over would hold the request back for a minute
        next.join();
        jobStop = false;
        EXPECT_TRUE(sent);
        // 2 is the boot result that ReadDeviceInfoResults checks for a boot loader.
        EXPECT_EQ(result, 2);
        // Exactly one request: no proof went out ahead of it.
        EXPECT_EQ(sim->requests().size(), before + 1) << "a proof carried over into the new session";
    }
    boot.m_pJobStop = nullptr;
}

TEST_F(SpBootThreaded, ConnectBootAcceptsStatus64AndSendsNoStartWithoutLimit)
{
    sim->setConnectStatus(0x64);
    uint8_t status = 0;
    // With a limit of -1, no running record at 0 is sent, only the pass record.
    EXPECT_TRUE(boot.ConnectBoot(&status, -1));
    EXPECT_EQ(status, 0x64);
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_CONNECT_BOOT, DL_STEP_PASS, 100, ""}}));
}

TEST_F(SpBootThreaded, ConnectBootTimesOutOnASilentLoader)
{
    sim->addFault({SpMatch::any(), SpFaultKind::Drop, 0, -1});
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, 1));
    EXPECT_GT(sim->requests().size(), 3u);   // polled every 50 ms
    // The time-out is restored to 5000 ms even when the connect fails.
    EXPECT_EQ(boot.m_nTimeout, 5000u);
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CONNECT_BOOT, DL_STEP_TIMEOUT, 10, ""}));
}

TEST_F(SpBootThreaded, ConnectBootEndsOnAStopWhilePolling)
{
    sim->addFault({SpMatch::any(), SpFaultKind::Drop, 0, -1});
    std::thread stopper([&] {
        sim->waitRequests(3, std::chrono::seconds(5));
        // Raised after three polls, so the stop lands while ConnectBoot is polling.
        boot.m_bCancel = 1;
    });
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, -1));
    stopper.join();
    // ConnectBoot clears the cancel flag when it honours it.
    EXPECT_EQ(boot.m_bCancel.load(), 0);
    EXPECT_EQ(boot.m_nTimeout, 5000u);
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}));
}

TEST_F(SpBootThreaded, ConnectBootEndsOnTheJobStopSetBeforeIt)
{
    std::atomic<bool> jobStop{true};
    boot.m_pJobStop = &jobStop;
    sim->addFault({SpMatch::any(), SpFaultKind::Drop, 0, -1});
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, -1));   // would poll forever if the stop were lost
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}));
    boot.m_pJobStop = nullptr;
}

TEST_F(SpBootThreaded, ConnectBootOnAClosedPortReportsThePortFailure)
{
    boot.ClosePort();
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, 1));
    // Only the port's failure record: no connect record follows it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, DL_STATE_OPENPORT);
    EXPECT_EQ(records[0].result, DL_STEP_FAIL);
}

TEST_F(SpBootThreaded, ReadDeviceInfoResults)
{
    struct Case {
        const char* what;
        std::function<void()> setup;
        int result;
        const char* text;
    };
    // 161 - 0x43 = 94 characters, from offset 0x43 to the end of the 161-byte reply.
    std::string longProgram(161 - 0x43, 'k');   // fills the reply to its end, no NUL
    // The text placed at 0x43 tells the first two cases apart: one reads as kernel (1), the other
    // as boot (2).
    const Case cases[] = {
        {"kernel", [&] { sim->setKernelInfo("MH kernel 1.2", "SN0001"); }, 1, "0x6C01指令读KERNEL设备信息成功."},
        {"boot named at 0x43", [&] { sim->setKernelInfo("sp boot 2.0", "SN0001"); }, 2, "0x6C01指令读BOOT设备信息成功."},
        {"program text up to the end", [&] { sim->setKernelInfo(longProgram, ""); }, 1, "0x6C01指令读KERNEL设备信息成功."},
        {"boot loader", [&] { sim->setBootInfo(); }, 2, "0x6C01指令读BOOT设备信息成功."},
        {"other length", [&] { sim->setDeviceInfo(Bytes(100, 1)); }, 0, "0x6C01指令读设备信息长度错误!"},
        {"refused", [&] { sim->addFault({Command(0x6C, 0x01), SpFaultKind::Status, 0x13}); }, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        uint8_t info[161] = {};
        EXPECT_EQ(boot.ReadDeviceInfo(info), c.result);
        if (c.text) {
            EXPECT_STREQ(boot.m_szSpError, c.text);
        }
        if (c.result == 1) {
            // For results of 1, byte 0x43 holds the first character of the program text: 'M' from
            // "MH kernel 1.2", 'k' from longProgram.
            EXPECT_EQ(info[0x43], uint8_t(c.what[0] == 'k' ? 'M' : 'k'));
        }
    }
}

TEST_F(SpBootThreaded, ReadAppPubKeyChecksTheDevicesLength)
{
    const Bytes full = Image(256, 7);
    uint8_t key[256 + 8];

    sim->setAppKey(full);
    std::memset(key, 0xEE, sizeof key);
    ASSERT_TRUE(boot.ReadAppPubKey(key));
    EXPECT_EQ(Bytes(key, key + 256), full);
    // Byte 256 keeps its fill value, so nothing is written past the 256-byte key.
    EXPECT_EQ(key[256], 0xEE);

    sim->setAppKey(Bytes(full.begin(), full.begin() + 128));   // a short key fills the front
    std::memset(key, 0, sizeof key);
    ASSERT_TRUE(boot.ReadAppPubKey(key));
    EXPECT_EQ(Bytes(key, key + 128), Bytes(full.begin(), full.begin() + 128));
    // The buffer was zeroed beforehand, so the check is that the bytes behind the 128-byte key are
    // still zero.
    EXPECT_EQ(Bytes(key + 128, key + 256), Bytes(128, 0));

    struct Bad {
        const char* what;
        Bytes reply;
        const char* text;
    };
    // After the type byte comes a little-endian length: 0x01, 0x02 read low byte first is 0x0201,
    // which is 513.
    Bytes tooLong{1, 0x01, 0x02};   // 513 bytes claimed
    tooLong.resize(3 + 513, 0x33);
    // 0x00, 0x01 gives 0x0100, which is 256, but only 16 bytes follow.
    Bytes lying{1, 0x00, 0x01};     // 256 claimed, 16 sent
    lying.resize(3 + 16, 0x44);
    Bytes overBuffer{1, 0x00, 0x01};
    overBuffer.resize(1100, 0x55);  // more than the 1024-byte reply buffer
    const Bad bad[] = {
        {"key longer than 256", tooLong, "ReadAppPubKey Fail type:1, len=513"},
        {"length beyond the reply", lying, "ReadAppPubKey Fail type:1, len=256"},
        {"other key type", Bytes{2, 0x00, 0x01}, "ReadAppPubKey Fail type:2, len=256"},
        {"reply over 1024 bytes", overBuffer, nullptr},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        sim->setAppKeyReply(b.reply);
        std::memset(key, 0xEE, sizeof key);
        EXPECT_FALSE(boot.ReadAppPubKey(key));
        // A refused reply copies nothing into the caller's buffer.
        EXPECT_EQ(key[0], 0xEE);
        if (b.text) {
            EXPECT_STREQ(boot.m_szSpError, b.text);
        }
    }

    sim->addFault({Command(0x62, 0x0D), SpFaultKind::Status, 0x16});
    EXPECT_FALSE(boot.ReadAppPubKey(key));
    EXPECT_STREQ(boot.m_szSpError, "ReadAppPubKey Error:0x16");
    sim->addFault({Command(0x62, 0x0D), SpFaultKind::Drop});
    EXPECT_FALSE(boot.ReadAppPubKey(key));
    // A dropped reply is reported with status 0x00.
    EXPECT_STREQ(boot.m_szSpError, "ReadAppPubKey Error:0x00");
}

TEST_F(SpBootThreaded, WriteEfuseSendsTheBytesAndAcceptsTheKnownStatuses)
{
    std::string hex;
    // The hex text of the bytes 0 to 255: 512 characters.
    for (int i = 0; i < 256; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[i >> 4];
        hex += digits[i & 15];
    }
    ASSERT_TRUE(boot.WriteEfuse(hex.c_str(), 512));
    auto fuse = sim->efuse();
    ASSERT_TRUE(fuse.has_value());
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ((*fuse)[i], i);

    // Already burnt: the loader answers 0x10, which counts as done; so does 0x14.
    EXPECT_TRUE(boot.WriteEfuse(hex.c_str(), 512));
    // The accepted status is still left in the error text.
    EXPECT_STREQ(boot.m_szSpError, "WriteEfuse:0x10");
    sim->addFault({Command(0xA1, 0x05), SpFaultKind::Status, 0x14});
    EXPECT_TRUE(boot.WriteEfuse(hex.c_str(), 512));
    sim->addFault({Command(0xA1, 0x05), SpFaultKind::Status, 0x11});
    EXPECT_FALSE(boot.WriteEfuse(hex.c_str(), 512));
    EXPECT_STREQ(boot.m_szSpError, "WriteEfuse:0x11");

    const size_t before = sim->requests().size();
    // Lengths other than 512, and a null text (reported as length 0), are refused before any
    // request is sent.
    EXPECT_FALSE(boot.WriteEfuse(hex.c_str(), 511));
    EXPECT_STREQ(boot.m_szSpError, "Kernel公钥长度错误!PubKey len:511");
    EXPECT_FALSE(boot.WriteEfuse(nullptr, 512));
    EXPECT_STREQ(boot.m_szSpError, "Kernel公钥长度错误!PubKey len:0");
    EXPECT_EQ(sim->requests().size(), before);
}

TEST_F(SpBootThreaded, WriteEfuseRefusesATextThatIsNotAllHexDigitsAndWritesNothing)
{
    struct Case {
        const char* what;
        size_t at;
        char c;
    };
    const Case cases[] = {
        {"a blank", 2, ' '}, {"a line break", 5, '\n'}, {"a letter past F", 0, 'g'},
        {"a NUL", 300, '\0'}, {"the last character", 511, 'x'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All '1' characters are valid hex, so only the replaced character is wrong; the error
        // gives its index and its byte value.
        std::string text(512, '1');
        text[c.at] = c.c;
        const size_t before = sim->requests().size();
        // The length is passed explicitly, so a NUL in the middle is checked as a character
        // instead of ending the text.
        EXPECT_FALSE(boot.WriteEfuse(text.data(), 512));
        EXPECT_EQ(sim->requests().size(), before);   // nothing reached the unit
        EXPECT_FALSE(sim->efuse().has_value());
        char want[80];
        std::snprintf(want, sizeof want, "eFuse data not hexadecimal: character %d is 0x%02X", int(c.at),
                      unsigned(uint8_t(c.c)));
        EXPECT_STREQ(boot.m_szSpError, want);
    }
    // Digits of both cases make the bytes.
    std::string mixed;
    for (int i = 0; i < 128; ++i)
        mixed += "aB";
    for (int i = 0; i < 128; ++i)
        mixed += "c9";
    ASSERT_TRUE(boot.WriteEfuse(mixed.c_str(), 512));
    // The last request's data is the decoded bytes: "aB" becomes 0xAB and "c9" becomes 0xC9.
    const Bytes sent = sim->requests().back().data;
    ASSERT_EQ(sent.size(), 256u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 128), Bytes(128, 0xAB));
    EXPECT_EQ(Bytes(sent.begin() + 128, sent.end()), Bytes(128, 0xC9));
}

TEST_F(SpBootThreaded, DownloadBinEveryImageType)
{
    struct Case {
        int type;
        const char* name;
        int state;
    };
    // Where types are shared, the name picks the progress state: SP_BIN_APP is System or App, and
    // SP_BIN_FAT is FAT, FATC or FATD. The unknown type 0x33 is reported as DL_STATE_DL_APP.
    const Case cases[] = {
        {SP_BIN_KERNEL, "Kernel", DL_STATE_DL_KERNEL}, {SP_BIN_APP, "System", DL_STATE_DL_SYSTEM},
        {SP_BIN_APP, "App", DL_STATE_DL_APP},          {SP_BIN_DRV, "DRV", DL_STATE_DL_DRV},
        {SP_BIN_FONT, "Font", DL_STATE_DL_FONT},       {SP_BIN_FAT, "FAT", DL_STATE_DL_FAT},
        {SP_BIN_FAT, "FATC", DL_STATE_DL_FATC},        {SP_BIN_FAT, "FATD", DL_STATE_DL_FATD},
        {SP_BIN_EMV, "EMV", DL_STATE_DL_EMV},          {0x33, "Other", DL_STATE_DL_APP},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        // 5000 + 777·n for n = 0 to 9 is never a multiple of 2048, so each image ends in a partial
        // block and differs from the others.
        const Bytes image = Image(5000 + 777 * n, uint32_t(n));
        ASSERT_TRUE(download(image, c.type, c.name, false, false, 0, 0x20000 + uint32_t(n)));
        // The simulator keeps images in download order, so the n-th download is at index n.
        const sim::SpImage got = sim->images().at(n);
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.bytes, image);
        EXPECT_EQ(got.binOffset, 0x20000u + n);
        EXPECT_TRUE(got.checksumGiven && got.checksumOk && got.ended);
        EXPECT_EQ(records.front(), (ProgressRecord{c.state, DL_STEP_RUNNING, 0, ""}));
        EXPECT_EQ(records.back(), (ProgressRecord{c.state, DL_STEP_PASS, 100, ""}));
        ++n;
    }
}

TEST_F(SpBootThreaded, DownloadBinOrderWithFatFormatting)
{
    const Bytes image = Image(3000);
    // A format size of 65537 is just over one 65536-byte block, so it takes two format requests.
    // The 3000-byte image takes two 2048-byte data blocks.
    ASSERT_TRUE(download(image, SP_BIN_FAT, "FAT", false, true, 65537, 0x00300000));
    EXPECT_EQ(subsSeen(), (std::vector<int>{SP_DL_SET_BIN_OFFSET, SP_DL_START, SP_DL_FORMAT_FAT, SP_DL_FORMAT_FAT,
                                            SP_DL_DATA, SP_DL_DATA, SP_DL_SET_CHECKSUM, SP_DL_END}));
    const auto reqs = sim->requests();
    EXPECT_EQ(reqs[2].seq, 0);
    EXPECT_EQ(reqs[3].seq, 1);
    EXPECT_EQ(reqs[3].address, 1);
    // Both format requests carry the download address.
    EXPECT_EQ(sim->formatOffsets(), (std::vector<uint32_t>{0x00300000, 0x00300000}));
    EXPECT_EQ(RecordsOf(DL_STATE_FORMAT_FAT),
              (std::vector<ProgressRecord>{{DL_STATE_FORMAT_FAT, DL_STEP_QUIET, 0, "Format FAT"},
                                     {DL_STATE_FORMAT_FAT, DL_STEP_QUIET, 50, "Format FAT"},
                                     {DL_STATE_FORMAT_FAT, DL_STEP_PASS, 100, "Format FAT"}}));
    EXPECT_EQ(sim->images().at(0).bytes, image);
}

TEST_F(SpBootThreaded, DownloadBin2049BytesGoesAsTwoBlocks)
{
    const Bytes image = Image(2049);
    ASSERT_TRUE(download(image, SP_BIN_KERNEL, "Kernel"));
    const auto reqs = sim->requests();
    std::vector<Bytes> blocks;
    for (const auto& r : reqs)
        if (r.sub == SP_DL_DATA)
            blocks.emplace_back(r.data.begin() + 4, r.data.end());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1][0], image[2048]);
    // The short last block is padded with zeros up to 2048 bytes.
    EXPECT_EQ(Bytes(blocks[1].begin() + 1, blocks[1].end()), Bytes(2047, 0));
    // After the first block, progress is 2048·100/2049, which truncates to 99.
    EXPECT_EQ(RecordsOf(DL_STATE_DL_KERNEL),
              (std::vector<ProgressRecord>{{DL_STATE_DL_KERNEL, DL_STEP_RUNNING, 0, ""},
                                     {DL_STATE_DL_KERNEL, DL_STEP_RUNNING, 99, ""},
                                     {DL_STATE_DL_KERNEL, DL_STEP_RUNNING, 100, ""},
                                     {DL_STATE_DL_KERNEL, DL_STEP_PASS, 100, ""}}));
    EXPECT_EQ(sim->images().at(0).bytes, image);
}

TEST_F(SpBootThreaded, Block256HasSequence0100AndAddress0)
{
    // 256 full blocks plus 10 bytes make 257 blocks, the last numbered 256.
    const Bytes image = Image(256 * 2048 + 10);
    ASSERT_TRUE(download(image, SP_BIN_FONT, "Font"));
    const auto reqs = sim->requests();
    const auto it = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.sub == SP_DL_DATA && r.seq == 256; });
    ASSERT_NE(it, reqs.end());
    EXPECT_EQ(it->address, 0x00);
    EXPECT_EQ(it->data[0], 0x01);
    EXPECT_EQ(it->data[1], 0x00);
    const auto got = sim->images().at(0);
    EXPECT_EQ(got.blocks, 257u);
    EXPECT_EQ(got.bytes, image);
}

TEST_F(SpBootThreaded, LegacyDownloadSendsNoOffsetChecksumOrSignatureCheck)
{
    const Bytes image = Image(4096 + 1);
    const auto sha = Sha(image);
    ASSERT_TRUE(boot.DownloadBin(image.data(), uint32_t(image.size()), SP_BIN_APP, "App", 0, 0x1000, sha.data(), false,
                                 true, true));
    // 4097 bytes go as three blocks, between start and end and with nothing else.
    EXPECT_EQ(subsSeen(), (std::vector<int>{SP_DL_START, SP_DL_DATA, SP_DL_DATA, SP_DL_DATA, SP_DL_END}));
    EXPECT_EQ(sim->images().at(0).bytes, image);
    EXPECT_FALSE(sim->images().at(0).binOffset.has_value());
}

TEST_F(SpBootThreaded, DownloadBinStopsBetweenBlocks)
{
    const Bytes image = Image(5 * 2048);
    // Five blocks report 20, 40 and so on, so 40 comes after the second block and the stop keeps
    // the third from being sent.
    onRecord = [&](const ProgressRecord& r) {
        if (r.state == DL_STATE_DL_APP && r.progress == 40)
            boot.m_bCancel = 1;
    };
    EXPECT_FALSE(download(image, SP_BIN_APP));
    EXPECT_EQ(sim->images().at(0).blocks, 2u);
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}));
    // The cancel flag is cleared once honoured.
    EXPECT_EQ(boot.m_bCancel.load(), 0);
}

TEST_F(SpBootThreaded, AJobStopEndsAReplyWaitOnASilentLine)
{
    // The loader stops answering data blocks; without the stop the block would wait out 3 tries of 5 s.
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::Drop, 0, -1});
    boot.m_nTimeout = 5000;   // the real reply time-out
    std::atomic<bool> jobStop{false};
    boot.m_pJobStop = &jobStop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        jobStop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(download(Image(3 * 2048), SP_BIN_APP));
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    boot.m_pJobStop = nullptr;
    // Well under the 5 s of even one unanswered try.
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(SpBootThreaded, DownloadBinRecoversFromLostCorruptAndLateReplies)
{
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::Drop, 0, 1, 1});
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::CorruptCheck, 0, 1, 2});
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::CorruptEnd, 0, 1, 3});
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::WrongAddress, 0, 1, 4});
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::Noise, 40, 1, 5});
    sim->addFault({Download(SP_DL_DATA), SpFaultKind::Delay, 450, 1, 6});   // answered during the next try
    sim->addFault({Download(SP_DL_START), SpFaultKind::Status, 0x1F, 5});
    sim->addFault({Download(SP_DL_SET_CHECKSUM), SpFaultKind::Drop, 0, 2});
    // Ten blocks less 5 bytes, so the last block is partial.
    const Bytes image = Image(10 * 2048 - 5);
    ASSERT_TRUE(download(image, SP_BIN_EMV, "EMV"));
    const auto got = sim->images().back();
    EXPECT_EQ(got.bytes, image);
    EXPECT_TRUE(got.checksumOk && got.ended);
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_DL_EMV, DL_STEP_PASS, 100, ""}));
}

TEST_F(SpBootThreaded, DownloadBinFailures)
{
    struct Case {
        const char* what;
        SpFault fault;
        size_t requests;      // requests the loader saw
        ProgressRecord last;        // the last record
    };
    const Bytes image = Image(3 * 2048);
    const Case cases[] = {
        {"bin offset refused 32 times", {Download(SP_DL_SET_BIN_OFFSET), SpFaultKind::Status, 0x02, -1}, 32,
         {DL_STATE_DL_APP, DL_STEP_TIMEOUT, 0, "DownloadBinSetBinOffset Fail!"}},
        {"start refused 32 times", {Download(SP_DL_START), SpFaultKind::Status, 0x01, -1}, 33,
         {DL_STATE_DL_APP, DL_STEP_TIMEOUT, 0, "DownloadBinStart Fail!"}},
        // A start whose reply never comes: before each try the line is proven and the bin offset set again.
        {"start never answered", {Download(SP_DL_START), SpFaultKind::Drop, 0, -1}, 32 * 2 + 31,
         {DL_STATE_DL_APP, DL_STEP_TIMEOUT, 0, "DownloadBinStart Fail!"}},
        {"a block refused 3 times", {Download(SP_DL_DATA), SpFaultKind::Status, 0x1C, 3, 1}, 2 + 1 + 3,
         {DL_STATE_DL_APP, DL_STEP_FAIL, 66, ""}},
        {"checksum refused 32 times", {Download(SP_DL_SET_CHECKSUM), SpFaultKind::Status, 0x55, -1}, 2 + 3 + 32,
         {DL_STATE_CHECKSUM, DL_STEP_FAIL, 100, ""}},
        // Each try after an unanswered one is preceded by the device information request that proves the line.
        {"end never answered", {Download(SP_DL_END), SpFaultKind::Drop, 0, -1}, 2 + 3 + 1 + 3 + 2,
         {DL_STATE_DL_APP, DL_STEP_FAIL, 100, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a port of its own: a lost reply of the one before owes nothing here.
        boot.ClosePort();
        ASSERT_TRUE(boot.OpenPort(3, 460800));
        sim->clearFaults();
        const size_t before = sim->requests().size();
        records.clear();
        sim->addFault(c.fault);
        // The image is three 2048-byte blocks.
        EXPECT_FALSE(download(image, SP_BIN_APP));
        EXPECT_EQ(sim->requests().size() - before, c.requests);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), c.last);
    }
}

TEST_F(SpBootThreaded, DownloadBinRefusesAnEmptyImageWithoutARequest)
{
    // Null data or zero length is refused before any request or progress record.
    EXPECT_FALSE(boot.DownloadBin(nullptr, 10, SP_BIN_APP, "App", 0, 0, nullptr, false, false, false));
    const uint8_t one = 1;
    EXPECT_FALSE(boot.DownloadBin(&one, 0, SP_BIN_APP, "App", 0, 0, nullptr, false, false, false));
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(SpBootThreaded, FormatFatCases)
{
    // Opens a download session, without which the loader refuses FAT blocks.
    ASSERT_TRUE(boot.DownloadBinStart(100, SP_BIN_FAT, 1, 0));

    EXPECT_FALSE(boot.FormatFAT(0, 0x1000));   // nothing to format: no record, no request
    EXPECT_TRUE(records.empty());
    // The one request is the start above.
    EXPECT_EQ(sim->requests().size(), 1u);

    EXPECT_TRUE(boot.FormatFAT(65536, 0x1000));
    EXPECT_EQ(sim->formatBlocks(), 1u);

    records.clear();
    sim->addFault({Download(SP_DL_FORMAT_FAT), SpFaultKind::Status, 0x17, 3, 1});
    // One of three blocks done when the second fails: 1·100/3 = 33, the progress in the failure
    // record.
    EXPECT_FALSE(boot.FormatFAT(3 * 65536, 0x1000));   // the second block refused three times
    EXPECT_STREQ(boot.m_szSpError, "FormatFat Error:0x17");
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_FORMAT_FAT, DL_STEP_FAIL, 33, "Format FAT"}));

    records.clear();
    const size_t before = sim->requests().size();
    sim->addFault({Download(SP_DL_FORMAT_FAT), SpFaultKind::Drop, 0, 1});
    // Unlike a refusal, a missing reply ends the format without another try.
    EXPECT_FALSE(boot.FormatFAT(65536, 0x1000));   // no reply: no further try
    EXPECT_EQ(sim->requests().size() - before, 1u);
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_FORMAT_FAT, DL_STEP_FAIL, 0, "Format FAT"}}));

    records.clear();
    // A stop raised beforehand gives only the cancel record, and the flag is cleared.
    boot.m_bCancel = 1;
    EXPECT_FALSE(boot.FormatFAT(65536, 0x1000));
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}}));
    EXPECT_EQ(boot.m_bCancel.load(), 0);
}

TEST_F(SpBootThreaded, DataAndFatBlocksTakeNoReplyLeftOnTheLine)
{
    // A success reply for the block's address already waits on the line (a late one of an earlier request); the
    // loader itself refuses the block (no download session is open). The frame is dropped and the line proven in
    // step first, so the block fails on the loader's refusals.
    struct Case {
        const char* what;
        uint8_t address;
        std::function<bool()> write;
    };
    const uint8_t block[SP_BLOCK_SIZE] = {};
    const Case cases[] = {
        {"data block", 0x01, [&] { return boot.DownloadAppMid(0, block, SP_BLOCK_SIZE); }},
        {"FAT block", 0x00, [&] { return boot.FormatFAT(65536, 0x1000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stale{0x02, c.address, 0x00, 0x05, 0xE2, 0xFA, 0x00, 0x00, 0x00, 0xE2 ^ 0xFA ^ 0x05, 0x40};
        sim->writeRaw(stale);
        // Waits until `boot` has taken in the stale frame, so it is already on the line when the
        // block is written.
        ASSERT_TRUE(WaitUntilReceived(boot, int(stale.size())));
        const size_t before = sim->requests().size();
        EXPECT_FALSE(c.write());
        const std::vector<int> subs = subsSeen();
        EXPECT_EQ(std::vector<int>(subs.begin() + long(before), subs.end()),
                  (std::vector<int>{0x101, c.address == 0 ? SP_DL_FORMAT_FAT : SP_DL_DATA,
                                    c.address == 0 ? SP_DL_FORMAT_FAT : SP_DL_DATA,
                                    c.address == 0 ? SP_DL_FORMAT_FAT : SP_DL_DATA}));   // a proof, three refusals
    }
    EXPECT_TRUE(sim->images().empty());
}

TEST_F(SpBootThreaded, ChecksumStartLeavesAStopSet)
{
    boot.m_bCancel = 1;
    EXPECT_FALSE(boot.DownloadBinSetChecksumStart());
    // Unlike the other commands, this one fails without clearing the stop.
    EXPECT_EQ(boot.m_bCancel.load(), 1);
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(SpBootThreaded, ResetToRomBootTriesTwice)
{
    EXPECT_TRUE(boot.DownloadBinStart(4096, SP_BIN_RESET_BOOT, 2, 500));
    EXPECT_EQ(sim->resetRequests(), 1u);
    sim->addFault({SpMatch::any(), SpFaultKind::Drop, 0, -1});
    EXPECT_FALSE(boot.DownloadBinStart(4096, SP_BIN_RESET_BOOT, 2, 500));
    // One request from the first call plus two unanswered tries.
    EXPECT_EQ(sim->requests().size(), 3u);
    EXPECT_EQ(std::string(boot.m_szSpError), "[COM3] DownloadAppStart Timeout!");
}

TEST_F(SpBootThreaded, DataBlockWithAFailedWriteEndsAtOnce)
{
    uint8_t block[2048] = {};
    boot.ClosePort();
    // A failed write on a closed port ends the block at once, without retries.
    EXPECT_FALSE(boot.DownloadAppMid(0, block, 2048));
    ASSERT_EQ(records.size(), 1u);   // the port's own failure record, one try only
    EXPECT_EQ(records[0].state, DL_STATE_OPENPORT);
}

TEST_F(SpBootThreaded, ALoaderThatRefusesTheConnectIsPolledAtMostEvery20Ms)
{
    sim->setConnectStatus(0x01);   // "超出次数", at once, on every poll
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, 1));
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CONNECT_BOOT, DL_STEP_TIMEOUT, 10, ""}));
    // One poll per 20 ms gives about 50 in the second; polling without a pause gives thousands.
    EXPECT_GT(sim->requests().size(), 3u);
    EXPECT_LT(sim->requests().size(), 120u);

    // A loader that answers is still taken at its first reply.
    sim->setConnectStatus(0x00);
    const size_t before = sim->requests().size();
    EXPECT_TRUE(boot.ConnectBoot(&status, 5));
    EXPECT_GE(sim->requests().size(), before + 1);
    EXPECT_LE(sim->requests().size(), before + 2);   // one more only when the answer came after its poll's wait
}

TEST_F(SpBootThreaded, AHungUpLineEndsTheWaitsWithOneRecord)
{
    // Removing the unit hangs up the line under an open port.
    sim.reset();
    root.remove(unit);   // unplugged: the line hangs up
    records.clear();
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, 5));
    EXPECT_LT(boot.ReceiveFrame(5000, 0, &status, nullptr, 0), 0);
    const Bytes image = Image(3 * 2048);
    EXPECT_FALSE(download(image, SP_BIN_APP));
    // Well below one 5-s wait: every wait ends at the failure instead of spinning to its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    // ConnectBoot, ReceiveFrame and DownloadBin together leave one port-failure record.
    EXPECT_EQ(RecordsOf(DL_STATE_OPENPORT).size(), 1u);
    EXPECT_TRUE(boot.PortFailed());
}

TEST_F(SpBootThreaded, TheSimulatorTakesOnlyTrafficAtTheSpeedItExpects)
{
    // The simulator counts traffic at any other speed as wrong-speed bytes and records no request
    // from it.
    sim->expectBaud(115200);   // the port is open at 460800
    uint8_t status = 0;
    EXPECT_FALSE(boot.ConnectBoot(&status, 1));
    EXPECT_GT(sim->wrongSpeedBytes(), 0u);
    EXPECT_TRUE(sim->requests().empty());
    sim->expectBaud(460800);
    // The same open port succeeds once the expected speed matches.
    EXPECT_TRUE(boot.ConnectBoot(&status, 5));
}

}  // namespace
