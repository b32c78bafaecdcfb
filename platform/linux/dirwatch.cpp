#include "platform/dirwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The writes to one file are joined: after a write is reported, the writes of the next span come as one change at
// its end (a copy of a large file brings thousands of writes).
constexpr auto kWriteJoin = std::chrono::milliseconds(200);

// Writes and the writers' closes tell which files a writer holds open with writes it has not closed yet.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string joinName(const std::string& folder, const char* name)
{
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

bool isSameOrBelow(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

struct DirWatchPort::Tree {
    struct PendingMove {
        uint32_t cookie = 0;
        std::string name;
        bool isDir = false;
        Clock::time_point since;
    };
    // A file written since a writer last closed it, or whose writes were reported within the last span. (The
    // system reports opens too, but merges two of them that come back to back: they cannot be counted.)
    struct OpenFile {
        bool written = false;        // written, and no writer closed it since
        bool held = false;           // writes not reported yet (they join the span after the last report)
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

    // A folder moved inside the tree keeps its watches; their relative names change.
    void renameFolder(const std::string& from, const std::string& to)
    {
        for (auto& [wd, rel] : dirs)
            if (wd != rootWd && isSameOrBelow(rel, from))
                rel = to + rel.substr(from.size());
    }

    // The old-name half of a move whose new-name half did not come: the entry left the tree.
    void flushPending()
    {
        if (!pending)
            return;
        if (pending->isDir)
            dropFolder(pending->name);
        else
            files.erase(pending->name);
        if (wants(pending->isDir))
            report(DirAction::Removed, pending->name);
        pending.reset();
    }

    // Reports the writes of a file now, or holds them for the end of the span after its last report.
    void reportWrites(const std::string& name, OpenFile& file, Clock::time_point now)
    {
        if (file.reported != Clock::time_point{} && now - file.reported < kWriteJoin) {
            file.held = true;
            return;
        }
        file.held = false;
        file.reported = now;
        report(DirAction::Modified, name);
    }

    // Writes held past their span are reported, and files that no writer holds are forgotten once their span is
    // over; returns the end of the earliest span that still holds writes.
    std::optional<Clock::time_point> flushHeldWrites(Clock::time_point now)
    {
        std::optional<Clock::time_point> next;
        for (auto it = files.begin(); it != files.end();) {
            auto current = it++;
            OpenFile& file = current->second;
            const auto due = file.reported + kWriteJoin;
            if (!file.held) {
                if (!file.written && due <= now)
                    files.erase(current);
            } else if (due <= now) {
                file.held = false;
                file.reported = now;
                report(DirAction::Modified, current->first);
            } else if (!next || due < *next) {
                next = due;
            }
        }
        return next;
    }

    // One write, or a writer's close, of a file (not a folder).
    void handleFileIo(uint32_t mask, const std::string& name, Clock::time_point now)
    {
        OpenFile& file = files[name];
        if (mask & IN_MODIFY) {
            // Held until a writer closes it. (A truncation by name, with no descriptor, counts the same: the
            // file's next save ends it.)
            file.written = true;
            if (filter.contents)
                reportWrites(name, file, now);
        }
        if (mask & IN_CLOSE_WRITE) {
            // The writer closed the file: writes still held are reported now, with the close. A close right behind
            // a report with nothing written since joins that report (one quick save, one change).
            file.written = false;
            const bool joined = !file.held && file.reported != Clock::time_point{} && now - file.reported < kWriteJoin;
            file.held = false;
            if (!joined) {
                file.reported = now;
                if (filter.contents)
                    report(DirAction::Modified, name);
            }
        }
    }

    void fail(int error, std::deque<DirWatchEvent>& events)
    {
        if (failed)
            return;
        failed = true;
        pending.reset();
        files.clear();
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
            flushPending();
            // Opens and closes were lost too: what is open now is unknown.
            files.clear();
            if (!batch.empty()) {
                events.push_back(DirWatchEvent{DirWatchEvent::Kind::Changes, key, std::move(batch), 0});
                batch.clear();
            }
            events.push_back(DirWatchEvent{DirWatchEvent::Kind::Overflow, key, {}, 0});
            return;
        }
        // A pending old name that is not answered by this event left the tree; settle it first, since it may
        // take watches away (a folder moved out). Writes and closes of other processes may come between the two
        // halves of a move: they change no name.
        constexpr uint32_t kFileIo = IN_MODIFY | IN_CLOSE_WRITE;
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

        if (ev.mask & IN_CREATE) {
            if (wants(isDir))
                report(DirAction::Added, name);
            if (isDir && subtree)
                addFolder(name, true);
        } else if (ev.mask & IN_DELETE) {
            if (!isDir)
                files.erase(name);
            if (wants(isDir))
                report(DirAction::Removed, name);
        } else if (ev.mask & IN_MOVED_FROM) {
            pending = PendingMove{ev.cookie, name, isDir, Clock::now()};
        } else if (ev.mask & IN_MOVED_TO) {
            if (pending) {
                if (wants(isDir))
                    report(DirAction::Renamed, pending->name, name);
                if (isDir) {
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
            }
        } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            if (!isDir)
                handleFileIo(ev.mask, name, Clock::now());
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
    readSize = std::max(readSize, sizeof(inotify_event) + NAME_MAX + 1);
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

bool DirWatchPort::readTree(Tree& tree)
{
    std::vector<char> buffer(m_readSize);
    bool any = false;
    for (;;) {
        const ssize_t n = read(tree.fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        any = true;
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
    }
    if (!tree.batch.empty()) {
        m_events.push_back(DirWatchEvent{DirWatchEvent::Kind::Changes, tree.key, std::move(tree.batch), 0});
        tree.batch.clear();
    }
    return any;
}

std::optional<std::chrono::steady_clock::time_point> DirWatchPort::flushDue()
{
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [key, tree] : m_trees) {
        if (tree->pending) {
            const auto due = tree->pending->since + kMovePairWindow;
            if (due <= now)
                tree->flushPending();
            else
                next = next ? std::min(*next, due) : due;
        }
        if (!tree->failed) {
            if (const auto due = tree->flushHeldWrites(now))
                next = next ? std::min(*next, *due) : *due;
        }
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
    Tree& tree = *it->second;
    // What the system has told and nobody has read yet counts: a write made just before this question is known.
    if (readTree(tree)) {
        // The waiting thread takes what was read, and the writes held meanwhile, from here on.
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }
    const std::string& wanted = name;
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
    for (const auto& [fileName, file] : tree.files) {
        if (!file.written || fileName.size() != wanted.size())
            continue;
        if (std::equal(fileName.begin(), fileName.end(), wanted.begin(),
                       [&](char a, char b) { return lower(a) == lower(b); }))
            return true;
    }
    return false;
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
            // Moves that wait for their second half and writes held for their span end in time.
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
