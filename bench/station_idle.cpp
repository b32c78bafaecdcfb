// The program as a station runs it: time from start to the window shown, CPU of the idle station (eight workers,
// the port listener and the volume monitor running, no terminal attached) and its resident memory.
//
// Usage: bench_station_idle [seconds=60] [--empty-machine]
// Starts POS_VKR (offscreen Qt, a run folder and a state folder of its own) and reads its figures from /proc.
// By default the station sees this machine's ports and disks; --empty-machine gives it an empty one. The idle
// cost grows with the tty entries the port listener scans every 200 ms, so their number is printed with it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process in clock ticks.
long long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

std::string StatusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "?";
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    bool emptyMachine = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--empty-machine") == 0)
            emptyMachine = true;
        else
            seconds = std::atof(argv[i]);
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds=60] [--empty-machine]\n", argv[0]);
        return 2;
    }

    const fs::path exe = POS_VKR_EXE;
    char tmpl[] = "/tmp/pos_vkr_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path run = tmpl;
    fs::copy_file(exe, run / "POS_VKR");
    fs::copy(exe.parent_path() / "language", run / "language", fs::copy_options::recursive);
    fs::create_directories(run / "Log");
    fs::create_directories(run / "state");
    fs::create_directories(run / "machine");
    std::ofstream(run / "POS_VKR.ini").close();
    std::size_t ttyEntries = 0;
    if (!emptyMachine) {
        std::error_code ec;
        for (fs::directory_iterator it("/sys/class/tty", ec), end; !ec && it != end; it.increment(ec))
            ++ttyEntries;
    }

    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        return 1;
    }
    const int quitAfterMs = static_cast<int>((seconds + 1.5) * 1000);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(run.c_str()) != 0)
            _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("POS_VKR_STATE", (run / "state").c_str(), 1);
        if (emptyMachine)
            setenv("POS_VKR_SYSROOT", (run / "machine").c_str(), 1);
        setenv("POS_VKR_QUIT_AFTER_MS", std::to_string(quitAfterMs).c_str(), 1);
        execl("./POS_VKR", "POS_VKR", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char buffer[256];
    double shownMs = -1;
    while (shownMs < 0) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.find("POS_VKR: window shown") != std::string::npos)
            shownMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (shownMs < 0) {
        std::fprintf(stderr, "POS_VKR did not show its window\n");
        waitpid(pid, nullptr, 0);
        fs::remove_all(run);
        return 1;
    }
    std::printf("start to window shown: %.1f ms\n", shownMs);

    // Idle: settle for a second, then measure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long before = CpuTicks(pid);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 0.5 > 0 ? seconds - 0.5 : seconds));
    const long long after = CpuTicks(pid);
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    const double cpuSeconds = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("idle CPU over %.1f s (%s machine, %zu tty entries): %.3f %% of one core (goal < 0.5 %%)\n", elapsed,
                emptyMachine ? "empty" : "this", ttyEntries, 100.0 * cpuSeconds / elapsed);
    std::printf("threads: %s\n", StatusField(pid, "Threads").c_str());
    std::printf("resident memory: %s now, %s peak (goal < 60 MB)\n", StatusField(pid, "VmRSS").c_str(),
                StatusField(pid, "VmHWM").c_str());

    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    std::printf("exit status after the close request: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fs::remove_all(run);
    return 0;
}
