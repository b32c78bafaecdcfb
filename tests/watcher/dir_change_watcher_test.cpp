// The folder watcher end to end: real file operations in temporary folders, delivered on the thread that runs
// the message loop (this test's thread unless said otherwise).

#include "watcher/dir_change_watcher.h"

#include "platform/messages.h"
#include "watch_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using watchtest::TempFolder;

namespace {

// The longest any wait for a delivery may take; every wait returns as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(20);
// The change filter every station-style StartWatch in these tests passes.
constexpr uint32_t kStationChangeFilter = 0x17F;
constexpr const char* kStationExclude = "*.log;*.exe;*.ini;*.txt";

// Records every call as a line of text, with the thread it came on.
class RecordingHandler : public CDirectoryChangeHandler {
public:
    // Each override records one line, a verb followed by the full path or paths, so whole runs can
    // be compared as lists of text.
    void On_FileAdded(const std::string& path) override { add("added " + path); }
    void On_FileRemoved(const std::string& path) override { add("removed " + path); }
    void On_FileNameChanged(const std::string& oldPath, const std::string& newPath) override
    {
        add("renamed " + oldPath + " -> " + newPath);
    }
    void On_FileModified(const std::string& path) override { add("modified " + path); }
    void On_WatchError(uint32_t error, const std::string& folder) override
    {
        add("error " + std::to_string(error) + " " + folder);
    }
    void On_WatchStarted(uint32_t error, const std::string& folder) override
    {
        add("started " + std::to_string(error) + " " + folder);
    }
    void On_WatchStopped(const std::string& folder) override { add("stopped " + folder); }
    void On_ChangesLost(const std::string& folder) override { add("lost " + folder); }

    // Returns a copy taken under the lock, because calls may arrive on a thread other than the
    // reader's.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::size_t count(const std::string& line) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_calls.begin(), m_calls.end(), line));
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    // Waits (without serving any queue) until line was recorded.
    bool waitFor(const std::string& line) const
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kPatience,
                             [&] { return std::find(m_calls.begin(), m_calls.end(), line) != m_calls.end(); });
    }

protected:
    // Protected so that test handlers derived from this one can record their own lines. The
    // waiters are woken after the lock is released.
    void add(std::string line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(line));
            m_threads.insert(std::this_thread::get_id());
        }
        m_cv.notify_all();
    }

private:
    // Mutable so that the const readers can lock.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_calls;
    std::set<std::thread::id> m_threads;
};

// Serves this thread's messages until line was delivered.
bool pumpUntilCall(const RecordingHandler& handler, const std::string& line)
{
    // Needed when this thread's queue receives the deliveries, because they only run while that
    // queue is served.
    return platform::pumpUntil([&] { return handler.has(line); }, kPatience);
}

// The calls after the first one equal to `from`.
std::vector<std::string> after(const std::vector<std::string>& calls, const std::string& from)
{
    // Returns empty when from was never recorded, so a comparison with an expected list fails
    // visibly.
    const auto it = std::find(calls.begin(), calls.end(), from);
    return it == calls.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, calls.end());
}

class WatcherThreaded : public ::testing::Test {
protected:
    // The watcher goes first so nothing new is queued. Pumping then runs or drops the remaining
    // records before the handler member is destroyed.
    void TearDown() override
    {
        watcher.reset();
        // Deliver (or drop) whatever is still queued for this thread.
        while (platform::pumpPending() > 0) {
        }
    }

    // With appHasGUI true the deliveries arrive as messages to this thread; with false a
    // notification thread makes them, as the test without a user interface checks.
    void makeWatcher(uint32_t flags, bool appHasGUI = true)
    {
        watcher = std::make_unique<CDirectoryChangeWatcher>(appHasGUI, flags);
    }
    // Returns StartWatch's error code, which is 0 on success.
    uint32_t startStation(const std::string& folder)
    {
        return watcher->StartWatch(folder, kStationChangeFilter, &handler, true, "", kStationExclude);
    }

    TempFolder dir;
    RecordingHandler handler;
    std::unique_ptr<CDirectoryChangeWatcher> watcher;
};

}  // namespace

// Each written file yields "added" then "modified". A rename arrives as one call with both full
// paths, and subfolder changes carry full paths. StopWatch delivers "stopped" last.
TEST_F(WatcherThreaded, RealFileOperationsReachTheHandlerWithFullPathsInOrder)
{
    makeWatcher(0);
    watchtest::makeFolder(dir / "sub");
    ASSERT_EQ(0u, watcher->StartWatch(dir.path(), kStationChangeFilter, &handler, true, nullptr, nullptr));
    EXPECT_TRUE(watcher->IsWatching(dir.path()));
    EXPECT_EQ(watcher.get(), handler.GetChangeWatcher());
    EXPECT_EQ(1, handler.GetWatchCount());

    watchtest::writeFile(dir / "a.bin");
    watchtest::renamePath(dir / "a.bin", dir / "b.bin");
    watchtest::removePath(dir / "b.bin");
    watchtest::writeFile(dir / "sub/c.hex");
    watchtest::renamePath(dir / "sub/c.hex", dir / "sub/d.hex");
    watchtest::removePath(dir / "sub/d.hex");
    // Deliveries come in order, so once the last operation is reported, all earlier ones have been
    // too.
    ASSERT_TRUE(pumpUntilCall(handler, "removed " + dir / "sub/d.hex"));

    EXPECT_TRUE(watcher->StopWatch(dir.path()));
    EXPECT_FALSE(watcher->IsWatching(dir.path()));
    EXPECT_EQ(nullptr, handler.GetChangeWatcher());
    // A count of 1 after the stop shows the watch released every reference it held on the handler.
    EXPECT_EQ(1, handler.GetRefCount());

    const std::string d = dir.path();
    EXPECT_EQ((std::vector<std::string>{
                  "started 0 " + d,
                  "added " + d + "/a.bin",
                  "modified " + d + "/a.bin",
                  "renamed " + d + "/a.bin -> " + d + "/b.bin",
                  "removed " + d + "/b.bin",
                  "added " + d + "/sub/c.hex",
                  "modified " + d + "/sub/c.hex",
                  "renamed " + d + "/sub/c.hex -> " + d + "/sub/d.hex",
                  "removed " + d + "/sub/d.hex",
                  "stopped " + d,
              }),
              handler.calls());
    EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, handler.threads());
}

// With file-name-only filters, "sub/trace.log", "notes.txt" and "tool.exe" are dropped, and
// "README.TXT" passes because case counts. Both renames pass, since in each one name is ".bin".
// end.bin marks the end of the run.
TEST_F(WatcherThreaded, StationFiltersTestTheFileName)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    watchtest::makeFolder(dir / "sub");
    // Written before the watch starts, so its creation is never reported.
    watchtest::writeFile(dir / "a.txt");
    ASSERT_EQ(0u, startStation(dir.path()));

    watchtest::writeFile(dir / "sub/trace.log");
    watchtest::writeFile(dir / "boot.hex");
    watchtest::writeFile(dir / "README.TXT");
    watchtest::writeFile(dir / "notes.txt");
    watchtest::writeFile(dir / "tool.exe");
    watchtest::renamePath(dir / "a.txt", dir / "a.bin");
    watchtest::renamePath(dir / "a.bin", dir / "a.txt");
    watchtest::writeFile(dir / "end.bin");
    ASSERT_TRUE(pumpUntilCall(handler, "modified " + dir / "end.bin"));

    const std::string d = dir.path();
    EXPECT_EQ((std::vector<std::string>{
                  "added " + d + "/boot.hex",
                  "modified " + d + "/boot.hex",
                  "added " + d + "/README.TXT",
                  "modified " + d + "/README.TXT",
                  "renamed " + d + "/a.txt -> " + d + "/a.bin",
                  "renamed " + d + "/a.bin -> " + d + "/a.txt",
                  "added " + d + "/end.bin",
                  "modified " + d + "/end.bin",
              }),
              after(handler.calls(), "started 0 " + d));
}

// Rejected starts: an empty folder or a null handler gives EINVAL; a missing folder gives ENOENT;
// a plain file gives ENOTDIR; an unreadable folder gives EACCES. No failed start attaches the
// handler.
TEST_F(WatcherThreaded, StartWatchErrorCodes)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    watchtest::writeFile(dir / "file");
    EXPECT_EQ(static_cast<uint32_t>(EINVAL), startStation(""));
    EXPECT_EQ(static_cast<uint32_t>(EINVAL),
              watcher->StartWatch(dir.path(), kStationChangeFilter, nullptr, true, "", kStationExclude));
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), startStation(dir / "missing"));
    EXPECT_EQ(static_cast<uint32_t>(ENOTDIR), startStation(dir / "file"));
    // Skipped when running as root, since root opens the folder despite mode 0.
    if (geteuid() != 0) {
        watchtest::makeFolder(dir / "closed");
        chmod((dir / "closed").c_str(), 0);
        EXPECT_EQ(static_cast<uint32_t>(EACCES), startStation(dir / "closed"));
        // Restores the access rights so the temporary folder can be removed.
        chmod((dir / "closed").c_str(), 0700);
    }
    EXPECT_EQ(nullptr, handler.GetChangeWatcher());
    EXPECT_EQ(1, handler.GetRefCount());
    EXPECT_FALSE(watcher->StopWatch(dir.path()));  // never started a watch
}

// A second StartWatch on the same folder stops the first watch and keeps a single one. once.bin is
// reported only once, so the replaced watch no longer delivers.
TEST_F(WatcherThreaded, StartingAWatchedFolderAgainReplacesTheWatch)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    ASSERT_EQ(0u, startStation(dir.path()));
    ASSERT_EQ(0u, startStation(dir.path()));
    const std::string d = dir.path();
    EXPECT_EQ(1u, handler.count("stopped " + d));  // delivered before StartWatch returned
    EXPECT_TRUE(watcher->IsWatching(d));
    EXPECT_EQ(1, handler.GetWatchCount());

    watchtest::writeFile(dir / "once.bin");
    watchtest::writeFile(dir / "end.bin");
    ASSERT_TRUE(pumpUntilCall(handler, "modified " + dir / "end.bin"));
    EXPECT_EQ(1u, handler.count("added " + dir / "once.bin"));
    EXPECT_EQ(2u, handler.count("started 0 " + d));
}

// Lookup ignores case, so the upper-case text finds the watch at index 0, but "d/" is a different
// text from "d". The empty text finds nothing.
TEST_F(WatcherThreaded, FolderTextsNameOneWatchWithoutRegardToCaseButATrailingSeparatorMakesAnother)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    const std::string d = dir.path();
    std::string upper = d;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_EQ(0u, startStation(d));
    EXPECT_TRUE(watcher->IsWatching(upper));
    int index = -1;
    EXPECT_NE(nullptr, watcher->FindWatchInfo(upper, &index));
    EXPECT_EQ(0, index);
    EXPECT_FALSE(watcher->IsWatching(d + "/"));
    EXPECT_EQ(nullptr, watcher->FindWatchInfo(""));

    ASSERT_EQ(0u, startStation(d + "/"));
    EXPECT_TRUE(watcher->IsWatching(d));
    EXPECT_TRUE(watcher->IsWatching(d + "/"));
    EXPECT_EQ(2, handler.GetWatchCount());
    watchtest::writeFile(dir / "twice.bin");
    // Each watch reports it: "<d>/twice.bin" from the first, the same text from the second.
    ASSERT_TRUE(platform::pumpUntil([&] { return handler.count("added " + dir / "twice.bin") == 2; }, kPatience));

    // Stopping by the upper-case text ends the watch started without the trailing "/", and leaves
    // the other one running.
    EXPECT_TRUE(watcher->StopWatch(upper));  // the first watch
    EXPECT_FALSE(watcher->IsWatching(d));
    EXPECT_TRUE(watcher->IsWatching(d + "/"));
    EXPECT_FALSE(watcher->StopWatch(dir / "other"));
    EXPECT_EQ(1, handler.GetWatchCount());
}

// The watch is started on the ui thread, so its deliveries queue there. This thread therefore uses
// waitFor instead of pumping.
TEST_F(WatcherThreaded, StopWatchFromAnotherThreadReturnsAfterTheStopWasDeliveredOnTheLoopThread)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    std::promise<std::thread::id> started;
    std::promise<platform::ThreadId> loopId;
    // The user-interface thread: starts the watch, then runs its loop until told to quit.
    std::thread ui([&] {
        loopId.set_value(platform::currentThreadId());
        EXPECT_EQ(0u, startStation(dir.path()));
        started.set_value(std::this_thread::get_id());
        platform::runMessageLoop([](const platform::Message& m) {
            if (m.message == platform::WM_QUIT)
                platform::postQuitMessage(0);
        });
    });
    // Waiting on both futures ensures the queue id is known and the watch has started before any
    // file is written.
    const platform::ThreadId uiQueue = loopId.get_future().get();
    const std::thread::id uiThread = started.get_future().get();

    watchtest::writeFile(dir / "x.bin");
    ASSERT_TRUE(handler.waitFor("modified " + dir / "x.bin"));
    EXPECT_TRUE(watcher->StopWatch(dir.path()));
    EXPECT_TRUE(handler.has("stopped " + dir.path()));  // already delivered when StopWatch returned
    EXPECT_EQ(std::set<std::thread::id>{uiThread}, handler.threads());

    // Posting WM_QUIT to the ui thread's queue lets its loop end, so join returns.
    platform::postThreadMessage(uiQueue, platform::WM_QUIT, 0, 0);
    ui.join();
}

// Deleting a watched folder reports ENOENT once and removes that watch, so StopWatch finds
// nothing. The other watch stays.
TEST_F(WatcherThreaded, ADeletedFolderEndsItsWatchWithOneError)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    TempFolder other;
    const std::string gone = dir / "gone";
    watchtest::makeFolder(gone);
    ASSERT_EQ(0u, startStation(gone));
    ASSERT_EQ(0u, startStation(other.path()));
    watchtest::removePath(gone);
    ASSERT_TRUE(pumpUntilCall(handler, "error " + std::to_string(ENOENT) + " " + gone));
    EXPECT_FALSE(watcher->IsWatching(gone));
    EXPECT_FALSE(watcher->StopWatch(gone));
    EXPECT_EQ(1, handler.GetWatchCount());

    // A change in the other folder comes behind anything the ended watch could still have produced.
    watchtest::writeFile(other / "marker.bin");
    ASSERT_TRUE(pumpUntilCall(handler, "modified " + other / "marker.bin"));
    EXPECT_EQ(1u, handler.count("error " + std::to_string(ENOENT) + " " + gone));
    EXPECT_EQ(0u, handler.count("stopped " + gone));
}

// 20 rounds of 4 watches. This thread detaches the handler while the remover deletes the folders,
// so both paths race to end the same watches. Each round must finish with the handler detached and
// no watch left.
TEST_F(WatcherThreaded, AHandlerDetachingItselfWhileTheMonitorEndsFailedWatchesNeverDeadlocks)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> folders;
        for (int i = 0; i < 4; ++i) {
            folders.push_back(dir / ("r" + std::to_string(round) + "_" + std::to_string(i)));
            watchtest::makeFolder(folders.back());
            ASSERT_EQ(0u, startStation(folders.back()));
        }
        // The monitor thread ends the failed watches while this thread takes them away.
        std::thread remover([&] {
            for (const auto& folder : folders)
                watchtest::removePath(folder);
        });
        EXPECT_TRUE(handler.StopWatching());
        remover.join();
        EXPECT_EQ(nullptr, handler.GetChangeWatcher());
        for (const auto& folder : folders)
            EXPECT_FALSE(watcher->IsWatching(folder));
    }
    EXPECT_EQ(0, handler.GetWatchCount());
    EXPECT_EQ(1, handler.GetRefCount());
    // StopWatching on a handler that is not attached still returns true.
    EXPECT_TRUE(handler.StopWatching());  // not attached
}

// The queue is never served while the watch fails, so its started and error records are still
// waiting when the handler is freed.
TEST_F(WatcherThreaded, AHandlerDestroyedWithRecordsStillQueuedIsNotCalled)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    auto doomed = std::make_unique<RecordingHandler>();
    const std::string gone = dir / "gone";
    watchtest::makeFolder(gone);
    ASSERT_EQ(0u, watcher->StartWatch(gone, kStationChangeFilter, doomed.get(), true, "", kStationExclude));
    // The watch fails and ends on the monitor thread; its records stay queued here, since nothing is served.
    watchtest::removePath(gone);
    // Polls IsWatching with sleeps rather than pumping, so the records stay queued.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (watcher->IsWatching(gone) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(watcher->IsWatching(gone));
    ASSERT_EQ(nullptr, doomed->GetChangeWatcher());  // detached before the watch left the list
    doomed.reset();  // not attached any more: nothing is served while it goes
    // The queued started and error records must not reach the freed handler.
    while (platform::pumpPending() > 0) {
    }
}

// With no user interface, all calls come on one thread other than this one. StopWatch still
// delivers "stopped" before it returns.
TEST_F(WatcherThreaded, WithoutAUserInterfaceANotificationThreadDelivers)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY, false);
    ASSERT_EQ(0u, startStation(dir.path()));
    watchtest::writeFile(dir / "x.bin");
    ASSERT_TRUE(handler.waitFor("modified " + dir / "x.bin"));
    EXPECT_TRUE(watcher->StopWatch(dir.path()));
    EXPECT_TRUE(handler.has("stopped " + dir.path()));
    const auto threads = handler.threads();
    ASSERT_EQ(1u, threads.size());
    EXPECT_NE(std::this_thread::get_id(), *threads.begin());
}

// Destroying the watcher detaches the handler and releases its references without delivering
// "stopped". The "started" record queued earlier is still delivered once pumping begins.
TEST_F(WatcherThreaded, DestroyingTheWatcherStopsItsWatchesWithoutWaitingForTheLoop)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    TempFolder other;
    ASSERT_EQ(0u, startStation(dir.path()));
    ASSERT_EQ(0u, startStation(other.path()));
    watcher.reset();  // this thread does not serve its queue meanwhile
    EXPECT_EQ(nullptr, handler.GetChangeWatcher());
    EXPECT_EQ(1, handler.GetRefCount());
    while (platform::pumpPending() > 0) {
    }
    EXPECT_EQ(0u, handler.count("stopped " + dir.path()));
    EXPECT_EQ(1u, handler.count("started 0 " + dir.path()));
}

TEST_F(WatcherThreaded, AnExceptionFromOnWatchStoppedIsSignalledAndTheStopCompletes)
{
    struct Throwing : RecordingHandler {
        void On_WatchStopped(const std::string& folder) override
        {
            add("stopped " + folder);
            throw std::runtime_error("handler failure");
        }
    } throwing;
    // Counts how often the proxy signals an exception thrown by On_WatchStopped; this stop is
    // expected to raise two signals.
    std::atomic<int> signals{0};
    CDelayedDirectoryChangeHandler::SetStopExceptionSignal([&] { ++signals; });
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    ASSERT_EQ(0u, watcher->StartWatch(dir.path(), kStationChangeFilter, &throwing, true, "", kStationExclude));
    EXPECT_TRUE(watcher->StopWatch(dir.path()));
    EXPECT_TRUE(throwing.has("stopped " + dir.path()));
    EXPECT_EQ(2, signals.load());
    // The signal is set for the whole class and captures a local counter, so it is cleared before
    // that counter goes out of scope.
    CDelayedDirectoryChangeHandler::SetStopExceptionSignal({});
}

// The system's queue of changes overflows while the monitor thread is held (here: by the delivery of another
// watch's stop, which this thread serves): the handler hears that changes of its folder were lost, without a
// pattern test, and the watch goes on.
TEST_F(WatcherThreaded, AnOverflowOfTheSystemsQueueTellsTheHandlerThatChangesWereLost)
{
    // Reads the kernel's limit on queued inotify events. The test is skipped when the limit cannot
    // be read or is above a million.
    long maxQueued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
    if (maxQueued <= 0 || maxQueued > 1000000)
        GTEST_SKIP() << "the system's queue limit is " << maxQueued;
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    // include "*.bin" rejects the flood's "flood.txt". The "lost" notice must therefore arrive
    // without any pattern test.
    ASSERT_EQ(0u, watcher->StartWatch(dir.path(), kStationChangeFilter, &handler, true, "*.bin", kStationExclude));

    // Its On_WatchStopped runs on this thread during StopWatch, while the monitor thread waits for
    // that delivery. It floods dir meanwhile.
    struct Flooding : RecordingHandler {
        std::string folder;
        long changes = 0;
        void On_WatchStopped(const std::string& stopped) override
        {
            add("stopped " + stopped);
            // Three changes a round (created, written, removed), none equal to the one before it.
            const std::string path = folder + "/flood.txt";
            // Rounds continue while i*3 < changes. With a limit of 16384, changes is 16684, giving
            // 5562 rounds and 16686 changes, more than the queue holds.
            for (long i = 0; i * 3 < changes; ++i) {
                const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd >= 0)
                    ::close(fd);
                ::unlink(path.c_str());
            }
        }
    } flooding;
    flooding.folder = dir.path();
    flooding.changes = maxQueued + 300;
    TempFolder other;
    ASSERT_EQ(0u, watcher->StartWatch(other.path(), kStationChangeFilter, &flooding, true, "", ""));
    // The flood happens inside this stop's delivery.
    EXPECT_TRUE(watcher->StopWatch(other.path()));
    ASSERT_TRUE(pumpUntilCall(handler, "lost " + dir.path()));
    // After the loss the watch goes on, and a later change in the folder is still reported.
    EXPECT_TRUE(watcher->IsWatching(dir.path()));
    watchtest::writeFile(dir / "after.bin");
    EXPECT_TRUE(pumpUntilCall(handler, "modified " + dir / "after.bin"));
}

// The station asks by the path of an item: any case, "\\" or "/". A path that no watch covers is not held and has no
// count; a stopped watch answers nothing.
TEST_F(WatcherThreaded, WhoHoldsAFileAndItsChangeCountAreAskedByItsPath)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    TempFolder other;
    watchtest::makeFolder(dir / "Sub");
    watchtest::writeFile(dir / "Sub/App.bin", "old");
    watchtest::writeFile(dir / "Sub/other.bin", "old");
    watchtest::writeFile(other / "App.bin", "old");
    ASSERT_EQ(0u, startStation(dir.path()));
    // Keeps App.bin open for writing after one write. That makes it held and gives it a non-zero
    // change count.
    const int writer = ::open((dir / "Sub/App.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(1, ::write(writer, "x", 1));

    const std::string path = dir / "Sub/App.bin";
    std::string upper = path, backslashed = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    const uint64_t count = watcher->ChangeCount(path);
    EXPECT_NE(0u, count);
    struct Spelling {
        const char* what;
        std::string path;
        bool held;
        uint64_t count;
    };
    // Every spelling of the written file finds it, held with the same count. Unwritten files,
    // unwatched folders and the watched folder itself are neither held nor counted.
    const Spelling spellings[] = {
        {"as written", path, true, count},
        {"in capitals", upper, true, count},
        {"with backslashes", backslashed, true, count},
        {"another file of the folder, not written", dir / "Sub/other.bin", false, 0},
        {"a folder that nobody watches", other / "App.bin", false, 0},
        {"the watched folder itself", dir.path(), false, 0},
    };
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.held, watcher->IsBeingWritten(s.path));
        EXPECT_EQ(s.count, watcher->ChangeCount(s.path));
    }

    ::close(writer);
    EXPECT_FALSE(watcher->IsBeingWritten(path));
    // After close the file is no longer held, and its count has grown past the earlier value.
    EXPECT_GT(watcher->ChangeCount(backslashed), count);
    EXPECT_TRUE(watcher->StopWatch(dir.path()));
    // A stopped watch answers 0 for the file it counted before.
    EXPECT_EQ(0u, watcher->ChangeCount(path));
}

TEST_F(WatcherThreaded, TheMonitorThreadsIdIsKnownOnceItWaits)
{
    // On_ThreadStart runs on the monitor thread, so it records that thread's kernel id for
    // comparison.
    struct Watcher : CDirectoryChangeWatcher {
        Watcher() : CDirectoryChangeWatcher(true, FILTERS_CHECK_FILE_NAME_ONLY) {}
        void On_ThreadStart() override { tid = static_cast<int>(gettid()); }
        std::atomic<int> tid{0};
    } watching;
    // 0 before any watch has started a monitor thread.
    EXPECT_EQ(0, watching.MonitorThreadId());
    ASSERT_EQ(0u, watching.StartWatch(dir.path(), kStationChangeFilter, &handler, true, "", kStationExclude));
    // Already set when StartWatch returns: the monitor thread has started by then.
    EXPECT_NE(0, watching.tid.load());
    EXPECT_EQ(watching.tid.load(), watching.MonitorThreadId());
    EXPECT_TRUE(watching.StopWatch(dir.path()));
}

// Starting the attached handler on a second watcher ends its watch on the first and moves it over,
// still with a single watch. StopWatching then ends that watch on the second watcher.
TEST_F(WatcherThreaded, AHandlerStartedOnAnotherWatcherMovesOver)
{
    makeWatcher(FILTERS_CHECK_FILE_NAME_ONLY);
    CDirectoryChangeWatcher second(true, FILTERS_CHECK_FILE_NAME_ONLY);
    TempFolder other;
    ASSERT_EQ(0u, startStation(dir.path()));
    ASSERT_EQ(0u, second.StartWatch(other.path(), kStationChangeFilter, &handler, true, "", kStationExclude));
    EXPECT_FALSE(watcher->IsWatching(dir.path()));
    EXPECT_TRUE(second.IsWatching(other.path()));
    EXPECT_EQ(&second, handler.GetChangeWatcher());
    EXPECT_EQ(1, handler.GetWatchCount());
    EXPECT_TRUE(handler.StopWatching());
    EXPECT_FALSE(second.IsWatching(other.path()));
}
