#pragma once
// Temporary folders and file operations for the watcher tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace watchtest {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pos_watch_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Creates (or truncates) the file and writes text into it: one created and one written-and-closed change.
inline void writeFile(const std::string& path, const std::string& text = "data")
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void renamePath(const std::string& from, const std::string& to)
{
    ASSERT_EQ(0, std::rename(from.c_str(), to.c_str())) << from << " -> " << to;
}

inline void removePath(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    ASSERT_FALSE(ec) << path;
}

inline void makeFolder(const std::string& path)
{
    std::filesystem::create_directories(path);
}

}  // namespace watchtest
