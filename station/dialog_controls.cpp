/*
 * Builds the main dialog's control table once and keeps each control's state in a map keyed by ID,
 * beside the title and the download list's columns and rows. The constructor seeds the map from
 * the template. Each setter reaches its entry through Mut and calls Touch only when the stored
 * value really changes, so revision() moves only on a real change.
 */
#include "station/dialog_controls.h"

#include <algorithm>

namespace station {

const std::vector<ControlTemplate>& MainDialogTemplate()
{
    // A function-local static initialised by a lambda: it is built on the first call, and every
    // later caller gets the same vector in template order.
    static const std::vector<ControlTemplate> controls = [] {
        std::vector<ControlTemplate> t;
        t.push_back({IDOK_BUTTON, ControlKind::Button, 0, 0, 50, 14, "确定", false, false});
        t.push_back({IDCANCEL_BUTTON, ControlKind::Button, 0, 0, 50, 14, "取消", false, false});
        t.push_back({IDC_STATIC_SCAFILE, ControlKind::Static, 24, 14, 62, 8, "Scatter-loading File:", true, false});
        t.push_back({IDC_EDIT_SCAFILE, ControlKind::Edit, 90, 12, 294, 14, "", true, false});
        t.push_back({IDC_BTN_CHOOSE, ControlKind::Button, 389, 11, 50, 14, "Choose", true, false});
        t.push_back({IDC_LIST_DL, ControlKind::ListView, 23, 34, 416, 88, "", true, false});
        // One Y per slot for each of the three columns of per-slot controls, kSlotCount entries
        // each; slot i's label, bar and status label share a row.
        static const int labelY[kSlotCount] = {134, 151, 170, 189, 208, 227, 246, 265};
        static const int progressY[kSlotCount] = {131, 149, 167, 186, 205, 225, 243, 262};
        static const int statusY[kSlotCount] = {131, 148, 167, 186, 205, 224, 243, 262};
        for (int i = 0; i < kSlotCount; ++i)
            t.push_back({IDC_PORT_LABEL_FIRST + i, ControlKind::Static, 24, labelY[i], 32, 8, "Port1", true, false});
        for (int i = 0; i < kSlotCount; ++i)
            t.push_back({IDC_PROGRESS_FIRST + i, ControlKind::Progress, 63, progressY[i], 296, 14, "", true, false});
        for (int i = 0; i < kSlotCount; ++i)
            t.push_back({IDC_STATUS_FIRST + i, ControlKind::ColorStatic, 366, statusY[i], 82, 14, "Static", true, false});
        t.push_back({IDC_BANNER, ControlKind::ColorStatic, 63, 285, 296, 32, "", true, true});
        t.push_back({IDC_BTN_REFRESH, ControlKind::Button, 15, 325, 50, 14, "刷新端口", false, false});
        t.push_back({IDC_CHECK_AUTOPOLLING, ControlKind::CheckBox, 341, 324, 64, 10, "自动开始下一台", true, false});
        t.push_back({IDC_BTN_START, ControlKind::Button, 412, 325, 50, 14, "开始", true, false});
        return t;
    }();
    return controls;
}

DialogControls::DialogControls()
{
    for (const auto& c : MainDialogTemplate()) {
        ControlState& s = m_controls[c.id];
        s.text = c.text;
        s.visible = c.visible;
    }
}

const ControlState& DialogControls::Get(int id) const
{
    // An unknown ID yields a shared default state and inserts nothing, so Get leaves the map and
    // the revision as they are.
    static const ControlState none;
    auto it = m_controls.find(id);
    return it == m_controls.end() ? none : it->second;
}

std::vector<int> DialogControls::Ids() const
{
    std::vector<int> ids;
    // A std::map iterates by key, so the IDs come in ascending order, not template order: 1 and 2
    // come before 1000.
    for (const auto& [id, state] : m_controls)
        ids.push_back(id);
    return ids;
}

ControlState& DialogControls::Mut(int id)
{
    // operator[] inserts a default ControlState for an unknown ID, so a setter on an ID outside
    // the template adds that control, and bumps the revision only if the new value differs from
    // the default.
    return m_controls[id];
}

void DialogControls::SetText(int id, const std::string& text)
{
    ControlState& s = Mut(id);
    if (s.text != text) {
        s.text = text;
        Touch();
    }
}

void DialogControls::SetEnabled(int id, bool enabled)
{
    ControlState& s = Mut(id);
    if (s.enabled != enabled) {
        s.enabled = enabled;
        Touch();
    }
}

void DialogControls::SetVisible(int id, bool visible)
{
    ControlState& s = Mut(id);
    if (s.visible != visible) {
        s.visible = visible;
        Touch();
    }
}

void DialogControls::SetCheck(int id, int check)
{
    ControlState& s = Mut(id);
    if (s.check != check) {
        s.check = check;
        Touch();
    }
}

void DialogControls::SetProgress(int id, int progress)
{
    ControlState& s = Mut(id);
    // Clamped before the comparison: 150 is stored as 100, and setting 150 while 100 is stored
    // bumps nothing.
    progress = std::clamp(progress, 0, 100);
    if (s.progress != progress) {
        s.progress = progress;
        Touch();
    }
}

void DialogControls::SetBackColor(int id, COLORREF color)
{
    ControlState& s = Mut(id);
    if (s.backColor != color) {
        s.backColor = color;
        Touch();
    }
}

void DialogControls::SetTitle(const std::string& title)
{
    if (m_title != title) {
        m_title = title;
        Touch();
    }
}

void DialogControls::SetColumns(std::vector<ListColumn> columns)
{
    // The revision is bumped even when the new columns equal the old ones.
    m_columns = std::move(columns);
    Touch();
}

void DialogControls::ClearRows()
{
    if (!m_rows.empty()) {
        m_rows.clear();
        Touch();
    }
}

int DialogControls::AddRow(ListRow row)
{
    m_rows.push_back(std::move(row));
    Touch();
    // The new row's index is size - 1, so the first row added is 0.
    return static_cast<int>(m_rows.size()) - 1;
}

void DialogControls::SetRowChecked(int row, bool checked)
{
    // An out-of-range row is ignored, and an unchanged checked state bumps nothing.
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || m_rows[row].checked == checked)
        return;
    m_rows[row].checked = checked;
    Touch();
}

void DialogControls::SetCellText(int row, int column, const std::string& text)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0)
        return;
    auto& cells = m_rows[row].cells;
    // Cells grow on demand: column 3 on a one-cell row resizes it to four, with columns 1 and 2
    // empty. Writing "" into a new column therefore adds cells without a Touch.
    if (column >= static_cast<int>(cells.size()))
        cells.resize(column + 1);
    if (cells[column] != text) {
        cells[column] = text;
        Touch();
    }
}

}  // namespace station
