#pragma once
// The real main window with a scatter folder "fw/" below the test's working folder, its image files written as
// real files (Intel HEX through objcopy, raw bytes, a key file), and scatter files written into it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "station/item_texts.h"
#include "tests/station/dialog_fixture.h"

namespace station_test {

// What a test expects of one item.
struct ItemView {
    std::string name;
    std::string path;
    int bootType = BOOT_IMAGE_NONE;
    bool enabled = true;
    uint32_t addr = 0;
    uint32_t size = 0;
    uint8_t format = 0;

    bool operator==(const ItemView&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ItemView& v)
{
    return os << "{" << v.name << " " << v.path << " type " << v.bootType << (v.enabled ? " on" : " off") << " 0x"
              << std::hex << v.addr << " 0x" << v.size << std::dec << " format " << int(v.format) << "}";
}

class ScatterDialogTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        std::filesystem::create_directories(Fw() + "images");
    }

    // The scatter folder, with its separator.
    std::string Fw() const { return Path("fw") + "/"; }

    // Writes a scatter file into the scatter folder; returns its path.
    std::string WriteScatter(const std::string& text, const std::string& name = "ScatterFile.ini") const
    {
        WriteText(Fw() + name, text);
        return Fw() + name;
    }

    // A boot image as Intel HEX in the scatter folder.
    Bytes WriteBoot(const std::string& name, uint32_t seed, size_t size = 512) const
    {
        Bytes image = RandomBytes(size, seed);
        WriteBootHex(Fw() + name, image);
        return image;
    }

    // The text of a key file below the working folder as the scatter file names it: relative to the folder of
    // the executable.
    std::string KeyPathFromExecutable(const std::string& name = "key.txt") const
    {
        WriteKeyFile(Path(name), 0xC5);
        const std::string exeFolder = station::FolderOf(platform::executablePath());
        return std::filesystem::relative(Path(name), exeFolder).string();
    }

    static std::vector<ItemView> Items()
    {
        std::vector<ItemView> out;
        for (const auto& item : GetDownloadParams())
            out.push_back({item->m_strName, item->m_strPath, item->m_nBootType, item->m_bEnable, item->m_nAddr,
                           item->m_nSize, item->m_bFormat});
        return out;
    }

    std::vector<std::string> RowNames() const
    {
        std::vector<std::string> names;
        for (const auto& row : m_dlg->Controls().Rows())
            names.push_back(row.cells.size() > 1 ? row.cells[1] : std::string("?"));
        return names;
    }

    // Waits until every item was loaded more than 500 ms ago (a change within that time is not reloaded).
    bool WaitItemsSettled()
    {
        return PumpUntil([] {
            for (const auto& item : GetDownloadParams()) {
                std::lock_guard<std::mutex> lock(DownloadParamsMutex());
                if (SteadyNowNs() - item->m_loadTime <= 600LL * 1000000)
                    return false;
            }
            return true;
        });
    }
};

}  // namespace station_test
