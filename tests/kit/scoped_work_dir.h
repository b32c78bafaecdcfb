// Temporary folders for tests: ScopedTempDir is a fresh folder removed with all it holds at the end;
// ScopedWorkDir also makes it the working folder for the life of the object (for code that uses paths relative
// to the working folder) and restores the old one afterwards; ScopedLogDir is a ScopedWorkDir with the station
// log in ./Log/station.log.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/loger.h"

// The whole content of a file (empty when it cannot be read).
inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder "<name>_XXXXXX" below the system's temporary folder. path() is empty when it could not be
// made (the test has failed then).
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& name) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (name + "_XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << tmpl;
            return;
        }
        m_dir = tmpl;
    }
    ~ScopedTempDir() {
        if (m_dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

class ScopedWorkDir {
public:
    explicit ScopedWorkDir(const std::string& name) : m_dir(name) {
        if (m_dir.path().empty()) return;
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
    }
    // The old working folder comes back before the folder goes.
    ~ScopedWorkDir() {
        if (!m_oldCwd.empty()) std::filesystem::current_path(m_oldCwd);
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::filesystem::path& path() const { return m_dir.path(); }

private:
    ScopedTempDir m_dir;
    std::filesystem::path m_oldCwd;
};

// For tests that read what the code under test logs. Declare it before the objects that may log, so it
// outlives them.
class ScopedLogDir {
public:
    explicit ScopedLogDir(const std::string& name) : m_work(name) {
        if (!m_work.path().empty()) std::filesystem::create_directories("Log");
        Loger::getInstance().setLogFile("./Log/station.log");
    }

    const std::filesystem::path& path() const { return m_work.path(); }
    static std::string stationLog() { return readWholeFile("./Log/station.log"); }

private:
    ScopedWorkDir m_work;
};
