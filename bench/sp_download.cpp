// Secure-processor download speed: a 1 MiB image sent to the simulated boot loader, which paces its bytes at
// 460800 baud as a real line does. Prints the share of the line rate (46,080 bytes/s) reached by one port and by
// eight ports at once.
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

    std::vector<uint8_t> image(kImageSize);
    std::mt19937 rng(1);
    for (auto& b : image)
        b = static_cast<uint8_t>(rng());
    uint8_t sha[32];
    sha256_context ctx;
    sha256_starts(&ctx);
    sha256_update(&ctx, image.data(), kImageSize);
    sha256_finish(&ctx, sha);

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
