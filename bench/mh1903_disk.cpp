// MH1903 USB-disk download as the user waits for it: from opening the volume to the end of the download (connect,
// parameter block, erase and every 32-KiB chunk), against the simulated disk, with the station's own polling.
// Prints, per image size, the mean, fastest and slowest time over several runs (the sizes taken in turn), the
// milliseconds per chunk, and what one more chunk costs (the slope from the smallest size).
//
// The disk image lies in memory (/dev/shm where there is one): the station writes a chunk as 65 write-through
// sector writes, and on a disk-backed image their cost would be that of this machine's disk, not of a USB stick.
//
// Usage: bench_mh1903_disk [runs per size, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/volumes.h"
#include "protocols/mh1903.h"
#include "tests/sim/boot_image.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/fake_volumes.h"
#include "tests/sim/memory_folder.h"
#include "tests/sim/mh1903_disk_sim.h"

namespace {

constexpr uint32_t kAddress = 0x01000000;

// One download of `length` bytes on a freshly plugged simulated chip: the seconds from OpenPort to the end of
// Download, or a negative number when it did not pass with the image in flash.
double run(uint32_t length, const std::string& image)
{
    sim::FakeSysroot root;
    platform::VolumeTable::instance().reset();
    sim::FakeVolumes volumes(root.root());
    sim::Mh1903DiskSim chip(image, 0, "MH1903-BENCH");
    volumes.addDisk("sdb", image);
    chip.start();

    CMH1903 dev;   // the station's own settings: polls every 200 ms
    dev.m_bootInfo = sim::Mh1903BootImage(kAddress, length);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = dev.OpenPort('D') && dev.Connect('D') && dev.Download(kAddress, 60000);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    dev.ClosePort();
    chip.stop();
    const uint8_t* bytes = dev.m_bootInfo.image.get();
    if (!ok || chip.flash(kAddress, length) != std::vector<uint8_t>(bytes, bytes + length))
        return -1;
    return took.count();
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto work = std::filesystem::temp_directory_path() / ("pos_bench_mh1903_" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);   // the logs of the run stay out of the caller's folder

    const sim::MemoryFolder images;
    const std::string image = images.path() + "/mh1903.img";
    const std::vector<uint32_t> sizes = {32 * 1024, 256 * 1024, 1024 * 1024};
    std::vector<std::vector<double>> seconds(sizes.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const double s = run(sizes[i], image);
            if (s < 0) {
                std::printf("%u bytes: FAILED\n", sizes[i]);
                return 1;
            }
            seconds[i].push_back(s);
        }
    }

    std::printf("MH1903 USB-disk download, OpenPort to the end of Download, %d runs a size, disk image in %s\n", runs,
                images.path().c_str());
    double firstMean = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const auto& s = seconds[i];
        double mean = 0;
        for (double v : s)
            mean += v;
        mean /= static_cast<double>(s.size());
        const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        const uint32_t chunks = (sizes[i] + MH1903_CHUNK - 1) / MH1903_CHUNK;
        std::printf("%5u KiB: mean %6.2f s (fastest %.2f, slowest %.2f), %3u chunks, %6.1f ms a chunk", sizes[i] / 1024,
                    mean, *lo, *hi, chunks, mean * 1000 / chunks);
        if (i == 0) {
            firstMean = mean;
            std::printf("\n");
        } else {
            const uint32_t firstChunks = (sizes[0] + MH1903_CHUNK - 1) / MH1903_CHUNK;
            std::printf(", %6.1f ms for each chunk more than %u KiB\n",
                        (mean - firstMean) * 1000 / (chunks - firstChunks), sizes[0] / 1024);
        }
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return 0;
}
