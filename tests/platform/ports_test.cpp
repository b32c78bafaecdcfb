#include "platform/ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "platform/registry.h"
#include "tests/sim/fake_sysroot.h"

namespace {

using platform::PortDevice;

std::vector<PortDevice> scan()
{
    std::vector<PortDevice> ports;
    EXPECT_TRUE(platform::enumeratePorts(ports));
    return ports;
}

const PortDevice* byTty(const std::vector<PortDevice>& ports, const std::string& tty)
{
    for (const PortDevice& p : ports)
        if (p.ttyName == tty)
            return &p;
    return nullptr;
}

void setIgnoreSerial(const std::string& vidPid)
{
    const uint8_t one = 1;
    ASSERT_EQ(platform::regSetValue(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\usbflags",
                                    "IgnoreHWSerNum" + vidPid, platform::REG_BINARY, &one, 1),
              platform::ERROR_SUCCESS);
}

TEST(PortsEnumeration, UsbAndBuiltinPortsCarryTheirWindowsProperties)
{
    sim::FakeSysroot root;
    root.addBuiltinPort(0);
    root.addBuiltinPort(1, false);  // a placeholder: not present
    root.addUsbSerial({.vid = "0d28", .pid = "ccdd", .serial = "abc123", .product = "MH1903 Boot", .location = "1-4"});

    const auto ports = scan();
    ASSERT_EQ(ports.size(), 2u);  // tty0 (no device) and the placeholder ttyS1 are no ports

    const PortDevice* usb = byTty(ports, "ttyACM0");
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->com, 3);
    EXPECT_EQ(usb->friendlyName, "MH1903 Boot (COM3)");
    EXPECT_EQ(usb->description, "MH1903 Boot");
    EXPECT_EQ(usb->instanceId, "USB\\VID_0D28&PID_CCDD\\abc123");
    ASSERT_EQ(usb->hardwareIds.size(), 2u);
    EXPECT_EQ(usb->hardwareIds[0], "USB\\VID_0D28&PID_CCDD&REV_0100");
    EXPECT_EQ(usb->location, "1-4");
    EXPECT_EQ(usb->classGuid, "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(usb->devicePath, root.root() + "/dev/ttyACM0");

    const PortDevice* com1 = byTty(ports, "ttyS0");
    ASSERT_NE(com1, nullptr);
    EXPECT_EQ(com1->com, 1);
    EXPECT_EQ(com1->friendlyName, "Communications Port (COM1)");
    EXPECT_EQ(com1->instanceId, "ACPI\\PNP0501\\1");
    EXPECT_EQ(com1->hardwareIds.front(), "ACPI\\PNP0501");

    EXPECT_EQ(platform::comDevicePath(3), root.root() + "/dev/ttyACM0");
    EXPECT_EQ(platform::comDevicePath(2), "");
}

TEST(PortsEnumeration, NaturalOrderAndMissingAttributes)
{
    sim::FakeSysroot root;
    root.addBuiltinPort(10);
    root.addBuiltinPort(2);
    root.addUsbSerial({.serial = "", .product = "", .location = "2-1"});
    const auto ports = scan();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].ttyName, "ttyACM0");
    EXPECT_EQ(ports[1].ttyName, "ttyS2");
    EXPECT_EQ(ports[2].ttyName, "ttyS10");
    // No product: the generic description; no serial: the socket stands in for it.
    EXPECT_EQ(ports[0].friendlyName, "USB Serial Device (COM4)");  // COM3 is ttyS2's
    EXPECT_EQ(ports[0].instanceId, "USB\\VID_0D28&PID_CCDD\\2-1");
}

TEST(PortsEnumeration, LongProductIsCutButTheComNumberStays)
{
    sim::FakeSysroot root;
    std::string product(120, 'x');
    product += "\xE4\xB8\xAD\xE6\x96\x87";  // two 3-byte characters straddling the cut
    root.addUsbSerial({.product = product});
    const auto ports = scan();
    ASSERT_EQ(ports.size(), 1u);
    const std::string& name = ports[0].friendlyName;
    EXPECT_LE(name.size(), platform::kMaxFriendlyName);
    EXPECT_EQ(name.substr(name.size() - 7), " (COM3)");
    // 126 - 7 = 119 bytes of product: the multi-byte characters are dropped whole.
    EXPECT_EQ(name, std::string(119, 'x') + " (COM3)");
}

TEST(PortsComNumbers, KeptPerInstanceAcrossReplugAndScans)
{
    sim::FakeSysroot root;
    auto a = root.addUsbSerial({.serial = "UNIT-A", .location = "1-1"});
    auto b = root.addUsbSerial({.serial = "UNIT-B", .location = "1-2"});
    auto ports = scan();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].com, 3);
    EXPECT_EQ(ports[1].com, 4);

    // A unplugged; B now is ttyACM0 after A's name is reused by a new unit C, which gets the next free number.
    root.remove(a);
    root.remove(b);
    auto c = root.addUsbSerial({.serial = "UNIT-C", .location = "1-3"});
    b = root.addUsbSerial({.serial = "UNIT-B", .location = "1-2"});
    ports = scan();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(byTty(ports, c.tty)->com, 5);
    EXPECT_EQ(byTty(ports, b.tty)->com, 4);

    // A comes back in another socket: still COM3 (the number belongs to the unit's serial).
    a = root.addUsbSerial({.serial = "UNIT-A", .location = "1-5"});
    ports = scan();
    EXPECT_EQ(byTty(ports, a.tty)->com, 3);
}

TEST(PortsComNumbers, IgnoreHWSerNumGivesOneNumberPerSocket)
{
    struct Case { bool ignore; int secondCom; };
    for (const Case& c : {Case{false, 4}, Case{true, 3}}) {
        SCOPED_TRACE(c.ignore);
        sim::FakeSysroot root;
        if (c.ignore)
            setIgnoreSerial("0D28CCDD");
        auto first = root.addUsbSerial({.serial = "FIRST", .location = "1-7"});
        auto ports = scan();
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].com, 3);
        EXPECT_EQ(ports[0].instanceId, c.ignore ? "USB\\VID_0D28&PID_CCDD\\1-7" : "USB\\VID_0D28&PID_CCDD\\FIRST");
        root.remove(first);
        root.addUsbSerial({.serial = "SECOND", .location = "1-7"});
        ports = scan();
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].com, c.secondCom);
        // Another VID and PID is not affected by the flag.
        root.addUsbSerial({.vid = "1A86", .pid = "7523", .serial = "X", .location = "1-8"});
        ports = scan();
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports[1].instanceId, "USB\\VID_1A86&PID_7523\\X");
    }
}

TEST(PortsComNumbers, SerialsWindowsWouldRefuseFallBackToTheSocket)
{
    for (const std::string serial : {"A B", "A,B", "A\\B", "A]B", "A=B", "\xC3\xA9"}) {
        SCOPED_TRACE(serial);
        sim::FakeSysroot root;
        root.addUsbSerial({.serial = serial, .location = "3-2"});
        const auto ports = scan();
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].instanceId, "USB\\VID_0D28&PID_CCDD\\3-2");
    }
}

TEST(PortsComNumbers, NumbersHoldForTheProcessWhenTheStoreIsReadOnly)
{
    sim::FakeSysroot root;
    const std::string blocker = root.root() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    ::setenv("POS_VKR_STATE", (blocker + "/state").c_str(), 1);  // the store cannot be created there
    root.addUsbSerial({.serial = "P", .location = "1-1"});
    auto q = root.addUsbSerial({.serial = "Q", .location = "1-2"});
    auto ports = scan();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].com, 3);
    EXPECT_EQ(ports[1].com, 4);
    root.remove(q);
    root.addUsbSerial({.serial = "R", .location = "1-3"});
    root.addUsbSerial({.serial = "Q", .location = "1-2"});
    ports = scan();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(byTty(ports, "ttyACM1")->com, 5);  // R: Q's number stays Q's
    EXPECT_EQ(byTty(ports, "ttyACM2")->com, 4);
}

TEST(PortsEnumeration, MissingTtyClassFails)
{
    sim::FakeSysroot root;
    std::filesystem::remove_all(root.root() + "/sys/class/tty");
    std::vector<PortDevice> ports{PortDevice{}};
    EXPECT_FALSE(platform::enumeratePorts(ports));
    EXPECT_TRUE(ports.empty());
}

}  // namespace

namespace {

// A multi-port adapter (one composite USB device with a port on each interface): every port is a device of its
// own with the interface in its instance ID, as on Windows, so each gets and keeps a number of its own.
TEST(PortsComNumbers, EachPortOfACompositeDeviceHasItsOwnNumber)
{
    sim::FakeSysroot root;
    const sim::UsbSerialSpec quad{.vid = "0403", .pid = "6011", .serial = "FT4", .location = "1-2", .ports = 4};
    auto ports = root.addUsbSerialPorts(quad);
    auto scanned = scan();
    ASSERT_EQ(scanned.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string mi = "&MI_0" + std::to_string(i);
        EXPECT_EQ(scanned[i].com, 3 + i);
        EXPECT_EQ(scanned[i].instanceId, "USB\\VID_0403&PID_6011" + mi + "\\FT4");
        EXPECT_EQ(scanned[i].hardwareIds.front(), "USB\\VID_0403&PID_6011&REV_0100" + mi);
        EXPECT_EQ(platform::comDevicePath(3 + i), ports[i].devPath);
    }
    // Unplugged and plugged again: the same four numbers.
    root.remove(ports[0]);
    for (int i = 1; i < 4; ++i)
        root.remove(ports[i]);
    EXPECT_TRUE(scan().empty());
    root.addUsbSerialPorts(quad);
    scanned = scan();
    ASSERT_EQ(scanned.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(scanned[i].com, 3 + i);
}

}  // namespace

namespace {

// What a scan reports of a port, as one comparable value.
std::string describe(const PortDevice& p)
{
    std::string ids;
    for (const std::string& id : p.hardwareIds)
        ids += id + ";";
    return std::to_string(p.com) + "|" + p.friendlyName + "|" + p.description + "|" + p.classGuid + "|" +
           p.instanceId + "|" + ids + "|" + p.location + "|" + p.ttyName + "|" + p.devicePath;
}

std::vector<std::string> describeAll(const std::vector<PortDevice>& ports)
{
    std::vector<std::string> out;
    for (const PortDevice& p : ports)
        out.push_back(describe(p));
    return out;
}

// A scanner that has seen nothing yet: what a scan of the machine as it is now must give.
std::vector<std::string> freshScan()
{
    platform::PortScanner fresh;
    std::vector<PortDevice> ports;
    EXPECT_TRUE(fresh.scan(ports));
    return describeAll(ports);
}

void writeText(const std::string& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    ASSERT_TRUE(out.good()) << file;
}

// Every change of the machine or of the numbers shows in the next scan of a scanner that has seen the machine
// before it, exactly as in a scan that starts from nothing.
TEST(PortsScanMemory, EachChangeShowsInTheNextScanAsInAFreshOne)
{
    const std::string builtinType = "/sys/devices/platform/serial8250/tty/ttyS1/type";
    const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0D28&PID_CCDD\\UNIT-A\\Device Parameters";
    struct Case {
        const char* what;
        std::function<void(sim::FakeSysroot&)> change;
        bool uartBehindTtyS1 = false;
    };
    const Case cases[] = {
        {"a unit arrives", [](sim::FakeSysroot& r) { r.addUsbSerial({.serial = "UNIT-B", .location = "1-2"}); }},
        {"the unit leaves", [](sim::FakeSysroot& r) { r.remove("ttyACM0"); }},
        {"another serial in the same socket and tty",
         [](sim::FakeSysroot& r) {
             r.remove("ttyACM0");
             r.addUsbSerial({.serial = "UNIT-Z", .location = "1-1"});
         }},
        {"another vendor in the same socket and tty",
         [](sim::FakeSysroot& r) {
             r.remove("ttyACM0");
             r.addUsbSerial({.vid = "1A86", .serial = "UNIT-A", .location = "1-1"});
         }},
        {"another product ID in the same socket and tty",
         [](sim::FakeSysroot& r) {
             r.remove("ttyACM0");
             r.addUsbSerial({.pid = "7523", .serial = "UNIT-A", .location = "1-1"});
         }},
        {"another product text and revision in the same socket and tty",
         [](sim::FakeSysroot& r) {
             r.remove("ttyACM0");
             r.addUsbSerial({.serial = "UNIT-A", .product = "Other", .location = "1-1", .bcdDevice = "0200"});
         }},
        {"a two-port adapter in the same socket",
         [](sim::FakeSysroot& r) {
             r.remove("ttyACM0");
             r.addUsbSerialPorts({.serial = "UNIT-A", .location = "1-1", .ports = 2});
         }},
        {"the same unit in another socket",
         [](sim::FakeSysroot& r) {
             r.remove("ttyACM0");
             r.addUsbSerial({.serial = "UNIT-A", .location = "2-3"});
         }},
        {"a placeholder gets a UART", [&](sim::FakeSysroot& r) { writeText(r.root() + builtinType, "4"); }},
        {"a built-in port becomes a placeholder", [&](sim::FakeSysroot& r) { writeText(r.root() + builtinType, "0"); },
         true},
        {"the number given to the unit is changed",
         [&](sim::FakeSysroot&) {
             ASSERT_EQ(platform::regSetString(platform::RegRoot::LocalMachine, enumKey, "PortName", "COM9"),
                       platform::ERROR_SUCCESS);
         }},
        {"the socket stands in for the serial", [](sim::FakeSysroot&) { setIgnoreSerial("0D28CCDD"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::FakeSysroot root;
        root.addBuiltinPort(0);
        root.addBuiltinPort(1, c.uartBehindTtyS1);
        root.addUsbSerial({.serial = "UNIT-A", .location = "1-1"});
        const auto before = describeAll(scan());
        ASSERT_EQ(describeAll(scan()), before);  // a scan from memory
        ASSERT_EQ(freshScan(), before);

        c.change(root);
        const auto after = describeAll(scan());
        EXPECT_NE(after, before);
        EXPECT_EQ(after, freshScan());
        EXPECT_EQ(describeAll(scan()), after);
    }
}

// A unit that was being plugged while a scan looked (its attributes not yet written) is seen whole once they are.
TEST(PortsScanMemory, AnAttributeWrittenAfterAScanIsReadInTheNext)
{
    sim::FakeSysroot root;
    root.addUsbSerial({.serial = "LATE", .product = "", .location = "1-1"});
    const std::string product = root.root() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/product";
    ASSERT_EQ(scan().front().friendlyName, "USB Serial Device (COM3)");
    ASSERT_EQ(scan().front().friendlyName, "USB Serial Device (COM3)");  // from memory: the number is stored
    writeText(product, "Late Name");
    const auto ports = scan();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].friendlyName, "Late Name (COM3)");
    EXPECT_EQ(describeAll(ports), freshScan());
}

}  // namespace
