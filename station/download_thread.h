// CDownloadThread: the worker of one port slot. A thread with its own message loop that runs one whole download
// job (OnDownLoad) per WM_DOWNLOAD_START_THREAD, holds the slot's port and state, and offers the rendezvous by
// which a running job waits for a port to arrive or to leave. The item queries are static members of this class
// (they read g_DownloadParams, see station/download_param.h).
//
// Threads: the worker's own thread (the job), the user-interface thread and the port listener touch a worker.
// Every number and flag is atomic; the awaited USB identity has a mutex of its own; the two events are a mutex, a
// condition variable and a flag with auto-reset. A stop is a request that stays set until the next job starts
// (m_bStopRequested): the job tests it between its steps, the port waits wake on it, and every device wait
// loop sees it through its m_pJobStop. m_bIsWork drives the slot's captions; IsJobActive() tells whether a job
// still runs (a stop clears m_bIsWork at once, while the job may take a moment to end).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/port_listener.h"
#include "platform/messages.h"
#include "protocols/download_status.h"
#include "protocols/fw_loader.h"
#include "protocols/mega_hunt.h"
#include "protocols/mh1902.h"
#include "protocols/mh1903.h"
#include "protocols/mh_chips.h"
#include "protocols/rsa_key.h"
#include "protocols/sp_boot.h"
#include "station/download_param.h"

// Kind of a slot's port.
enum PortKind {
    PORT_KIND_COM = 1,     // plain serial COM port
    PORT_KIND_VCOM = 2,    // virtual COM port of the mbed serial driver
    PORT_KIND_UDISK = 3,   // MH1903 USB-disk volume
};

// Progress of the reset-to-ROM-boot sequence of the current job.
enum BootState {
    BOOT_STATE_IDLE = 0,
    BOOT_STATE_RESET = 1,
    BOOT_STATE_SP = 2,
};

// "VerifyApp" of the station settings (default 1): passed to the download of application images.
extern std::atomic<int> g_bVerifyApp;

// Posted by a worker to its main window once its job is over (no longer active, after the job's last message to
// the window), and again once the start message is served to its end (the pause before an automatic next job
// included, or a start that a stop dropped): the slot may be free. wParam: the slot index.
constexpr uint32_t WM_STATION_JOB_OVER = platform::WM_USER + 122;

// The window's answer to WM_DOWNLOAD_STARTED when the job must not take its items: image files that it waits for
// are still being written. The job ends with a failure record.
constexpr platform::LRESULT kJobStartRefused = -1;

// An auto-reset event whose waits also end on a stop request.
class JobEvent {
public:
    enum class WaitResult { Set, Timeout, Stopped };
    void Set();
    void Reset();
    // Waits up to timeoutMs for the event (taking it) or for *stop to be set.
    WaitResult Wait(int64_t timeoutMs, const std::atomic<bool>* stop);
    // Wakes waiters so that they look at their stop request again.
    void Poke();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

class CDownloadThread {
public:
    // `mainWnd` receives every window message of the worker and its device objects (none: nothing is sent).
    explicit CDownloadThread(platform::WindowPtr mainWnd = nullptr);
    // Ends the thread (quit message, join).
    ~CDownloadThread();
    CDownloadThread(const CDownloadThread&) = delete;
    CDownloadThread& operator=(const CDownloadThread&) = delete;

    // Starts the worker thread and its message loop; returns once its queue exists.
    bool CreateThread();
    // Asks the loop to end after the message it handles and joins the thread; a pending automatic re-post is
    // dropped. Safe to call more than once.
    void ExitThread();
    platform::ThreadId GetThreadId() const { return m_threadId.load(); }
    // Posts a thread message to the worker (WM_DOWNLOAD_START_THREAD, WM_DOWNLOAD_SET_PORT). A start posted with
    // lParam 0 is stamped with the worker's stop count, so that a stop cancels every start posted before it.
    bool PostThreadMessage(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);
    platform::WindowPtr GetMainWnd() const { return m_pMainWnd; }

    // --- operations (in the worker's message map; the copies are also called directly) ---
    // m_nPort = port; sends WM_DOWNLOAD_SET_PORT (slot, port) to the main window.
    void OnSetPort(platform::WPARAM port, platform::LPARAM = 0);
    // Copies the block into the nine MegaHunt-family objects (not into m_spBoot); nothing for null. From another
    // thread it is refused while a job is active (the job takes its own copies from its items).
    void OnSetBootInfo(const BootInfo* info);
    // Copies the key into the same nine objects; nothing for null; refused like OnSetBootInfo.
    void OnSetRsaKey(const RsaPublicKey* key);
    // The job (station/download_job.cpp). Runs on the worker thread when WM_DOWNLOAD_START_THREAD arrives.
    void OnDownLoad(platform::WPARAM = 0, platform::LPARAM = 0);
    // Clears m_bIsWork, sets every device object's cancel flag and the job's stop request, wakes the port
    // waits; forgets the port of a virtual-COM or USB-disk slot. Does not wait for the job.
    void StopDownload();

    // --- rendezvous ---
    void SetCOMEvent(int com, PortInfo info);
    void SetCOMEvent(const std::string& vid, const std::string& pid, PortInfo info);
    // The USB-disk arrival: wakes a job that waits for this drive letter's code (no port record).
    void SetDiskEvent(int letterCode);
    bool WaitCOMEvent(int com, int timeoutMs, const std::string& location = {});
    // location: the USB socket the port must be at (a unit comes back at the socket it left); empty: any socket.
    bool WaitCOMEvent(const std::string& vid, const std::string& pid, int timeoutMs,
                      const std::string& location = {});
    void SetCOMRemove(int com);
    bool WaitCOMRemove(int com);
    // The USB identity a job waits for now (both empty: none).
    void GetWaitVidPid(std::string& vid, std::string& pid) const;
    // Whether a port at this USB socket may answer the identity the job waits for.
    bool WaitsAtSocket(const std::string& location) const;

    // True from the moment a job passed its entry checks until its last message to the window returned.
    bool IsJobActive() const { return m_jobActive.load(); }
    // True while a start message waits in the worker's queue (or is being served, which includes the pause
    // before the automatic next job): the slot is taken even though its job has not set m_bIsWork yet.
    bool IsStartQueued() const { return m_startsQueued.load() > 0; }
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    // The slot is taken: its job works or is active, or a start waits for it (a stop must reach it).
    bool IsTaken() const { return m_bIsWork.load() || IsJobActive() || IsStartQueued(); }

    // --- item queries over g_DownloadParams (station/download_param.cpp) ---
    // A copy of the first enabled Boot item's block of that boot type (sharing its image buffer); null if none.
    static std::shared_ptr<const BootInfo> GetBootInfo(int bootType);
    static uint32_t GetParamAddr(const std::string& name);
    static uint32_t GetParamSize(const std::string& name);
    static uint8_t GetBootFormat();
    static uint8_t GetParamFormat(const std::string& name);
    static bool IsParamEnabled(const std::string& name);
    static bool SetParamEnabled(bool enable, const std::string& name);
    static std::string GetParamPath(const std::string& name);
    static bool IsBootOnly();
    static bool IsEfuseOnly();
    static bool IsBootSigned();
    static bool ReLoadBinFile(const std::string& path);
    static void SetNeedToReloadWhenIdle(const std::string& path);
    static std::string GetMCUName();

    // --- device objects ---
    CMegaHunt m_megaHunt;
    CMH1902S m_mh1902s{&m_megaHunt};
    CMH1902 m_mh1902{&m_megaHunt};
    CMH1902T m_mh1902t{&m_megaHunt};
    CMH1903S m_mh1903s{&m_megaHunt};
    CMH1903 m_mh1903;
    CMH1903Uart m_mh1903Uart{&m_megaHunt};
    CMH2101Uart m_mh2101Uart{&m_megaHunt};
    CMH1913B m_mh1913b{&m_megaHunt};
    CSP_Boot m_spBoot;

    // --- slot state ---
    std::atomic<bool> m_bIsUDisk{false};
    std::atomic<bool> m_bIsMbed{false};
    std::atomic<int> m_nPortKind{PORT_KIND_COM};
    std::atomic<bool> m_bIsWork{false};
    std::atomic<int> m_bootState{BOOT_STATE_IDLE};
    std::atomic<int> m_nIndex{0};
    std::atomic<int> m_nLastResult{0};
    std::atomic<int64_t> m_finishTime{0};       // steady clock, nanoseconds; 0 before the first job
    // The ports the last job had when it ended (its port and its terminal's further ports); 0: none.
    std::array<std::atomic<int>, 3> m_lastJobPorts{};
    // Keeps the slot's ports as they are now as the last job's (at the job's end).
    void KeepLastJobPorts()
    {
        m_lastJobPorts[0] = m_nPort.load();
        m_lastJobPorts[1] = m_nSerialPort.load();
        m_lastJobPorts[2] = m_nLegacySerialPort.load();
    }
    bool LastJobHad(int port) const
    {
        return port > 0 && std::any_of(m_lastJobPorts.begin(), m_lastJobPorts.end(),
                                       [port](const std::atomic<int>& p) { return p.load() == port; });
    }
    std::atomic<int64_t> m_nMsSinceFinish{0};   // computed and used by the main window
    std::atomic<bool> m_bAutoPolling{false};
    std::atomic<bool> m_bUDiskJob{false};
    std::atomic<bool> m_bBootOnlyJob{false};
    std::atomic<bool> m_bBareBoard{false};
    std::atomic<int> m_nLegacySerialPort{0};
    std::atomic<int> m_nSerialPort{0};
    std::atomic<int> m_nPort{0};
    std::atomic<int> m_nWaitCOM{0};
    std::atomic<int> m_nWaitRemoveCOM{0};

    // Pause before the automatic next job, in milliseconds (tests may shorten it).
    int m_nAutoPollDelayMs = 2000;

private:
    struct JobContext;
    enum class Step { Ok, Fail, Abort };

    void ThreadMain(std::promise<void>* ready);
    // A start message was served to its end (WM_STATION_JOB_OVER to the window).
    void StartServed();
    void OnThreadMessage(const platform::Message& msg);
    // The nine MegaHunt-family objects.
    template <typename F> void ForEachMegaHunt(F&& f);
    void CopyBootInfo(const BootInfo& info);
    void CopyRsaKey(const RsaPublicKey* key);
    bool ExternalCopyAllowed(const char* what);
    platform::LRESULT SendToMain(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

    // The job's parts (station/download_job.cpp).
    void RunJob(JobContext& job);
    // Opens the SP port and asks the unit to reset into ROM boot (ok: it acknowledged); Abort when the port
    // does not open, Fail on a stop.
    Step SendResetCommand(JobContext& job, const char* mcu, bool& ok);
    Step ResetSequence1913B(JobContext& job);
    Step ResetSequence1903S(JobContext& job);
    int RomBootUDisk(JobContext& job);
    int RomBootCom(JobContext& job);
    Step RecoverSpPort(JobContext& job);
    void SpStage(JobContext& job, int result);
    // True (after the cancel record through `dev`, whose cancel flag it takes) when a stop was requested.
    bool StopHit(JobContext& job, CVKR_Base& dev, int site);
    // A port wait that failed: the stop reports itself; otherwise the slot shows that the terminal did not come
    // (or leave) in time, not the text of the step before.
    void PortWaitFailed(JobContext& job);
    // After a failed device operation: when a stop was requested and `dev` did not report it (its cancel flag is
    // still set), the job sends the cancel record through it.
    void StopAfterFailure(JobContext& job, CVKR_Base& dev);
    // Sleeps `ms`, ending early on a stop request.
    void SleepOrStop(int ms);
    // Sends the start message until the window takes the job: a positive answer asks the job to wait that many
    // milliseconds (the writer of a changed image file finishes) and to announce itself again; lParam counts the
    // announcements before. A stop that cancels this start ends the wait; the job then ends at its first look at
    // the stop. False when the window refused the job (kJobStartRefused).
    bool AnnounceStart(JobContext& job);
    void EndJob(JobContext& job, int result);
    void AbortJob(JobContext& job, bool resetSequence);
    // The job is no longer active; the window hears of it by WM_STATION_JOB_OVER.
    void JobOver();
    void AutoPoll(int port);
    void CloseAll();

    const platform::WindowPtr m_pMainWnd;
    std::thread m_thread;
    std::atomic<platform::ThreadId> m_threadId{0};
    std::atomic<std::thread::id> m_threadStdId{};
    std::atomic<bool> m_quitting{false};

    // A start's stamp: the stop count when it was posted, plus one (0: unstamped).
    platform::LPARAM StartStamp() const { return static_cast<platform::LPARAM>(m_stopCount.load() + 1); }
    // True for a start stamped before the last stop.
    bool IsStaleStart(platform::LPARAM stamp) const;

    std::atomic<bool> m_jobActive{false};
    std::atomic<int> m_startsQueued{0};   // start messages posted and not yet served to their end
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<uint64_t> m_stopCount{0};   // stops so far; changed under m_copyMutex
    std::mutex m_copyMutex;        // external copies against the job's start

    mutable std::mutex m_waitMutex;   // m_strWaitVID, m_strWaitPID
    std::string m_strWaitVID;
    std::string m_strWaitPID;
    std::string m_strWaitLocation;
    JobEvent m_evtCOMArrive;
    JobEvent m_evtCOMRemove;

    std::mutex m_pollMutex;        // the automatic re-post's pause
    std::condition_variable m_pollCv;
};
