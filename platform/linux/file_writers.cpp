#include "platform/file_writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

namespace platform {

namespace {

std::atomic<bool> g_unknownForTests{false};
std::atomic<bool> g_hookSet{false};
std::mutex g_hookMutex;  // guards g_hook
std::function<void(int)> g_hook;

void runLeaseHook(int fd)
{
    if (!g_hookSet.load(std::memory_order_acquire))
        return;
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook)
        hook(fd);
}

// Releases the probe's lease on every way out of it. Closing the descriptor is not enough: a process forked
// meanwhile shares the open file, and with it the lease, until it closes its copy.
class LeaseRelease {
public:
    explicit LeaseRelease(int fd) : m_fd(fd) {}
    ~LeaseRelease() { ::fcntl(m_fd, F_SETLEASE, F_UNLCK); }
    LeaseRelease(const LeaseRelease&) = delete;
    LeaseRelease& operator=(const LeaseRelease&) = delete;

private:
    const int m_fd;
};

// Gives a caller's descriptor back its lease signal.
class SignalRestore {
public:
    SignalRestore(int fd, int signal) : m_fd(fd), m_signal(signal) {}
    ~SignalRestore() { ::fcntl(m_fd, F_SETSIG, m_signal); }
    SignalRestore(const SignalRestore&) = delete;
    SignalRestore& operator=(const SignalRestore&) = delete;

private:
    const int m_fd;
    const int m_signal;
};

// Takes a read lease on fd and releases it at once.
FileWriters probe(int fd)
{
    // A writer that opens the file while the lease is held makes the kernel signal this process: SIGIO unless the
    // descriptor names another signal, and SIGIO ends a process that does not handle it. SIGURG is ignored unless
    // the process handles it. Without it, no lease.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return FileWriters::Unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        // EAGAIN (EWOULDBLOCK is the same number here) has two causes for a read lease: a descriptor of the file
        // is open for writing, or another holder's lease is being broken because a writer is opening the file.
        // Either way a writer holds it or is taking it. Every other refusal (EACCES: neither owner nor CAP_LEASE;
        // EINVAL: not a regular file, or a file system or system without leases; ENOLCK, ENOMEM) says nothing
        // about writers.
        return errno == EAGAIN ? FileWriters::Held : FileWriters::Unknown;
    }
    LeaseRelease release(fd);
    runLeaseHook(fd);
    // A writer that began to open the file while the lease was held has broken it: the lease then reads as the
    // kind it is to become (none), and the writer's open goes on as soon as it is released.
    switch (::fcntl(fd, F_GETLEASE)) {
    case F_RDLCK:
        return FileWriters::None;
    case F_UNLCK:
        return FileWriters::Held;
    default:
        return FileWriters::Unknown;
    }
}

}  // namespace

FileWriters fileWritersOf(int fd)
{
    if (g_unknownForTests.load(std::memory_order_relaxed))
        return FileWriters::Unknown;
    // The probe would change a lease of the descriptor's own and then release it.
    if (::fcntl(fd, F_GETLEASE) != F_UNLCK)
        return FileWriters::Unknown;
    const int signal = ::fcntl(fd, F_GETSIG);
    if (signal < 0)
        return FileWriters::Unknown;
    SignalRestore restore(fd, signal);
    return probe(fd);
}

FileWriters fileWriters(const std::string& path)
{
    if (g_unknownForTests.load(std::memory_order_relaxed))
        return FileWriters::Unknown;
    // Without O_NONBLOCK the open would wait for a writer of a fifo, or for another holder to give up its write
    // lease (up to the system's lease break time).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return FileWriters::Unknown;
    const FileWriters answer = probe(fd);
    ::close(fd);
    return answer;
}

void setFileWritersUnknownForTests(bool unknown)
{
    g_unknownForTests.store(unknown, std::memory_order_relaxed);
}

void setFileWritersLeaseHookForTests(std::function<void(int fd)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hookSet.store(static_cast<bool>(hook), std::memory_order_release);
    g_hook = std::move(hook);
}

}  // namespace platform
