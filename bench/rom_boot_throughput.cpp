// ROM-boot stage: a 256-KiB boot image through CMH1903S against the simulated loader, which paces bytes at
// 115200 baud (11,520 bytes/s), on one port and on eight ports at once. Prints what the operator waits for, the
// handshake and the whole stage from the handshake to the pass, and the write's bytes per second and share of
// the line rate. Then the handshake of a newer chip alone: clean, with its first confirmation lost, and with its
// first confirmation late (past the confirmation window, as behind a USB-serial adapter's latency timer).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports.h"
#include "protocols/mh_chips.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/rom_sim.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kLineRate = kBaud / 10.0;
constexpr uint32_t kImageSize = 256 * 1024;

struct Slot {
    int com = 0;
    int master = -1;
    std::unique_ptr<sim::RomSim> sim;
    CMegaHunt generic;
    std::unique_ptr<CMH1903S> chip;
    double seconds = 0;            // the download (key, parameter block, erase, image)
    double handshakeSeconds = 0;   // the handshake, from the first wake-up to connected
    bool ok = false;
    bool exact = false;
};

BootInfo Image() {
    BootInfo info;
    info.address = 0x01000000;
    info.length = kImageSize;
    std::shared_ptr<uint8_t[]> buf(new uint8_t[kBootImageSize]());
    for (uint32_t i = 0; i < kImageSize; ++i)
        buf[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    info.image = buf;
    info.flags[BOOT_FLAG_1903] = 1;
    return info;
}

bool Prepare(Slot& s, const BootInfo& image) {
    s.sim = std::make_unique<sim::RomSim>(s.master, sim::DefaultRomConfig(sim::RomChip::MH1903S));
    s.sim->setBaud(kBaud);
    if (!s.generic.OpenPort(s.com, kBaud))
        return false;
    const auto t0 = std::chrono::steady_clock::now();
    if (!s.generic.Connect(5000, 50))
        return false;
    s.handshakeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.chip = std::make_unique<CMH1903S>(&s.generic);
    s.chip->CopyConnectState(&s.generic);
    s.chip->m_bootInfo = image;
    return true;
}

void Run(Slot& s) {
    const auto t0 = std::chrono::steady_clock::now();
    s.ok = s.chip->Download(-1);
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto flash = s.sim->flash(0x01000000, kImageSize);
    s.exact = std::memcmp(flash.data(), s.chip->m_bootInfo.image.get(), kImageSize) == 0;
}

// One handshake of a newer chip whose first confirmation meets `fault` (none: a clean one), in seconds; < 0 when
// it did not connect.
double HandshakeWith(Slot& s, const sim::RomFault* fault) {
    s.sim = std::make_unique<sim::RomSim>(s.master, sim::DefaultRomConfig(sim::RomChip::MH1903S));
    s.sim->setBaud(kBaud);
    if (fault)
        s.sim->addFault(*fault);
    double seconds = -1;
    if (s.generic.OpenPort(s.com, kBaud)) {
        const auto t0 = std::chrono::steady_clock::now();
        if (s.generic.Connect(5000, 50))
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        s.generic.ClosePort();
    }
    s.sim.reset();
    return seconds;
}

void Report(const char* what, const Slot& s) {
    const double bps = kImageSize / s.seconds;
    std::printf("%-10s COM%-3d %s  handshake %6.3f s  stage %8.3f s  write %8.0f bytes/s  %5.3f of the line rate%s\n",
                what, s.com, s.ok ? "pass" : "FAIL", s.handshakeSeconds, s.handshakeSeconds + s.seconds, bps,
                bps / kLineRate, s.exact ? "" : "  (flash differs!)");
}

}  // namespace

int main() {
    char pattern[] = "/tmp/pos_rombenchXXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::filesystem::create_directory("Log");
    int rc = 0;
    {
        sim::FakeSysroot root;
        std::vector<sim::FakePort> units;
        for (int i = 0; i < 8; ++i) {
            sim::UsbSerialSpec spec;
            spec.serial = "BENCH" + std::to_string(i);
            spec.location = "1-" + std::to_string(i + 1);
            units.push_back(root.addUsbSerial(spec));
        }
        std::vector<platform::PortDevice> ports;
        if (!platform::enumeratePorts(ports) || ports.size() != 8) {
            std::fprintf(stderr, "expected 8 ports\n");
            return 1;
        }
        const BootInfo image = Image();
        std::vector<std::unique_ptr<Slot>> slots;
        for (const auto& p : ports) {
            auto s = std::make_unique<Slot>();
            s->com = p.com;
            for (const auto& u : units)
                if (u.tty == p.ttyName)
                    s->master = u.master;
            slots.push_back(std::move(s));
        }
        std::printf("256 KiB boot image through CMH1903S at %u baud (line rate %.0f bytes/s)\n", kBaud, kLineRate);

        // One port.
        if (!Prepare(*slots[0], image)) {
            std::fprintf(stderr, "handshake failed\n");
            return 1;
        }
        Run(*slots[0]);
        Report("one port", *slots[0]);
        const double single = slots[0]->seconds;
        rc |= slots[0]->ok && slots[0]->exact ? 0 : 1;
        slots[0]->chip.reset();
        slots[0]->generic.ClosePort();
        slots[0]->sim.reset();

        // Eight ports at once.
        for (auto& s : slots)
            if (!Prepare(*s, image)) {
                std::fprintf(stderr, "handshake failed on COM%d\n", s->com);
                return 1;
            }
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (auto& s : slots)
            threads.emplace_back([&s] { Run(*s); });
        for (auto& t : threads)
            t.join();
        const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double slowest = 0;
        for (auto& s : slots) {
            Report("eight", *s);
            slowest = std::max(slowest, s->seconds);
            rc |= s->ok && s->exact ? 0 : 1;
        }
        std::printf("eight ports: %.3f s in all, %.0f bytes/s together, slowest port %.3f s = %.3f x one port\n", all,
                    8.0 * kImageSize / all, slowest, slowest / single);
        for (auto& s : slots) {
            s->chip.reset();
            s->generic.ClosePort();
            s->sim.reset();
        }
        // A newer chip's handshake whose first confirmation is lost, or comes 60 ms late.
        const sim::RomFault lost{sim::kRomConfirm, sim::RomFaultKind::Drop, 0, {}, 0, 1, 0, 0, 1};
        const sim::RomFault late{sim::kRomConfirm, sim::RomFaultKind::Late, 0, {}, 60, 1, 0, 0, 1};
        const double clean = HandshakeWith(*slots[0], nullptr);
        const double afterLost = HandshakeWith(*slots[0], &lost);
        const double afterLate = HandshakeWith(*slots[0], &late);
        std::printf("handshake of a newer chip: clean %.3f s, first confirmation lost %.3f s (+%.3f s), "
                    "first confirmation 60 ms late %.3f s (+%.3f s)\n",
                    clean, afterLost, afterLost - clean, afterLate, afterLate - clean);
        rc |= clean >= 0 && afterLost >= 0 && afterLate >= 0 ? 0 : 1;
    }
    std::filesystem::current_path(oldCwd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
