// Ports to slots: the listener's and the volume monitor's arrivals and removals, the automatic start, and the
// Start/Stop button.
//
// Everything here runs on the user-interface thread: the listener thread only posts its port records to the
// window (onDeviceArrival, onDeviceRemove), and the volume monitor posts the device-change message. The port
// tables, the started state and the binding of ports to slots therefore need no lock; the workers' fields are
// atomics. Times are 64-bit steady-clock milliseconds; a time never taken counts as INT64_MAX milliseconds ago,
// clamped to INT_MAX where it is logged as an int.
//
// The port tables keep serial ports and drive letters apart: a COM number (plain or virtual) and a drive letter's
// code are different keys even when the numbers are equal (COM69 and drive E).
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "kit/loger.h"
#include "platform/ports.h"
#include "platform/volumes.h"
#include "station/download_param.h"
#include "station/pos_vkr_dlg.h"
#include "station/item_texts.h"

using namespace station;

namespace {

constexpr const char* kArrival = "CPOS_VKRDlg::onDeviceArrival";
constexpr const char* kAutoStart = "CPOS_VKRDlg::AutoStartPort";
constexpr const char* kRemove = "CPOS_VKRDlg::removeVCOMPort";
constexpr const char* kStartAll = "CPOS_VKRDlg::OnStartAll";
constexpr const char* kSetEvent = "CDownloadThread::SetCOMEvent";
constexpr const char* kLegacyName = "Megahunt Legacy Serial Port";

constexpr int64_t kArrivalHoldMs = 1500;        // a held port arriving again this soon after its job is ignored
constexpr int64_t kArrivalHold1903SMs = 2500;
constexpr int64_t kFreeAfterFailMs = 5000;      // a free slot after a failed job is taken again after this
constexpr int64_t kRemovedHoldMs = 1500;        // a port that left this recently is bound but not started
constexpr int64_t kResetSequenceHoldMs = 30000; // the same while a 1913B unit is in its reset sequence
constexpr unsigned kStopCheckMs = 1000;
constexpr int kStopChecks = 6;
constexpr unsigned kCaptionDelayMs = 250;

int ClampInt(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// Milliseconds from `thenNs` to `nowNs`; a time of 0 (never) is the largest value.
int64_t MsSinceNs(int64_t thenNs, int64_t nowNs)
{
    return thenNs == 0 ? INT64_MAX : (nowNs - thenNs) / 1000000;
}

bool IsDiskSlot(const CDownloadThread& t)
{
    return t.m_nPortKind.load() == PORT_KIND_UDISK;
}

// The slot's own port is `port` of the same family (serial port or drive letter).
bool HasPort(const CDownloadThread& t, int port, bool disk)
{
    return port > 0 && t.m_nPort.load() == port && IsDiskSlot(t) == disk;
}

// A slot whose last job failed is held for the operator until kFreeAfterFailMs after that job.
bool HeldAfterFailure(const CDownloadThread& t, int64_t msSinceFinish)
{
    return t.m_nLastResult.load() == 0 && msSinceFinish <= kFreeAfterFailMs;
}

// A slot holds a COM number as its port or as one of its terminal's further ports.
bool HoldsComPort(const CDownloadThread& t, int port)
{
    return port > 0 &&
           (HasPort(t, port, false) || t.m_nLegacySerialPort.load() == port || t.m_nSerialPort.load() == port);
}

// The removal table's key: serial ports (plain or virtual) share their COM numbers, drive letters have their own.
CPOS_VKRDlg::PortKey RemoveKey(int port, bool disk)
{
    return {disk ? PORT_KIND_UDISK : PORT_KIND_COM, port};
}

bool Listed(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The key of the first enabled item named "RSA" (any case); false when there is none.
bool FirstRsaKey(RsaPublicKey& key)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    for (const auto& item : g_DownloadParams) {
        if (item && item->m_bEnable && SameNameNoCase(item->m_strName, "RSA")) {
            key = item->m_rsaKey;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The listener's callbacks (listener thread) and their handling (user-interface thread)

void CPOS_VKRDlg::onDeviceArrival(const PortInfo& port, const std::vector<PortInfo>&)
{
    // Listener thread: hand the record to the user-interface thread, which owns the port tables.
    auto info = std::make_unique<PortInfo>(port);
    if (m_wnd->post(WM_STATION_PORT_ARRIVAL, 0, reinterpret_cast<platform::LPARAM>(info.get())))
        info.release();
}

void CPOS_VKRDlg::onDeviceRemove(const PortInfo& port, const std::vector<PortInfo>&)
{
    auto info = std::make_unique<PortInfo>(port);
    if (m_wnd->post(WM_STATION_PORT_REMOVAL, 0, reinterpret_cast<platform::LPARAM>(info.get())))
        info.release();
}

void CPOS_VKRDlg::HandlePortArrival(const PortInfo& port)
{
    const bool started = IsStartedOrBusy();
    POS_LOG(LOG_INFO, "[COM%d] %s VID_%s&PID_%s SN:%s\n", port.port, port.friendlyName.c_str(), port.vid.c_str(),
            port.pid.c_str(), port.serial.c_str());
    if (port.port == 0) {
        POS_LOG(LOG_ERROR, "%s error, port is 0\n", kArrival);
        return;
    }
    const bool bareBoard = port.friendlyName.find(kLegacyName) != std::string::npos;
    const bool is1903S = CDownloadThread::GetMCUName() == "1903S";

    // A job that waits for this port takes it, whichever slot it runs in: a slot before it that held the number
    // for an earlier terminal must not take the port from the job that waits for it at its socket.
    for (int i = 0; i < kSlotCount; ++i) {
        CDownloadThread& t = *m_pDownloadThread[i];
        const int waitCom = t.m_nWaitCOM.load();
        if (waitCom == port.port && t.WaitsAtSocket(port.location)) {
            POS_LOG(LOG_DEBUG, "[COM%d] index:%d waitting COM%d\n", t.m_nPort.load(), i, waitCom);
            t.SetCOMEvent(port.port, port);
            return;
        }
        std::string waitVid, waitPid;
        t.GetWaitVidPid(waitVid, waitPid);
        if (!(waitVid.empty() && waitPid.empty()) && waitVid == port.vid && waitPid == port.pid &&
            t.WaitsAtSocket(port.location)) {
            POS_LOG(LOG_DEBUG, "[COM%d] index:%d waitting VID:%s PID:%s\n", t.m_nPort.load(), i, port.vid.c_str(),
                    port.pid.c_str());
            t.SetCOMEvent(port.vid, port.pid, port);
            return;
        }
    }
    // A port that a slot holds arriving again soon after its job is ignored. Only a port of that job counts: a
    // slot that the scan bound to another port after its job does not hold back that port's first arrival.
    for (int i = 0; i < kSlotCount; ++i) {
        CDownloadThread& t = *m_pDownloadThread[i];
        if (HoldsComPort(t, port.port)) {
            const int64_t since = MsSinceNs(t.m_finishTime.load(), m_pfnSteadyNowNs());
            t.m_nMsSinceFinish = since;
            const int64_t limit = is1903S ? kArrivalHold1903SMs : kArrivalHoldMs;
            if (since > limit) {
                POS_LOG(LOG_DEBUG, "%s diff:%d > %d Start download\n", kArrival, ClampInt(since), ClampInt(limit));
                break;
            }
            if (!t.LastJobHad(port.port)) {
                POS_LOG(LOG_DEBUG, "%s diff:%d, port:%d not of m_pDownloadThread[%d]'s last job, Start download\n",
                        kArrival, ClampInt(since), port.port, i);
                break;
            }
            POS_LOG(LOG_DEBUG, "%s diff:%d < %d not Start download\n", kArrival, ClampInt(since), ClampInt(limit));
            POS_LOG(LOG_WARNING, "%s port:%d == m_pDownloadThread[%d] return\n", kArrival, port.port, i);
            return;
        }
    }

    if (Listed(m_vcomVid, port.vid)) {
        m_mapIsVcom[port.port] = true;
        if (started)
            AutoStartPort(port.port, PORT_KIND_VCOM, bareBoard);
    } else {
        RefreshPorts();
        if (started)
            AutoStartPort(port.port, PORT_KIND_COM, bareBoard);
    }
    // Only a worker that waits for this COM number reacts.
    for (auto& w : m_pDownloadThread)
        w->SetCOMEvent(port.port, port);
}

void CPOS_VKRDlg::HandlePortRemoval(const PortInfo& port)
{
    removeVCOMPort(port.port);
}

platform::LRESULT CPOS_VKRDlg::OnDeviceChange(platform::WPARAM event, platform::LPARAM header)
{
    const auto volume = platform::takeDeviceChangeHeader(header);
    if ((event != platform::DBT_DEVICEARRIVAL && event != platform::DBT_DEVICEREMOVECOMPLETE) || !volume ||
        volume->dbcv_devicetype != platform::DBT_DEVTYP_VOLUME)
        return 1;
    // The drive is the highest set bit of the unit mask (bit 0 = A); a mask without a letter A..Z is no drive.
    const uint32_t mask = volume->dbcv_unitmask & ((1u << 26) - 1);
    if (mask == 0)
        return 1;
    int bit = 25;
    while ((mask & (1u << bit)) == 0)
        --bit;
    const char letter = static_cast<char>('A' + bit);
    const int code = static_cast<unsigned char>(letter);

    if (event == platform::DBT_DEVICEARRIVAL) {
        m_mapIsUDisk[code] = true;
        POS_LOG(LOG_INFO, "=== Disk%c IN ===\n", letter);
        if (IsStartedOrBusy())
            AutoStartPort(code, PORT_KIND_UDISK, false);
        // A drive letter wakes only a USB-disk slot's job (a serial job may wait for the same number as a COM
        // port).
        for (auto& w : m_pDownloadThread)
            if (IsDiskSlot(*w) && w->m_nWaitCOM.load() == code)
                w->SetDiskEvent(code);
    } else {
        POS_LOG(LOG_INFO, "=== Disk%c OUT ===\n", letter);
        RemovePort(code, true);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Removal

void CPOS_VKRDlg::removeVCOMPort(int port)
{
    RemovePort(port, false);
}

void CPOS_VKRDlg::RemovePort(int port, bool disk)
{
    POS_LOG(LOG_VERBOSE, "[COM%d] %s\n", port, kRemove);
    for (auto& w : m_pDownloadThread)
        if (IsDiskSlot(*w) == disk && w->m_nWaitRemoveCOM.load() == port)
            w->SetCOMRemove(port);

    int slot = -1;
    for (int i = 0; i < kSlotCount && slot < 0; ++i)
        if (HasPort(*m_pDownloadThread[i], port, disk))
            slot = i;
    if (slot < 0)
        return;
    CDownloadThread& t = *m_pDownloadThread[slot];
    POS_LOG(LOG_VERBOSE, "[COM%d] %s m_pDownloadThread[%d]\n", port, kRemove, slot);
    m_mapRemoveTime[RemoveKey(port, disk)] = m_pfnSteadyNowNs() / 1000000;
    const std::string mcu = CDownloadThread::GetMCUName();
    if (mcu == "1913B" || mcu == "1903S") {
        // The job makes its terminal leave and come back: it goes on.
        POS_LOG(LOG_VERBOSE, "[COM%d] %s m_pDownloadThread[%d]->m_bootState %d\n", port, kRemove, slot,
                t.m_bootState.load());
        return;
    }
    t.StopDownload();
    t.m_nPort = 0;
    m_wnd->send(WM_DOWNLOAD_SET_PORT, static_cast<platform::WPARAM>(t.m_nIndex.load()), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Binding

bool CPOS_VKRDlg::IsVcomPort(PortInfo info)
{
    if (Listed(m_vcomVid, info.vid)) {
        m_mapIsVcom[info.port] = true;
        return true;
    }
    const auto it = m_mapIsVcom.find(info.port);
    return it != m_mapIsVcom.end() && it->second;
}

void CPOS_VKRDlg::RefreshPorts()
{
    const std::vector<PortInfo> ports = qz_kit::PortListener::listPorts(m_vid, 2);
    // A slot whose job runs, or whose start waits in its queue (the job reads its port when it begins), keeps its
    // port (and its port is not given to another slot); every other slot is filled from the enumeration, in order.
    std::array<bool, kSlotCount> keep{};
    for (int i = 0; i < kSlotCount; ++i) {
        const CDownloadThread& t = *m_pDownloadThread[i];
        keep[i] = t.IsTaken();
    }
    auto keptBySlot = [&](int port) {
        for (int i = 0; i < kSlotCount; ++i)
            if (keep[i] && HasPort(*m_pDownloadThread[i], port, false))
                return true;
        return false;
    };
    auto nextFree = [&](int from) {
        while (from < kSlotCount && keep[from])
            ++from;
        return from;
    };

    const size_t count = std::min<size_t>(kSlotCount, ports.size());
    int slot = nextFree(0);
    for (size_t k = 0; k < count && slot < kSlotCount; ++k) {
        const PortInfo& info = ports[k];
        if (info.instanceId.find("ACPI\\PNP") != std::string::npos || keptBySlot(info.port))
            continue;
        CDownloadThread& t = *m_pDownloadThread[slot];
        const bool vcom = IsVcomPort(info);
        t.m_nPortKind = vcom ? PORT_KIND_VCOM : PORT_KIND_COM;
        t.m_bIsUDisk = false;
        t.m_bIsMbed = vcom;
        t.m_nPort = info.port;
        m_wnd->send(WM_DOWNLOAD_SET_PORT, static_cast<platform::WPARAM>(t.m_nIndex.load()), info.port);
        slot = nextFree(slot + 1);
    }
    for (; slot < kSlotCount; slot = nextFree(slot + 1)) {
        CDownloadThread& t = *m_pDownloadThread[slot];
        t.m_nPort = 0;
        m_wnd->send(WM_DOWNLOAD_SET_PORT, static_cast<platform::WPARAM>(t.m_nIndex.load()), 0);
    }
}

int CPOS_VKRDlg::FirstSlotWhosePortLeft(int64_t nowNs) const
{
    std::vector<platform::PortDevice> serial;
    const bool scanned = platform::enumeratePorts(serial);
    const auto letters = platform::VolumeTable::instance().letters();
    for (int i = 0; i < kSlotCount; ++i) {
        const CDownloadThread& t = *m_pDownloadThread[i];
        const int bound = t.m_nPort.load();
        if (bound <= 0 || t.IsTaken())
            continue;
        if (HeldAfterFailure(t, MsSinceNs(t.m_finishTime.load(), nowNs)))
            continue;   // a failed slot is held for the operator as a free one is
        bool present = false;
        if (IsDiskSlot(t)) {
            present = std::any_of(letters.begin(), letters.end(),
                                  [bound](const auto& l) { return static_cast<unsigned char>(l.first) == bound; });
        } else {
            // A machine that could not be scanned keeps every binding.
            present = !scanned || std::any_of(serial.begin(), serial.end(),
                                              [bound](const platform::PortDevice& p) { return p.com == bound; });
        }
        if (!present)
            return i;
    }
    return -1;
}

void CPOS_VKRDlg::AutoStartPort(int port, int kind, bool bareBoard)
{
    const std::string mcu = CDownloadThread::GetMCUName();
    const bool disk = kind == PORT_KIND_UDISK;

    if (mcu == "1903S") {
        int slot = -1;
        int mark = 0;
        for (int i = 0; i < kSlotCount; ++i) {
            const CDownloadThread& t = *m_pDownloadThread[i];
            POS_LOG(LOG_INFO, "%s nPort:%d %d LegacySerialPort:%d SerialPort:%d m_bIsWork:%d\n", kAutoStart, port,
                    t.m_nPort.load(), t.m_nLegacySerialPort.load(), t.m_nSerialPort.load(), t.m_bIsWork.load() ? 1 : 0);
            if (disk ? HasPort(t, port, true) : HoldsComPort(t, port)) {
                if (t.IsTaken()) {
                    // The number belongs to the terminal of a running job (or the job holds it from an earlier
                    // one): its port numbers are the job's own and no second job starts on the port.
                    POS_LOG(LOG_WARNING, "%s COM%d held by working slot %d, nothing started\n", kAutoStart, port, i);
                    return;
                }
                slot = i;
                mark = 1;
                break;
            }
        }
        for (int i = 0; i < kSlotCount && slot < 0; ++i) {
            const CDownloadThread& t = *m_pDownloadThread[i];
            if (t.m_nPort.load() == 0 && t.m_nLegacySerialPort.load() == 0 && t.m_nSerialPort.load() == 0 &&
                !t.IsTaken()) {
                slot = i;
                mark = 2;
            }
        }
        for (int i = 0; i < kSlotCount && slot < 0; ++i) {
            if (!m_pDownloadThread[i]->IsTaken()) {
                slot = i;
                mark = 3;
                m_pDownloadThread[i]->m_nLegacySerialPort = 0;
            }
        }
        if (slot < 0) {
            POS_LOG(LOG_WARNING, "4 AutoStartPort COM%d error\n", port);
            return;
        }
        CDownloadThread& t = *m_pDownloadThread[slot];
        t.m_bBareBoard = bareBoard;
        if (bareBoard)
            t.m_nLegacySerialPort = port;
        else
            t.m_nSerialPort = port;
        POS_LOG(LOG_INFO, "%d AutoStartPort COM%d index:%d\n", mark, port, slot);
        t.m_nPort = port;
        m_wnd->send(WM_DOWNLOAD_SET_PORT, static_cast<platform::WPARAM>(t.m_nIndex.load()), port);
        OnStartAll(slot);
        return;
    }

    const int64_t nowNs = m_pfnSteadyNowNs();
    int slot = -1;
    for (int i = 0; i < kSlotCount && slot < 0; ++i) {
        CDownloadThread& t = *m_pDownloadThread[i];
        const int64_t since = MsSinceNs(t.m_finishTime.load(), nowNs);
        t.m_nMsSinceFinish = since;
        // A slot whose job is still ending (a removal has already taken its port), or whose start waits in its
        // queue, is not free: its start would be skipped and the new port left waiting for good.
        const bool free = t.m_nPort.load() <= 0 && !t.IsTaken() && !HeldAfterFailure(t, since);
        if (free || HasPort(t, port, disk))
            slot = i;
    }
    if (slot < 0) {
        // Every slot is bound. A slot without a job whose port has left the machine is free in fact: its
        // terminal is gone (1913B and 1903S slots keep their ports after a removal, and units with serial
        // numbers of their own get new COM numbers). Without it, a terminal with a new number would wait for good.
        slot = FirstSlotWhosePortLeft(nowNs);
        if (slot < 0) {
            POS_LOG(LOG_WARNING, "[COM%d] %s no free slot\n", port, kAutoStart);
            return;
        }
        POS_LOG(LOG_INFO, "[COM%d] %s index:%d, its port %d has left\n", port, kAutoStart, slot,
                m_pDownloadThread[slot]->m_nPort.load());
    }
    CDownloadThread& t = *m_pDownloadThread[slot];
    t.m_nPortKind = kind;
    t.m_bIsMbed = kind == PORT_KIND_VCOM;
    t.m_bIsUDisk = disk;
    t.m_nPort = port;
    m_wnd->send(WM_DOWNLOAD_SET_PORT, static_cast<platform::WPARAM>(t.m_nIndex.load()), port);
    if (disk) {
        OnStartAll(slot);
        return;
    }

    const auto removed = m_mapRemoveTime.find(RemoveKey(port, false));
    const int64_t removedAt = removed == m_mapRemoveTime.end() ? 0 : removed->second;
    const int64_t d = removedAt == 0 ? INT64_MAX : nowNs / 1000000 - removedAt;
    if (d <= kRemovedHoldMs) {
        POS_LOG(LOG_INFO, "[COM%d] %s exit time %dms less then %dms，!!! Do not start download E\n", port, kAutoStart,
                ClampInt(d), ClampInt(kRemovedHoldMs));
        return;
    }
    const int bootState = t.m_bootState.load();
    POS_LOG(LOG_INFO, "[COM%d] %s get bootState %d diff:%d timeout_2:%d\n", port, kAutoStart, bootState, ClampInt(d),
            ClampInt(kResetSequenceHoldMs));
    if (mcu == "1913B" && bootState != BOOT_STATE_IDLE) {
        POS_LOG(LOG_INFO, "[COM%d] %s DownloadThread[%d] m_bootState:%d\n", port, kAutoStart, slot, bootState);
        if (d > kResetSequenceHoldMs) {
            POS_LOG(LOG_INFO, "[COM%d] %s exit time %dms more then timeout_2:%dms，===> Start download A\n", port,
                    kAutoStart, ClampInt(d), ClampInt(kResetSequenceHoldMs));
            OnStartAll(slot);
        }
        return;
    }
    if (mcu == "1913B") {
        POS_LOG(LOG_INFO, "[COM%d] %s 1913B exit time %dms more then %dms，===> Start download B\n", port, kAutoStart,
                ClampInt(d), ClampInt(kRemovedHoldMs));
    }
    OnStartAll(slot);
}

// ---------------------------------------------------------------------------------------------------------------
// Start and stop

void CPOS_VKRDlg::OnStartAll(int slot)
{
    if (slot < 0)
        POS_LOG(LOG_INFO, "%s(ALL)\n", kStartAll);
    else
        POS_LOG(LOG_INFO, "%s(%d)\n", kStartAll, slot);
    if (slot < 0)
        m_wnd->setTimer(kTimerCaption, kCaptionDelayMs);
    // The press stops whenever the station is started or busy, that is while the caption reads "Stop" (or would
    // read it: a start posted a moment ago, a slot in its pause before the automatic next job). A press that
    // reads "Stop" never starts anything.
    const bool stop = slot < 0 && (IsStartedOrBusy() || IsAnyWorking() || IsAnySlotTaken());

    if (stop) {
        // Every taken slot stops: a working one, one whose job is still ending, one whose start waits in its
        // queue (a stop cancels every start posted before it), and one in the pause before its automatic next
        // job (the worker serves its start until the pause is over).
        for (auto& w : m_pDownloadThread) {
            w->m_bAutoPolling = false;
            if (w->IsTaken())
                w->StopDownload();
        }
        // A stop leaves the station stopped, and the automatic start disarmed from this moment: a unit plugged
        // right after the press is not bound to a slot and started.
        m_bStarted = 0;
        m_bStartedOrBusy = false;
        if (m_bSuperUser != 0)
            m_controls.SetEnabled(IDC_LIST_DL, true);
        // The jobs end on their own threads and send their last messages to this window: the wait goes on
        // from a timer while the window serves its queue.
        m_nStopChecks = 0;
        if (IsAnyWorking() || IsAnyJobActive())
            m_wnd->setTimer(kTimerStopWait, kStopCheckMs);
        else
            m_wnd->killTimer(kTimerStopWait);
        return;
    }
    if (slot < 0)
        m_wnd->killTimer(kTimerStopWait);   // a start ends the wait of an earlier stop

    for (int i = 0; i < kSlotCount; ++i) {
        if (slot >= 0 && i != slot)
            continue;
        CDownloadThread& w = *m_pDownloadThread[i];
        if (slot < 0 && (w.m_bIsMbed.load() || w.m_bIsUDisk.load()))
            continue;   // virtual-COM and USB-disk slots start only on an arrival
        const int port = w.m_nPort.load();
        // A start already queued is not posted twice: the worker would refuse the second one after showing it.
        if (port <= 0 || w.m_bIsWork.load() || w.IsStartQueued())
            continue;

        w.m_bAutoPolling = m_bAutoPolling != 0;
        // The marks of the slot's own kind of port: a COM number never takes a drive letter's mark.
        const bool disk = IsDiskSlot(w);
        const auto vcom = m_mapIsVcom.find(port);
        const auto udisk = m_mapIsUDisk.find(port);
        w.m_bIsMbed = !disk && vcom != m_mapIsVcom.end() && vcom->second;
        w.m_bIsUDisk = disk && udisk != m_mapIsUDisk.end() && udisk->second;

        if ((m_nMCUType == 0 || m_nMCUType == 3) && CDownloadThread::IsParamEnabled("Boot")) {
            const auto boot = CDownloadThread::GetBootInfo(BOOT_IMAGE_DEFAULT);
            w.OnSetBootInfo(boot.get());
            if (CDownloadThread::IsParamEnabled("RSA")) {
                RsaPublicKey key;
                w.OnSetRsaKey(FirstRsaKey(key) ? &key : nullptr);
            }
        }
        w.PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, 0);
        if (m_wnd->isOpen()) {
            auto waiting = std::make_unique<DownloadStatus>();
            waiting->nState = DL_STATE_WAITING;
            waiting->nResult = DL_STEP_RUNNING;
            m_wnd->send(WM_DOWNLOAD_STATUS, static_cast<platform::WPARAM>(i),
                        reinterpret_cast<platform::LPARAM>(waiting.release()));
        }
        m_statusLabel[i].SetBackColor(kColorBusy);
        m_controls.SetEnabled(IDC_LIST_DL, false);
    }
}

void CPOS_VKRDlg::OnStopWaitTimer()
{
    ++m_nStopChecks;
    // A job that a stop ended without an end message (one that aborted) leaves its marked items to this look.
    if (!IsAnyJobActive())
        ReloadMarkedItems("CPOS_VKRDlg::OnStopWaitTimer");
    if (m_nStopChecks >= kStopChecks) {
        m_wnd->killTimer(kTimerStopWait);
        POS_LOG(LOG_WARNING, "index %d IsWork\n", -1);
        UpdateStartStopButtons();
        return;
    }
    if (IsAnyWorking() || IsAnyJobActive())
        return;
    m_wnd->killTimer(kTimerStopWait);
    UpdateStartStopButtons();
}

void CPOS_VKRDlg::OnBnClickedStart()
{
    const bool wasStarted = m_bStarted != 0;
    m_bStarted = wasStarted ? 0 : 1;
    if (!wasStarted)
        m_controls.SetEnabled(IDC_LIST_DL, false);
    else if (m_bSuperUser != 0)
        m_controls.SetEnabled(IDC_LIST_DL, true);
    // The items are reloaded only while no job runs (a job that a stop has asked to end may still read them).
    if (!IsAnyJobActive())
        ReloadItemsAtPress();
    OnStartAll(-1);
}
