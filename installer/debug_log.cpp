/*
 * Appends one timestamped, level-tagged line per call to a named file or, when no name is given,
 * to a file named for the local day. CDebugLog::Log drops messages above its level, serialises
 * callers on its mutex and hands its variable arguments to logprintf. logprintf reads the time
 * through a replaceable pointer. When the file cannot be opened, the line and the error text go to
 * stderr and the call returns false.
 */
#include "installer/debug_log.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "installer/install_helpers.h"
#include "platform/paths.h"

// Replaceable clock, so a caller can fix both the stamp and the day's file name.
std::time_t (*g_pfnDebugLogNow)() = [] { return std::time(nullptr); };

namespace {

const char* LevelTag(int nLevel)
{
    switch (nLevel) {
    case 1:
        return "[ERROR]   ";
    case 2:
        return "[WARNING] ";
    case 3:
        return "[INFO]    ";
    default:
        // Levels zero or below tag as fatal, four and above as debug.
        return nLevel <= 0 ? "[FATAL]   " : "[DEBUG]   ";
    }
}


} // namespace

bool logprintf(const char* szFile, const char* szFormat, va_list args, int nLevel)
{
    const std::time_t now = g_pfnDebugLogNow();
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const char* tag = LevelTag(nLevel);

    std::string file;
    if (szFile && *szFile) {
        file = szFile;
    } else {
        char day[16];
        std::strftime(day, sizeof day, "%Y%m%d", &tm);
        // A null or empty name gives a relative name such as YYYYMMDD.log, so the file lands in
        // the current directory.
        file = std::string(day) + ".log";
    }
    const std::string text = FormatVarArgs(szFormat, args);

    FILE* out = std::fopen(file.c_str(), "ab+");
    if (!out) {
        const int err = errno;
        const std::string report = std::string(stamp) + " " + tag + " " + text + "logprintf error : fopen " + file +
                                   " error : " + platform::errorText(err) + "\n";
        std::fputs(report.c_str(), stderr);
        return false;
    }
    // No newline is added here, so the formatted text must carry its own.
    const std::string line = std::string(stamp) + " " + tag + text;
    // one write per line, so that lines of several writers do not interleave
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
    return true;
}

bool CDebugLog::Log(int nLevel, const char* szFile, const char* szFormat, ...)
{
    // Checked before taking the lock, so a filtered message costs no locking and returns false.
    if (nLevel > m_nLevel)
        return false;
    std::lock_guard<std::mutex> lock(m_cs);
    va_list args;
    va_start(args, szFormat);
    const bool ok = logprintf(szFile, szFormat, args, nLevel);
    va_end(args);
    return ok;
}
