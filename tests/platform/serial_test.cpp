/*
 * Tests SerialPort against a fake sysroot in which a USB serial unit is a pseudo-terminal: the
 * port opens it by COM number, and the test plays the far end by reading and writing unit.master.
 * Each test starts with COM3 open and configured at 115200 baud. The timeout tests cover immediate
 * reads, reads bounded by a total time, reads that return on the first bytes, and bounded writes.
 * Their time bounds are wide, to absorb scheduler delays.
 */
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/sim/fake_sysroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::SERIAL_MAXDWORD;
using platform::SerialPort;
using platform::SerialTimeouts;
using sim::FakeSysroot;

// Elapsed milliseconds on the steady clock, so wall-clock changes cannot disturb the timing
// checks.
long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The unit must exist before open(3); the test below shows COM3 resolving to dev/ttyACM0
        // under the fake root.
        unit = root.addUsbSerial({});
        ASSERT_EQ(port.open(3), 0);
        ASSERT_EQ(port.configure(115200), 0);
    }
    FakeSysroot root;
    sim::FakePort unit;
    SerialPort port;
};

TEST_F(SerialPortTest, OpensByComNumberExclusively)
{
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.path(), root.root() + "/dev/ttyACM0");
    SerialPort second;
    // While the first port holds the device, a second open fails with EBUSY and leaves that object
    // closed.
    EXPECT_EQ(second.open(3), EBUSY);
    EXPECT_FALSE(second.isOpen());
    port.close();
    EXPECT_EQ(second.open(3), 0);  // free again after close
    // No device stands behind COM4, so open reports ENOENT.
    EXPECT_EQ(SerialPort().open(4), ENOENT);
}

TEST_F(SerialPortTest, ConfigureRejectsAnUnknownRate)
{
    // A rate outside the supported set gives EINVAL and leaves the port usable for a valid rate.
    EXPECT_EQ(port.configure(123457), EINVAL);
    EXPECT_EQ(port.configure(460800), 0);
}

TEST_F(SerialPortTest, ReadTimeoutModes)
{
    uint8_t buf[8];
    // Preset to a nonzero value so the test can see that a read with nothing pending writes 0 into
    // it.
    uint32_t done = 99;

    // Immediate: nothing pending gives 0 bytes at once.
    ASSERT_EQ(port.setTimeouts({SERIAL_MAXDWORD, 0, 0, 0, 0}), 0);
    auto t = Clock::now();
    EXPECT_EQ(port.read(buf, sizeof buf, done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_LT(msSince(t), 100);

    // Total constant: len bytes or the time-out, whichever first.
    ASSERT_EQ(port.setTimeouts({SERIAL_MAXDWORD, 0, 300, 0, 300}), 0);
    t = Clock::now();
    // No byte arrives within 300 ms: the read still returns 0 (success), with done at 0; the lower
    // bound of 250 allows for timer slack.
    EXPECT_EQ(port.read(buf, 4, done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_GE(msSince(t), 250);
    ASSERT_TRUE(FakeSysroot::writeAll(unit.master, "ab", 2));
    // Only 2 of the 4 requested bytes are pending, so the read waits out the full 300 ms again and
    // then hands over what it has.
    EXPECT_EQ(port.read(buf, 4, done), 0);
    EXPECT_EQ(done, 2u);  // partial after the time-out

    // Any byte: returns with the first bytes there.
    ASSERT_TRUE(FakeSysroot::writeAll(unit.master, "q", 1));
    // The byte was written before this call, so the read returns at once with 1 byte even though
    // the buffer holds 8 and the total limit is 5 s.
    ASSERT_EQ(port.setTimeouts({SERIAL_MAXDWORD, SERIAL_MAXDWORD, 5000, 0, 0}), 0);
    t = Clock::now();
    EXPECT_EQ(port.read(buf, sizeof buf, done), 0);
    EXPECT_EQ(done, 1u);
    EXPECT_LT(msSince(t), 4000);
}

using SerialPortThreadedTest = SerialPortTest;

TEST_F(SerialPortThreadedTest, TimedReadReturnsWhenTheBytesArrive)
{
    uint8_t buf[4];
    uint32_t done = 0;
    // Delivers the 4 bytes in two pieces 50 ms apart, so the read must gather across both pieces
    // rather than return after the first.
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FakeSysroot::writeAll(unit.master, "wx", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FakeSysroot::writeAll(unit.master, "yz", 2);
    });
    ASSERT_EQ(port.setTimeouts({SERIAL_MAXDWORD, 0, 5000, 0, 0}), 0);
    const auto t = Clock::now();
    EXPECT_EQ(port.read(buf, 4, done), 0);
    // The thread must be joined before it is destroyed, or std::terminate is called.
    feeder.join();
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "wxyz");
    EXPECT_LT(msSince(t), 4000);  // early, not after 5 s
}

TEST_F(SerialPortTest, WriteTimesOutWhenTheOtherEndDoesNotRead)
{
    // The terminal never reads: the pty buffer fills and a bounded write returns short.
    ASSERT_EQ(port.setTimeouts({SERIAL_MAXDWORD, 0, 0, 0, 200}), 0);
    // 1 MiB is far more than the pty buffer takes while nobody reads, so the write must stop at
    // its 200 ms limit.
    std::vector<uint8_t> big(1 << 20, 0x55);
    uint32_t done = 0;
    const auto t = Clock::now();
    EXPECT_EQ(port.write(big.data(), static_cast<uint32_t>(big.size()), done), 0);
    EXPECT_LT(done, big.size());
    EXPECT_GE(msSince(t), 150);
    EXPECT_LT(msSince(t), 5000);
    EXPECT_EQ(port.close(), 0);  // does not hang on the unsent output
}

TEST_F(SerialPortTest, ClosingRightAfterAWriteLosesNoByte)
{
    // More than the far end's line buffer holds: the rest is still on its way when the port closes.
    std::vector<uint8_t> request(6000);
    // Each byte is i * 7 cut to 8 bits, so lost, doubled or reordered bytes show up in the
    // comparison.
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<uint8_t>(i * 7);
    uint32_t done = 0;
    ASSERT_EQ(port.write(request.data(), static_cast<uint32_t>(request.size()), done), 0);
    ASSERT_EQ(done, request.size());
    EXPECT_EQ(port.close(), 0);
    std::vector<uint8_t> got(request.size());
    size_t n = 0;
    // Waits up to 5000 ms for every byte; n reports how many arrived if the wait fails.
    EXPECT_TRUE(FakeSysroot::readExact(unit.master, got.data(), got.size(), 5000, &n)) << n << " bytes arrived";
    EXPECT_EQ(got, request);
}

TEST_F(SerialPortTest, DtrOnAPtyCountsAsDone)
{
    // A pty has no DTR line, yet both calls succeed; once the port is closed the same call gives
    // EBADF.
    EXPECT_EQ(port.setDtr(false), 0);
    EXPECT_EQ(port.setDtr(true), 0);
    port.close();
    EXPECT_EQ(port.setDtr(false), EBADF);
}

TEST_F(SerialPortTest, ADeviceThatLeavesGivesAnError)
{
    ASSERT_EQ(port.setTimeouts({SERIAL_MAXDWORD, 0, 0, 0, 0}), 0);
    // The device disappears under an open port; read and write must both fail rather than block,
    // and report no bytes moved.
    root.remove(unit);
    uint8_t buf[4];
    uint32_t done = 0;
    EXPECT_NE(port.read(buf, sizeof buf, done), 0);
    EXPECT_NE(port.write(buf, sizeof buf, done), 0);
    EXPECT_EQ(done, 0u);
}

}  // namespace
