#pragma once
// Folder change notification: the stand-in for directory-change reads on a completion port.
//
// A DirWatchPort serves any number of watched folder trees and one waiting thread (the monitor). Each tree is
// armed under a key of the caller's choice; every change below it comes back from wait() as a DirChange whose
// names are relative to the watched folder ('/'-separated). A move inside the tree arrives as one Renamed change
// with the old and the new name, also when the two halves arrive in separate reads, as long as the new-name half
// follows within 20 ms (the system queues both halves in the same call); an old name left alone longer is a move
// out of the tree. A move out of the tree is a Removed change, a move into it an Added change. Folders created later
// are watched as they appear; entries made in a new folder before its watch existed are reported as Added when the
// folder is first listed (an entry made while it is listed may be reported twice).
//
// The monitor does not pay for every write. While a tree's queue brings only writes (no name changes), it is read
// at most once per 200 ms: the system merges a change identical to the last one still queued, so the thousands of
// writes of a copy wait there as one. A close, a creation, a deletion or a move made meanwhile is read at the end of
// that span, at most 200 ms late. While nothing changes in the tree, nothing waits on a timer.
//
// Other threads talk to the waiting thread through post(key): a Request event with that key (key 0 is the usual
// "end your loop"). disarm(key, true) ends a tree and queues a Closed event for it behind the events already queued
// (the answer to "the read was aborted"); after disarm no change, failure or overflow event of that key is returned.
//
// A tree fails when its root folder is deleted or its file system unmounted: one Failed event with an errno value
// (ENOENT, ENODEV), then nothing more until it is disarmed. When the system dropped changes (its queue overflowed),
// an Overflow event says so: what was lost is unknown.
//
// All members are thread-safe; wait() is meant for one thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class DirAction : uint32_t {
    Added = 1,     // created, or moved into the tree
    Removed = 2,   // deleted, or moved out of the tree
    Modified = 3,  // written (while open too: see DirWatchFilter::contents), or its attributes changed
    Renamed = 4,   // moved inside the tree: name = old name, newName = new name
};

struct DirChange {
    DirAction action = DirAction::Added;
    std::string name;
    std::string newName;
};

// Which changes are reported.
struct DirWatchFilter {
    bool fileNames = true;    // files added, removed, renamed
    bool folderNames = true;  // folders added, removed, renamed
    bool attributes = true;   // attribute changes of files and folders
    // Files written: the first write to a file is reported at once (at most 200 ms late when the tree's queue is
    // resting, above); further writes of the same file are joined to one change per 200 ms. A writer's close is
    // reported too, unless it comes within 200 ms of a report of that file with nothing written since: then it
    // joins that report (a quick save is one change).
    bool contents = true;
};

struct DirWatchEvent {
    enum class Kind { Request, Changes, Closed, Failed, Overflow };
    Kind kind = Kind::Request;
    uintptr_t key = 0;
    std::vector<DirChange> changes;  // Changes
    int error = 0;                   // Failed
};

// 0 when path names a folder that can be opened for listing; otherwise the errno value (ENOENT, ENOTDIR, EACCES,
// ...).
int checkFolder(const std::string& path);

class DirWatchPort {
public:
    // The port, or null with *error set to the errno value. readSize is the size of one read from the system
    // (at least enough for one change with the longest name; smaller values are raised to that).
    static std::unique_ptr<DirWatchPort> create(int* error, std::size_t readSize = 4096);
    ~DirWatchPort();
    DirWatchPort(const DirWatchPort&) = delete;
    DirWatchPort& operator=(const DirWatchPort&) = delete;

    // Starts watching folder (and every folder below it when subtree) under key; 0 or the errno value. A key that
    // is armed already is refused with EEXIST.
    int arm(uintptr_t key, const std::string& folder, bool subtree, const DirWatchFilter& filter);
    // Ends the tree of key; when report, a Closed event for key follows. False when key is not armed.
    bool disarm(uintptr_t key, bool report);
    bool isArmed(uintptr_t key) const;
    // Whether a writer is known to hold the file `name` (relative to the tree of key, compared without regard to
    // case) open; false when key is not armed. Changes the system has reported and nobody has read yet count: the
    // queue is read first. The system reports opens, writes and closes of a file in order, but without who made
    // them and without their mode, and it merges two equal ones that come back to back, so opens cannot be counted.
    // The rule:
    //   - a write right behind an open of the file (no other open, write or close of it between) holds it: a writer
    //     that opened it and wrote, also a copy or a shell redirection that truncates as it opens;
    //   - a creation, or a write with no open right before it, holds the file only when an open of it follows at
    //     once (within 20 ms): the creator's open, or the open of a truncating open, which an older kernel reports
    //     after the truncation. Such a hold is provisional until the file is written: a close without writing
    //     before that shows the open was a reader's, and ends it. So a truncation by name (truncate(2)), a hard or
    //     symbolic link or a device node, which have no descriptor, are not held, also when a reader opens the file
    //     right after;
    //   - any write while the file is held keeps it held; it stays held under a new name when it, or a folder above
    //     it, is renamed inside the tree;
    //   - a writer's close (the close of any descriptor opened for writing, also one that wrote nothing, such as
    //     `touch`) frees it, and so do its deletion, a move out of the tree (also of a folder above it), and another
    //     file moved onto its name.
    // What this knowledge cannot see:
    //   - a writer that opened the file before the watch started, or before a queue overflow or a new arming of the
    //     watch (both forget every writer): its writes have no open right before them and count as not held;
    //   - a writer whose open is followed by another process's open and close before its first write (the two
    //     opens merge, and the close seems to end the writer's open): its writes count as not held;
    //   - a second writer: the first writer's close, or a `touch`, frees the file while the other still holds it,
    //     also when that one has paused its writes;
    //   - a reader that holds the file open while it is truncated by name makes that truncation look like a
    //     writer's: held until a writer closes the file;
    //   - writes the system does not report: a writer on another machine of a shared folder, writes through a
    //     memory mapping.
    // The caller asks the kernel first where it can (leases), and waits for a pause after the file's last change
    // besides, so that a writer that keeps writing stays covered.
    bool writerHoldsOpen(uintptr_t key, const std::string& name);
    // A value that changes whenever the file `name` (relative to the tree of key, compared without regard to case)
    // was written, truncated, closed after writing, created or deleted, or another file was moved or renamed onto
    // its name or away from it (also by a move of a folder above it), as far as the watch saw; 0 when the watch saw
    // nothing of it, or key is not armed. The queue is read first. Values other than 0 come from one rising sequence
    // of the whole process: a name's value only grows while the tree lives, and no tree, also not one armed anew
    // under the same key, answers a value that another tree gave. After a queue overflow (or a failure of the tree)
    // every name of the tree answers a value it never answered before.
    uint64_t changeCount(uintptr_t key, const std::string& name);
    // How many reads brought changes from the system's queues, all trees together (for tests and figures).
    uint64_t queueReads() const;
    // The system's id of the thread that last waited for events (0 before any did): for tools that read that
    // thread's CPU time.
    int waiterThreadId() const;
    // Queues a Request event; false when the wake-up channel fails.
    bool post(uintptr_t key);
    // The next event, blocking until there is one.
    void wait(DirWatchEvent& out);
    // The same with a time limit; false when none came within timeout.
    bool waitFor(DirWatchEvent& out, std::chrono::milliseconds timeout);

private:
    struct Tree;
    // What one read of a tree's queue brought.
    struct ReadResult {
        bool any = false;     // anything
        bool writes = false;  // writes
        bool names = false;   // creations, deletions, moves, an overflow or a failure
    };
    DirWatchPort(int epollFd, int wakeFd, std::size_t readSize);
    // Reads what the system reported for tree, then rests the tree's queue or wakes it (below).
    ReadResult readTree(Tree& tree);
    // A read that brought writes and no name changes takes the tree out of the wait for one span; at the end of
    // the span its queue is read, and it rests another span when that read brought writes and no name changes.
    void restOrWake(Tree& tree, const ReadResult& read, std::chrono::steady_clock::time_point now);
    // For a question from another thread: reads the tree's queue and wakes the waiting thread when that brought
    // anything (it takes the changes read, and the writes held meanwhile, from here on).
    void readForQuestion(Tree& tree);
    // Reads resting queues whose span ended, settles moves whose second half and creations or truncations whose
    // open did not come (after a read of the queue: it may be there), and reports writes whose span ended; the
    // earliest time at which the next of them is due.
    std::optional<std::chrono::steady_clock::time_point> flushDue();
    bool waitUntil(DirWatchEvent& out, const std::chrono::steady_clock::time_point* deadline);

    const int m_epoll;
    const int m_wake;
    const std::size_t m_readSize;
    mutable std::mutex m_mutex;  // guards everything below
    std::deque<DirWatchEvent> m_events;
    std::map<uintptr_t, std::unique_ptr<Tree>> m_trees;    // by key
    std::map<uint64_t, uintptr_t> m_treeKeys;              // by tree id (what epoll reports)
    uint64_t m_nextTreeId = 1;
    std::optional<std::chrono::steady_clock::time_point> m_nextDue;
    uint64_t m_queueReads = 0;
    int m_waiterTid = 0;
};

}  // namespace platform
