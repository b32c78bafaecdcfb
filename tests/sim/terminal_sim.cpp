/*
 * Simulates one terminal unit on a fake sysroot: it plugs in a USB serial port and runs either a
 * ROM boot loader simulator or the secure processor loader simulator on that port's pty master. A
 * background thread checks every 5 ms and moves the unit between stages. A reset request to the SP
 * loader leads to ROM boot, and a complete boot image written through the ROM leads to SP boot.
 * Before a loader is destroyed, retireLoaders copies what it saw into the terminal's own records.
 * Each getter returns those records followed by the live loader's, under m_mutex.
 */
#include "tests/sim/terminal_sim.h"

#include <termios.h>

#include <chrono>

#include "platform/ports.h"

namespace sim {

namespace {

// One machine is shared by every unit of a test: its changes are made one at a time.
std::mutex& MachineMutex()
{
    // A single mutex shared by every TerminalSim, so sysroot changes and port enumeration from
    // different units never interleave.
    static std::mutex mutex;
    return mutex;
}

// Returns 0 both when enumeration fails and when no port has this tty, so callers cannot tell the
// two apart.
int ComOf(const std::string& tty)
{
    std::vector<platform::PortDevice> ports;
    if (!platform::enumeratePorts(ports))
        return 0;
    for (const auto& p : ports)
        if (p.ttyName == tty)
            return p.com;
    return 0;
}

// Speeds not in this table give 0, and that 0 is recorded as the line speed.
uint32_t BaudOf(speed_t speed)
{
    switch (speed) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

}  // namespace

// The ROM stage uses the same USB port as SP boot, so romPort is a copy of spPort.
TerminalConfig TerminalConfig::Unit1913B(const std::string& serial)
{
    TerminalConfig c;
    c.rom = DefaultRomConfig(RomChip::MH1913B);
    c.spPort = UsbSerialSpec{.vid = "0D28", .pid = "0204", .serial = serial, .product = "MH1913B", .location = "1-2"};
    c.romPort = c.spPort;
    return c;
}

// The ROM stage shows up as a different USB device at the same location, with the serial suffixed
// "L".
TerminalConfig TerminalConfig::Unit1903S(const std::string& serial)
{
    TerminalConfig c;
    c.rom = DefaultRomConfig(RomChip::MH1903S);
    c.spPort = UsbSerialSpec{.vid = "0D28", .pid = "CCDD", .serial = serial, .product = "mbed Serial Port",
                             .location = "1-3"};
    c.romPort = UsbSerialSpec{.vid = "0103", .pid = "6061", .serial = serial + "L",
                              .product = "Megahunt Legacy Serial Port", .location = "1-3"};
    return c;
}

// Starts in ROM boot, and sameLine makes run swap loaders on the same port instead of unplugging
// and replugging it.
TerminalConfig TerminalConfig::PlainCom(RomChip chip, const std::string& serial, const std::string& location)
{
    TerminalConfig c;
    c.rom = DefaultRomConfig(chip);
    c.spPort = UsbSerialSpec{.vid = "1A86", .pid = "7523", .serial = serial, .product = "USB-SERIAL CH340",
                             .location = location};
    c.romPort = c.spPort;
    c.startInRom = true;
    c.sameLine = true;
    return c;
}

// The first port is presented before the thread starts, so run's first poll already finds a
// loader.
TerminalSim::TerminalSim(FakeSysroot& root, TerminalConfig config) : m_root(root), m_config(std::move(config))
{
    if (m_config.startInRom)
        present(m_config.romPort, true);
    else
        present(m_config.spPort, false);
    m_thread = std::thread([this] { run(); });
}

// The stop flag is set under the lock so that the wait predicate in run sees it. The loaders are
// retired only after the thread has joined. Unlike unplug, the port is not removed from the
// sysroot.
TerminalSim::~TerminalSim()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    retireLoaders();
}

// The thread is stopped before leave, so run cannot present a new port after it. After this, the
// destructor skips the join because the thread is no longer joinable.
void TerminalSim::unplug()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    leave();
}

// Replays every stored fault, so faults added earlier also reach each new session. Callers hold
// m_mutex.
void TerminalSim::startSp(int master)
{
    m_sp = std::make_unique<SpSim>(master);
    for (const auto& f : m_spFaults)
        m_sp->addFault(f);
    m_sp->setReplyCommand(m_config.spReplyCommand);
    m_stage = TerminalStage::SpBoot;
}

void TerminalSim::startRom(int master)
{
    m_rom = std::make_unique<RomSim>(master, m_config.rom);
    for (const auto& f : m_romFaults)
        m_rom->addFault(f);
    m_stage = TerminalStage::RomBoot;
}

// Reads the line speed only when the live loader's request count has changed, and appends it only
// if it differs from the last entry. For example, 3 requests and then 5 requests, both at 115200
// in SpBoot, give one entry. Callers hold m_mutex.
void TerminalSim::sampleSpeed() const
{
    if (!m_port)
        return;
    const size_t count = m_rom ? m_rom->requests().size() : m_sp ? m_sp->requests().size() : 0;
    if (count == m_seenRequests)
        return;
    m_seenRequests = count;
    termios tio{};
    if (::tcgetattr(m_port->master, &tio) != 0)
        return;
    const LineSpeed now{m_stage, BaudOf(cfgetospeed(&tio))};
    if (m_speeds.empty() || !(m_speeds.back() == now))
        m_speeds.push_back(now);
}

void TerminalSim::retireLoaders()
{
    // Sampling first records the speed of this loader's last requests. The count is then reset
    // because the next loader starts with no requests.
    sampleSpeed();
    m_seenRequests = 0;
    if (m_rom) {
        m_flashBase = m_config.rom.flashBase;
        // Each ROM session replaces the flash snapshot rather than merging with it.
        m_flash = m_rom->flash(m_config.rom.flashBase, m_config.rom.flashSize);
        for (const auto& w : m_rom->writes())
            m_writes.push_back(w);
        for (auto& r : m_rom->requests())
            m_romRequests.push_back(std::move(r));
        for (int r : m_rom->earlyRequests())
            m_romEarly.push_back(r);
        // An empty key does not overwrite one injected in an earlier session.
        if (auto key = m_rom->injectedKey(); !key.empty())
            m_key = key;
        ++m_romSessions;
        m_rom.reset();
    }
    if (m_sp) {
        for (auto& image : m_sp->images())
            m_images.push_back(std::move(image));
        // An eFuse from an earlier session is kept unless this loader received one.
        if (auto efuse = m_sp->efuse())
            m_efuse = efuse;
        for (auto& r : m_sp->requests())
            m_spRequests.push_back(std::move(r));
        for (auto& r : m_sp->overtaken())
            m_spOvertaken.push_back(std::move(r));
        m_resets += m_sp->resetRequests();
        ++m_spSessions;
        m_sp.reset();
    }
}

void TerminalSim::present(const UsbSerialSpec& spec, bool rom)
{
    FakePort port;
    int com = 0;
    {
        // The sysroot change and the COM lookup run under the machine mutex, and the unit's own
        // state is updated afterwards under m_mutex. The two locks are never held together here.
        std::lock_guard<std::mutex> machine(MachineMutex());
        port = m_root.addUsbSerial(spec);
        com = ComOf(port.tty);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_port = port;
    m_com = com;
    (rom ? m_romCom : m_spCom) = com;
    if (rom)
        startRom(port.master);
    else
        startSp(port.master);
    // Wakes waitStage callers for the new stage.
    m_changed.notify_all();
}

void TerminalSim::leave()
{
    std::optional<FakePort> port;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        retireLoaders();
        port.swap(m_port);
        m_stage = TerminalStage::Gone;
        m_com = 0;
        m_changed.notify_all();
    }
    // The port is removed outside m_mutex, so unit queries are not held up by the machine mutex.
    if (port) {
        std::lock_guard<std::mutex> machine(MachineMutex());
        m_root.remove(*port);
    }
}

// Returns false as soon as a stop is requested, and true after the full wait.
bool TerminalSim::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

void TerminalSim::run()
{
    enum class Next { None, Reset, Started };
    for (;;) {
        Next next = Next::None;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_stop; }))
                return;
            sampleSpeed();
            // Any reset request seen in the current SP session sends the unit to ROM boot.
            if (m_stage == TerminalStage::SpBoot && m_sp && m_sp->resetRequests() > 0) {
                next = Next::Reset;
            } else if (m_stage == TerminalStage::RomBoot && m_rom && m_config.bootLength > 0) {
                uint64_t written = 0;
                for (const auto& w : m_rom->writes())
                    written += w.length;
                // The unit starts once the loader has answered the block that completed the image (a late reply
                // still goes out: the loader does not stop under it).
                if (written >= m_config.bootLength && m_rom->repliesOut())
                    next = Next::Started;
            }
        }
        if (next == Next::None)
            continue;
        // Let the last reply go out before the loader stops (the ROM boot loader's is out already).
        if (!pause(100))
            return;
        const bool toRom = next == Next::Reset;
        // On a shared line the port and COM number stay the same, and only the loader on its
        // master is replaced.
        if (m_config.sameLine) {
            std::lock_guard<std::mutex> lock(m_mutex);
            retireLoaders();
            if (toRom)
                startRom(m_port->master);
            else
                startSp(m_port->master);
            m_changed.notify_all();
            continue;
        }
        if (!pause(m_config.leaveDelayMs))
            return;
        leave();
        // Unless the configuration says the unit returns, the thread ends here and the unit stays
        // gone.
        if (!(toRom ? m_config.returnAfterReset : m_config.returnAfterRom))
            return;
        if (!pause(m_config.arriveDelayMs))
            return;
        present(toRom ? m_config.romPort : m_config.spPort, toRom);
    }
}

int TerminalSim::com() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_com;
}

TerminalStage TerminalSim::stage() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stage;
}

int TerminalSim::spCom() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spCom;
}

int TerminalSim::romCom() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_romCom;
}

// Returns true at once if the unit is already in that stage.
bool TerminalSim::waitStage(TerminalStage stage, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_stage == stage; });
}

// The fault is stored for later sessions and also added to the live loader.
void TerminalSim::addRomFault(const RomFault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_romFaults.push_back(fault);
    if (m_rom)
        m_rom->addFault(fault);
}

void TerminalSim::addSpFault(const SpFault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spFaults.push_back(fault);
    if (m_sp)
        m_sp->addFault(fault);
}

// Without a live ROM loader this reads the last snapshot. Addresses outside it are skipped, so the
// result can be shorter than length. Example: base 0x1000 and size 0x100, reading 0x10F0 with
// length 0x20, gives 16 bytes. The 64-bit loop avoids overflow of address + length.
std::vector<uint8_t> TerminalSim::flash(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_rom)
        return m_rom->flash(address, length);
    std::vector<uint8_t> out;
    for (uint64_t a = address; a < uint64_t(address) + length; ++a)
        if (a >= m_flashBase && a - m_flashBase < m_flash.size())
            out.push_back(m_flash[a - m_flashBase]);
    return out;
}

std::vector<RomWrite> TerminalSim::romWrites() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Retired sessions come first, so the writes stay in session order.
    auto out = m_writes;
    if (m_rom)
        for (const auto& w : m_rom->writes())
            out.push_back(w);
    return out;
}

std::vector<uint8_t> TerminalSim::injectedKey() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A non-empty key from the live loader takes precedence over the one kept from earlier
    // sessions.
    if (m_rom && !m_rom->injectedKey().empty())
        return m_rom->injectedKey();
    return m_key;
}

std::vector<SpImage> TerminalSim::images() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto out = m_images;
    if (m_sp)
        for (auto& image : m_sp->images())
            out.push_back(std::move(image));
    return out;
}

std::optional<std::array<uint8_t, 256>> TerminalSim::efuse() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The live loader's eFuse wins only once it has received one.
    if (m_sp && m_sp->efuse())
        return m_sp->efuse();
    return m_efuse;
}

uint32_t TerminalSim::resetRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets + (m_sp ? m_sp->resetRequests() : 0);
}

uint32_t TerminalSim::romSessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The live loader counts as one session.
    return m_romSessions + (m_rom ? 1 : 0);
}

uint32_t TerminalSim::spSessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spSessions + (m_sp ? 1 : 0);
}

std::vector<SpRequest> TerminalSim::spRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto out = m_spRequests;
    if (m_sp)
        for (auto& r : m_sp->requests())
            out.push_back(std::move(r));
    return out;
}

std::vector<RomRequest> TerminalSim::romRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto out = m_romRequests;
    if (m_rom)
        for (auto& r : m_rom->requests())
            out.push_back(std::move(r));
    return out;
}

std::vector<int> TerminalSim::romEarlyRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto out = m_romEarly;
    if (m_rom)
        for (int r : m_rom->earlyRequests())
            out.push_back(r);
    return out;
}

std::vector<SpRequest> TerminalSim::spOvertaken() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto out = m_spOvertaken;
    if (m_sp)
        for (auto& r : m_sp->overtaken())
            out.push_back(std::move(r));
    return out;
}

std::vector<LineSpeed> TerminalSim::lineSpeeds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sampling first includes any speed change since the thread's last poll.
    sampleSpeed();
    return m_speeds;
}

}  // namespace sim
