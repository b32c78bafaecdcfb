#pragma once
// Helpers of the station tests: a working folder of the test's own (the image loader writes "LoadFile.log" and
// the logger "Log/" there), image files written as real files (Intel HEX through objcopy, raw bytes, key
// config files), a recording dialog presenter, and an empty item list before and after each test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kit/loger.h"
#include "platform/dialogs.h"
#include "protocols/fw_loader.h"
#include "protocols/rsa_key.h"
#include "station/download_param.h"
#include "tests/station/test_files.h"

namespace station_test {

// A boot image as Intel HEX at the flash base 0x01000000, produced by objcopy.
inline void WriteBootHex(const std::string& hexPath, const Bytes& image)
{
    const std::string bin = hexPath + ".bin";
    WriteFile(bin, image);
    const std::string command =
        "objcopy -I binary -O ihex --change-addresses=0x01000000 " + bin + " " + hexPath + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(bin);
}

inline std::string Hex(const uint8_t* data, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A 2048-bit key config file; its modulus bytes start with `first`.
inline RsaPublicKey WriteKeyFile(const std::string& path, uint8_t first)
{
    RsaPublicKey key;
    key.bits = 2048;
    for (size_t i = 0; i < 256; ++i)
        key.modulus[i] = static_cast<uint8_t>(i == 0 ? first : i);
    key.exponent[253] = 1;
    key.exponent[255] = 1;
    WriteText(path, "Megahunt SCPU key config file\r\nKey length:2048\r\npub_key n:" + Hex(key.modulus.data(), 256) +
                        "\r\npub_key e:010001\r\n");
    return key;
}

// The eFuse text: 512 hex digits.
inline std::string EfuseText(uint32_t seed)
{
    const Bytes bytes = RandomBytes(256, seed);
    return Hex(bytes.data(), bytes.size());
}

class StationDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pos_station_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        std::filesystem::create_directory("Log");
        m_dialogs = std::make_shared<platform::RecordingDialogPresenter>();
        platform::setDialogPresenter(m_dialogs);
        SetDownloadParams({});
        SetScatterInfo("", "");
    }

    void TearDown() override
    {
        SetDownloadParams({});
        SetScatterInfo("", "");
        platform::setDialogPresenter(nullptr);
        CloseLoadLog();
        std::filesystem::current_path(m_oldCwd);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The text of the main log file (the logger writes it below the working folder).
    static std::string LogText()
    {
        std::ifstream in(Loger::getInstance().getLogFile());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& call : m_dialogs->calls())
            texts.push_back(call.box.text);
        return texts;
    }

    // Appends an item built with Init to the live list; returns it.
    std::shared_ptr<CDownloadParam> AddItem(const std::string& name, const std::string& path, uint32_t addr,
                                            uint32_t size, uint8_t format = 0, bool enable = true,
                                            int bootType = BOOT_IMAGE_NONE)
    {
        auto item = CDownloadParam::Create();
        item->Init(enable, name, path, addr, size, format, bootType);
        DownloadParamList list = GetDownloadParams();
        list.push_back(item);
        SetDownloadParams(std::move(list));
        return item;
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_oldCwd;
    std::shared_ptr<platform::RecordingDialogPresenter> m_dialogs;
};

}  // namespace station_test
