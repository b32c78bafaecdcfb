#pragma once
// Message queues per thread, in the manner of window and thread messages.
//
// Every thread that calls into this layer gets a queue on first use. A Window is a message target whose handler
// always runs on the thread that created it (its owner). `post` queues a message and returns; `send` runs the
// handler on the owner thread and blocks until it returns, serving the messages sent to the caller's own thread
// meanwhile, so two threads that send to each other never deadlock. A send to a closed window, or to one whose
// owner thread has ended, returns 0 at once. Timers deliver WM_TIMER to their window, at most one pending at a time.
//
// A queue closes when its thread ends (or on closeCurrentThreadQueue): sends still waiting complete with 0 and
// later posts fail. Whatever a posted message's lParam owns is the receiver's; a sender whose post fails keeps it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;

using MessageHandler = std::function<LRESULT(uint32_t msg, WPARAM wParam, LPARAM lParam)>;

class MessageQueue;
class Window;
using WindowPtr = std::shared_ptr<Window>;

class Window : public std::enable_shared_from_this<Window> {
public:
    // A window owned by the calling thread.
    static WindowPtr create(MessageHandler handler);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Runs the handler on the owner thread and returns its result (a direct call on the owner thread itself);
    // 0 without running it when the window is closed or its thread has ended.
    LRESULT send(uint32_t msg, WPARAM wParam, LPARAM lParam);
    // Queues the message for the owner thread; false when the window is closed or its thread has ended.
    bool post(uint32_t msg, WPARAM wParam, LPARAM lParam);
    // WM_TIMER with wParam = id every `ms` milliseconds (replaces a timer of the same id).
    void setTimer(uintptr_t id, unsigned ms);
    void killTimer(uintptr_t id);
    // After close the handler never runs again: pending posts are dropped; sends waiting for the window return 0
    // at once (without the owner thread serving its queue), and so do later ones.
    void close();
    bool isOpen() const;

private:
    struct Token {};
public:
    Window(Token, MessageHandler handler, std::shared_ptr<MessageQueue> owner);

private:
    friend class MessageQueue;
    friend void dispatchMessage(const struct Message&);
    LRESULT call(uint32_t msg, WPARAM wParam, LPARAM lParam);

    const MessageHandler m_handler;
    const std::shared_ptr<MessageQueue> m_owner;
    std::atomic<bool> m_open{true};
};

LRESULT sendMessage(const WindowPtr& window, uint32_t msg, WPARAM wParam, LPARAM lParam);
bool postMessage(const WindowPtr& window, uint32_t msg, WPARAM wParam, LPARAM lParam);

using ThreadId = uint64_t;

// The id of the calling thread's queue (never 0); creates the queue on first use.
ThreadId currentThreadId();
// Queues a thread message (no window) for that thread; false when its queue is gone.
bool postThreadMessage(ThreadId thread, uint32_t msg, WPARAM wParam, LPARAM lParam);

struct Message {
    WindowPtr window;   // null for a thread message
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Takes the next posted message (serving sends and timers while it waits); false when WM_QUIT was taken.
bool getMessage(Message& out);
// Takes one posted message or due timer if there is one; never blocks. Sends waiting for this thread are served.
bool peekMessage(Message& out);
// Calls the window's handler; a thread message (no window) or a closed window's message is not dispatched.
void dispatchMessage(const Message& msg);
// Makes the calling thread's getMessage return false once its posted messages are taken.
void postQuitMessage(int code);
// The calling thread's loop until WM_QUIT; thread messages go to onThreadMessage. Returns the quit code.
int runMessageLoop(const std::function<void(const Message&)>& onThreadMessage = {});
// Serves the calling thread's sends, window messages and timers until pred() holds or the time-out passes.
// Thread messages and a pending quit stay queued for the thread's own loop. Returns whether pred() held.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Serves everything that is pending now, without waiting; returns how many messages it handled.
int pumpPending();
// Called (on the thread that queues) whenever something is queued for the calling thread: lets a foreign event
// loop (the Qt window) know that it should call pumpPending on this thread.
// Setting a timer calls it too.
void setWakeupHook(std::function<void()> hook);
// Time until the calling thread's next timer is due (zero when one is due now); nothing while it has none. A
// foreign event loop arms a timer of its own with it after pumpPending.
std::optional<std::chrono::milliseconds> nextTimerDue();
// Closes the calling thread's queue now (it closes by itself when the thread ends).
void closeCurrentThreadQueue();

} // namespace platform
