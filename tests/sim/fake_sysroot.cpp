/*
 * Builds a throwaway sysfs-shaped tree under /tmp and points POS_VKR_SYSROOT and POS_VKR_STATE at
 * it until destruction, when the old values come back. Each added port is recorded in m_entries
 * under its tty name, together with the paths made for it and its pty descriptors. remove()
 * deletes those paths newest first and closes both pty ends, and the destructor does this for
 * every entry left before wiping the tree. The static helpers work on any descriptor, normally a
 * port's master, with timeouts built on poll().
 */
#include "tests/sim/fake_sysroot.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sim {
namespace {

// Each attribute ends in a newline; a failed open or write throws rather than leaving a half-built
// device.
void writeFile(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out)
        throw std::runtime_error("fake sysroot: cannot write " + p.string());
}

// Records presence separately from the value, so an unset variable is unset again afterwards
// instead of being set to an empty string.
void saveEnv(const char* name, std::string& value, bool& had)
{
    const char* v = std::getenv(name);
    had = v != nullptr;
    value = v ? v : "";
}

void restoreEnv(const char* name, const std::string& value, bool had)
{
    if (had)
        ::setenv(name, value.c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

FakeSysroot::FakeSysroot()
{
    // mkdtemp replaces the XXXXXX in this writable array and creates the folder.
    char templ[] = "/tmp/pos_vkr_sysroot.XXXXXX";
    if (!::mkdtemp(templ))
        throw std::runtime_error("fake sysroot: mkdtemp failed");
    m_root = templ;
    m_state = m_root + "/state";
    fs::create_directories(m_root + "/sys/class/tty");
    fs::create_directories(m_root + "/dev");
    fs::create_directories(m_state);
    // A virtual terminal: a tty without a device, which is no port.
    const fs::path vt = m_root + "/sys/devices/virtual/tty/tty0";
    fs::create_directories(vt);
    // tty0 gets a class entry but no device link, so it is a tty that is not a port.
    fs::create_directory_symlink(vt, m_root + "/sys/class/tty/tty0");

    // The old values are taken before setenv overwrites them.
    saveEnv("POS_VKR_SYSROOT", m_oldSysroot, m_hadSysroot);
    saveEnv("POS_VKR_STATE", m_oldState, m_hadState);
    ::setenv("POS_VKR_SYSROOT", m_root.c_str(), 1);
    ::setenv("POS_VKR_STATE", m_state.c_str(), 1);
}

FakeSysroot::~FakeSysroot()
{
    // Loops on begin() because remove() erases the entry it handles; this closes every pty end
    // before the tree goes.
    while (!m_entries.empty())
        remove(m_entries.begin()->first);
    restoreEnv("POS_VKR_SYSROOT", m_oldSysroot, m_hadSysroot);
    restoreEnv("POS_VKR_STATE", m_oldState, m_hadState);
    std::error_code ec;
    // The error_code form keeps the destructor from throwing if removal fails.
    fs::remove_all(m_root, ec);
}

void FakeSysroot::addLink(Entry& e, const std::string& target, const std::string& link)
{
    fs::create_symlink(target, link);
    e.paths.push_back(link);
}

FakePort FakeSysroot::attachPty(const std::string& tty, Entry& e)
{
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("fake sysroot: openpty failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Raw mode on the slave applies to the line both ends share, so bytes pass unchanged, with no
    // echo or line editing.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    // Holding the slave open means the station's open/close cycles never leave the line with no
    // slave, which would give the master a hang-up.
    e.slave = slave;
    e.port.tty = tty;
    e.port.master = master;
    e.port.devPath = m_root + "/dev/" + tty;
    // The dev node is a link to the pty's own slave name, so opening devPath opens the slave.
    addLink(e, name, e.port.devPath);
    return e.port;
}

FakePort FakeSysroot::addUsbSerial(const UsbSerialSpec& spec) { return addUsbSerialPorts(spec).front(); }

std::vector<FakePort> FakeSysroot::addUsbSerialPorts(const UsbSerialSpec& spec)
{
    // The bus number is the part before the first '-': location "1-4" gives usb1/1-4.
    const std::string bus = spec.location.substr(0, spec.location.find('-'));
    const fs::path usb = m_root + "/sys/devices/pci0000:00/0000:00:14.0/usb" + bus + "/" + spec.location;
    // Each location can hold one device; a second device in the same socket throws.
    if (fs::exists(usb))
        throw std::runtime_error("fake sysroot: socket " + spec.location + " is taken");
    fs::create_directories(usb);
    writeFile(usb / "idVendor", spec.vid);
    writeFile(usb / "idProduct", spec.pid);
    if (!spec.serial.empty())
        writeFile(usb / "serial", spec.serial);
    if (!spec.product.empty())
        writeFile(usb / "product", spec.product);
    if (!spec.bcdDevice.empty())
        writeFile(usb / "bcdDevice", spec.bcdDevice);
    if (spec.ports > 1) {
        writeFile(usb / "bDeviceClass", "00");
        // The count is padded to two characters: 3 becomes " 3", 12 stays "12".
        writeFile(usb / "bNumInterfaces", (spec.ports < 10 ? " " : "") + std::to_string(spec.ports));
    }

    std::vector<FakePort> ports;
    // A ports value of 0 or less still makes one port.
    for (int i = 0; i < std::max(spec.ports, 1); ++i) {
        int k = 0;
        // Picks the lowest free number: with ttyACM0 and ttyACM2 in use this gives ttyACM1.
        // Entries are stored inside the loop, so each later interface sees the ones before it.
        while (m_entries.count("ttyACM" + std::to_string(k)))
            ++k;
        const std::string tty = "ttyACM" + std::to_string(k);
        // Interface directories are named <location>:1.<i>, e.g. "1-4:1.0".
        const std::string iface = spec.location + ":1." + std::to_string(i);
        const fs::path ttyDir = usb / iface / "tty" / tty;
        fs::create_directories(ttyDir);
        char number[16];
        // Interface numbers are two hex digits: interface 10 is written "0a".
        std::snprintf(number, sizeof number, "%02x", i);
        writeFile(usb / iface / "bInterfaceNumber", number);

        Entry e;
        // Only the first port owns the USB device folder; the other ports' folders lie inside it,
        // so removing the first port takes them all away.
        if (i == 0)
            e.paths.push_back(usb.string());
        // The link sits in <iface>/tty/<tty>, so three levels up is the device folder, and the
        // link resolves to the interface folder.
        fs::create_directory_symlink("../../../" + iface, ttyDir / "device");
        ports.push_back(attachPty(tty, e));
        // The class link is made last, so it is removed first.
        addLink(e, ttyDir.string(), m_root + "/sys/class/tty/" + tty);
        m_entries[tty] = std::move(e);
    }
    return ports;
}

FakePort FakeSysroot::addBuiltinPort(int index, bool present)
{
    const std::string tty = "ttyS" + std::to_string(index);
    // A second port with the same index throws instead of replacing the first.
    if (m_entries.count(tty))
        throw std::runtime_error("fake sysroot: " + tty + " exists");
    const fs::path ttyDir = m_root + "/sys/devices/platform/serial8250/tty/" + tty;
    fs::create_directories(ttyDir);
    Entry e;
    e.paths.push_back(ttyDir.string());
    writeFile(ttyDir / "type", present ? "4" : "0");
    // From serial8250/tty/<tty>, three levels up is platform/, so the link resolves to the
    // serial8250 folder.
    fs::create_directory_symlink("../../../serial8250", ttyDir / "device");
    FakePort port;
    if (present) {
        port = attachPty(tty, e);
    } else {
        e.port.tty = tty;
        e.port.devPath = m_root + "/dev/" + tty;
        port = e.port;
    }
    addLink(e, ttyDir.string(), m_root + "/sys/class/tty/" + tty);
    m_entries[tty] = std::move(e);
    return port;
}

void FakeSysroot::remove(const FakePort& port) { remove(port.tty); }

// An unknown or already removed tty is ignored, so removing twice does nothing.
void FakeSysroot::remove(const std::string& tty)
{
    auto it = m_entries.find(tty);
    if (it == m_entries.end())
        return;
    Entry& e = it->second;
    std::error_code ec;
    // Reverse order removes the class link before the device's attributes, the opposite of the
    // order they were made in.
    for (auto p = e.paths.rbegin(); p != e.paths.rend(); ++p)
        fs::remove_all(*p, ec);
    if (e.port.master >= 0)
        ::close(e.port.master);
    if (e.slave >= 0)
        ::close(e.slave);
    m_entries.erase(it);
}

bool FakeSysroot::writeAll(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // write may take fewer bytes than asked; the loop continues from where it stopped.
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A write that returns 0 also counts as failure, so the loop cannot spin without progress.
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool FakeSysroot::readExact(int fd, void* data, std::size_t n, int timeoutMs, std::size_t* got)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole read, however many pieces the bytes arrive in.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* p = static_cast<uint8_t*>(data);
    std::size_t have = 0;
    while (have < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        // A poll that times out or fails goes back to the deadline check, which ends the loop once
        // time is up.
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t r = ::read(fd, p + have, n - have);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file or an error (such as the line hanging up) ends the read early with what has
        // arrived.
        if (r <= 0)
            break;
        have += static_cast<std::size_t>(r);
    }
    if (got)
        *got = have;
    return have == n;
}

std::vector<uint8_t> FakeSysroot::drain(int fd, int quietMs)
{
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The quiet period restarts after every chunk, so a steady stream keeps drain reading.
        if (::poll(&pfd, 1, quietMs) <= 0)
            return out;
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            return out;
        out.insert(out.end(), buf, buf + r);
    }
}

}  // namespace sim
