// Removable disks in a fake sysroot: sys/block/<name> with removable = 1, and dev/<name> a link to an image file
// (for instance the one an Mh1903DiskSim serves). Adding a disk is a volume arriving, removing it one leaving.
#pragma once

#include <string>

namespace sim {

class FakeVolumes {
public:
    // Disks go below `root`, which POS_VKR_SYSROOT names (the caller sets it, e.g. through FakeSysroot).
    explicit FakeVolumes(std::string root);
    void addDisk(const std::string& name, const std::string& imagePath);
    void removeDisk(const std::string& name);

private:
    std::string m_root;
};

} // namespace sim
