#pragma once
// The whole-file step's seams for the station's tests: its wall clock (whole_file_seams.cpp: two writer's pauses
// ahead, so that the files a test wrote count as settled), and, for a test's scope, the real clock, or a kernel
// that does not answer for files so that the folder watch's knowledge stands in.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_writers.h"
#include "station/whole_file.h"

namespace station_test {

// Two writer's pauses ahead of the real wall clock.
int64_t SettledWallNowNs();

// While it lives, a file's change time is compared with the real wall clock.
class RealFileClock {
public:
    RealFileClock() { station::WholeFile().wallNowNs = &station::WallNowNs; }
    ~RealFileClock() { station::WholeFile().wallNowNs = &SettledWallNowNs; }
    RealFileClock(const RealFileClock&) = delete;
    RealFileClock& operator=(const RealFileClock&) = delete;
};

// While it lives, the kernel does not answer for any file (as for a file of another owner or on a file system
// without leases): the whole-file step asks the folder watch, or `seesWriter` when one is given (the window puts
// in its watch's when it is built: give it after).
class KernelDoesNotAnswer {
public:
    explicit KernelDoesNotAnswer(std::function<bool(const std::string&)> seesWriter = {})
    {
        platform::setFileWritersUnknownForTests(true);
        if (seesWriter)
            station::WholeFile().watchSeesWriter = std::move(seesWriter);
    }
    ~KernelDoesNotAnswer() { platform::setFileWritersUnknownForTests(false); }
    KernelDoesNotAnswer(const KernelDoesNotAnswer&) = delete;
    KernelDoesNotAnswer& operator=(const KernelDoesNotAnswer&) = delete;
};

}  // namespace station_test
