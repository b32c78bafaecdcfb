/*
 * These tests exercise a window-message layer. Window::create binds a handler to the creating
 * thread. send calls the handler directly on that thread; from any other thread it queues the
 * message and blocks the sender until the owner pumps. post only queues. pumpPending, pumpUntil
 * and runMessageLoop drain the calling thread's queue. Closing a window, or ending its owning
 * thread, drops queued messages and releases waiting sends with 0.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The message numbers start above WM_USER so they cannot collide with system messages such as
// WM_TIMER.
constexpr uint32_t kAdd = WM_USER + 1;
constexpr uint32_t kRecord = WM_USER + 2;

} // namespace

TEST(Messages, SendOnOwnThreadCallsHandlerDirectly)
{
    int calls = 0;
    auto w = Window::create([&](uint32_t msg, WPARAM wp, LPARAM lp) -> LRESULT {
        ++calls;
        return msg == kAdd ? static_cast<LRESULT>(wp) + lp : -1;
    });
    EXPECT_EQ(w->send(kAdd, 2, 3), 5);
    EXPECT_EQ(calls, 1);
}

TEST(Messages, PostedMessagesKeepTheirOrderAndClosedWindowsGetNothing)
{
    std::vector<int> seen;
    auto w = Window::create([&](uint32_t, WPARAM wp, LPARAM) -> LRESULT {
        seen.push_back(static_cast<int>(wp));
        return 0;
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(w->post(kRecord, i, 0));
    // pumpPending returns how many messages it dispatched, here all 100 posted ones, in the order
    // they were posted.
    EXPECT_EQ(pumpPending(), 100);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);

    w->post(kRecord, 1000, 0);
    w->close();
    pumpPending();
    EXPECT_EQ(seen.size(), 100u) << "a message queued before close must not reach the handler";
    EXPECT_FALSE(w->post(kRecord, 1, 0));
    // Once the window is closed, post reports failure and send returns 0.
    EXPECT_EQ(w->send(kAdd, 1, 1), 0);
}

TEST(Messages, TimersFireUntilKilled)
{
    int ticks = 0;
    // w is declared before create so the handler can capture it by reference and kill its own
    // timer; ticks arrive only while pumping, after w is assigned.
    WindowPtr w;
    w = Window::create([&](uint32_t msg, WPARAM wp, LPARAM) -> LRESULT {
        if (msg == WM_TIMER && wp == 7 && ++ticks == 3)
            w->killTimer(7);
        return 0;
    });
    w->setTimer(7, 5);
    EXPECT_TRUE(pumpUntil([&] { return ticks >= 3; }, 5s));
    // Pumping 30 ms longer with a 5 ms period would allow several more ticks, so ticks staying at
    // 3 shows that killTimer took effect.
    pumpUntil([] { return false; }, 30ms);
    EXPECT_EQ(ticks, 3);
}

TEST(Messages, ThreadMessagesAndQuitReachTheThreadLoop)
{
    std::atomic<ThreadId> tid{0};
    std::vector<uint32_t> got;
    int code = -1;
    std::thread t([&] {
        tid = currentThreadId();
        code = runMessageLoop([&](const Message& m) {
            got.push_back(m.message);
            if (m.message == kRecord + 1)
                postQuitMessage(42);
        });
    });
    while (tid == 0)
        std::this_thread::yield();
    EXPECT_TRUE(postThreadMessage(tid, kRecord, 0, 0));
    EXPECT_TRUE(postThreadMessage(tid, kRecord + 1, 0, 0));
    // join returns only because postQuitMessage(42) ended runMessageLoop, which hands 42 back as
    // its result.
    t.join();
    EXPECT_EQ(code, 42);
    EXPECT_EQ(got, (std::vector<uint32_t>{kRecord, kRecord + 1}));
    EXPECT_FALSE(postThreadMessage(tid, kRecord, 0, 0)) << "the queue of an ended thread is gone";
}

TEST(MessagesThreaded, BlockingSendsFromEightThreadsRunOnTheOwnerAndReturnEachResult)
{
    const auto owner = std::this_thread::get_id();
    std::atomic<int> wrongThread{0};
    auto w = Window::create([&](uint32_t msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (std::this_thread::get_id() != owner)
            ++wrongThread;
        // The result encodes the sender and the index: thread 3, send 17 gives 3017. With 200
        // sends per thread no two sends share a value, so a reply handed to the wrong waiter shows
        // as a mismatch.
        return msg == kAdd ? static_cast<LRESULT>(wp) * 1000 + lp : 0;
    });
    constexpr int kThreads = 8;
    constexpr int kSends = 200;
    std::atomic<int> wrongResult{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i)
                if (w->send(kAdd, t, i) != t * 1000 + i)
                    ++wrongResult;
            ++finished;
        });
    }
    // The owner must pump here, because sends run only when its queue is served; without pumping
    // every sender would wait forever.
    EXPECT_TRUE(pumpUntil([&] { return finished == kThreads; }, 60s));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrongResult, 0);
    EXPECT_EQ(wrongThread, 0);
}

TEST(MessagesThreaded, TwoThreadsSendingToEachOtherDoNotDeadlock)
{
    std::atomic<bool> ready{false};
    WindowPtr workerWindow;
    std::atomic<bool> stop{false};
    auto uiWindow = Window::create([&](uint32_t, WPARAM wp, LPARAM) -> LRESULT { return static_cast<LRESULT>(wp) + 1; });
    std::thread worker([&] {
        workerWindow = Window::create([&](uint32_t, WPARAM wp, LPARAM) -> LRESULT {
            // While the UI thread waits for this reply, the worker sends back to it.
            return uiWindow->send(kAdd, wp, 0) * 10;
        });
        ready = true;
        pumpUntil([&] { return stop.load(); }, 60s);
    });
    while (!ready)
        std::this_thread::yield();
    // The worker's handler sends 4 back to the UI thread, which is itself blocked in this send yet
    // serves it and returns 5; the worker multiplies that by 10, giving 50.
    EXPECT_EQ(workerWindow->send(kAdd, 4, 0), 50);
    stop = true;
    worker.join();
}

TEST(MessagesThreaded, SendsToAnEndedThreadOrAClosingWindowReturnZero)
{
    WindowPtr orphan;
    std::thread([&] { orphan = Window::create([](uint32_t, WPARAM, LPARAM) -> LRESULT { return 1; }); }).join();
    EXPECT_FALSE(orphan->isOpen());
    EXPECT_EQ(orphan->send(kAdd, 0, 0), 0);
    EXPECT_FALSE(orphan->post(kAdd, 0, 0));

    // A send waiting in the queue of a thread that ends without serving it is released with 0.
    std::atomic<bool> created{false};
    std::atomic<bool> release{false};
    WindowPtr w;
    std::thread owner([&] {
        w = Window::create([](uint32_t, WPARAM, LPARAM) -> LRESULT { return 7; });
        created = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    while (!created)
        std::this_thread::yield();
    std::thread sender([&] { EXPECT_EQ(w->send(kAdd, 0, 0), 0); });
    // The pause lets the send reach the queue before the owner ends without ever pumping it.
    std::this_thread::sleep_for(20ms);
    release = true;
    owner.join();
    sender.join();
}

// The owner closes its window and then waits for the sender without serving its queue (as a window that joins
// a worker on close does): the send waiting for the window comes back with 0 by itself.
TEST(MessagesThreaded, ClosingAWindowReleasesTheSendsWaitingForIt)
{
    auto w = Window::create([](uint32_t, WPARAM, LPARAM) -> LRESULT { return 7; });
    std::atomic<bool> returned{false};
    std::atomic<LRESULT> result{-1};
    std::thread sender([&] {
        result = w->send(kAdd, 0, 0);
        returned = true;
    });
    std::this_thread::sleep_for(20ms);  // the send is queued by now (were it not, it would find the window closed)
    w->close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!returned && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(returned.load()) << "the sender still waits for a closed window";
    // If closing did not release the send, pumping here would serve it with 7, so the sender can
    // still be joined and the check below fails instead of hanging.
    pumpUntil([&] { return returned.load(); }, 5s);  // lets a failing run end
    sender.join();
    EXPECT_EQ(result.load(), 0);
}
