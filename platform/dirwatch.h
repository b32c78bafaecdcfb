#pragma once
// Folder change notification: the stand-in for directory-change reads on a completion port.
//
// A DirWatchPort serves any number of watched folder trees and one waiting thread (the monitor). Each tree is
// armed under a key of the caller's choice; every change below it comes back from wait() as a DirChange whose
// names are relative to the watched folder ('/'-separated). A move inside the tree arrives as one Renamed change
// with the old and the new name, also when the two halves arrive in separate reads; a move out of the tree is a
// Removed change, a move into it an Added change. Folders created later are watched as they appear; entries made
// in a new folder before its watch existed are reported as Added once.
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
    // Files written: reported as the writes come, the writes of one file joined to one change per 200 ms, and
    // once more when the writer closes the file.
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
    // case) open with writes it has not closed yet: it was written while the tree was watched, and no writer has
    // closed it since. Changes the system has reported and nobody has read yet count. Writes the system does not
    // report are not known (a writer on another machine of a shared folder, writes through a memory mapping); a
    // truncation by name counts as a write that the file's next closed save ends.
    bool writerHoldsOpen(uintptr_t key, const std::string& name);
    // Queues a Request event; false when the wake-up channel fails.
    bool post(uintptr_t key);
    // The next event, blocking until there is one.
    void wait(DirWatchEvent& out);
    // The same with a time limit; false when none came within timeout.
    bool waitFor(DirWatchEvent& out, std::chrono::milliseconds timeout);

private:
    struct Tree;
    DirWatchPort(int epollFd, int wakeFd, std::size_t readSize);
    // Reads what the system reported for tree; true when it reported anything.
    bool readTree(Tree& tree);
    // Settles moves whose second half did not come and reports writes whose span ended; the earliest time at which
    // the next of them is due.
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
};

}  // namespace platform
