// A fresh temporary folder made the working folder for the life of the
// object; the old working folder is restored and the temporary one removed
// afterwards. For code that uses paths relative to the working folder.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/loger.h"

class ScopedWorkDir {
public:
    explicit ScopedWorkDir(const std::string& name) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (name + "_XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << tmpl;
            return;
        }
        m_dir = tmpl;
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
    }
    ~ScopedWorkDir() {
        if (m_dir.empty()) return;
        std::filesystem::current_path(m_oldCwd);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::filesystem::path& path() const { return m_dir; }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_oldCwd;
};

// A fresh working folder with a Log folder in it, the station log pointed at ./Log/station.log, for tests that
// read what the code under test logs. Declare it before the objects that may log, so it outlives them.
class ScopedLogDir {
public:
    explicit ScopedLogDir(const std::string& name) : m_work(name) {
        std::filesystem::create_directories("Log");
        Loger::getInstance().setLogFile("./Log/station.log");
    }

    // The whole text of a file (empty when it cannot be read).
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string stationLog() { return readText("./Log/station.log"); }

private:
    ScopedWorkDir m_work;
};
