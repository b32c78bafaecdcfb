// A job that waits for a port by its USB identity (the 1903S unit's legacy serial port after the reset, its SP
// port after the ROM boot) takes only a port at its own unit's socket, and only one: with eight units
// re-enumerating at once, a port of another unit must not wake it, or the slot flashes one unit and reports a
// pass for another.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/station/dialog_fixture.h"

using namespace station_test;

namespace {

PortInfo Legacy(int port, const std::string& location)
{
    PortInfo info;
    info.port = port;
    info.vid = "0103";
    info.pid = "6061";
    info.friendlyName = "Megahunt Legacy Serial Port (COM" + std::to_string(port) + ")";
    info.portName = "COM" + std::to_string(port);
    info.instanceId = "USB\\VID_0103&PID_6061\\" + location;
    info.serial = location;
    info.location = location;
    return info;
}

}  // namespace

class SocketWaitThreaded : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        CreateDialog();
    }

    // Worker `slot` waits on a thread of its own for the legacy identity at `location`.
    std::future<bool> Wait(int slot, const std::string& location)
    {
        auto task = std::make_shared<std::packaged_task<bool()>>(
            [this, slot, location] { return Worker(slot).WaitCOMEvent("0103", "6061", 20000, location); });
        auto result = task->get_future();
        m_jobs.emplace_back([task] { (*task)(); });
        EXPECT_TRUE(PumpUntil([&] {
            std::string vid, pid;
            Worker(slot).GetWaitVidPid(vid, pid);
            return vid == "0103";
        }));
        return result;
    }

    void TearDown() override
    {
        for (int i = 0; i < 2; ++i)
            Worker(i).StopDownload();
        for (auto& t : m_jobs)
            t.join();
        DialogTest::TearDown();
    }

    static bool Ready(std::future<bool>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }

    std::vector<std::thread> m_jobs;
};

TEST_F(SocketWaitThreaded, AnIdentityArrivalWakesOnlyTheJobOfItsSocket)
{
    auto first = Wait(0, "2-1");
    auto second = Wait(1, "2-2");
    // Slot 0 comes first in slot order, but the port is at the socket of slot 1's unit.
    m_dlg->HandlePortArrival(Legacy(12, "2-2"));
    ASSERT_TRUE(second.get());
    EXPECT_EQ(Worker(1).m_nLegacySerialPort.load(), 12);
    EXPECT_FALSE(Ready(first));
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), 0);
    m_dlg->HandlePortArrival(Legacy(11, "2-1"));
    ASSERT_TRUE(first.get());
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), 11);
    EXPECT_EQ(Worker(1).m_nLegacySerialPort.load(), 12);
}

TEST_F(SocketWaitThreaded, AWaitWithoutSocketTakesOneArrivalAndLeavesTheNextToTheNextJob)
{
    auto first = Wait(0, "");
    auto second = Wait(1, "");
    // Both arrive before the woken job runs again: the second one belongs to the next waiting job.
    m_dlg->HandlePortArrival(Legacy(12, "2-4"));
    m_dlg->HandlePortArrival(Legacy(13, "2-6"));
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), 12);
    EXPECT_EQ(Worker(1).m_nLegacySerialPort.load(), 13);
}

TEST_F(SocketWaitThreaded, ANumberKeptFromAUnitAtAnotherSocketDoesNotWakeTheJob)
{
    // The slot remembers COM14 as its terminal's legacy port, but that number belongs to another socket now.
    auto task = std::make_shared<std::packaged_task<bool()>>(
        [this] { return Worker(0).WaitCOMEvent(14, 1500, "2-1"); });
    auto result = task->get_future();
    m_jobs.emplace_back([task] { (*task)(); });
    ASSERT_TRUE(PumpUntil([&] { return Worker(0).m_nWaitCOM.load() == 14; }));
    m_dlg->HandlePortArrival(Legacy(14, "2-5"));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(Worker(0).m_nLegacySerialPort.load(), 0);
}
