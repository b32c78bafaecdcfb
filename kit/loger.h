// Process-wide text logger.
//
// Every line is "MM-DD hh:mm:ss.mmm " + level tag ("[C] ".."[V] ") + the caller's text, appended
// to a log file (opened, written with one write(), closed per line). The default file is
// "./Log/<YYYYMMDD>.log" (date of the first use); raw port traffic goes to getPortLogFile(n).
// Writers are serialised per log-file path text.
//
// Logging to the default file:
//     POS_LOG(LOG_INFO, "[COM%d] %s %d open\n", port, "CDownloadThread::OnDownLoad", 1);
// which is short for
//     Loger::getInstance().log(LOG_INFO, Loger::getInstance().getLogFile().c_str(), "...", ...);
// Formats are checked by the compiler (printf attribute): external text (device names, paths,
// file contents) is always passed through "%s", never as the format.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

enum LogLevel {
    LOG_CRITICAL = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_VERBOSE = 5,
};

class Loger {
public:
    static Loger& getInstance();

    // Creates the parent folder chain, makes path the default file and registers its mutex.
    void setLogFile(const char* path);
    std::string getLogFile() const;

    // One line to file (null or empty: "<YYYYMMDD>.log" in the working folder). False, with
    // nothing written, when level is above the threshold (5); true otherwise, also when the
    // file cannot be opened (the line then goes to stderr with an error line).
    bool log(int level, const char* file, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    // One line with the bytes as "%02X " each; tag padded or cut to 14 characters.
    // Nothing for null data or len <= 0.
    void hexdump(int level, const char* file, const unsigned char* data, int len, const char* tag);

    // "./Log/COM<port>_<YYYYMMDD>.log" with the date of this call.
    static std::string getPortLogFile(int port);
    // The system's text for an error number (errno), no line end; empty when there is none.
    static std::string getSystemErrorText(uint32_t code);

    virtual ~Loger();

    Loger(const Loger&) = delete;
    Loger& operator=(const Loger&) = delete;

private:
    Loger();

    static bool logprintf(const char* file, const char* fmt, va_list args, int level)
        __attribute__((format(printf, 2, 0)));
    std::shared_ptr<std::mutex> getFileMutex(const char* path);

    int m_level;
    std::string m_logFile;
    mutable std::shared_mutex m_fileLock;  // guards m_fileMutexes and m_logFile
    std::map<std::string, std::shared_ptr<std::mutex>> m_fileMutexes;

    friend class LogerTestAccess;
};

// Log one line to the default log file.
#define POS_LOG(level, fmt, ...) \
    Loger::getInstance().log((level), Loger::getInstance().getLogFile().c_str(), fmt __VA_OPT__(, ) __VA_ARGS__)
