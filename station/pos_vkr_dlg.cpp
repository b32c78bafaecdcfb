#include "station/pos_vkr_dlg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

#include "installer/driver_install_thread.h"
#include "kit/configer.h"
#include "kit/loger.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "station/download_param.h"
#include "station/message_beep.h"
#include "station/whole_file.h"

using namespace station;

bool g_bEnglish = false;

namespace {

// The filter flags of the scatter folder's watch (the watcher's user-interface delivery).
constexpr uint32_t kWatcherFilterFlags = 8;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

std::string Tr(const char* english)
{
    return LanguageUtil::getInstance().getString(english);
}

// Record texts of this station's own that a slot may show, in English; each is the key of its translation in the
// language files.
constexpr const char* kRecordTexts[] = {
    "image files still being written",
    "Late reply!",
    "DownloadBinEnd Fail!",
};

}  // namespace

std::string TranslateRecordText(const std::string& text)
{
    // Only a whole text of the list: a device's or a port's text, even one that holds a text of the list or that
    // happens to be a key of the language files, is shown as it came.
    const auto own = std::find(std::begin(kRecordTexts), std::end(kRecordTexts), text);
    return own == std::end(kRecordTexts) ? text : Tr(*own);
}

// ---------------------------------------------------------------------------------------------------------------
// Texts

std::string FormatBuildStamp(const char* date, const char* time)
{
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[8] = {};
    int day = 0;
    int year = 0;
    // The compiler pads a one-digit day with a blank ("Jan  5 2025"); sscanf's blanks take any run of them.
    if (std::sscanf(date ? date : "", "%3s %d %d", month, &day, &year) != 3)
        return {};
    const char* at = std::strstr(months, month);
    const int monthNumber = (at && std::strlen(month) == 3) ? static_cast<int>((at - months) / 3) + 1 : 0;
    std::string stamp = Format("%04d%02d%02d %s", year, monthNumber, day, time ? time : "");
    const auto colon = stamp.rfind(':');
    if (colon != std::string::npos)
        stamp.resize(colon);
    return stamp;
}

std::string RenderStatusText(const DownloadStatus& status, int mcuType)
{
    static const char* const spNames[] = {"Kernel", "Efuse", "Font", "FAT", "FATC", "FATD", "DRV", "EMV"};
    const int p = status.nProgress;
    std::string text;
    switch (status.nState) {
    case DL_STATE_OPENPORT: text = "OpenPort"; break;
    case DL_STATE_WAITING: text = "Waiting..."; break;
    case DL_STATE_CONNECTING: text = "Connecting..."; break;
    case DL_STATE_CONNECTED: text = "Connected."; break;
    case DL_STATE_READ_FLASH_ID:
    case DL_STATE_WRITE_PARAM: text = "WriteParam"; break;
    case DL_STATE_INJECT_RSA: text = "InjectRSA"; break;
    case DL_STATE_FORMAT: text = Format("Format %d%%", p); break;
    case DL_STATE_FORMAT_FAT: break;
    case DL_STATE_DOWNLOAD:
        text = (mcuType == 0 || mcuType == 3) ? Format("DL Boot %d%%", p) : Format("DL %d%%", p);
        break;
    case DL_STATE_CONNECT_BOOT: text = "Connect Boot..."; break;
    case DL_STATE_DL_APP: text = Format("DL %s %d%%", "App", p); break;
    case DL_STATE_DL_SYSTEM: text = Format("DL %s %d%%", "System", p); break;
    case DL_STATE_DL_KERNEL:
    case DL_STATE_DL_EFUSE:
    case DL_STATE_DL_FONT:
    case DL_STATE_DL_FAT:
    case DL_STATE_DL_FATC:
    case DL_STATE_DL_FATD:
    case DL_STATE_DL_DRV:
    case DL_STATE_DL_EMV: text = Format("DL %s %d%%", spNames[status.nState - DL_STATE_DL_KERNEL], p); break;
    case DL_STATE_DL_WIFI: text = Format("DL WIFI %d%%", p); break;
    case DL_STATE_TIMEOUT: text = "Timeout!"; break;
    case DL_STATE_CHECKSUM: text = Format("Checksum %d%%", p); break;
    default: break;   // DL_STATE_CANCEL below; unknown states show nothing of their own
    }
    const std::string extra =
        TranslateRecordText(std::string(status.szText, strnlen(status.szText, sizeof status.szText)));
    switch (status.nResult) {
    case DL_STEP_RUNNING: text += "..."; break;
    case DL_STEP_PASS: text += " Pass"; break;
    case DL_STEP_FAIL: text += extra.empty() ? " Fail" : " Fail: "; break;
    case DL_STEP_TIMEOUT:
        if (status.nState == DL_STATE_WAITING)
            text = "Connect Timeout!";
        else
            text += " Timeout!";
        break;
    default: break;
    }
    if (status.nState == DL_STATE_CANCEL)
        text = "Cancel!";
    return text + extra;
}

// ---------------------------------------------------------------------------------------------------------------
// Construction

CPOS_VKRDlg::CPOS_VKRDlg()
    : m_dirWatcher(true, kWatcherFilterFlags)
{
    // Loads ask this window's folder watch about files where the kernel cannot answer.
    station::WholeFileSources& whole = station::WholeFile();
    whole.watchSeesWriter = [this](const std::string& path) { return m_dirWatcher.IsBeingWritten(path); };
    whole.changeCount = [this](const std::string& path) { return m_dirWatcher.ChangeCount(path); };
    m_wnd = platform::Window::create(
        [this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) { return WindowProc(msg, w, l); });
    // A failure of the program's stop handler of a folder watch is signalled by two beeps.
    CDelayedDirectoryChangeHandler::SetStopExceptionSignal([] { station::MessageBeep(); });
    // The data exchange's control bindings.
    for (int i = 0; i < kSlotCount; ++i)
        m_statusLabel[i].Attach(&m_controls, IDC_STATUS_FIRST + i);
    m_banner.Attach(&m_controls, IDC_BANNER);
}

CPOS_VKRDlg::~CPOS_VKRDlg()
{
    StopPortWatchers();
    EndWorkers();
    StopWatching();
    station::WholeFile().watchSeesWriter = nullptr;
    station::WholeFile().changeCount = nullptr;
    m_wnd->close();
    if (m_installThread.joinable()) {
        // A finished installer is joined; one that still runs is left to the process exit.
        if (m_installDone && m_installDone->load())
            m_installThread.join();
        else
            m_installThread.detach();
    }
    // Forget the bindings to this dialog's members: a later save must not write through them.
    auto& bindings = Configer::getInstance().m_bindings;
    const auto* begin = reinterpret_cast<const char*>(this);
    const auto* end = begin + sizeof(*this);
    bindings.erase(std::remove_if(bindings.begin(), bindings.end(),
                                  [&](const ConfigBinding& b) {
                                      const auto* p = static_cast<const char*>(b.target);
                                      return p >= begin && p < end;
                                  }),
                   bindings.end());
}

platform::LRESULT CPOS_VKRDlg::WindowProc(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam)
{
    switch (msg) {
    case WM_DOWNLOAD_STATUS: return OnDownloadStatus(wParam, lParam);
    case WM_DOWNLOAD_STARTED: return OnDownloadStarted(wParam, lParam);
    case WM_DOWNLOAD_END: return OnDownloadEnd(wParam, lParam);
    case WM_DOWNLOAD_SET_PORT: return OnSetPortLabel(wParam, lParam);
    case platform::WM_DEVICECHANGE: return OnDeviceChange(wParam, lParam);
    case platform::WM_TIMER: OnTimer(wParam); return 0;
    case WM_STATION_JOB_OVER: OnJobOver(); return 0;
    case WM_STATION_LOAD_ERROR: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
        if (text)
            ShowLoadError(*text);
        return 0;
    }
    case WM_STATION_PORT_ARRIVAL:
    case WM_STATION_PORT_REMOVAL: {
        std::unique_ptr<PortInfo> info(reinterpret_cast<PortInfo*>(lParam));
        if (info) {
            if (msg == WM_STATION_PORT_ARRIVAL)
                HandlePortArrival(*info);
            else
                HandlePortRemoval(*info);
        }
        return 0;
    }
    default: return 0;
    }
}

bool CPOS_VKRDlg::OnInitDialog()
{
    if (m_bInitialised)
        return false;
    m_bInitialised = true;
    // Build stamp.
    const std::string stamp = FormatBuildStamp(__DATE__, __TIME__);
    std::snprintf(m_szBuildStamp, sizeof m_szBuildStamp, "%s", stamp.c_str());
    LanguageUtil::getInstance().translateDialog(this);
    LoadConfig();
    for (int i = 0; i < kSlotCount; ++i) {
        UpdateData(true);
        m_controls.SetText(IDC_STATUS_FIRST + i, "");
        UpdateData(false);
        auto worker = std::make_unique<CDownloadThread>(m_wnd);
        worker->CreateThread();
        worker->m_nIndex = i;
        m_pDownloadThread[i] = std::move(worker);
    }
    m_controls.SetColumns({{"Download", 68}, {"Name", 55}, {"Format", 50}, {"Address", 88}, {"Size", 88},
                           {"Location", 380}});
    if (!m_strScaFile.empty())
        LoadScatterFile(m_strScaFile);
    UpdateTitle("");
    RefreshPorts();
    UpdateStartStopButtons();
    if (m_bSuperUser == 0)
        m_controls.SetEnabled(IDC_LIST_DL, false);
    // The driver installer: one shot, never waited for.
    m_installDone = std::make_shared<std::atomic<bool>>(false);
    m_installThread = std::thread([done = m_installDone] {
        DriverInstallThreadProc(reinterpret_cast<void*>(static_cast<uintptr_t>(4)));
        done->store(true);
    });
    if (m_bEfuseOnly != 0) {
        m_strScaFile = platform::currentDirectory() + "/EfuseOnly/ScatterFile_efuse.ini";
        UpdateData(false);
        LoadScatterFile(m_strScaFile);
        m_controls.SetEnabled(IDC_LIST_DL, m_bSuperUser != 0);
    }
    PortListener::s_bRunning = true;
    m_listenerThread = std::thread([this] { PortListener::listenThread(this); });
    m_volumeMonitor.start(m_wnd);
    return true;
}

bool CPOS_VKRDlg::IsInstallerRunning() const
{
    return m_installDone && !m_installDone->load();
}

void CPOS_VKRDlg::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate) {
        m_bAutoPolling = m_controls.Get(IDC_CHECK_AUTOPOLLING).check;
        m_strScaFile = m_controls.Get(IDC_EDIT_SCAFILE).text;
        m_strBanner = m_controls.Get(IDC_BANNER).text;
    } else {
        m_controls.SetCheck(IDC_CHECK_AUTOPOLLING, m_bAutoPolling != 0 ? 1 : 0);
        m_controls.SetText(IDC_EDIT_SCAFILE, m_strScaFile);
        m_controls.SetText(IDC_BANNER, m_strBanner);
    }
}

std::vector<int> CPOS_VKRDlg::childControlIds() const
{
    std::vector<int> ids;
    for (const auto& c : MainDialogTemplate())
        ids.push_back(c.id);
    return ids;
}

void CPOS_VKRDlg::setControlText(int controlId, const std::string& text)
{
    // Once the slots have their workers, a port label shows its slot's port (the port assignment writes it), not
    // the template's caption: translating the window again leaves it.
    const int slot = controlId - IDC_PORT_LABEL_FIRST;
    if (slot >= 0 && slot < kSlotCount && m_pDownloadThread[static_cast<size_t>(slot)])
        return;
    m_controls.SetText(controlId, text);
}

// ---------------------------------------------------------------------------------------------------------------
// Slots

bool CPOS_VKRDlg::IsAnyWorking()
{
    for (const auto& w : m_pDownloadThread) {
        if (!w || w->m_nPort.load() <= 0)
            continue;
        if (w->m_bIsWork.load())
            return true;
        if (w->m_bUDiskJob.load() && !w->m_bBootOnlyJob.load()) {
            const int64_t finish = w->m_finishTime.load();
            const int64_t since = finish == 0 ? INT64_MAX : (SteadyNowNs() - finish) / 1000000;
            w->m_nMsSinceFinish = since;
            if (since <= 5000)
                return true;
        }
    }
    return false;
}

bool CPOS_VKRDlg::IsAnyJobActive() const
{
    return std::any_of(m_pDownloadThread.begin(), m_pDownloadThread.end(),
                       [](const auto& w) { return w && w->IsJobActive(); });
}

bool CPOS_VKRDlg::IsAnySlotTaken() const
{
    return std::any_of(m_pDownloadThread.begin(), m_pDownloadThread.end(),
                       [](const auto& w) { return w && w->IsTaken(); });
}

void CPOS_VKRDlg::UpdateStartStopButtons()
{
    const bool busy = IsAnyWorking();
    // The caption says what a press does: it reads "Stop" while any slot is taken, also by a job that a stop has
    // asked to end and that is still ending (a box of its own may wait for the operator), since a press then
    // stops and starts nothing. It reads "Start" again once the last of them is over (WM_STATION_JOB_OVER).
    if (!busy && !IsAnySlotTaken() && m_bStarted == 0) {
        m_controls.SetText(IDC_BTN_START, Tr("Start"));
        m_controls.SetEnabled(IDC_BTN_CHOOSE, true);
    } else {
        m_controls.SetText(IDC_BTN_START, Tr("Stop"));
        m_controls.SetEnabled(IDC_BTN_CHOOSE, false);
    }
    // The path box loads a scatter file as Choose does, under the same rule.
    m_controls.SetEnabled(IDC_EDIT_SCAFILE, m_controls.Get(IDC_BTN_CHOOSE).enabled);
    // The automatic start is armed while the station is started, and stays armed while it is busy after that
    // (the jobs of a start, a USB disk's five seconds after its job). Being busy never arms it again after a
    // stop: only the press that starts does.
    m_bStartedOrBusy = m_bStarted != 0 || (busy && m_bStartedOrBusy.load());
    m_controls.SetEnabled(IDC_BTN_START, true);
    m_controls.SetEnabled(IDC_BTN_REFRESH, !busy);
    if (m_nMCUType == 0 || m_nMCUType == 3)
        m_controls.SetEnabled(IDC_CHECK_AUTOPOLLING, !busy);
    UpdateData(false);
}

void CPOS_VKRDlg::UpdateTitle(std::string chip)
{
    for (size_t at = chip.find("1902TB21"); at != std::string::npos; at = chip.find("1902TB21", at + 6))
        chip.replace(at, 8, "1902V2");
    const bool efuse = CDownloadThread::IsParamEnabled("Efuse");
    const std::string mode = CDownloadThread::GetBootFormat() ? Tr("Format All") : Tr("Firmware Upgrade");
    const std::string sign = CDownloadThread::IsBootSigned() ? Tr("Signed") : std::string();
    const std::string efuseText = efuse ? Tr("Efuse") : std::string();
    const std::string title = "POS_SP_VKR " + mode + " v" + m_szBuildStamp + " " + sign + " " + efuseText + " " + chip;
    std::string project;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        project = g_strProjectName;
    }
    m_strBanner = project + " ";
    if (efuse)
        m_strBanner += "EFuse";
    if (CDownloadThread::GetBootFormat())
        m_strBanner += std::string("&") + "Format All";
    m_banner.SetBackColor(kColorBanner);
    m_controls.SetText(IDC_BANNER, m_strBanner);
    m_controls.SetTitle(title);
}

void CPOS_VKRDlg::SetPortStatusText(int slot, const std::string& text)
{
    UpdateData(true);
    m_controls.SetText(IDC_STATUS_FIRST + slot, text);
    UpdateData(false);
}

platform::LRESULT CPOS_VKRDlg::OnDownloadStatus(platform::WPARAM slot, platform::LPARAM record)
{
    std::unique_ptr<DownloadStatus> status(reinterpret_cast<DownloadStatus*>(record));
    if (slot >= static_cast<platform::WPARAM>(kSlotCount))
        return 0;
    const int index = static_cast<int>(slot);
    std::string text;
    if (status) {
        text = RenderStatusText(*status, m_nMCUType);
        if (status->nState == DL_STATE_CONNECTING)
            UpdateTitle(std::string(status->szText, strnlen(status->szText, sizeof status->szText)));
        UpdateData(true);
        m_controls.SetProgress(IDC_PROGRESS_FIRST + index, status->nProgress);
        UpdateData(false);
        SetPortStatusText(index, text);
    }
    if (text.find("Waiting...") == std::string::npos)
        UpdateStartStopButtons();
    UpdateData(false);
    return 0;
}

platform::LRESULT CPOS_VKRDlg::OnDownloadStarted(platform::WPARAM slot, platform::LPARAM announced)
{
    if (slot >= static_cast<platform::WPARAM>(kSlotCount))
        return 0;
    m_statusLabel[slot].SetBackColor(kColorBusy);
    m_controls.SetEnabled(IDC_LIST_DL, false);
    // The job takes its items when this returns 0.
    return ReloadBeforeJobStart(static_cast<int>(slot), announced == 0);
}

platform::LRESULT CPOS_VKRDlg::OnDownloadEnd(platform::WPARAM slot, platform::LPARAM pass)
{
    if (slot >= static_cast<platform::WPARAM>(kSlotCount))
        return 0;
    const int index = static_cast<int>(slot);
    if (pass != 0) {
        m_statusLabel[index].SetBackColor(kColorPass);
        SetPortStatusText(index, "Pass");
    } else {
        m_statusLabel[index].SetBackColor(kColorFail);
    }
    // Marked items are reloaded once no other job is active (the sender's own job is at its very end and keeps
    // the copies it took at its start). A slot that only counts as busy after its job (a USB disk's five seconds)
    // reads no item.
    bool otherJob = false;
    for (int i = 0; i < kSlotCount; ++i) {
        const auto& w = m_pDownloadThread[i];
        if (w && (w->m_bIsWork.load() || (i != index && w->IsJobActive())))
            otherJob = true;
    }
    if (!otherJob)
        ReloadMarkedItems("CPOS_VKRDlg::OnDownloadEnd");
    if (m_bSuperUser != 0 && m_bAutoPolling == 0)
        m_controls.SetEnabled(IDC_LIST_DL, true);
    if (m_bAutoPolling == 0)
        m_bStarted = 0;
    UpdateStartStopButtons();
    UpdateData(false);
    return 0;
}

void CPOS_VKRDlg::OnJobOver()
{
    // A change seen while the last job was at its very end (its end message handled, the job not yet over) was
    // marked after that end's reload: nothing else would reload it now.
    if (!IsAnyJobActive())
        ReloadMarkedItems("CPOS_VKRDlg::OnJobOver");
    // The caption read "Stop" while the job was ending.
    UpdateStartStopButtons();
}

platform::LRESULT CPOS_VKRDlg::OnSetPortLabel(platform::WPARAM slot, platform::LPARAM port)
{
    if (slot >= static_cast<platform::WPARAM>(kSlotCount))
        return 0;
    std::string text;
    const auto& worker = m_pDownloadThread[slot];
    const bool disk = worker && worker->m_nPortKind.load() == PORT_KIND_UDISK;
    if (port <= 0) {
        text = "N/A";
    } else if (disk && m_mapIsUDisk.count(static_cast<int>(port)) && m_mapIsUDisk[static_cast<int>(port)]) {
        text = Format("%c:\\", static_cast<char>(port));
    } else {
        text = Format("COM%d", static_cast<int>(port));
    }
    m_controls.SetText(IDC_PORT_LABEL_FIRST + static_cast<int>(slot), text);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Close, buttons, timers

bool CPOS_VKRDlg::OnClose()
{
    if (m_bEnded)
        return true;
    UpdateData(true);
    // A job in flight keeps the window: also one that a stop has asked to end and that is still ending.
    if (IsAnyWorking() || IsAnyJobActive()) {
        platform::messageBox("Please stop all downloading before closing the window", "", platform::MB_OK);
        return false;
    }
    // No automatic next job from here on; a job that slipped in between the look above and this is stopped.
    StopAutomaticJobs();
    StopPortWatchers();
    Configer::getInstance().save(false);
    m_wnd->killTimer(kTimerCaption);
    m_wnd->killTimer(kTimerStopWait);
    m_wnd->killTimer(kTimerReload);
    StopWatching();
    EndWorkers();
    EndDialog();
    return true;
}

void CPOS_VKRDlg::EndDialog()
{
    m_bEnded = true;
    m_wnd->close();
    if (m_onEndDialog)
        m_onEndDialog();
}

void CPOS_VKRDlg::StopPortWatchers()
{
    if (m_listenerThread.joinable()) {
        PortListener::s_bRunning = false;
        m_listenerThread.join();
    }
    m_volumeMonitor.stop();
}

void CPOS_VKRDlg::StopAutomaticJobs()
{
    for (auto& w : m_pDownloadThread) {
        if (!w)
            continue;
        w->m_bAutoPolling = false;
        if (w->IsJobActive())
            w->StopDownload();
    }
}

void CPOS_VKRDlg::EndWorkers()
{
    StopAutomaticJobs();
    // Serve the last messages of jobs that end now while waiting for them (they send to this window). A job
    // posted a moment ago may only now come in (its first message waits for this window): the worker's thread is
    // joined while this thread serves the window, and such a job is stopped as soon as it shows as active.
    for (auto& w : m_pDownloadThread) {
        if (!w)
            continue;
        auto exited = std::async(std::launch::async, [&w] { w->ExitThread(); });
        platform::pumpUntil(
            [&] {
                if (w->IsJobActive() && !w->IsStopRequested())
                    w->StopDownload();
                return exited.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::milliseconds(10000));
        exited.get();
    }
}

void CPOS_VKRDlg::OnBnClickedRefreshPorts()
{
    if (IsAnyWorking()) {
        platform::messageBox("请先停止所有下载!", "", platform::MB_OK);
        return;
    }
    RefreshPorts();
}

void CPOS_VKRDlg::OnBnClickedAutoPolling()
{
    UpdateData(true);
    UpdateStartStopButtons();
    for (auto& w : m_pDownloadThread)
        if (w)
            w->m_bAutoPolling = m_bAutoPolling != 0;
}

void CPOS_VKRDlg::OnSysCommand(uint32_t command)
{
    if ((command & 0xFFF0) == IDM_ABOUTBOX && m_onAboutBox)
        m_onAboutBox();
}

void CPOS_VKRDlg::OnTimer(uintptr_t id)
{
    switch (id) {
    case kTimerCaption:
        UpdateStartStopButtons();
        m_wnd->killTimer(kTimerCaption);
        break;
    case kTimerStopWait: OnStopWaitTimer(); break;
    case kTimerReload: OnReloadTimer(); break;
    default: break;
    }
}
