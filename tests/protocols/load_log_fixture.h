#pragma once
// Fixture for the image and key loader tests: each test runs in a fresh temporary working folder,
// where the loaders write "LoadFile.log", with the log closed at start and end.

#include "protocols/fw_loader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/kit/scoped_work_dir.h"

class LoadFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CloseLoadLog();
        ASSERT_FALSE(m_dir.empty());
    }

    void TearDown() override { CloseLoadLog(); }

    static void writeFile(const std::string& name, const std::string& text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }

    static void writeFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    static std::string readFile(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The lines of "LoadFile.log" with their time stamps ("YYYY-MM-DD hh:mm:ss.mmm ") checked and cut off.
    static std::vector<std::string> logLines()
    {
        std::vector<std::string> lines;
        std::ifstream in("LoadFile.log");
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(isTimeStamp(line)) << line;
            lines.push_back(line.size() > 24 ? line.substr(24) : std::string());
        }
        return lines;
    }

    ScopedWorkDir m_work{"pos_loader"};
    const std::filesystem::path m_dir = m_work.path();

private:
    static bool isTimeStamp(const std::string& line)
    {
        const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
        if (line.size() < shape.size())
            return false;
        for (size_t i = 0; i < shape.size(); ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (shape[i] == 'd' ? !digit : line[i] != shape[i])
                return false;
        }
        return true;
    }
};
