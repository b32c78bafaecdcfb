// A whole terminal at the far end of a fake machine's USB port: the secure processor's boot loader and the chip's
// ROM boot loader, played one after the other, with the re-enumeration between them.
//
//   sim::TerminalConfig cfg = sim::TerminalConfig::Unit1913B();   // or Unit1903S(), PlainCom(chip)
//   cfg.bootLength = image.size();
//   sim::TerminalSim unit(root, cfg);
//   ... run a job on unit.com() ...
//   unit.flash(0x01000000, image.size()); unit.images(); unit.efuse();
//
// In its SP stage the unit answers on `spPort`. A reset-to-ROM-boot command makes it leave (after leaveDelayMs)
// and arrive again as `romPort` (after arriveDelayMs), where the ROM boot loader serves it. Once the ROM boot
// loader has written `bootLength` image bytes the unit starts: it leaves and comes back as `spPort`. A unit with
// `sameLine` keeps one port for both stages and switches its loader without leaving (a plain serial line). The
// COM numbers follow from the platform's arbiter: a port with the same identity gets the same number again.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/fake_sysroot.h"
#include "tests/sim/rom_sim.h"
#include "tests/sim/sp_sim.h"

namespace sim {

enum class TerminalStage { SpBoot, RomBoot, Gone };

// The line speed that the station had set while a loader of the unit took requests: one entry each time the
// speed or the stage changes.
struct LineSpeed {
    TerminalStage stage = TerminalStage::Gone;
    uint32_t baud = 0;   // bits per second; 0: a speed that is no standard rate
    bool operator==(const LineSpeed&) const = default;
};

struct TerminalConfig {
    RomChipConfig rom = DefaultRomConfig(RomChip::MH1903S);
    UsbSerialSpec spPort;              // the SP boot loader's port
    UsbSerialSpec romPort;             // the ROM boot loader's port
    bool startInRom = false;           // a bare board, or a unit already waiting in ROM boot
    bool sameLine = false;             // both stages on one port, no re-enumeration
    uint32_t bootLength = 0;           // image bytes after which the ROM boot loader starts the unit; 0: never
    int leaveDelayMs = 100;            // after the command that makes the unit leave
    int arriveDelayMs = 1000;          // from leaving until the new port is there
    bool returnAfterReset = true;      // false: after the reset command the unit leaves for good
    bool returnAfterRom = true;        // false: after the ROM boot the unit leaves for good
    std::optional<std::array<uint8_t, 2>> spReplyCommand;   // command bytes of every SP reply (none: the request's)

    // "1913B": the same identity (so the same COM number) in both stages.
    static TerminalConfig Unit1913B(const std::string& serial = "T1913B");
    // "1903S": the SP boot port 0D28/CCDD, the legacy serial port 0103/6061 in ROM boot.
    static TerminalConfig Unit1903S(const std::string& serial = "T1903S");
    // A unit in ROM boot on a plain serial line that continues with its SP boot loader on the same line.
    static TerminalConfig PlainCom(RomChip chip, const std::string& serial = "PLAIN1", const std::string& location = "1-1");
};

class TerminalSim {
public:
    TerminalSim(FakeSysroot& root, TerminalConfig config);
    ~TerminalSim();
    TerminalSim(const TerminalSim&) = delete;
    TerminalSim& operator=(const TerminalSim&) = delete;

    // The COM number of the port the unit presents now (0 while it is away).
    int com() const;
    TerminalStage stage() const;
    // The COM numbers of its two ports (0 until the port was seen).
    int spCom() const;
    int romCom() const;
    // Waits until the unit is in `stage`; false after the time-out.
    bool waitStage(TerminalStage stage, int timeoutMs) const;
    // The cable is pulled: the unit stops where it is and its port leaves the machine. What it holds stays.
    void unplug();

    // Runs f on the SP boot loader that serves now (under the unit's lock); false when there is none.
    template <typename F>
    bool withSp(F&& f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sp)
            return false;
        f(*m_sp);
        return true;
    }
    template <typename F>
    bool withRom(F&& f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_rom)
            return false;
        f(*m_rom);
        return true;
    }
    // Fault rules given to every ROM boot loader the unit starts from now on (and the one serving now).
    void addRomFault(const RomFault& fault);
    void addSpFault(const SpFault& fault);

    // What the unit holds, over all its stages so far.
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    std::vector<RomWrite> romWrites() const;
    std::vector<uint8_t> injectedKey() const;
    std::vector<SpImage> images() const;
    std::optional<std::array<uint8_t, 256>> efuse() const;
    uint32_t resetRequests() const;
    uint32_t romSessions() const;
    uint32_t spSessions() const;
    // Every request the loaders took, over all their sessions, in order.
    std::vector<SpRequest> spRequests() const;
    std::vector<RomRequest> romRequests() const;
    // The requests that the station sent before the reply to the one before it, over all sessions (see
    // RomSim::earlyRequests and SpSim::overtaken).
    std::vector<int> romEarlyRequests() const;
    std::vector<SpRequest> spOvertaken() const;
    // The line speeds seen while the loaders took requests (the station sets the speed on its end of the pty;
    // both ends share the settings).
    std::vector<LineSpeed> lineSpeeds() const;

private:
    void run();
    void startSp(int master);
    void startRom(int master);
    // Stops the loader serving now and keeps what it holds.
    void retireLoaders();
    bool pause(int ms);
    void present(const UsbSerialSpec& spec, bool rom);
    void leave();
    // Under m_mutex: notes the line's speed when the serving loader took new requests.
    void sampleSpeed() const;

    FakeSysroot& m_root;
    const TerminalConfig m_config;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::unique_ptr<SpSim> m_sp;
    std::unique_ptr<RomSim> m_rom;
    std::optional<FakePort> m_port;
    TerminalStage m_stage = TerminalStage::Gone;
    int m_com = 0;
    int m_spCom = 0;
    int m_romCom = 0;
    std::vector<RomFault> m_romFaults;
    std::vector<SpFault> m_spFaults;

    // Kept from retired loaders.
    std::vector<uint8_t> m_flash;      // the flash as the last ROM boot loader left it
    uint32_t m_flashBase = 0;
    std::vector<RomWrite> m_writes;
    std::vector<uint8_t> m_key;
    std::vector<SpImage> m_images;
    std::optional<std::array<uint8_t, 256>> m_efuse;
    uint32_t m_resets = 0;
    std::vector<SpRequest> m_spRequests;
    std::vector<RomRequest> m_romRequests;
    std::vector<int> m_romEarly;
    std::vector<SpRequest> m_spOvertaken;
    mutable size_t m_seenRequests = 0;         // requests of the serving loader when the speed was last sampled
    mutable std::vector<LineSpeed> m_speeds;
    uint32_t m_romSessions = 0;
    uint32_t m_spSessions = 0;

    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace sim
