#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A sysroot with removable disks whose dev/ nodes are sparse image files.
class VolumeRoot {
public:
    VolumeRoot()
    {
        char tmpl[] = "/tmp/pos_volumes_XXXXXX";
        m_root = ::mkdtemp(tmpl);
        fs::create_directories(m_root / "sys/block");
        fs::create_directories(m_root / "dev");
        ::setenv("POS_VKR_SYSROOT", m_root.c_str(), 1);
        VolumeTable::instance().reset();
    }
    ~VolumeRoot()
    {
        ::unsetenv("POS_VKR_SYSROOT");
        VolumeTable::instance().reset();
        fs::remove_all(m_root);
    }

    void addDisk(const std::string& name, bool removable = true, std::vector<std::string> partitions = {})
    {
        const auto dir = m_root / "sys/block" / name;
        fs::create_directories(dir);
        std::ofstream(dir / "removable") << (removable ? "1\n" : "0\n");
        for (const auto& p : partitions) {
            fs::create_directories(dir / p);
            std::ofstream(dir / p / "partition") << "1\n";
            makeImage(p);
        }
        if (partitions.empty())
            makeImage(name);
    }
    void removeDisk(const std::string& name) { fs::remove_all(m_root / "sys/block" / name); }
    fs::path dev(const std::string& name) const { return m_root / "dev" / name; }

private:
    void makeImage(const std::string& name)
    {
        std::ofstream(dev(name)).close();
        fs::resize_file(dev(name), 0x10000000 + 0x100000);
    }
    fs::path m_root;
};

struct Change {
    WPARAM event;
    uint32_t mask;
};

} // namespace

TEST(Volumes, LettersFromDForRemovableVolumesAndTheirPartitions)
{
    VolumeRoot root;
    root.addDisk("sdb");
    root.addDisk("sdc", true, {"sdc1", "sdc2"});
    root.addDisk("sda", false);   // a fixed disk never gets a letter
    ASSERT_TRUE(VolumeTable::instance().refresh());
    const auto letters = VolumeTable::instance().letters();
    EXPECT_EQ(letters, (std::map<char, std::string>{{'D', "sdb"}, {'E', "sdc1"}, {'F', "sdc2"}}));
    EXPECT_EQ(VolumeTable::instance().devicePath('e'), root.dev("sdc1").string());
    EXPECT_EQ(VolumeTable::instance().devicePath('G'), "");
}

// Whether a disk is removable is read once per disk, but a scan still sees every disk that comes, goes or is
// replaced under its name, and a flag that was caught half written is read again.
TEST(Volumes, EachScanSeesDisksReplacedUnderTheirNames)
{
    VolumeRoot root;
    auto& table = VolumeTable::instance();
    auto scanned = [&] {
        EXPECT_TRUE(table.refresh());
        return table.letters();
    };
    root.addDisk("sdb");
    root.addDisk("sda", false);
    ASSERT_EQ(scanned(), (std::map<char, std::string>{{'D', "sdb"}}));
    ASSERT_EQ(scanned(), (std::map<char, std::string>{{'D', "sdb"}}));

    root.removeDisk("sdb");
    root.addDisk("sdb", false);  // a fixed disk under the removable one's name
    root.removeDisk("sda");
    root.addDisk("sda");  // and the other way round
    EXPECT_EQ(scanned(), (std::map<char, std::string>{{'D', "sda"}}));

    root.addDisk("sdc");
    const fs::path flag = root.dev("sdc").parent_path().parent_path() / "sys/block/sdc/removable";
    std::ofstream(flag, std::ios::trunc).close();  // the flag's file is there, its text not yet
    EXPECT_EQ(scanned(), (std::map<char, std::string>{{'D', "sda"}}));
    std::ofstream(flag) << "1\n";
    EXPECT_EQ(scanned(), (std::map<char, std::string>{{'D', "sda"}, {'E', "sdc"}}));

    // Partitions made on a disk that stays show at once.
    fs::create_directories(flag.parent_path() / "sdc1");
    std::ofstream(flag.parent_path() / "sdc1" / "partition") << "1\n";
    EXPECT_EQ(scanned(), (std::map<char, std::string>{{'D', "sda"}, {'E', "sdc1"}}));
}

TEST(Volumes, RawTransfersAtTheCommandAndDataOffsets)
{
    VolumeRoot root;
    root.addDisk("sdb");
    RawVolume volume;
    ASSERT_TRUE(volume.open("\\\\?\\D:")) << volume.lastError();

    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(volume.write(sector.data(), 512, 0x10000000), 512);
    std::vector<uint8_t> back(512);
    EXPECT_EQ(volume.read(back.data(), 512, 0x10000000), 512);
    EXPECT_EQ(back, sector);

    // A read shorter than a sector is served from the whole sector.
    uint8_t head[16] = {};
    EXPECT_EQ(volume.read(head, 16, 0x10000000), 16);
    EXPECT_EQ(0, std::memcmp(head, sector.data(), 16));

    // Partial sectors and unaligned offsets are refused rather than written around.
    EXPECT_EQ(volume.write(sector.data(), 100, 0x10000000), -1);
    EXPECT_EQ(volume.read(back.data(), 512, 0x10000001), -1);

    // Reading past the end of the device returns what is there.
    EXPECT_EQ(volume.read(back.data(), 512, 0x10000000 + 0x100000), 0);
}

TEST(Volumes, OpeningALetterThatNoVolumeHoldsFails)
{
    VolumeRoot root;
    RawVolume volume;
    EXPECT_FALSE(volume.open("\\\\?\\K:"));
    EXPECT_EQ(volume.lastError(), ENOENT);
    EXPECT_FALSE(volume.isOpen());
}

TEST(VolumesThreaded, MonitorPostsArrivalsAndRemovalsWithUnitMasks)
{
    VolumeRoot root;
    std::vector<Change> changes;
    auto window = Window::create([&](uint32_t msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_DEVICECHANGE) {
            auto header = takeDeviceChangeHeader(lp);
            EXPECT_EQ(header->dbcv_devicetype, DBT_DEVTYP_VOLUME);
            changes.push_back({wp, header->dbcv_unitmask});
        }
        return 0;
    });
    VolumeMonitor monitor;
    root.addDisk("sdb");
    monitor.start(window, 10);
    ASSERT_TRUE(pumpUntil([&] { return changes.size() == 1; }, 5s));
    EXPECT_EQ(changes[0].event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(changes[0].mask, 1u << 3);   // D

    root.addDisk("sdc");
    ASSERT_TRUE(pumpUntil([&] { return changes.size() == 2; }, 5s));
    EXPECT_EQ(changes[1].event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(changes[1].mask, 1u << 4);   // E

    root.removeDisk("sdb");
    ASSERT_TRUE(pumpUntil([&] { return changes.size() == 3; }, 5s));
    EXPECT_EQ(changes[2].event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(changes[2].mask, 1u << 3);

    // D is free again for the next volume.
    root.addDisk("sdd");
    ASSERT_TRUE(pumpUntil([&] { return changes.size() == 4; }, 5s));
    EXPECT_EQ(changes[3].event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(changes[3].mask, 1u << 3);
    monitor.stop();
    pumpPending();
}
