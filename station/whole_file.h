// Whether a file that a load has just read is whole: a load takes a file only when nothing writes it.
//
// Whole means: no process holds the file open for writing, and its last change lies a writer's pause in the past.
// The kernel is asked first (platform/file_writers.h); where it cannot answer (a file of another owner, a file
// system without leases), the folder watch's knowledge of writers stands in. The pause runs from the file's own
// change time: a writer that closes and opens the file again between its pieces, or a copy that truncated the file
// an instant before the read, is not taken. A change time further in the future than the pause (another machine's
// clock) holds nothing back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_stamp.h"

namespace station {

// The writer's pause: a file changed less than this long ago may be half of a save.
constexpr int64_t kWriterPauseNs = 1000LL * 1000000;

// What the whole-file step asks besides the kernel. The window installs its folder watch's answers while it lives;
// tests put in their own.
struct WholeFileSources {
    // Whether the watch knows a writer that holds the file open (asked only where the kernel cannot answer).
    std::function<bool(const std::string& path)> watchSeesWriter;
    // A count that changes with every write, truncation, close after writing, creation or move onto the file that
    // the watch saw; 0 when it saw none (or there is no watch).
    std::function<uint64_t(const std::string& path)> changeCount;
    // The wall clock that the file's change time is compared with, nanoseconds since the epoch.
    int64_t (*wallNowNs)() = nullptr;
};

// The process-wide sources (user-interface thread: loads run there).
WholeFileSources& WholeFile();

// The wall clock, nanoseconds since the epoch.
int64_t WallNowNs();

// Why the file at `path`, whose stamp after the read is `stamp`, is not whole: a text for the log, or null when it
// is whole.
const char* WhyNotWhole(const std::string& path, const platform::FileStamp& stamp);

// The watch's change count of the file (0 without a watch).
uint64_t WatchChangeCount(const std::string& path);

}  // namespace station
