// The state of the main window's controls as plain data, addressed by the control IDs of the dialog template.
//
// The window's logic (CPOS_VKRDlg) writes this state; the program's Qt window draws it and hands clicks back,
// and tests read it directly. It belongs to the user-interface thread: nothing here is locked. Every change that
// alters a value bumps revision(), so a view can redraw only when something changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace station {

// Control IDs of the main dialog's template (the language files use them as keys "IDD102_<id>").
constexpr int IDD_POS_VKR_DIALOG = 102;
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDOK_BUTTON = 1;            // hidden OK button
constexpr int IDCANCEL_BUTTON = 2;        // hidden Cancel button
constexpr int IDC_BTN_START = 1000;       // Start/Stop
constexpr int IDC_PORT_LABEL_FIRST = 1002;    // 1002..1009 port labels
constexpr int IDC_PROGRESS_FIRST = 1010;      // 1010..1017 progress bars 0..100
constexpr int IDC_STATUS_FIRST = 1018;        // 1018..1025 coloured status labels
constexpr int IDC_BTN_REFRESH = 1035;     // hidden "refresh ports"
constexpr int IDC_CHECK_AUTOPOLLING = 1055;
constexpr int IDC_LIST_DL = 1056;
constexpr int IDC_BTN_CHOOSE = 1058;
constexpr int IDC_EDIT_SCAFILE = 1059;
constexpr int IDC_BANNER = 1060;
constexpr int IDC_STATIC_SCAFILE = 1061;
constexpr int kSlotCount = 8;

// The system-menu command of the About entry.
constexpr uint32_t IDM_ABOUTBOX = 0x0010;

// Colours in the Windows form: red in the low byte, then green, then blue.
using COLORREF = uint32_t;
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

constexpr COLORREF kColorBusy = RGB(255, 215, 0);
constexpr COLORREF kColorPass = RGB(0, 255, 0);
constexpr COLORREF kColorFail = RGB(255, 0, 0);
constexpr COLORREF kColorBanner = RGB(255, 255, 0);
constexpr COLORREF kColorButtonFace = RGB(240, 240, 240);   // the system's button-face colour
constexpr COLORREF kColorButtonText = RGB(0, 0, 0);         // the system's button-text colour

enum class ControlKind { Static, Edit, Button, CheckBox, Progress, ColorStatic, ListView };

// One control of the template: where it is (dialog units) and what it is.
struct ControlTemplate {
    int id;
    ControlKind kind;
    int x, y, width, height;
    const char* text;   // the text when the language file has none (UTF-8)
    bool visible;
    bool centred;
};

// The controls of dialog 102 in template order (the translator walks them in this order).
const std::vector<ControlTemplate>& MainDialogTemplate();
// Size of dialog 102 in dialog units.
constexpr int kDialogWidthDlu = 469;
constexpr int kDialogHeightDlu = 346;

struct ControlState {
    std::string text;
    bool enabled = true;
    bool visible = true;
    int check = 0;                       // check boxes: 0 or 1
    int progress = 0;                    // progress bars: 0..100
    COLORREF backColor = kColorButtonFace;   // colour labels
    COLORREF textColor = kColorButtonText;
};

struct ListColumn {
    std::string title;
    int widthPx;
};

struct ListRow {
    bool checked = false;
    std::vector<std::string> cells;   // one text per column
};

class DialogControls {
public:
    // Every control of the template with its template text and visibility.
    DialogControls();

    // The control of that id (created empty when the template has none).
    const ControlState& Get(int id) const;
    bool Has(int id) const { return m_controls.count(id) != 0; }
    std::vector<int> Ids() const;

    void SetText(int id, const std::string& text);
    void SetEnabled(int id, bool enabled);
    void SetVisible(int id, bool visible);
    void SetCheck(int id, int check);
    void SetProgress(int id, int progress);   // clamped to 0..100
    void SetBackColor(int id, COLORREF color);

    const std::string& Title() const { return m_title; }
    void SetTitle(const std::string& title);

    // The download list (control IDC_LIST_DL).
    const std::vector<ListColumn>& Columns() const { return m_columns; }
    void SetColumns(std::vector<ListColumn> columns);
    const std::vector<ListRow>& Rows() const { return m_rows; }
    void ClearRows();
    // Appends a row; returns its index.
    int AddRow(ListRow row);
    void SetRowChecked(int row, bool checked);
    void SetCellText(int row, int column, const std::string& text);

    // Bumped by every change of a value.
    uint64_t revision() const { return m_revision; }

private:
    ControlState& Mut(int id);
    void Touch() { ++m_revision; }

    std::map<int, ControlState> m_controls;
    std::string m_title;
    std::vector<ListColumn> m_columns;
    std::vector<ListRow> m_rows;
    uint64_t m_revision = 1;
};

}  // namespace station
