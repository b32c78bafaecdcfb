// One reply of the secure processor's loader comes late, at one step of a whole session (connect, device
// information, checksum start, block size, then the images: bin offset, start, blocks, checksum, end; eFuse data),
// and every reply after it later still, each after the loader's work time (a line keeps the order of its frames,
// and the loader answers one request after another); the loader refuses something later in the same session, or
// not; in some rows every reply of the loader carries other command bytes than its request's. A session without a
// refusal passes with every image whole, at its offset, its checksum accepted, or fails with the record of the
// step whose reply came late; a session with a refusal never passes.
#include "protocols/sp_boot.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/protocols/sp_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::SpFault;
using sim::SpFaultKind;
using sim::SpMatch;

enum class Step { None, Connect, DeviceInfo, ChecksumStart, BlockSize, BinOffset, Start, DataBlock, LastBlock, Checksum };
enum class Refusal {
    None,
    Status13,       // the loader answers every checksum with status 0x13
    WrongDigest,    // the station is given a digest that is not the first image's: the loader refuses it
    End,            // the loader refuses every end
    Efuse,          // the loader refuses the eFuse write
    SecondOffset,   // the loader refuses the second image's bin offset
};
// What the session holds after the connect and its set-up.
enum class Shape {
    OneImage,         // an image of three blocks
    BigImage,         // an image of 256 blocks: the last one has address 0, as the checksum
    TwoImages,        // two images of three blocks
    ImageThenEfuse,   // an image, then the eFuse data
    EfuseOnly,        // the eFuse data, then the end
};

using Command = std::array<uint8_t, 2>;

struct Row {
    Step step;          // None: no reply is late
    uint32_t delayMs;   // 0 with a step: its reply is lost
    Refusal refusal;
    bool busy;   // the loader serves nothing else until the late reply went out (else it goes on serving)
    uint32_t replyWaitMs = 0;     // the reply wait after the connect (0: the default 5 s)
    std::optional<Command> replyCommand = std::nullopt;   // every reply carries these command bytes
    Shape shape = Shape::OneImage;
};

const char* Name(Step s)
{
    switch (s) {
    case Step::None: return "NoLateReply";
    case Step::Connect: return "Connect";
    case Step::DeviceInfo: return "DeviceInfo";
    case Step::ChecksumStart: return "ChecksumStart";
    case Step::BlockSize: return "BlockSize";
    case Step::BinOffset: return "BinOffset";
    case Step::Start: return "Start";
    case Step::DataBlock: return "DataBlock";
    case Step::LastBlock: return "LastBlock";
    case Step::Checksum: return "Checksum";
    }
    return "";
}

const char* Name(Refusal r)
{
    switch (r) {
    case Refusal::None: return "NoRefusal";
    case Refusal::Status13: return "ChecksumRefused13";
    case Refusal::WrongDigest: return "WrongDigest";
    case Refusal::End: return "EndRefused";
    case Refusal::Efuse: return "EfuseRefused";
    case Refusal::SecondOffset: return "SecondOffsetRefused";
    }
    return "";
}

const char* Name(Shape s)
{
    switch (s) {
    case Shape::OneImage: return "";
    case Shape::BigImage: return "_BigImage";
    case Shape::TwoImages: return "_TwoImages";
    case Shape::ImageThenEfuse: return "_ImageThenEfuse";
    case Shape::EfuseOnly: return "_EfuseOnly";
    }
    return "";
}

std::string Name(const std::optional<Command>& c)
{
    if (!c)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "Replies%02X%02X", (*c)[0], (*c)[1]);
    return text;
}

void PrintTo(const Row& r, std::ostream* os)
{
    *os << Name(r.step) << " " << r.delayMs << " ms " << Name(r.refusal) << (r.busy ? " busy" : "")
        << (r.replyWaitMs ? " reply wait " : "")
        << (r.replyWaitMs ? std::to_string(r.replyWaitMs) + " ms" : "") << " " << Name(r.replyCommand)
        << Name(r.shape);
}

constexpr uint32_t kBigBlocks = 256;

// The late reply: the first request of the step (the second data block, or the last one).
SpFault LateReply(const Row& row)
{
    SpFault f;
    switch (row.step) {
    case Step::None: f.count = 0; return f;
    case Step::Connect: f.match = SpMatch{0x6C, 0x0A, -1}; break;
    case Step::DeviceInfo: f.match = SpMatch{0x6C, 0x01, -1}; break;
    case Step::ChecksumStart: f.match = Download(SP_DL_CHECKSUM_START); break;
    case Step::BlockSize: f.match = Download(SP_DL_SET_BLOCK_SIZE); break;
    case Step::BinOffset: f.match = Download(SP_DL_SET_BIN_OFFSET); break;
    case Step::Start: f.match = Download(SP_DL_START); break;
    case Step::DataBlock: f.match = Download(SP_DL_DATA); f.skip = 1; break;
    case Step::LastBlock: f.match = Download(SP_DL_DATA); f.skip = kBigBlocks - 1; break;
    case Step::Checksum: f.match = Download(SP_DL_SET_CHECKSUM); break;
    }
    f.kind = row.delayMs == 0 ? SpFaultKind::Drop : row.busy ? SpFaultKind::Delay : SpFaultKind::Late;
    f.value = row.delayMs;
    f.count = 1;
    return f;
}

constexpr uint32_t kReplyWaitMs = 5000;   // the loader's replies are waited for this long
constexpr uint32_t kOffset = 0x1000;      // the bin offset of every image

uint32_t ReplyWait(const Row& row)
{
    return row.replyWaitMs && row.step != Step::Connect ? row.replyWaitMs : kReplyWaitMs;
}

// The failure of the step whose reply came late (what Session returns for it).
const char* FailureOf(Step s)
{
    switch (s) {
    case Step::Connect: return "connect";
    case Step::DeviceInfo: return "device info";
    case Step::ChecksumStart: return "checksum start";
    case Step::BlockSize: return "block size";
    case Step::BinOffset: return "bin offset";
    case Step::Start: return "start";
    case Step::DataBlock:
    case Step::LastBlock: return "block or end";
    case Step::Checksum: return "checksum";
    case Step::None: break;
    }
    return "";
}

class SpLateReplyThreaded : public SpLineTest, public ::testing::WithParamInterface<Row> {
protected:
    struct ImageFile {
        Bytes bytes;
        std::array<uint8_t, 32> digest;
    };

    // The failure record of an image, as the step it names.
    std::string ImageFailure()
    {
        if (records.empty())
            return "image without a record";
        const ProgressRecord& last = records.back();
        if (last.state == DL_STATE_CHECKSUM && last.result == DL_STEP_FAIL && last.progress == 100 &&
            last.text.empty())
            return "checksum";
        if (last.text == "DownloadBinSetBinOffset Fail!")
            return "bin offset";
        if (last.text == "DownloadBinStart Fail!")
            return "start";
        return "block or end";
    }

    // The session as a download job runs it; the step it failed at, "" when it passed.
    std::string Session(const std::vector<ImageFile>& images, const std::string& efuse)
    {
        uint8_t status = 0;
        if (!boot.ConnectBoot(&status, 10))
            return "connect";
        if (GetParam().replyWaitMs != 0)
            boot.m_nTimeout = GetParam().replyWaitMs;
        uint8_t info[SP_DEVICE_INFO_LEN] = {};
        if (boot.ReadDeviceInfo(info) == 0)
            return "device info";
        if (!boot.DownloadBinSetChecksumStart())
            return "checksum start";
        if (!boot.DownloadBinSetBlockSize(SP_BLOCK_SIZE))
            return "block size";
        for (const ImageFile& image : images) {
            records.clear();
            if (!boot.DownloadBin(image.bytes.data(), uint32_t(image.bytes.size()), SP_BIN_KERNEL, "Kernel", 0,
                                  kOffset, image.digest.data(), false, false, false))
                return ImageFailure();
        }
        if (!efuse.empty()) {
            const bool written = boot.WriteEfuse(efuse.c_str(), uint32_t(efuse.size()));
            // An eFuse-only session ends with the end, whose refusal fails it too.
            const bool ended = GetParam().shape != Shape::EfuseOnly || boot.DownloadBinEnd();
            if (!written)
                return "efuse";
            if (!ended)
                return "end";
        }
        return "";
    }
};

TEST_P(SpLateReplyThreaded, PassesOnlyWithEveryImageWholeAtItsOffsetOrFailsAtTheLateStep)
{
    const Row& row = GetParam();
    std::vector<ImageFile> images;
    const size_t imageImages = row.shape == Shape::TwoImages ? 2 : row.shape == Shape::EfuseOnly ? 0 : 1;
    for (size_t i = 0; i < imageImages; ++i) {
        const Bytes bytes =
            Image(row.shape == Shape::BigImage ? kBigBlocks * SP_BLOCK_SIZE : 3 * SP_BLOCK_SIZE - 100, uint32_t(i + 1));
        images.push_back({bytes, Sha(bytes)});
    }
    if (row.refusal == Refusal::WrongDigest)
        images[0].digest[5] ^= 0x20;
    std::string efuse;
    if (row.shape == Shape::ImageThenEfuse || row.shape == Shape::EfuseOnly)
        for (int i = 0; i < 256; ++i)
            efuse += "0123456789ABCDEF"[(i * 5) % 16] + std::string(1, "0123456789abcdef"[i % 16]);

    sim->addFault(LateReply(row));
    sim->setReplyCommand(row.replyCommand);
    switch (row.refusal) {
    case Refusal::Status13: sim->addFault({Download(SP_DL_SET_CHECKSUM), SpFaultKind::Status, 0x13, -1}); break;
    case Refusal::End: sim->addFault({Download(SP_DL_END), SpFaultKind::Status, 0x13, -1}); break;
    case Refusal::Efuse: sim->addFault({SpMatch{0xA1, 0x05, -1}, SpFaultKind::Status, 0x13, -1}); break;
    case Refusal::SecondOffset:
        sim->addFault({Download(SP_DL_SET_BIN_OFFSET), SpFaultKind::Status, 0x02, -1, 1});
        break;
    case Refusal::None:
    case Refusal::WrongDigest: break;
    }

    const std::string failedAt = Session(images, efuse);
    if (row.refusal != Refusal::None) {
        EXPECT_NE(failedAt, "") << "a pass over a refusal";
    } else if (row.step != Step::None && (row.delayMs == 0 || row.delayMs >= ReplyWait(row)) && !failedAt.empty()) {
        // A reply past its wait may cost the step its tries: then the session fails with that step's record.
        EXPECT_EQ(failedAt, FailureOf(row.step));
    } else {
        EXPECT_EQ(failedAt, "");
    }
    // Whatever the verdict: no request went out before the reply of the one before it (the device information
    // requests that prove the line in step aside).
    for (const sim::SpRequest& r : sim->overtaken())
        ADD_FAILURE() << "a request went out before the reply to 0x" << std::hex << int(r.cmd1) << ",0x" << int(r.cmd2)
                      << " sub 0x" << r.sub << " seq " << std::dec << r.seq;
    // The images the loader holds: a start whose reply was lost leaves a session that the set-up's next start
    // replaces; those hold no block.
    std::vector<sim::SpImage> held;
    for (const sim::SpImage& image : sim->images())
        if (image.blocks > 0 || image.ended)
            held.push_back(image);
    if (failedAt.empty()) {
        ASSERT_EQ(held.size(), images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE("image " + std::to_string(i));
            EXPECT_EQ(held[i].bytes, images[i].bytes);
            EXPECT_EQ(held[i].binOffset, std::optional<uint32_t>(kOffset));
            EXPECT_TRUE(held[i].checksumOk);
            EXPECT_TRUE(held[i].ended);
        }
        if (!images.empty()) {
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_DL_KERNEL, DL_STEP_PASS, 100, ""}));
        }
    } else if (row.refusal == Refusal::Status13 || row.refusal == Refusal::WrongDigest) {
        EXPECT_FALSE(!held.empty() && held.front().checksumOk && held.front().ended);
    }
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    // Every step with the short delays: inside the connect's 50-ms poll and far past it, and inside every other
    // reply wait; the refusal of the checksum comes in turns.
    const Step steps[] = {Step::Connect,   Step::DeviceInfo, Step::ChecksumStart, Step::BlockSize,
                          Step::BinOffset, Step::DataBlock,  Step::Checksum};
    const struct {
        uint32_t delayMs;
        Refusal refusal;
    } shortDelays[] = {{5, Refusal::Status13},
                       {30, Refusal::None},
                       {110, Refusal::WrongDigest},
                       {140, Refusal::Status13},
                       {300, Refusal::None}};
    for (Step s : steps) {
        for (const auto& d : shortDelays) {
            // The checksum's own late reply carries the loader's verdict: refused for a wrong digest.
            const Refusal refusal =
                s == Step::Checksum && d.refusal == Refusal::Status13 ? Refusal::WrongDigest : d.refusal;
            rows.push_back({s, d.delayMs, refusal, false});
        }
    }
    // A loader busy with the late reply, and the long delays up to just past the reply wait, in a few rows.
    const Row more[] = {
        {Step::Connect, 300, Refusal::Status13, true},
        {Step::Checksum, 140, Refusal::None, true},
        {Step::Connect, 1000, Refusal::Status13, false},
        {Step::Connect, 3000, Refusal::None, true},
        {Step::ChecksumStart, 1000, Refusal::WrongDigest, true},
        {Step::BlockSize, 3000, Refusal::Status13, false},
        {Step::DataBlock, 3000, Refusal::Status13, true},
        {Step::DeviceInfo, 5050, Refusal::None, false},
        {Step::BinOffset, 5050, Refusal::WrongDigest, false},
        {Step::BinOffset, 5050, Refusal::None, true},
        {Step::DataBlock, 5050, Refusal::None, false},
        {Step::Checksum, 5050, Refusal::WrongDigest, false},
    };
    rows.insert(rows.end(), std::begin(more), std::end(more));
    // A reply far past its wait (with a 1-s wait: two to four waits late, as a reply 10 to 20 s late is to the
    // real 5-s wait), or lost, at every step of the session, with and without a refusal behind it.
    constexpr uint32_t kShortWaitMs = 1000;
    const Step lateSteps[] = {Step::ChecksumStart, Step::BlockSize, Step::BinOffset, Step::Start, Step::DataBlock,
                              Step::Checksum};
    for (Step s : lateSteps)
        for (uint32_t delay : {0u, 2500u, 3500u})
            for (Refusal refusal : {Refusal::None, s == Step::Checksum ? Refusal::End : Refusal::Status13})
                rows.push_back({s, delay, refusal, false, kShortWaitMs});
    // The verdicts at the end of a session behind a reply far past its wait: the last block of an image of 256
    // blocks (address 0, as the checksum) before a refused checksum; the first image's checksum before its refused
    // end, or before the second image's refused bin offset; a checksum before a refused eFuse write; the block size
    // before the refused eFuse write, or the refused end, of an eFuse-only session.
    const Row verdicts[] = {
        {Step::LastBlock, 2500, Refusal::WrongDigest, false, kShortWaitMs, std::nullopt, Shape::BigImage},
        {Step::LastBlock, 2500, Refusal::None, false, kShortWaitMs, std::nullopt, Shape::BigImage},
        {Step::Checksum, 3500, Refusal::End, false, kShortWaitMs, std::nullopt, Shape::TwoImages},
        {Step::Checksum, 3500, Refusal::SecondOffset, false, kShortWaitMs, std::nullopt, Shape::TwoImages},
        {Step::Checksum, 3500, Refusal::None, false, kShortWaitMs, std::nullopt, Shape::TwoImages},
        {Step::Checksum, 3500, Refusal::Efuse, false, kShortWaitMs, std::nullopt, Shape::ImageThenEfuse},
        {Step::Checksum, 2500, Refusal::None, false, kShortWaitMs, std::nullopt, Shape::ImageThenEfuse},
        {Step::BlockSize, 3500, Refusal::Efuse, false, kShortWaitMs, std::nullopt, Shape::EfuseOnly},
        {Step::BlockSize, 3500, Refusal::End, false, kShortWaitMs, std::nullopt, Shape::EfuseOnly},
        {Step::BlockSize, 2500, Refusal::None, false, kShortWaitMs, std::nullopt, Shape::EfuseOnly},
    };
    rows.insert(rows.end(), std::begin(verdicts), std::end(verdicts));
    // The loader's replies carry other command bytes than their requests' (the station does not compare them): on
    // their own, with a refused checksum, and with a late reply.
    const Command others[] = {{0x00, 0x00}, {0x11, 0x22}, {0x6C, 0x0A}, {0xE2, 0xFA}};
    for (const Command& c : others)
        rows.push_back({Step::None, 0, Refusal::None, false, 0, c});
    const Row otherCommands[] = {
        {Step::None, 0, Refusal::Status13, false, 0, Command{0x00, 0x00}},
        {Step::Connect, 140, Refusal::None, false, 0, Command{0xE2, 0xFA}},
        {Step::BinOffset, 1050, Refusal::None, false, kShortWaitMs, Command{0x6C, 0x0A}},
        {Step::Checksum, 110, Refusal::WrongDigest, false, 0, Command{0x6C, 0x01}},
        {Step::Checksum, 2500, Refusal::End, false, kShortWaitMs, Command{0x6C, 0x01}},
    };
    rows.insert(rows.end(), std::begin(otherCommands), std::end(otherCommands));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SpLateReplyThreaded, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             const Row& r = info.param;
                             return std::string(Name(r.step)) + "_" +
                                    (r.step != Step::None && r.delayMs == 0 ? "Lost"
                                                                            : std::to_string(r.delayMs) + "ms") +
                                    "_" + Name(r.refusal) + (r.busy ? "_Busy" : "") +
                                    (r.replyWaitMs ? "_Wait" + std::to_string(r.replyWaitMs) + "ms" : "") +
                                    (r.replyCommand ? "_" + Name(r.replyCommand) : "") + Name(r.shape);
                         });

}  // namespace
