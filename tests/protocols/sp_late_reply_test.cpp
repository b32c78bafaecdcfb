// One reply of the secure processor's loader comes late, at one step of a whole session (connect, device
// information, checksum start, block size, then an image: bin offset, start, blocks, checksum, end), and every
// reply after it later still (a line keeps the order of its frames); the loader refuses the image's checksum later
// in the same session, or not; in some rows every reply of the loader carries other command bytes than its
// request's. A session passes only with the whole image in the loader, its checksum accepted, and no request sent
// before the reply of the one before it (unless the reply came after both its wait and the quiet span behind it);
// any other session ends with a failure at its step.
#include "protocols/sp_boot.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocols/sha256.h"
#include "tests/protocols/sp_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::SpFault;
using sim::SpFaultKind;
using sim::SpMatch;

enum class Step { None, Connect, DeviceInfo, ChecksumStart, BlockSize, BinOffset, Start, DataBlock, Checksum };
enum class Refusal {
    None,
    Status13,      // the loader answers every checksum with status 0x13
    WrongDigest,   // the station is given a digest that is not the image's: the loader refuses it
};

using Command = std::array<uint8_t, 2>;

struct Row {
    Step step;          // None: no reply is late
    uint32_t delayMs;
    Refusal refusal;
    bool busy;   // the loader serves nothing else until the late reply went out (else it goes on serving)
    uint32_t replyWaitMs = 0;     // the reply wait after the connect (0: the default 5 s)
    std::optional<Command> replyCommand = std::nullopt;   // every reply carries these command bytes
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
        << (r.replyWaitMs ? std::to_string(r.replyWaitMs) + " ms" : "") << " " << Name(r.replyCommand);
}

// The late reply: the first request of the step (the second data block).
SpFault LateReply(const Row& row)
{
    SpFault f;
    const auto download = [](int sub) { return SpMatch{0xE2, 0xFA, sub}; };
    switch (row.step) {
    case Step::None: f.count = 0; return f;
    case Step::Connect: f.match = SpMatch{0x6C, 0x0A, -1}; break;
    case Step::DeviceInfo: f.match = SpMatch{0x6C, 0x01, -1}; break;
    case Step::ChecksumStart: f.match = download(SP_DL_CHECKSUM_START); break;
    case Step::BlockSize: f.match = download(SP_DL_SET_BLOCK_SIZE); break;
    case Step::BinOffset: f.match = download(SP_DL_SET_BIN_OFFSET); break;
    case Step::Start: f.match = download(SP_DL_START); break;
    case Step::DataBlock: f.match = download(SP_DL_DATA); f.skip = 1; break;
    case Step::Checksum: f.match = download(SP_DL_SET_CHECKSUM); break;
    }
    f.kind = row.busy ? SpFaultKind::Delay : SpFaultKind::Late;
    f.value = row.delayMs;
    f.count = 1;
    return f;
}

constexpr uint32_t kReplyWaitMs = 5000;   // the loader's replies are waited for this long

// Where the session must end: "" for a pass.
std::string Expected(const Row& row)
{
    if (row.step == Step::DeviceInfo && row.delayMs >= (row.replyWaitMs ? row.replyWaitMs : kReplyWaitMs))
        return "device info";   // one try only
    return row.refusal == Refusal::None ? "" : "checksum";
}

class SpLateReplyThreaded : public SpLineTest, public ::testing::WithParamInterface<Row> {
protected:
    // The session as a download job runs it; the step it failed at, "" when it passed.
    std::string Session(const Bytes& image, const uint8_t* digest)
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
        records.clear();
        if (boot.DownloadBin(image.data(), uint32_t(image.size()), SP_BIN_KERNEL, "Kernel", 0, 0x1000, digest, false,
                             false, false))
            return "";
        if (records.empty())
            return "image without a record";
        // The step's failure record; one that found the session out of step says so in its text.
        const ProgressRecord& last = records.back();
        if (last.state == DL_STATE_CHECKSUM && last.result == DL_STEP_FAIL && last.progress == 100 &&
            (last.text.empty() || last.text == "DownloadBinSetChecksum: Late reply!"))
            return "checksum";
        if (last.text == "DownloadBinSetBinOffset Fail!" || last.text == "DownloadBinSetBinOffset: Late reply!")
            return "bin offset";
        if (last.text == "DownloadBinStart Fail!" || last.text == "DownloadBinStart: Late reply!")
            return "start";
        return "block or end";
    }
};

TEST_P(SpLateReplyThreaded, PassesOnlyWithTheWholeImageAndEveryReplyAwaited)
{
    const Row& row = GetParam();
    Bytes image(3 * SP_BLOCK_SIZE - 100);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + i / 251);
    std::array<uint8_t, 32> digest{};
    sha256_context ctx;
    sha256_starts(&ctx);
    sha256_update(&ctx, image.data(), uint32_t(image.size()));
    sha256_finish(&ctx, digest.data());
    if (row.refusal == Refusal::WrongDigest)
        digest[5] ^= 0x20;

    sim->addFault(LateReply(row));
    sim->setReplyCommand(row.replyCommand);
    if (row.refusal == Refusal::Status13)
        sim->addFault({SpMatch{0xE2, 0xFA, SP_DL_SET_CHECKSUM}, SpFaultKind::Status, 0x13, -1});

    const std::string failedAt = Session(image, digest.data());
    EXPECT_EQ(failedAt, Expected(row));
    // Whatever the verdict: the station sent no request before the reply of the one before it, unless that reply
    // came after its wait and the quiet span behind it (it cannot be waited for; it still must not count for
    // another request's verdict).
    const uint32_t wait = row.replyWaitMs && row.step != Step::Connect ? row.replyWaitMs : kReplyWaitMs;
    const bool pastQuietSpan = row.delayMs > 2 * wait;
    for (const sim::SpRequest& r : pastQuietSpan ? std::vector<sim::SpRequest>{} : sim->overtaken())
        ADD_FAILURE() << "a request went out before the reply to 0x" << std::hex << int(r.cmd1) << ",0x" << int(r.cmd2)
                      << " sub 0x" << r.sub << " seq " << std::dec << r.seq;
    // A reply later than its wait and its quiet span shifts the replies behind it: the end may pass on the reply
    // of the checksum's retry, before the loader has taken the end itself.
    if (failedAt.empty()) {
        const auto ended = [&] {
            const std::vector<sim::SpImage> all = sim->images();
            return !all.empty() && all.back().ended;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            sim->waitRequests(sim->requests().size() + 1, std::chrono::milliseconds(100));
    }
    const std::vector<sim::SpImage> images = sim->images();
    if (failedAt.empty()) {
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bytes, image);
        EXPECT_TRUE(images[0].checksumOk);
        EXPECT_TRUE(images[0].ended);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_DL_KERNEL, DL_STEP_PASS, 100, ""}));
    } else if (!images.empty()) {
        EXPECT_FALSE(images.back().checksumOk && images.back().ended);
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
    // A reply whose wait ran out comes about two reply waits late (its own wait, then the quiet span that the next
    // try waits for): just inside that quiet span, or just past it, in the next try's wait, with every later reply
    // behind it; with a 1-s reply wait.
    constexpr uint32_t kShortWaitMs = 1000;
    const Row owed[] = {
        {Step::ChecksumStart, 1950, Refusal::Status13, false, kShortWaitMs},
        {Step::BlockSize, 1950, Refusal::WrongDigest, false, kShortWaitMs},
        {Step::BinOffset, 1950, Refusal::None, false, kShortWaitMs},
        {Step::ChecksumStart, 2150, Refusal::None, false, kShortWaitMs},
        {Step::BlockSize, 2150, Refusal::Status13, false, kShortWaitMs},
        {Step::BinOffset, 2150, Refusal::None, false, kShortWaitMs},
        {Step::Start, 2150, Refusal::Status13, false, kShortWaitMs},
        {Step::DataBlock, 2150, Refusal::None, false, kShortWaitMs},
        {Step::Checksum, 2150, Refusal::WrongDigest, false, kShortWaitMs},
        {Step::Checksum, 2150, Refusal::None, false, kShortWaitMs},
    };
    rows.insert(rows.end(), std::begin(owed), std::end(owed));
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
    };
    rows.insert(rows.end(), std::begin(otherCommands), std::end(otherCommands));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SpLateReplyThreaded, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             const Row& r = info.param;
                             return std::string(Name(r.step)) + "_" + std::to_string(r.delayMs) + "ms_" +
                                    Name(r.refusal) + (r.busy ? "_Busy" : "") +
                                    (r.replyWaitMs ? "_Wait" + std::to_string(r.replyWaitMs) + "ms" : "") +
                                    (r.replyCommand ? "_" + Name(r.replyCommand) : "");
                         });

}  // namespace
