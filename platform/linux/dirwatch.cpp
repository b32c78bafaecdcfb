#include "platform/dirwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the old-name half of a move waits for its new-name half before it counts as a move out of the tree.
constexpr auto kMovePairWindow = std::chrono::milliseconds(20);

// How long a creation or a write that no open came right before waits for an open of the file: the system reports
// the open of a creating open after the creation, and an older kernel the open of a truncating open after the
// truncation, both in the same call.
constexpr auto kOpenFollowsWindow = std::chrono::milliseconds(20);

// The writes to one file are joined: after a write is reported, the writes of the next span come as one change at
// its end (a copy of a large file brings thousands of writes). A tree's queue that brings only writes is read once
// per span.
constexpr auto kWriteJoin = std::chrono::milliseconds(200);

// Opens, writes and closes tell which files a writer holds open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_OPEN | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// Changes of a file's contents or of who holds it; they change no name.
constexpr uint32_t kFileIo = IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// The size of the longest change that one read can bring.
constexpr std::size_t kLongestChange = sizeof(inotify_event) + NAME_MAX + 1;

// The sequence of change counts, one for the whole process: a value is never given twice.
std::atomic<uint64_t> g_changeSequence{0};

uint64_t nextChange()
{
    return g_changeSequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string joinName(const std::string& folder, const char* name)
{
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

bool isSameOrBelow(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Names are compared without regard to case (ASCII letters).
std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Moves the entries of map at folder or below it to the same names below newFolder (folder "" moves nothing).
template <typename Map>
void moveBelow(Map& map, const std::string& folder, const std::string& newFolder)
{
    std::vector<typename Map::node_type> moved;
    for (auto it = map.lower_bound(folder); it != map.end() && it->first.compare(0, folder.size(), folder) == 0;) {
        if (isSameOrBelow(it->first, folder))
            moved.push_back(map.extract(it++));
        else
            ++it;
    }
    for (auto& node : moved) {
        node.key() = newFolder + node.key().substr(folder.size());
        map.insert_or_assign(node.key(), std::move(node.mapped()));
    }
}

template <typename Map>
void eraseBelow(Map& map, const std::string& folder)
{
    for (auto it = map.lower_bound(folder); it != map.end() && it->first.compare(0, folder.size(), folder) == 0;) {
        if (isSameOrBelow(it->first, folder))
            it = map.erase(it);
        else
            ++it;
    }
}

}  // namespace

struct DirWatchPort::Tree {
    struct PendingMove {
        uint32_t cookie = 0;
        std::string name;
        bool isDir = false;
        Clock::time_point since;
    };
    // A file that a writer holds, that is open, that waits for an open, or whose writes were reported within the
    // last span. (The system merges two opens, or two closes, that come back to back: they cannot be counted.)
    struct OpenFile {
        bool held = false;       // a writer holds it (see writerHoldsOpen), and no writer closed it since
        // Held only by an open that followed a creation or a write, nothing written since: a close without writing
        // (before any write) shows that the open was a reader's.
        bool heldByOpen = false;
        bool afterOpen = false;  // the file's last open, write or close was an open
        // Created, or written with no open right before: held if an open of the file follows at once.
        std::optional<Clock::time_point> awaitingOpen;
        bool unreported = false;     // writes not reported yet (they join the span after the last report)
        Clock::time_point reported;  // the last report of its writes
    };

    uint64_t id = 0;
    uintptr_t key = 0;
    int fd = -1;
    std::string root;  // the folder as given, without trailing '/' (except "/")
    bool subtree = false;
    DirWatchFilter filter;
    std::map<int, std::string> dirs;  // watch descriptor -> folder relative to root ("" = root)
    int rootWd = -1;
    bool failed = false;
    bool unmounted = false;
    std::optional<PendingMove> pending;
    std::vector<DirChange> batch;
    std::map<std::string, OpenFile> files;  // by name relative to root
    // Change counts: the last change of each name seen (by lower-case name), the last creation, deletion or move of
    // each folder (by lower-case name; it changes every name below it), and the last time the tree lost what it
    // knew (an overflow or a failure; it changes every name).
    std::map<std::string, uint64_t> changes;
    std::map<std::string, uint64_t> folderChanges;
    uint64_t lost = 0;
    // The queue rests (is out of the wait) until restUntil; see restOrWake.
    bool resting = false;
    Clock::time_point restUntil;
    Clock::time_point lastRead;
    // Of the read in progress: its time, and the earliest time at which what it brings can have happened (the
    // previous read, when the queue rested since; else the read's own time).
    Clock::time_point readTime;
    Clock::time_point eventsSince;
    ReadResult read;

    std::string absolute(const std::string& rel) const
    {
        if (rel.empty())
            return root;
        return root == "/" ? root + rel : root + "/" + rel;
    }

    bool wants(bool isDir) const { return isDir ? filter.folderNames : filter.fileNames; }

    void report(DirAction action, std::string name, std::string newName = {})
    {
        batch.push_back(DirChange{action, std::move(name), std::move(newName)});
    }

    void changed(const std::string& name, bool isDir)
    {
        (isDir ? folderChanges : changes)[lowerCase(name)] = nextChange();
    }

    // Everything known of names and writers is gone: every name answers a new change count.
    void forget()
    {
        pending.reset();
        files.clear();
        changes.clear();
        folderChanges.clear();
        lost = nextChange();
    }

    // Watches folder rel (and, for a subtree, every folder below it). With reportEntries, every entry found is
    // reported as added (a new folder whose contents appeared before its watch existed). Returns 0 or errno;
    // failures below the first folder count only when they are not "gone" or "no right".
    int addFolder(const std::string& rel, bool reportEntries)
    {
        const std::string path = absolute(rel);
        uint32_t mask = kWatchMask;
        if (!rel.empty())
            mask |= IN_DONT_FOLLOW;
        const int wd = inotify_add_watch(fd, path.c_str(), mask);
        if (wd < 0)
            return errno;
        dirs[wd] = rel;
        if (rel.empty())
            rootWd = wd;
        if (!subtree && !reportEntries)
            return 0;
        DIR* dir = opendir(path.c_str());
        if (!dir)
            return rel.empty() ? errno : 0;
        std::vector<std::pair<std::string, bool>> entries;
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                isDir = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            entries.emplace_back(joinName(rel, entry->d_name), isDir);
        }
        closedir(dir);
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, isDir] : entries) {
            if (reportEntries && wants(isDir))
                report(DirAction::Added, name);
            if (isDir && subtree) {
                const int err = addFolder(name, reportEntries);
                if (err != 0 && err != ENOENT && err != ENOTDIR && err != EACCES && err != ELOOP)
                    return err;
            }
        }
        return 0;
    }

    // Stops watching folder rel and everything below it.
    void dropFolder(const std::string& rel)
    {
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (it->first != rootWd && isSameOrBelow(it->second, rel)) {
                inotify_rm_watch(fd, it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A folder moved inside the tree keeps its watches; their relative names change, and so do the names of the
    // files below it that are known (a writer's descriptor follows its file). Their change counts need not move:
    // the folders' marks, newer than any of them, answer for both names.
    void renameFolder(const std::string& from, const std::string& to)
    {
        for (auto& [wd, rel] : dirs)
            if (wd != rootWd && isSameOrBelow(rel, from))
                rel = to + rel.substr(from.size());
        moveBelow(files, from, to);
    }

    // The old-name half of a move whose new-name half did not come: the entry left the tree.
    void flushPending()
    {
        if (!pending)
            return;
        if (pending->isDir) {
            dropFolder(pending->name);
            eraseBelow(files, pending->name);
        } else {
            files.erase(pending->name);
        }
        if (wants(pending->isDir))
            report(DirAction::Removed, pending->name);
        pending.reset();
    }

    // Whether a writer holds the file; a name that a move waiting for its second half took away holds nothing.
    bool holds(const std::string& name) const
    {
        const std::string wanted = lowerCase(name);
        if (pending && isSameOrBelow(wanted, lowerCase(pending->name)))
            return false;
        for (const auto& [fileName, file] : files)
            if (file.held && fileName.size() == wanted.size() && lowerCase(fileName) == wanted)
                return true;
        return false;
    }

    uint64_t changeCount(const std::string& name) const
    {
        const std::string wanted = lowerCase(name);
        uint64_t value = lost;
        if (const auto it = changes.find(wanted); it != changes.end())
            value = std::max(value, it->second);
        for (std::size_t slash = wanted.find('/'); slash != std::string::npos; slash = wanted.find('/', slash + 1))
            if (const auto it = folderChanges.find(wanted.substr(0, slash)); it != folderChanges.end())
                value = std::max(value, it->second);
        return value;
    }

    // Reports the writes of a file now, or holds them for the end of the span after its last report.
    void reportWrites(const std::string& name, OpenFile& file, Clock::time_point now)
    {
        if (file.reported != Clock::time_point{} && now - file.reported < kWriteJoin) {
            file.unreported = true;
            return;
        }
        file.unreported = false;
        file.reported = now;
        report(DirAction::Modified, name);
    }

    // Writes held past their span are reported, creations and writes that no open followed in time are settled
    // (not held), and files that nothing more is known of are forgotten once their span is over; returns the end of
    // the earliest span or wait that is still running.
    std::optional<Clock::time_point> flushFiles(Clock::time_point now)
    {
        std::optional<Clock::time_point> next;
        const auto soonest = [&](Clock::time_point due) { next = next ? std::min(*next, due) : due; };
        for (auto it = files.begin(); it != files.end();) {
            auto current = it++;
            OpenFile& file = current->second;
            if (file.awaitingOpen) {
                const auto due = *file.awaitingOpen + kOpenFollowsWindow;
                if (due <= now)
                    file.awaitingOpen.reset();
                else
                    soonest(due);
            }
            const auto due = file.reported + kWriteJoin;
            if (!file.unreported) {
                if (!file.held && !file.afterOpen && !file.awaitingOpen && due <= now)
                    files.erase(current);
            } else if (due <= now) {
                file.unreported = false;
                file.reported = now;
                report(DirAction::Modified, current->first);
            } else {
                soonest(due);
            }
        }
        return next;
    }

    // When a creation or a write waits for an open that the queue may hold already (unread, or resting).
    std::optional<Clock::time_point> openDue() const
    {
        std::optional<Clock::time_point> due;
        for (const auto& [name, file] : files)
            if (file.awaitingOpen && (!due || *file.awaitingOpen + kOpenFollowsWindow < *due))
                due = *file.awaitingOpen + kOpenFollowsWindow;
        return due;
    }

    // An open, a write or a close of a file (not a folder).
    void handleFileIo(uint32_t mask, const std::string& name)
    {
        OpenFile& file = files[name];
        if (mask & IN_OPEN) {
            // The open of a creating open, or (older kernels) of a truncating open; or a reader's open, which its
            // close without writing tells.
            if (file.awaitingOpen) {
                file.awaitingOpen.reset();
                file.held = true;
                file.heldByOpen = true;
            }
            file.afterOpen = true;
        }
        if (mask & IN_MODIFY) {
            read.writes = true;
            changed(name, false);
            // Right behind an open: a writer that opened the file, or a copy that truncated it as it opened.
            // Otherwise it may be a truncation by name, which no descriptor holds, unless an open follows at once.
            if (!file.held) {
                if (file.afterOpen)
                    file.held = true;
                else if (!file.awaitingOpen)
                    file.awaitingOpen = readTime;
            }
            file.heldByOpen = false;
            file.afterOpen = false;
            if (filter.contents)
                reportWrites(name, file, readTime);
        }
        if (mask & IN_CLOSE_WRITE) {
            changed(name, false);
            // The writer closed the file: writes still held are reported now, with the close. A close right behind
            // a report with nothing written since joins that report (one quick save, one change). The close came
            // after eventsSince: when the queue rested, that is the read that the report came with or before.
            file.held = false;
            file.heldByOpen = false;
            file.awaitingOpen.reset();
            file.afterOpen = false;
            const bool joined = !file.unreported && file.reported != Clock::time_point{} &&
                                eventsSince - file.reported < kWriteJoin;
            file.unreported = false;
            if (!joined) {
                file.reported = readTime;
                if (filter.contents)
                    report(DirAction::Modified, name);
            }
        }
        if (mask & IN_CLOSE_NOWRITE) {
            // A reader's close: a write after it is not right behind an open, and an open that held the file
            // without a write since was this reader's.
            file.afterOpen = false;
            if (file.heldByOpen)
                file.held = file.heldByOpen = false;
        }
    }

    void fail(int error, std::deque<DirWatchEvent>& events)
    {
        if (failed)
            return;
        failed = true;
        read.names = true;
        forget();
        if (!batch.empty()) {
            events.push_back(DirWatchEvent{DirWatchEvent::Kind::Changes, key, std::move(batch), 0});
            batch.clear();
        }
        events.push_back(DirWatchEvent{DirWatchEvent::Kind::Failed, key, {}, error});
    }

    // One change from the system: mask, watch descriptor, cookie and the entry name ("" for the folder itself).
    void handle(const inotify_event& ev, const std::string& entry, std::deque<DirWatchEvent>& events)
    {
        if (ev.mask & IN_Q_OVERFLOW) {
            read.names = true;
            flushPending();
            // Opens and closes were lost too: what is open now is unknown, and so is what changed.
            forget();
            if (!batch.empty()) {
                events.push_back(DirWatchEvent{DirWatchEvent::Kind::Changes, key, std::move(batch), 0});
                batch.clear();
            }
            events.push_back(DirWatchEvent{DirWatchEvent::Kind::Overflow, key, {}, 0});
            return;
        }
        // A pending old name that is not answered by this event left the tree; settle it first, since it may
        // take watches away (a folder moved out). Opens, writes and closes of other processes may come between the
        // two halves of a move: they change no name.
        if (pending && !(ev.mask & kFileIo) && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending->cookie))
            flushPending();
        const auto dirIt = dirs.find(ev.wd);
        if (dirIt == dirs.end())
            return;
        if (ev.wd == rootWd) {
            if (ev.mask & IN_UNMOUNT)
                unmounted = true;
            if (ev.mask & (IN_DELETE_SELF | IN_IGNORED)) {
                fail(unmounted ? ENODEV : ENOENT, events);
                return;
            }
        }
        if (ev.mask & IN_IGNORED) {
            dirs.erase(dirIt);
            return;
        }
        if (entry.empty())
            return;  // events of a subfolder about itself; its parent reports them by name
        const std::string name = joinName(dirIt->second, entry.c_str());
        const bool isDir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
            read.names = true;

        if (ev.mask & IN_CREATE) {
            changed(name, isDir);
            if (wants(isDir))
                report(DirAction::Added, name);
            if (isDir && subtree)
                addFolder(name, true);
            if (!isDir)
                files[name] = OpenFile{false, false, false, readTime, false, {}};  // its creator's open follows
        } else if (ev.mask & IN_DELETE) {
            changed(name, isDir);
            files.erase(name);  // (a folder's files were deleted before it, each with its own change)
            if (wants(isDir))
                report(DirAction::Removed, name);
        } else if (ev.mask & IN_MOVED_FROM) {
            // The old name loses its entry whether the move stays in the tree or leaves it.
            changed(name, isDir);
            pending = PendingMove{ev.cookie, name, isDir, readTime};
        } else if (ev.mask & IN_MOVED_TO) {
            if (pending) {
                if (wants(isDir))
                    report(DirAction::Renamed, pending->name, name);
                if (isDir) {
                    // The names below both folders change: their counts answer the folders' new marks.
                    renameFolder(pending->name, name);
                } else {
                    // A file moved while open keeps its writers (the descriptors follow it).
                    files.erase(name);
                    if (auto node = files.extract(pending->name)) {
                        node.key() = name;
                        files.insert(std::move(node));
                    }
                }
                pending.reset();
            } else {
                if (wants(isDir))
                    report(DirAction::Added, name);
                if (isDir && subtree)
                    addFolder(name, false);
                if (!isDir)
                    files.erase(name);
            }
            changed(name, isDir);
        } else if (ev.mask & kFileIo) {
            if (!isDir)
                handleFileIo(ev.mask, name);
        } else if (ev.mask & IN_ATTRIB) {
            if (filter.attributes)
                report(DirAction::Modified, name);
        }
    }
};

int checkFolder(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

std::unique_ptr<DirWatchPort> DirWatchPort::create(int* error, std::size_t readSize)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        if (error)
            *error = errno;
        return nullptr;
    }
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        if (error)
            *error = errno;
        close(ep);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        if (error)
            *error = errno;
        close(wake);
        close(ep);
        return nullptr;
    }
    if (error)
        *error = 0;
    readSize = std::max(readSize, kLongestChange);
    return std::unique_ptr<DirWatchPort>(new DirWatchPort(ep, wake, readSize));
}

DirWatchPort::DirWatchPort(int epollFd, int wakeFd, std::size_t readSize)
    : m_epoll(epollFd), m_wake(wakeFd), m_readSize(readSize)
{
}

DirWatchPort::~DirWatchPort()
{
    for (auto& [key, tree] : m_trees)
        close(tree->fd);
    close(m_wake);
    close(m_epoll);
}

int DirWatchPort::arm(uintptr_t key, const std::string& folder, bool subtree, const DirWatchFilter& filter)
{
    std::lock_guard lock(m_mutex);
    if (m_trees.count(key))
        return EEXIST;
    auto tree = std::make_unique<Tree>();
    tree->id = m_nextTreeId++;
    tree->key = key;
    tree->root = folder;
    while (tree->root.size() > 1 && tree->root.back() == '/')
        tree->root.pop_back();
    tree->subtree = subtree;
    tree->filter = filter;
    tree->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (tree->fd < 0)
        return errno;
    int err = tree->addFolder("", false);
    if (err == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tree->id;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, tree->fd, &ev) != 0)
            err = errno;
    }
    if (err != 0) {
        close(tree->fd);
        return err;
    }
    m_treeKeys[tree->id] = key;
    m_trees[key] = std::move(tree);
    return 0;
}

bool DirWatchPort::disarm(uintptr_t key, bool report)
{
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_trees.find(key);
        if (it == m_trees.end())
            return false;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second->fd, nullptr);
        close(it->second->fd);
        m_treeKeys.erase(it->second->id);
        m_trees.erase(it);
        std::erase_if(m_events, [key](const DirWatchEvent& ev) {
            return ev.key == key && ev.kind != DirWatchEvent::Kind::Request;
        });
        if (!report)
            return true;
        m_events.push_back(DirWatchEvent{DirWatchEvent::Kind::Closed, key, {}, 0});
    }
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    return true;
}

bool DirWatchPort::isArmed(uintptr_t key) const
{
    std::lock_guard lock(m_mutex);
    return m_trees.count(key) != 0;
}

bool DirWatchPort::post(uintptr_t key)
{
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(DirWatchEvent{DirWatchEvent::Kind::Request, key, {}, 0});
    }
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
        return true;
    std::lock_guard lock(m_mutex);
    // Take the request back: nobody would be woken for it.
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
        if (it->kind == DirWatchEvent::Kind::Request && it->key == key) {
            m_events.erase(std::next(it).base());
            break;
        }
    }
    return false;
}

DirWatchPort::ReadResult DirWatchPort::readTree(Tree& tree)
{
    const auto now = Clock::now();
    tree.read = ReadResult{};
    tree.readTime = now;
    tree.eventsSince = tree.resting ? tree.lastRead : now;
    tree.lastRead = now;
    std::vector<char> buffer(m_readSize);
    for (;;) {
        const ssize_t n = read(tree.fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        tree.read.any = true;
        ++m_queueReads;
        if (tree.failed)
            continue;  // drained and dropped: the tree has ended
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buffer.data() + pos, sizeof ev);
            const char* name = buffer.data() + pos + sizeof ev;
            const std::size_t room = std::min<std::size_t>(ev.len, static_cast<std::size_t>(n - pos) - sizeof ev);
            tree.handle(ev, std::string(name, strnlen(name, room)), m_events);
            pos += static_cast<ssize_t>(sizeof ev + ev.len);
            if (tree.failed)
                break;
        }
        // Room was left for the longest change: the queue was empty. What comes now is read on the next wake-up
        // (or at the end of a resting span), not here: a writer would have this loop read its writes one by one.
        if (static_cast<std::size_t>(n) + kLongestChange <= buffer.size())
            break;
    }
    if (!tree.batch.empty()) {
        m_events.push_back(DirWatchEvent{DirWatchEvent::Kind::Changes, tree.key, std::move(tree.batch), 0});
        tree.batch.clear();
    }
    const ReadResult read = tree.read;
    restOrWake(tree, read, now);
    return read;
}

void DirWatchPort::restOrWake(Tree& tree, const ReadResult& read, Clock::time_point now)
{
    bool rest = tree.resting;
    if (read.names || tree.failed)
        rest = false;  // names change: the queue is read as it comes again
    else if (read.writes && !tree.resting)
        rest = true;
    else if (tree.resting && tree.restUntil <= now)
        rest = read.writes;  // the span is over: another one while the writes go on
    if (rest && (!tree.resting || tree.restUntil <= now))
        tree.restUntil = now + kWriteJoin;
    if (rest == tree.resting)
        return;
    epoll_event ev{};
    ev.events = rest ? 0u : static_cast<uint32_t>(EPOLLIN);
    ev.data.u64 = tree.id;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, tree.fd, &ev) == 0)
        tree.resting = rest;
}

void DirWatchPort::readForQuestion(Tree& tree)
{
    if (readTree(tree).any) {
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }
}

std::optional<std::chrono::steady_clock::time_point> DirWatchPort::flushDue()
{
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    const auto soonest = [&](Clock::time_point due) { next = next ? std::min(*next, due) : due; };
    for (auto& [key, tree] : m_trees) {
        if (tree->failed)
            continue;
        // A resting queue is read at the end of its span. The open that a creation or a write waits for may wait
        // in the queue, resting or not yet read: the queue is read before the wait is settled. (A move's old half
        // always wakes the queue, so its new half is read as it comes.)
        const auto open = tree->openDue();
        if ((tree->resting && tree->restUntil <= now) || (open && *open <= now))
            readTree(*tree);
        if (tree->failed)
            continue;
        if (tree->pending) {
            const auto due = tree->pending->since + kMovePairWindow;
            if (due <= now)
                tree->flushPending();
            else
                soonest(due);
        }
        if (const auto due = tree->flushFiles(now))
            soonest(*due);
        if (tree->resting)
            soonest(tree->restUntil);
        if (!tree->batch.empty()) {
            m_events.push_back(DirWatchEvent{DirWatchEvent::Kind::Changes, key, std::move(tree->batch), 0});
            tree->batch.clear();
        }
    }
    return next;
}

bool DirWatchPort::writerHoldsOpen(uintptr_t key, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_trees.find(key);
    if (it == m_trees.end())
        return false;
    // What the system has told and nobody has read yet counts: a write made just before this question is known.
    readForQuestion(*it->second);
    return it->second->holds(name);
}

uint64_t DirWatchPort::changeCount(uintptr_t key, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_trees.find(key);
    if (it == m_trees.end())
        return 0;
    readForQuestion(*it->second);
    return it->second->changeCount(name);
}

uint64_t DirWatchPort::queueReads() const
{
    std::lock_guard lock(m_mutex);
    return m_queueReads;
}

int DirWatchPort::waiterThreadId() const
{
    std::lock_guard lock(m_mutex);
    return m_waiterTid;
}

void DirWatchPort::wait(DirWatchEvent& out)
{
    waitUntil(out, nullptr);
}

bool DirWatchPort::waitFor(DirWatchEvent& out, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    return waitUntil(out, &deadline);
}

bool DirWatchPort::waitUntil(DirWatchEvent& out, const Clock::time_point* deadline)
{
    {
        std::lock_guard lock(m_mutex);
        m_waiterTid = static_cast<int>(gettid());
    }
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(m_mutex);
            if (!m_events.empty()) {
                out = std::move(m_events.front());
                m_events.pop_front();
                return true;
            }
            const auto now = Clock::now();
            if (deadline) {
                if (now >= *deadline)
                    return false;
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
            }
            // Moves and opens that are waited for, writes held for their span and resting queues end in time.
            if (const auto due = m_nextDue) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
                const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        epoll_event ready[16];
        const int n = epoll_wait(m_epoll, ready, 16, timeout);
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.u64 == 0) {
                uint64_t count = 0;
                (void)!read(m_wake, &count, sizeof count);
                continue;
            }
            const auto keyIt = m_treeKeys.find(ready[i].data.u64);
            if (keyIt == m_treeKeys.end())
                continue;  // disarmed meanwhile
            readTree(*m_trees.at(keyIt->second));
        }
        m_nextDue = flushDue();
    }
}

}  // namespace platform
