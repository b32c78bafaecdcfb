// COM ports as the station sees them: the present ports with their texts (PortListener::listPorts), and the
// listener thread that scans them every 200 ms and reports each port number that comes or goes.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace platform {
struct PortDevice;
}

// One COM port of a scan. Texts are empty when the property is missing or longer than 126 bytes.
struct PortInfo {
    int port = 0;               // number from the port name's fourth character on (COM7 -> 7, LPT1 -> 1), or 0
    std::string devDesc;        // device description
    std::string classGuid;      // Ports class GUID
    std::string portName;       // friendly name's text behind its last "(" without the last character: "COM7"
    std::string friendlyName;   // "USB Serial Device (COM7)"
    std::string instanceId;     // "USB\VID_0D28&PID_CCDD\<serial>"
    std::string hardwareId;     // first hardware ID, upper case
    std::string location;       // location information
    std::string pid;            // up to 4 characters behind the first "PID_" of the instance ID, upper case
    std::string vid;            // up to 4 characters behind the first "VID_" of the instance ID, upper case
    std::string serial;         // instance ID behind its second backslash up to a blank, upper case, <= 259 bytes
};

namespace qz_kit {

class PortListener {
public:
    // Called on the listener thread: once before the first scan, once after the last.
    virtual void onListenStart() = 0;
    virtual void onListenStop() = 0;
    // A port number that is in this scan and was not in the previous one (`current`: the whole scan).
    virtual void onDeviceArrival(const PortInfo& port, const std::vector<PortInfo>& current) = 0;
    // A port number of the previous scan that is not in this one (`port`: its record of the previous scan).
    virtual void onDeviceRemove(const PortInfo& port, const std::vector<PortInfo>& current) = 0;

    // The present ports in enumeration order. No filters: every port. Otherwise a port is taken at the first
    // filter that matches, ignoring case: mode 1 "VID_xxxx&PID_yyyy", mode 2 the vendor ID alone; any other
    // mode matches nothing, and a port without a vendor ID matches no filter. Empty when the scan fails.
    static std::vector<PortInfo> listPorts(const std::vector<std::string>& filters, int mode);

    // The listener thread's body: scans every 200 ms while s_bRunning is true, logs and reports arrivals then
    // removals of port numbers. A scan that fails is skipped (nothing reported, the previous scan kept), and
    // so is a pass that throws (logged). A null listener only logs.
    static void listenThread(PortListener* listener);

    // Keeps the listener thread running; set before starting it, cleared to stop it (within a scan + 200 ms).
    static inline std::atomic<bool> s_bRunning{false};

protected:
    ~PortListener() = default;
};

// The record of one enumerated device, as the scan reads its properties.
PortInfo portInfoFromDevice(const platform::PortDevice& device);
// Whether the port matches `filter` in `mode` (see listPorts).
bool portMatchesFilter(const PortInfo& port, const std::string& filter, int mode);
// One pass's report: logs "[COM%d] === [PORT] IN ===" and calls onDeviceArrival for each number of `current`
// that `previous` lacks, then "[COM%d] === [PORT] OUT ===" and onDeviceRemove for each number of `previous`
// that `current` lacks (listener may be null).
void reportPortChanges(PortListener* listener, const std::vector<PortInfo>& previous,
                       const std::vector<PortInfo>& current);

}  // namespace qz_kit
