#pragma once
// Change handlers of the folder watcher and their delivery on the receiving thread.
//
// A program derives from CDirectoryChangeHandler and overrides the operations it wants. The watcher never calls
// it directly: each watch has a proxy (CDelayedDirectoryChangeHandler) that the monitor thread calls. The proxy
// packs each call into a CDirChangeNotification and posts it to a hidden window owned by the thread that started
// the watch (the user-interface thread), or, for a program without a user interface, to a notification thread of
// its own. There the record is filtered (flags, include and exclude patterns, the handler's On_AcceptChange) and
// handed to the real handler, in the order the monitor thread produced the records.
//
// Lifetimes: the watcher never deletes a program's handler; the handler's reference count only counts the watches
// that use it, beside the handler's own reference. A posted record keeps its proxy alive until it is delivered.
// A handler that is destroyed is no longer called, also by records still queued for it; it must be destroyed on
// the thread that receives its notifications.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CDirectoryChangeWatcher;
class CDelayedDirectoryChangeHandler;

// Filter flags of a watcher, handed to every proxy.
constexpr uint32_t FILTERS_DONT_USE_FILTERS = 0x01;            // patterns are not tested
constexpr uint32_t FILTERS_CHECK_PARTIAL_PATH = 0x04;          // patterns see the path below the watched folder
constexpr uint32_t FILTERS_CHECK_FILE_NAME_ONLY = 0x08;        // patterns see the file name (wins over 0x04)
constexpr uint32_t FILTERS_TEST_HANDLER_FIRST = 0x10;          // On_AcceptChange before the patterns, not after
constexpr uint32_t FILTERS_DONT_USE_HANDLER_FILTER = 0x20;     // On_AcceptChange is never asked
constexpr uint32_t FILTERS_NO_WATCHSTART_NOTIFICATION = 0x40;  // no On_WatchStarted
constexpr uint32_t FILTERS_NO_WATCHSTOP_NOTIFICATION = 0x80;   // no On_WatchStopped

// The message that carries a record to the receiving thread (lParam = the record).
constexpr uint32_t WM_DELAYED_DIRCHANGE = 0x8400;

// Byte-wise, case-sensitive: "*" any run of bytes (also none), "?" exactly one byte, anything else itself.
bool WildcardMatch(const char* text, const char* pattern);

class CDirectoryChangeHandler {
public:
    CDirectoryChangeHandler();
    // Detaches first (StopWatching).
    virtual ~CDirectoryChangeHandler();
    CDirectoryChangeHandler(const CDirectoryChangeHandler&) = delete;
    CDirectoryChangeHandler& operator=(const CDirectoryChangeHandler&) = delete;

    virtual void On_FileAdded(const std::string& path);
    virtual void On_FileRemoved(const std::string& path);
    virtual void On_FileNameChanged(const std::string& oldPath, const std::string& newPath);
    virtual void On_FileModified(const std::string& path);
    virtual void On_WatchError(uint32_t error, const std::string& folder);
    virtual void On_WatchStarted(uint32_t error, const std::string& folder);
    virtual void On_WatchStopped(const std::string& folder);
    // The system dropped changes below the watched folder (its event queue overflowed): any file there may have
    // changed without a notification of its own. The watch goes on.
    virtual void On_ChangesLost(const std::string& folder);
    // Asked by the filter; newPath is null unless the action is a rename (4). True by default.
    virtual bool On_AcceptChange(uint32_t action, const char* path, const char* newPath);

    // Stops every watch that serves this handler. True when it was not attached, or when a watch was stopped.
    bool StopWatching();

    long AddRef();
    long Release();  // never deletes: the handler's owner keeps its own reference
    long GetRefCount() const;

    // The watcher this handler is attached to (null when none) and the number of its watches that serve it.
    CDirectoryChangeWatcher* GetChangeWatcher() const;
    long GetWatchCount() const;

private:
    friend class CDirectoryChangeWatcher;
    friend class CDelayedDirectoryChangeHandler;

    std::atomic<long> m_nRefCnt{1};
    CDirectoryChangeWatcher* m_pDirChangeWatcher = nullptr;  // guarded by m_csWatcher
    long m_nWatcherRefCnt = 0;                               // guarded by m_csWatcher
    mutable std::recursive_mutex m_csWatcher;
    // Alive while the handler is; queued records hold a weak reference and skip a handler that is gone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

// The record posted for one proxy call; created by the proxy, freed by the dispatcher.
struct CDirChangeNotification {
    enum eFunctionToDispatch : uint32_t {
        eFunctionNotDefined = 0,
        eOn_FileAdded = 1,
        eOn_FileRemoved = 2,
        eOn_FileModified = 3,
        eOn_FileNameChanged = 4,
        eOn_WatchError = 5,
        eOn_WatchStarted = 6,
        eOn_WatchStopped = 7,
        eOn_ChangesLost = 8,
    };

    CDelayedDirectoryChangeHandler* m_pOwner = nullptr;  // holds a reference to the proxy
    uint32_t m_eFunctionToDispatch = eFunctionNotDefined;
    std::optional<std::string> m_szFileName;
    std::optional<std::string> m_szNewFileName;
    uint32_t m_dwError = 0;
    uint32_t m_dwPartialPathOffset = 0;
    // The program's handler when the record was made, and whether it still exists.
    CDirectoryChangeHandler* m_pRealHandler = nullptr;
    std::weak_ptr<int> m_realHandlerLife;
};

// Where a proxy posts its records.
class CDelayedNotifier {
public:
    virtual ~CDelayedNotifier() = default;
    // Queues the record for the receiving thread; false (the caller keeps the record) when it cannot.
    virtual bool PostNotification(CDirChangeNotification* notification) = 0;
    // Whether a posted record can still be delivered (the receiving queue exists).
    virtual bool CanDeliver() const = 0;
};

// All instances share one hidden window, created on the thread that builds the first instance (or the first one
// after the window was closed or its thread ended) and closed with the last instance.
class CDelayedNotificationWindow : public CDelayedNotifier {
public:
    CDelayedNotificationWindow();
    ~CDelayedNotificationWindow() override;
    bool PostNotification(CDirChangeNotification* notification) override;
    bool CanDeliver() const override;
};

// All instances share one message thread, started by the first instance and ended by the last.
class CDelayedNotificationThread : public CDelayedNotifier {
public:
    CDelayedNotificationThread();
    ~CDelayedNotificationThread() override;
    bool PostNotification(CDirChangeNotification* notification) override;
    bool CanDeliver() const override;
};

class CDelayedDirectoryChangeHandler : public CDirectoryChangeHandler {
public:
    // include and exclude: patterns separated by ";" (null or empty: no list).
    CDelayedDirectoryChangeHandler(CDirectoryChangeHandler* realHandler, bool appHasGUI, const char* include,
                                   const char* exclude, uint32_t filterFlags);
    ~CDelayedDirectoryChangeHandler() override;

    // Monitor-thread side: each posts a record.
    void On_FileAdded(const std::string& path) override;
    void On_FileRemoved(const std::string& path) override;
    void On_FileNameChanged(const std::string& oldPath, const std::string& newPath) override;
    void On_FileModified(const std::string& path) override;
    void On_WatchError(uint32_t error, const std::string& folder) override;
    void On_WatchStarted(uint32_t error, const std::string& folder) override;
    void On_ChangesLost(const std::string& folder) override;
    // Posts the record and waits until the receiving thread has delivered it; the wait also ends when the record
    // cannot be delivered any more, or after StopWaitLimit with a log line.
    void On_WatchStopped(const std::string& folder) override;

    // A record of this proxy for the action, with the real handler as it is now (no reference to the proxy taken).
    std::unique_ptr<CDirChangeNotification> CreateNotification(uint32_t action, const std::string* name,
                                                               const std::string* newName, uint32_t error) const;

    // Receiving side: delivers the record (when it passes the filters) and frees it.
    void DispatchNotification(CDirChangeNotification* notification);
    bool PassesFilters(const CDirChangeNotification* notification) const;
    bool MatchesInclude(const char* text) const;
    bool MatchesExclude(const char* text) const;

    void SetPartialPathOffset(uint32_t offset);
    uint32_t GetPartialPathOffset() const;
    CDirectoryChangeHandler* GetRealChangeHandler() const;
    // Takes the real handler away: later calls post nothing.
    CDirectoryChangeHandler* TakeRealChangeHandler();
    // Stop notifications are no longer posted (used when a watcher is destroyed: nobody waits for them).
    void SuppressStopNotification();
    // Drops one reference; the proxy is deleted when none is left.
    void ReleaseProxy();

    // Called twice when the program's On_WatchStopped throws (the program makes it beep); nothing by default.
    static void SetStopExceptionSignal(std::function<void()> signal);

    static constexpr std::chrono::seconds StopWaitLimit{60};

private:
    void SetFilters(const char* include, const char* exclude);
    bool Post(uint32_t action, const std::string* name, const std::string* newName, uint32_t error);

    std::unique_ptr<CDelayedNotifier> m_pDelayNotifier;
    std::atomic<CDirectoryChangeHandler*> m_pRealHandler;
    std::weak_ptr<int> m_realHandlerLife;
    std::optional<std::vector<std::string>> m_includeFilter;
    std::optional<std::vector<std::string>> m_excludeFilter;
    const uint32_t m_dwFilterFlags;
    std::atomic<uint32_t> m_dwPartialPathOffset{0};
    std::atomic<bool> m_bSuppressStop{false};
    std::mutex m_doneMutex;  // the dispatch-done event
    std::condition_variable m_doneCv;
    bool m_bDispatchDone = false;
};
