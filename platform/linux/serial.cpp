#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/ports.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closing: the margin on top of the line time of the queued output, and the step of the wait for it.
constexpr int kCloseMarginMs = 100;
constexpr int kCloseStepMs = 5;

std::optional<speed_t> speedFor(uint32_t baud)
{
    struct Rate { uint32_t baud; speed_t speed; };
    static constexpr Rate rates[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300}, {600, B600},
        {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
        {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate& r : rates)
        if (r.baud == baud)
            return r.speed;
    return std::nullopt;
}

// Milliseconds left until `deadline` (none: -1, wait without limit), never negative.
int msLeft(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<Clock::time_point> totalDeadline(uint32_t multiplier, uint32_t constant, uint32_t len,
                                               Clock::time_point start)
{
    const uint64_t total = static_cast<uint64_t>(multiplier) * len + constant;
    if (multiplier == 0 && constant == 0)
        return std::nullopt;
    return start + std::chrono::milliseconds(total);
}

// Waits until fd is ready for `events` or `timeoutMs` passes (-1: no limit). 0 when ready or timed out
// (`ready` says which), else errno.
int waitFor(int fd, short events, int timeoutMs, bool& ready)
{
    ready = false;
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, timeoutMs);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A hang-up or error counts as ready: the next read or write reports what happened.
        ready = rc > 0;
        return 0;
    }
}

}  // namespace

SerialPort::~SerialPort() { close(); }

int SerialPort::open(int com)
{
    close();
    const std::string path = comDevicePath(com);
    if (path.empty())
        return ENOENT;
    return openPath(path);
}

int SerialPort::openPath(const std::string& path)
{
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    // No sharing: TIOCEXCL keeps other opens out, and the lock also holds against privileged openers.
    if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK)
            err = EBUSY;
        ::close(fd);
        return err;
    }
    m_fd = fd;
    m_path = path;
    m_timeouts = SerialTimeouts{};
    return 0;
}

int SerialPort::configure(uint32_t baud)
{
    if (m_fd < 0)
        return EBADF;
    const auto speed = speedFor(baud);
    if (!speed)
        return EINVAL;
    termios tio{};
    if (::tcgetattr(m_fd, &tio) != 0)
        return errno;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With O_NONBLOCK, VMIN 1 makes "nothing yet" EAGAIN, so a read of 0 bytes means the device is gone.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
        return errno;
    if (::tcsetattr(m_fd, TCSANOW, &tio) != 0)
        return errno;
    m_baud = baud;
    return 0;
}

int SerialPort::setTimeouts(const SerialTimeouts& timeouts)
{
    if (m_fd < 0)
        return EBADF;
    m_timeouts = timeouts;
    return 0;
}

int SerialPort::read(uint8_t* buf, uint32_t len, uint32_t& done)
{
    done = 0;
    if (m_fd < 0)
        return EBADF;
    if (len == 0)
        return 0;
    const SerialTimeouts& t = m_timeouts;
    const auto start = Clock::now();
    const bool immediate =
        t.ReadIntervalTimeout == SERIAL_MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool anyByte = t.ReadIntervalTimeout == SERIAL_MAXDWORD && t.ReadTotalTimeoutMultiplier == SERIAL_MAXDWORD &&
                         t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < SERIAL_MAXDWORD;
    std::optional<Clock::time_point> deadline;
    if (anyByte)
        deadline = start + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
    else if (!immediate)
        deadline = totalDeadline(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, len, start);
    const bool useInterval = !immediate && !anyByte && t.ReadIntervalTimeout != 0 &&
                             t.ReadIntervalTimeout != SERIAL_MAXDWORD;

    std::optional<Clock::time_point> gapDeadline;
    for (;;) {
        const ssize_t n = ::read(m_fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            if (done == len || anyByte)
                return 0;
            if (useInterval)
                gapDeadline = Clock::now() + std::chrono::milliseconds(t.ReadIntervalTimeout);
            continue;
        }
        if (n == 0)
            return EIO;  // hung up: the device is gone
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return errno;
        if (immediate)
            return 0;
        int wait = msLeft(deadline);
        if (gapDeadline) {
            const int gap = msLeft(gapDeadline);
            wait = wait < 0 ? gap : std::min(wait, gap);
        }
        if (wait == 0)
            return 0;
        bool ready = false;
        if (const int err = waitFor(m_fd, POLLIN, wait, ready))
            return err;
    }
}

int SerialPort::readWait(uint8_t* buf, uint32_t len, uint32_t waitMs, uint32_t& done)
{
    done = 0;
    if (m_fd < 0)
        return EBADF;
    if (len == 0)
        return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const ssize_t n = ::read(m_fd, buf, len);
        if (n > 0) {
            done = static_cast<uint32_t>(n);
            return 0;
        }
        if (n == 0)
            return EIO;  // hung up: the device is gone
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return errno;
        const int wait = msLeft(deadline);
        if (wait == 0)
            return 0;
        bool ready = false;
        if (const int err = waitFor(m_fd, POLLIN, wait, ready))
            return err;
    }
}

int SerialPort::write(const uint8_t* buf, uint32_t len, uint32_t& done)
{
    done = 0;
    if (m_fd < 0)
        return EBADF;
    const auto deadline = totalDeadline(m_timeouts.WriteTotalTimeoutMultiplier,
                                        m_timeouts.WriteTotalTimeoutConstant, len, Clock::now());
    while (done < len) {
        const ssize_t n = ::write(m_fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return errno;
        const int wait = msLeft(deadline);
        if (wait == 0)
            return 0;  // timed out: `done` tells how far it got
        bool ready = false;
        if (const int err = waitFor(m_fd, POLLOUT, wait, ready))
            return err;
    }
    return 0;
}

int SerialPort::pending() const
{
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0)
        return -1;
    return n;
}

int SerialPort::setDtr(bool on)
{
    if (m_fd < 0)
        return EBADF;
    int bits = TIOCM_DTR;
    if (::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0)
        return 0;
    // A device without modem lines (a pty) has no DTR to change.
    if (errno == ENOTTY || errno == EINVAL)
        return 0;
    return errno;
}

int SerialPort::close()
{
    if (m_fd < 0)
        return 0;
    // The bytes written last (a reset request, a last command) must leave before the port goes. Wait while the
    // output queue drains, for no longer than its bytes need at the line's speed plus a margin: unsent output to
    // a device that stopped reading would otherwise hold close() for up to the tty's closing wait. Only what is
    // still queued then is dropped; an empty queue is never flushed (on a pty that would drop bytes the far end
    // has not read yet).
    int queued = 0;
    if (::ioctl(m_fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        const uint64_t baud = m_baud ? m_baud : 9600;
        const auto needed = std::chrono::milliseconds(static_cast<uint64_t>(queued) * 10 * 1000 / baud + kCloseMarginMs);
        const auto deadline = Clock::now() + needed;
        while (queued > 0 && Clock::now() < deadline) {
            const int wait = std::min(msLeft(deadline), kCloseStepMs);
            ::poll(nullptr, 0, wait);
            if (::ioctl(m_fd, TIOCOUTQ, &queued) != 0)
                break;
        }
        if (queued > 0)
            ::tcflush(m_fd, TCOFLUSH);
    }
    ::ioctl(m_fd, TIOCNXCL);
    const int rc = ::close(m_fd);
    m_fd = -1;
    m_baud = 0;
    m_path.clear();
    return rc == 0 ? 0 : errno;
}

}  // namespace platform
