// Editing the download list: the Choose button and the path box, a click on a row, and a row's check box.
//
// Rows are the items without the RSA items, in order (station/item_texts.h): each row acts on its own item, also
// the two rows of a split Boot path. Nothing here changes the items while a job is active, also not while a
// stop is still ending one (the list, the Choose button and the path box may already be enabled then).
#include <filesystem>
#include <system_error>

#include "kit/loger.h"
#include "platform/dialogs.h"
#include "station/download_param.h"
#include "station/item_texts.h"
#include "station/pos_vkr_dlg.h"

using namespace station;

namespace {

constexpr const char* kAppTitle = "POS_VKR";
constexpr int kNameColumn = 1;
// Cell texts are read into 260 bytes.
constexpr size_t kCellBuffer = 260;

// Tells the operator that the list waits for the jobs; true when a job is active.
bool RefuseWhileJobActive(const CPOS_VKRDlg& dlg, const char* what)
{
    if (!dlg.IsAnyJobActive())
        return false;
    POS_LOG(LOG_INFO, "%s refused: a job is active\n", what);
    platform::messageBox("请先停止所有下载!", kAppTitle, platform::MB_OK);
    return true;
}

// A typed path that names no file (a missing folder, a misspelt name, a folder): the operator is told, and nothing
// is loaded; true when refused. A scatter file that is loaded is never replaced by the defaults of a file that is
// not there.
bool RefuseMissingFile(const std::string& path, const char* what)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!error && std::filesystem::is_regular_file(status))
        return false;
    if (!error)
        error = std::make_error_code(std::filesystem::is_directory(status) ? std::errc::is_a_directory
                                                                          : std::errc::no_such_file_or_directory);
    POS_LOG(LOG_INFO, "%s %s refused: %s\n", what, path.c_str(), error.message().c_str());
    // In the window's language: the texts and the reason are keys of the language files (a reason that has none
    // shows as the system gives it).
    LanguageUtil& language = LanguageUtil::getInstance();
    platform::messageBox(language.getString("Failed to open scatter file:") + "\n" + path + "\n" +
                             language.getString(error.message()),
                         kAppTitle, platform::MB_OK);
    return true;
}

// Loads a scatter file that the operator gave: chosen with Choose or typed into the path box.
void LoadGivenScatterFile(CPOS_VKRDlg& dlg, const std::string& path)
{
    dlg.m_strScaFile = path;
    dlg.LoadScatterFile(path);
    dlg.Controls().SetEnabled(IDC_LIST_DL, dlg.m_bSuperUser != 0);
}

// The path box confirmed: the typed path is loaded as a chosen one, under the same rule while jobs run; with
// evenIfUnchanged false, a path that is the loaded scatter file does nothing. A path that is not loaded (an empty
// box, a refusal, a path to no file) leaves the box showing the loaded scatter file again, and the loaded file
// stays what the settings keep.
void LoadTypedScatterFile(CPOS_VKRDlg& dlg, const std::string& path, bool evenIfUnchanged, const char* who)
{
    // A disabled box takes no input (the focus leaves it as it is disabled).
    if (!dlg.Controls().Get(IDC_EDIT_SCAFILE).enabled)
        return;
    if (!evenIfUnchanged && path == dlg.m_strLoadedScaFile)
        return;
    if (path.empty() || RefuseWhileJobActive(dlg, who) || RefuseMissingFile(path, who))
        dlg.m_strScaFile = dlg.m_strLoadedScaFile;
    else
        LoadGivenScatterFile(dlg, path);
    dlg.UpdateData(false);
}

std::string CellText(const ListRow& row, int column)
{
    if (column < 0 || static_cast<size_t>(column) >= row.cells.size())
        return {};
    const std::string& text = row.cells[static_cast<size_t>(column)];
    return text.substr(0, kCellBuffer - 1);
}

}  // namespace

void CPOS_VKRDlg::OnBnClickedChoose()
{
    if (RefuseWhileJobActive(*this, "CPOS_VKRDlg::OnBnClickedChoose"))
        return;
    platform::FileDialogRequest request;
    request.filter = "Sca File(*.ini)|*.ini|All Files(*.*)|*.*||";
    request.defaultExt = "sca";
    request.flags = platform::OFN_HIDEREADONLY;
    if (const auto chosen = platform::openFileDialog(request))
        LoadGivenScatterFile(*this, *chosen);
    UpdateData(false);
}

void CPOS_VKRDlg::OnScaFileEntered(const std::string& path)
{
    LoadTypedScatterFile(*this, path, true, "CPOS_VKRDlg::OnScaFileEntered");
}

void CPOS_VKRDlg::OnEnKillfocusScaFile(const std::string& path)
{
    LoadTypedScatterFile(*this, path, false, "CPOS_VKRDlg::OnEnKillfocusScaFile");
}

void CPOS_VKRDlg::OnNMClickListDl(int row, int column)
{
    const auto& rows = m_controls.Rows();
    if (row < 0 || static_cast<size_t>(row) >= rows.size() || column != kListLocationColumn)
        return;
    if (RefuseWhileJobActive(*this, "CPOS_VKRDlg::OnNMClickListDl"))
        return;
    const std::string name = CellText(rows[static_cast<size_t>(row)], kNameColumn);
    const std::string location = CellText(rows[static_cast<size_t>(row)], kListLocationColumn);
    // The extension runs from the last "." to the end, when there is a "." after the first character.
    const size_t dot = location.rfind('.');
    const std::string ext = (dot != std::string::npos && dot > 0) ? location.substr(dot) : std::string();
    platform::FileDialogRequest request;
    request.filter = ext.empty() ? std::string("Binary Files (*.*)|*.*|") : ext + "|*" + ext + "|";
    request.defaultExt = ext;
    request.flags = platform::OFN_HIDEREADONLY | platform::OFN_OVERWRITEPROMPT;
    const auto chosen = platform::openFileDialog(request);
    if (!chosen)
        return;
    const DownloadParamList items = GetDownloadParams();
    const int index = ItemIndexOfRow(items, row);
    if (index < 0)
        return;
    // This thread alone writes the items, so it reads them unlocked.
    CDownloadParam& item = *items[static_cast<size_t>(index)];
    const std::string itemName = item.m_strName;
    const bool ok = item.Init(item.m_bEnable, itemName, *chosen, item.m_nAddr, item.m_nSize, item.m_bFormat,
                              item.m_nBootType);
    // A chosen file that is not whole yet is the item's file all the same: it is loaded when whole.
    const bool waits = !ok && item.m_bWaitsFirstLoad;
    if (ok || waits)
        m_controls.SetCellText(row, kListLocationColumn, *chosen);
    if (waits)
        NoteNotWhole(*chosen);
    POS_LOG(LOG_INFO, "%s %s change %s to %s %s\n", "CPOS_VKRDlg::OnNMClickListDl", name.c_str(), location.c_str(),
            chosen->c_str(), ok ? "pass" : "fail");
}

void CPOS_VKRDlg::OnLvnItemchangedListDl(int row, bool oldChecked, bool newChecked)
{
    if (oldChecked == newChecked)
        return;
    if (row >= 0 && static_cast<size_t>(row) < m_controls.Rows().size()) {
        if (RefuseWhileJobActive(*this, "CPOS_VKRDlg::OnLvnItemchangedListDl")) {
            m_controls.SetRowChecked(row, oldChecked);   // the box shows the item's state again
            return;
        }
        m_controls.SetRowChecked(row, newChecked);
    }
    const DownloadParamList items = GetDownloadParams();
    const int index = ItemIndexOfRow(items, row);
    if (index >= 0) {
        const auto& item = items[static_cast<size_t>(index)];
        {
            std::lock_guard<std::mutex> lock(DownloadParamsMutex());
            item->m_bEnable = newChecked;
        }
        // A checked item loads its file anew (it may have changed while the item was off). A file that is not whole
        // keeps the item on with what it held, marked: it is loaded when whole. A file that no longer loads leaves
        // the item off, as at the scatter file's load.
        bool notWhole = false;
        if (newChecked && !item->Reload(nullptr, &notWhole)) {
            if (notWhole) {
                NoteNotWhole(item->m_strPath);
            } else {
                {
                    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
                    item->m_bEnable = false;
                }
                m_controls.SetRowChecked(row, false);
            }
        }
    }
    UpdateTitle("");
}
