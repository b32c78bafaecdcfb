// Loads a 1 MiB Intel HEX boot image and prints the rate, beside the time objcopy takes to convert
// the same file to binary in the same run.
#include "protocols/fw_loader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Converts a steady_clock duration to seconds as a double.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs f `runs` times and returns the fastest run in seconds, or -1 as soon as one run returns
// false, so a failed run never yields a rate; with zero runs it returns the 1e9 start value.
template <typename F>
double bestOf(int runs, F&& f)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!f())
            return -1;
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

}  // namespace

int main()
{
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable array;
    // afterwards it holds the created folder's path.
    char pattern[] = "/tmp/pos_bench_hexXXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    std::filesystem::current_path(dir);  // LoadFile.log goes to the working folder

    std::vector<char> data(kBootImageSize);
    // Seed 1 makes the random image, and so the HEX file, the same on every run.
    std::mt19937 gen(1);
    for (auto& b : data)
        b = char(gen());
    std::ofstream("image.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
    if (std::system("objcopy -I binary -O ihex --change-addresses=0x01000000 image.bin image.hex") != 0) {
        std::fprintf(stderr, "objcopy failed\n");
        return 1;
    }
    const double hexBytes = double(std::filesystem::file_size("image.hex"));

    const int runs = 10;
    BootInfo info;
    // A run counts only when the load succeeds and reports exactly kBootImageSize bytes.
    const double load = bestOf(runs, [&] { return LoadFwFile("image.hex", info) && info.length == kBootImageSize; });
    const double objcopy =
        bestOf(runs, [] { return std::system("objcopy -I ihex -O binary image.hex out.bin") == 0; });
    if (load < 0 || objcopy < 0) {
        std::fprintf(stderr, "load or conversion failed\n");
        return 1;
    }

    std::printf("Intel HEX file: %.0f bytes for a %u-byte image (best of %d runs)\n", hexBytes, kBootImageSize, runs);
    std::printf("LoadFwFile:            %8.2f ms  %8.1f MB/s of HEX text  %8.1f MB/s of image\n", load * 1e3,
                hexBytes / load / 1e6, kBootImageSize / load / 1e6);
    std::printf("objcopy -O binary:     %8.2f ms  %8.1f MB/s of HEX text  (process start included)\n", objcopy * 1e3,
                hexBytes / objcopy / 1e6);

    // The log is closed before its folder is removed; changing to / first keeps the working folder
    // from being deleted under the process.
    CloseLoadLog();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
