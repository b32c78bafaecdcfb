/*
 * Tests how platform port devices become PortInfo records, how those records are filtered, and how
 * PortListener reports ports coming and going. fromFriendly builds a device from just a friendly
 * name and an instance ID, so parsing rules can be checked without a scan. PortScanTest gives each
 * test a fresh working folder with the station log, plus a FakeSysroot whose files and registry
 * values the platform scanner reads. PortListenerThreadedTest runs listenThread while s_bRunning
 * is true and stops and joins it. Tests then poll the recorded callbacks or the log until the
 * expected changes appear or ten seconds pass.
 */
#include "kit/port_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kit/loger.h"
#include "platform/ports.h"
#include "platform/registry.h"
#include "tests/kit/scoped_work_dir.h"
#include "tests/sim/fake_sysroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using qz_kit::PortListener;

// The default instance ID has no VID_ or PID_ part, so only the port fields come from the friendly
// name.
PortInfo fromFriendly(const std::string& friendly, const std::string& instanceId = "ACPI\\PNP0501\\1")
{
    platform::PortDevice d;
    d.friendlyName = friendly;
    d.instanceId = instanceId;
    return qz_kit::portInfoFromDevice(d);
}

TEST(PortInfoFields, FromTheFriendlyName)
{
    struct Case { std::string friendly; std::string portName; int port; };
    // The port name is the text inside the last parentheses, and the number is its trailing
    // digits; e.g. "COM12" gives 12, text without digits gives 0, too many digits clamp to
    // INT_MAX, and no closing parenthesis leaves both empty.
    const Case cases[] = {
        {"USB Serial Device (COM7)", "COM7", 7},
        {"Printer Port (LPT1)", "LPT1", 1},
        {"Odd (X)", "X", 0},
        {"abc(", "", 0},
        {"no parenthesis", "", 0},
        {"Two (A) (COM12)", "COM12", 12},
        {"Big (COM99999999999)", "COM99999999999", INT_MAX},
        {std::string(127, 'x') + " (COM3)", "", 0},  // longer than the property buffer: no name at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.friendly);
        const PortInfo p = fromFriendly(c.friendly);
        EXPECT_EQ(p.portName, c.portName);
        EXPECT_EQ(p.port, c.port);
    }
}

TEST(PortInfoFields, FromTheInstanceId)
{
    struct Case { std::string id; std::string vid, pid, serial; };
    // VID and PID come from the VID_ and PID_ parts, uppercased. The serial is the third backslash
    // part, uppercased, with leading spaces skipped, cut at the next space and kept to 259
    // characters. A leading backslash or an empty part clears all three.
    const Case cases[] = {
        {"USB\\VID_0d28&PID_ccdd\\ab12cd", "0D28", "CCDD", "AB12CD"},
        {"USB\\VID_0D28&PID_CC", "0D28", "CC", ""},
        {"ACPI\\PNP0501\\1", "", "", "1"},
        {"\\USB\\X\\Y", "", "", ""},                      // begins with a backslash
        {"USB\\\\tail", "", "", ""},                      // an empty part between the backslashes
        {"USB\\VID_1234&PID_5678\\  first second", "1234", "5678", "FIRST"},
        {"USB\\V\\" + std::string(300, 'z'), "", "", std::string(259, 'Z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const PortInfo p = fromFriendly("Port (COM3)", c.id);
        EXPECT_EQ(p.instanceId, c.id);
        EXPECT_EQ(p.vid, c.vid);
        EXPECT_EQ(p.pid, c.pid);
        EXPECT_EQ(p.serial, c.serial);
    }
}

TEST(PortInfoFields, Filters)
{
    const PortInfo usb = fromFriendly("U (COM3)", "USB\\VID_0D28&PID_CCDD\\1");
    const PortInfo builtin = fromFriendly("Communications Port (COM1)");
    struct Case { std::string filter; int mode; bool usb; };
    // Mode 1 compares the whole VID&PID text without regard to case, and mode 2 the bare VID.
    // Modes 0 and 3 and an empty filter match nothing. A port without a VID never matches.
    const Case cases[] = {
        {"vid_0d28&pid_ccdd", 1, true}, {"VID_0D28&PID_CCDE", 1, false}, {"0d28", 2, true},
        {"VID_0D28", 2, false},         {"0D28", 1, false},              {"0D28", 3, false},
        {"VID_0D28&PID_CCDD", 0, false}, {"", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " mode " + std::to_string(c.mode));
        EXPECT_EQ(qz_kit::portMatchesFilter(usb, c.filter, c.mode), c.usb);
        EXPECT_FALSE(qz_kit::portMatchesFilter(builtin, c.filter, c.mode));
    }
}

// Runs in a fresh working folder, where the default log goes to ./Log/station.log.
class PortScanTest : public ::testing::Test {
protected:
    static std::string log() { return ScopedLogDir::stationLog(); }

    // Declared before root so the log folder is set up first and outlives everything that may log.
    ScopedLogDir m_logDir{"port_scan"};
    sim::FakeSysroot root;
};

TEST_F(PortScanTest, ListPortsFromTheMachine)
{
    root.addBuiltinPort(0);
    // Only three ports are listed below, so the built-in port added with false is left out of
    // scans.
    root.addBuiltinPort(1, false);
    root.addUsbSerial({.vid = "0d28", .pid = "ccdd", .serial = "sn01", .product = "MH Boot", .location = "1-2"});
    root.addUsbSerial({.vid = "1a86", .pid = "7523", .serial = "Q", .product = "CH340", .location = "1-3"});

    // With no filters the mode is not looked at.
    const auto all = PortListener::listPorts({}, 7);  // no filters: every port, whatever the mode
    ASSERT_EQ(all.size(), 3u);
    const PortInfo& mh = all[0];
    EXPECT_EQ(mh.port, 3);
    EXPECT_EQ(mh.portName, "COM3");
    EXPECT_EQ(mh.friendlyName, "MH Boot (COM3)");
    EXPECT_EQ(mh.devDesc, "MH Boot");
    EXPECT_EQ(mh.instanceId, "USB\\VID_0D28&PID_CCDD\\sn01");
    EXPECT_EQ(mh.serial, "SN01");
    EXPECT_EQ(mh.vid, "0D28");
    EXPECT_EQ(mh.pid, "CCDD");
    EXPECT_EQ(mh.hardwareId, "USB\\VID_0D28&PID_CCDD&REV_0100");
    EXPECT_EQ(mh.location, "1-2");
    EXPECT_EQ(mh.classGuid, "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(all[1].port, 4);
    // USB units come first, then the built-in port: scan order, not number order.
    EXPECT_EQ(all[2].port, 1);
    EXPECT_EQ(all[2].instanceId, "ACPI\\PNP0501\\1");
    EXPECT_EQ(all[2].hardwareId, "ACPI\\PNP0501");
    EXPECT_EQ(all[2].vid, "");

    struct Case { std::vector<std::string> filters; int mode; std::vector<int> ports; };
    // Repeating one filter in another case does not list a port twice.
    const Case cases[] = {
        {{"vid_1a86&pid_7523"}, 1, {4}},
        {{"vid_1a86&pid_7523", "VID_0D28&PID_CCDD", "vid_0d28&pid_ccdd"}, 1, {3, 4}},
        {{"0d28", "1A86"}, 2, {3, 4}},
        {{"0d28"}, 3, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        for (const PortInfo& p : PortListener::listPorts(c.filters, c.mode))
            got.push_back(p.port);
        EXPECT_EQ(got, c.ports) << c.mode;
    }
    // The scan writes nothing to the station log.
    EXPECT_TRUE(log().empty());  // the scan itself logs nothing
}

TEST_F(PortScanTest, AFailedScanListsNothing)
{
    root.addUsbSerial({});
    // Without the tty class folder the scan fails, and listPorts returns an empty list instead of
    // partial results.
    std::filesystem::remove_all(root.root() + "/sys/class/tty");
    EXPECT_TRUE(PortListener::listPorts({}, 1).empty());
}

// Records what the listener reports, from whichever thread reports it.
struct Recorder : PortListener {
    std::mutex lock;
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(std::move(e));
    }
    void onListenStart() override { add("start"); }
    void onListenStop() override { add("stop"); }
    void onDeviceArrival(const PortInfo& p, const std::vector<PortInfo>& current) override
    {
        add("in " + std::to_string(p.port) + " of " + std::to_string(current.size()));
    }
    void onDeviceRemove(const PortInfo& p, const std::vector<PortInfo>& current) override
    {
        add("out " + std::to_string(p.port) + " " + p.portName + " of " + std::to_string(current.size()));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(lock);
        // Hands back the events so far and leaves the list empty, so each check sees only new
        // events.
        return std::exchange(events, {});
    }
};

TEST_F(PortScanTest, PassReportsArrivalsBeforeRemovalsByNumber)
{
    Recorder r;
    const PortInfo com3 = fromFriendly("A (COM3)"), com7 = fromFriendly("B (COM7)");
    const PortInfo zeroA = fromFriendly("no number A"), zeroB = fromFriendly("no number B");
    const PortInfo lpt1 = fromFriendly("Printer (LPT1)"), com1 = fromFriendly("C (COM1)");

    // Arrivals come before removals, and "of" is the size of the new list passed as current.
    qz_kit::reportPortChanges(&r, {}, {com3, com7});
    EXPECT_EQ(r.take(), (std::vector<std::string>{"in 3 of 2", "in 7 of 2"}));
    qz_kit::reportPortChanges(&r, {com3, com7}, {com7, zeroA});
    // COM3 leaves and a port with number 0 arrives; the arrival is reported first.
    EXPECT_EQ(r.take(), (std::vector<std::string>{"in 0 of 2", "out 3 COM3 of 2"}));

    // Ports that share number 0: both arrive together; while one stays, the others come and go unreported;
    // when the last ones leave together, each old record is reported.
    qz_kit::reportPortChanges(&r, {}, {zeroA, zeroB});
    EXPECT_EQ(r.take(), (std::vector<std::string>{"in 0 of 2", "in 0 of 2"}));
    // Ports are matched by number, so while one number-0 port is present the others come and go
    // unreported.
    qz_kit::reportPortChanges(&r, {zeroA, zeroB}, {zeroB});
    qz_kit::reportPortChanges(&r, {zeroB}, {zeroB, zeroA});
    EXPECT_TRUE(r.take().empty());
    qz_kit::reportPortChanges(&r, {zeroA, zeroB}, {});
    // The double space shows that the reported records have an empty port name.
    EXPECT_EQ(r.take(), (std::vector<std::string>{"out 0  of 0", "out 0  of 0"}));

    // LPT1 and COM1 are one number to the listener.
    qz_kit::reportPortChanges(&r, {lpt1}, {com1});
    EXPECT_TRUE(r.take().empty());

    // A null listener still logs.
    qz_kit::reportPortChanges(nullptr, {com3}, {com7});
    const std::string text = log();
    // Log lines carry the port as a [COMn] tag, whatever the port's own name.
    EXPECT_NE(text.find("[I] [COM7] === [PORT] IN ===\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[I] [COM3] === [PORT] OUT ===\n"), std::string::npos);
}

// Starts the listener thread on a listener and stops and joins it at the end.
class PortListenerThreadedTest : public PortScanTest {
protected:
    void start(PortListener* listener)
    {
        // Set before the thread starts so its loop does not see false and end at once.
        PortListener::s_bRunning = true;
        m_thread = std::thread(PortListener::listenThread, listener);
    }
    // Stops the thread; how long the stop took.
    long long stop()
    {
        const auto t = Clock::now();
        PortListener::s_bRunning = false;
        // Joins only when joinable, so TearDown's call after an explicit stop does nothing.
        if (m_thread.joinable())
            m_thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    }
    void TearDown() override
    {
        stop();
    }
    // Waits until the recorder has n events.
    static std::vector<std::string> waitFor(Recorder& r, std::size_t n)
    {
        std::vector<std::string> all;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (all.size() < n && Clock::now() < until) {
            auto more = r.take();
            all.insert(all.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all;
    }
    std::thread m_thread;
};

TEST_F(PortListenerThreadedTest, ReportsPresentPortsThenArrivalsAndRemovals)
{
    // The USB unit becomes COM3 and the built-in port added here becomes COM7; after start, both
    // are reported in ascending number.
    auto a = root.addUsbSerial({.serial = "A", .location = "1-1"});
    root.addBuiltinPort(6);
    Recorder r;
    start(&r);
    EXPECT_EQ(waitFor(r, 3), (std::vector<std::string>{"start", "in 3 of 2", "in 7 of 2"}));

    auto b = root.addUsbSerial({.serial = "B", .location = "1-2"});
    // The new unit becomes COM4, and the current list then has three ports.
    EXPECT_EQ(waitFor(r, 1), (std::vector<std::string>{"in 4 of 3"}));
    root.remove(a);
    EXPECT_EQ(waitFor(r, 1), (std::vector<std::string>{"out 3 COM3 of 2"}));

    // A scan that fails reports nothing, and the ports are not reported again when scans work once more.
    std::filesystem::rename(root.root() + "/sys/class/tty", root.root() + "/sys/class/tty.away");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::filesystem::rename(root.root() + "/sys/class/tty.away", root.root() + "/sys/class/tty");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(r.take().empty());

    const long long took = stop();
    EXPECT_LT(took, 3000);  // one scan plus 200 ms, generously
    EXPECT_EQ(r.take(), (std::vector<std::string>{"stop"}));
}

TEST_F(PortListenerThreadedTest, WithoutAListenerItStillLogs)
{
    auto a = root.addUsbSerial({});
    // With a null listener, the thread's changes can only be seen in the station log.
    start(nullptr);
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Both polling loops share one ten-second deadline.
    while (log().find("[COM3] === [PORT] IN ===") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    root.remove(a);
    while (log().find("[COM3] === [PORT] OUT ===") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop();
    EXPECT_NE(log().find("[COM3] === [PORT] OUT ==="), std::string::npos) << log();
}

// Keeps the ports the listener reports as present: number -> instance ID of the record that arrived.
struct PresentPorts : PortListener {
    std::mutex lock;
    std::map<int, std::string> present;
    void onListenStart() override {}
    void onListenStop() override {}
    void onDeviceArrival(const PortInfo& p, const std::vector<PortInfo>&) override
    {
        std::lock_guard<std::mutex> g(lock);
        present[p.port] = p.instanceId;
    }
    void onDeviceRemove(const PortInfo& p, const std::vector<PortInfo>&) override
    {
        std::lock_guard<std::mutex> g(lock);
        present.erase(p.port);
    }
    std::map<int, std::string> now()
    {
        std::lock_guard<std::mutex> g(lock);
        return present;
    }
};

// The ports of the machine as a scan that starts from nothing sees them.
std::map<int, std::string> freshPorts()
{
    // A new scanner holds no state from earlier scans; if its scan fails, the map is empty.
    platform::PortScanner fresh;
    std::vector<platform::PortDevice> devices;
    std::map<int, std::string> ports;
    if (fresh.scan(devices))
        for (const platform::PortDevice& d : devices) {
            const PortInfo info = qz_kit::portInfoFromDevice(d);
            ports[info.port] = info.instanceId;
        }
    return ports;
}

// The listener, whose scans keep what they saw, reports every change that a fresh scan shows: units that come
// and go, a unit replaced by another in the same socket under the same tty, and numbers that change.
TEST_F(PortListenerThreadedTest, ReportsEveryChangeThatAFreshScanShows)
{
    // The registry key of the unit with serial C, whose PortName value the fifth step changes.
    const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0D28&PID_CCDD\\C\\Device Parameters";
    root.addUsbSerial({.serial = "A", .location = "1-1"});
    root.addBuiltinPort(1, false);
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"start", [] {}},
        {"a unit arrives", [&] { root.addUsbSerial({.serial = "B", .location = "1-2"}); }},
        {"another unit in the same socket and tty",
         [&] {
             // Removes one tty and adds unit C at location 1-1.
             root.remove("ttyACM0");
             root.addUsbSerial({.serial = "C", .location = "1-1"});
         }},
        {"a unit leaves", [&] { root.remove("ttyACM1"); }},
        {"the unit's number is changed",
         [&] {
             ASSERT_EQ(platform::regSetString(platform::RegRoot::LocalMachine, enumKey, "PortName", "COM9"),
                       platform::ERROR_SUCCESS);
         }},
        {"the socket stands in for the serial",
         [&] {
             const uint8_t one = 1;
             ASSERT_EQ(platform::regSetValue(platform::RegRoot::LocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Control\\usbflags", "IgnoreHWSerNum0D28CCDD",
                                             platform::REG_BINARY, &one, 1),
                       platform::ERROR_SUCCESS);
         }},
        {"a placeholder gets a UART",
         [&] { std::ofstream(root.root() + "/sys/devices/platform/serial8250/tty/ttyS1/type") << "4\n"; }},
    };
    PresentPorts listener;
    start(&listener);
    std::map<int, std::string> before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto until = Clock::now() + std::chrono::seconds(10);
        // The expected map is recomputed on each poll, so the test waits for the listener to match
        // the current fresh view of the machine.
        std::map<int, std::string> expected = freshPorts();
        while (listener.now() != expected && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            expected = freshPorts();
        }
        EXPECT_EQ(listener.now(), expected);
        // Each step must change what a fresh scan sees, or the step would prove nothing.
        EXPECT_NE(expected, before);
        before = expected;
    }
    stop();  // before the listener goes
}

}  // namespace
