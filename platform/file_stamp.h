// What identifies one version of a file: device, inode, size and its modification and change times (nanoseconds).
// Two stamps of a path differ when the file was written, truncated, replaced or had its attributes changed in
// between (on file systems with coarse times, a write within the same tick can keep the stamp).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path (links followed); false, with a cleared stamp, when it cannot be read.
bool fileStamp(const std::string& path, FileStamp& out);

}  // namespace platform
