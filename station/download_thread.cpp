/*
 * Runs one download station's worker: a thread with its own message loop receives start, port,
 * boot-block and key messages, while JobEvent objects let the job wait for a port to arrive or
 * leave as other threads report those events. A start is counted from posting until it is served,
 * and it is dropped when a stop came after it was posted. StopDownload raises every device's
 * cancel flag, counts the stop and wakes every wait. Boot blocks and keys reach the devices
 * directly from the worker, or from other threads under m_copyMutex only while no job is active.
 * Each rendezvous publishes what it awaits before waiting, and the Set methods act only on an
 * arrival that matches it.
 */
#include "station/download_thread.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "kit/loger.h"
#include "platform/ports.h"

std::atomic<int> g_bVerifyApp{1};

namespace {

constexpr const char* kSetEvent = "CDownloadThread::SetCOMEvent";
constexpr const char* kWaitEvent = "CDownloadThread::WaitCOMEvent";
constexpr const char* kWaitRemove = "CDownloadThread::WaitCOMRemove";
constexpr const char* kSetRemove = "CDownloadThread::SetCOMRemove";

bool SameIdNoCase(const std::string& a, const std::string& b)
{
    // Compares without case, with the length check first; used on the VID and PID texts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// JobEvent

void JobEvent::Set()
{
    {
        // The flag is set under the mutex and the notify comes after the lock is released; the
        // flag stays set until a Wait takes it or Reset clears it, so a Set before the wait is not
        // lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    m_cv.notify_all();
}

void JobEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

JobEvent::WaitResult JobEvent::Wait(int64_t timeoutMs, const std::atomic<bool>* stop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative timeout is treated as 0, and the deadline is fixed once, so spurious wakeups do
    // not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
    for (;;) {
        // Set is checked before the stop request, so an event that arrives together with a stop
        // still reports Set; taking the flag clears it.
        if (m_set) {
            m_set = false;
            return WaitResult::Set;
        }
        if (stop && stop->load())
            return WaitResult::Stopped;
        // On timeout the flag is checked once more, so a Set that came as the deadline passed
        // still counts.
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (m_set) {
                m_set = false;
                return WaitResult::Set;
            }
            return WaitResult::Timeout;
        }
    }
}

// Wakes the waiters without setting the flag, so they only check their stop request again.
void JobEvent::Poke()
{
    // Taking the mutex orders the poke after a waiter's look at its stop request.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------------------------
// Construction and the thread

CDownloadThread::CDownloadThread(platform::WindowPtr mainWnd) : m_pMainWnd(std::move(mainWnd))
{
    // Every device wait loop also ends on the job's stop request.
    ForEachMegaHunt([this](CMegaHunt& dev) { dev.m_pJobStop = &m_bStopRequested; });
    // m_spBoot is not among the devices ForEachMegaHunt visits, so it gets the stop pointer on its
    // own.
    m_spBoot.m_pJobStop = &m_bStopRequested;
}

CDownloadThread::~CDownloadThread()
{
    // Stops and joins the thread; when no thread was created this does nothing.
    ExitThread();
}

bool CDownloadThread::CreateThread()
{
    // One thread per object: a call while the thread is joinable returns false.
    if (m_thread.joinable())
        return false;
    std::promise<void> ready;
    auto started = ready.get_future();
    m_thread = std::thread([this, &ready] { ThreadMain(&ready); });
    // Waiting on the future keeps `ready`, a local the lambda holds by reference, alive until the
    // thread has stored its ids, so m_threadId is usable once this returns.
    started.wait();
    return true;
}

void CDownloadThread::ThreadMain(std::promise<void>* ready)
{
    // Both ids are stored before set_value, which is the thread's last use of `ready`.
    m_threadStdId.store(std::this_thread::get_id());
    m_threadId.store(platform::currentThreadId());
    ready->set_value();
    platform::runMessageLoop([this](const platform::Message& msg) { OnThreadMessage(msg); });
}

void CDownloadThread::ExitThread()
{
    if (!m_thread.joinable())
        return;
    // m_quitting is set first, then m_pollMutex is locked and released before notifying, so a
    // waiter that checked the flag is already waiting when the notify comes; WM_QUIT then goes to
    // the thread, and join waits for it to end.
    m_quitting = true;
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
    }
    m_pollCv.notify_all();
    platform::postThreadMessage(m_threadId.load(), platform::WM_QUIT, 0, 0);
    m_thread.join();
}

bool CDownloadThread::PostThreadMessage(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam)
{
    const platform::ThreadId id = m_threadId.load();
    // Other messages are simply posted; posting fails while the thread id is still 0.
    if (msg != WM_DOWNLOAD_START_THREAD)
        return id != 0 && platform::postThreadMessage(id, msg, wParam, lParam);
    // A start without a stamp gets one from StartStamp, which IsStaleStart later compares with
    // m_stopCount.
    if (lParam == 0)
        lParam = StartStamp();
    // The count rises before the post so the thread can never serve and decrement it first; a
    // failed post takes it back.
    ++m_startsQueued;
    if (id != 0 && platform::postThreadMessage(id, msg, wParam, lParam))
        return true;
    --m_startsQueued;
    return false;
}

bool CDownloadThread::IsStaleStart(platform::LPARAM stamp) const
{
    // A stamp of 0 or below is never stale; otherwise stamp minus 1 is compared with the stop
    // count. Example: a stamp of 3 is stale when m_stopCount is 3 (2 < 3) but not when it is 2.
    return stamp > 0 && static_cast<uint64_t>(stamp) - 1 < m_stopCount.load();
}

void CDownloadThread::StartServed()
{
    --m_startsQueued;
    // The slot may be free now (a job that ended, a start that a stop dropped): the window looks again.
    if (m_pMainWnd && !m_quitting.load())
        m_pMainWnd->post(WM_STATION_JOB_OVER, static_cast<platform::WPARAM>(m_nIndex.load()), 0);
}

void CDownloadThread::OnThreadMessage(const platform::Message& msg)
{
    try {
        switch (msg.message) {
        case WM_DOWNLOAD_START_THREAD: {
            // Counted until the start was served: the job (if any) is active by then, or has ended.
            struct Served {
                // The guard's destructor calls StartServed on every way out of this case,
                // including the breaks and an exception thrown by OnDownLoad.
                CDownloadThread& w;
                ~Served() { w.StartServed(); }
            } served{*this};
            // While quitting, the start is dropped but still counted as served.
            if (m_quitting)
                break;
            if (IsStaleStart(msg.lParam)) {
                // Posted before a stop (the operator's, or the unit's removal): the stop cancels it.
                POS_LOG(LOG_INFO, "[COM%d] %s start posted before a stop dropped\n", m_nPort.load(),
                        "CDownloadThread::OnThreadMessage");
                break;
            }
            OnDownLoad(msg.wParam, msg.lParam);
            break;
        }
        case WM_DOWNLOAD_SET_PORT:
            OnSetPort(msg.wParam, msg.lParam);
            break;
        case WM_DOWNLOAD_SET_BOOTINFO:
            // wParam carries a pointer; a null one is ignored by the handler.
            OnSetBootInfo(reinterpret_cast<const BootInfo*>(msg.wParam));
            break;
        case WM_DOWNLOAD_SET_RSAKEY:
            OnSetRsaKey(reinterpret_cast<const RsaPublicKey*>(msg.wParam));
            break;
        case platform::WM_QUIT:
            platform::postQuitMessage(0);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        // An exception ends only the handling of this message; the loop keeps running.
        POS_LOG(LOG_ERROR, "[COM%d] %s message 0x%X: %s\n", m_nPort.load(), "CDownloadThread", msg.message,
                GetExceptionText(e).c_str());
    } catch (...) {
        POS_LOG(LOG_ERROR, "[COM%d] %s message 0x%X: unknown exception\n", m_nPort.load(), "CDownloadThread",
                msg.message);
    }
}

platform::LRESULT CDownloadThread::SendToMain(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam)
{
    // Without a main window nothing is sent and 0 is returned.
    return m_pMainWnd ? m_pMainWnd->send(msg, wParam, lParam) : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Port and copies

void CDownloadThread::OnSetPort(platform::WPARAM port, platform::LPARAM)
{
    // The port is stored first; then the window is told the slot index and the port through a
    // send.
    m_nPort = static_cast<int>(port);
    SendToMain(WM_DOWNLOAD_SET_PORT, static_cast<platform::WPARAM>(m_nIndex.load()),
               static_cast<platform::LPARAM>(static_cast<int>(port)));
}

template <typename F>
void CDownloadThread::ForEachMegaHunt(F&& f)
{
    // This fixed set of device members, in this order, is what receives stop pointers, boot blocks
    // and keys here, and cancel flags in StopDownload.
    f(m_megaHunt);
    f(m_mh1902s);
    f(m_mh1902);
    f(m_mh1902t);
    f(m_mh1903s);
    f(m_mh1903);
    f(m_mh1903Uart);
    f(m_mh2101Uart);
    f(m_mh1913b);
}

void CDownloadThread::CopyBootInfo(const BootInfo& info)
{
    ForEachMegaHunt([&](CMegaHunt& dev) { dev.m_bootInfo = info; });
}

void CDownloadThread::CopyRsaKey(const RsaPublicKey* key)
{
    ForEachMegaHunt([&](CMegaHunt& dev) { dev.SetRsaKey(key); });
}

bool CDownloadThread::ExternalCopyAllowed(const char* what)
{
    // Called with m_copyMutex held; a refusal is logged and leaves the devices as they are.
    if (!m_jobActive.load())
        return true;
    POS_LOG(LOG_WARNING, "[COM%d] %s refused: a job is active\n", m_nPort.load(), what);
    return false;
}

void CDownloadThread::OnSetBootInfo(const BootInfo* info)
{
    if (!info)
        return;
    // A call on the worker thread copies at once, with no lock and no check of m_jobActive; any
    // other thread takes m_copyMutex and copies only when no job is active.
    if (std::this_thread::get_id() == m_threadStdId.load()) {
        CopyBootInfo(*info);
        return;
    }
    std::lock_guard<std::mutex> lock(m_copyMutex);
    if (ExternalCopyAllowed("CDownloadThread::OnSetBootInfo"))
        CopyBootInfo(*info);
}

void CDownloadThread::OnSetRsaKey(const RsaPublicKey* key)
{
    if (!key)
        return;
    // Same rule as OnSetBootInfo: the worker copies directly, and other threads copy under
    // m_copyMutex only while no job is active.
    if (std::this_thread::get_id() == m_threadStdId.load()) {
        CopyRsaKey(key);
        return;
    }
    std::lock_guard<std::mutex> lock(m_copyMutex);
    if (ExternalCopyAllowed("CDownloadThread::OnSetRsaKey"))
        CopyRsaKey(key);
}

// ---------------------------------------------------------------------------------------------------------------
// Stop

void CDownloadThread::StopDownload()
{
    m_bIsWork = false;
    // The cancel flags first: a device loop that sees the stop request has then also taken its flag, which
    // tells the job that the device reported the stop itself.
    ForEachMegaHunt([](CMegaHunt& dev) { dev.m_bCancel = 1; });
    m_spBoot.m_bCancel = 1;
    {
        // Under the job's start lock: a job that is just becoming active either sees this stop's count or has
        // its stop request set after it forgot the last one's.
        std::lock_guard<std::mutex> lock(m_copyMutex);
        ++m_stopCount;
        m_bStopRequested = true;
    }
    if (m_bIsMbed.load() || m_bIsUDisk.load())
        m_nPort = 0;
    // Poke wakes both waits without setting them, so they return Stopped through m_bStopRequested
    // rather than Set.
    m_evtCOMArrive.Poke();
    m_evtCOMRemove.Poke();
    {
        // The same empty lock as in ExitThread, so a waiter on m_pollCv cannot miss the notify.
        std::lock_guard<std::mutex> lock(m_pollMutex);
    }
    m_pollCv.notify_all();
}

// ---------------------------------------------------------------------------------------------------------------
// Rendezvous

void CDownloadThread::SetCOMEvent(int com, PortInfo info)
{
    // Only the awaited port number counts, and only at the awaited socket when one is set; the
    // arrival's VID and PID decide which port member receives the number.
    if (com != m_nWaitCOM.load() || !WaitsAtSocket(info.location))
        return;
    POS_LOG(LOG_INFO, "[COM%d] %s \n", com, kSetEvent);
    if (info.vid == "0103" && info.pid == "6061")
        m_nLegacySerialPort = info.port;
    else
        m_nSerialPort = info.port;
    m_evtCOMArrive.Set();
}

void CDownloadThread::SetCOMEvent(const std::string& vid, const std::string& pid, PortInfo info)
{
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // The arrival is not this job's when nothing is awaited, when the identity differs
        // (compared without case), or when an awaited socket differs.
        if (m_strWaitVID.empty() || m_strWaitPID.empty() || !SameIdNoCase(m_strWaitVID, vid) ||
            !SameIdNoCase(m_strWaitPID, pid) || (!m_strWaitLocation.empty() && m_strWaitLocation != info.location))
            return;
        // One port answers the wait: a second arrival of the identity is not this job's.
        m_strWaitVID.clear();
        m_strWaitPID.clear();
        m_strWaitLocation.clear();
    }
    POS_LOG(LOG_INFO, "[COM VID%s PID%s] %s \n", vid.c_str(), pid.c_str(), kSetEvent);
    if (info.vid == "0103" && info.pid == "6061")
        m_nLegacySerialPort = info.port;
    else
        m_nSerialPort = info.port;
    m_evtCOMArrive.Set();
}

void CDownloadThread::SetDiskEvent(int letterCode)
{
    // The letter code is compared with the same m_nWaitCOM that port numbers use.
    if (letterCode != m_nWaitCOM.load())
        return;
    POS_LOG(LOG_INFO, "[COM%d] %s \n", letterCode, kSetEvent);
    m_evtCOMArrive.Set();
}

void CDownloadThread::GetWaitVidPid(std::string& vid, std::string& pid) const
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    vid = m_strWaitVID;
    pid = m_strWaitPID;
}

bool CDownloadThread::WaitsAtSocket(const std::string& location) const
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    // An empty awaited location accepts any socket.
    return m_strWaitLocation.empty() || m_strWaitLocation == location;
}

bool CDownloadThread::WaitCOMEvent(int com, int timeoutMs, const std::string& location)
{
    POS_LOG(LOG_INFO, "[COM%d] %s Enter wait\n", com, kWaitEvent);
    // The event is reset before the awaited number is published, so an arrival in between is not erased.
    m_evtCOMArrive.Reset();
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_strWaitLocation = location;
    }
    // The number stays awaited for the whole wait: an arrival of it at this socket is this job's, and must not be
    // taken by the window for a new terminal (it would start a second job on it, or give the number to a slot that
    // held it before). The search after each second also finds a port whose arrival was missed.
    m_nWaitCOM = com;
    // The guard clears the awaited number and location on every return, so later arrivals are left
    // to the window.
    struct ForgetWait {
        CDownloadThread& t;
        ~ForgetWait()
        {
            t.m_nWaitCOM = 0;
            std::lock_guard<std::mutex> lock(t.m_waitMutex);
            t.m_strWaitLocation.clear();
        }
    } forget{*this};
    int64_t elapsed = 0;
    for (;;) {
        // Waits in one-second steps, and between steps a port listing can find the port directly.
        const auto r = m_evtCOMArrive.Wait(1000, &m_bStopRequested);
        if (r == JobEvent::WaitResult::Set) {
            POS_LOG(LOG_INFO, "[COM%d] %s Exit True\n", com, kWaitEvent);
            return true;
        }
        if (r == JobEvent::WaitResult::Stopped) {
            POS_LOG(LOG_INFO, "[COM%d] %s Exit Stop\n", com, kWaitEvent);
            return false;
        }
        POS_LOG(LOG_VERBOSE, "[COM%d] %s Exit Timeout meta time:%dms\n", com, kWaitEvent, 1000);
        const auto ports = qz_kit::PortListener::listPorts({"0D28", "1753", "0403", "1A86", "0103"}, 2);
        // A listed port with the awaited number, at the awaited socket (any socket when location
        // is empty), ends the wait as if it had arrived.
        if (std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) {
                return p.port == com && (location.empty() || p.location == location);
            })) {
            POS_LOG(LOG_INFO, "[COM%d] %s wait com by search\n", com, kWaitEvent);
            return true;
        }
        // elapsed counts steps, not clock time. Example: timeoutMs 3500 allows four steps (1000,
        // 2000, 3000, then 4000 ≥ 3500), and a timeoutMs of 0 or less still allows one.
        elapsed += 1000;
        if (elapsed >= timeoutMs)
            break;
    }
    POS_LOG(LOG_WARNING, "[COM%d] %s Exit Timeout %dms\n", com, kWaitEvent, timeoutMs);
    return false;
}

bool CDownloadThread::WaitCOMEvent(const std::string& vid, const std::string& pid, int timeoutMs,
                                   const std::string& location)
{
    POS_LOG(LOG_INFO, "[COM VID:%s PID:%s] %s Enter wait\n", vid.c_str(), pid.c_str(), kWaitEvent);
    // As in the number form, the event is reset before the identity is published; this form waits
    // one span of timeoutMs and does no search.
    m_evtCOMArrive.Reset();
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_strWaitVID = vid;
        m_strWaitPID = pid;
        m_strWaitLocation = location;
    }
    const auto r = m_evtCOMArrive.Wait(timeoutMs, &m_bStopRequested);
    {
        // Cleared whatever the result; when SetCOMEvent already cleared them on a match, they
        // simply stay empty.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_strWaitVID.clear();
        m_strWaitPID.clear();
        m_strWaitLocation.clear();
    }
    switch (r) {
    case JobEvent::WaitResult::Set:
        POS_LOG(LOG_INFO, "[COM VID:%s PID:%s] %s Exist True\n", vid.c_str(), pid.c_str(), kWaitEvent);
        return true;
    case JobEvent::WaitResult::Timeout:
        POS_LOG(LOG_VERBOSE, "[COM VID:%s PID:%s] %s Exist Timeout meta time:%dms\n", vid.c_str(), pid.c_str(),
                kWaitEvent, timeoutMs);
        return false;
    case JobEvent::WaitResult::Stopped:
        POS_LOG(LOG_INFO, "[COM VID:%s PID:%s] %s Exist Stop\n", vid.c_str(), pid.c_str(), kWaitEvent);
        return false;
    }
    return false;
}

void CDownloadThread::SetCOMRemove(int com)
{
    // Acts only for the number of the last WaitCOMRemove, which stays set after that wait ends.
    if (com != m_nWaitRemoveCOM.load())
        return;
    POS_LOG(LOG_INFO, "[COM%d] %s \n", com, kSetRemove);
    m_evtCOMRemove.Set();
}

bool CDownloadThread::WaitCOMRemove(int com)
{
    constexpr int kTimeoutMs = 5000;
    const int port = m_nPort.load();
    POS_LOG(LOG_INFO, "[COM%d] Wait COM%d remove\n", port, com);
    m_evtCOMRemove.Reset();
    m_nWaitRemoveCOM = com;   // stays set after the wait
    // A port that left before the wait began (the unit restarts the moment its last block is written) has
    // already been reported: it counts as removed when it is no longer present.
    if (com > 0) {
        std::vector<platform::PortDevice> ports;
        if (platform::enumeratePorts(ports) &&
            std::none_of(ports.begin(), ports.end(), [com](const platform::PortDevice& p) { return p.com == com; })) {
            POS_LOG(LOG_INFO, "[COM%d] COM%d %s gone by search\n", port, com, kWaitRemove);
            return true;
        }
    }
    // Then waits up to five seconds for the removal report, ending early on the stop request.
    switch (m_evtCOMRemove.Wait(kTimeoutMs, &m_bStopRequested)) {
    case JobEvent::WaitResult::Set:
        POS_LOG(LOG_INFO, "[COM%d] COM%d %s Exist True\n", port, com, kWaitRemove);
        return true;
    case JobEvent::WaitResult::Timeout:
        POS_LOG(LOG_VERBOSE, "[COM%d] COM%d %s Exist Timeout meta time:%dms\n", port, com, kWaitRemove, kTimeoutMs);
        return false;
    case JobEvent::WaitResult::Stopped:
        POS_LOG(LOG_INFO, "[COM%d] COM%d %s Exist Stop\n", port, com, kWaitRemove);
        return false;
    }
    return false;
}
