#pragma once
// The folder watcher: watches folders for changes and hands each change to a CDirectoryChangeHandler.
//
// All watches of one watcher share one change port and one monitor thread (started by the first watch, joined by
// the destructor). The monitor thread calls each watch's proxy (CDelayedDirectoryChangeHandler), which moves the
// call over to the thread that started the watch, so the program's handler runs there.
//
// Locks: the list lock (the watcher itself is lockable, for callers that look a watch up and act on it), a lock
// per watch record and a lock per handler, always taken in that order (list, record, handler) and never the
// other way: a handler's StopWatching reads its watcher under its own lock, releases it, and only then takes the
// list lock. No lock is held while a thread waits for another: a watch is taken out of the list under the list
// lock, then stopped and destroyed after the lock is released. Whoever takes a watch out of the list stops and
// destroys it; the monitor thread detaches the handler of a failed watch before it releases the list lock.
//
// Error codes are errno values: EINVAL for an empty folder text or no handler, ENOENT or ENOTDIR for a folder
// that does not exist or is no folder, ENOMEM when the watch cannot be built, EAGAIN when the monitor thread
// cannot be started, else the system's error of the failed step.

#include "platform/dirwatch.h"
#include "watcher/dir_change_handler.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A cursor over the changes of one batch of the change port.
class CFileNotifyCursor {
public:
    explicit CFileNotifyCursor(const std::vector<platform::DirChange>& changes);
    const platform::DirChange* Current() const;
    void Next();
    // The watched folder, a "/" unless it ends with a separator already, then the change's name cut to 260
    // characters; GetNewFullPath the same with the new name of a rename.
    std::string GetFullPath(const std::string& folder) const;
    std::string GetNewFullPath(const std::string& folder) const;

    static constexpr std::size_t MaxNameChars = 260;

private:
    const std::vector<platform::DirChange>& m_changes;
    std::size_t m_index = 0;
};

class CDirectoryChangeWatcher {
public:
    class CDirWatchInfo;

    // appHasGUI: records are delivered on the thread that starts a watch (which must run a message loop);
    // otherwise on a notification thread. filterFlags: the FILTERS_* flags handed to every proxy.
    CDirectoryChangeWatcher(bool appHasGUI, uint32_t filterFlags);
    // Stops every watch (without stop notifications and without serving the caller's messages) and ends the
    // monitor thread.
    virtual ~CDirectoryChangeWatcher();
    CDirectoryChangeWatcher(const CDirectoryChangeWatcher&) = delete;
    CDirectoryChangeWatcher& operator=(const CDirectoryChangeWatcher&) = delete;

    // Starts watching folder for handler; 0 on success, else an error code (above). A folder that is watched
    // already is stopped first. Returns once the monitor thread has armed the watch or failed to.
    uint32_t StartWatch(const std::string& folder, uint32_t changeFilter, CDirectoryChangeHandler* handler,
                        bool watchSubfolders, const char* include, const char* exclude);
    // Stops the watch of folder; true when there was one. Returns after the handler's On_WatchStopped was
    // delivered; meanwhile the calling thread's messages are served (when the watcher has a user interface).
    bool StopWatch(const std::string& folder);
    bool IsWatching(const std::string& folder) const;
    // Whether a writer is known to hold the file at path (in a watched folder; compared without regard to case,
    // "\\" and "/" alike) open: see platform::DirWatchPort::writerHoldsOpen for what counts, and for what this
    // knowledge cannot see. False when no watch covers the path.
    bool IsBeingWritten(const std::string& path) const;
    // A value that changes whenever the watch saw the file at path written, truncated, closed after writing,
    // created, deleted or replaced by a move (see platform::DirWatchPort::changeCount; path as for IsBeingWritten);
    // 0 when no watch covers the path or none saw anything of it. Where two watches cover it, the larger of their
    // values (both come from one rising sequence).
    uint64_t ChangeCount(const std::string& path) const;
    // The system's id of the monitor thread (0 before it first waited): for tools that read its CPU time.
    int MonitorThreadId() const;
    // The watch of folder (texts compared whole, without regard to case, "\" and "/" alike) and its list index;
    // null for an empty text or no match.
    CDirWatchInfo* FindWatchInfo(const std::string& folder, int* index = nullptr) const;

    // The list lock (re-entrant).
    void lock() const;
    void unlock() const;

protected:
    // Called by the monitor thread when it starts and before it ends. The thread ends in this class's destructor,
    // so a derived class's On_ThreadExit is not reached from there.
    virtual void On_ThreadStart();
    virtual void On_ThreadExit();

private:
    friend class CDirectoryChangeHandler;

    bool AddWatchInfo(CDirWatchInfo* info);
    // Takes out the first record that serves handler; null when none does.
    CDirWatchInfo* TakeWatchInfoOf(const CDirectoryChangeHandler* handler);
    void MonitorThread();
    void HandleEvent(platform::DirWatchEvent& ev);
    void ProcessChanges(CDirWatchInfo* info, const std::vector<platform::DirChange>& changes);
    void EndFailedWatch(CDirWatchInfo* info, int error);

    platform::DirWatchPort* Port() const;
    // Calls ask(port, key, name) for every watch whose folder holds path (name: path relative to that folder, both
    // compared as IsBeingWritten compares them), under the list lock, until ask returns false.
    template <typename Ask>
    void ForEachWatchOf(const std::string& path, Ask ask) const;

    std::unique_ptr<platform::DirWatchPort> m_hCompPort;  // created with the first watch (under m_csStart)
    std::thread m_hThread;
    std::vector<CDirWatchInfo*> m_DirectoriesToWatch;  // stopped watches leave null slots
    mutable std::recursive_mutex m_csDirWatchInfo;
    mutable std::mutex m_csStart;  // serialises creating the port and the thread
    const bool m_bAppHasGUI;
    const uint32_t m_dwFilterFlags;
};

class CDirectoryChangeWatcher::CDirWatchInfo {
public:
    enum eRunningState { RUNNING_STATE_NOT_SET = 0, RUNNING_STATE_START_MONITORING = 1,
                         RUNNING_STATE_STOP = 2, RUNNING_STATE_STOP_STEP2 = 3, RUNNING_STATE_NORMAL = 5 };

    CDirWatchInfo(CDirectoryChangeHandler* realHandler, const std::string& folder, uint32_t changeFilter,
                  bool watchSubfolders, bool appHasGUI, const char* include, const char* exclude,
                  uint32_t filterFlags);
    ~CDirWatchInfo();
    CDirWatchInfo(const CDirWatchInfo&) = delete;
    CDirWatchInfo& operator=(const CDirWatchInfo&) = delete;

    // Asks the monitor thread to stop the watch and waits for its answer (serving the calling thread's messages
    // meanwhile when pump). False when the request cannot be sent.
    bool RequestStop(platform::DirWatchPort& port, bool pump);
    // Lowers the handler's watch count (detaching it at 0) when watcher is given, takes the handler away from the
    // proxy and releases it; once only.
    void DetachHandler(CDirectoryChangeWatcher* watcher);
    // Detaches from the handler (when not done yet), closes the folder and frees the record.
    void Destroy(CDirectoryChangeWatcher* watcher, platform::DirWatchPort* port);

    const std::string& GetDirName() const { return m_strDirName; }
    CDelayedDirectoryChangeHandler* GetChangeHandler() const { return m_pChangeHandler; }
    int GetRunningState() const;

private:
    friend class CDirectoryChangeWatcher;

    uintptr_t Key() const { return reinterpret_cast<uintptr_t>(this); }
    void SetEvent();
    void WaitEvent(bool pump);
    platform::DirWatchFilter Filter() const;

    CDelayedDirectoryChangeHandler* m_pChangeHandler = nullptr;  // owns one reference
    CDirectoryChangeHandler* m_pRealHandler = nullptr;
    const std::string m_strDirName;
    const uint32_t m_dwChangeFilter;
    const bool m_bWatchSubDir;
    mutable std::mutex m_cs;        // guards the three below
    uint32_t m_dwStartError = 0;
    int m_RunningState = RUNNING_STATE_NOT_SET;
    bool m_bFailed = false;         // the watch ended on an error before it was listed
    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    bool m_bEvent = false;
};
