/*
 * Turns the platform's port enumeration into PortInfo records and reports which port numbers come
 * and go between scans. scanPorts calls platform::enumeratePorts, builds each record with
 * portInfoFromDevice, drops records without an instance ID and keeps those that match any filter
 * through portMatchesFilter. listPorts returns one such scan. listenThread repeats an unfiltered
 * scan every 200 ms while s_bRunning holds and hands each successful scan, with the last
 * successful one, to reportPortChanges, which compares port numbers only.
 */
#include "kit/port_listener.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <exception>
#include <thread>

#include "kit/loger.h"
#include "kit/string_utils.h"
#include "platform/ports.h"

namespace qz_kit {
namespace {

// Property buffers hold 128 bytes of which 127 are offered: a text with its NUL must fit in 127.
constexpr std::size_t kPropertyMax = 126;

// Texts of 126 bytes or fewer are kept; a 127-byte text becomes empty.
std::string property(const std::string& text) { return text.size() <= kPropertyMax ? text : std::string(); }

// Only 'a'..'z' change, so bytes of UTF-8 characters pass through untouched whatever the locale.
std::string upperAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool equalNoCase(const std::string& a, const std::string& b)
{
    // The size test comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// atol on the text, clamped to the int range.
int toPortNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Each step caps the value at INT_MAX + 1, so a long run of digits cannot overflow the long
    // long. That cap still lets "-2147483648" negate to INT_MIN, while "99999999999" clamps to
    // INT_MAX; text without digits gives 0.
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    if (negative)
        value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Up to four characters behind the first `tag` of the instance ID, upper case.
std::string idPart(const std::string& instanceId, const char* tag)
{
    const std::size_t at = instanceId.find(tag);
    if (at == std::string::npos)
        return {};
    // Both callers pass four-character tags, so at + 4 is the first character behind the tag; a
    // tag at the very end gives an empty text.
    return upperAscii(midStr(instanceId, at + 4, 4));
}

// The instance ID's text behind its second backslash up to the first blank (leading blanks skipped), as the
// scan pattern "%*[^\]\%*[^\]\%s" reads it, cut to 259 bytes.
std::string serialOf(const std::string& id)
{
    const std::size_t first = id.find('\\');
    // An empty first or second field gives no serial. Example: "USB\VID_0D28&PID_CCDD\ABC 1" gives
    // "ABC".
    if (first == std::string::npos || first == 0)
        return {};
    const std::size_t second = id.find('\\', first + 1);
    if (second == std::string::npos || second == first + 1)
        return {};
    std::size_t b = second + 1;
    while (b < id.size() && std::isspace(static_cast<unsigned char>(id[b])))
        ++b;
    std::size_t e = b;
    while (e < id.size() && !std::isspace(static_cast<unsigned char>(id[e])))
        ++e;
    return upperAscii(utf8Cut(std::string_view(id).substr(b, e - b), 259));
}

bool samePortIn(const std::vector<PortInfo>& list, int port)
{
    return std::any_of(list.begin(), list.end(), [port](const PortInfo& p) { return p.port == port; });
}

// One scan; false when the enumeration failed.
bool scanPorts(std::vector<PortInfo>& out, const std::vector<std::string>& filters, int mode)
{
    // Cleared first, so a failed enumeration leaves the output empty.
    out.clear();
    std::vector<platform::PortDevice> devices;
    if (!platform::enumeratePorts(devices))
        return false;
    for (const platform::PortDevice& d : devices) {
        PortInfo info = portInfoFromDevice(d);
        if (info.instanceId.empty())
            continue;  // a device whose ID cannot be read is left out
        const bool take = filters.empty() || std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
                              return portMatchesFilter(info, f, mode);
                          });
        if (take)
            out.push_back(std::move(info));
    }
    return true;
}

}  // namespace

PortInfo portInfoFromDevice(const platform::PortDevice& d)
{
    PortInfo p;
    p.friendlyName = property(d.friendlyName);
    // portName is the text between the last '(' and the final character. Example: "USB Serial
    // Device (COM7)" has size 24 and '(' at 18, giving substr(19, 4) = "COM7"; a '(' as the last
    // character fails the size test.
    const std::size_t open = p.friendlyName.rfind('(');
    if (open != std::string::npos && p.friendlyName.size() >= open + 2)
        p.portName = p.friendlyName.substr(open + 1, p.friendlyName.size() - open - 2);
    p.port = p.portName.size() >= 4 ? toPortNumber(p.portName.substr(3)) : 0;

    // The list's size as NUL-separated IDs plus a closing NUL, e.g. "AB" and "C" give 1 + 3 + 2 =
    // 6; the first ID is taken only when the whole list fits in 127 bytes.
    std::size_t multiSz = 1;
    for (const std::string& id : d.hardwareIds)
        multiSz += id.size() + 1;
    if (!d.hardwareIds.empty() && multiSz <= kPropertyMax + 1)
        p.hardwareId = upperAscii(d.hardwareIds.front());

    p.instanceId = d.instanceId;
    p.serial = serialOf(p.instanceId);
    p.vid = idPart(p.instanceId, "VID_");
    p.pid = idPart(p.instanceId, "PID_");
    p.classGuid = property(d.classGuid);
    p.devDesc = property(d.description);
    p.location = property(d.location);
    return p;
}

bool portMatchesFilter(const PortInfo& port, const std::string& filter, int mode)
{
    // A port without a vendor ID matches no filter in any mode.
    if (port.vid.empty())
        return false;
    if (mode == 1)
        return equalNoCase(filter, "VID_" + port.vid + "&PID_" + port.pid);
    if (mode == 2)
        return equalNoCase(filter, port.vid);
    return false;
}

void reportPortChanges(PortListener* listener, const std::vector<PortInfo>& previous,
                       const std::vector<PortInfo>& current)
{
    // Arrivals are all reported before removals; a removed port's record comes from the previous
    // scan, while the list passed along is always the current one.
    for (const PortInfo& p : current) {
        if (samePortIn(previous, p.port))
            continue;
        POS_LOG(LOG_INFO, "[COM%d] === [PORT] IN ===\n", p.port);
        if (listener)
            listener->onDeviceArrival(p, current);
    }
    for (const PortInfo& p : previous) {
        if (samePortIn(current, p.port))
            continue;
        POS_LOG(LOG_INFO, "[COM%d] === [PORT] OUT ===\n", p.port);
        if (listener)
            listener->onDeviceRemove(p, current);
    }
}

std::vector<PortInfo> PortListener::listPorts(const std::vector<std::string>& filters, int mode)
{
    std::vector<PortInfo> ports;
    if (!scanPorts(ports, filters, mode))
        ports.clear();
    return ports;
}

void PortListener::listenThread(PortListener* listener)
{
    std::vector<PortInfo> previous;
    if (listener)
        listener->onListenStart();
    // The flag is read once per pass, so clearing it stops the thread only after the running scan
    // and its 200 ms pause.
    while (s_bRunning) {
        try {
            std::vector<PortInfo> current;
            const bool scanned = scanPorts(current, {}, 1);
            if (scanned)
                reportPortChanges(listener, previous, current);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // After a failed scan previous is kept, so the next good scan is compared with the
            // last good one and no port is reported as gone in between.
            if (scanned)
                previous = std::move(current);
        } catch (const std::exception& e) {
            // A pass that throws leaves previous as it was; the pause keeps repeated throws from
            // spinning the thread.
            POS_LOG(LOG_ERROR, "%s error:%s\n", "PortListener::listenThread", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } catch (...) {
            POS_LOG(LOG_ERROR, "%s error\n", "PortListener::listenThread");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (listener)
        listener->onListenStop();
}

}  // namespace qz_kit
