// A stop cancels every start posted before it: one still queued, one whose job is just starting, and the
// automatic next job of a pause.

#include <gtest/gtest.h>

#include "tests/station/job_rig.h"

using namespace station_test;

namespace {

class StopStartThreaded : public JobRigTest {
protected:
    size_t Started(int slot) const
    {
        size_t n = 0;
        for (const auto& e : m_events)
            n += (e.msg == WM_DOWNLOAD_STARTED && e.slot == slot);
        return n;
    }
    bool HasRecord(int slot, int state) const
    {
        for (const auto& e : m_events)
            if (e.msg == WM_DOWNLOAD_STATUS && e.slot == slot && e.state == state)
                return true;
        return false;
    }
};

TEST_F(StopStartThreaded, StartsQueuedBeforeAStopAreDropped)
{
    LoadItems({{"App", RandomBytes(300, 1)}}, "2101");
    CDownloadThread& w = AddWorker(41);   // no such port: a job that runs fails at its open
    // While the first job waits for its first message to be served, two more starts queue up behind it; then the
    // stop comes.
    m_onEvent = [&](const MainEvent& e) {
        if (e.msg == WM_DOWNLOAD_STARTED && Started(0) == 1) {
            Start(w);
            Start(w);
            w.StopDownload();
        }
    };
    Start(w);
    EXPECT_EQ(WaitEnd(0, 10000), 0);
    ASSERT_TRUE(platform::pumpUntil([&] { return Count(LogText(), "start posted before a stop dropped") >= 2; },
                                    std::chrono::milliseconds(10000)));
    EXPECT_EQ(Started(0), 1u) << "the queued starts never ran";
    EXPECT_FALSE(w.IsJobActive());
    m_onEvent = nullptr;
    m_events.clear();

    // A start after the stop runs.
    Start(w);
    EXPECT_EQ(WaitEnd(0, 10000), 0);
    EXPECT_EQ(Started(0), 1u);
    EXPECT_TRUE(HasRecord(0, DL_STATE_OPENPORT)) << "the job after the stop ran";
}

TEST_F(StopStartThreaded, AStopWhileTheJobIsStartingEndsItWithCancel)
{
    LoadItems({{"App", RandomBytes(300, 1)}}, "2101");
    CDownloadThread& w = AddWorker(41);
    // The stop comes while the job waits for its first message to be served, before it shows as active.
    m_onEvent = [&](const MainEvent& e) {
        if (e.msg == WM_DOWNLOAD_STARTED && Started(0) == 1)
            w.StopDownload();
    };
    Start(w);
    EXPECT_EQ(WaitEnd(0, 10000), 0);
    EXPECT_TRUE(HasRecord(0, DL_STATE_CANCEL)) << "the job saw the stop";
    EXPECT_FALSE(HasRecord(0, DL_STATE_OPENPORT)) << "the job did not go on to open its port";
}

}  // namespace
