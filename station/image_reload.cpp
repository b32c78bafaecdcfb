// Changed image files in the scatter file's folder: logged, and reloaded between jobs.
//
// A changed file that an item uses is reloaded after a pause of one second (the timer kTimerReload; the writer
// of the file finishes meanwhile) when no job is active, else the item is marked and the end of the last job
// reloads it. Changes that arrive during the pause join it: each path waits once, and the pause starts again
// with every new change. An item loaded at most 500 ms before is not reloaded again (one save can bring several
// notifications). Paths match after both are written with "/", without regard to case; only the first item with
// the path counts.
#include <algorithm>

#include "kit/loger.h"
#include "station/download_param.h"
#include "station/item_texts.h"
#include "station/pos_vkr_dlg.h"

using namespace station;

namespace {

constexpr unsigned kReloadPauseMs = 1000;
constexpr int64_t kRecentLoadNs = 500LL * 1000000;

// The first item with that path, when it was loaded more than 500 ms ago; null otherwise. The walk passes over
// items with the path that were loaded since.
std::shared_ptr<CDownloadParam> ReloadableItem(const std::string& path)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    const int64_t now = SteadyNowNs();
    for (const auto& item : g_DownloadParams)
        if (item && SameItemPath(item->m_strPath, path) && now - item->m_loadTime > kRecentLoadNs)
            return item;
    return nullptr;
}

// Marks the first item with that path for the reload at the end of the last job.
void MarkForReload(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        auto it = std::find_if(g_DownloadParams.begin(), g_DownloadParams.end(),
                               [&](const auto& item) { return item && SameItemPath(item->m_strPath, path); });
        if (it == g_DownloadParams.end())
            return;
        (*it)->m_bNeedReload = true;
    }
    POS_LOG(LOG_INFO, "%s %s\n", "CDownloadThread::SetNeedToReloadWhenIdle", path.c_str());
}

}  // namespace

void CPOS_VKRDlg::On_FileAdded(const std::string& path)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_FileAdded", path.c_str());
}

void CPOS_VKRDlg::On_FileRemoved(const std::string& path)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_FileRemoved", path.c_str());
}

void CPOS_VKRDlg::On_FileNameChanged(const std::string& oldPath, const std::string& newPath)
{
    POS_LOG(LOG_INFO, "%s old:%s new:%s\n", "CPOS_VKRDlg::On_FileNameChanged", oldPath.c_str(), newPath.c_str());
}

void CPOS_VKRDlg::On_FileModified(const std::string& path)
{
    POS_LOG(LOG_INFO, "%s %s\n", "CPOS_VKRDlg::On_FileModified", path.c_str());
    // A job reads the items until its very end, also one that a stop is ending.
    if (IsAnyWorking() || IsAnyJobActive()) {
        MarkForReload(path);
        return;
    }
    if (!ReloadableItem(path))
        return;
    if (std::none_of(m_pendingReloads.begin(), m_pendingReloads.end(),
                     [&](const std::string& pending) { return SameItemPath(pending, path); }))
        m_pendingReloads.push_back(path);
    m_wnd->setTimer(kTimerReload, kReloadPauseMs);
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
    std::vector<std::string> paths;
    paths.swap(m_pendingReloads);
    // A job that started during the pause keeps its items: they wait for the end of the last job.
    const bool busy = IsAnyWorking() || IsAnyJobActive();
    for (const std::string& path : paths) {
        if (busy) {
            MarkForReload(path);
            continue;
        }
        const auto item = ReloadableItem(path);
        if (item && item->Reload())
            POS_LOG(LOG_INFO, "%s reLoadBin:%s\n", "CDownloadThread::ReLoadBinFile", path.c_str());
    }
}
