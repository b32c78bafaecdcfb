// Small readers of sysfs (and of the folders and files of a test's machine that stand in for it), shared by the
// port and volume scans.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::sysfs {

// The whole text of a file; nullopt when it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& file);
// An attribute without its trailing line end and blanks; nullopt when it cannot be opened.
std::optional<std::string> readAttribute(const std::string& file);

// A folder as one look listed it: each entry's name and inode in directory order, and the folder's own inode and
// change times. On sysfs an inode number is not given again while the system runs, so an entry with the inode it
// had is the device it was. On other file systems (a test's machine) inodes are reused at once, but adding,
// removing or replacing an entry changes the folder's times.
struct FolderListing {
    std::vector<std::pair<std::string, ino_t>> entries;
    ino_t inode = 0;
    timespec modified{}, changed{};

    bool operator==(const FolderListing& o) const;
};

// False when the folder cannot be read.
bool listFolder(const std::string& folder, FolderListing& out);

// Where a symbolic link points; empty when it is none.
std::string linkTarget(const std::string& link);

}  // namespace platform::sysfs
