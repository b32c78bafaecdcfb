// Secure-processor download speed, against the simulated boot loader, which paces its bytes at 460800 baud as a
// real line does:
//  - what an operator waits for in the secure-processor stage of a job with a small image (port open, connect,
//    checksum start, block size, the image's download up to its pass), with a loader that answers the first poll
//    and with one that is still starting for the first polls; the difference beyond the unanswered polls is what
//    the guards against late replies cost a good job;
//  - a job of three images (Kernel, DRV, Font, 82 KiB each) after the connect, clean and with one block reply of
//    the first image lost: the lost reply costs one reply wait and the proof that the line is in step (one device
//    information exchange), and the later images nothing;
//  - a 1 MiB image: the share of the line rate (46,080 bytes/s) reached by one port and by eight ports at once.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "kit/port_listener.h"
#include "protocols/sha256.h"
#include "protocols/sp_boot.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/sp_sim.h"

namespace {

constexpr uint32_t kBaud = 460800;
constexpr double kLineRate = kBaud / 10.0;   // 8 data bits, start and stop bit
constexpr uint32_t kImageSize = 1024 * 1024;
constexpr uint32_t kStageImageSize = 64 * 1024;
constexpr int kStageRuns = 5;
constexpr uint32_t kJobImageSize = 82 * 1024;
constexpr int kUnansweredPolls = 3;   // the loader is still starting: it takes none of these
constexpr uint32_t kPollMs = 50;      // the reply wait of one connect poll

std::vector<uint8_t> RandomImage(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> image(size);
    std::mt19937 rng(seed);
    for (auto& b : image)
        b = static_cast<uint8_t>(rng());
    return image;
}

void Sha256(const std::vector<uint8_t>& image, uint8_t* sha)
{
    sha256_context ctx;
    sha256_starts(&ctx);
    sha256_update(&ctx, image.data(), static_cast<uint32_t>(image.size()));
    sha256_finish(&ctx, sha);
}

// One secure-processor stage as a job runs it, from the port's open to the image's pass; the seconds it took, or
// a negative number on failure.
double stage(int unansweredPolls, const std::vector<uint8_t>& image, const uint8_t* sha)
{
    sim::FakeSysroot root;
    sim::UsbSerialSpec spec;
    spec.serial = "STAGE";
    const sim::FakePort unit = root.addUsbSerial(spec);
    sim::SpSim loader(unit.master);
    loader.setBaud(kBaud);
    if (unansweredPolls > 0)
        loader.addFault({sim::SpMatch{0x6C, 0x0A, -1}, sim::SpFaultKind::Drop, 0, unansweredPolls});
    int com = 0;
    for (const PortInfo& p : qz_kit::PortListener::listPorts({}, 1))
        if (p.serial == "STAGE")
            com = p.port;
    CSP_Boot boot;
    const auto start = std::chrono::steady_clock::now();
    uint8_t status = 0;
    const bool ok = com != 0 && boot.OpenPort(com, kBaud) && boot.ConnectBoot(&status, 60) &&
                    boot.DownloadBinSetChecksumStart() && boot.DownloadBinSetBlockSize(SP_BLOCK_SIZE) &&
                    boot.DownloadBin(image.data(), static_cast<uint32_t>(image.size()), SP_BIN_KERNEL, "Kernel", 0,
                                     0, sha, false, false, false);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    boot.ClosePort();
    return ok && loader.images().back().bytes == image ? took.count() : -1.0;
}

double meanStage(int unansweredPolls, const std::vector<uint8_t>& image, const uint8_t* sha)
{
    double sum = 0;
    for (int i = 0; i < kStageRuns; ++i) {
        const double s = stage(unansweredPolls, image, sha);
        if (s < 0)
            return -1;
        sum += s;
    }
    return sum / kStageRuns;
}

// Three images as a job sends them after the connect (checksum start, block size, then each image), with the reply
// to one block of the first image lost when `loseBlockReply`; the seconds it took, or a negative number on failure.
double threeImages(bool loseBlockReply)
{
    sim::FakeSysroot root;
    sim::UsbSerialSpec spec;
    spec.serial = "JOB";
    const sim::FakePort unit = root.addUsbSerial(spec);
    sim::SpSim loader(unit.master);
    loader.setBaud(kBaud);
    if (loseBlockReply)
        loader.addFault({sim::SpMatch{0xE2, 0xFA, SP_DL_DATA}, sim::SpFaultKind::Drop, 0, 1, 10});
    int com = 0;
    for (const PortInfo& p : qz_kit::PortListener::listPorts({}, 1))
        if (p.serial == "JOB")
            com = p.port;
    const struct {
        uint8_t type;
        const char* name;
    } items[] = {{SP_BIN_KERNEL, "Kernel"}, {SP_BIN_DRV, "DRV"}, {SP_BIN_FONT, "Font"}};
    std::vector<std::vector<uint8_t>> images;
    CSP_Boot boot;
    uint8_t status = 0;
    bool ok = com != 0 && boot.OpenPort(com, kBaud) && boot.ConnectBoot(&status, 60);
    const auto start = std::chrono::steady_clock::now();
    ok = ok && boot.DownloadBinSetChecksumStart() && boot.DownloadBinSetBlockSize(SP_BLOCK_SIZE);
    for (uint32_t i = 0; i < 3 && ok; ++i) {
        images.push_back(RandomImage(kJobImageSize, 10 + i));
        uint8_t sha[32];
        Sha256(images.back(), sha);
        ok = boot.DownloadBin(images.back().data(), kJobImageSize, items[i].type, items[i].name, 0, 0x1000 * i, sha,
                              false, false, false);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    boot.ClosePort();
    const std::vector<sim::SpImage> got = loader.images();
    for (size_t i = 0; ok && i < images.size(); ++i)
        ok = i < got.size() && got[i].bytes == images[i] && got[i].checksumOk;
    return ok ? took.count() : -1.0;
}

// Runs `ports` downloads at once; returns the seconds of the slowest, or a negative number on failure.
double run(int ports, const std::vector<uint8_t>& image, const uint8_t* sha)
{
    sim::FakeSysroot root;
    std::vector<sim::FakePort> units;
    std::vector<std::unique_ptr<sim::SpSim>> sims;
    for (int i = 0; i < ports; ++i) {
        sim::UsbSerialSpec spec;
        spec.serial = "BENCH" + std::to_string(i);
        spec.location = "1-" + std::to_string(i + 1);
        units.push_back(root.addUsbSerial(spec));
        sims.push_back(std::make_unique<sim::SpSim>(units.back().master));
        sims.back()->setBaud(kBaud);
    }
    std::vector<int> coms(ports, 0);
    for (const PortInfo& p : qz_kit::PortListener::listPorts({}, 1))
        for (int i = 0; i < ports; ++i)
            if (p.serial == "BENCH" + std::to_string(i))
                coms[i] = p.port;

    std::vector<double> seconds(ports, -1.0);
    std::vector<std::thread> workers;
    for (int i = 0; i < ports; ++i) {
        workers.emplace_back([&, i] {
            CSP_Boot boot;
            if (coms[i] == 0 || !boot.OpenPort(coms[i], kBaud))
                return;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = boot.DownloadBin(image.data(), kImageSize, SP_BIN_KERNEL, "Kernel", 0, 0, sha, false,
                                             false, false);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            boot.ClosePort();
            if (ok && sims[i]->images().back().bytes == image)
                seconds[i] = took.count();
        });
    }
    double slowest = 0;
    for (auto& w : workers)
        w.join();
    for (double s : seconds) {
        if (s < 0)
            return -1;
        slowest = std::max(slowest, s);
    }
    return slowest;
}

} // namespace

int main()
{
    const auto work = std::filesystem::temp_directory_path() / ("pos_bench_sp_" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);   // the logs of the run stay out of the caller's folder

    const std::vector<uint8_t> small = RandomImage(kStageImageSize, 2);
    uint8_t smallSha[32];
    Sha256(small, smallSha);
    std::printf("secure-processor stage as a job runs it (open, connect, checksum start, block size, a %u KiB image), "
                "%u baud, mean of %d\n",
                kStageImageSize / 1024, kBaud, kStageRuns);
    const double answered = meanStage(0, small, smallSha);
    const double starting = meanStage(kUnansweredPolls, small, smallSha);
    if (answered < 0 || starting < 0) {
        std::printf("stage: FAILED\n");
        return 1;
    }
    const double polls = kUnansweredPolls * kPollMs / 1000.0;
    std::printf("loader answers the first poll: %.3f s\n", answered);
    std::printf("loader takes no poll for the first %d: %.3f s, %.3f s more, of which %.3f s beyond the polls "
                "themselves\n",
                kUnansweredPolls, starting, starting - answered, starting - answered - polls);

    std::printf("a job of three %u KiB images (Kernel, DRV, Font), checksum start to the last pass, %u baud, reply "
                "wait 5 s\n",
                kJobImageSize / 1024, kBaud);
    const double clean = threeImages(false);
    const double lost = threeImages(true);
    if (clean < 0 || lost < 0) {
        std::printf("three images: FAILED\n");
        return 1;
    }
    std::printf("clean: %.2f s; one block reply of the first image lost: %.2f s, %.2f s more\n", clean, lost,
                lost - clean);

    const std::vector<uint8_t> image = RandomImage(kImageSize, 1);
    uint8_t sha[32];
    Sha256(image, sha);

    std::printf("secure-processor download, 1 MiB at %u baud (line rate %.0f bytes/s)\n", kBaud, kLineRate);
    double one = 0;
    for (int ports : {1, 8}) {
        const double s = run(ports, image, sha);
        if (s < 0) {
            std::printf("%d port(s): FAILED\n", ports);
            return 1;
        }
        const double share = kImageSize / s / kLineRate;
        if (ports == 1)
            one = share;
        std::printf("%d port(s): %.2f s for the slowest, %.0f bytes/s, %.3f of the line rate%s\n", ports, s,
                    kImageSize / s, share, ports == 1 ? "" : (share >= 0.9 * one ? " (within 10% of one)" : " (more than 10% below one)"));
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return 0;
}
