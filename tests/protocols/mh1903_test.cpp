/*
 * Tests the CMH1903 host class against a simulated chip that shows up as disk "sdb" (drive D) and
 * talks through a 512-byte command sector. The fixture builds a fake system root, a volume table
 * and an in-memory image, starts the simulator, and gathers the host's progress reports as
 * ProgressRecord values through RecordWindow. The tests cover opening and stage detection, command
 * order, flash and erase contents, key injection, refusals, time-outs, stops, the exact request
 * layout the simulator accepts, and the poll-then-clear pattern. A parameterized sweep then alters
 * one chip step at a time. Each test calls plugChip before OpenPort and closes the port before the
 * simulator is reset.
 */
#include "protocols/mh1903.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

#include "protocols/mh_key_blocks.h"
#include "tests/protocols/record_window.h"
#include "tests/sim/boot_image.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/fake_volumes.h"
#include "tests/sim/memory_folder.h"
#include "tests/sim/mh1903_disk_sim.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds a fixed 2048-bit key so that key blocks can be compared byte for byte: the modulus is the
// pattern 0xC0 ^ i, and the exponent is zero except for its last three bytes.
RsaPublicKey makeKey()
{
    RsaPublicKey key;
    key.bits = 2048;
    for (size_t i = 0; i < 256; ++i)
        key.modulus[i] = static_cast<uint8_t>(0xC0 ^ i);
    // Read big-endian, bytes 01 00 01 at the end of the exponent give 65537, the usual public
    // exponent.
    key.exponent[253] = 0x01;
    key.exponent[254] = 0x00;
    key.exponent[255] = 0x01;
    return key;
}

// Fixture for tests that drive a real CMH1903 against a simulator that answers asynchronously once
// started. Records that reach the record window collect in `records`.
class Mh1903DiskThreaded : public ::testing::Test, protected RecordWindow {
protected:
    void SetUp() override
    {
        m_oldCwd = fs::current_path();
        fs::current_path(m_root.root());   // logs land in the test's own folder
        // The volume table is a process-wide singleton, so it is emptied here and in TearDown;
        // otherwise disks from an earlier test would still map to drive letters.
        platform::VolumeTable::instance().reset();
        OpenRecordWindow();
        // Progress reports go to the record window, which is how every test below reads `records`.
        m_dev.m_hNotifyWnd = window;
        // A 2-ms poll interval and no injection delay keep each exchange fast, so the time limits
        // in the tests measure the host's waits and not its pacing.
        m_dev.m_nPollIntervalMs = 2;
        m_dev.m_nInjectDelayMs = 0;
    }

    void TearDown() override
    {
        // The port is closed before the simulator is destroyed, so the host never holds the image
        // while the simulator goes away.
        m_dev.ClosePort();
        m_sim.reset();
        fs::current_path(m_oldCwd);
        platform::VolumeTable::instance().reset();
        // g_bRsaLoaded is global and some tests set it, so it is cleared here for the next test.
        g_bRsaLoaded = 0;
    }

    // A simulated chip on the disk "sdb", which becomes drive D; its image lies in memory.
    sim::Mh1903DiskSim& plugChip(uint8_t stage)
    {
        const std::string image = m_images.path() + "/mh1903.img";
        m_sim = std::make_unique<sim::Mh1903DiskSim>(image, stage, "MH1903-TEST");
        // The simulator must already hold the image before the disk is registered and started;
        // callers that loop reset m_sim before plugging the next chip.
        m_volumes.addDisk("sdb", image);
        m_sim->start();
        return *m_sim;
    }

    sim::FakeSysroot m_root;
    // m_volumes is built from m_root.root(), so m_root must stay declared above it; members are
    // initialized in declaration order.
    sim::FakeVolumes m_volumes{m_root.root()};
    sim::MemoryFolder m_images;
    std::unique_ptr<sim::Mh1903DiskSim> m_sim;
    CMH1903 m_dev;
    fs::path m_oldCwd;
};

} // namespace

// Stage 4 reads as efused and stage 3 does not. A sector whose text does not end at byte 15 is
// refused outright.
TEST_F(Mh1903DiskThreaded, OpenAcceptsOnlyTheIdentificationSectorAndReadsTheStage)
{
    auto& chip = plugChip(4);
    ASSERT_TRUE(m_dev.OpenPort('D'));
    EXPECT_EQ(m_dev.GetChipType(), CHIP_MH1903);
    EXPECT_TRUE(m_dev.IsEfused());
    m_dev.ClosePort();

    // A hand-made identification sector: the 15-byte prefix leaves byte 15 as its NUL, and byte 20
    // carries the stage.
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), "MH1903 ROM BOOT", 15);
    sector[20] = 3;
    chip.writeSector(sector);
    ASSERT_TRUE(m_dev.OpenPort('D'));
    EXPECT_FALSE(m_dev.IsEfused());
    m_dev.ClosePort();

    sector[15] = 'X';   // the text runs on: not the chip
    chip.writeSector(sector);
    EXPECT_FALSE(m_dev.OpenPort('D'));
    EXPECT_FALSE(m_dev.IsOpen());

    EXPECT_FALSE(m_dev.OpenPort('Q'));   // no volume has that letter
}

// One chunk is enough for a 0x2345-byte image, so the expected commands are connect, parameter
// block, erase and one write-file. Records follow the states 2, 5, 7 and 9 in that order.
TEST_F(Mh1903DiskThreaded, DownloadLeavesExactlyTheImageInFlash)
{
    auto& chip = plugChip(0);
    m_dev.m_bootInfo = sim::Mh1903BootImage(0x01001000, 0x2345);
    ASSERT_TRUE(m_dev.OpenPort('D'));
    ASSERT_TRUE(m_dev.Connect('D'));
    ASSERT_TRUE(m_dev.Download(m_dev.m_bootInfo.address, 60000));

    const auto& image = m_dev.m_bootInfo.image;
    EXPECT_EQ(chip.flash(0x01001000, 0x2345), std::vector<uint8_t>(image.get(), image.get() + 0x2345));
    EXPECT_EQ(chip.flash(0x01001000 + 0x2345, 16), std::vector<uint8_t>(16, 0xFF)) << "nothing written past the image";
    ASSERT_EQ(chip.erases().size(), 1u);
    // The erase starts at page 0 of the flash base even though the image begins one page higher,
    // at 0x01001000.
    EXPECT_EQ(chip.erases()[0].start, 0u);
    EXPECT_EQ(chip.erases()[0].count, 4u);   // 0x3345 bytes above the flash base: four 4-KiB pages
    EXPECT_EQ(chip.erases()[0].unit, 4096u);
    // An unsigned image sends only the first 92 bytes of the parameter block, and no key is
    // injected.
    EXPECT_EQ(chip.paramBlock(), std::vector<uint8_t>(m_dev.m_bootInfo.param.begin(), m_dev.m_bootInfo.param.begin() + 92));
    EXPECT_TRUE(chip.injectedKey().empty());
    EXPECT_EQ(chip.commands(), (std::vector<uint8_t>{0x30, 0x20, 0x22, 0x21}));

    // The download state reports a start record and a record after the chunk's reply, both at 9/0,
    // before the closing 9/1/100.
    const std::vector<ProgressRecord> expected{
        {2, 0, 50, "MH1903-TEST"}, {5, 1, 100, ""}, {7, 0, 0, ""}, {7, 1, 100, ""},
        {9, 0, 0, ""}, {9, 0, 0, ""}, {9, 1, 100, ""},
    };
    EXPECT_EQ(records, expected);

    // After the good reply the command sector holds the prefix and zeros only.
    platform::RawVolume raw;
    // The host's handle is released first so that the drive can be opened raw and the command
    // sector read straight from the volume.
    m_dev.ClosePort();
    ASSERT_TRUE(raw.open("\\\\?\\D:"));
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(raw.read(sector.data(), 512, MH1903_CMD_SECTOR), 512);
    EXPECT_EQ(0, std::memcmp(sector.data(), "MH1903 ROM BOOT", 16));
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 16, sector.end()), std::vector<uint8_t>(496, 0));
}

// Calls DownloadFile alone for 32768, 32769 and 0 bytes, and checks both the number of write-file
// requests and the progress in the records between the first and the last.
TEST_F(Mh1903DiskThreaded, ImagesAreWrittenInChunksOf32768Bytes)
{
    struct Case {
        uint32_t length;
        int chunks;
        std::vector<int> progress;   // progress of the records after each chunk's reply
    };
    // The expected progress equals the share sent before each chunk, truncated: 0 for the first
    // chunk, then 32768*100/32769 = 99.99, which gives 99. An empty image sends no chunk but still
    // ends with 9/1/100.
    for (const Case& c : {Case{32768, 1, {0}}, Case{32769, 2, {0, 99}}, Case{0, 0, {}}}) {
        SCOPED_TRACE(c.length);
        records.clear();
        auto& chip = plugChip(0);
        m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, c.length);
        ASSERT_TRUE(m_dev.OpenPort('D'));
        EXPECT_TRUE(m_dev.DownloadFile());
        m_dev.ClosePort();
        EXPECT_EQ(chip.writeFileCount(), c.chunks);
        const auto& image = m_dev.m_bootInfo.image;
        EXPECT_EQ(chip.flash(0x01000000, c.length), std::vector<uint8_t>(image.get(), image.get() + c.length));
        std::vector<int> progress;
        // The loop skips the opening record and the final 9/1/100, so it collects only the
        // per-chunk records.
        for (size_t i = 1; i + 1 < records.size(); ++i)
            progress.push_back(records[i].progress);
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(records.back(), (ProgressRecord{9, 1, 100, ""}));
        m_sim.reset();
    }
}

// Four cases: a signed image on stage 3 gets the key; stage 4 (efused) and unsigned images pass
// without it; a signed image without a loaded key fails.
TEST_F(Mh1903DiskThreaded, KeyIsInjectedOnlyForASignedImageOnAChipWithoutEfuses)
{
    struct Case {
        uint8_t stage;
        bool isSigned;
        bool rsaLoaded;
        bool passes;
        bool injected;
    };
    const Case cases[] = {
        {3, true, true, true, true},
        {4, true, true, true, false},
        {3, false, true, true, false},
        {3, true, false, false, false},
    };
    const RsaPublicKey key = makeKey();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << int(c.stage) << " signed " << c.isSigned << " loaded " << c.rsaLoaded);
        records.clear();
        auto& chip = plugChip(c.stage);
        // Both the global flag and the key pointer are set, because the host consults both before
        // it injects.
        g_bRsaLoaded = c.rsaLoaded;
        m_dev.SetRsaKey(c.rsaLoaded ? &key : nullptr);
        m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, 1000, c.isSigned);
        ASSERT_TRUE(m_dev.OpenPort('D'));
        EXPECT_EQ(m_dev.Download(0x01000000, 60000), c.passes);
        m_dev.ClosePort();
        if (c.injected) {
            const auto block = RsaKeyBlockB::Build(key);
            EXPECT_EQ(chip.injectedKey(), std::vector<uint8_t>(block.bytes.begin(), block.bytes.end()));
            // With a key injected, the parameter block grows from 92 to 260 bytes.
            EXPECT_EQ(chip.paramBlock().size(), 260u);
        } else {
            EXPECT_TRUE(chip.injectedKey().empty());
        }
        if (!c.rsaLoaded) {
            // A missing key fails at state 6 with result 2 and this text, before any key request
            // reaches the chip.
            EXPECT_EQ(records.back(), (ProgressRecord{6, 2, 0, "Signed boot but RSA is not loaded!"}));
        }
        m_sim.reset();
    }
}

// A refused erase ends Format quickly, well inside its 30-s wait, instead of waiting for another
// reply.
TEST_F(Mh1903DiskThreaded, AnErrorReplyFailsAtOnceWithItsCode)
{
    auto& chip = plugChip(0);
    chip.failWith(0x22, 0x05);
    m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, 100);
    ASSERT_TRUE(m_dev.OpenPort('D'));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_dev.Format());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "must not wait out the 30-s limit";
    // A refusal sets this exact message; the sweep below expects the same text whatever command
    // was refused.
    EXPECT_STREQ(m_dev.m_szError, "Download Error, Error Code: 05112233!");
    // The refusal is recorded as result 3 with the text "Timeout!", the same record a wait that
    // runs out would give.
    EXPECT_EQ(records.back(), (ProgressRecord{7, 3, 0, "Timeout!"}));
}

TEST_F(Mh1903DiskThreaded, AReplyThatNeverComesTimesOut)
{
    auto& chip = plugChip(0);
    chip.neverAnswer(0x20);
    m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, 100);
    ASSERT_TRUE(m_dev.OpenPort('D'));
    EXPECT_FALSE(m_dev.WriteFileParam());
    // The parameter block's wait (1000 ms in the sweep table) runs out and leaves result 3 at
    // state 5, progress 100.
    EXPECT_EQ(records.back(), (ProgressRecord{5, 3, 100, "Timeout!"}));
}

// A start below the 0x01000000 flash base, or a zero length, makes Format fail with a single 7/2
// record and no erase request.
TEST_F(Mh1903DiskThreaded, ImagesBelowTheFlashBaseOrEmptyAreRefusedBeforeAnyErase)
{
    for (const auto& boot : {sim::Mh1903BootImage(0x00FFF000, 100), sim::Mh1903BootImage(0x01000000, 0)}) {
        records.clear();
        auto& chip = plugChip(0);
        m_dev.m_bootInfo = boot;
        ASSERT_TRUE(m_dev.OpenPort('D'));
        EXPECT_FALSE(m_dev.Format());
        m_dev.ClosePort();
        EXPECT_TRUE(chip.erases().empty());
        EXPECT_EQ(records, (std::vector<ProgressRecord>{{7, 2, 0, ""}}));
        m_sim.reset();
    }
}

TEST_F(Mh1903DiskThreaded, AStopTakesEffectBeforeTheNextChunk)
{
    auto& chip = plugChip(0);
    m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, 3 * 32768);
    ASSERT_TRUE(m_dev.OpenPort('D'));
    // The hook runs as each record arrives. The second record of DownloadFile is the one after the
    // first chunk's reply, so the cancel flag is set between chunks 1 and 2.
    onRecord = [&](const ProgressRecord& r) {
        if (r.state == 9 && r.result == 0 && records.size() == 2)   // the record after the first chunk's reply
            m_dev.m_bCancel = 1;
    };
    // With three chunks queued, only one write-file reaches the chip, and the stop record 22/0 is
    // the last.
    EXPECT_FALSE(m_dev.DownloadFile());
    EXPECT_EQ(chip.writeFileCount(), 1);
    EXPECT_EQ(records.back(), (ProgressRecord{22, 0, 0, ""}));
}

// The job-stop flag is already true before each step starts, so every wait on a reply that never
// comes must end on that flag, well under 10 s.
TEST_F(Mh1903DiskThreaded, AJobStopEndsAReplyWaitEarly)
{
    // The stop is the last word of the step: no time-out or failure record follows it.
    struct Case {
        const char* name;
        uint8_t command;
        std::function<bool(CMH1903&)> step;
    };
    const Case cases[] = {
        {"erase", 0x22, [](CMH1903& d) { return d.Format(); }},
        {"parameter block", 0x20, [](CMH1903& d) { return d.WriteFileParam(); }},
        {"key", 0x12, [](CMH1903& d) { return d.InjectRSA(); }},
        {"connect", 0x30, [](CMH1903& d) { return d.Connect('D'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        auto& chip = plugChip(0);
        chip.neverAnswer(c.command);
        // jobStop lives only for one pass of the loop, so m_pJobStop is cleared before the pass
        // ends; otherwise it would still point at the dead variable.
        std::atomic<bool> jobStop{true};
        m_dev.m_pJobStop = &jobStop;
        m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, 100);
        ASSERT_TRUE(m_dev.OpenPort('D'));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.step(m_dev));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        m_dev.ClosePort();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (ProgressRecord{22, 0, 0, ""}));
        m_dev.m_pJobStop = nullptr;
        m_sim.reset();
    }
}

// The simulator is stopped while the image is edited by hand, then started, and the test counts
// how many commands it executed.
TEST_F(Mh1903DiskThreaded, TheSimulatedChipTakesOnlyWellFormedRequests)
{
    // Request sectors made by hand: the chip executes exactly the ones laid out as the wire format says.
    using Bytes = std::vector<uint8_t>;
    // The 16-byte prefix includes its NUL, and the whole request packet follows at offset 16.
    const auto commandSector = [](uint8_t cmd, const Bytes& data) {
        Bytes sector(512, 0);
        std::memcpy(sector.data(), "MH1903 ROM BOOT", 16);
        const auto packet = MhFrame::Request(cmd, data.data(), data.size());
        std::copy(packet.begin(), packet.end(), sector.begin() + 16);
        return sector;
    };
    // A write-file request: payload, CRC and zeros in the data area; header and CRC in the command sector.
    const auto writeFile = [](const Bytes& payload, Bytes& area) {
        // The packet is 4 header bytes, the payload, then 2 CRC bytes. The data area takes payload
        // and CRC padded to whole sectors: 104 + 2 bytes fill one 512-byte sector. The command
        // sector takes the header at 16 and the CRC at 20.
        const auto packet = MhFrame::Request(MH_CMD_WRITE_FILE, payload.data(), payload.size());
        area.assign((payload.size() + 511) / 512 * 512, 0);
        std::copy(packet.begin() + 4, packet.end(), area.begin());
        Bytes sector(512, 0);
        std::memcpy(sector.data(), "MH1903 ROM BOOT", 16);
        std::copy(packet.begin(), packet.begin() + 4, sector.begin() + 16);
        std::copy(packet.end() - 2, packet.end(), sector.begin() + 20);
        return sector;
    };
    Bytes payload = {0x00, 0x00, 0x00, 0x01};   // address 0x01000000
    payload.resize(4 + 100, 0x3C);

    struct Case {
        const char* name;
        std::function<Bytes(Bytes& area)> make;
        bool taken;
    };
    // Offsets follow from that layout: a 92-byte request is 98 bytes long, so 16 + 98 is the first
    // byte behind it; area[payload.size()] is the first CRC byte, the byte after the CRC is at
    // payload.size() + 2, and 22 is the first byte behind header and CRC in the command sector.
    const Case cases[] = {
        {"parameter block", [&](Bytes&) { return commandSector(0x20, Bytes(92, 7)); }, true},
        {"prefix without its NUL", [&](Bytes&) { auto s = commandSector(0x20, Bytes(92, 7)); s[15] = ' '; return s; }, false},
        {"byte behind the packet", [&](Bytes&) { auto s = commandSector(0x20, Bytes(92, 7)); s[16 + 98] = 1; return s; }, false},
        {"write file", [&](Bytes& area) { return writeFile(payload, area); }, true},
        {"write file without the CRC in the data area",
         [&](Bytes& area) { auto s = writeFile(payload, area); area[payload.size()] ^= 0xFF; return s; }, false},
        {"write file with a byte behind the CRC",
         [&](Bytes& area) { auto s = writeFile(payload, area); area[payload.size() + 2] = 1; return s; }, false},
        {"write file with a byte in the command sector's tail",
         [&](Bytes& area) { auto s = writeFile(payload, area); s[22] = 1; return s; }, false},
    };
    const std::string image = m_images.path() + "/mh1903.img";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& chip = plugChip(0);
        chip.stop();
        Bytes area;
        const Bytes sector = c.make(area);
        {
            // The inner scope closes the stream, so the data area is on disk before the simulator
            // starts reading.
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(MH1903_DATA_AREA));
            f.write(reinterpret_cast<const char*>(area.data()), static_cast<std::streamsize>(area.size()));
        }
        chip.writeSector(sector);
        chip.start();
        // A taken request may take up to 5 s to show up. For the refused ones, 300 ms with no
        // command counts as the proof.
        const auto deadline = std::chrono::steady_clock::now() + (c.taken ? 5s : 300ms);
        while (chip.commands().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(chip.commands().size(), c.taken ? 1u : 0u);
        m_sim.reset();
    }
}

namespace {

// A chip that answers each request the moment it is written, in memory; the trace shows what the host did with the
// command sector: 'Q' a request written, 'P' a poll, 'C' the sector cleared.
class InstantDisk : public CMH1903 {
public:
    // Zero intervals let a whole download run without sleeping, since every reply is already in
    // place.
    InstantDisk() { m_nPollIntervalMs = 0; m_nInjectDelayMs = 0; }
    bool IsOpen() override { return true; }
    // Only reads of the command sector count as polls. Every read returns the current sector, at
    // most 512 bytes.
    int ReadPort(uint8_t* buffer, int length, uint32_t offset, int) override
    {
        if (offset == MH1903_CMD_SECTOR)
            trace += 'P';
        std::memcpy(buffer, m_sector.data(), static_cast<size_t>(std::min(length, 512)));
        return std::min(length, 512);
    }
    int WritePort(const uint8_t* buffer, int length, uint32_t offset) override
    {
        // A clearing is a full 512-byte write to the command sector whose bytes 16..511 are all
        // zero. Any other write counts as a request.
        const bool cleared = offset == MH1903_CMD_SECTOR && length == 512 &&
                             std::all_of(buffer + 16, buffer + 512, [](uint8_t b) { return b == 0; });
        trace += cleared ? 'C' : 'Q';
        // Each write first resets the sector to the prefix and zeros, so after a clearing the host
        // finds nothing to read.
        m_sector.assign(512, 0);
        std::memcpy(m_sector.data(), "MH1903 ROM BOOT", 16);
        if (!cleared) {
            // The connect's success carries the chip's identifier.
            const bool connect = offset == MH1903_CMD_SECTOR && buffer[17] == MH_CMD_DISK_CONNECT;
            const std::vector<uint8_t> data = connect ? std::vector<uint8_t>{MH_RESULT_OK, 'M', 'H', 0}
                                                      : std::vector<uint8_t>{MH_RESULT_OK};
            const auto reply = MhFrame::Build(MH_SYNC, MH_REPLY_ACK, data.data(), data.size());
            std::copy(reply.begin(), reply.end(), m_sector.begin() + 16);
        }
        return length;
    }
    std::string trace;

private:
    std::vector<uint8_t> m_sector = std::vector<uint8_t>(512, 0);
};

} // namespace

// The command sector is a one-slot mailbox: each request is followed by its polls and, after the success, by the
// clearing of the sector, and nothing else: no look at the sector before a request or after the last reply.
TEST_F(Mh1903DiskThreaded, EachRequestIsPolledThenClearedAndNothingMore)
{
    // The image is two chunks and 100 bytes, so three write-file exchanges follow connect,
    // parameter block and erase.
    InstantDisk disk;
    disk.m_hNotifyWnd = window;
    disk.m_bootInfo = sim::Mh1903BootImage(0x01000000, 2 * MH1903_CHUNK + 100);
    ASSERT_TRUE(disk.Connect('D'));
    ASSERT_TRUE(disk.Download(0x01000000, 60000));
    std::string expected;
    for (int exchange = 0; exchange < 6; ++exchange)   // connect, parameter block, erase, three chunks
        expected += "QPC";
    EXPECT_EQ(disk.trace, expected);
}

namespace {

// What the chip does at one step of a whole download; the command sector can show nothing but the request, the
// chip's answer to it, or something that is no answer yet.
enum SweepKind {
    Late,        // the answer comes delayMs after the request was taken
    Answer,      // the success carries dataBytes data bytes (0x28 first)
    Refused,     // the chip refuses the request (0x80 with data byte 0 = 0x05)
    OtherCode,   // for delayMs the sector shows a frame with another code, then the answer
    TornReply,   // ... a success reply with a broken CRC, then the answer
    LongReply,   // ... a success with a length field of 491 (it cannot fit the sector), then the answer
};
// One sweep case: which command to alter, which occurrence of it (1 to 3 for the three chunks),
// and how.
struct SweepRow {
    const char* step;
    uint8_t command;
    int occurrence;
    bool signedImage;   // with key injection before the parameter block
    SweepKind kind;
    unsigned delayMs;   // Late and the shown kinds; Answer: the number of data bytes
    unsigned waitMs;    // the station's wait for that reply
};
// The command codes the simulator sees, as listed in the download test's expected command order.
constexpr uint8_t kConnect = 0x30, kKey = 0x12, kParam = 0x20, kFormat = 0x22, kChunk = 0x21;
// A row fails its step when the delay reaches waitMs, such as key at 1500 ms against a 1000-ms
// wait, or when the success carries no result byte.
const SweepRow kSweepRows[] = {
    {"connect", kConnect, 1, false, Late, 5, 30000},
    {"connect", kConnect, 1, false, Late, 140, 30000},
    {"key", kKey, 1, true, Late, 30, 1000},
    {"key", kKey, 1, true, Late, 300, 1000},
    {"key", kKey, 1, true, Late, 1500, 1000},             // past the wait
    {"parameter block", kParam, 1, false, Late, 110, 1000},
    {"parameter block", kParam, 1, false, Late, 1500, 1000},
    {"erase", kFormat, 1, false, Late, 5, 30000},
    {"erase", kFormat, 1, false, Late, 1000, 30000},
    {"first chunk", kChunk, 1, false, Late, 140, 3000},
    {"first chunk", kChunk, 1, false, Late, 3500, 3000},
    {"middle chunk", kChunk, 2, false, Late, 300, 3000},
    {"last chunk", kChunk, 3, false, Late, 30, 3000},
    {"last chunk", kChunk, 3, false, Late, 1000, 3000},

    {"connect", kConnect, 1, false, Answer, 1, 30000},    // the result alone: no identifier
    {"connect", kConnect, 1, false, Answer, 3, 30000},
    {"connect", kConnect, 1, false, Answer, 490, 30000},  // as long as the sector holds
    {"key", kKey, 1, true, Answer, 3, 1000},
    {"key", kKey, 1, true, Answer, 8, 1000},
    {"parameter block", kParam, 1, false, Answer, 3, 1000},
    {"parameter block", kParam, 1, false, Answer, 490, 1000},
    {"parameter block", kParam, 1, false, Answer, 0, 1000},   // no result byte: never an answer
    {"erase", kFormat, 1, false, Answer, 3, 30000},
    {"first chunk", kChunk, 1, false, Answer, 3, 3000},
    {"middle chunk", kChunk, 2, false, Answer, 2, 3000},
    {"last chunk", kChunk, 3, false, Answer, 3, 3000},
    {"last chunk", kChunk, 3, false, Answer, 8, 3000},

    {"connect", kConnect, 1, false, Refused, 0, 30000},
    {"key", kKey, 1, true, Refused, 0, 1000},
    {"parameter block", kParam, 1, false, Refused, 0, 1000},
    {"erase", kFormat, 1, false, Refused, 0, 30000},
    {"first chunk", kChunk, 1, false, Refused, 0, 3000},
    {"last chunk", kChunk, 3, false, Refused, 0, 3000},

    {"connect", kConnect, 1, false, OtherCode, 30, 30000},
    {"key", kKey, 1, true, OtherCode, 300, 1000},
    {"parameter block", kParam, 1, false, OtherCode, 110, 1000},
    {"erase", kFormat, 1, false, OtherCode, 300, 30000},
    {"first chunk", kChunk, 1, false, OtherCode, 300, 3000},
    {"first chunk", kChunk, 1, false, OtherCode, 3500, 3000},
    {"last chunk", kChunk, 3, false, OtherCode, 30, 3000},
    {"parameter block", kParam, 1, false, TornReply, 110, 1000},
    {"middle chunk", kChunk, 2, false, TornReply, 30, 3000},
    {"last chunk", kChunk, 3, false, TornReply, 300, 3000},
    {"key", kKey, 1, true, LongReply, 30, 1000},
    {"erase", kFormat, 1, false, LongReply, 110, 30000},
    {"last chunk", kChunk, 3, false, LongReply, 300, 3000},
};

const char* KindName(SweepKind kind)
{
    switch (kind) {
    case Late: return "late";
    case Answer: return "answer";
    case Refused: return "refused";
    case OtherCode: return "other code";
    case TornReply: return "torn reply";
    case LongReply: return "long reply";
    }
    return "?";
}

// Readable row text used for trace, printing and test names. An Answer shows its data-byte count,
// and Refused shows no number.
std::string RowText(const SweepRow& row)
{
    std::string text = std::string(row.step) + " " + KindName(row.kind);
    if (row.kind == Answer)
        text += " " + std::to_string(row.delayMs) + " data bytes";
    else if (row.kind != Refused)
        text += " " + std::to_string(row.delayMs) + " ms";
    return text;
}

// gtest picks this overload by name to print a SweepRow parameter, in place of raw bytes.
void PrintTo(const SweepRow& row, std::ostream* os)
{
    *os << RowText(row);
}

class Mh1903SweepThreaded : public Mh1903DiskThreaded, public ::testing::WithParamInterface<SweepRow> {};

std::string SweepName(const ::testing::TestParamInfo<SweepRow>& info)
{
    // The index makes every name unique. Characters other than letters and digits become '_',
    // because gtest names allow nothing else.
    std::string name = std::to_string(info.index) + "_" + RowText(info.param);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The record state of the step that answers `command`.
int StepState(uint8_t command)
{
    // Connect and chunks both fall to the download state. A failed connect never gets here,
    // because it leaves no record.
    switch (command) {
    case kKey: return DL_STATE_INJECT_RSA;
    case kParam: return DL_STATE_WRITE_PARAM;
    case kFormat: return DL_STATE_FORMAT;
    default: return DL_STATE_DOWNLOAD;
    }
}

// The data of a success with `count` data bytes: the result 0x28, then letters for the connect (its identifier),
// bytes of every kind for the others.
std::vector<uint8_t> SuccessData(uint8_t command, unsigned count)
{
    std::vector<uint8_t> data;
    for (unsigned i = 0; i < count; ++i)
        data.push_back(i == 0 ? MH_RESULT_OK
                              : command == kConnect ? static_cast<uint8_t>('A' + (i - 1) % 26) : static_cast<uint8_t>(i * 37));
    return data;
}

} // namespace

// One step of a whole download at a time, with or without a refusal of the last chunk later on. The download
// passes only with the whole image in flash and no reply written after the station moved on; else it ends with
// one failure record, of the step that failed.
TEST_P(Mh1903SweepThreaded, EveryAnswerIsTakenAndNothingElse)
{
    // Each row runs once as it stands and once with the third chunk also refused. This checks that
    // a step which came through late or oddly does not hide a later failure.
    const SweepRow& row = GetParam();
    const RsaPublicKey key = makeKey();
    const uint32_t length = 2 * MH1903_CHUNK + 100;   // three chunks
    for (const bool refuseLast : {false, true}) {
        // A refused step never reaches the last chunk, and a delay of a second or more is run only
        // once to keep the suite short.
        if (refuseLast && (row.kind == Refused || row.delayMs >= 1000))
            continue;   // the long waits once are enough
        SCOPED_TRACE(RowText(row) + (refuseLast ? ", last chunk refused" : ""));
        records.clear();
        // The error text is cleared for each pass, so the message check below sees only this
        // pass's refusal.
        std::memset(m_dev.m_szError, 0, sizeof m_dev.m_szError);
        auto& chip = plugChip(0);
        switch (row.kind) {
        case Late: chip.answerLate(row.command, row.delayMs, row.occurrence); break;
        case Answer: chip.answerWith(row.command, SuccessData(row.command, row.delayMs), row.occurrence); break;
        case Refused: chip.failWith(row.command, 0x05, row.occurrence); break;
        case OtherCode: chip.showFirst(row.command, sim::Mh1903DiskSim::Interim::OtherCode, row.delayMs, row.occurrence); break;
        case TornReply: chip.showFirst(row.command, sim::Mh1903DiskSim::Interim::TornReply, row.delayMs, row.occurrence); break;
        case LongReply: chip.showFirst(row.command, sim::Mh1903DiskSim::Interim::LongReply, row.delayMs, row.occurrence); break;
        }
        // With both settings on kChunk, a row that alters chunk 3 can meet this refusal on the
        // same request.
        if (refuseLast)
            chip.failWith(kChunk, 0x05, 3);
        g_bRsaLoaded = row.signedImage;
        m_dev.SetRsaKey(row.signedImage ? &key : nullptr);
        m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, length, row.signedImage);

        ASSERT_TRUE(m_dev.OpenPort('D'));
        const bool connected = m_dev.Connect('D');
        const bool passed = connected && m_dev.Download(0x01000000, 60000);
        m_dev.ClosePort();
        chip.stop();

        // Interim frames (other code, torn, too long) count as failures only when they last at
        // least the wait, such as 3500 ms on a chunk against 3000 ms.
        const bool stepFails = row.kind == Refused || (row.kind == Answer && row.delayMs == 0) ||
                               (row.kind != Answer && row.delayMs >= row.waitMs);
        EXPECT_EQ(passed, !stepFails && !refuseLast);
        const auto fails = std::count_if(records.begin(), records.end(),
                                         [](const ProgressRecord& r) { return r.result == 2 || r.result == 3; });
        if (passed) {
            const auto& img = m_dev.m_bootInfo.image;
            EXPECT_EQ(chip.flash(0x01000000, length), std::vector<uint8_t>(img.get(), img.get() + length));
            EXPECT_EQ(chip.repliesAfterTheHostMovedOn(), 0);
            EXPECT_EQ(fails, 0);
            EXPECT_EQ(records.back(), (ProgressRecord{9, 1, 100, ""}));
            if (row.command == kConnect) {
                std::string identifier = "MH1903-TEST";
                if (row.kind == Answer) {
                    const auto data = SuccessData(kConnect, row.delayMs);
                    // The identifier is the data after the result byte, cut to 259 bytes: 490 data
                    // bytes give 259 letters, and 1 data byte gives an empty identifier.
                    identifier.assign(data.begin() + 1, data.begin() + std::min<size_t>(data.size(), 260));
                }
                EXPECT_EQ(records.front(), (ProgressRecord{2, 0, 50, identifier}));
            }
        } else if (stepFails && row.command == kConnect) {
            EXPECT_FALSE(connected);
            // The connect's failure leaves no record at all; only the return value shows it.
            EXPECT_TRUE(records.empty()) << "a failed connect sends no record: the worker reports it";
        } else {
            // One failure record, the last, of the step that failed.
            EXPECT_EQ(fails, 1);
            ASSERT_FALSE(records.empty());
            EXPECT_TRUE(records.back().result == 2 || records.back().result == 3);
            // With the altered step passing, the failure must be the refused last chunk, which
            // reports in the download state.
            EXPECT_EQ(records.back().state, StepState(stepFails ? row.command : kChunk));
        }
        // The fixed message appears whenever a refusal took place, whichever command was refused.
        if (row.kind == Refused || (refuseLast && !stepFails)) {
            EXPECT_STREQ(m_dev.m_szError, "Download Error, Error Code: 05112233!");
        }
        // On any failure, the records and error text are dumped to make the sweep row easy to
        // diagnose.
        if (HasFailure())
            ADD_FAILURE() << "records " << testing::PrintToString(records) << ", error \"" << m_dev.m_szError << "\"";
        m_sim.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, Mh1903SweepThreaded, ::testing::ValuesIn(kSweepRows), SweepName);

// Runs the same download over a real block device, and is skipped unless the process is root and
// losetup and /dev/loop-control are present.
TEST_F(Mh1903DiskThreaded, DownloadThroughARealLoopDevice)
{
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control") || std::system("command -v losetup >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no loop devices here (needs root and /dev/loop-control)";
    const std::string image = m_images.path() + "/loop.img";
    // The simulator is local and not m_sim, so TearDown does not stop it; it is stopped by hand
    // below.
    auto chip = std::make_unique<sim::Mh1903DiskSim>(image, 0);
    const std::string out = m_root.root() + "/loopdev";
    // losetup -f --show attaches the image to a free loop device and prints its path into the file
    // read next.
    if (std::system(("losetup -f --show " + image + " > " + out + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "losetup could not attach a loop device";
    std::string dev;
    std::ifstream(out) >> dev;
    ASSERT_FALSE(dev.empty());
    // The device's file name, such as loop0, is registered as the disk name, and the full /dev
    // path as its backing file.
    const std::string name = fs::path(dev).filename();
    m_volumes.addDisk(name, dev);
    chip->start();

    m_dev.m_bootInfo = sim::Mh1903BootImage(0x01000000, 40000);
    const bool opened = m_dev.OpenPort('D');
    bool passed = false;
    if (opened)
        passed = m_dev.Download(0x01000000, 60000);
    m_dev.ClosePort();
    chip->stop();
    // The loop device is detached before any assertion, so a failing check does not leave it
    // attached.
    std::system(("losetup -d " + dev).c_str());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(passed);
    const auto& img = m_dev.m_bootInfo.image;
    EXPECT_EQ(chip->flash(0x01000000, 40000), std::vector<uint8_t>(img.get(), img.get() + 40000));
}
