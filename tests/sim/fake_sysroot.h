// A machine of the test's own for the platform layer: a temporary folder shaped like sysfs, pointed to by
// POS_VKR_SYSROOT (and a state folder for the registry store by POS_VKR_STATE) while the object lives.
//
//   sim::FakeSysroot root;                                  // empty machine; the old variables come back at the end
//   sim::FakePort unit = root.addUsbSerial({.vid = "0D28", .pid = "CCDD", .serial = "A1", .location = "1-4"});
//   write(unit.master, ...);                                // the terminal's side of the port
//   root.remove(unit);                                      // unplugged: the station's open port sees a hang-up
//
// Each port's dev/ node is a link to the slave of a pty whose master the fixture holds; the fixture also keeps
// the slave open, so the station may open and close the port any number of times without the master seeing a
// hang-up. Entries appear in the order a real arrival makes them visible (attributes first, the class link
// last) and leave in the reverse order, so a scan on another thread never sees half a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct UsbSerialSpec {
    std::string vid = "0D28";                  // idVendor, as sysfs has it (lower case is fine)
    std::string pid = "CCDD";                  // idProduct
    std::string serial = "0123456789";         // empty: the device has no serial attribute
    std::string product = "USB Serial Device"; // empty: the device has no product attribute
    std::string location = "1-1";              // USB path of the socket (the USB device's sysfs name)
    std::string bcdDevice = "0100";
    int ports = 1;                             // more than one: a composite device (class 00) with one port on
                                               // each of its interfaces 0, 1, ... (a multi-port adapter)
};

// One port of the fake machine. The fds belong to the fixture (closed by remove or by its destructor).
struct FakePort {
    std::string tty;       // "ttyACM0", "ttyS0"
    std::string devPath;   // <root>/dev/<tty>
    int master = -1;       // the terminal's end of the line (-1 for a placeholder built-in port)
};

class FakeSysroot {
public:
    FakeSysroot();
    ~FakeSysroot();
    FakeSysroot(const FakeSysroot&) = delete;
    FakeSysroot& operator=(const FakeSysroot&) = delete;

    // A USB serial device (a CDC ACM port, ttyACM<k> with the lowest free k, as the kernel names them).
    FakePort addUsbSerial(const UsbSerialSpec& spec);
    // The same with spec.ports ports, in interface order. Removing the first port unplugs the whole device.
    std::vector<FakePort> addUsbSerialPorts(const UsbSerialSpec& spec);
    // Built-in port ttyS<index> (COM<index+1>). A placeholder (present = false, sysfs type 0) has no pty.
    FakePort addBuiltinPort(int index, bool present = true);
    // The device leaves: its entries go, and both ends of its pty are closed.
    void remove(const FakePort& port);
    void remove(const std::string& tty);

    const std::string& root() const { return m_root; }
    const std::string& stateDir() const { return m_state; }

    // Helpers for the terminal's end: write all bytes; read exactly n bytes within timeoutMs (false if fewer
    // arrived; `got` has what came).
    static bool writeAll(int fd, const void* data, std::size_t n);
    static bool readExact(int fd, void* data, std::size_t n, int timeoutMs, std::size_t* got = nullptr);
    // Reads whatever arrives until nothing more comes for quietMs.
    static std::vector<uint8_t> drain(int fd, int quietMs);

private:
    struct Entry {
        FakePort port;
        int slave = -1;
        std::vector<std::string> paths;  // created paths, removed in reverse order
    };
    FakePort attachPty(const std::string& tty, Entry& e);
    void addLink(Entry& e, const std::string& target, const std::string& link);

    std::string m_root;
    std::string m_state;
    std::string m_oldSysroot, m_oldState;
    bool m_hadSysroot = false, m_hadState = false;
    std::map<std::string, Entry> m_entries;
};

}  // namespace sim
