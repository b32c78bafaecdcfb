#pragma once
// CDebugLog: the driver installer's own log, apart from the process-wide Loger.
//
// Every line is "<YYYY-MM-DD hh:mm:ss> <tag><text>" appended to the given file, or, with no file, to
// "<YYYYMMDD>.log" in the working folder (the date when the line is written). The file is opened, written
// and closed per line. Tags are 10 characters: "[FATAL]   ", "[ERROR]   ", "[WARNING] ", "[INFO]    " and
// "[DEBUG]   " for level 4 and above. A line is written when its level is at most the threshold (4 at
// construction). One object serialises its own lines; two objects on one file do not lock each other.

#include <cstdarg>
#include <ctime>
#include <mutex>

#include "installer/export.h"

// Writes one line (see above); false when the file cannot be opened, in which case the line and the line
// "logprintf error : fopen <file> error : <reason>" go to the standard error stream.
POS_EXPORT bool logprintf(const char* szFile, const char* szFormat, va_list args, int nLevel)
    __attribute__((format(printf, 2, 0)));

// The clock of the installer log's time stamps and day files; tests replace it.
POS_EXPORT extern std::time_t (*g_pfnDebugLogNow)();

class POS_EXPORT CDebugLog {
public:
    CDebugLog() = default;
    virtual ~CDebugLog() = default;
    CDebugLog(const CDebugLog& other) : m_nLevel(other.m_nLevel) {}
    CDebugLog& operator=(const CDebugLog& other)
    {
        m_nLevel = other.m_nLevel;
        return *this;
    }

    // Writes the line when nLevel <= the threshold; returns what logprintf returned, false when not written.
    bool Log(int nLevel, const char* szFile, const char* szFormat, ...) __attribute__((format(printf, 4, 5)));

    int GetLevel() const { return m_nLevel; }
    void SetLevel(int nLevel) { m_nLevel = nLevel; }

private:
    int m_nLevel = 4;
    std::mutex m_cs;
};
