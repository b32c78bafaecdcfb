/*
 * Appends timestamped, level-tagged text lines to log files that each caller names. log drops
 * lines above m_level, takes the mutex kept for that file name in m_fileMutexes, and lets
 * logprintf format the line and append it. hexdump turns bytes into a hex text line and sends it
 * through log. m_fileLock guards both the mutex map and m_logFile, which setLogFile records and
 * getLogFile reports but log itself does not read.
 */
#include "kit/loger.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "kit/string_utils.h"
#include "platform/paths.h"

namespace {

struct LocalTime {
    std::tm tm{};
    int millis = 0;
};

LocalTime now() {
    LocalTime t;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &t.tm);
    // Nanoseconds cut to whole milliseconds, 0 to 999.
    t.millis = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

std::string dateFileName(const std::tm& tm) {
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections; the name has the form
    // yyyymmdd.log.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

const char* levelTag(int level) {
    static const char* const tags[] = {"[C] ", "[E] ", "[W] ", "[I] ", "[D] ", "[V] "};
    // Levels 0 to 5 pick C, E, W, I, D, V; any other level, negative ones too, gets the verbose
    // tag.
    return (level >= 0 && level <= 5) ? tags[level] : "[V] ";
}

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // The first vsnprintf consumes its va_list, so it works on a copy and args stays usable for a
    // second pass: a 700-byte result overflows the 512-byte buffer, n is 700, and a 701-byte
    // vector is formatted again.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried; partial writes advance done until every
            // byte is out.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

const char kLogFolder[] = "./Log/";

}  // namespace

Loger& Loger::getInstance() {
    static Loger instance;
    return instance;
}

Loger::Loger() : m_level(5) {
    setLogFile((kLogFolder + dateFileName(now().tm)).c_str());
}

Loger::~Loger() = default;

void Loger::setLogFile(const char* path) {
    std::string p = path ? path : "";
    std::string parent = getParentDir(p);
    if (!parent.empty()) createDirectories(parent);
    std::unique_lock lock(m_fileLock);
    m_logFile = p;
    // Registering the path's mutex now lets later log calls find it under the shared lock.
    if (m_fileMutexes.find(p) == m_fileMutexes.end()) m_fileMutexes.emplace(p, std::make_shared<std::mutex>());
}

std::string Loger::getLogFile() const {
    std::shared_lock lock(m_fileLock);
    return m_logFile;
}

bool Loger::log(int level, const char* file, const char* fmt, ...) {
    // Filtered before any formatting or locking; with the default level 5, every level from 0 to 5
    // passes.
    if (level > m_level) return false;
    std::shared_ptr<std::mutex> fileMutex = getFileMutex(file);
    va_list args;
    va_start(args, fmt);
    {
        std::lock_guard lock(*fileMutex);
        logprintf(file, fmt, args, level);
    }
    va_end(args);
    return true;
}

void Loger::hexdump(int level, const char* file, const unsigned char* data, int len, const char* tag) {
    if (data == nullptr || len <= 0) return;
    std::string hex;
    hex.reserve(static_cast<size_t>(len) * 3);
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0x0F];
        hex += ' ';
    }
    if (tag) {
        std::string fixed(tag);
        // resize pads short tags with blanks and cuts longer ones to 14 characters, so "RX" prints
        // as "[RX            ]".
        fixed.resize(14, ' ');
        log(level, file, "[%s]%s:%s\n", fixed.c_str(), "Loger::hexdump", hex.c_str());
    } else {
        log(level, file, "%s:%s\n", "Loger::hexdump", hex.c_str());
    }
}

std::string Loger::getPortLogFile(int port) {
    std::tm tm = now().tm;
    char buf[64];
    std::snprintf(buf, sizeof buf, "COM%d_%04d%02d%02d.log", port, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return kLogFolder + std::string(buf);
}

std::string Loger::getSystemErrorText(uint32_t code) {
    if (code > static_cast<uint32_t>(INT32_MAX)) return {};
    return platform::errorText(static_cast<int>(code));
}

bool Loger::logprintf(const char* file, const char* fmt, va_list args, int level) {
    LocalTime t = now();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%03d", t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour,
                  t.tm.tm_min, t.tm.tm_sec, t.millis);
    const char* tag = levelTag(level);
    // Without a file name, the line goes to a date-named file in the working folder, not in
    // ./Log/.
    const std::string target = (file && *file) ? std::string(file) : dateFileName(t.tm);
    const std::string text = vformat(fmt, args);

    // The whole line goes to the file in one write on an append descriptor, so lines of
    // writers that name the file differently never mix inside a line.
    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        writeAll(fd, std::string(stamp) + " " + tag + text);
        ::close(fd);
        return true;
    }
    // errno is saved before the string building below can change it.
    int err = errno;
    std::string fallback = std::string(stamp) + " " + tag + " " + text + "logprintf error : fopen " + target +
                           " error : " + utf8Cut(platform::errorText(err), 1023) + "\n";
    std::fwrite(fallback.data(), 1, fallback.size(), stderr);
    std::fflush(stderr);
    return false;
}

std::shared_ptr<std::mutex> Loger::getFileMutex(const char* path) {
    const std::string p = path ? path : "";
    {
        std::shared_lock lock(m_fileLock);
        auto it = m_fileMutexes.find(p);
        if (it != m_fileMutexes.end()) return it->second;
    }
    // Another thread may have added the path between dropping the shared lock and taking the
    // exclusive one, hence the second lookup.
    std::unique_lock lock(m_fileLock);
    auto it = m_fileMutexes.find(p);
    if (it != m_fileMutexes.end()) return it->second;
    it = m_fileMutexes.emplace(p, std::make_shared<std::mutex>()).first;
    std::string parent = getParentDir(p);
    if (!p.empty() && !parent.empty()) createDirectories(parent);
    return it->second;
}
