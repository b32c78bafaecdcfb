#pragma once
// Fixture for the ROM-boot tests: a USB serial unit on a fake machine, the worker's generic CMegaHunt with its
// port open on it, a window on the test thread that records every progress record, the simulated ROM boot
// loader at the far end of the line, and boot images written as real files and read by the image loader.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "protocols/fw_loader.h"
#include "protocols/mega_hunt.h"
#include "protocols/rsa_key.h"
#include "tests/kit/scoped_work_dir.h"
#include "tests/protocols/record_window.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/rom_sim.h"

using Bytes = std::vector<uint8_t>;

// Random bytes of a fixed seed.
inline Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

// A 2048-bit key whose modulus bytes are 0x80, 0x01, 0x02, ... and whose exponent is 65537.
inline RsaPublicKey KnownKey() {
    RsaPublicKey key;
    key.bits = 2048;
    for (int i = 0; i < 256; ++i)
        key.modulus[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 0 ? 0x80 : i);
    key.exponent[253] = 0x01;
    key.exponent[254] = 0x00;
    key.exponent[255] = 0x01;
    return key;
}

class RomLineTest : public ::testing::Test, protected RecordWindow {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.empty());
        std::filesystem::create_directory("Log");
        unit = root.addUsbSerial({});
        std::vector<platform::PortDevice> ports;
        ASSERT_TRUE(platform::enumeratePorts(ports));
        ASSERT_EQ(ports.size(), 1u);
        com = ports[0].com;
        ASSERT_TRUE(generic.OpenPort(com, 115200));
        OpenRecordWindow();
        generic.m_hNotifyWnd = window;
        generic.m_nNotifyId = 1;
    }

    void TearDown() override {
        generic.ClosePort();
        sim.reset();
        window->close();
        CloseLoadLog();
    }

    // Starts the simulated loader of a chip family: a new unit on the line, so nothing of the one before is left
    // on the line either way (its late replies, requests it never read).
    void StartSim(const sim::RomChipConfig& config) {
        sim.reset();
        ::tcflush(unit.master, TCIOFLUSH);
        uint8_t scrap[1024];
        while (generic.IsOpen() && generic.ReadPortWait(scrap, sizeof scrap, 0) > 0) {
        }
        sim = std::make_unique<sim::RomSim>(unit.master, config);
    }
    void StartSim(sim::RomChip chip) { StartSim(sim::DefaultRomConfig(chip)); }

    // The handshake on the generic object, then its state copied into `chip`. The limit is generous: the
    // simulated chip must answer the confirmation within 20 ms, which a loaded machine does not always grant it.
    bool ConnectInto(CMegaHunt& chip) {
        if (!generic.Connect(30000, 500))
            return false;
        records.clear();
        chip.CopyConnectState(&generic);
        return true;
    }

    // An Intel HEX file of `bytes` at `address` (16 data bytes a record), loaded by the image loader.
    BootInfo HexImage(uint32_t address, const Bytes& bytes) {
        const std::string path = m_dir + "/boot" + std::to_string(m_files++) + ".hex";
        std::ofstream f(path);
        auto record = [&f](uint8_t type, uint16_t addr, const uint8_t* data, size_t n) {
            uint8_t sum = static_cast<uint8_t>(n + (addr >> 8) + (addr & 0xFF) + type);
            char buf[16];
            std::snprintf(buf, sizeof(buf), ":%02X%04X%02X", static_cast<unsigned>(n), addr, type);
            f << buf;
            for (size_t i = 0; i < n; ++i) {
                std::snprintf(buf, sizeof(buf), "%02X", data[i]);
                f << buf;
                sum = static_cast<uint8_t>(sum + data[i]);
            }
            std::snprintf(buf, sizeof(buf), "%02X\n", static_cast<uint8_t>(-sum) & 0xFF);
            f << buf;
        };
        uint32_t upper = 0xFFFFFFFF;
        for (size_t off = 0; off < bytes.size(); off += 16) {
            const uint32_t a = address + static_cast<uint32_t>(off);
            if ((a >> 16) != upper) {
                upper = a >> 16;
                const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
                record(0x04, 0, ext, 2);
            }
            record(0x00, static_cast<uint16_t>(a & 0xFFFF), bytes.data() + off, std::min<size_t>(16, bytes.size() - off));
        }
        record(0x01, 0, nullptr, 0);
        f.close();
        BootInfo info;
        EXPECT_TRUE(LoadFwFile(path, info)) << path;
        return info;
    }

    // A signed image of form A ("MH1903 Firmware V1.0") with a 260-byte parameter block.
    BootInfo SignedImage(uint32_t address, const Bytes& bytes) {
        const std::string path = m_dir + "/boot" + std::to_string(m_files++) + ".sig";
        Bytes file(0x134, 0);
        const std::string head = "MH1903 Firmware V1.0";
        std::copy(head.begin(), head.end(), file.begin());
        for (int i = 0; i < 4; ++i)
            file[0x20 + static_cast<size_t>(i)] = static_cast<uint8_t>(address >> (8 * i));
        file[0x2D] = 1;
        for (size_t i = 0; i < 260; ++i)
            file[0x30 + i] = static_cast<uint8_t>(0xA0 ^ i);
        file.insert(file.end(), bytes.begin(), bytes.end());
        file.insert(file.end(), 4, 0xEE);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        BootInfo info;
        EXPECT_TRUE(LoadFwFile(path, info)) << path;
        return info;
    }

    // A form-B image ("MHNOS_B", the old MH1902's) whose header carries magic, address, length and digest and
    // whose erase map holds only `mapByte1` in byte 1.
    BootInfo FormBImage(uint32_t address, const Bytes& image, uint8_t mapByte1) {
        auto le32 = [](uint32_t v) {
            return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 24)};
        };
        Bytes header(1024, 0);
        header[1] = mapByte1;
        auto put = [&header](size_t at, const Bytes& b) {
            std::copy(b.begin(), b.end(), header.begin() + static_cast<ptrdiff_t>(at));
        };
        put(37, le32(0x5555AAAA));
        put(45, le32(address));
        put(49, le32(static_cast<uint32_t>(image.size())));
        SHA256(image.data(), image.size(), header.data() + 57);
        Bytes file = {'M', 'H', 'N', 'O', 'S', '_', 'B'};
        for (const Bytes& part : {le32(address), le32(static_cast<uint32_t>(image.size())), header, image})
            file.insert(file.end(), part.begin(), part.end());
        const std::string path = m_dir + "/formb" + std::to_string(m_files++) + ".sig";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        BootInfo info;
        EXPECT_TRUE(LoadFwFile(path, info)) << path;
        return info;
    }

    // Image bytes whose byte 0x20 selects the chip family ('S', 'T' or '3').
    static Bytes FamilyBytes(size_t n, char family, uint32_t seed) {
        Bytes b = RandomBytes(n, seed);
        if (b.size() > 0x20)
            b[0x20] = static_cast<uint8_t>(family);
        return b;
    }

    ScopedWorkDir m_work{"pos_rom"};   // the working folder, where the logs go
    const std::string m_dir = m_work.path().string();
    sim::FakeSysroot root;
    sim::FakePort unit;
    int com = 0;
    CMegaHunt generic;
    std::unique_ptr<sim::RomSim> sim;
    int m_files = 0;
};
