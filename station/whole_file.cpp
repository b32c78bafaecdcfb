/*
 * Decides whether a file just read is whole: the kernel is asked about writers first, the folder
 * watch only when the kernel cannot tell, and then a change time within the writer's pause of now,
 * on either side, is refused. One process-wide set of sources supplies the watch's answers and the
 * clock.
 */
#include "station/whole_file.h"

#include <chrono>

#include "platform/file_writers.h"

namespace station {

int64_t WallNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

WholeFileSources& WholeFile()
{
    static WholeFileSources sources{{}, {}, &WallNowNs};
    return sources;
}

const char* WhyNotWhole(const std::string& path, const platform::FileStamp& stamp)
{
    const WholeFileSources& sources = WholeFile();
    switch (platform::fileWriters(path)) {
    case platform::FileWriters::Held:
        return "a writer holds it open";
    case platform::FileWriters::None:
        break;
    case platform::FileWriters::Unknown:
        if (sources.watchSeesWriter && sources.watchSeesWriter(path))
            return "a writer holds it open (seen by the folder watch)";
        break;
    }
    const int64_t now = sources.wallNowNs ? sources.wallNowNs() : WallNowNs();
    const int64_t age = now - stamp.changedNs;
    // With the one-second pause, an age of 0.5 s or −0.5 s is refused, while −2 s passes.
    if (age < kWriterPauseNs && age >= -kWriterPauseNs)
        return "it changed within the writer's pause";
    return nullptr;
}

uint64_t WatchChangeCount(const std::string& path)
{
    const WholeFileSources& sources = WholeFile();
    return sources.changeCount ? sources.changeCount(path) : 0;
}

}  // namespace station
