#include "protocols/mh_chips.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "protocols/sha256.h"
#include "tests/protocols/line_wait.h"
#include "tests/protocols/rom_fixture.h"

namespace {

Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Modulus(const RsaPublicKey& k) { return Bytes(k.modulus.begin(), k.modulus.begin() + 256); }
Bytes Exponent8() { return {0, 0, 0, 0, 0, 0x01, 0x00, 0x01}; }

TEST(MhKeyBlocks, BothLayoutsFromAKnownKey) {
    const RsaPublicKey key = KnownKey();

    const Bytes headA = Cat({Modulus(key), Exponent8()});
    uint8_t digest[32];
    sha256_context ctx;
    sha256_starts(&ctx);
    const Bytes head1902S = Cat({headA, {0x35, 0x25, 0x25, 0x00, 0xFF, 0x08}});
    sha256_update(&ctx, head1902S.data(), 264);
    sha256_finish(&ctx, digest);
    const Bytes expected1902S = Cat({head1902S, Bytes(16, 0), Bytes(digest, digest + 32), Bytes(16, 0)});
    const auto a = RsaKeyBlockA::Build(key, RsaKeyBlockA::kClass1902S, true);
    EXPECT_EQ(Bytes(a.bytes.begin(), a.bytes.end()), expected1902S);

    const Bytes expected1913B = Cat({headA, {0, 0, 0, 0, 0, 0x08}, Bytes(16 + 32 + 16, 0)});
    const auto a13 = RsaKeyBlockA::Build(key, RsaKeyBlockA::kClassOther, false);
    EXPECT_EQ(Bytes(a13.bytes.begin(), a13.bytes.end()), expected1913B);

    const Bytes expectedB = Cat({{0x10, 0x80, 0x80, 0x80, 0xAD, 0x8E, 0xDB, 0x36, 0x20, 0x19, 0x08, 0x08, 0x00, 0x00,
                                  0x00, 0x02},
                                 {100, 0, 0, 0},
                                 {0, 0, 0, 0},
                                 Exponent8(),
                                 Modulus(key),
                                 {0x00, 0x00, 0x55, 0x55},
                                 Bytes(32, 0)});
    const auto b = RsaKeyBlockB::Build(key);
    EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.end()), expectedB);
}

TEST(MhEraseRange, PagesFromTheFlashBase) {
    struct Case {
        uint32_t address, length;
        bool whole;
        uint32_t wholeUnit;
        bool ok;
        uint32_t count, unit;
    };
    const Case cases[] = {
        {0x01000000, 0x5000, false, 0, true, 5, 0x1000},
        {0x01001000, 0x1800, false, 0, true, 3, 0x1000},
        {0x01000000, 1, false, 0, true, 1, 0x1000},
        {0x01000000, 0x5000, true, 0x10000, true, 0xFFFFFFFF, 0x10000},
        {0x00FFF000, 0x2000, false, 0, false, 0, 0},   // below the flash base: no wrap to a mass erase
        {0xFFFFFFFF, 0, false, 0, false, 0, 0},        // the empty HEX image
        {0x01000000, 0, true, 0, false, 0, 0},
        {0xFFFFF000, 0x2000, false, 0, true, 0xFF000 + 1, 0x1000},  // 64-bit: no rounding wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.length);
        BootInfo info;
        info.address = c.address;
        info.length = c.length;
        uint32_t count = 0, unit = 0;
        ASSERT_EQ(MhEraseRange(info, c.whole, c.wholeUnit, count, unit), c.ok);
        if (c.ok) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(unit, c.unit);
        }
    }
}

// One newer family: its simulated chip, its downloader and what differs between them.
struct Family {
    const char* name;
    sim::RomChip chip;
    char imageByte;                  // image byte 0x20 of a HEX image the family takes
    std::function<std::unique_ptr<CMH1902S>(CMegaHunt*)> make;
    uint32_t wholeUnit;
    bool readsFlashId;
    uint8_t keyCmd;
    uint8_t efusedStage;
};

const Family kFamilies[] = {
    {"CMH1902S", sim::RomChip::MH1902S, 'S', [](CMegaHunt* o) { return std::make_unique<CMH1902S>(o); }, 0, true,
     0x14, 3},
    {"CMH1902T", sim::RomChip::MH1902T, 'T', [](CMegaHunt* o) { return std::make_unique<CMH1902T>(o); }, 0x1000,
     false, 0x14, 3},
    {"CMH1903S", sim::RomChip::MH1903S, '3', [](CMegaHunt* o) { return std::make_unique<CMH1903S>(o); }, 0, false,
     0x12, 4},
    {"CMH1903Uart", sim::RomChip::MH1903B, '3', [](CMegaHunt* o) { return std::make_unique<CMH1903Uart>(o); }, 0,
     false, 0x12, 4},
    {"CMH2101Uart", sim::RomChip::MH2101C, '3', [](CMegaHunt* o) { return std::make_unique<CMH2101Uart>(o); }, 0x1000,
     false, 0x12, 4},
    {"CMH1913B", sim::RomChip::MH1913B, '3', [](CMegaHunt* o) { return std::make_unique<CMH1913B>(o); }, 0x10000,
     false, 0x14, 4},
};

class MhChipsThreaded : public RomLineTest {
protected:
    // A fresh simulated chip of the family, connected, and its downloader with the connection state.
    std::unique_ptr<CMH1902S> Connected(const Family& f, uint8_t stage = 0) {
        auto config = sim::DefaultRomConfig(f.chip);
        config.stage = stage;
        sim.reset();
        StartSim(config);
        auto chip = f.make(&generic);
        EXPECT_TRUE(ConnectInto(*chip));
        return chip;
    }

    static Bytes KeyBlockOf(const Family& f) {
        const RsaPublicKey key = KnownKey();
        if (f.keyCmd == 0x12) {
            const auto b = RsaKeyBlockB::Build(key);
            return Bytes(b.bytes.begin(), b.bytes.end());
        }
        const bool is1902S = f.chip == sim::RomChip::MH1902S;
        const auto a = RsaKeyBlockA::Build(key, is1902S ? RsaKeyBlockA::kClass1902S : RsaKeyBlockA::kClassOther,
                                           f.chip != sim::RomChip::MH1913B);
        return Bytes(a.bytes.begin(), a.bytes.end());
    }

    // The download records of an image of `length` bytes written in 4096-byte blocks.
    static std::vector<ProgressRecord> WriteRecords(uint32_t length) {
        std::vector<ProgressRecord> out = {{DL_STATE_DOWNLOAD, DL_STEP_RUNNING, 0, ""}};
        for (uint32_t off = 0; off < length; off += 4096)
            out.push_back({DL_STATE_DOWNLOAD, DL_STEP_RUNNING, static_cast<int>(uint64_t(off) * 100 / length), ""});
        out.push_back({DL_STATE_DOWNLOAD, DL_STEP_PASS, 100, ""});
        return out;
    }
};

TEST_F(MhChipsThreaded, WholeDownloadOfEveryFamilyLeavesExactlyTheImage) {
    const uint32_t address = 0x01001000;
    for (const auto& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const Bytes image = FamilyBytes(0x507B, f.imageByte, 7);
        auto chip = Connected(f);
        chip->m_bootInfo = HexImage(address, image);
        ASSERT_TRUE(chip->Download(60000)) << chip->m_szError;

        EXPECT_EQ(sim->flash(address, static_cast<uint32_t>(image.size())), image);
        // Pages from the flash base up to the end of the image were erased, nothing else was touched.
        ASSERT_EQ(sim->erases().size(), 1u);
        EXPECT_EQ(sim->erases()[0].address, 0x01000000u);
        EXPECT_EQ(sim->erases()[0].length, 7u * 0x1000);
        EXPECT_TRUE(sim->flashUntouchedOutside(0x01000000, 7 * 0x1000, sim->config().oldFlashFill));
        EXPECT_EQ(sim->requests(0x22)[0].data, Cat({Le32(0), Le32(7), Le32(0x1000)}));
        // A HEX image: no key, the 92-byte parameter block.
        EXPECT_TRUE(sim->injectedKey().empty());
        EXPECT_EQ(sim->fileParam(), Bytes(chip->m_bootInfo.param.begin(), chip->m_bootInfo.param.begin() + 92));

        std::vector<ProgressRecord> expected;
        if (f.readsFlashId)
            expected.push_back({DL_STATE_READ_FLASH_ID, DL_STEP_PASS, 100, ""});
        expected.push_back({DL_STATE_WRITE_PARAM, DL_STEP_PASS, 100, ""});
        expected.push_back({DL_STATE_FORMAT, DL_STEP_RUNNING, 0, ""});
        expected.push_back({DL_STATE_FORMAT, DL_STEP_PASS, 100, ""});
        for (const auto& r : WriteRecords(static_cast<uint32_t>(image.size())))
            expected.push_back(r);
        EXPECT_EQ(records, expected);
    }
}

TEST_F(MhChipsThreaded, SignedImageInjectsTheKeyOnlyIntoChipsWithoutEFuses) {
    const Bytes image = RandomBytes(0x1800, 11);
    for (const auto& f : kFamilies) {
        for (bool efused : {false, true}) {
            SCOPED_TRACE(testing::Message() << f.name << (efused ? " eFused" : ""));
            auto chip = Connected(f, efused ? f.efusedStage : 0);
            ASSERT_EQ(chip->IsEfused(), efused);
            chip->m_bootInfo = SignedImage(0x01000000, image);
            const RsaPublicKey key = KnownKey();
            chip->SetRsaKey(&key);
            chip->m_bFormat = 1;
            g_bRsaLoaded = 1;
            const bool passed = chip->Download(-1);
            g_bRsaLoaded = 0;
            ASSERT_TRUE(passed) << chip->m_szError;

            EXPECT_EQ(sim->flash(0x01000000, static_cast<uint32_t>(image.size())), image);
            // The whole flash was erased with the family's unit (the chip refuses any other).
            EXPECT_EQ(sim->requests(0x22)[0].data, Cat({Le32(0), Le32(0xFFFFFFFF), Le32(f.wholeUnit)}));
            EXPECT_EQ(sim->fileParam(), Bytes(chip->m_bootInfo.param.begin(), chip->m_bootInfo.param.begin() + 260));
            if (efused) {
                EXPECT_TRUE(sim->injectedKey().empty());
                EXPECT_TRUE(RecordsOf(DL_STATE_INJECT_RSA).empty());
            } else {
                EXPECT_EQ(sim->keyCommand(), f.keyCmd);
                EXPECT_EQ(sim->injectedKey(), KeyBlockOf(f));
                EXPECT_EQ(RecordsOf(DL_STATE_INJECT_RSA),
                          (std::vector<ProgressRecord>{{DL_STATE_INJECT_RSA, DL_STEP_PASS, 100, ""}}));
                // The key goes in before the parameter block.
                const auto reqs = sim->requests();
                const auto key = std::find_if(reqs.begin(), reqs.end(), [&](auto& r) { return r.cmd == f.keyCmd; });
                const auto param = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.cmd == 0x20; });
                EXPECT_LT(key - reqs.begin(), param - reqs.begin());
            }
        }
    }
}

TEST_F(MhChipsThreaded, SignedBootWithoutAUsableKeyWritesNothing) {
    RsaPublicKey big = KnownKey();
    big.bits = 4096;
    const RsaPublicKey known = KnownKey();
    struct Case {
        const char* name;
        const RsaPublicKey* key;
        int loaded;
    };
    const Case keyCases[] = {
        {"no key, flag set", nullptr, 1},   // the process flag alone does not make a key
        {"4096-bit key", &big, 1},
        {"key, but the last key file failed to load", &known, 0},
    };
    for (const auto& k : keyCases) {
        for (const auto& f : {kFamilies[0], kFamilies[2]}) {
            SCOPED_TRACE(testing::Message() << f.name << ": " << k.name);
            auto chip = Connected(f);
            chip->m_bootInfo = SignedImage(0x01000000, RandomBytes(100, 3));
            g_bRsaLoaded = k.loaded;
            chip->SetRsaKey(k.key);
            EXPECT_FALSE(chip->Download(-1));
            g_bRsaLoaded = 0;
            EXPECT_EQ(chip->GetErrorMsg(), "Signed boot but RSA is not loaded!");
            std::vector<ProgressRecord> expected;
            if (f.readsFlashId)
                expected.push_back({DL_STATE_READ_FLASH_ID, DL_STEP_PASS, 100, ""});
            expected.push_back({DL_STATE_INJECT_RSA, DL_STEP_FAIL, 0, "Signed boot but RSA is not loaded!"});
            EXPECT_EQ(records, expected);
            for (int cmd : {0x12, 0x14, 0x20, 0x21, 0x22})
                EXPECT_TRUE(sim->requests(cmd).empty()) << cmd;
        }
    }
}

TEST_F(MhChipsThreaded, BlocksOf4096Bytes) {
    const Bytes image = FamilyBytes(4097, '3', 5);
    auto chip = Connected(kFamilies[2]);
    chip->m_bootInfo = HexImage(0x01000000, image);
    ASSERT_TRUE(chip->Download(-1));
    const auto writes = sim->requests(0x21);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, Cat({Le32(0x01000000), Bytes(image.begin(), image.begin() + 4096)}));
    EXPECT_EQ(writes[1].data, Cat({Le32(0x01001000), Bytes(image.begin() + 4096, image.end())}));
    EXPECT_EQ(RecordsOf(DL_STATE_DOWNLOAD), WriteRecords(4097));
    EXPECT_EQ(RecordsOf(DL_STATE_DOWNLOAD)[2].progress, 99);
    // Partial erase of a two-page example: count 2 pages.
    EXPECT_EQ(sim->requests(0x22)[0].data, Cat({Le32(0), Le32(2), Le32(0x1000)}));
}

sim::RomFault F(int match, sim::RomFaultKind kind, uint8_t code = 0x81, Bytes data = {}, uint32_t delayMs = 0,
                int count = 1, int skip = 0) {
    return sim::RomFault{match, kind, code, std::move(data), delayMs, count, skip};
}

TEST_F(MhChipsThreaded, ErrorRepliesAndTimeOuts) {
    const Bytes err = {0x11, 0x22, 0x33, 0x44};
    struct Case {
        const char* name;
        size_t family;
        bool isSigned;
        sim::RomFault fault;
        std::vector<ProgressRecord> tail;  // the last records
        const char* error;            // m_szError afterwards ("" = not checked)
    };
    using K = sim::RomFaultKind;
    const Case cases[] = {
        {"flash ID error", 0, false, F(0x23, K::Error, 0x81, err), {{4, 2, 100, ""}}, "ReadFlashID Fail! Error Code: 00332211!"},
        {"flash ID time-out", 0, false, F(0x23, K::Drop), {{4, 3, 100, "Timeout!"}}, ""},
        {"param error", 0, false, F(0x20, K::Error, 0x81, err), {{5, 2, 100, ""}}, "WriteFileParam Fail, Error Code: 00332211!"},
        {"param time-out", 3, false, F(0x20, K::Never), {{5, 3, 100, "Timeout!"}}, ""},
        {"format error", 4, false, F(0x22, K::Error, 0x81, err), {{7, 0, 0, ""}, {7, 2, 0, "Error Code: 00332211"}},
         "Format Fail! Error Code: 00332211!"},
        {"format time-out", 5, false, F(0x22, K::Drop), {{7, 0, 0, ""}, {7, 3, 0, "Timeout!"}}, ""},
        {"key error 1902S", 0, true, F(0x14, K::Error, 0x81, err), {{6, 2, 100, ""}},
         "WriteFileParam Fail, Error Code: 00332211!"},
        {"key time-out 1903S", 2, true, F(0x12, K::Corrupt), {{6, 3, 100, "Timeout!"}}, ""},
        {"key error 1903Uart", 3, true, F(0x12, K::Error, 0x81, err),
         {{6, 2, 100, "WriteFileParam Fail, Error Code: 00332211!"}}, ""},
        {"key result 0x29 1903Uart", 3, true, F(0x12, K::Error, 0x80, {0x29, 0x01, 0x02, 0x03}),
         {{6, 2, 100, "Download Error, Error Code: 29010203!"}}, ""},
        {"key result 0x29 2101", 4, true, F(0x12, K::Error, 0x80, {0x29, 0, 0, 0}),
         {{6, 2, 100, "Download Error, Error Code: 29000000!"}}, ""},
        // An acknowledgement carries the result 0x28: an 0x80 reply without it answers no command.
        {"key 0x80 without 0x28 is no acknowledgement for 1903S", 2, true, F(0x12, K::Error, 0x80, {0x29, 0, 0, 0}),
         {{6, 3, 100, "Timeout!"}}, ""},
        {"block error", 0, false, F(0x21, K::Error, 0x81, {0xDE, 0xAD, 0xBE, 0xEF}, 0, 1, 1), {{9, 2, 48, ""}},
         "Download Error, Error Code: DEADBEEF!"},
        {"block reply lost", 1, false, F(0x21, K::Drop, 0x81, {}, 0, 1, 1), {{9, 2, 48, ""}}, ""},
        {"block reply corrupt", 2, false, F(0x21, K::Corrupt), {{9, 2, 0, ""}}, ""},
        {"block reply late", 5, false, F(0x21, K::Late, 0x81, {}, 1500), {{9, 2, 0, ""}}, ""},
        {"block reply a little late", 5, false, F(0x21, K::Late, 0x81, {}, 300), {{9, 1, 100, ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Family& f = kFamilies[c.family];
        auto chip = Connected(f);
        chip->m_nFormatWaitMs = 1500;
        const Bytes image = FamilyBytes(0x2100, f.imageByte, 9);
        chip->m_bootInfo = c.isSigned ? SignedImage(0x01000000, image) : HexImage(0x01000000, image);
        const RsaPublicKey key = KnownKey();
        chip->SetRsaKey(&key);
        sim->addFault(c.fault);
        const bool expectPass = c.tail.back().result == DL_STEP_PASS;
        g_bRsaLoaded = 1;
        EXPECT_EQ(chip->Download(-1), expectPass);
        g_bRsaLoaded = 0;
        ASSERT_GE(records.size(), c.tail.size());
        EXPECT_EQ(std::vector<ProgressRecord>(records.end() - static_cast<ptrdiff_t>(c.tail.size()), records.end()), c.tail);
        if (*c.error) {
            EXPECT_STREQ(chip->m_szError, c.error);
        }
        // Nothing is retried.
        if (!expectPass && c.fault.match != 0x21) {
            EXPECT_EQ(sim->requests(c.fault.match).size(), 1u);
            EXPECT_TRUE(sim->requests(0x21).empty());
        }
    }
}

TEST_F(MhChipsThreaded, LocalChecksSendNothing) {
    // An image for another family.
    auto chip = Connected(kFamilies[0]);
    chip->m_bootInfo = HexImage(0x01000000, FamilyBytes(0x100, 'T', 1));
    EXPECT_FALSE(chip->Download(-1));
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 100, "File Type Error!"}));
    EXPECT_TRUE(sim->requests(0x20).empty());

    // An image below the flash base, and an empty one: no erase request at all, whatever the format flag.
    for (uint8_t format : {0, 1}) {
        for (uint32_t address : {0x00800000u, 0x01000000u}) {
            SCOPED_TRACE(testing::Message() << std::hex << address << " format " << int(format));
            auto c2 = Connected(kFamilies[2]);
            c2->m_bFormat = format;
            c2->m_bootInfo = address == 0x01000000 ? HexImage(address, {}) : HexImage(address, FamilyBytes(0x40, '3', 2));
            EXPECT_FALSE(c2->Download(-1));
            EXPECT_EQ(RecordsOf(DL_STATE_FORMAT), (std::vector<ProgressRecord>{{7, 0, 0, ""}, {7, 2, 0, ""}}));
            EXPECT_TRUE(sim->requests(0x22).empty());
            EXPECT_TRUE(sim->requests(0x21).empty());
        }
    }
}

TEST_F(MhChipsThreaded, MH1902TReportsEraseProgress) {
    auto chip = Connected(kFamilies[1]);
    chip->m_bootInfo = HexImage(0x01000000, FamilyBytes(0x100, 'T', 1));
    sim->addFault(F(0x22, sim::RomFaultKind::Late, 0x81, {}, 2300));
    ASSERT_TRUE(chip->Download(-1));
    const auto format = RecordsOf(DL_STATE_FORMAT);
    ASSERT_GE(format.size(), 4u);
    EXPECT_EQ(format.front(), (ProgressRecord{7, 0, 0, ""}));
    EXPECT_EQ(format.back(), (ProgressRecord{7, 1, 100, ""}));
    for (size_t i = 1; i + 1 < format.size(); ++i) {
        EXPECT_EQ(format[i].result, DL_STEP_RUNNING);
        EXPECT_GT(format[i].progress, format[i - 1].progress);  // elapsed x 100 / 25000
        EXPECT_LT(format[i].progress, 20);
    }

    // With no reply at all the wait ends at its limit.
    auto c2 = Connected(kFamilies[1]);
    c2->m_nFormatWaitMs = 2500;
    c2->m_bootInfo = HexImage(0x01000000, FamilyBytes(0x100, 'T', 1));
    sim->addFault(F(0x22, sim::RomFaultKind::Never));
    EXPECT_FALSE(c2->Download(-1));
    const auto f2 = RecordsOf(DL_STATE_FORMAT);
    EXPECT_EQ(f2.back(), (ProgressRecord{7, 3, 0, "Timeout!"}));
    EXPECT_EQ(f2.size(), 4u);  // start, two progress records (about 40 and 80), time-out
}

TEST_F(MhChipsThreaded, StopDuringTheImageWriteEndsBeforeTheNextBlock) {
    for (bool jobStop : {false, true}) {
        SCOPED_TRACE(jobStop ? "job stop" : "device stop");
        auto chip = Connected(kFamilies[2]);
        std::atomic<bool> stop{false};
        chip->m_pJobStop = &stop;
        chip->m_bootInfo = HexImage(0x01000000, FamilyBytes(0x3000, '3', 4));
        // A stop from another thread as soon as the first block is acknowledged.
        sim->addFault(F(0x21, sim::RomFaultKind::Late, 0x81, {}, 200));
        std::thread stopper([&] {
            ASSERT_TRUE(sim->waitRequests(1, std::chrono::seconds(5)));
            while (sim->requests(0x21).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (jobStop)
                stop = true;
            else
                chip->m_bCancel = 1;
        });
        EXPECT_FALSE(chip->Download(-1));
        stopper.join();
        EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_CANCEL, DL_STEP_RUNNING, 0, ""}));
        EXPECT_EQ(sim->requests(0x21).size(), 1u);
        EXPECT_EQ(chip->m_bCancel.load(), 0);
        chip->m_pJobStop = nullptr;
    }
}

TEST_F(MhChipsThreaded, AJobStopEndsTheEraseWaitOfASilentChip) {
    auto chip = Connected(kFamilies[2]);
    chip->m_nFormatWaitMs = 30000;   // the real wait
    std::atomic<bool> stop{false};
    chip->m_pJobStop = &stop;
    chip->m_bootInfo = HexImage(0x01000000, FamilyBytes(0x3000, '3', 4));
    sim->addFault(F(0x22, sim::RomFaultKind::Never));
    std::thread stopper([&] {
        while (sim->requests(0x22).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(chip->Download(-1));
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(sim->requests(0x21).empty()) << "nothing written after the stop";
    chip->m_pJobStop = nullptr;
}

}  // namespace

namespace {

// A chip that answers late: wake-up replies 10-30 ms late (the handshake waits 20 ms for each, as the job does for
// most chips), the confirmation as given, and every request taken 20-40 ms late (busy: it reads nothing
// meanwhile). Whatever the handshake leaves on the line must not pass for a later reply: the download either
// fails, or passes with every block in the flash at the moment it reports the pass.
struct LateCase {
    const char* name;
    uint32_t confirmFromMs, confirmToMs;
};

}  // namespace

TEST_F(MhChipsThreaded, LateRepliesNeverPassWithABlockMissing) {
    const LateCase cases[] = {{"late wake-up replies", 0, 0}, {"late wake-up replies and confirmation", 30, 30}};
    const Family& f = kFamilies[2];   // CMH1903S: every reply of its download is 0x80
    const uint32_t address = 0x01000000;
    int passes = 0;
    for (const LateCase& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            sim.reset();
            StartSim(f.chip);
            sim->addFault({sim::kRomWake, sim::RomFaultKind::Slow, 0, {}, 10, -1, 0, 30});
            if (c.confirmToMs)
                sim->addFault({sim::kRomConfirm, sim::RomFaultKind::Slow, 0, {}, c.confirmFromMs, -1, 0, c.confirmToMs});
            sim->addFault({sim::kRomAny, sim::RomFaultKind::Slow, 0, {}, 20, -1, 0, 40});
            auto chip = f.make(&generic);
            // Late wake-up replies only cost more wake-ups: a generous limit lets the handshake through also under a
            // sanitizer on a loaded machine. A confirmation later than its window never connects.
            if (!generic.Connect(c.confirmToMs ? 2000 : 10000, 20))
                continue;   // a chip this late may not connect at all: that is a failure, never a false pass
            chip->CopyConnectState(&generic);
            const Bytes image = FamilyBytes(5 * 4096 - 100, f.imageByte, 30 + round);
            chip->m_bootInfo = HexImage(address, image);
            if (chip->Download(60000)) {
                ++passes;
                // At the moment of the pass every block is in the flash.
                EXPECT_EQ(sim->flash(address, static_cast<uint32_t>(image.size())), image);
                EXPECT_EQ(sim->requests(0x21).size(), 5u);
            }
        }
    }
    // How many rounds connected and passed depends on the machine's load (a 20-ms reply window); what must hold is
    // that no pass ever comes with a block missing. A reply left on the line is tested without timing below.
    std::printf("late replies: %d of 6 rounds passed\n", passes);
}

TEST_F(MhChipsThreaded, AReplyLeftOnTheLineIsNotTakenForTheNextOne) {
    auto chip = Connected(kFamilies[2]);
    chip->m_bootInfo = HexImage(0x01000000, FamilyBytes(0x100, '3', 40));
    // A success reply waits on the line where no reply is awaited: the loader is a reply ahead of the station.
    // The step fails without sending its request.
    const Bytes stale = MhFrame::Build(MH_SYNC, MH_REPLY_ACK, Bytes{0x28}.data(), 1);
    sim->writeRaw(stale);
    ASSERT_TRUE(WaitUntilReceived(generic, static_cast<int>(stale.size())));
    EXPECT_FALSE(chip->WriteFileParam());
    EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_WRITE_PARAM, DL_STEP_FAIL, 100, "Late reply!"}));
    EXPECT_TRUE(sim->requests(0x20).empty());
}

TEST_F(MhChipsThreaded, TheSimulatorTakesOnlyTrafficAtTheSpeedItExpects) {
    StartSim(sim::RomChip::MH1903S);
    sim->expectBaud(460800);   // the port is open at 115200
    EXPECT_FALSE(generic.Connect(300, 20));
    EXPECT_GT(sim->wrongSpeedBytes(), 0u);
    EXPECT_TRUE(sim->requests(sim::kRomWake).empty());
    sim->expectBaud(115200);
    EXPECT_TRUE(generic.Connect(30000, 500));
}

TEST_F(MhChipsThreaded, AHungUpLineEndsEveryWaitWithOneRecord) {
    StartSim(sim::RomChip::MH1903S);
    CMH1903S chip(&generic);
    ASSERT_TRUE(ConnectInto(chip));
    sim.reset();
    root.remove(unit);   // unplugged: the line hangs up
    records.clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(generic.Connect(-1, 20));   // without a limit: would never end on a spinning port
    EXPECT_FALSE(chip.ReceivePacket(5000));
    chip.m_bootInfo = HexImage(0x01000000, FamilyBytes(0x100, '3', 41));
    EXPECT_FALSE(chip.Download(60000));
    // Well below the 5-s wait: the waits end at the failure instead of spinning to their time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_EQ(RecordsOf(DL_STATE_OPENPORT).size(), 1u);
    EXPECT_TRUE(generic.PortFailed());
}
