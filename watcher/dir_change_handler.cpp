/*
 * Carries the watcher's change calls from the monitor thread to the thread that receives them.
 * Each proxy call builds a CDirChangeNotification, takes a reference to the proxy and posts the
 * record to one shared hidden window or to one shared message thread. The receiving side hands the
 * record to DispatchNotification, which filters it, calls the program's handler and then frees the
 * record and drops that reference. On_WatchStopped is the one call that waits until its record has
 * been delivered. A handler's m_life token lets records still queued skip a handler that has since
 * been destroyed.
 */
#include "watcher/dir_change_handler.h"

#include "kit/loger.h"
#include "platform/messages.h"
#include "watcher/dir_change_watcher.h"

#include <future>
#include <new>
#include <thread>

// ---------------------------------------------------------------------------------------------------------------
// Pattern matching

bool WildcardMatch(const char* text, const char* pattern)
{
    // Null text or pattern is treated as the empty string, so a null pattern matches only empty
    // text.
    if (!text)
        text = "";
    if (!pattern)
        pattern = "";
    // Only the latest star is remembered: when a later literal fails, the match retries from that
    // star, letting it swallow one more byte of text.
    const char* star = nullptr;    // the most recent "*" of the pattern
    const char* resume = nullptr;  // where the text resumes after it
    // The loop runs only while text remains, so a "?" can never match past the end of the text.
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (star) {
            // Backtracking, e.g. "ab.txt" against "*.txt": "." fails on "a", then on "b", and the
            // third retry matches ".txt" from text position 2.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    // Text is used up; any trailing stars match the empty rest, e.g. "a" against "a**" is true but
    // "a" against "a?" is false.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// ---------------------------------------------------------------------------------------------------------------
// CDirectoryChangeHandler

CDirectoryChangeHandler::CDirectoryChangeHandler() = default;

// Resetting m_life first makes every queued record's weak reference fail to lock, so
// DispatchNotification skips this handler even while StopWatching is still running.
CDirectoryChangeHandler::~CDirectoryChangeHandler()
{
    // Records still queued for this handler must not reach it any more.
    m_life.reset();
    StopWatching();
}

// The default operations do nothing, so a program overrides only the ones it needs.
void CDirectoryChangeHandler::On_FileAdded(const std::string&) {}
void CDirectoryChangeHandler::On_FileRemoved(const std::string&) {}
void CDirectoryChangeHandler::On_FileNameChanged(const std::string&, const std::string&) {}
void CDirectoryChangeHandler::On_FileModified(const std::string&) {}
void CDirectoryChangeHandler::On_WatchError(uint32_t, const std::string&) {}
void CDirectoryChangeHandler::On_ChangesLost(const std::string&) {}
void CDirectoryChangeHandler::On_WatchStarted(uint32_t, const std::string&) {}
void CDirectoryChangeHandler::On_WatchStopped(const std::string&) {}

bool CDirectoryChangeHandler::On_AcceptChange(uint32_t, const char*, const char*)
{
    return true;
}

// The count is atomic, so watches on different threads can add and drop references without the
// handler lock.
long CDirectoryChangeHandler::AddRef()
{
    return ++m_nRefCnt;
}

long CDirectoryChangeHandler::Release()
{
    return --m_nRefCnt;
}

long CDirectoryChangeHandler::GetRefCount() const
{
    return m_nRefCnt.load();
}

CDirectoryChangeWatcher* CDirectoryChangeHandler::GetChangeWatcher() const
{
    // The recursive lock allows this to be called while m_csWatcher is already held on the same
    // thread.
    std::lock_guard lock(m_csWatcher);
    return m_pDirChangeWatcher;
}

long CDirectoryChangeHandler::GetWatchCount() const
{
    std::lock_guard lock(m_csWatcher);
    return m_nWatcherRefCnt;
}

bool CDirectoryChangeHandler::StopWatching()
{
    // The handler lock is only held to read the watcher; each watch is taken out of the list under the list lock
    // and stopped with no lock held, so the monitor thread can always answer.
    CDirectoryChangeWatcher* watcher = GetChangeWatcher();
    if (!watcher)
        return true;
    bool stopped = false;
    // Watches are taken one at a time until none serves this handler, so a watch added during the
    // loop is also stopped.
    while (CDirectoryChangeWatcher::CDirWatchInfo* info = watcher->TakeWatchInfoOf(this)) {
        // The port is read anew for each watch; without one the stop request is skipped, but the
        // watch is still destroyed.
        platform::DirWatchPort* port = watcher->Port();
        if (port)
            info->RequestStop(*port, watcher->m_bAppHasGUI);
        info->Destroy(watcher, port);
        stopped = true;
    }
    return stopped;
}

// ---------------------------------------------------------------------------------------------------------------
// Receiving side

namespace {

void DeliverRecord(CDirChangeNotification* record)
{
    // A record without an owner has no proxy reference to drop and only needs freeing.
    if (!record->m_pOwner) {
        delete record;
        return;
    }
    // Exceptions from the program's handler are logged and kept from escaping into the message
    // loop; DispatchNotification's cleanup object has already freed the record and dropped the
    // reference.
    try {
        record->m_pOwner->DispatchNotification(record);
    } catch (const std::exception& e) {
        POS_LOG(LOG_ERROR, "%s exception: %s\n", "CDelayedDirectoryChangeHandler::DispatchNotification", e.what());
    } catch (...) {
        POS_LOG(LOG_ERROR, "%s exception\n", "CDelayedDirectoryChangeHandler::DispatchNotification");
    }
}

platform::LRESULT DelayedNotifyWndProc(uint32_t msg, platform::WPARAM, platform::LPARAM lParam)
{
    // Only the delayed-change message with a non-zero record pointer is delivered; every other
    // message is ignored.
    if (msg == WM_DELAYED_DIRCHANGE && lParam != 0)
        DeliverRecord(reinterpret_cast<CDirChangeNotification*>(lParam));
    return 0;
}

std::mutex g_windowMutex;
platform::WindowPtr g_window;  // the shared hidden window
long g_windowCount = 0;

// Returns a copy of the shared pointer, so a window closed meanwhile by the last instance stays
// valid while it is being used.
platform::WindowPtr SharedWindow()
{
    std::lock_guard lock(g_windowMutex);
    return g_window;
}

void DelayedNotifyThreadProc(std::promise<platform::ThreadId>* started)
{
    // Publishes the thread id before the loop starts; the constructor blocks on this value, which
    // also keeps the promise on its stack alive until this call.
    started->set_value(platform::currentThreadId());
    auto onThreadMessage = [](const platform::Message& msg) {
        // Thread messages carry no window, so records and the quit request arrive here rather than
        // in a window procedure.
        if (msg.message == WM_DELAYED_DIRCHANGE && msg.lParam != 0)
            DeliverRecord(reinterpret_cast<CDirChangeNotification*>(msg.lParam));
        else if (msg.message == platform::WM_QUIT)
            platform::postQuitMessage(0);
    };
    platform::runMessageLoop(onThreadMessage);
    // After the loop ends, thread messages still queued are delivered, so their records are freed
    // and their proxy references dropped before the queue closes.
    platform::Message msg;
    while (platform::peekMessage(msg))
        if (!msg.window)
            onThreadMessage(msg);
    platform::closeCurrentThreadQueue();
}

std::mutex g_threadMutex;
std::thread g_thread;  // the shared notification thread
platform::ThreadId g_threadId = 0;
// Counts the live CDelayedNotificationThread instances; the thread starts at the first and ends
// with the last.
long g_threadCount = 0;

std::mutex g_signalMutex;
std::function<void()> g_stopExceptionSignal;

}  // namespace

CDelayedNotificationWindow::CDelayedNotificationWindow()
{
    std::lock_guard lock(g_windowMutex);
    ++g_windowCount;
    // A window that was closed is replaced, so an instance built after that still has a receiver.
    if (!g_window || !g_window->isOpen())
        g_window = platform::Window::create(DelayedNotifyWndProc);
}

CDelayedNotificationWindow::~CDelayedNotificationWindow()
{
    platform::WindowPtr closing;
    {
        std::lock_guard lock(g_windowMutex);
        // Only the last instance closes the window, and it does so outside the lock so closing
        // cannot block other instances.
        if (--g_windowCount > 0)
            return;
        closing = std::move(g_window);
    }
    if (closing)
        closing->close();
}

bool CDelayedNotificationWindow::PostNotification(CDirChangeNotification* notification)
{
    const platform::WindowPtr window = SharedWindow();
    // Fails when no window exists or the post is refused; Post then frees the record itself.
    return window && window->post(WM_DELAYED_DIRCHANGE, 0, reinterpret_cast<platform::LPARAM>(notification));
}

bool CDelayedNotificationWindow::CanDeliver() const
{
    const platform::WindowPtr window = SharedWindow();
    return window && window->isOpen();
}

CDelayedNotificationThread::CDelayedNotificationThread()
{
    std::lock_guard lock(g_threadMutex);
    // Only the first instance starts the thread; the rest only raise the count.
    if (g_threadCount++ > 0)
        return;
    std::promise<platform::ThreadId> started;
    auto id = started.get_future();
    g_thread = std::thread(DelayedNotifyThreadProc, &started);
    // Blocks until the thread has reported its id, so PostNotification never sees a zero id for a
    // thread that is starting.
    g_threadId = id.get();
}

CDelayedNotificationThread::~CDelayedNotificationThread()
{
    std::thread ending;
    platform::ThreadId id = 0;
    {
        std::lock_guard lock(g_threadMutex);
        if (--g_threadCount > 0)
            return;
        ending = std::move(g_thread);
        id = g_threadId;
        // Clearing the id under the lock makes later PostNotification and CanDeliver calls fail at
        // once.
        g_threadId = 0;
    }
    platform::postThreadMessage(id, platform::WM_QUIT, 0, 0);
    if (!ending.joinable())
        return;
    // The last instance can be destroyed by a record delivered on this very thread, and a thread
    // cannot join itself.
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();  // the last record was delivered on the thread itself: it ends after this delivery
    else
        ending.join();
}

bool CDelayedNotificationThread::PostNotification(CDirChangeNotification* notification)
{
    platform::ThreadId id;
    {
        std::lock_guard lock(g_threadMutex);
        id = g_threadId;
    }
    // A zero id means no thread runs, so nothing is posted.
    return id != 0 &&
           platform::postThreadMessage(id, WM_DELAYED_DIRCHANGE, 0, reinterpret_cast<platform::LPARAM>(notification));
}

bool CDelayedNotificationThread::CanDeliver() const
{
    std::lock_guard lock(g_threadMutex);
    return g_threadId != 0;
}

// ---------------------------------------------------------------------------------------------------------------
// CDelayedDirectoryChangeHandler

CDelayedDirectoryChangeHandler::CDelayedDirectoryChangeHandler(CDirectoryChangeHandler* realHandler, bool appHasGUI,
                                                               const char* include, const char* exclude,
                                                               uint32_t filterFlags)
    : m_pRealHandler(realHandler), m_dwFilterFlags(filterFlags)
{
    if (appHasGUI)
        m_pDelayNotifier = std::make_unique<CDelayedNotificationWindow>();
    else
        m_pDelayNotifier = std::make_unique<CDelayedNotificationThread>();
    // Only the weak life token of the real handler is kept, so the proxy never holds that handler
    // alive.
    if (realHandler)
        m_realHandlerLife = realHandler->m_life;
    // With neither list given, both filters stay empty optionals and every name passes the pattern
    // test.
    if ((include && *include) || (exclude && *exclude))
        SetFilters(include, exclude);
}

CDelayedDirectoryChangeHandler::~CDelayedDirectoryChangeHandler() = default;

void CDelayedDirectoryChangeHandler::SetFilters(const char* include, const char* exclude)
{
    // Splits at ";" and drops empty pieces: "*.txt;;*.log" gives two patterns, while ";" gives an
    // engaged but empty list.
    auto parse = [](const char* text) -> std::optional<std::vector<std::string>> {
        if (!text || !*text)
            return std::nullopt;
        std::vector<std::string> patterns;
        std::string piece;
        for (const char* p = text;; ++p) {
            if (*p == ';' || *p == '\0') {
                if (!piece.empty())
                    patterns.push_back(std::move(piece));
                piece.clear();
                if (*p == '\0')
                    break;
            } else {
                piece += *p;
            }
        }
        return patterns;
    };
    m_includeFilter = parse(include);
    m_excludeFilter = parse(exclude);
}

bool CDelayedDirectoryChangeHandler::MatchesInclude(const char* text) const
{
    // No include list admits every name; an engaged but empty list admits none, since the loop
    // finds nothing to match.
    if (!m_includeFilter)
        return true;
    for (const auto& pattern : *m_includeFilter)
        if (WildcardMatch(text, pattern.c_str()))
            return true;
    return false;
}

bool CDelayedDirectoryChangeHandler::MatchesExclude(const char* text) const
{
    if (!m_excludeFilter)
        return false;
    for (const auto& pattern : *m_excludeFilter)
        if (WildcardMatch(text, pattern.c_str()))
            return true;
    return false;
}

void CDelayedDirectoryChangeHandler::SetPartialPathOffset(uint32_t offset)
{
    m_dwPartialPathOffset = offset;
}

uint32_t CDelayedDirectoryChangeHandler::GetPartialPathOffset() const
{
    return m_dwPartialPathOffset;
}

CDirectoryChangeHandler* CDelayedDirectoryChangeHandler::GetRealChangeHandler() const
{
    return m_pRealHandler.load();
}

CDirectoryChangeHandler* CDelayedDirectoryChangeHandler::TakeRealChangeHandler()
{
    // Atomic exchange, so of two concurrent callers only one gets the handler; after it, Post
    // returns false at once.
    return m_pRealHandler.exchange(nullptr);
}

void CDelayedDirectoryChangeHandler::SuppressStopNotification()
{
    m_bSuppressStop = true;
}

void CDelayedDirectoryChangeHandler::ReleaseProxy()
{
    // This may delete the proxy, so a caller must not touch it after this returns.
    if (Release() == 0)
        delete this;
}

void CDelayedDirectoryChangeHandler::SetStopExceptionSignal(std::function<void()> signal)
{
    std::lock_guard lock(g_signalMutex);
    g_stopExceptionSignal = std::move(signal);
}

std::unique_ptr<CDirChangeNotification> CDelayedDirectoryChangeHandler::CreateNotification(
    uint32_t action, const std::string* name, const std::string* newName, uint32_t error) const
{
    auto record = std::make_unique<CDirChangeNotification>();
    // The record must point back at its proxy so the receiving thread can dispatch it and drop its
    // reference; the method itself is const.
    record->m_pOwner = const_cast<CDelayedDirectoryChangeHandler*>(this);
    record->m_eFunctionToDispatch = action;
    if (name)
        record->m_szFileName = *name;
    if (newName)
        record->m_szNewFileName = *newName;
    record->m_dwError = error;
    record->m_dwPartialPathOffset = m_dwPartialPathOffset;
    // The handler pointer and its life token are captured together, so the receiver can check that
    // this exact handler still exists.
    record->m_pRealHandler = m_pRealHandler.load();
    record->m_realHandlerLife = m_realHandlerLife;
    return record;
}

bool CDelayedDirectoryChangeHandler::Post(uint32_t action, const std::string* name, const std::string* newName,
                                          uint32_t error)
{
    // Once the real handler is taken away, nothing is queued and no reference is taken.
    if (!m_pRealHandler.load())
        return false;
    std::unique_ptr<CDirChangeNotification> record;
    try {
        record = CreateNotification(action, name, newName, error);
    } catch (const std::bad_alloc&) {
        return false;  // a record that cannot be built is dropped
    }
    // The reference is taken before posting because the receiver may dispatch the record and
    // release the proxy before the post call returns.
    AddRef();  // the record keeps the proxy until it is delivered
    if (m_pDelayNotifier->PostNotification(record.get())) {
        record.release();  // the receiver's now
        return true;
    }
    // On failure the record is freed here and the reference taken for it dropped again; this may
    // delete the proxy.
    record.reset();
    ReleaseProxy();
    return false;
}

void CDelayedDirectoryChangeHandler::On_FileAdded(const std::string& path)
{
    Post(CDirChangeNotification::eOn_FileAdded, &path, nullptr, 0);
}

void CDelayedDirectoryChangeHandler::On_FileRemoved(const std::string& path)
{
    Post(CDirChangeNotification::eOn_FileRemoved, &path, nullptr, 0);
}

void CDelayedDirectoryChangeHandler::On_FileNameChanged(const std::string& oldPath, const std::string& newPath)
{
    Post(CDirChangeNotification::eOn_FileNameChanged, &oldPath, &newPath, 0);
}

void CDelayedDirectoryChangeHandler::On_FileModified(const std::string& path)
{
    Post(CDirChangeNotification::eOn_FileModified, &path, nullptr, 0);
}

void CDelayedDirectoryChangeHandler::On_WatchError(uint32_t error, const std::string& folder)
{
    Post(CDirChangeNotification::eOn_WatchError, &folder, nullptr, error);
}

void CDelayedDirectoryChangeHandler::On_ChangesLost(const std::string& folder)
{
    Post(CDirChangeNotification::eOn_ChangesLost, &folder, nullptr, 0);
}

void CDelayedDirectoryChangeHandler::On_WatchStarted(uint32_t error, const std::string& folder)
{
    if (m_dwFilterFlags & FILTERS_NO_WATCHSTART_NOTIFICATION)
        return;
    Post(CDirChangeNotification::eOn_WatchStarted, &folder, nullptr, error);
}

void CDelayedDirectoryChangeHandler::On_WatchStopped(const std::string& folder)
{
    // When no stop notification is posted, the call returns at once and the monitor thread does
    // not wait.
    if ((m_dwFilterFlags & FILTERS_NO_WATCHSTOP_NOTIFICATION) || m_bSuppressStop)
        return;
    {
        std::lock_guard lock(m_doneMutex);
        // Cleared before posting so a done flag left from an earlier delivery cannot end this wait
        // early.
        m_bDispatchDone = false;
    }
    // A failed post queued no record, so no delivery will ever set the flag.
    if (!Post(CDirChangeNotification::eOn_WatchStopped, &folder, nullptr, 0))
        return;  // nothing was queued: nothing to wait for
    const auto deadline = std::chrono::steady_clock::now() + StopWaitLimit;
    std::unique_lock lock(m_doneMutex);
    while (!m_bDispatchDone) {
        if (!m_pDelayNotifier->CanDeliver())
            return;  // the receiving queue is gone: the record will never be delivered
        if (std::chrono::steady_clock::now() >= deadline) {
            POS_LOG(LOG_ERROR, "%s no delivery of the stop notification dir:%s\n",
                    "CDelayedDirectoryChangeHandler::On_WatchStopped", folder.c_str());
            return;
        }
        // The wait wakes every 50 ms to recheck CanDeliver and the 60-second limit even if no
        // notify arrives.
        m_doneCv.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Reset again so the next stop notification starts from a cleared flag.
    m_bDispatchDone = false;
}

bool CDelayedDirectoryChangeHandler::PassesFilters(const CDirChangeNotification* notification) const
{
    if (!notification)
        return false;
    const uint32_t flags = m_dwFilterFlags;
    const uint32_t action = notification->m_eFunctionToDispatch;
    // With both the handler and the patterns switched off, every record passes.
    if ((flags & FILTERS_DONT_USE_HANDLER_FILTER) && (flags & FILTERS_DONT_USE_FILTERS))
        return true;
    // Notifications about the watch itself name its folder, not a file: no pattern applies to them.
    if (action == CDirChangeNotification::eOn_WatchError || action == CDirChangeNotification::eOn_WatchStarted ||
        action == CDirChangeNotification::eOn_WatchStopped || action == CDirChangeNotification::eOn_ChangesLost)
        return true;

    const auto life = notification->m_realHandlerLife.lock();
    // The handler is asked only if its life token still locks; otherwise askHandler returns false
    // and the record is refused.
    CDirectoryChangeHandler* real = life ? notification->m_pRealHandler : nullptr;
    static const std::string empty;
    const std::string& name = notification->m_szFileName ? *notification->m_szFileName : empty;
    const bool isRename = action == CDirChangeNotification::eOn_FileNameChanged && notification->m_szNewFileName;
    const char* newName = isRename ? notification->m_szNewFileName->c_str() : nullptr;
    auto askHandler = [&] { return real && real->On_AcceptChange(action, name.c_str(), newName); };

    // Handler first (0x10): a refusal here ends the test before any pattern is tried.
    if ((flags & FILTERS_TEST_HANDLER_FIRST) && !(flags & FILTERS_DONT_USE_HANDLER_FILTER) && !askHandler())
        return false;

    if (!(flags & FILTERS_DONT_USE_FILTERS)) {
        // Each name is tested from its own file name (0x08), or from behind the watched folder (0x04).
        auto tested = [&](const std::string& path) -> const char* {
            std::size_t offset = 0;
            if (flags & FILTERS_CHECK_FILE_NAME_ONLY) {
                const std::size_t sep = path.find_last_of("/\\");
                // Example with 0x08: "/w/sub/a.txt" is tested as "a.txt"; a name without "/" or
                // "\" is tested whole.
                offset = sep == std::string::npos ? 0 : sep + 1;
            } else if (flags & FILTERS_CHECK_PARTIAL_PATH) {
                // The offset is clamped to the path's length, so a path shorter than the watched
                // folder is tested as empty text.
                offset = std::min<std::size_t>(notification->m_dwPartialPathOffset, path.size());
            }
            return path.c_str() + offset;
        };
        auto passes = [&](const std::string& path) {
            const char* text = tested(path);
            return MatchesInclude(text) && !MatchesExclude(text);
        };
        // A rename passes if either its old or its new name passes.
        if (!passes(name) && !(isRename && passes(*notification->m_szNewFileName)))
            return false;
    }

    // The handler was already asked (0x10) or must never be asked (0x20), so reaching this point
    // means the record passes.
    if (flags & (FILTERS_TEST_HANDLER_FIRST | FILTERS_DONT_USE_HANDLER_FILTER))
        return true;
    return askHandler();
}

void CDelayedDirectoryChangeHandler::DispatchNotification(CDirChangeNotification* notification)
{
    if (!notification)
        return;
    // Frees the record and drops its reference to this proxy on every way out, as the very last step.
    struct Finish {
        CDelayedDirectoryChangeHandler* self;
        CDirChangeNotification* record;
        ~Finish()
        {
            delete record;
            self->ReleaseProxy();
        }
    } finish{this, notification};

    const auto life = notification->m_realHandlerLife.lock();
    CDirectoryChangeHandler* real = life ? notification->m_pRealHandler : nullptr;
    // The filters run only for a live handler; every record is still freed and released whatever
    // it decides.
    const bool deliver = real && PassesFilters(notification);
    static const std::string empty;
    const std::string& name = notification->m_szFileName ? *notification->m_szFileName : empty;
    const std::string& newName = notification->m_szNewFileName ? *notification->m_szNewFileName : empty;

    switch (notification->m_eFunctionToDispatch) {
    case CDirChangeNotification::eOn_FileAdded:
        if (deliver)
            real->On_FileAdded(name);
        break;
    case CDirChangeNotification::eOn_FileRemoved:
        if (deliver)
            real->On_FileRemoved(name);
        break;
    case CDirChangeNotification::eOn_FileModified:
        if (deliver)
            real->On_FileModified(name);
        break;
    case CDirChangeNotification::eOn_FileNameChanged:
        if (deliver)
            real->On_FileNameChanged(name, newName);
        break;
    case CDirChangeNotification::eOn_WatchError:
        if (deliver)
            real->On_WatchError(notification->m_dwError, name);
        break;
    case CDirChangeNotification::eOn_ChangesLost:
        if (deliver)
            real->On_ChangesLost(name);
        break;
    case CDirChangeNotification::eOn_WatchStarted:
        if (deliver)
            real->On_WatchStarted(notification->m_dwError, name);
        break;
    case CDirChangeNotification::eOn_WatchStopped:
        if (deliver) {
            try {
                real->On_WatchStopped(name);
            } catch (...) {
                // The signal is copied under its lock and called outside it, so the callback can
                // change the signal without deadlock.
                std::function<void()> signal;
                {
                    std::lock_guard lock(g_signalMutex);
                    signal = g_stopExceptionSignal;
                }
                if (signal) {
                    signal();
                    signal();
                }
            }
        }
        {
            // Set even when nothing was delivered, so the waiting On_WatchStopped on the monitor
            // thread never stays blocked by a filtered or orphaned record.
            std::lock_guard lock(m_doneMutex);
            m_bDispatchDone = true;
        }
        m_doneCv.notify_all();
        break;
    default:
        break;
    }
}
