/*
 * Builds a Windows-style message system on threads. Each thread gets a MessageQueue on first use,
 * registered under a numeric ThreadId; it holds posted messages, cross-thread sends, timers and a
 * quit flag behind one mutex. A Window belongs to the queue of the thread that created it. post
 * queues there; send either calls the handler directly or queues a SendRequest while the sender
 * keeps serving sends to itself. take serves sends, then hands out posted messages, the quit, and
 * due timers. Closing a window or queue completes its waiting sends with 0.
 */
#include "platform/messages.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct SendRequest {
    WindowPtr window;
    uint32_t msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // The reply is stored and signalled under this queue's mutex and condition variable, not the
    // target's.
    std::shared_ptr<MessageQueue> sender;
    LRESULT result = 0;
    bool done = false;   // guarded by the sender's queue mutex
};

struct Timer {
    std::weak_ptr<Window> window;
    uintptr_t id = 0;
    std::chrono::milliseconds period{0};
    // When the timer next fires. It is reset to now plus period each time it fires.
    Clock::time_point due;
};

} // namespace

class MessageQueue {
public:
    explicit MessageQueue(ThreadId id) : m_id(id) {}

    ThreadId id() const { return m_id; }

    bool enqueuePost(Message msg)
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return false;
            m_posted.push_back(std::move(msg));
            // The hook is copied under the lock but called after it is released, so the hook runs
            // without this queue's mutex held.
            hook = m_wakeup;
        }
        m_cv.notify_all();
        if (hook)
            hook();
        return true;
    }

    bool enqueueSend(const std::shared_ptr<SendRequest>& req)
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            // A send to a closed window is refused, so its sender gets 0 at once instead of
            // waiting for a reply that would never come.
            if (m_closed || !req->window->m_open.load())
                return false;
            m_sent.push_back(req);
            hook = m_wakeup;
        }
        m_cv.notify_all();
        if (hook)
            hook();
        return true;
    }

    // Blocks the calling (owning) thread until req is done, serving sends to this thread meanwhile.
    LRESULT waitForReply(const std::shared_ptr<SendRequest>& req)
    {
        std::unique_lock lock(m_mutex);
        while (!req->done) {
            // Serving incoming sends while waiting lets two threads that send to each other both
            // make progress.
            if (!m_sent.empty()) {
                auto incoming = m_sent.front();
                m_sent.pop_front();
                lock.unlock();
                execute(incoming);
                lock.lock();
                continue;
            }
            // Woken by complete() on this queue's condition variable, or by a new send queued
            // here.
            m_cv.wait(lock);
        }
        return req->result;
    }

    static void complete(const std::shared_ptr<SendRequest>& req, LRESULT result)
    {
        auto sender = req->sender;
        {
            std::lock_guard lock(sender->m_mutex);
            req->result = result;
            req->done = true;
        }
        sender->m_cv.notify_all();
    }

    static void execute(const std::shared_ptr<SendRequest>& req)
    {
        struct Completion {
            const std::shared_ptr<SendRequest>& req;
            LRESULT result = 0;
            // Completing from a destructor releases the sender, with result 0, even when the
            // handler throws.
            ~Completion() { complete(req, result); }
        } completion{req};
        completion.result = req->window->call(req->msg, req->wParam, req->lParam);
    }

    // Serves the sends that wait for this thread; returns how many were served.
    int serveSends()
    {
        int served = 0;
        for (;;) {
            std::shared_ptr<SendRequest> req;
            {
                std::lock_guard lock(m_mutex);
                if (m_sent.empty())
                    return served;
                req = m_sent.front();
                m_sent.pop_front();
            }
            execute(req);
            ++served;
        }
    }

    enum class Take { Message, Quit, None };

    // Takes the next posted message or due timer. windowOnly leaves thread messages and a pending quit queued.
    // Waits until `deadline` (Clock::time_point::max() waits for ever), serving sends meanwhile.
    Take take(Message& out, Clock::time_point deadline, bool windowOnly)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_sent.empty()) {
                auto req = m_sent.front();
                m_sent.pop_front();
                lock.unlock();
                execute(req);
                lock.lock();
                continue;
            }
            auto it = m_posted.begin();
            if (windowOnly)
                it = std::find_if(m_posted.begin(), m_posted.end(), [](const Message& m) { return m.window != nullptr; });
            if (it != m_posted.end()) {
                out = std::move(*it);
                m_posted.erase(it);
                return Take::Message;
            }
            // A windowOnly caller leaves the quit pending for the outer loop, just as it leaves
            // thread messages queued.
            if (m_quit && !windowOnly) {
                m_quit = false;
                out = Message{nullptr, WM_QUIT, static_cast<WPARAM>(m_quitCode), 0};
                return Take::Quit;
            }
            const auto now = Clock::now();
            auto next = deadline;
            // Timers of closed or destroyed windows are dropped here. The first due timer fires,
            // and next tracks the earliest due time as the wake-up point.
            for (auto t = m_timers.begin(); t != m_timers.end();) {
                auto window = t->window.lock();
                if (!window || !window->m_open.load()) {
                    t = m_timers.erase(t);
                    continue;
                }
                if (t->due <= now) {
                    // The next due time counts from now, not from the old due time, so a late
                    // timer fires once rather than catching up on missed periods.
                    t->due = now + t->period;
                    out = Message{window, WM_TIMER, t->id, 0};
                    // Rotate so that one short timer cannot starve the others.
                    std::rotate(m_timers.begin(), t + 1, m_timers.end());
                    return Take::Message;
                }
                next = std::min(next, t->due);
                ++t;
            }
            // A deadline of time_point::min() makes this a poll: when nothing is ready, it returns
            // None at once.
            if (now >= deadline)
                return Take::None;
            // No timer and an endless deadline: sleeps until a post, send, setTimer or quit
            // notifies the condition variable.
            if (next == Clock::time_point::max())
                m_cv.wait(lock);
            else
                m_cv.wait_until(lock, next);
        }
    }

    void setTimer(const WindowPtr& window, uintptr_t id, unsigned ms)
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            removeTimer(window.get(), id);
            // A period of 0 becomes 1 ms. Setting an id again replaces the old timer and restarts
            // its period.
            const auto period = std::chrono::milliseconds(std::max(1u, ms));
            m_timers.push_back(Timer{window, id, period, Clock::now() + period});
            hook = m_wakeup;
        }
        m_cv.notify_all();
        if (hook)
            hook();
    }

    // Time until the earliest timer of an open window is due (zero when one is due now).
    std::optional<std::chrono::milliseconds> nextTimerDue() const
    {
        std::lock_guard lock(m_mutex);
        std::optional<Clock::time_point> next;
        for (const auto& t : m_timers) {
            auto window = t.window.lock();
            if (window && window->m_open.load() && (!next || t.due < *next))
                next = t.due;
        }
        if (!next)
            return std::nullopt;
        // Rounds up, so 0.3 ms left becomes 1 ms rather than 0. A timer already overdue gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    void killTimer(const Window* window, uintptr_t id)
    {
        std::lock_guard lock(m_mutex);
        removeTimer(window, id);
    }

    // Closes one of this thread's windows: its timers go, and the sends that wait for it return 0 now, so that
    // their senders do not depend on this thread serving its queue again (it may be about to join them).
    void closeWindow(Window* window)
    {
        std::vector<std::shared_ptr<SendRequest>> released;
        {
            std::lock_guard lock(m_mutex);
            // m_open is cleared under the same mutex under which enqueueSend checks it, so no send
            // for this window can be queued after the sweep below.
            window->m_open = false;
            std::erase_if(m_timers, [&](const Timer& t) {
                auto w = t.window.lock();
                return !w || w.get() == window;
            });
            for (auto it = m_sent.begin(); it != m_sent.end();) {
                if ((*it)->window.get() == window) {
                    released.push_back(std::move(*it));
                    it = m_sent.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Completed outside this lock, because complete() takes the sender's mutex, which may be
        // this same queue's.
        for (auto& req : released)
            complete(req, 0);
    }

    void postQuit(int code)
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_quitCode = code;
        }
        m_cv.notify_all();
    }

    void setWakeup(std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        m_wakeup = std::move(hook);
    }

    void close()
    {
        std::deque<std::shared_ptr<SendRequest>> sent;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_closed = true;
            // After m_closed is set, enqueuePost and enqueueSend refuse everything, and the sends
            // that were waiting are released with 0 below.
            sent.swap(m_sent);
            m_posted.clear();
            m_timers.clear();
            m_wakeup = nullptr;
        }
        for (auto& req : sent)
            complete(req, 0);
    }

    bool closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    void removeTimer(const Window* window, uintptr_t id)
    {
        std::erase_if(m_timers, [&](const Timer& t) {
            auto w = t.window.lock();
            // Timers whose window no longer exists are dropped along the way.
            return !w || (w.get() == window && t.id == id);
        });
    }

    const ThreadId m_id;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_posted;
    std::deque<std::shared_ptr<SendRequest>> m_sent;
    std::vector<Timer> m_timers;
    std::function<void()> m_wakeup;
    bool m_quit = false;
    int m_quitCode = 0;
    bool m_closed = false;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::weak_ptr<MessageQueue>> queues;
    // Ids are handed out from 1 and never reused while the process runs.
    ThreadId next = 1;
};

Registry& registry()
{
    static Registry* r = new Registry;   // lives until process exit, also for threads that end after main
    return *r;
}

struct ThreadQueue {
    std::shared_ptr<MessageQueue> queue;
    ~ThreadQueue() { release(); }
    void release()
    {
        if (!queue)
            return;
        {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            // The queue is removed from the registry before closing, so postThreadMessage can no
            // longer find it.
            r.queues.erase(queue->id());
        }
        queue->close();
        queue.reset();
    }
};

// Its destructor runs at thread exit and releases the thread's queue.
thread_local ThreadQueue t_queue;

const std::shared_ptr<MessageQueue>& currentQueue()
{
    if (!t_queue.queue) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Any function here that needs the thread's queue creates it on first use.
        t_queue.queue = std::make_shared<MessageQueue>(r.next++);
        r.queues.emplace(t_queue.queue->id(), t_queue.queue);
    }
    return t_queue.queue;
}

} // namespace

Window::Window(Token, MessageHandler handler, std::shared_ptr<MessageQueue> owner)
    : m_handler(std::move(handler)), m_owner(std::move(owner))
{
}

Window::~Window() = default;

WindowPtr Window::create(MessageHandler handler)
{
    return std::make_shared<Window>(Token{}, std::move(handler), currentQueue());
}

LRESULT Window::call(uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    if (!isOpen() || !m_handler)
        return 0;
    return m_handler(msg, wParam, lParam);
}

LRESULT Window::send(uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    if (!isOpen())
        return 0;
    const auto& self = currentQueue();
    // A send to a window of the calling thread becomes a direct call, since queueing it would wait
    // on this thread itself.
    if (self == m_owner)
        return call(msg, wParam, lParam);
    auto req = std::make_shared<SendRequest>();
    req->window = shared_from_this();
    req->msg = msg;
    req->wParam = wParam;
    req->lParam = lParam;
    req->sender = self;
    // A refused send (closed window or queue) returns 0 without waiting.
    if (!m_owner->enqueueSend(req))
        return 0;
    return self->waitForReply(req);
}

bool Window::post(uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    if (!isOpen())
        return false;
    return m_owner->enqueuePost(Message{shared_from_this(), msg, wParam, lParam});
}

void Window::setTimer(uintptr_t id, unsigned ms)
{
    if (isOpen())
        m_owner->setTimer(shared_from_this(), id, ms);
}

void Window::killTimer(uintptr_t id)
{
    // Forwarded even when the window is closed; that queue step just finds no timer.
    m_owner->killTimer(this, id);
}

void Window::close()
{
    m_owner->closeWindow(this);
}

bool Window::isOpen() const
{
    // Open only while the window's own flag is set and its owning queue has not been closed.
    return m_open.load() && !m_owner->closed();
}

LRESULT sendMessage(const WindowPtr& window, uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    return window ? window->send(msg, wParam, lParam) : 0;
}

bool postMessage(const WindowPtr& window, uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    return window && window->post(msg, wParam, lParam);
}

ThreadId currentThreadId()
{
    return currentQueue()->id();
}

bool postThreadMessage(ThreadId thread, uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<MessageQueue> queue;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.queues.find(thread);
        if (it != r.queues.end())
            queue = it->second.lock();
    }
    return queue && queue->enqueuePost(Message{nullptr, msg, wParam, lParam});
}

bool getMessage(Message& out)
{
    // Blocks until a message arrives. Returns false on quit, with WM_QUIT and the code left in
    // out.
    return currentQueue()->take(out, Clock::time_point::max(), false) == MessageQueue::Take::Message;
}

bool peekMessage(Message& out)
{
    // Never blocks: false means nothing is ready, or a quit was taken.
    return currentQueue()->take(out, Clock::time_point::min(), false) == MessageQueue::Take::Message;
}

void dispatchMessage(const Message& msg)
{
    if (msg.window)
        msg.window->call(msg.message, msg.wParam, msg.lParam);
}

void postQuitMessage(int code)
{
    currentQueue()->postQuit(code);
}

int runMessageLoop(const std::function<void(const Message&)>& onThreadMessage)
{
    const auto& queue = currentQueue();
    Message msg;
    for (;;) {
        switch (queue->take(msg, Clock::time_point::max(), false)) {
        case MessageQueue::Take::Quit:
            // The quit code given to postQuitMessage becomes the loop's result.
            return static_cast<int>(msg.wParam);
        case MessageQueue::Take::Message:
            if (msg.window)
                dispatchMessage(msg);
            else if (onThreadMessage)
                onThreadMessage(msg);
            break;
        case MessageQueue::Take::None:
            break;
        }
    }
}

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    // The predicate may depend on state that other threads change without queueing anything here, so the wait
    // is cut into short slices that re-check it.
    constexpr auto slice = std::chrono::milliseconds(5);
    const auto& queue = currentQueue();
    const auto deadline = Clock::now() + timeout;
    Message msg;
    for (;;) {
        if (pred())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // windowOnly leaves thread messages and a quit queued for the outer loop. Each slice lasts
        // at most 5 ms before pred is checked again.
        if (queue->take(msg, std::min(deadline, now + slice), true) == MessageQueue::Take::Message)
            dispatchMessage(msg);
    }
}

int pumpPending()
{
    const auto& queue = currentQueue();
    // Waiting sends are served first, then posted window messages and due timers. The count covers
    // both.
    int handled = queue->serveSends();
    Message msg;
    while (queue->take(msg, Clock::time_point::min(), true) == MessageQueue::Take::Message) {
        dispatchMessage(msg);
        ++handled;
    }
    return handled;
}

void setWakeupHook(std::function<void()> hook)
{
    currentQueue()->setWakeup(std::move(hook));
}

std::optional<std::chrono::milliseconds> nextTimerDue()
{
    return currentQueue()->nextTimerDue();
}

void closeCurrentThreadQueue()
{
    // Releases the queue early; a later call here on this thread creates a new queue with a new
    // id.
    t_queue.release();
}

} // namespace platform
