// The worker's rendezvous (port arrival and removal waits), its stop and its copies.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/loger.h"
#include "platform/ports.h"
#include "station/download_thread.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/station/station_fixture.h"

using namespace station_test;
using namespace std::chrono_literals;

namespace {

// Each test owns one worker and reads its wait state fields (m_nWaitCOM, m_nWaitRemoveCOM, the
// serial port numbers) directly to sync its helper threads and check the results.
class DownloadThreadThreaded : public StationDirTest {
protected:
    // This builds a port record with only its COM number and USB IDs filled in.
    static PortInfo Port(int com, const std::string& vid, const std::string& pid)
    {
        PortInfo p;
        p.port = com;
        p.vid = vid;
        p.pid = pid;
        return p;
    }

    CDownloadThread m_worker;
};

TEST_F(DownloadThreadThreaded, PortArrivingTwoSecondsInIsFoundByTheSearch)
{
    // The port is added once so enumeration reveals the COM number this identity gets. It is then
    // removed, so the wait starts with the port absent.
    sim::FakeSysroot root;
    const sim::UsbSerialSpec spec{.vid = "0D28", .pid = "0204", .serial = "LATE1", .location = "1-5"};
    // Learn the number this identity gets, then let it leave.
    auto port = root.addUsbSerial(spec);
    std::vector<platform::PortDevice> ports;
    ASSERT_TRUE(platform::enumeratePorts(ports));
    ASSERT_EQ(ports.size(), 1u);
    const int com = ports[0].com;
    root.remove(port);

    std::thread arrive([&] {
        std::this_thread::sleep_for(1500ms);
        root.addUsbSerial(spec);
    });
    const size_t before = LogText().size();
    // The port arrives at 1.5 s. The first 1000 ms slice times out and its search finds nothing.
    // The second slice times out at 2 s and its search finds the port. No event fires, so "Exit
    // True" never appears, and m_nWaitCOM is back to 0 afterwards.
    EXPECT_TRUE(m_worker.WaitCOMEvent(com, 6000));
    arrive.join();
    const std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, "CDownloadThread::WaitCOMEvent wait com by search"), 1u);
    EXPECT_EQ(Count(log, "CDownloadThread::WaitCOMEvent Exit Timeout meta time:1000ms"), 2u);
    EXPECT_EQ(Count(log, "Exit True"), 0u);
    EXPECT_EQ(m_worker.m_nWaitCOM.load(), 0);
}

TEST_F(DownloadThreadThreaded, WaitForANumberMakesOneSliceAndOneSearchPerSecond)
{
    sim::FakeSysroot root;
    const size_t before = LogText().size();
    // With no port present, a 3000 ms wait logs three 1000 ms slice time-outs and then one overall
    // time-out, each tagged "[COM42]".
    EXPECT_FALSE(m_worker.WaitCOMEvent(42, 3000));
    const std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, "[COM42] CDownloadThread::WaitCOMEvent Exit Timeout meta time:1000ms"), 3u);
    EXPECT_EQ(Count(log, "[COM42] CDownloadThread::WaitCOMEvent Exit Timeout 3000ms"), 1u);
}

TEST_F(DownloadThreadThreaded, ArrivalOfTheAwaitedNumberWakesTheWaitAndNamesThePort)
{
    // The first ID pair must set only m_nLegacySerialPort and the second only m_nSerialPort, each
    // with the awaited number 9.
    struct Case {
        std::string vid, pid;
        bool legacy;
    } cases[] = {{"0103", "6061", true}, {"0D28", "CCDD", false}};
    for (const auto& c : cases) {
        m_worker.m_nLegacySerialPort = 0;
        m_worker.m_nSerialPort = 0;
        std::thread arrive([&] {
            // The helper waits until the worker publishes 9 in m_nWaitCOM, so the events land
            // while the wait is taking arrivals.
            while (m_worker.m_nWaitCOM.load() != 9)
                std::this_thread::sleep_for(1ms);
            m_worker.SetCOMEvent(8, Port(8, c.vid, c.pid));   // not the awaited number: nothing
            m_worker.SetCOMEvent(9, Port(9, c.vid, c.pid));
        });
        EXPECT_TRUE(m_worker.WaitCOMEvent(9, 6000));
        arrive.join();
        EXPECT_EQ(m_worker.m_nLegacySerialPort.load(), c.legacy ? 9 : 0);
        EXPECT_EQ(m_worker.m_nSerialPort.load(), c.legacy ? 0 : 9);
    }
}

TEST_F(DownloadThreadThreaded, WaitForAUsbIdentityIgnoresCaseAndNeedsBothIds)
{
    std::thread arrive([&] {
        std::string vid;
        std::string pid;
        while (vid.empty()) {
            // GetWaitVidPid reports the awaited IDs and gives empty strings when no identity wait
            // runs, so polling it finds when the wait has begun.
            m_worker.GetWaitVidPid(vid, pid);
            std::this_thread::sleep_for(1ms);
        }
        // IDs passed in lower case still match a wait given in upper case.
        m_worker.SetCOMEvent("0d28", "ccde", Port(5, "0D28", "CCDE"));   // another product
        m_worker.SetCOMEvent("0d28", "ccdd", Port(6, "0D28", "CCDD"));
    });
    EXPECT_TRUE(m_worker.WaitCOMEvent("0D28", "CCDD", 5000));
    arrive.join();
    EXPECT_EQ(m_worker.m_nSerialPort.load(), 6);
    std::string vid = "x", pid = "y";
    // When the wait ends, the awaited IDs are cleared, so the preset "x" and "y" come back empty.
    m_worker.GetWaitVidPid(vid, pid);
    EXPECT_EQ(vid, "");
    EXPECT_EQ(pid, "");
    EXPECT_NE(LogText().find("[COM VID:0D28 PID:CCDD] CDownloadThread::WaitCOMEvent Exist True"), std::string::npos);

    // Nobody waits: an arrival does nothing.
    m_worker.SetCOMEvent("", "", Port(7, "", ""));
    EXPECT_EQ(m_worker.m_nSerialPort.load(), 6);
    // With no arrival, a 300 ms identity wait fails and logs one time-out line carrying 300 ms.
    EXPECT_FALSE(m_worker.WaitCOMEvent("0103", "6061", 300));
    EXPECT_NE(LogText().find("[COM VID:0103 PID:6061] CDownloadThread::WaitCOMEvent Exist Timeout meta time:300ms"),
              std::string::npos);
}

// An arrival that differs from the awaited port in one part only (the COM number, the vendor ID or the product
// ID) leaves the wait running to its time-out, and names no port.
TEST_F(DownloadThreadThreaded, ArrivalThatDiffersInOnePartDoesNotWakeTheWait)
{
    sim::FakeSysroot root;   // no port present: the search of a COM-number wait finds nothing
    struct Case {
        const char* name;
        bool byNumber;
        int com;
        std::string vid, pid;
    } cases[] = {{"another COM number", true, 8, "0D28", "CCDD"},
                 {"another product ID", false, 9, "0D28", "CCDE"},
                 {"another vendor ID", false, 9, "0D29", "CCDD"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_worker.m_nSerialPort = 0;
        m_worker.m_nLegacySerialPort = 0;
        bool armed = false;   // the arrival came while the wait still took arrivals
        std::thread arrive([&] {
            auto waiting = [&] {
                std::string vid, pid;
                m_worker.GetWaitVidPid(vid, pid);
                // A number wait is live while m_nWaitCOM is 9, and an identity wait while
                // GetWaitVidPid reports a vendor ID.
                return c.byNumber ? m_worker.m_nWaitCOM.load() == 9 : !vid.empty();
            };
            while (!waiting())
                std::this_thread::sleep_for(1ms);
            if (c.byNumber)
                m_worker.SetCOMEvent(c.com, Port(c.com, c.vid, c.pid));
            else
                m_worker.SetCOMEvent(c.vid, c.pid, Port(c.com, c.vid, c.pid));
            // Checking again after the event shows it reached a live wait. Otherwise the failed
            // wake would prove nothing about the mismatch.
            armed = waiting();
        });
        const size_t before = LogText().size();
        const bool woken = c.byNumber ? m_worker.WaitCOMEvent(9, 1000) : m_worker.WaitCOMEvent("0D28", "CCDD", 1500);
        arrive.join();
        ASSERT_TRUE(armed) << "the arrival came too late to count";
        EXPECT_FALSE(woken);
        EXPECT_EQ(m_worker.m_nSerialPort.load(), 0);
        EXPECT_EQ(m_worker.m_nLegacySerialPort.load(), 0);
        const std::string log = LogText().substr(before);
        // A mismatched arrival writes no SetCOMEvent line and no "True" line.
        EXPECT_EQ(Count(log, "CDownloadThread::SetCOMEvent"), 0u);
        EXPECT_EQ(Count(log, "True"), 0u);
    }
}

// A port that left before the removal wait began counts as removed (the unit restarts the moment its last block
// is written, often before the job gets there); a port that is still present is waited for.
TEST_F(DownloadThreadThreaded, RemovalWaitForAPortThatIsAlreadyGoneEndsAtOnce)
{
    sim::FakeSysroot root;
    const sim::UsbSerialSpec spec{.vid = "0103", .pid = "6061", .serial = "GONE1", .location = "1-6"};
    auto port = root.addUsbSerial(spec);
    std::vector<platform::PortDevice> ports;
    ASSERT_TRUE(platform::enumeratePorts(ports));
    ASSERT_EQ(ports.size(), 1u);
    const int com = ports[0].com;

    // Present: only the removal ends the wait.
    std::thread leave([&] {
        // The helper waits until the worker publishes this COM number in m_nWaitRemoveCOM before
        // removing the port.
        while (m_worker.m_nWaitRemoveCOM.load() != com)
            std::this_thread::sleep_for(1ms);
        root.remove(port);
        // The port is removed from the fake system first and then reported, as a real removal
        // would be.
        m_worker.SetCOMRemove(com);
    });
    EXPECT_TRUE(m_worker.WaitCOMRemove(com));
    leave.join();

    // Gone already, its removal reported before the wait: found without waiting for the event.
    const size_t before = LogText().size();
    // The port is already absent, so the search ends the second wait and logs "gone by search".
    EXPECT_TRUE(m_worker.WaitCOMRemove(com));
    EXPECT_NE(LogText().substr(before).find("gone by search"), std::string::npos);
}

TEST_F(DownloadThreadThreaded, RemovalWaitKeepsItsNumberAndAStopEndsEveryWaitAtOnce)
{
    sim::FakeSysroot root;
    root.addBuiltinPort(3);   // COM4 stays present: only the event or a stop ends its removal wait
    std::thread leave([&] {
        while (m_worker.m_nWaitRemoveCOM.load() != 4)
            std::this_thread::sleep_for(1ms);
        // The removal of COM3 is ignored, and only COM4 ends the wait.
        m_worker.SetCOMRemove(3);
        m_worker.SetCOMRemove(4);
    });
    EXPECT_TRUE(m_worker.WaitCOMRemove(4));
    leave.join();
    EXPECT_EQ(m_worker.m_nWaitRemoveCOM.load(), 4) << "stays set";

    // A removal between two waits is forgotten: the next wait resets the event first.
    m_worker.SetCOMRemove(4);
    // A stop 300 ms in wakes a removal wait that would otherwise never end, because COM4 stays
    // present.
    std::thread stop([&] {
        std::this_thread::sleep_for(300ms);
        m_worker.StopDownload();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_worker.WaitCOMRemove(4));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << "the stop wakes the wait";
    stop.join();
    // The stop request stays until the next job: later waits end at once as well.
    EXPECT_TRUE(m_worker.IsStopRequested());
    // Both kinds of arrival wait return false at once while the stop request stands, so all three
    // waits together take well under 2 s.
    EXPECT_FALSE(m_worker.WaitCOMEvent(4, 6000));
    EXPECT_FALSE(m_worker.WaitCOMEvent("0D28", "CCDD", 6000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(DownloadThreadThreaded, StopKeepsThePortOfAPlainComSlotOnly)
{
    struct Case {
        int kind;
        int portAfter;
    } cases[] = {{PORT_KIND_COM, 5}, {PORT_KIND_VCOM, 0}, {PORT_KIND_UDISK, 0}};
    // StopDownload keeps m_nPort only for a plain COM slot and zeroes it for VCOM and UDisk. Each
    // case also clears m_bIsWork and sets the cancel flag of the three device objects checked.
    for (const auto& c : cases) {
        CDownloadThread worker;
        worker.m_nPort = 5;
        worker.m_nPortKind = c.kind;
        worker.m_bIsMbed = c.kind == PORT_KIND_VCOM;
        worker.m_bIsUDisk = c.kind == PORT_KIND_UDISK;
        worker.m_bIsWork = true;
        worker.StopDownload();
        EXPECT_EQ(worker.m_nPort.load(), c.portAfter) << "kind " << c.kind;
        EXPECT_FALSE(worker.m_bIsWork.load());
        EXPECT_EQ(worker.m_megaHunt.m_bCancel.load(), 1);
        EXPECT_EQ(worker.m_mh1903.m_bCancel.load(), 1);
        EXPECT_EQ(worker.m_spBoot.m_bCancel.load(), 1);
    }
}

TEST_F(DownloadThreadThreaded, CopiesGoIntoTheNineRomObjectsAndNullChangesNothing)
{
    // The thread runs before the calls below. After that, null boot info and a null key leave each
    // of the nine objects with the values set just before, and with m_bHasRsaKey at 1.
    ASSERT_TRUE(m_worker.CreateThread());
    BootInfo info;
    info.length = 1234;
    RsaPublicKey key;
    key.bits = 2048;
    key.modulus[0] = 0x99;
    m_worker.OnSetBootInfo(&info);
    m_worker.OnSetRsaKey(&key);
    m_worker.OnSetBootInfo(nullptr);
    m_worker.OnSetRsaKey(nullptr);
    for (CMegaHunt* dev : std::initializer_list<CMegaHunt*>{
             &m_worker.m_megaHunt, &m_worker.m_mh1902s, &m_worker.m_mh1902, &m_worker.m_mh1902t, &m_worker.m_mh1903s,
             &m_worker.m_mh1903, &m_worker.m_mh1903Uart, &m_worker.m_mh2101Uart, &m_worker.m_mh1913b}) {
        EXPECT_EQ(dev->m_bootInfo.length, 1234u);
        EXPECT_EQ(dev->m_bHasRsaKey, 1);
        EXPECT_EQ(dev->m_rsaKey.modulus[0], 0x99);
    }
}

TEST_F(DownloadThreadThreaded, SetPortTellsTheMainWindow)
{
    std::vector<std::pair<int, intptr_t>> seen;
    // The window callback records each WM_DOWNLOAD_SET_PORT as a pair of its wParam and lParam.
    auto window = platform::Window::create([&](uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
        if (msg == WM_DOWNLOAD_SET_PORT)
            seen.emplace_back(static_cast<int>(w), l);
        return platform::LRESULT{0};
    });
    CDownloadThread worker(window);
    ASSERT_TRUE(worker.CreateThread());
    worker.m_nIndex = 3;
    // Posting port 12 to the worker thread makes it set m_nPort and tell the window. Its index 3
    // arrives as wParam and the port as lParam.
    ASSERT_TRUE(worker.PostThreadMessage(WM_DOWNLOAD_SET_PORT, 12, 0));
    // Window messages are pumped here, so the callback runs on this thread until a message is seen
    // or 5 s pass.
    ASSERT_TRUE(platform::pumpUntil([&] { return !seen.empty(); }, 5000ms));
    EXPECT_EQ(seen[0], std::make_pair(3, intptr_t{12}));
    EXPECT_EQ(worker.m_nPort.load(), 12);
    // The worker thread is ended before its window is closed.
    worker.ExitThread();
    window->close();
}

}  // namespace
