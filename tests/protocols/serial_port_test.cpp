#include "protocols/serial_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "kit/loger.h"
#include "platform/paths.h"
#include "tests/kit/scoped_work_dir.h"
#include "tests/sim/fake_sysroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::FakeSysroot;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The main window's side of WM_DOWNLOAD_STATUS, on the thread that creates it: keeps a copy of every record
// with its slot index, frees the record and tells the sender it was taken.
struct StatusSink {
    struct Got {
        int slot;
        DownloadStatus status;
    };
    std::vector<Got> records;
    platform::WindowPtr window = platform::Window::create([this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
        if (msg != WM_DOWNLOAD_STATUS)
            return platform::LRESULT{0};
        auto* s = reinterpret_cast<DownloadStatus*>(l);
        records.push_back({static_cast<int>(w), *s});
        delete s;
        return platform::LRESULT{1};
    });
};

// A fake machine with one USB unit (COM3), the working folder in a fresh folder (the logs go to ./Log/), and a
// transport that reports to a sink on this thread.
class UartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit = root.addUsbSerial({});
        uart.m_hNotifyWnd = sink.window;
        uart.m_nNotifyId = 5;
    }
    std::string stationLog() const { return ScopedLogDir::stationLog(); }
    std::string portLog(int com) const { return readWholeFile(Loger::getPortLogFile(com)); }

    ScopedLogDir m_logDir{"uart"};
    FakeSysroot root;
    sim::FakePort unit;
    StatusSink sink;
    CVKR_Uart uart;
};

TEST_F(UartTest, RoundTripOfEveryByteValueWithRawTrafficLogged)
{
    ASSERT_TRUE(uart.OpenPort(3, 115200));
    EXPECT_TRUE(uart.IsOpen());
    EXPECT_EQ(uart.m_nCom, 3);
    EXPECT_NE(stationLog().find("[COM3] OpenPort(3, 115200)\n"), std::string::npos);

    uint8_t all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(uart.WritePort(all, sizeof all, 1000), 256);
    uint8_t seen[256] = {};
    ASSERT_TRUE(FakeSysroot::readExact(unit.master, seen, sizeof seen, 2000));
    EXPECT_EQ(0, memcmp(all, seen, sizeof all));

    uint8_t back[256] = {};
    ASSERT_TRUE(FakeSysroot::writeAll(unit.master, all, sizeof all));
    ASSERT_EQ(uart.ReadPort(back, sizeof back, 2000), 256);
    EXPECT_EQ(0, memcmp(all, back, sizeof all));
    EXPECT_TRUE(sink.records.empty());

    // Raw traffic goes to the port's own log at level 5, each direction tagged.
    const std::string log = portLog(3);
    EXPECT_NE(log.find("[V] [Write         ]Loger::hexdump:00 01 02 03 "), std::string::npos) << log;
    EXPECT_NE(log.find("[V] [Read          ]Loger::hexdump:00 01 02 03 "), std::string::npos) << log;
    EXPECT_NE(log.find("FD FE FF \n"), std::string::npos);
}

TEST_F(UartTest, ReadsWithNothingPending)
{
    ASSERT_TRUE(uart.OpenPort(3, 115200));
    const std::string before = portLog(3);
    uint8_t buf[16];
    auto t = Clock::now();
    EXPECT_EQ(uart.ReadPort(buf, sizeof buf), 0);  // plain read: at once, nothing logged
    EXPECT_LT(msSince(t), 100);
    EXPECT_EQ(portLog(3), before);

    t = Clock::now();
    EXPECT_EQ(uart.ReadPort(buf, sizeof buf, 200), 0);  // timed read: 0 after its time-out
    EXPECT_GE(msSince(t), 150);
    EXPECT_LT(msSince(t), 3000);
    // The timed read's settings stay: a plain read now waits as well.
    t = Clock::now();
    EXPECT_EQ(uart.ReadPort(buf, 1), 0);
    EXPECT_GE(msSince(t), 150);
    EXPECT_TRUE(sink.records.empty());
}

TEST_F(UartTest, WritesAreBoundedOnlyAfterATimedRead)
{
    ASSERT_TRUE(uart.OpenPort(3, 115200));
    uint8_t b;
    uart.ReadPort(&b, 1, 300);
    // The terminal does not read: the write stops after the time-out with what fitted.
    std::vector<uint8_t> big(1 << 20, 0xA5);
    const auto t = Clock::now();
    const int n = uart.WritePort(big.data(), static_cast<uint32_t>(big.size()), 1000);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
    EXPECT_LT(msSince(t), 5000);
    EXPECT_TRUE(sink.records.empty());
    EXPECT_TRUE(uart.ClosePort());
}

TEST_F(UartTest, OpeningAComNumberNoDeviceCarries)
{
    EXPECT_FALSE(uart.OpenPort(9, 115200));
    EXPECT_FALSE(uart.IsOpen());
    EXPECT_EQ(uart.m_nCom, 9);
    const std::string text = platform::errorText(ENOENT);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(stationLog().find("[E] [COM9] OpenPort(COM9, 115200) error:" + text + "\n"), std::string::npos)
        << stationLog();
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].slot, 5);
    EXPECT_EQ(sink.records[0].status.nState, DL_STATE_OPENPORT);
    EXPECT_EQ(sink.records[0].status.nResult, DL_STEP_FAIL);
    EXPECT_EQ(sink.records[0].status.nProgress, 0);
    EXPECT_STREQ(sink.records[0].status.szText, text.c_str());
}

TEST_F(UartTest, FailedOpensLeaveThePortFreeForOthers)
{
    CVKR_Uart holder;
    ASSERT_TRUE(holder.OpenPort(3, 115200));
    EXPECT_FALSE(uart.OpenPort(3, 115200));  // held exclusively
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_STREQ(sink.records[0].status.szText, platform::errorText(EBUSY).c_str());
    EXPECT_TRUE(holder.ClosePort());

    // A line setting the device refuses: false, and the handle is not left open behind the failure.
    EXPECT_FALSE(uart.OpenPort(3, 123457));
    EXPECT_FALSE(uart.IsOpen());
    EXPECT_EQ(sink.records.size(), 2u);
    EXPECT_TRUE(holder.OpenPort(3, 115200));
}

TEST_F(UartTest, ClosingTwiceOnlyLogs)
{
    ASSERT_TRUE(uart.OpenPort(3, 115200));
    EXPECT_TRUE(uart.ClosePort());
    EXPECT_FALSE(uart.IsOpen());
    EXPECT_TRUE(uart.ClosePort());
    const std::string log = stationLog();
    const std::string line = "[COM3] CVKR_Uart::ClosePort\n";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(line, first + 1), std::string::npos);
    EXPECT_TRUE(sink.records.empty());
}

TEST_F(UartTest, ADeviceThatLeavesWhileOpenFailsWithOneRecordUntilOpenedAgain)
{
    // The first operation that meets the missing unit reports it; every later one returns 0 at once, quietly.
    const std::string eio = platform::errorText(EIO);
    const std::string writeText = "CVKR_Uart::WritePort 212 COM3 error " + eio;
    struct Case {
        const char* first;
        std::function<int(CVKR_Uart&, uint8_t*)> op;
        std::string text;
    };
    const Case cases[] = {
        {"read", [](CVKR_Uart& u, uint8_t* b) { return u.ReadPort(b, 8); }, eio},
        {"timed read", [](CVKR_Uart& u, uint8_t* b) { return u.ReadPort(b, 8, 100); }, eio},
        {"waiting read", [](CVKR_Uart& u, uint8_t* b) { return u.ReadPortWait(b, 8, 100); }, eio},
        {"write", [](CVKR_Uart& u, uint8_t* b) { return u.WritePort(b, 3, 1000); }, writeText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        if (&c != cases)
            unit = root.addUsbSerial({});   // plugged in again
        sink.records.clear();
        ASSERT_TRUE(uart.OpenPort(3, 115200));
        EXPECT_FALSE(uart.PortFailed());
        root.remove(unit);
        uint8_t buf[8] = {1, 2, 3};
        EXPECT_EQ(c.op(uart, buf), 0);
        EXPECT_TRUE(uart.PortFailed());
        EXPECT_EQ(uart.ReadPort(buf, sizeof buf), 0);
        EXPECT_EQ(uart.ReadPort(buf, sizeof buf, 100), 0);
        EXPECT_EQ(uart.ReadPortWait(buf, sizeof buf, 100), 0);
        EXPECT_EQ(uart.WritePort(buf, 3, 1000), 0);
        ASSERT_EQ(sink.records.size(), 1u);
        EXPECT_EQ(sink.records[0].status.nState, DL_STATE_OPENPORT);
        EXPECT_EQ(sink.records[0].status.nResult, DL_STEP_FAIL);
        EXPECT_EQ(sink.records[0].status.szText, c.text);
        EXPECT_TRUE(uart.ClosePort());
        EXPECT_FALSE(uart.PortFailed());
    }
    EXPECT_NE(stationLog().find("[E] " + writeText + "\n"), std::string::npos);
}

TEST(SerialException, MessageTexts)
{
    CSerialException e(ENOENT);
    char small[8];
    unsigned help = 7;
    EXPECT_TRUE(e.GetErrorMessage(small, sizeof small, &help));
    EXPECT_EQ(help, 0u);
    EXPECT_EQ(std::string(small), platform::errorText(ENOENT).substr(0, 7));
    EXPECT_EQ(GetExceptionText(e), platform::errorText(ENOENT));
    EXPECT_EQ(GetExceptionText(std::runtime_error("plain")), "plain");

    CSerialException unknown(999999);
    char buf[16] = "junk";
    EXPECT_FALSE(unknown.GetErrorMessage(buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    try {
        ThrowSerialException(EACCES);
        FAIL();
    } catch (const CSerialException& caught) {
        EXPECT_EQ(caught.m_dwError, static_cast<uint32_t>(EACCES));
    }
}

TEST(DeviceBase, NotifyStatusTextsAndTargets)
{
    StatusSink sink;
    CVKR_Base base;
    base.NotifyStatus(DL_STATE_CONNECTING, DL_STEP_RUNNING, 50, "nothing: no window");

    base.m_hNotifyWnd = sink.window;
    base.m_nNotifyId = 2;
    const std::string long300(300, 'x');
    const std::string wide = std::string(257, 'a') + "\xE4\xB8\xAD";  // 260 bytes, the last character cut whole
    base.NotifyStatus(DL_STATE_WAITING, DL_STEP_RUNNING, 0, nullptr);
    base.NotifyStatus(DL_STATE_DL_APP, DL_STEP_FAIL, 45, long300.c_str());
    base.NotifyStatus(DL_STATE_CONNECTING, DL_STEP_RUNNING, 50, wide.c_str());
    ASSERT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(sink.records[0].slot, 2);
    EXPECT_STREQ(sink.records[0].status.szText, "");
    EXPECT_EQ(sink.records[1].status.nState, DL_STATE_DL_APP);
    EXPECT_EQ(sink.records[1].status.nResult, DL_STEP_FAIL);
    EXPECT_EQ(sink.records[1].status.nProgress, 45);
    EXPECT_EQ(sink.records[1].status.nReserved, 0);
    EXPECT_EQ(std::string(sink.records[1].status.szText), long300.substr(0, 259));
    EXPECT_EQ(std::string(sink.records[2].status.szText), std::string(257, 'a'));

    // A closed window takes nothing; the record is freed by the sender (the leak checker watches this).
    sink.window->close();
    base.NotifyStatus(DL_STATE_CANCEL, DL_STEP_RUNNING, 0);
    EXPECT_EQ(sink.records.size(), 3u);
}

TEST(DeviceBase, CancelRequests)
{
    CVKR_Base base;
    EXPECT_FALSE(base.TakeCancel());
    base.m_bCancel = 1;
    EXPECT_TRUE(base.TakeCancel());
    EXPECT_EQ(base.m_bCancel, 0);
    EXPECT_FALSE(base.TakeCancel());

    std::atomic<bool> jobStop{true};
    base.m_pJobStop = &jobStop;
    base.m_bCancel = 0;  // what a handshake does at its start: the job's stop request survives it
    EXPECT_TRUE(base.TakeCancel());
    EXPECT_TRUE(base.TakeCancel());
    jobStop = false;
    EXPECT_FALSE(base.TakeCancel());
}

TEST(DeviceBase, InitialValues)
{
    CVKR_Uart uart;
    EXPECT_EQ(uart.m_nNotifyId, 0);
    EXPECT_EQ(uart.m_hNotifyWnd, nullptr);
    EXPECT_EQ(uart.m_bCancel, 0);
    EXPECT_EQ(uart.m_nTimeout, 5000u);
    EXPECT_EQ(uart.m_bFormat, 0);
    EXPECT_STREQ(uart.m_szError, "");
    EXPECT_EQ(uart.m_nCom, 0);
    EXPECT_FALSE(uart.IsOpen());
}

// Records from a worker thread reach the window on its own thread, in order, each freed once.
TEST(DeviceBaseThreaded, RecordsFromAWorkerReachTheWindowThread)
{
    StatusSink sink;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        CVKR_Base device;
        device.m_hNotifyWnd = sink.window;
        device.m_nNotifyId = 7;
        for (int p = 0; p <= 100; p += 10)
            device.NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, p, "block");
        done = true;
    });
    EXPECT_TRUE(platform::pumpUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    worker.join();
    ASSERT_EQ(sink.records.size(), 11u);
    for (std::size_t i = 0; i < sink.records.size(); ++i) {
        EXPECT_EQ(sink.records[i].slot, 7);
        EXPECT_EQ(sink.records[i].status.nProgress, static_cast<int>(i * 10));
    }
}

// The window closes while a worker still reports: later records are freed by the sender, and the window's
// handler never runs again (the leak checker and the sanitizers watch the rest).
TEST(DeviceBaseThreaded, AWindowClosedUnderAWorkerLeaksNothing)
{
    StatusSink sink;
    std::atomic<int> sent{0};
    std::atomic<bool> closed{false};
    std::thread worker([&] {
        CVKR_Base device;
        device.m_hNotifyWnd = sink.window;
        for (int i = 0; i < 200; ++i, ++sent) {
            if (i == 50)
                while (!closed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            device.NotifyStatus(DL_STATE_DOWNLOAD, DL_STEP_RUNNING, i % 100, "x");
        }
    });
    EXPECT_TRUE(platform::pumpUntil([&] { return sent.load() == 50; }, std::chrono::seconds(20)));
    sink.window->close();
    closed = true;
    worker.join();
    EXPECT_EQ(sink.records.size(), 50u);
}

using UartThreadedTest = UartTest;

TEST_F(UartThreadedTest, TimedReadReturnsEarlyWhenAByteArrives)
{
    ASSERT_TRUE(uart.OpenPort(3, 115200));
    std::thread terminal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FakeSysroot::writeAll(unit.master, "\x5A", 1);
    });
    uint8_t b = 0;
    const auto t = Clock::now();
    EXPECT_EQ(uart.ReadPort(&b, 1, 10000), 1);
    terminal.join();
    EXPECT_EQ(b, 0x5A);
    EXPECT_LT(msSince(t), 5000);
}

}  // namespace
