// Serial ports as the Windows Ports setup class would list them, found under <sysroot>/sys/class/tty.
//
// A tty is a port when it has a `device` link. Walking up from the device to the USB device that holds
// idVendor/idProduct makes it a USB port (product, serial, bcdDevice, the USB path as location); a tty named
// ttyS<n> without a USB device is a built-in port, COM<n+1>, present unless its `type` is 0 (a placeholder);
// any other tty with a device is a port of its own kind. The device node is <sysroot>/dev/<tty name>.
//
// COM numbers come from an arbiter as on Windows: each device instance ID gets a number the first time it is
// seen and keeps it (HKLM\SYSTEM\CurrentControlSet\Enum\<instance ID>\Device Parameters "PortName", with the
// numbers in use in the bitmap HKLM\SYSTEM\CurrentControlSet\Control\COM Name Arbiter "ComDB"). Built-in ports
// keep COM<n+1>; the others take the lowest free number from 3. A USB serial string that Windows would not
// accept (empty, control or non-ASCII bytes, blanks, or one of , \ [ ] = ;) is not used. When usbflags holds
// IgnoreHWSerNum<VID><PID> = 01, or the serial string is not used, the instance ID carries the USB location
// in place of the serial, so every unit plugged into one socket gets the same number. A port on an interface of
// a composite device (a multi-port adapter) has "&MI_nn" behind the PID, as on Windows. When the registry
// store cannot be written, new numbers are kept in memory for the life of the process.
//
// A scan reads only what can change. What it learned of a tty entry is kept while the entry stays the same (the
// same inode and link target in the class folder): the walk from the tty to its USB device is not done again,
// but the attribute files that the port's record was made from (the USB device's IDs and texts, a built-in
// port's `type`) are read again on every scan, and a record whose files read differently is made anew. The COM
// numbers are asked of the registry store again only when the store's file or the set of ports changed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

constexpr const char* PORTS_CLASS_GUID = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
// Longest friendly name, in bytes: longer product texts are cut so that " (COM<n>)" always stays whole.
constexpr std::size_t kMaxFriendlyName = 126;

struct PortDevice {
    int com = 0;                           // COM number
    std::string friendlyName;              // "<description> (COM<n>)"
    std::string description;               // USB product text, "USB Serial Device" without one, or
                                           // "Communications Port" for a built-in port
    std::string classGuid;                 // PORTS_CLASS_GUID
    std::string instanceId;                // USB\VID_xxxx&PID_yyyy\<serial or location>, ACPI\PNP0501\<n>, ...
    std::vector<std::string> hardwareIds;  // most specific first
    std::string location;                  // USB path ("1-1.4"); empty for other ports
    std::string ttyName;                   // "ttyACM0"
    std::string devicePath;                // <sysroot>/dev/<tty name>
};

// Enumerates the present ports, keeping what it learned for its next scan (see above). Scans of one scanner
// may run on several threads: they take turns.
class PortScanner {
public:
    PortScanner();
    ~PortScanner();
    PortScanner(const PortScanner&) = delete;
    PortScanner& operator=(const PortScanner&) = delete;

    // As enumeratePorts.
    bool scan(std::vector<PortDevice>& out);

private:
    struct Memory;
    std::mutex m_lock;
    std::unique_ptr<Memory> m_memory;
};

// The present ports in enumeration order (tty names in natural order), each with its COM number.
// False (and an empty list) when the tty class folder cannot be read; a tty that cannot be read whole
// (it is leaving as we look) is left out. The process's own scanner does the work.
bool enumeratePorts(std::vector<PortDevice>& out);

// The device node of the present port that carries COM `com` now; empty when no present port has it.
std::string comDevicePath(int com);

}  // namespace platform
