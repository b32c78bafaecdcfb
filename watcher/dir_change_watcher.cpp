/*
 * Runs every folder watch of one watcher through one shared change port and one monitor thread.
 * StartWatch builds a record, posts its address as the port key, waits on the record's event until
 * the monitor thread has armed the folder, then attaches the handler and lists the record. The
 * monitor thread turns each port event's key back into the record and acts on the event kind and
 * the record's running state: requests start or stop, change batches become proxy calls through a
 * cursor, failures end the watch. Stopping takes the record out of the list, sets the STOP state,
 * posts the key, waits for the answer and then destroys the record. A request with key 0 ends the
 * monitor thread.
 */
#include "watcher/dir_change_watcher.h"

#include "kit/loger.h"
#include "platform/messages.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace {

// Folder texts are compared whole and without regard to case, with "\" and "/" alike.
std::string FolderKey(const std::string& folder)
{
    // Only ASCII A–Z are lowered, so bytes of multi-byte UTF-8 letters keep their case. A trailing
    // separator is kept, so "C:\Data\" gives "c:/data/", which differs from the key of "C:\Data".
    std::string key = folder;
    for (char& c : key) {
        if (c == '\\')
            c = '/';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

bool EndsWithSeparator(const std::string& text)
{
    // An empty text has no separator, so JoinPath adds "/" after an empty folder.
    return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// The first maxChars characters (code points) of a UTF-8 text.
std::string CutChars(const std::string& text, std::size_t maxChars)
{
    // Counts only lead bytes, so a multi-byte character is kept or dropped whole. For maxChars 2
    // and "aéb" (bytes a, C3, A9, b), the count reaches 2 at the byte b, which is index 3, so the
    // result is "aé".
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;  // continuation byte
        if (chars++ == maxChars)
            return text.substr(0, i);
    }
    return text;
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    // Only the name is cut; the folder is kept whole. The added separator is always "/", even
    // after a folder written with "\".
    return EndsWithSeparator(folder) ? folder + CutChars(name, CFileNotifyCursor::MaxNameChars)
                                     : folder + "/" + CutChars(name, CFileNotifyCursor::MaxNameChars);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// CFileNotifyCursor

CFileNotifyCursor::CFileNotifyCursor(const std::vector<platform::DirChange>& changes) : m_changes(changes) {}

const platform::DirChange* CFileNotifyCursor::Current() const
{
    // Null once every change has been visited, which ends the loop in ProcessChanges.
    return m_index < m_changes.size() ? &m_changes[m_index] : nullptr;
}

void CFileNotifyCursor::Next()
{
    // Past the end this does nothing, so Current stays null. The cursor keeps a reference to the
    // vector, so the batch must outlive it.
    if (m_index < m_changes.size())
        ++m_index;
}

std::string CFileNotifyCursor::GetFullPath(const std::string& folder) const
{
    const platform::DirChange* change = Current();
    // An empty path when the cursor is exhausted.
    return change ? JoinPath(folder, change->name) : std::string();
}

std::string CFileNotifyCursor::GetNewFullPath(const std::string& folder) const
{
    const platform::DirChange* change = Current();
    return change ? JoinPath(folder, change->newName) : std::string();
}

// ---------------------------------------------------------------------------------------------------------------
// CDirWatchInfo

CDirectoryChangeWatcher::CDirWatchInfo::CDirWatchInfo(CDirectoryChangeHandler* realHandler, const std::string& folder,
                                                      uint32_t changeFilter, bool watchSubfolders, bool appHasGUI,
                                                      const char* include, const char* exclude, uint32_t filterFlags)
    : m_pRealHandler(realHandler), m_strDirName(folder), m_dwChangeFilter(changeFilter),
      m_bWatchSubDir(watchSubfolders)
{
    // The proxy is built before AddRef. If building it throws, the record is never made and the
    // handler holds no extra reference. That reference is given back in DetachHandler.
    m_pChangeHandler = new CDelayedDirectoryChangeHandler(realHandler, appHasGUI, include, exclude, filterFlags);
    if (m_pRealHandler)
        m_pRealHandler->AddRef();
}

// Frees nothing itself. The proxy reference and the handler reference are given up in Destroy,
// which then deletes the record.
CDirectoryChangeWatcher::CDirWatchInfo::~CDirWatchInfo() = default;

int CDirectoryChangeWatcher::CDirWatchInfo::GetRunningState() const
{
    // The state is written by the starting, stopping and monitor threads, so every read takes
    // m_cs.
    std::lock_guard lock(m_cs);
    return m_RunningState;
}

platform::DirWatchFilter CDirectoryChangeWatcher::CDirWatchInfo::Filter() const
{
    // Windows change-filter bits: 0x01 file names, 0x02 folder names, 0x04 attributes, 0x08 size, 0x10 last write,
    // 0x20 last access (never reported: every read would count), 0x40 creation time, 0x100 security.
    platform::DirWatchFilter filter;
    // For example, 0x11 gives fileNames and contents. 0x20 alone sets no field at all.
    filter.fileNames = (m_dwChangeFilter & 0x01) != 0;
    filter.folderNames = (m_dwChangeFilter & 0x02) != 0;
    filter.attributes = (m_dwChangeFilter & (0x04 | 0x40 | 0x100)) != 0;
    filter.contents = (m_dwChangeFilter & (0x08 | 0x10)) != 0;
    return filter;
}

void CDirectoryChangeWatcher::CDirWatchInfo::SetEvent()
{
    // Notified under the lock: the waiter may free the record as soon as it sees the event.
    std::lock_guard lock(m_eventMutex);
    // The flag stays set until WaitEvent clears it, so an event set before anyone waits is not
    // lost.
    m_bEvent = true;
    m_eventCv.notify_all();
}

void CDirectoryChangeWatcher::CDirWatchInfo::WaitEvent(bool pump)
{
    // The flag is read under its lock on each poll, because pumpUntil calls this while other
    // threads may set it.
    auto isSet = [this] {
        std::lock_guard lock(m_eventMutex);
        return m_bEvent;
    };
    if (pump) {
        // Each slice lasts 5 seconds and the loop repeats, so the whole wait has no limit.
        while (!platform::pumpUntil(isSet, std::chrono::milliseconds(5000))) {
        }
    } else {
        std::unique_lock lock(m_eventMutex);
        // Timeouts and spurious wakeups only lead back to a new wait until the flag is set.
        while (!m_bEvent)
            m_eventCv.wait_for(lock, std::chrono::milliseconds(10000));
    }
    std::lock_guard lock(m_eventMutex);
    // Cleared after each wait, because one record waits twice: once for the start and later for
    // the stop. Without this, the stop wait would return at once.
    m_bEvent = false;
}

bool CDirectoryChangeWatcher::CDirWatchInfo::RequestStop(platform::DirWatchPort& port, bool pump)
{
    {
        std::lock_guard lock(m_cs);
        // The state is set before posting, so the monitor thread, which reads the state when it
        // takes the request, chooses the stop branch.
        m_RunningState = RUNNING_STATE_STOP;
    }
    // When posting fails, nothing would answer, so the call returns without waiting.
    if (!port.post(Key()))
        return false;
    WaitEvent(pump);
    return true;
}

void CDirectoryChangeWatcher::CDirWatchInfo::DetachHandler(CDirectoryChangeWatcher* watcher)
{
    // The exchange makes a second call, such as the one from Destroy after EndFailedWatch has
    // detached, return at once.
    CDirectoryChangeHandler* real = std::exchange(m_pRealHandler, nullptr);
    if (!real)
        return;
    if (watcher) {
        std::lock_guard lock(real->m_csWatcher);
        // The count is lowered only while the handler still points at this watcher; a handler
        // moved to another watcher is left alone. The count never goes below 0.
        if (real->m_pDirChangeWatcher == watcher && --real->m_nWatcherRefCnt < 1) {
            real->m_pDirChangeWatcher = nullptr;
            real->m_nWatcherRefCnt = 0;
        }
    }
    if (m_pChangeHandler)
        m_pChangeHandler->TakeRealChangeHandler();
    // The handler is released last, so it stays alive while the proxy gives it up.
    real->Release();
}

void CDirectoryChangeWatcher::CDirWatchInfo::Destroy(CDirectoryChangeWatcher* watcher, platform::DirWatchPort* port)
{
    // The port is null when it could not be created, and then there is nothing to close.
    DetachHandler(watcher);
    if (port)
        port->disarm(Key(), false);
    if (m_pChangeHandler)
        m_pChangeHandler->ReleaseProxy();  // records still queued keep the proxy until they are delivered
    // Callers must not touch the record after this.
    delete this;
}

// ---------------------------------------------------------------------------------------------------------------
// CDirectoryChangeWatcher

CDirectoryChangeWatcher::CDirectoryChangeWatcher(bool appHasGUI, uint32_t filterFlags)
    : m_bAppHasGUI(appHasGUI), m_dwFilterFlags(filterFlags)
{
}

CDirectoryChangeWatcher::~CDirectoryChangeWatcher()
{
    // The owner may be half destroyed here: nothing is pumped and no stop notification is posted.
    if (m_hThread.joinable()) {
        // The records are copied out and the list cleared under the lock, then stopped without it,
        // so no lock is held while this thread waits for the monitor thread.
        std::vector<CDirWatchInfo*> watches;
        {
            std::lock_guard lock(m_csDirWatchInfo);
            for (CDirWatchInfo* info : m_DirectoriesToWatch)
                if (info)
                    watches.push_back(info);
            m_DirectoriesToWatch.clear();
        }
        for (CDirWatchInfo* info : watches) {
            info->GetChangeHandler()->SuppressStopNotification();
            info->RequestStop(*m_hCompPort, false);
            // RequestStop's result is ignored: the record is destroyed even when the stop request
            // could not be posted.
            info->Destroy(this, m_hCompPort.get());
        }
        // Key 0 is the exit request recognised by MonitorThread.
        m_hCompPort->post(0);
        m_hThread.join();
    }
    // The port is freed only after the join, because the monitor thread holds a reference to it.
    // When the thread never started, only the port is freed.
    m_hCompPort.reset();
}

void CDirectoryChangeWatcher::lock() const
{
    // Because the mutex is recursive, a caller holding it may still call FindWatchInfo or
    // StopWatch, which lock it again.
    m_csDirWatchInfo.lock();
}

void CDirectoryChangeWatcher::unlock() const
{
    m_csDirWatchInfo.unlock();
}

void CDirectoryChangeWatcher::On_ThreadStart() {}
void CDirectoryChangeWatcher::On_ThreadExit() {}

platform::DirWatchPort* CDirectoryChangeWatcher::Port() const
{
    // Null until StartWatch has created the port.
    std::lock_guard lock(m_csStart);
    return m_hCompPort.get();
}

CDirectoryChangeWatcher::CDirWatchInfo* CDirectoryChangeWatcher::FindWatchInfo(const std::string& folder,
                                                                               int* index) const
{
    if (folder.empty())
        return nullptr;
    const std::string key = FolderKey(folder);
    std::lock_guard lock(m_csDirWatchInfo);
    // Null slots are skipped, and the index is written only on a match.
    for (std::size_t i = 0; i < m_DirectoriesToWatch.size(); ++i) {
        CDirWatchInfo* info = m_DirectoriesToWatch[i];
        if (info && FolderKey(info->GetDirName()) == key) {
            if (index)
                *index = static_cast<int>(i);
            return info;
        }
    }
    return nullptr;
}

bool CDirectoryChangeWatcher::IsWatching(const std::string& folder) const
{
    return FindWatchInfo(folder) != nullptr;
}

template <typename Ask>
void CDirectoryChangeWatcher::ForEachWatchOf(const std::string& path, Ask ask) const
{
    const std::string wanted = FolderKey(path);
    std::lock_guard lock(m_csDirWatchInfo);
    // Taken under the list lock, which gives the order list lock before m_csStart.
    platform::DirWatchPort* port = Port();
    if (!port)
        return;
    for (CDirWatchInfo* info : m_DirectoriesToWatch) {
        if (!info)
            continue;
        std::string folder = FolderKey(info->GetDirName());
        // The "/" stops "c:/data" from matching "c:/database/x". With folder "C:\Data" and path
        // "c:/data/sub/a.txt", the key becomes "c:/data/" and ask gets "sub/a.txt".
        if (!EndsWithSeparator(folder))
            folder += '/';
        // A strict "greater than" leaves out the folder itself. Nested watches can both match one
        // path.
        if (wanted.size() > folder.size() && wanted.compare(0, folder.size(), folder) == 0 &&
            !ask(*port, info->Key(), wanted.substr(folder.size())))
            return;
    }
}

bool CDirectoryChangeWatcher::IsBeingWritten(const std::string& path) const
{
    bool held = false;
    ForEachWatchOf(path, [&](platform::DirWatchPort& port, uintptr_t key, const std::string& name) {
        held = port.writerHoldsOpen(key, name);
        // The search stops at the first watch that reports the file held open.
        return !held;
    });
    return held;
}

uint64_t CDirectoryChangeWatcher::ChangeCount(const std::string& path) const
{
    uint64_t count = 0;
    ForEachWatchOf(path, [&](platform::DirWatchPort& port, uintptr_t key, const std::string& name) {
        // Every covering watch is asked, and the largest value is kept.
        count = std::max(count, port.changeCount(key, name));
        return true;
    });
    return count;
}

int CDirectoryChangeWatcher::MonitorThreadId() const
{
    platform::DirWatchPort* port = Port();
    return port ? port->waiterThreadId() : 0;
}

bool CDirectoryChangeWatcher::AddWatchInfo(CDirWatchInfo* info)
{
    std::lock_guard lock(m_csDirWatchInfo);
    {
        // Checked under both locks, as EndFailedWatch sets the flag under the list lock. So either
        // the monitor thread finds the record listed, or the starter sees the flag.
        std::lock_guard infoLock(info->m_cs);
        if (info->m_bFailed)
            return false;  // the watch ended before it was listed
    }
    try {
        // The first null slot is reused, so stopped watches do not make the list grow without
        // bound.
        const auto empty = std::find(m_DirectoriesToWatch.begin(), m_DirectoriesToWatch.end(), nullptr);
        if (empty != m_DirectoriesToWatch.end())
            *empty = info;
        else
            m_DirectoriesToWatch.push_back(info);
    } catch (const std::bad_alloc&) {
        POS_LOG(LOG_ERROR, "%s out of memory\n", "CDirectoryChangeWatcher::AddWatchInfo");
        return false;
    }
    return true;
}

CDirectoryChangeWatcher::CDirWatchInfo* CDirectoryChangeWatcher::TakeWatchInfoOf(
    const CDirectoryChangeHandler* handler)
{
    std::lock_guard lock(m_csDirWatchInfo);
    // The slot is reached by reference and nulled in place. The caller then owns the record and
    // must stop and destroy it.
    for (CDirWatchInfo*& info : m_DirectoriesToWatch) {
        if (info && info->GetChangeHandler()->GetRealChangeHandler() == handler) {
            CDirWatchInfo* taken = info;
            info = nullptr;
            return taken;
        }
    }
    return nullptr;
}

uint32_t CDirectoryChangeWatcher::StartWatch(const std::string& folder, uint32_t changeFilter,
                                             CDirectoryChangeHandler* handler, bool watchSubfolders,
                                             const char* include, const char* exclude)
{
    if (folder.empty() || !handler)
        return EINVAL;
    if (const int err = platform::checkFolder(folder))
        return static_cast<uint32_t>(err);

    // The old watch is found and stopped under separate lock holds.
    if (IsWatching(folder))
        StopWatch(folder);

    CDirWatchInfo* info = nullptr;
    try {
        info = new CDirWatchInfo(handler, folder, changeFilter, watchSubfolders, m_bAppHasGUI, include, exclude,
                                 m_dwFilterFlags);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // The offset is where the name starts in a path built by JoinPath. For "C:/Data" (7
    // characters) it is 8; for "C:/Data/" it is also 8.
    if (m_dwFilterFlags & FILTERS_CHECK_PARTIAL_PATH)
        info->GetChangeHandler()->SetPartialPathOffset(
            static_cast<uint32_t>(folder.size() + (EndsWithSeparator(folder) ? 0 : 1)));

    platform::DirWatchPort* port = nullptr;
    {
        std::lock_guard lock(m_csStart);
        if (!m_hCompPort) {
            int err = 0;
            m_hCompPort = platform::DirWatchPort::create(&err);
            if (!m_hCompPort) {
                // The handler is not attached yet, so no watcher is passed and its count is left
                // alone.
                info->Destroy(nullptr, nullptr);
                return static_cast<uint32_t>(err);
            }
        }
        port = m_hCompPort.get();
        if (!m_hThread.joinable()) {
            try {
                m_hThread = std::thread(&CDirectoryChangeWatcher::MonitorThread, this);
            } catch (const std::system_error& e) {
                info->Destroy(nullptr, port);
                // A system_error whose code is 0 is reported as EAGAIN.
                return static_cast<uint32_t>(e.code().value() != 0 ? e.code().value() : EAGAIN);
            }
        }
    }

    {
        std::lock_guard lock(info->m_cs);
        // Set before posting, so the monitor thread takes the start branch.
        info->m_RunningState = CDirWatchInfo::RUNNING_STATE_START_MONITORING;
    }
    if (!port->post(info->Key())) {
        // The error comes from errno as left by post, with EIO when it is 0.
        const int err = errno != 0 ? errno : EIO;
        info->Destroy(nullptr, port);
        return static_cast<uint32_t>(err);
    }
    // The wait does not serve messages, even when the watcher has a user interface.
    info->WaitEvent(false);
    uint32_t startError;
    {
        std::lock_guard lock(info->m_cs);
        startError = info->m_dwStartError;
    }
    if (startError != 0) {
        info->Destroy(nullptr, port);
        return startError;
    }

    // Attach the handler: a handler serves one watcher at a time.
    CDirectoryChangeWatcher* other = handler->GetChangeWatcher();
    // A handler still attached to another watcher is first stopped there, then counted once here.
    // Otherwise each further watch of the same handler raises the count, so a second folder gives
    // 2.
    if (other && other != this) {
        handler->StopWatching();
        std::lock_guard lock(handler->m_csWatcher);
        handler->m_pDirChangeWatcher = this;
        handler->m_nWatcherRefCnt = 1;
    } else {
        std::lock_guard lock(handler->m_csWatcher);
        handler->m_pDirChangeWatcher = this;
        ++handler->m_nWatcherRefCnt;
    }

    if (!AddWatchInfo(info))
        info->Destroy(this, port);  // ended on an error meanwhile (reported by On_WatchError), or no memory
    return 0;
}

bool CDirectoryChangeWatcher::StopWatch(const std::string& folder)
{
    // Without a port, no watch was ever started.
    platform::DirWatchPort* port = Port();
    if (!port)
        return false;
    CDirWatchInfo* info = nullptr;
    {
        std::lock_guard lock(m_csDirWatchInfo);
        int index = -1;
        info = FindWatchInfo(folder, &index);
        if (!info)
            return false;
        // The slot is nulled rather than erased, so the index found above and the slots of other
        // records keep their positions.
        m_DirectoriesToWatch[static_cast<std::size_t>(index)] = nullptr;
    }
    // Messages are served while waiting when the watcher has a user interface, because
    // On_WatchStopped is delivered to this thread.
    info->RequestStop(*port, m_bAppHasGUI);
    info->Destroy(this, port);
    return true;
}

void CDirectoryChangeWatcher::MonitorThread()
{
    try {
        On_ThreadStart();
    } catch (...) {
        POS_LOG(LOG_ERROR, "%s exception in On_ThreadStart\n", "CDirectoryChangeWatcher::MonitorThread");
    }
    // Not null: the thread is started only after the port exists.
    platform::DirWatchPort& port = *Port();
    for (;;) {
        platform::DirWatchEvent ev;
        port.wait(ev);
        if (ev.kind == platform::DirWatchEvent::Kind::Request && ev.key == 0)
            break;
        try {
            // A throwing handler call is logged, and the loop goes on with the next event.
            HandleEvent(ev);
        } catch (const std::exception& e) {
            POS_LOG(LOG_ERROR, "%s exception: %s\n", "CDirectoryChangeWatcher::MonitorThread", e.what());
        } catch (...) {
            POS_LOG(LOG_ERROR, "%s exception\n", "CDirectoryChangeWatcher::MonitorThread");
        }
    }
    try {
        On_ThreadExit();
    } catch (...) {
        POS_LOG(LOG_ERROR, "%s exception in On_ThreadExit\n", "CDirectoryChangeWatcher::MonitorThread");
    }
}

void CDirectoryChangeWatcher::HandleEvent(platform::DirWatchEvent& ev)
{
    using Kind = platform::DirWatchEvent::Kind;
    platform::DirWatchPort& port = *m_hCompPort;
    // The key is the record's address as given by Key().
    auto* info = reinterpret_cast<CDirWatchInfo*>(ev.key);
    // The state is read once. An event that does not fit the state is dropped, so changes that
    // arrive after a stop request never reach the handler.
    const int state = info->GetRunningState();
    const std::string& folder = info->GetDirName();

    switch (ev.kind) {
    case Kind::Request:
        if (state == CDirWatchInfo::RUNNING_STATE_START_MONITORING) {
            // The result of arming becomes the start error, and the state moves to NORMAL only
            // when it is 0.
            const int err = port.arm(info->Key(), folder, info->m_bWatchSubDir, info->Filter());
            {
                std::lock_guard lock(info->m_cs);
                info->m_dwStartError = static_cast<uint32_t>(err);
                if (err == 0)
                    info->m_RunningState = CDirWatchInfo::RUNNING_STATE_NORMAL;
            }
            info->GetChangeHandler()->On_WatchStarted(static_cast<uint32_t>(err), folder);
            info->SetEvent();  // the last touch: the starter may destroy the record now
        } else if (state == CDirWatchInfo::RUNNING_STATE_STOP) {
            // When closing fails, the stopper is answered at once. The state stays STOP, so no
            // Closed event is answered later.
            if (!port.disarm(info->Key(), true)) {
                info->SetEvent();
                break;
            }
            {
                std::lock_guard lock(info->m_cs);
                // Set before On_WatchStopped, so the Closed event that follows is recognised.
                info->m_RunningState = CDirWatchInfo::RUNNING_STATE_STOP_STEP2;
            }
            // Returns once the receiving thread has delivered it; the Closed event then answers the request.
            info->GetChangeHandler()->On_WatchStopped(folder);
        }
        break;
    case Kind::Closed:
        if (state == CDirWatchInfo::RUNNING_STATE_STOP_STEP2)
            info->SetEvent();  // the last touch: the stopper destroys the record now
        break;
    case Kind::Changes:
        if (state == CDirWatchInfo::RUNNING_STATE_NORMAL)
            ProcessChanges(info, ev.changes);
        break;
    case Kind::Failed:
        // A failure during a start or stop is ignored, because that thread destroys the record
        // itself.
        if (state == CDirWatchInfo::RUNNING_STATE_NORMAL)
            EndFailedWatch(info, ev.error);
        break;
    case Kind::Overflow:
        // What was lost is unknown: the handler hears that any file of the folder may have changed.
        POS_LOG(LOG_WARNING, "%s changes lost (queue overflow) dir:%s\n", "CDirectoryChangeWatcher::MonitorThread",
                folder.c_str());
        if (state == CDirWatchInfo::RUNNING_STATE_NORMAL)
            info->GetChangeHandler()->On_ChangesLost(folder);
        break;
    }
}

void CDirectoryChangeWatcher::ProcessChanges(CDirWatchInfo* info, const std::vector<platform::DirChange>& changes)
{
    CDelayedDirectoryChangeHandler* proxy = info ? info->GetChangeHandler() : nullptr;
    if (!proxy)
        return;
    const std::string& folder = info->GetDirName();
    // The loop ends when Current returns null.
    for (CFileNotifyCursor cursor(changes); const platform::DirChange* change = cursor.Current(); cursor.Next()) {
        switch (change->action) {
        case platform::DirAction::Added:
            proxy->On_FileAdded(cursor.GetFullPath(folder));
            break;
        case platform::DirAction::Removed:
            proxy->On_FileRemoved(cursor.GetFullPath(folder));
            break;
        case platform::DirAction::Modified:
            proxy->On_FileModified(cursor.GetFullPath(folder));
            break;
        case platform::DirAction::Renamed:
            // A rename passes both the old and the new path.
            proxy->On_FileNameChanged(cursor.GetFullPath(folder), cursor.GetNewFullPath(folder));
            break;
        }
    }
}

void CDirectoryChangeWatcher::EndFailedWatch(CDirWatchInfo* info, int error)
{
    bool owned = false;
    {
        // Under the list lock the record cannot be destroyed by another thread: a stopper that took it out of
        // the list waits for this thread's answer, a starter that has not listed it yet checks m_bFailed here.
        std::lock_guard lock(m_csDirWatchInfo);
        {
            std::lock_guard infoLock(info->m_cs);
            // Kept in m_dwStartError, under the record's lock.
            info->m_dwStartError = static_cast<uint32_t>(error);
        }
        const auto it = std::find(m_DirectoriesToWatch.begin(), m_DirectoriesToWatch.end(), info);
        // A listed record belongs to this thread. An unlisted one belongs either to a stopper,
        // which waits for this thread's answer, or to a starter, which sees m_bFailed.
        if (it != m_DirectoriesToWatch.end()) {
            *it = nullptr;
            owned = true;
        }
        // Posted after the record left the list, so IsWatching is false once the handler hears of it.
        info->GetChangeHandler()->On_WatchError(static_cast<uint32_t>(error), info->GetDirName());
        // Detached under the list lock: a handler's StopWatching that finds no watch of it left in the list
        // returns only after this, so the handler may be destroyed then.
        if (owned)
            info->DetachHandler(this);
        if (!owned) {
            std::lock_guard infoLock(info->m_cs);
            info->m_bFailed = true;
        }
    }
    // Destroyed after the list lock is released, since Destroy does not need it.
    if (owned)
        info->Destroy(this, m_hCompPort.get());
}
