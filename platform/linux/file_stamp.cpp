/*
 * Reads a path's device, inode, size and change times through stat into a FileStamp; an empty path
 * or failed stat leaves the stamp default and returns false.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace platform {

bool fileStamp(const std::string& path, FileStamp& out)
{
    out = FileStamp{};
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<int64_t>(st.st_size);
    // Seconds scaled to nanoseconds plus the nanosecond part: 2 s and 5 ns give 2000000005.
    out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace platform
