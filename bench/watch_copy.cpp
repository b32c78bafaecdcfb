// The folder watch under a large copy: the file of the App item is written anew in the watched scatter folder
// while the station (the real main window, idle, over an empty machine) watches it.
//
// Usage: bench_watch_copy [MiB=64] [runs=5]
//
// Each run copies the file three ways: a writer thread of this program (open with O_TRUNC, then 4-KiB writes, or
// 128-KiB writes, then close) and /bin/cp of a source file outside the watched folder (a cp that copies with
// copy_file_range makes a few large writes, so the watch sees far fewer of them than the writer's). For each copy it
// prints:
//   - the copy's time and rate, beside the same copy into a folder that nobody watches and into a folder watched by
//     a change port that nobody reads (the system's own cost of a watch to each write: its queue merges the writes,
//     which is the least a watch can cost), made just before or after it (the order rotates; all three overwrite a
//     file of the same size), and the ratios of the watched copy and of the unread one to the unwatched one; the
//     summary gives the ratios of the medians (the watch's cost to a writer: the system's per-write work for the
//     watch is paid by the writer itself, the monitor thread's work by another core);
//   - the CPU time of the watch's monitor thread (/proc/self/task/<id>/schedstat) from the copy's start until the
//     item holds the new file, per copy and per write of the writers;
//   - the notices that reach the window's thread (On_FileModified calls for the file) while the copy runs and
//     after it, until the item holds the new file, and the reloads of the item;
//   - the longest delay of a heartbeat posted to the window's thread every 5 ms, while the copy runs and after it
//     (the latter includes the reload, which reads the file on that thread); the heartbeat runs during the other
//     two copies too, so that all three pay for it alike;
//   - the CPU time of the whole process (getrusage) over 2 s of idle once the reload is done, in per cent of one
//     core. The heartbeat does not run then.
// The window's thread is served as the program's event loop serves it: a loop that blocks until a message, a
// send or a timer is due.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/configer.h"
#include "kit/language_util.h"
#include "kit/loger.h"
#include "platform/dialogs.h"
#include "platform/dirwatch.h"
#include "platform/messages.h"
#include "platform/volumes.h"
#include "station/download_param.h"
#include "station/item_texts.h"
#include "station/pos_vkr_dlg.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/station/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using station_test::Bytes;

constexpr uint32_t kMsgBeat = platform::WM_USER + 700;
constexpr uint32_t kMsgCopyDone = platform::WM_USER + 701;
constexpr uintptr_t kTimerServe = 1;
constexpr size_t kChunk = 128 * 1024;
constexpr size_t kSmallWrite = 4 * 1024;
constexpr auto kBeatPeriod = std::chrono::milliseconds(5);
constexpr int kIdleMs = 2000;
constexpr int kSettleLimitMs = 15000;
// After the reload the window is served a little longer: a notice or a reload that comes late still counts.
constexpr int kAfterSettleMs = 700;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The CPU time of one thread of this process, in nanoseconds; -1 when it cannot be read.
double ThreadCpuNs(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = -1;
    if (!(in >> ns))
        return -1;
    return ns;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// The main window with its notices for one file counted.
class CountingDlg : public CPOS_VKRDlg {
public:
    explicit CountingDlg(std::string path) : m_path(std::move(path)) {}

    void On_FileModified(const std::string& path) override
    {
        if (station::SameItemPath(path, m_path))
            ++m_notices;
        else
            ++m_otherNotices;
        CPOS_VKRDlg::On_FileModified(path);
    }

    int m_notices = 0;
    int m_otherNotices = 0;

private:
    const std::string m_path;
};

// The loop of the window's thread, a heartbeat that measures how late that thread serves its queue, and the
// message by which a copy says it is over.
class UiLoop {
public:
    UiLoop()
    {
        m_wnd = platform::Window::create([this](uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
            if (msg == kMsgBeat)
                m_longestBeatNs = std::max(m_longestBeatNs, Clock::now().time_since_epoch().count() - lParam);
            else if (msg == kMsgCopyDone)
                m_copyDone = true;
            else if (msg == platform::WM_TIMER && wParam == kTimerServe)
                m_timedOut = true;
            return platform::LRESULT{0};
        });
    }
    ~UiLoop() { StopBeat(); }

    const platform::WindowPtr& Window() const { return m_wnd; }

    // Serves the thread's queue until pred() holds or `ms` passed; whether pred() held.
    bool ServeUntil(const std::function<bool()>& pred, int ms)
    {
        m_timedOut = false;
        m_wnd->setTimer(kTimerServe, static_cast<unsigned>(ms));
        bool held = false;
        platform::Message msg;
        while (!(held = pred()) && !m_timedOut && platform::getMessage(msg))
            platform::dispatchMessage(msg);
        m_wnd->killTimer(kTimerServe);
        return held;
    }
    void ServeFor(int ms) { ServeUntil([] { return false; }, ms); }

    void StartBeat()
    {
        m_beating = true;
        m_beat = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_beatMutex);
            while (m_beating) {
                m_wnd->post(kMsgBeat, 0, static_cast<platform::LPARAM>(Clock::now().time_since_epoch().count()));
                m_beatCv.wait_for(lock, kBeatPeriod, [this] { return !m_beating; });
            }
        });
    }
    void StopBeat()
    {
        if (!m_beat.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_beatMutex);
            m_beating = false;
        }
        m_beatCv.notify_all();
        m_beat.join();
    }
    // The longest heartbeat delay since the last call, in milliseconds.
    double TakeLongestBeatMs()
    {
        const double ms = static_cast<double>(m_longestBeatNs) / 1e6;
        m_longestBeatNs = 0;
        return ms;
    }

    bool m_copyDone = false;

private:
    platform::WindowPtr m_wnd;
    bool m_timedOut = false;
    int64_t m_longestBeatNs = 0;
    std::thread m_beat;
    std::mutex m_beatMutex;
    std::condition_variable m_beatCv;
    bool m_beating = false;
};

// The bytes of a copied file: 128-KiB chunks of random bytes from a seed, each starting with its index.
class Content {
public:
    Content(size_t bytes, uint32_t seed) : m_bytes(bytes), m_chunk(station_test::RandomBytes(kChunk, seed)) {}

    size_t Size() const { return m_bytes; }
    size_t Chunks() const { return (m_bytes + kChunk - 1) / kChunk; }
    size_t ChunkSize(size_t index) const { return std::min(kChunk, m_bytes - index * kChunk); }
    const uint8_t* Chunk(size_t index)
    {
        const uint64_t stamp = index;
        std::memcpy(m_chunk.data(), &stamp, sizeof stamp);
        return m_chunk.data();
    }
    // Whether `data` holds these bytes (first and last chunk compared).
    bool Matches(const Bytes& data)
    {
        if (data.size() != m_bytes)
            return false;
        const size_t last = Chunks() - 1;
        return std::memcmp(data.data(), Chunk(0), ChunkSize(0)) == 0 &&
               std::memcmp(data.data() + last * kChunk, Chunk(last), ChunkSize(last)) == 0;
    }

private:
    const size_t m_bytes;
    Bytes m_chunk;
};

// Writes the content as cp does: open with O_TRUNC, writes of writeSize bytes (at most kChunk), close.
bool WriteContent(const std::string& path, Content& content, size_t writeSize = kChunk)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t i = 0; ok && i < content.Chunks(); ++i) {
        const uint8_t* data = content.Chunk(i);
        size_t left = content.ChunkSize(i);
        while (left > 0) {
            const ssize_t n = write(fd, data, std::min(left, writeSize));
            if (n <= 0) {
                ok = false;
                break;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    return close(fd) == 0 && ok;
}

bool RunCp(const std::string& from, const std::string& to)
{
    std::string a0 = "cp", a1 = from, a2 = to;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Method { Writer4k, Writer128k, Cp };
constexpr Method kMethods[] = {Method::Writer4k, Method::Writer128k, Method::Cp};
const char* MethodName(Method m)
{
    return m == Method::Writer4k ? "4k" : m == Method::Writer128k ? "128k" : "cp";
}
// The writes of one copy by this program's writer; 0 for cp.
size_t WritesOf(Method m, size_t bytes)
{
    return m == Method::Writer4k ? (bytes + kSmallWrite - 1) / kSmallWrite
           : m == Method::Writer128k ? (bytes + kChunk - 1) / kChunk : 0;
}

// One copy on a thread of its own; the window hears of its end through kMsgCopyDone.
class Copy {
public:
    Copy(Method method, const std::string& source, const std::string& target, Content& content,
         const platform::WindowPtr& notify)
    {
        m_thread = std::thread([=, this, &content] {
            const auto start = Clock::now();
            m_ok = method == Method::Cp ? RunCp(source, target)
                                        : WriteContent(target, content,
                                                       method == Method::Writer4k ? kSmallWrite : kChunk);
            m_endNs = SteadyNowNs();
            m_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            notify->post(kMsgCopyDone, 0, 0);
        });
    }
    ~Copy() { Wait(); }
    void Wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    bool m_ok = false;
    double m_seconds = 0;
    int64_t m_endNs = 0;   // the station's clock when the copy was over

private:
    std::thread m_thread;
};

// Counts the log lines after `from` that contain `path` and one of `marks`.
size_t CountLogLines(const std::string& log, size_t from, const std::string& path,
                     const std::vector<std::string>& marks)
{
    size_t n = 0;
    size_t pos = from;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(pos, end - pos);
        if (line.find(path) != std::string::npos)
            for (const auto& mark : marks)
                if (line.find(mark) != std::string::npos) {
                    ++n;
                    break;
                }
        pos = end + 1;
    }
    return n;
}

std::string ReadLog()
{
    std::ifstream in(Loger::getInstance().getLogFile(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Row {
    Method method;
    double refSeconds = 0;
    double unreadSeconds = 0;  // into the folder of a port that nobody reads
    double copySeconds = 0;
    int noticesDuring = 0;
    int noticesAfter = 0;
    size_t reloads = 0;
    size_t refusedLoads = 0;   // loads that found the file still being written or changing
    double gapDuringMs = 0;
    double gapAfterMs = 0;
    double settleMs = -1;   // copy's end to the item holding the new file; -1: never
    double monitorCpuUs = -1;  // the monitor thread, from the copy's start until the item holds the new file
    double idleCpuPercent = 0;
    double Ratio() const { return copySeconds / refSeconds; }
    double UnreadRatio() const { return unreadSeconds / refSeconds; }
};

class Bench {
public:
    Bench(size_t bytes, int runs) : m_bytes(bytes), m_runs(runs) {}
    int Run();

private:
    bool Setup();
    void Teardown();
    // The three copies of one row; `rotation` (0..2) chooses which of them comes first.
    Row CopyOnce(Method method, uint32_t seed, int rotation);
    double IdleCpuPercent();
    bool ItemHolds(Content& content, int64_t afterNs);

    const size_t m_bytes;
    const int m_runs;
    fs::path m_dir, m_oldCwd;
    std::string m_app;
    std::unique_ptr<sim::FakeSysroot> m_root;
    std::shared_ptr<platform::RecordingDialogPresenter> m_dialogs;
    std::unique_ptr<UiLoop> m_loop;
    std::unique_ptr<CountingDlg> m_dlg;
};

bool Bench::Setup()
{
    std::string tmpl = (fs::temp_directory_path() / "pos_watch_copy_XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return false;
    m_dir = tmpl;
    m_oldCwd = fs::current_path();
    fs::current_path(m_dir);
    fs::create_directories("Log");
    fs::create_directories("fw");
    fs::create_directories("unwatched");
    fs::create_directories("unread");
    m_root = std::make_unique<sim::FakeSysroot>();
    platform::VolumeTable::instance().reset();
    m_dialogs = std::make_shared<platform::RecordingDialogPresenter>();
    platform::setDialogPresenter(m_dialogs);

    station_test::WriteText("POS_VKR.ini", "[Setup]\r\nVerifyApp=0\r\n");
    Configer& config = Configer::getInstance();
    config.m_bindings.clear();
    config.m_values.clear();
    if (!config.m_ini.setFile((m_dir / "POS_VKR.ini").string()))
        return false;
    config.m_section = "Setup";
    LanguageUtil::getInstance().m_prefix = "pos_vkr";
    LanguageUtil::getInstance().setLanguage("en_US");

    // Both targets hold a file of the full size before every copy: truncating it is part of each copy's time.
    m_app = (m_dir / "fw" / "app.bin").string();
    Content first(m_bytes, 1);
    if (!WriteContent(m_app, first) || !WriteContent((m_dir / "unwatched" / "app.bin").string(), first) ||
        !WriteContent((m_dir / "unread" / "app.bin").string(), first))
        return false;
    char size[16];
    std::snprintf(size, sizeof size, "0x%zX", m_bytes);
    station_test::WriteText("fw/scatter.ini", std::string("[Info]\nMCUName=1913B\nproject=WATCH\n[Setup]\nAutoPolling=0\n"
                                                          "[Download1]\ndownload=1\nname=App\npath=app.bin\n"
                                                          "addr=0x20000\nsize=") +
                                                  size + "\n");

    m_loop = std::make_unique<UiLoop>();
    m_dlg = std::make_unique<CountingDlg>(m_app);
    if (!m_dlg->OnInitDialog())
        return false;
    m_dlg->LoadScatterFile((m_dir / "fw" / "scatter.ini").string());
    const auto items = GetDownloadParams();
    if (items.size() != 1 || !station::SameItemPath(items[0]->m_strPath, m_app)) {
        std::fprintf(stderr, "the scatter file gave no App item\n");
        return false;
    }
    return true;
}

void Bench::Teardown()
{
    m_dlg.reset();
    m_loop.reset();
    SetDownloadParams({});
    platform::setDialogPresenter(nullptr);
    m_root.reset();
    platform::VolumeTable::instance().reset();
    if (!m_oldCwd.empty())
        fs::current_path(m_oldCwd);
    std::error_code ec;
    if (!m_dir.empty())
        fs::remove_all(m_dir, ec);
}

double Bench::IdleCpuPercent()
{
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    m_loop->ServeFor(kIdleMs);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (CpuSeconds() - cpu) / wall;
}

// The item holds these bytes, loaded after `afterNs`, and no reload of it waits.
bool Bench::ItemHolds(Content& content, int64_t afterNs)
{
    const auto items = GetDownloadParams();
    if (items.empty() || !m_dlg->m_pendingReloads.empty())
        return false;
    std::shared_ptr<const ByteBuffer> data;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        if (items[0]->m_bNeedReload || items[0]->m_loadTime <= afterNs)
            return false;
        data = items[0]->m_data;
    }
    return data && content.Matches(*data);
}

Row Bench::CopyOnce(Method method, uint32_t seed, int rotation)
{
    Row row;
    row.method = method;
    Content content(m_bytes, seed);
    const std::string source = (m_dir / "source.bin").string();
    if (method == Method::Cp && !WriteContent(source, content))
        std::fprintf(stderr, "cannot write %s\n", source.c_str());

    // The same copy into a folder that nobody watches, and into one whose change port nobody reads.
    const auto copyInto = [&](const char* folder, double& seconds) {
        m_loop->m_copyDone = false;
        Copy ref(method, source, (m_dir / folder / "app.bin").string(), content, m_loop->Window());
        m_loop->ServeUntil([&] { return m_loop->m_copyDone; }, 60000);
        ref.Wait();
        seconds = ref.m_ok ? ref.m_seconds : -1;
    };
    const auto copyUnwatched = [&] { copyInto("unwatched", row.refSeconds); };
    const auto copyUnread = [&] {
        int error = 0;
        const auto port = platform::DirWatchPort::create(&error);
        if (!port || port->arm(1, (m_dir / "unread").string(), true, {}) != 0) {
            std::fprintf(stderr, "cannot watch the folder of the unread copy\n");
            row.unreadSeconds = -1;
            return;
        }
        copyInto("unread", row.unreadSeconds);
    };
    std::vector<std::function<void()>> before{copyUnwatched, copyUnread}, after;
    for (int i = 0; i < rotation; ++i) {
        after.insert(after.begin(), before.back());
        before.pop_back();
    }
    // The heartbeat runs through all three copies (it costs the copies alike); its gaps are taken around the
    // watched one.
    m_loop->StartBeat();
    for (const auto& step : before)
        step();

    const size_t logFrom = ReadLog().size();
    const int noticesBefore = m_dlg->m_notices;
    m_loop->m_copyDone = false;
    m_loop->TakeLongestBeatMs();
    const int monitor = m_dlg->m_dirWatcher.MonitorThreadId();
    const double monitorCpu = ThreadCpuNs(monitor);
    Copy copy(method, source, m_app, content, m_loop->Window());
    m_loop->ServeUntil([&] { return m_loop->m_copyDone; }, 60000);
    copy.Wait();
    row.copySeconds = copy.m_ok ? copy.m_seconds : -1;
    row.gapDuringMs = m_loop->TakeLongestBeatMs();
    row.noticesDuring = m_dlg->m_notices - noticesBefore;

    const auto copyEnd = Clock::now();
    if (m_loop->ServeUntil([&] { return ItemHolds(content, copy.m_endNs); }, kSettleLimitMs))
        row.settleMs = Ms(Clock::now() - copyEnd);
    if (monitorCpu >= 0)
        row.monitorCpuUs = (ThreadCpuNs(monitor) - monitorCpu) / 1e3;
    m_loop->ServeFor(kAfterSettleMs);
    row.gapAfterMs = m_loop->TakeLongestBeatMs();
    row.noticesAfter = m_dlg->m_notices - noticesBefore - row.noticesDuring;
    for (const auto& step : after)
        step();
    m_loop->StopBeat();

    row.idleCpuPercent = IdleCpuPercent();
    const std::string log = ReadLog();
    const size_t from = log.size() >= logFrom ? logFrom : 0;
    row.reloads = CountLogLines(log, from, m_app, {"reLoadBin:", "bReload:OK"});
    row.refusedLoads = CountLogLines(log, from, m_app, {"changed while it was read", "is being written"});
    fs::remove(source);
    return row;
}

int Bench::Run()
{
    if (!Setup()) {
        std::fprintf(stderr, "set-up failed\n");
        Teardown();
        return 2;
    }
    const double mib = static_cast<double>(m_bytes) / (1024.0 * 1024.0);
    // The first load is over more than 500 ms before the first copy (a change right behind a load may be skipped).
    m_loop->ServeFor(1000);
    std::printf("file: %.0f MiB in the watched scatter folder, App item; %d runs; idle CPU over %d ms\n", mib, m_runs,
                kIdleMs);
    std::printf("idle CPU before any copy: %.3f %% of one core\n", IdleCpuPercent());
    std::printf("%-5s %3s | %9s %6s | %9s %5s | %9s %6s %5s | %7s %5s %7s %7s | %9s %9s | %9s | %10s %9s | %8s\n",
                "copy", "run", "unwatched", "MiB/s", "unread", "ratio", "watched", "MiB/s", "ratio", "notices",
                "after", "reloads", "refused", "gap copy", "gap after", "settle", "monitor", "per write",
                "idle CPU");
    std::vector<Row> rows;
    bool failed = false;
    for (int run = 0; run < m_runs; ++run)
        for (Method method : kMethods) {
            // The copy made first of the two finds the other's pages still being written back: the order
            // alternates.
            const int index = run * 3 + static_cast<int>(method);
            const Row row = CopyOnce(method, static_cast<uint32_t>(100 + index), (run + index) % 3);
            rows.push_back(row);
            failed = failed || row.copySeconds < 0 || row.refSeconds < 0 || row.unreadSeconds < 0 ||
                     row.settleMs < 0;
            const size_t writes = WritesOf(method, m_bytes);
            char perWrite[32] = "-";
            if (writes > 0 && row.monitorCpuUs >= 0)
                std::snprintf(perWrite, sizeof perWrite, "%7.1fns", row.monitorCpuUs * 1e3 / writes);
            std::printf("%-5s %3d | %7.1fms %6.0f | %7.1fms %5.2f | %7.1fms %6.0f %5.2f | %7d %5d %7zu %7zu | %7.1fms "
                        "%7.1fms | %7.0fms | %8.0fus %9s | %6.3f %%\n",
                        MethodName(method), run + 1, row.refSeconds * 1e3, mib / row.refSeconds,
                        row.unreadSeconds * 1e3, row.UnreadRatio(), row.copySeconds * 1e3, mib / row.copySeconds,
                        row.Ratio(), row.noticesDuring,
                        row.noticesAfter, row.reloads, row.refusedLoads, row.gapDuringMs, row.gapAfterMs,
                        row.settleMs, row.monitorCpuUs, perWrite, row.idleCpuPercent);
            std::fflush(stdout);
        }

    for (Method method : kMethods) {
        std::vector<double> ref, unread, watched, ratio, monitor;
        double gap = 0, gapAfter = 0, cpu = 0;
        int minNotices = 1 << 30, maxNotices = 0;
        for (const Row& r : rows)
            if (r.method == method) {
                ref.push_back(r.refSeconds);
                unread.push_back(r.unreadSeconds);
                watched.push_back(r.copySeconds);
                ratio.push_back(r.Ratio());
                monitor.push_back(r.monitorCpuUs);
                gap = std::max(gap, r.gapDuringMs);
                gapAfter = std::max(gapAfter, r.gapAfterMs);
                cpu += r.idleCpuPercent;
                const int notices = r.noticesDuring + r.noticesAfter;
                minNotices = std::min(minNotices, notices);
                maxNotices = std::max(maxNotices, notices);
            }
        const double n = static_cast<double>(ref.size());
        const size_t writes = WritesOf(method, m_bytes);
        std::printf("%s: median copy %.1f ms (%.0f MiB/s) watched, %.1f ms (%.0f MiB/s) unwatched: %.3f times (median "
                    "of the runs' ratios %.3f); into an unread watch %.1f ms: %.3f times; monitor thread %.0f us per "
                    "copy",
                    MethodName(method), Median(watched) * 1e3, mib / Median(watched), Median(ref) * 1e3,
                    mib / Median(ref), Median(watched) / Median(ref), Median(ratio), Median(unread) * 1e3,
                    Median(unread) / Median(ref), Median(monitor));
        if (writes > 0)
            std::printf(" (%zu writes: %.1f ns per write)", writes, Median(monitor) * 1e3 / writes);
        std::printf("; notices per copy %d..%d; longest gap of the window's thread %.1f ms during the copy, %.1f ms "
                    "after it; idle CPU %.3f %% of one core\n",
                    minNotices, maxNotices, gap, gapAfter, cpu / n);
    }
    if (m_dlg->m_otherNotices > 0)
        std::printf("notices for other files: %d\n", m_dlg->m_otherNotices);
    if (!m_dialogs->calls().empty())
        std::printf("message boxes shown: %zu (first: %s)\n", m_dialogs->calls().size(),
                    m_dialogs->calls().front().box.text.c_str());
    if (failed)
        std::printf("!! a copy failed or the item never held the copied file\n");
    Teardown();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const long mib = argc > 1 ? std::atol(argv[1]) : 64;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib < 1 || mib > 1024 || runs < 1 || runs > 20) {
        std::fprintf(stderr, "usage: %s [MiB=64 (1..1024)] [runs=5 (1..20)]\n", argv[0]);
        return 2;
    }
    Bench bench(static_cast<size_t>(mib) * 1024 * 1024, runs);
    return bench.Run();
}
