#include "platform/ports.h"

#include <gtest/gtest.h>

#include <filesystem>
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
