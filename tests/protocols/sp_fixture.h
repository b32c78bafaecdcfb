#pragma once
// Fixture for the secure-processor tests: a USB serial unit on a fake machine (COM3), a CSP_Boot with its port
// open on it, a window on the test thread that records every progress record, and optionally the simulated
// boot loader on the far end of the line.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/sha256.h"
#include "protocols/sp_boot.h"
#include "tests/protocols/record_window.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/sp_sim.h"

// Image bytes that differ by seed.
inline std::vector<uint8_t> Image(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

inline std::array<uint8_t, 32> Sha(const std::vector<uint8_t>& b)
{
    std::array<uint8_t, 32> d{};
    sha256_context ctx;
    sha256_starts(&ctx);
    sha256_update(&ctx, b.data(), uint32_t(b.size()));
    sha256_finish(&ctx, d.data());
    return d;
}

// A rule's match for one download sub-command.
inline sim::SpMatch Download(int sub) { return sim::SpMatch{0xE2, 0xFA, sub}; }

class SpLineTest : public ::testing::Test, protected RecordWindow {
protected:
    // withSim: start the simulated loader on the line; without it the test plays the far end itself.
    explicit SpLineTest(bool withSim = true) : m_withSim(withSim) {}

    void SetUp() override
    {
        unit = root.addUsbSerial({});
        if (m_withSim)
            sim = std::make_unique<sim::SpSim>(unit.master);
        ASSERT_TRUE(boot.OpenPort(3, 460800));
        OpenRecordWindow();
        boot.m_hNotifyWnd = window;
        boot.m_nNotifyId = 2;
    }

    void TearDown() override
    {
        boot.ClosePort();
        sim.reset();
        window->close();
    }

    // The download sub-commands the loader saw, in order (other commands as 0x100 + cmd2).
    std::vector<int> subsSeen() const
    {
        std::vector<int> out;
        for (const sim::SpRequest& r : sim->requests())
            out.push_back(r.sub >= 0 ? r.sub : 0x100 + r.cmd2);
        return out;
    }

    const bool m_withSim;
    sim::FakeSysroot root;
    sim::FakePort unit;
    std::unique_ptr<sim::SpSim> sim;
    CSP_Boot boot;
};
