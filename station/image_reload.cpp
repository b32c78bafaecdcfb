// Changed image files in the scatter file's folder: logged, and reloaded between jobs.
//
// A changed file that an item uses (written, or renamed or moved onto the item's path) is reloaded after a pause of
// one second (the timer kTimerReload; the writer of the file finishes meanwhile) when no slot is taken (no job
// active, no start waiting), else the item is marked. Marked items are reloaded as soon as no job is active (the
// end of the last job, the notice that a job is over, the end of a stop's wait) and before a job takes its items
// (its start message), but not within the writer's pause after the last change seen: their mark stays until then
// (the pause's timer comes back for them). Every load takes a file only when it is whole (CDownloadParam::LoadFile,
// station/whole_file.h): a file that a writer holds open, that changed within the writer's pause or while it was
// read is not taken, gives no box, and its item keeps what it held, marked; the pause starts again. A job waits
// for such files ten seconds at most and then ends with a record, untouched by old or half files; jobs already
// running keep what they took. Only items that load something (enabled, with a path) hold a job back. A failed
// load shows its box once per change, whichever path loads first (a failed reload of a marked item shows it after
// the handler that reloaded has returned: a worker may wait for that handler), and an item whose first load waited
// for its file is left as a failed first load leaves it. The Start/Stop press reads every item again but those
// that wait for the pause. A notice within 500 ms of a load is dropped only when the file is still the one loaded
// (the same stamp, and nothing written to it that the watch saw). One clock, the window's, measures the pause, the
// ten seconds and the 500 ms. Paths match after both are written with "/", without regard to case; only the first
// item with the path counts. When the watch lost changes, every item may have changed.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "kit/loger.h"
#include "station/download_param.h"
#include "station/item_texts.h"
#include "station/pos_vkr_dlg.h"

using namespace station;

namespace {

constexpr unsigned kReloadPauseMs = 1000;
constexpr int64_t kRecentLoadNs = 500LL * 1000000;
// The longest a job waits for files that are still being written (a new change restarts the pause).
constexpr int64_t kWriterWaitLimitMs = 10000;

// Whether the item takes part in jobs with a file of its own (enabled, with a path); under the item lock.
bool LoadsSomething(const CDownloadParam& item)
{
    return item.m_bEnable && !item.m_strPath.empty();
}

// Whether the item waits for a reload of a change, and its path, read under the item lock.
std::pair<bool, std::string> ReloadMark(const CDownloadParam& item)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return {item.m_bNeedReload, item.m_strPath};
}

// The first item with that path that loads something and was loaded more than 500 ms before `now`, or whose file
// is no longer the one it loaded; null otherwise. The walk passes over items with the path that loaded this very file since.
std::shared_ptr<CDownloadParam> ReloadableItem(const std::string& path, int64_t now)
{
    std::vector<std::shared_ptr<CDownloadParam>> recent;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        for (const auto& item : g_DownloadParams) {
            if (!item || !SameItemPath(item->m_strPath, path) || !LoadsSomething(*item))
                continue;
            if (now - item->m_loadTime > kRecentLoadNs)
                return item;
            recent.push_back(item);
        }
    }
    // Loaded at most 500 ms before: the same save seen once more, unless the file changed since.
    for (const auto& item : recent)
        if (!item->FileUnchangedSinceLoad())
            return item;
    return nullptr;
}

// Marks the first item with that path for the reload at the end of the last job; false when no item has it.
bool MarkForReload(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        auto it = std::find_if(g_DownloadParams.begin(), g_DownloadParams.end(),
                               [&](const auto& item) { return item && SameItemPath(item->m_strPath, path); });
        if (it == g_DownloadParams.end())
            return false;
        (*it)->m_bNeedReload = true;
    }
    POS_LOG(LOG_INFO, "%s %s\n", "CDownloadThread::SetNeedToReloadWhenIdle", path.c_str());
    return true;
}

// Whether an item that loads something waits for its reload.
bool AnyItemMarked()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return std::any_of(g_DownloadParams.begin(), g_DownloadParams.end(),
                       [](const auto& item) { return item && item->m_bNeedReload && LoadsSomething(*item); });
}

// The paths of every item that has a file.
std::vector<std::string> ItemPaths()
{
    std::vector<std::string> paths;
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    for (const auto& item : g_DownloadParams)
        if (item && !item->m_strPath.empty())
            paths.push_back(item->m_strPath);
    return paths;
}

// Whether an item has the path.
bool AnyItemHasPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return std::any_of(g_DownloadParams.begin(), g_DownloadParams.end(),
                       [&](const auto& item) { return item && SameItemPath(item->m_strPath, path); });
}

}  // namespace

void CPOS_VKRDlg::On_FileAdded(const std::string& path)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_FileAdded", path.c_str());
    // A file moved into the folder onto an item's path replaces that item's file.
    if (AnyItemHasPath(path))
        OnItemFileChanged(path);
}

void CPOS_VKRDlg::On_FileRemoved(const std::string& path)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_FileRemoved", path.c_str());
}

void CPOS_VKRDlg::On_FileNameChanged(const std::string& oldPath, const std::string& newPath)
{
    POS_LOG(LOG_INFO, "%s old:%s new:%s\n", "CPOS_VKRDlg::On_FileNameChanged", oldPath.c_str(), newPath.c_str());
    // A file renamed onto an item's path (the way many editors and deploy tools save) is a new version of it.
    if (AnyItemHasPath(newPath))
        OnItemFileChanged(newPath);
}

void CPOS_VKRDlg::On_FileModified(const std::string& path)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_FileModified", path.c_str());
    OnItemFileChanged(path);
}

void CPOS_VKRDlg::OnItemFileChanged(const std::string& path)
{
    // A job reads the items until its very end, also one that a stop is ending; a start that waits takes them
    // when it begins.
    if (IsAnySlotTaken()) {
        if (MarkForReload(path))
            NoteMarkedChange();
        return;
    }
    if (!ReloadableItem(path, m_pfnSteadyNowNs()))
        return;
    ScheduleReload(path);
}

void CPOS_VKRDlg::On_ChangesLost(const std::string& folder)
{
    POS_LOG(LOG_WARNING, "%s %s\n", "CPOS_VKRDlg::On_ChangesLost", folder.c_str());
    // What changed is unknown: every item may have.
    const bool taken = IsAnySlotTaken();
    m_lastChangeNs = m_pfnSteadyNowNs();
    for (const std::string& path : ItemPaths()) {
        if (taken)
            MarkForReload(path);
        else
            ScheduleReload(path);
    }
    if (taken)
        NoteMarkedChange();
}

void CPOS_VKRDlg::NoteMarkedChange()
{
    // The writer's pause starts again; the pause's timer comes back for the marked items when no job reads them
    // then (a job that is active reloads them at its end, a job that starts takes them at its start).
    m_lastChangeNs = m_pfnSteadyNowNs();
    m_wnd->setTimer(kTimerReload, kReloadPauseMs);
}

void CPOS_VKRDlg::ScheduleReload(const std::string& path)
{
    if (std::none_of(m_pendingReloads.begin(), m_pendingReloads.end(),
                     [&](const std::string& pending) { return SameItemPath(pending, path); }))
        m_pendingReloads.push_back(path);
    m_lastChangeNs = m_pfnSteadyNowNs();
    m_wnd->setTimer(kTimerReload, kReloadPauseMs);
}

CPOS_VKRDlg::ItemLoad CPOS_VKRDlg::LoadWholeFile(CDownloadParam& item, const std::string& path, std::string* errorText)
{
    bool notWhole = false;
    std::string error;
    if (item.Reload(&error, &notWhole)) {
        // Loaded, or nothing to load (an item that is off keeps no mark: it holds no job back).
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        item.m_bNeedReload = false;
        return ItemLoad::Loaded;
    }
    if (notWhole) {
        NoteNotWhole(path);
        return ItemLoad::Waits;
    }
    // This change has had its load: its box once, the file's next change marks the item again. An item whose first
    // load waited for its file holds no bytes of it: it is left as a failed first load leaves an item.
    bool firstLoad = false;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        item.m_bNeedReload = false;
        firstLoad = item.m_bWaitsFirstLoad;
        if (firstLoad) {
            item.m_bWaitsFirstLoad = false;
            item.m_bEnable = false;
            item.m_strPath.clear();
        }
    }
    if (firstLoad)
        ShowItemOff(item);
    if (errorText)
        *errorText = error;
    else if (!error.empty())
        ShowLoadError(error);
    return ItemLoad::Failed;
}

void CPOS_VKRDlg::ShowItemOff(const CDownloadParam& item)
{
    // The item's row shows it off and without a file.
    const DownloadParamList items = GetDownloadParams();
    const auto it = std::find_if(items.begin(), items.end(), [&](const auto& entry) { return entry.get() == &item; });
    const int row = it == items.end() ? -1 : RowOfItem(items, static_cast<size_t>(it - items.begin()));
    if (row >= 0 && static_cast<size_t>(row) < m_controls.Rows().size()) {
        m_controls.SetRowChecked(row, false);
        m_controls.SetCellText(row, kListLocationColumn, "");
    }
    UpdateTitle("");
}

void CPOS_VKRDlg::NoteNotWhole(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        for (const auto& item : g_DownloadParams)
            if (item && SameItemPath(item->m_strPath, path))
                item->m_bNeedReload = true;
    }
    NoteMarkedChange();
}

void CPOS_VKRDlg::PostLoadError(const std::string& text)
{
    auto copy = std::make_unique<std::string>(text);
    if (m_wnd->post(WM_STATION_LOAD_ERROR, 0, reinterpret_cast<platform::LPARAM>(copy.get())))
        copy.release();
}

void CPOS_VKRDlg::ReloadMarkedItems(const char* who)
{
    // Within the writer's pause a marked file may be half of a save: it keeps its mark, and the pause's timer
    // comes back for it once the pause is over (a job that starts meanwhile waits for the pause itself).
    if (WaitForWriterPause(who))
        return;
    for (const auto& item : GetDownloadParams()) {
        const auto [marked, path] = ReloadMark(*item);
        if (!marked)
            continue;
        // The caller may be serving a worker that waits for it: the box comes once that worker has its answer.
        std::string error;
        const ItemLoad load = LoadWholeFile(*item, path, &error);
        POS_LOG(LOG_INFO, "%s %s bReload:%s\n", who, path.c_str(),
                load == ItemLoad::Loaded ? "OK" : load == ItemLoad::Waits ? "CHANGING" : "FAIL");
        if (load == ItemLoad::Failed && !error.empty())
            PostLoadError(error);
    }
}

int CPOS_VKRDlg::ReloadBeforeJobStart(int slot, bool firstAnnounce)
{
    int64_t& waitingSince = m_writerWaitSinceNs[static_cast<size_t>(slot)];
    if (m_pendingReloads.empty() && !AnyItemMarked()) {
        waitingSince = 0;
        return 0;
    }
    // The writer of a changed file finishes first: within the pause after the last change, and while a load
    // finds a changed file still being written, the job waits, but not for ever. A file that is still being
    // written when the limit is reached is neither loaded (its bytes may be half of a save) nor left as it was
    // (the job would write the old file): the job ends.
    const int64_t now = m_pfnSteadyNowNs();
    if (firstAnnounce || waitingSince == 0)
        waitingSince = now;
    int64_t leftNs = WriterPauseLeftNs();
    if (leftNs <= 0) {
        // The files waiting for the pause are taken now: the job must not start from their old bytes.
        if (!m_pendingReloads.empty()) {
            m_wnd->killTimer(kTimerReload);
            std::vector<std::string> paths;
            paths.swap(m_pendingReloads);
            for (const std::string& path : paths)
                MarkForReload(path);
        }
        ReloadMarkedItems("CPOS_VKRDlg::OnDownloadStarted");
        // A failed load has had its box and lets the job go on with what the item held; a file that changed while
        // it was read keeps its mark, and the pause starts again.
        leftNs = AnyItemMarked() ? WriterPauseLeftNs() : 0;
        if (leftNs <= 0) {
            waitingSince = 0;
            return 0;
        }
    }
    if (now - waitingSince < kWriterWaitLimitMs * 1000000LL)
        return static_cast<int>((leftNs + 999999) / 1000000);
    POS_LOG(LOG_WARNING, "%s slot %d: image files still changing after %dms, the job ends\n",
            "CPOS_VKRDlg::OnDownloadStarted", slot, static_cast<int>((now - waitingSince) / 1000000));
    waitingSince = 0;
    return kJobStartRefused;
}

int64_t CPOS_VKRDlg::WriterPauseLeftNs() const
{
    return m_lastChangeNs + kReloadPauseMs * 1000000LL - m_pfnSteadyNowNs();
}

bool CPOS_VKRDlg::WaitForWriterPause(const char* who)
{
    if (m_pendingReloads.empty() && !AnyItemMarked())
        return false;
    const int64_t leftNs = WriterPauseLeftNs();
    if (leftNs <= 0)
        return false;
    const auto leftMs = static_cast<unsigned>(std::min<int64_t>((leftNs + 999999) / 1000000, kReloadPauseMs));
    POS_LOG(LOG_INFO, "%s image files still being written, reload in %ums\n", who, leftMs);
    m_wnd->setTimer(kTimerReload, leftMs);
    return true;
}

void CPOS_VKRDlg::ReloadItemsAtPress()
{
    // Every item is read again, except one whose file changed and waits for its own reload (the pause's timer,
    // the start of a job, or the marked items' reload below, which all wait for the writer's pause): one reload,
    // and one box, per change. A file still being written is marked and waits for its writer (LoadWholeFile).
    for (const auto& item : GetDownloadParams()) {
        const auto mark = ReloadMark(*item);
        const bool marked = mark.first;
        const std::string& path = mark.second;
        const bool pending = std::any_of(m_pendingReloads.begin(), m_pendingReloads.end(),
                                         [&](const std::string& p) { return SameItemPath(p, path); });
        if (!marked && !pending)
            LoadWholeFile(*item, path, nullptr);
    }
    // The marked ones are loaded now when the writer's pause is over, else by the pause's timer.
    ReloadMarkedItems("CPOS_VKRDlg::OnBnClickedStart");
}

void CPOS_VKRDlg::On_WatchStarted(uint32_t error, const std::string& folder)
{
    POS_LOG(LOG_INFO, "%s dwError%d dir:%s\n", "CPOS_VKRDlg::On_WatchStarted", static_cast<int>(error),
            folder.c_str());
}

void CPOS_VKRDlg::On_WatchStopped(const std::string& folder)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_WatchStopped", folder.c_str());
}

void CPOS_VKRDlg::OnReloadTimer()
{
    m_wnd->killTimer(kTimerReload);
    // A change that came after the timer was set (one seen while a slot was taken, too) starts the pause again.
    if (WaitForWriterPause("CPOS_VKRDlg::OnReloadTimer"))
        return;
    std::vector<std::string> paths;
    paths.swap(m_pendingReloads);
    // A slot taken meanwhile keeps its items: they are marked.
    const bool busy = IsAnySlotTaken();
    for (const std::string& path : paths) {
        if (busy) {
            MarkForReload(path);
            continue;
        }
        const auto item = ReloadableItem(path, m_pfnSteadyNowNs());
        if (item && LoadWholeFile(*item, path, nullptr) == ItemLoad::Loaded)
            POS_LOG(LOG_INFO, "%s reLoadBin:%s\n", "CDownloadThread::ReLoadBinFile", path.c_str());
    }
    // Items marked while a slot was taken whose reload waited for this pause: no job reads them now (a job that
    // starts later takes them at its start).
    if (!IsAnyJobActive())
        ReloadMarkedItems("CPOS_VKRDlg::OnReloadTimer");
}
