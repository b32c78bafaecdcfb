/*
 * Makes removable disks appear in a fake sysroot: each disk is a sys/block folder whose removable
 * attribute is 1, plus a dev link to an image file. Removing a disk deletes both.
 */
#include "tests/sim/fake_volumes.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace sim {

FakeVolumes::FakeVolumes(std::string root) : m_root(std::move(root))
{
    fs::create_directories(fs::path(m_root) / "sys/block");
    fs::create_directories(fs::path(m_root) / "dev");
}

void FakeVolumes::addDisk(const std::string& name, const std::string& imagePath)
{
    const auto dir = fs::path(m_root) / "sys/block" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "removable") << "1\n";
    const auto dev = fs::path(m_root) / "dev" / name;
    // Removing an existing link first lets a disk be added again under the same name with a new
    // image.
    fs::remove(dev);
    fs::create_symlink(imagePath, dev);
}

void FakeVolumes::removeDisk(const std::string& name)
{
    fs::remove_all(fs::path(m_root) / "sys/block" / name);
    fs::remove(fs::path(m_root) / "dev" / name);
}

} // namespace sim
