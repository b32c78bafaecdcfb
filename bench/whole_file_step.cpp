// The cost of the whole-file step of a load beside the read of the image it guards.
//
// Usage: bench_whole_file_step [runs=20000] [folder...]
//
// A load reads an image between two stamps of its file and then asks the kernel whether any process holds the file
// open for writing (a read lease taken and released at once on a descriptor opened read-only). For a 1-MiB file in
// each folder (default: /tmp, /dev/shm and the folder of this program, which lies on the repository's disk) it
// prints the file system (statfs f_type) and, as mean, median and 99th percentile of single runs:
//   - the whole-file step: two stamps by path + open read-only + lease probe + close;
//   - of it, the lease probe by path alone (open + probe + close);
//   - the lease probe by path while a writer holds the file open (the answer is "held");
//   - the read of the 1-MiB image: open + read 1 MiB + close, from the page cache (runs/10 runs, at least 200).
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_stamp.h"
#include "platform/file_writers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kImageSize = 1024 * 1024;

struct Figures {
    double meanUs = 0;
    double medianUs = 0;
    double p99Us = 0;
};

// Times each of `runs` calls of step on its own (after a tenth as many unmeasured ones); false when a call failed.
bool Measure(int runs, const std::function<bool()>& step, Figures& out)
{
    for (int i = 0; i < std::max(1, runs / 10); ++i)
        if (!step())
            return false;
    std::vector<double> us;
    us.reserve(static_cast<size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const bool ok = step();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok)
            return false;
    }
    double sum = 0;
    for (const double u : us)
        sum += u;
    std::sort(us.begin(), us.end());
    out.meanUs = sum / static_cast<double>(us.size());
    out.medianUs = us[us.size() / 2];
    out.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return true;
}

std::string FileSystemName(const std::string& folder)
{
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) != 0)
        return "unknown (statfs failed)";
    const auto type = static_cast<unsigned long>(st.f_type);
    const char* name = "other";
    switch (type) {
    case 0xEF53UL:
        name = "ext2/3/4";
        break;
    case 0x01021994UL:
        name = "tmpfs";
        break;
    case 0x58465342UL:
        name = "xfs";
        break;
    case 0x9123683EUL:
        name = "btrfs";
        break;
    case 0x794C7630UL:
        name = "overlayfs";
        break;
    case 0x6969UL:
        name = "nfs";
        break;
    case 0xFF534D42UL:
        name = "cifs";
        break;
    case 0x65735546UL:
        name = "fuse";
        break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s (f_type 0x%lx)", name, type);
    return text;
}

bool WriteImage(const std::string& path)
{
    std::vector<unsigned char> bytes(kImageSize);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

bool ReadImage(const std::string& path, std::vector<unsigned char>& buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == buffer.size();
}

void Print(const char* what, const Figures& f)
{
    std::printf("  %-62s mean %8.2f us  median %8.2f us  p99 %8.2f us\n", what, f.meanUs, f.medianUs, f.p99Us);
}

// The figures of one folder; false when its file could not be made or a step failed.
bool Run(const std::string& folder, int runs)
{
    std::printf("%s: %s\n", folder.c_str(), FileSystemName(folder).c_str());
    const std::string path = (fs::path(folder) / ("pos_whole_file_step_" + std::to_string(::getpid()) + ".bin"));
    if (!WriteImage(path)) {
        std::printf("  cannot write %s: skipped\n", path.c_str());
        return false;
    }
    bool ok = true;
    Figures step, probe, probeHeld, read;
    ok = ok && Measure(runs, [&] {
        platform::FileStamp before, after;
        return platform::fileStamp(path, before) && platform::fileStamp(path, after) &&
               platform::fileWriters(path) == platform::FileWriters::None;
    }, step);
    ok = ok && Measure(runs, [&] { return platform::fileWriters(path) == platform::FileWriters::None; }, probe);
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ok = ok && writer >= 0 &&
         Measure(runs, [&] { return platform::fileWriters(path) == platform::FileWriters::Held; }, probeHeld);
    if (writer >= 0)
        ::close(writer);
    std::vector<unsigned char> buffer(kImageSize);
    ok = ok && Measure(std::max(200, runs / 10), [&] { return ReadImage(path, buffer); }, read);
    ::unlink(path.c_str());
    if (!ok) {
        std::printf("  a step failed (the kernel gave no lease answer here?): skipped\n");
        return false;
    }
    Print("whole-file step (2 stamps + open + lease probe + close)", step);
    Print("  of it: lease probe by path (open + probe + close)", probe);
    Print("lease probe by path, a writer holds the file (answer: held)", probeHeld);
    Print("read of the 1-MiB image (open + read 1 MiB + close)", read);
    std::printf("  whole-file step per load in per cent of the read (means): %.2f %%\n",
                100.0 * step.meanUs / read.meanUs);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    std::vector<std::string> folders;
    for (int i = 2; i < argc; ++i)
        folders.emplace_back(argv[i]);
    if (folders.empty()) {
        folders = {"/tmp", "/dev/shm"};
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (!error)
            folders.push_back(self.parent_path().string());
    }
    std::printf("Whole-file step of a load beside the read of a 1-MiB image: %d runs (the read: %d), times of single "
                "runs\n",
                runs, std::max(200, runs / 10));
    bool all = true;
    for (const auto& folder : folders)
        all = Run(folder, runs) && all;
    return all ? 0 : 1;
}
