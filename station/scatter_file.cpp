// The scatter file: the items to write, the station switches it carries, and the watch of its folder.
#include <cstdio>

#include "kit/language_util.h"
#include "kit/loger.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "station/download_param.h"
#include "station/item_texts.h"
#include "station/pos_vkr_dlg.h"

using namespace station;

namespace {

constexpr const char* kAppTitle = "POS_VKR";
// Every text value of the scatter file is read into 260 bytes.
constexpr size_t kValueBuffer = 260;
// File and folder names, attributes, size, last write, last access, creation, security.
constexpr uint32_t kWatchFilter = 0x17F;
constexpr const char* kWatchExclude = "*.log;*.exe;*.ini;*.txt";
constexpr int kLastSection = 99;

std::string Hex08(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// One item of a section: its path and boot chip type.
struct ItemPath {
    std::string path;
    int bootType;
};

std::string Resolve(const std::string& folder, const std::string& relative)
{
    return relative.empty() ? std::string() : JoinItemPath(folder, relative);
}

// The items of one section's "path": a Boot path split at its first comma gives the MH1902T image first, then
// the image for every other chip; each section resolves its own paths.
std::vector<ItemPath> SectionPaths(const std::string& name, const std::string& raw, const std::string& folder,
                                   const std::string& exeFolder)
{
    if (IsRsaName(name))
        return {{Resolve(exeFolder, raw), BOOT_IMAGE_NONE}};
    if (!SameNameNoCase(name, "Boot"))
        return {{Resolve(folder, raw), BOOT_IMAGE_NONE}};
    const size_t comma = raw.find(',');
    if (comma == std::string::npos)
        return {{Resolve(folder, raw), BOOT_IMAGE_DEFAULT}};
    const std::string before = raw.substr(0, comma);
    const std::string after = raw.substr(comma + 1);
    const bool beforeIs1902V2 = before.find("1902V2") != std::string::npos;
    const std::string& image1902V2 = beforeIs1902V2 ? before : after;
    const std::string& imageOther = beforeIs1902V2 ? after : before;
    // Each part is joined to the scatter folder, also an empty one: it then names a folder, which no boot image
    // can be, and its item is refused as a boot file that fails to load (never an enabled item without a file).
    const auto part = [&](const std::string& relative) {
        return relative.empty() ? JoinItemPath(folder.empty() ? "./" : folder, relative) : Resolve(folder, relative);
    };
    return {{part(image1902V2), BOOT_IMAGE_1902V2}, {part(imageOther), BOOT_IMAGE_DEFAULT}};
}

}  // namespace

void CPOS_VKRDlg::LoadScatterFile(std::string path)
{
    // The list is rebuilt only while no job can read it (also not a job that a stop is still ending).
    if (IsAnyJobActive()) {
        POS_LOG(LOG_INFO, "%s %s refused: a job is active\n", "CPOS_VKRDlg::LoadScatterFile", path.c_str());
        return;
    }
    // Reloads waiting for the pause belong to the items that go now.
    m_wnd->killTimer(kTimerReload);
    m_pendingReloads.clear();

    m_controls.ClearRows();
    SetDownloadParams({});
    m_strScaFile = path;
    m_strLoadedScaFile = path;

    namespace profile = platform::profile;
    const std::string project = profile::getString(path, "Info", "project", "", kValueBuffer);
    const std::string mcuName = profile::getString(path, "Info", "MCUName", "", kValueBuffer);
    SetScatterInfo(mcuName, project);
    m_nMCUType = profile::getInt(path, "Setup", "MCUType", 0);
    m_bAutoPolling = profile::getInt(path, "Setup", "AutoPolling", 0);
    m_bSuperUser = profile::getInt(path, "Setup", "SuperUser", 0);
    if (g_bEnglish) {
        LanguageUtil::getInstance().setLanguage("en_US");
        LanguageUtil::getInstance().translateDialog(this);
    }
    UpdateData(false);

    const std::string folder = FolderOf(path);
    const std::string exeFolder = FolderOf(platform::executablePath());
    DownloadParamList items;
    // Files that are still being written are loaded when whole: their items wait marked.
    bool anyBeingWritten = false;
    for (int n = 1; n <= kLastSection; ++n) {
        const std::string section = "Download" + std::to_string(n);
        bool enabled = profile::getInt(path, section, "download", 0) != 0;
        const std::string name = profile::getString(path, section, "name", "", kValueBuffer);
        if (name.empty())
            break;
        if (IsRsaName(name))
            enabled = true;
        else if (!enabled)
            continue;
        const std::string raw = profile::getString(path, section, "path", "", kValueBuffer);
        const uint32_t addr = ParseHex32(profile::getString(path, section, "addr", "", kValueBuffer));
        const uint32_t size = ParseHex32(profile::getString(path, section, "size", "", kValueBuffer));
        const uint8_t format = profile::getInt(path, section, "format", 0) != 0 ? 1 : 0;
        for (const ItemPath& part : SectionPaths(name, raw, folder, exeFolder)) {
            auto item = CDownloadParam::Create();
            // A file that is not whole leaves its item waiting, marked. (This thread alone writes the new items, so it
            // reads them unlocked.)
            item->Init(enabled, name, part.path, addr, size, format, part.bootType);
            anyBeingWritten = anyBeingWritten || item->m_bNeedReload;
            items.push_back(std::move(item));
        }
    }
    SetDownloadParams(items);

    // The rows: every item but the key file. This thread alone writes the items, so it reads them unlocked.
    for (const auto& item : items) {
        if (IsRsaName(item->m_strName))
            continue;
        ListRow row;
        row.checked = item->m_bEnable;
        row.cells = {"",
                     item->m_strName,
                     item->m_bFormat ? "YES" : "NO",
                     Hex08(item->m_nAddr),
                     Hex08(item->m_nSize),
                     item->m_strPath};
        m_controls.AddRow(std::move(row));
    }

    if (CDownloadThread::IsBootSigned() && CDownloadThread::GetParamPath("RSA").empty()) {
        platform::messageBox("Boot is signed but the RSA file name is not set", kAppTitle, platform::MB_OK);
        m_controls.ClearRows();
        SetDownloadParams({});
        m_strScaFile.clear();
        m_strLoadedScaFile.clear();
        UpdateData(false);
    }

    UpdateTitle("");

    // One watch of the scatter folder; a watch of an earlier scatter file's folder keeps running.
    m_dirWatcher.lock();
    const bool watched = m_dirWatcher.FindWatchInfo(folder) != nullptr;
    m_dirWatcher.unlock();
    if (watched)
        m_dirWatcher.StopWatch(folder);
    const uint32_t error = m_dirWatcher.StartWatch(folder, kWatchFilter, this, true, "", kWatchExclude);
    if (error != 0)
        platform::messageBox("Failed to start watch:\n" + Loger::getSystemErrorText(error), kAppTitle,
                             platform::MB_OK);
    // Items whose files were being written wait for the writer's pause; the pause's timer loads them.
    if (anyBeingWritten && !GetDownloadParams().empty())
        NoteMarkedChange();
}
