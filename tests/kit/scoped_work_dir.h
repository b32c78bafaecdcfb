// A fresh temporary folder made the working folder for the life of the
// object; the old working folder is restored and the temporary one removed
// afterwards. For code that uses paths relative to the working folder.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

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
