#include "platform/file_writers.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/file_stamp.h"

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A pipe whose ends close themselves.
struct Pipe {
    Pipe()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = -1;
    }
    void closeWrite()
    {
        if (writeEnd >= 0)
            ::close(writeEnd);
        writeEnd = -1;
    }
    // One byte, or nothing when none came within timeout (or the other end closed).
    std::optional<char> readByte(std::chrono::milliseconds timeout) const
    {
        pollfd p{readEnd, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || ::read(readEnd, &c, 1) != 1)
            return std::nullopt;
        return c;
    }
    int readEnd = -1;
    int writeEnd = -1;
};

// A forked child that runs body and ends; it is killed if it still runs when this goes out of scope.
class Child {
public:
    explicit Child(const std::function<void()>& body)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            body();
            ::_exit(0);
        }
        EXPECT_GT(m_pid, 0);
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The child's wait status once it ended.
    int wait()
    {
        int status = -1;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
            m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
};

// The answer of ask in a forked child; nothing when the child gave none within 5 s (its question blocked, or it
// ended before it asked).
std::optional<FileWriters> AskInChild(const std::function<FileWriters()>& ask)
{
    Pipe answer;
    Child child([&] {
        const char c = static_cast<char>(ask());
        if (::write(answer.writeEnd, &c, 1) != 1)
            ::_exit(1);
    });
    answer.closeWrite();
    const auto c = answer.readByte(5s);
    if (!c)
        return std::nullopt;
    return static_cast<FileWriters>(*c);
}

// True once condition holds; false after timeout.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const char* Name(FileWriters answer)
{
    switch (answer) {
    case FileWriters::None:
        return "None";
    case FileWriters::Held:
        return "Held";
    case FileWriters::Unknown:
        return "Unknown";
    }
    return "?";
}

}  // namespace

namespace platform {
void PrintTo(FileWriters answer, std::ostream* out) { *out << Name(answer); }
}  // namespace platform

namespace {

// A folder of its own with one small image file in it.
class FileWritersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pos_file_writers_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_folder = tmpl;
        m_file = m_folder / "image.bin";
        std::ofstream(m_file, std::ios::binary) << kContent;
    }
    void TearDown() override
    {
        setFileWritersUnknownForTests(false);
        setFileWritersLeaseHookForTests({});
        fs::remove_all(m_folder);
    }

    int openFile(int flags) const { return ::open(m_file.c_str(), flags | O_CLOEXEC); }

    static constexpr const char* kContent = "image bytes";
    fs::path m_folder;
    fs::path m_file;
};

TEST_F(FileWritersTest, AnswersByWhoHoldsTheFileOpen)
{
    struct Case {
        const char* holder;
        int flags;    // how the holder opens the file; -1: nobody does
        bool mapped;  // the holder maps the file shared and writable, then closes its descriptor
        FileWriters expected;
    };
    const Case cases[] = {
        {"nobody", -1, false, FileWriters::None},
        {"a reader", O_RDONLY, false, FileWriters::None},
        {"a writer that has not written", O_WRONLY, false, FileWriters::Held},
        {"a reader and writer", O_RDWR, false, FileWriters::Held},
        {"a writer that truncated it", O_WRONLY | O_TRUNC, false, FileWriters::Held},
        {"a shared writable mapping, its descriptor closed", O_RDWR, true, FileWriters::Held},
    };
    // The caller's descriptor of fileWritersOf: read-only, open throughout.
    const Fd asker(openFile(O_RDONLY));
    ASSERT_GE(asker.get(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        std::ofstream(m_file, std::ios::binary | std::ios::trunc) << kContent;
        Fd holder(c.flags < 0 ? -1 : openFile(c.flags));
        void* mapping = MAP_FAILED;
        if (c.flags >= 0) {
            ASSERT_GE(holder.get(), 0);
        }
        if (c.mapped) {
            mapping = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, holder.get(), 0);
            ASSERT_NE(mapping, MAP_FAILED);
            holder.reset();
        }
        EXPECT_EQ(fileWriters(m_file), c.expected);
        EXPECT_EQ(fileWritersOf(asker.get()), c.expected);
        // Once the holder let go, nobody writes it.
        holder.reset();
        if (mapping != MAP_FAILED)
            ::munmap(mapping, 4);
        EXPECT_EQ(fileWriters(m_file), FileWriters::None);
        EXPECT_EQ(fileWritersOf(asker.get()), FileWriters::None);
    }
}

TEST_F(FileWritersTest, AWriterInAnotherProcessHoldsTheFile)
{
    Pipe ready, release;
    const std::string path = m_file;
    Child writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        const char c = fd >= 0 ? 'o' : 'e';
        if (::write(ready.writeEnd, &c, 1) != 1)
            ::_exit(1);
        release.closeWrite();
        char ignored;
        (void)!::read(release.readEnd, &ignored, 1);  // returns when the test closes its end
    });
    ready.closeWrite();
    release.closeRead();
    ASSERT_EQ(ready.readByte(5s), 'o');
    EXPECT_EQ(fileWriters(m_file), FileWriters::Held);

    release.closeWrite();
    const int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(fileWriters(m_file), FileWriters::None);
}

TEST_F(FileWritersTest, TheProbeLeavesTheFileAndTheCallersDescriptorAsTheyWere)
{
    FileStamp before;
    ASSERT_TRUE(fileStamp(m_file, before));
    // What the probe's descriptor looks like while its lease is held.
    struct Seen {
        int accessMode = -1;
        int lease = -1;
        int signal = -1;
        bool closeOnExec = false;
    } seen;
    int hookRuns = 0;
    setFileWritersLeaseHookForTests([&](int fd) {
        ++hookRuns;
        seen.accessMode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
        seen.lease = ::fcntl(fd, F_GETLEASE);
        seen.signal = ::fcntl(fd, F_GETSIG);
        seen.closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    });

    EXPECT_EQ(fileWriters(m_file), FileWriters::None);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(seen.accessMode, O_RDONLY);
    EXPECT_EQ(seen.lease, F_RDLCK);
    EXPECT_EQ(seen.signal, SIGURG);
    EXPECT_TRUE(seen.closeOnExec);
    // No lease is left: a writer gets in at once (an open that would have to wait fails here with EWOULDBLOCK).
    EXPECT_GE(Fd(openFile(O_WRONLY | O_NONBLOCK)).get(), 0) << std::strerror(errno);

    // A caller's descriptor: the probe's lease comes and goes, and the descriptor's own signal comes back.
    const Fd asker(openFile(O_RDONLY));
    ASSERT_EQ(::fcntl(asker.get(), F_SETSIG, SIGUSR2), 0);
    seen = Seen{};
    EXPECT_EQ(fileWritersOf(asker.get()), FileWriters::None);
    EXPECT_EQ(seen.lease, F_RDLCK);
    EXPECT_EQ(seen.signal, SIGURG);
    EXPECT_EQ(::fcntl(asker.get(), F_GETLEASE), F_UNLCK);
    EXPECT_EQ(::fcntl(asker.get(), F_GETSIG), SIGUSR2);
    // Also when the question ends in an exception.
    setFileWritersLeaseHookForTests([](int) { throw std::runtime_error("hook"); });
    EXPECT_THROW(fileWritersOf(asker.get()), std::runtime_error);
    EXPECT_EQ(::fcntl(asker.get(), F_GETLEASE), F_UNLCK);
    EXPECT_EQ(::fcntl(asker.get(), F_GETSIG), SIGUSR2);

    FileStamp after;
    ASSERT_TRUE(fileStamp(m_file, after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadAll(m_file), kContent);
}

TEST_F(FileWritersTest, ADescriptorWithALeaseOfItsOwnKeepsItAndAnswersUnknown)
{
    const Fd asker(openFile(O_RDONLY));
    ASSERT_EQ(::fcntl(asker.get(), F_SETSIG, SIGURG), 0);
    ASSERT_EQ(::fcntl(asker.get(), F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
    int hookRuns = 0;
    setFileWritersLeaseHookForTests([&](int) { ++hookRuns; });

    EXPECT_EQ(fileWritersOf(asker.get()), FileWriters::Unknown);
    EXPECT_EQ(hookRuns, 0);
    EXPECT_EQ(::fcntl(asker.get(), F_GETLEASE), F_RDLCK);
    ::fcntl(asker.get(), F_SETLEASE, F_UNLCK);
}

TEST_F(FileWritersTest, WhatIsNoRegularFileOrCannotBeOpenedIsAnsweredAtOnce)
{
    const fs::path fifo = m_folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink(m_file, m_folder / "link");
    fs::create_symlink(m_folder / "gone", m_folder / "dangling");

    struct Case {
        const char* what;
        std::string path;
        FileWriters expected;
    };
    const Case cases[] = {
        {"a folder", m_folder, FileWriters::Unknown},
        {"a fifo without a writer", fifo, FileWriters::Unknown},
        {"a device", "/dev/null", FileWriters::Unknown},
        {"a path that does not exist", m_folder / "gone", FileWriters::Unknown},
        {"an empty path", "", FileWriters::Unknown},
        {"a link to a link that does not exist", m_folder / "dangling", FileWriters::Unknown},
        {"a link to the file", m_folder / "link", FileWriters::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In a child, so that a question that blocks fails the test in place of hanging it.
        EXPECT_EQ(AskInChild([&] { return fileWriters(c.path); }), c.expected);
    }
    EXPECT_EQ(fileWritersOf(-1), FileWriters::Unknown);

    // A terminal: a process without one that asks about it does not get it as its controlling terminal.
    int master = -1, slave = -1;
    char terminal[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, terminal, nullptr, nullptr), 0);
    const Fd masterEnd(master), slaveEnd(slave);
    EXPECT_EQ(AskInChild([&] {
                  ::setsid();
                  const FileWriters answer = fileWriters(terminal);
                  if (::open("/dev/tty", O_RDONLY) >= 0)
                      ::_exit(3);  // no answer: the test fails
                  return answer;
              }),
              FileWriters::Unknown);

    // A file under another holder's write lease (this test's): the question neither waits for the holder to give
    // it up nor answers for writers it cannot see.
    const Fd holder(openFile(O_RDONLY));
    ASSERT_EQ(::fcntl(holder.get(), F_SETSIG, SIGURG), 0);
    ASSERT_EQ(::fcntl(holder.get(), F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    EXPECT_EQ(AskInChild([&] { return fileWriters(m_file); }), FileWriters::Unknown);
    ::fcntl(holder.get(), F_SETLEASE, F_UNLCK);
}

TEST_F(FileWritersTest, AWriterThatOpensDuringTheProbeWaitsOnlyUntilItEnds)
{
    // The writer is forked while the lease is held, so it shares the probe's descriptor (as a process that another
    // thread starts at that moment would): closing that descriptor alone would not end the lease.
    Pipe opened;
    const std::string path = m_file;
    std::optional<Child> writer;
    bool breaking = false;
    setFileWritersLeaseHookForTests([&](int fd) {
        writer.emplace([&] {
            const int w = ::open(path.c_str(), O_WRONLY);  // waits in the kernel for the lease
            const char c = w >= 0 ? 'o' : 'e';
            if (::write(opened.writeEnd, &c, 1) != 1)
                ::_exit(1);
        });
        // The writer's open has reached the kernel once the lease reads as breaking (as the kind it is to become).
        breaking = WaitUntil([&] { return ::fcntl(fd, F_GETLEASE) == F_UNLCK; }, 10s);
    });

    const FileWriters answer = fileWriters(m_file);
    // The kernel would let the writer in after its lease break time (45 s by default); the probe's end does at once.
    const auto writerOpened = opened.readByte(5s);

    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(breaking) << "the writer's open did not break the lease";
    EXPECT_EQ(answer, FileWriters::Held);
    EXPECT_EQ(writerOpened, 'o');
    const int status = writer->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This process lives on without handling any signal: the kernel's notice was one whose default is to ignore.
    for (const int signal : {SIGIO, SIGURG}) {
        struct sigaction action {};
        ASSERT_EQ(::sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << strsignal(signal);
    }
}

TEST_F(FileWritersTest, AFileOfAnotherOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a file of another owner, and a process that drops to another user";
    // With CAP_LEASE the kernel answers for any owner's file.
    ASSERT_EQ(::chown(m_file.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(fileWriters(m_file), FileWriters::None);
    Fd writer(openFile(O_WRONLY));
    ASSERT_GE(writer.get(), 0);
    EXPECT_EQ(fileWriters(m_file), FileWriters::Held);

    // A process that is neither the owner nor holds CAP_LEASE is refused the lease, writer or not: Unknown.
    ASSERT_EQ(::chown(m_file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const auto askAsNobody = [&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(2);  // no answer: the test fails
        return fileWriters(m_file);
    };
    EXPECT_EQ(AskInChild(askAsNobody), FileWriters::Unknown) << "with a writer";
    writer.reset();
    EXPECT_EQ(AskInChild(askAsNobody), FileWriters::Unknown) << "without a writer";
}

TEST_F(FileWritersTest, TheUnknownSeamAnswersUnknownWithoutAskingTheKernel)
{
    int hookRuns = 0;
    setFileWritersLeaseHookForTests([&](int) { ++hookRuns; });
    const Fd asker(openFile(O_RDONLY));
    setFileWritersUnknownForTests(true);
    EXPECT_EQ(fileWriters(m_file), FileWriters::Unknown);
    EXPECT_EQ(fileWritersOf(asker.get()), FileWriters::Unknown);
    {
        const Fd writer(openFile(O_WRONLY));
        EXPECT_EQ(fileWriters(m_file), FileWriters::Unknown);
    }
    EXPECT_EQ(hookRuns, 0);

    setFileWritersUnknownForTests(false);
    EXPECT_EQ(fileWriters(m_file), FileWriters::None);
    EXPECT_EQ(hookRuns, 1);
}

}  // namespace
