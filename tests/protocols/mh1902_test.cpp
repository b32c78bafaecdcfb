/*
 * Tests CMH1902, the loader for the old MH1902 ROM. First come the serial-number bytes and
 * parameter block it builds, then whole downloads against the simulated chip. Mh1902Threaded
 * connects a fresh simulator at a chosen stage and records dialog boxes instead of showing them.
 * Each test then checks what the simulator saw (flash, erases, requests) and the progress records.
 * Faults built with F make one request fail with an error, a bad frame or no reply; each case then
 * checks the record the download ends on.
 */
#include "protocols/mh1902.h"

#include <gtest/gtest.h>

#include "platform/dialogs.h"
#include "tests/protocols/line_wait.h"
#include "tests/protocols/rom_fixture.h"

namespace {

// Joins byte strings in order, to build expected frames.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The four bytes of v, lowest first: 0x01008100 gives 00 81 00 01.
Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Each time field is written as its decimal digits read as hex. Hour 14 gives 0x14, tm_year 126
// gives 0x26, and tm_mon 2 gives 0x03 since the month counts from 1. Next come the address's four
// bytes, highest first, then the six MAC bytes.
TEST(Mh1902SnParam, SerialNumberBytes) {
    SnSource src;
    src.time.tm_year = 126;  // 2026
    src.time.tm_mon = 2;
    src.time.tm_mday = 5;
    src.time.tm_hour = 14;
    src.time.tm_min = 7;
    src.time.tm_sec = 9;
    src.address = 0xC0A80114;  // 192.168.1.20
    src.mac = std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint8_t out[16];
    ASSERT_TRUE(CMH1902::GenSNParam(src, out));
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{0x26, 0x03, 0x05, 0x14, 0x07, 0x09, 0xC0, 0xA8, 0x01, 0x14, 0x00, 0x11, 0x22,
                                           0x33, 0x44, 0x55}));

    src.mac.reset();  // no adapter: the last 6 bytes stay 0
    ASSERT_TRUE(CMH1902::GenSNParam(src, out));
    EXPECT_EQ(Bytes(out + 10, out + 16), Bytes(6, 0));
    EXPECT_EQ(out[9], 0x14);

    src.address.reset();  // the host name failed: all 16 bytes 0
    EXPECT_FALSE(CMH1902::GenSNParam(src, out));
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));

    // This machine: whatever it has, a failure leaves zeros.
    if (!CMH1902::GenSNParam(out)) {
        EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));
    }
}

// SetNoKey gives two bytes: the stage and 0x00.
TEST(Mh1902SnParam, BlockForms) {
    SnParamBlock block;
    block.SetStage(4);
    block.SetNoKey();
    EXPECT_EQ(block.length, 2u);
    EXPECT_EQ(Bytes(block.bytes.begin(), block.bytes.begin() + 2), (Bytes{0x04, 0x00}));

    const uint8_t sn[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const RsaPublicKey key = KnownKey();
    ASSERT_TRUE(block.SetKey(sn, key));
    // For a 2048-bit key the block is 2 + 16 + 4 + 2 + 2 + 256 + 8 = 290 bytes. That is the stage
    // and 0x55, the serial number, four and two fixed bytes, two bytes that change with key size,
    // the modulus, and the exponent's last 8 bytes.
    EXPECT_EQ(block.length, 290u);
    const Bytes expected = Cat({{0x04, 0x55},
                                Bytes(sn, sn + 16),
                                {0x32, 0x00, 0x00, 0xC0},
                                {0x00, 0x00},
                                {0x01, 0x00},
                                Bytes(key.modulus.begin(), key.modulus.begin() + 256),
                                {0, 0, 0, 0, 0, 0x01, 0x00, 0x01}});
    EXPECT_EQ(Bytes(block.bytes.begin(), block.bytes.begin() + 290), expected);

    // A 4096-bit key: 26 header bytes with 0x01 0x80 at offset 24, the 512-byte modulus, the
    // exponent's last 8 bytes, then 512 zeros, so 26 + 512 + 8 + 512 = 1058.
    RsaPublicKey big;
    big.bits = 4096;
    for (size_t i = 0; i < 512; ++i)
        big.modulus[i] = static_cast<uint8_t>(i * 7 + 1);
    big.exponent[511] = 3;
    ASSERT_TRUE(block.SetKey(sn, big));
    EXPECT_EQ(block.length, 1058u);
    EXPECT_EQ(block.bytes[24], 0x01);
    EXPECT_EQ(block.bytes[25], 0x80);
    EXPECT_EQ(Bytes(block.bytes.begin() + 26, block.bytes.begin() + 26 + 512), Bytes(big.modulus.begin(), big.modulus.end()));
    EXPECT_EQ(Bytes(block.bytes.begin() + 538, block.bytes.begin() + 546), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(Bytes(block.bytes.begin() + 546, block.bytes.end()), Bytes(512, 0));

    RsaPublicKey odd = KnownKey();
    odd.bits = 1024;
    // A 1024-bit key is refused.
    EXPECT_FALSE(block.SetKey(sn, odd));
}

class Mh1902Threaded : public RomLineTest {
protected:
    // The recording presenter catches dialog boxes so a test can check them and nothing waits for
    // a user; TearDown removes it before the base fixture ends.
    void SetUp() override {
        RomLineTest::SetUp();
        presenter = std::make_shared<platform::RecordingDialogPresenter>();
        platform::setDialogPresenter(presenter);
    }
    void TearDown() override {
        platform::setDialogPresenter(nullptr);
        RomLineTest::TearDown();
    }

    // A connected old MH1902 with this stage in both the wake-up and the confirmation reply.
    void Connect(uint8_t stage) {
        auto config = sim::DefaultRomConfig(sim::RomChip::MH1902);
        config.stage = stage;
        config.confirmStage = stage;
        // Each call replaces the simulator, so one test can connect more than once.
        sim.reset();
        StartSim(config);
        ASSERT_TRUE(ConnectInto(chip));
    }

    // Built with generic as owner, chip shares generic's port.
    CMH1902 chip{&generic};
    std::shared_ptr<platform::RecordingDialogPresenter> presenter;
};

TEST_F(Mh1902Threaded, DownloadWithoutKeyInBlocksOf256Bytes) {
    Connect(4);  // eFused: no key even with the RSA item enabled
    ASSERT_TRUE(chip.IsEfused());
    chip.m_bRsaEnabled = 1;
    const Bytes image = RandomBytes(600, 21);
    chip.m_bootInfo = HexImage(0x01008000, image);
    ASSERT_TRUE(chip.Download(-1)) << chip.m_szError;

    EXPECT_EQ(sim->flash(0x01008000, 600), image);
    // Without a key, the serial-number block is only the stage and 0x00.
    EXPECT_EQ(sim->snParam(), (Bytes{0x04, 0x00}));
    // The parameter block: the header's first 297 bytes (the HEX header's own map erases everything).
    EXPECT_EQ(sim->fileParam(), Bytes(chip.m_bootInfo.header.begin(), chip.m_bootInfo.header.begin() + 297));
    // The 600 bytes go out as blocks of 256, 256 and 88, at 0x01008000, 0x01008100 and 0x01008200.
    // Each block's data is Le32(2), then the address, then the image bytes.
    const auto blocks = sim->requests(0x35);
    ASSERT_EQ(blocks.size(), 3u);
    const size_t sizes[] = {256, 256, 88};
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t at = 0x01008000 + static_cast<uint32_t>(i * 256);
        EXPECT_EQ(blocks[i].data,
                  Cat({Le32(0x00000002), Le32(at), Bytes(image.begin() + static_cast<ptrdiff_t>(i * 256),
                                                         image.begin() + static_cast<ptrdiff_t>(i * 256 + sizes[i]))}));
    }
    // State 5 ends at 100 with no 0% record, while 7 and 9 start at 0. Progress 42 and 85 are
    // 256/600 and 512/600 of the image, rounded down.
    EXPECT_EQ(records, (std::vector<ProgressRecord>{{5, 1, 100, ""},
                                                {7, 0, 0, ""},
                                                {7, 1, 100, ""},
                                                {9, 0, 0, ""},
                                                {9, 0, 42, ""},
                                                {9, 0, 85, ""},
                                                {9, 0, 100, ""},
                                                {9, 1, 100, ""}}));
    // No frame the station sent was malformed.
    EXPECT_EQ(sim->badFrames(), 0u);
}

TEST_F(Mh1902Threaded, KeyGoesInTheSerialNumberBlockAndTheMapErasesTheImagePages) {
    Connect(1);
    ASSERT_FALSE(chip.IsEfused());
    chip.m_bRsaEnabled = 1;
    const RsaPublicKey key = KnownKey();
    chip.SetRsaKey(&key);
    const Bytes image = RandomBytes(0x2800, 22);
    chip.m_bootInfo = FormBImage(0x01000000, image, 0x80);
    ASSERT_TRUE(chip.Download(-1)) << chip.m_szError;

    EXPECT_EQ(sim->flash(0x01000000, 0x2800), image);
    // The key block holds stage 1 and 0x55, then the same bytes as in BlockForms from offset 18
    // on.
    const Bytes sn = sim->snParam();
    ASSERT_EQ(sn.size(), 290u);
    EXPECT_EQ(sn[0], 1);
    EXPECT_EQ(sn[1], 0x55);
    EXPECT_EQ(Bytes(sn.begin() + 18, sn.begin() + 26), (Bytes{0x32, 0x00, 0x00, 0xC0, 0, 0, 1, 0}));
    EXPECT_EQ(Bytes(sn.begin() + 26, sn.begin() + 282), Bytes(key.modulus.begin(), key.modulus.begin() + 256));
    // Bits 0-2 for the three pages of the image, on top of the header's own bit 7.
    const Bytes param = sim->fileParam();
    // The image's bits 0-2 are set on top of the header's 0x80, giving 0x87, and the four erases
    // follow those four bits. The last erase is at 0x01007000, base plus 7 × 0x1000; pages of that
    // size numbered 0-2 hold the 0x2800-byte image.
    EXPECT_EQ(param[1], 0x87);
    EXPECT_EQ(Bytes(param.begin() + 2, param.begin() + 33), Bytes(31, 0));
    ASSERT_EQ(sim->erases().size(), 4u);
    EXPECT_EQ(sim->erases()[3].address, 0x01007000u);

    // With the format flag the whole map is set.
    Connect(1);
    chip.m_bFormat = 1;
    chip.SetRsaKey(nullptr);
    chip.m_bRsaEnabled = 0;
    chip.m_bootInfo = FormBImage(0x01000000, image, 0x00);
    ASSERT_TRUE(chip.Download(-1));
    const Bytes whole = sim->fileParam();
    EXPECT_EQ(Bytes(whole.begin() + 1, whole.begin() + 33), Bytes(32, 0xFF));
    EXPECT_EQ(sim->snParam(), (Bytes{0x01, 0x00}));
}

// With RSA enabled and no key, Download shows one information box and fails before it sends any
// request or record.
TEST_F(Mh1902Threaded, NoKeyShowsTheBoxAndSendsNothing) {
    Connect(0);
    chip.m_bRsaEnabled = 1;
    chip.SetRsaKey(nullptr);
    chip.m_bootInfo = HexImage(0x01000000, RandomBytes(100, 1));
    const size_t before = sim->requests().size();
    EXPECT_FALSE(chip.Download(-1));
    ASSERT_EQ(presenter->callCount(), 1u);
    const auto call = presenter->calls()[0];
    EXPECT_EQ(call.box.text, "请选择公钥文件!");
    EXPECT_EQ(call.box.caption, "提示");
    EXPECT_EQ(call.box.type, platform::MB_OK | platform::MB_ICONINFORMATION);
    EXPECT_EQ(sim->requests().size(), before);
    EXPECT_TRUE(records.empty());
}

// The image runs from 0x010FF000 to 0x01100000. Download rejects it before any block goes out, and
// no failure record follows the 0% download record.
TEST_F(Mh1902Threaded, ImageAcrossTheFlashEndFailsWithoutARecord) {
    Connect(0);
    chip.m_bootInfo = HexImage(0x010FF000, RandomBytes(0x1000, 2));
    EXPECT_FALSE(chip.Download(-1));
    EXPECT_STREQ(chip.m_szError, "文件跨越了Flash边界或文件太大!");
    EXPECT_TRUE(sim->requests(0x35).empty());
    EXPECT_EQ(records.back(), (ProgressRecord{9, 0, 0, ""}));
}

// A fault on request match that fires once, after skip matching requests have passed, with no
// delay; code defaults to 0x29.
sim::RomFault F(int match, sim::RomFaultKind kind, Bytes data = {}, int skip = 0, uint8_t code = 0x29) {
    return sim::RomFault{match, kind, code, std::move(data), 0, 1, skip};
}

TEST_F(Mh1902Threaded, ErrorRepliesAndTimeOuts) {
    using K = sim::RomFaultKind;
    struct Case {
        const char* name;
        sim::RomFault fault;
        ProgressRecord last;
    };
    // Each case ends at the step its fault hits: 0x33 faults in state 5, 0x34 faults in state 7,
    // and block and verification faults in state 9 at the progress reached. Error codes show in
    // hex in the text, and code 05 34 from 0x34 has a text of its own. The block time-out reports
    // result 2 with its own text, where the other time-outs report 3 with "Timeout!".
    const Case cases[] = {
        {"sn error", F(0x33, K::Error, {0x00, 0x00, 0x01, 0x33}), {5, 2, 50, "写SN参数失败, 错误00000133!"}},
        {"sn time-out", F(0x33, K::Drop), {5, 3, 50, "Timeout!"}},
        {"signed check", F(0x34, K::Error, {0x05, 0x34}), {7, 2, 50, "签名验证错误或已签名机器不能下非签名Boot,0534!"}},
        {"param error", F(0x34, K::Error, {0x01, 0x9A}), {7, 2, 50, "格式化参数失败, 返回错误代码为019A!"}},
        {"param time-out", F(0x34, K::Corrupt), {7, 3, 50, "Timeout!"}},
        {"block error", F(0x35, K::Error, {0xDE, 0xAD, 0xBE, 0xEF}, 1), {9, 2, 85, "错误码DEADBEEF!"}},
        {"block time-out", F(0x35, K::Never), {9, 2, 42, "下载超时！"}},
        {"verification error", F(sim::kRomVerify, K::Error, {0x00, 0x00, 0x00, 0x5A}), {9, 2, 100, "文件校验失败, 错误代码0000005A!"}},
        {"verification time-out", F(sim::kRomVerify, K::Drop), {9, 3, 100, "Timeout!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connecting per case gives each fault a fresh simulator.
        Connect(0);
        chip.m_bootInfo = HexImage(0x01000000, RandomBytes(600, 3));
        sim->addFault(c.fault);
        EXPECT_FALSE(chip.Download(-1));
        EXPECT_EQ(records.back(), c.last);
        // m_szError is compared only for failures outside DL_STATE_FORMAT.
        if (c.last.result == DL_STEP_FAIL && c.last.state != DL_STATE_FORMAT) {
            EXPECT_STREQ(chip.m_szError, c.last.text.c_str());
        }
    }
}

TEST_F(Mh1902Threaded, StopDuringTheImageWriteEndsBeforeTheNextBlock) {
    Connect(0);
    chip.m_bootInfo = HexImage(0x01000000, RandomBytes(0x800, 4));
    // The first download record with progress above 0 comes after the first block, so the stop is
    // seen before the second block is sent.
    onRecord = [this](const ProgressRecord& r) {
        if (r.state == DL_STATE_DOWNLOAD && r.progress > 0)
            chip.m_bCancel = 1;
    };
    EXPECT_FALSE(chip.Download(-1));
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}));
    EXPECT_EQ(sim->requests(0x35).size(), 1u);
}


TEST_F(Mh1902Threaded, LateRepliesNeverPassWithABlockMissing) {
    // Wake-up replies 10-30 ms late (the handshake waits 20 ms for each), every request taken 20-40 ms late: what
    // the handshake leaves on the line must not pass for the serial-number block's reply, and the verification
    // reply is the loader's own. Either the download fails, or at its pass the whole image is in the flash.
    int passes = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto config = sim::DefaultRomConfig(sim::RomChip::MH1902);
        config.confirmStage = 0;
        sim.reset();
        StartSim(config);
        sim->addFault({sim::kRomWake, sim::RomFaultKind::Slow, 0, {}, 10, -1, 0, 30});
        sim->addFault({sim::kRomAny, sim::RomFaultKind::Slow, 0, {}, 20, -1, 0, 40});
        // A late reply misses its 20-ms window more often on a loaded machine; each miss only costs another wake-up.
        if (!generic.Connect(10000, 20))
            continue;
        // The handshake ran on generic, so its state is copied into chip before the download.
        chip.CopyConnectState(&generic);
        const Bytes image = RandomBytes(0x700, 50 + static_cast<uint32_t>(round));
        chip.m_bootInfo = FormBImage(0x01000000, image, 0x00);
        if (chip.Download(-1)) {
            ++passes;
            EXPECT_EQ(sim->flash(0x01000000, static_cast<uint32_t>(image.size())), image);
            // 0x700 bytes is 1792, seven 256-byte blocks, so a pass must show seven block
            // requests.
            EXPECT_EQ(sim->requests(0x35).size(), 7u);
        }
    }
    // How many rounds connected and passed depends on the machine's load (a 20-ms reply window); what must hold is
    // that no pass ever comes with a block missing. A reply left on the line is tested without timing below.
    std::printf("late replies: %d of 4 rounds passed\n", passes);
}

TEST_F(Mh1902Threaded, AReplyLeftOnTheLineIsNotTakenForTheNextOne) {
    Connect(0);
    // The loader's success reply waits on the line where no reply is awaited: the loader is a reply ahead of the
    // station. The step fails without sending its request.
    const Bytes stale = MhFrame::Build(MH_SYNC_OLD, MH_RESULT_OK, nullptr, 0);
    sim->writeRaw(stale);
    // The stale frame must already sit in the station's input when WriteSNParam starts, so the
    // failure comes from a waiting reply and not from timing.
    ASSERT_TRUE(WaitUntilReceived(generic, static_cast<int>(stale.size())));
    EXPECT_FALSE(chip.WriteSNParam());
    // The step fails at 50% with "Late reply!", and no 0x33 request reaches the simulator.
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 50, "Late reply!"}));
    EXPECT_TRUE(sim->requests(0x33).empty());
}

}  // namespace
