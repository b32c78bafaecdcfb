// The station's main window: draws the control state of CPOS_VKRDlg (station/dialog_controls.h) with Qt widgets
// and hands clicks back to its handlers.
//
// Controls sit where the dialog template puts them, in dialog units of the window's font, and scale with the
// window when it is resized. Texts show whole: a caption that needs more room than its template gives it takes
// the free room to its right, then a smaller font, and the window never gets smaller than the size at which every
// caption fits so (three quarters of the template's size, or more for captions that need it); the banner's font
// shrinks until its text fits; a status text that still does not fit ends in "…", with the whole text in the
// label's tool tip. The download list draws grid lines, shows each cell's text as its tool tip, and selects
// several rows; a plain click in a cell acts on that cell's row, a click with Ctrl or Shift only selects. The path
// box takes a typed path and hands it to the dialog when Enter confirms it or the focus leaves the box for another
// control. The window redraws whenever the state's revision changed: after the user-interface thread's queue was
// served (MessagePump) and after every handler it called. Closing the window goes through the dialog's close rule
// (OnClose), and so does Escape; Enter elsewhere does nothing. When the dialog ends, the window closes and emits
// dialogEnded().
#pragma once

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "station/dialog_controls.h"

class CPOS_VKRDlg;
class QModelIndex;
class QTreeWidget;
class QTreeWidgetItem;

namespace pos_ui {

class MessagePump;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the widgets and serves the calling thread's queue (the dialog's thread) from Qt's loop.
    explicit MainWindow(CPOS_VKRDlg& dlg, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Draws the state when its revision changed since the last drawing (or always, with force).
    void refresh(bool force = false);
    // The widget of a control ID (nullptr for none).
    QWidget* control(int id) const;
    QTreeWidget* downloadList() const { return m_list; }
    QAction* aboutAction() const { return m_about; }
    bool dialogHasEnded() const { return m_ended; }

signals:
    void dialogEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void placeControls();
    // A caption one line high (a label, a check box) gets the font's full height at least, centred where the
    // template puts it, at every size of the window.
    QRect oneLineHigh(QRect rect, station::ControlKind kind) const;
    void drawControl(int id, station::ControlKind kind);
    // Makes the control's text show whole (see above) at the control's current place.
    void fitText(int id, station::ControlKind kind);
    // What a caption needs beside its text: a check box's indicator, a label's indent.
    int besideText(int id, station::ControlKind kind) const;
    // The window's smallest size: where every caption still fits whole (see above).
    void fitMinimumSize();
    void drawList();
    // Calls a handler of the dialog, then redraws everything (a refused change goes back on screen).
    void handle(const std::function<void()>& handler);
    void onDialogEnded();
    void onListItemChanged(QTreeWidgetItem* item, int column);
    // A click on a cell of the download list: the list's handler for its row and column, unless the click selected
    // or deselected rows.
    void onListClicked(const QModelIndex& index);

    CPOS_VKRDlg& m_dlg;
    QWidget* m_client = nullptr;
    std::map<int, std::pair<QWidget*, station::ControlKind>> m_controls;
    std::map<int, QRect> m_templateRects;   // pixels at the template's size
    std::map<int, int> m_roomRight;         // captions: how far right they may grow, pixels at the template's size
    std::map<int, QRect> m_placedRects;     // where the controls are placed now, before a caption grows
    std::pair<QString, QSize> m_bannerFitted;   // the banner's text and room its font was last fitted to
    QStringList m_minimumFittedTo;              // the captions the smallest size was last fitted to
    QSize m_templateSize;
    QTreeWidget* m_list = nullptr;
    QAction* m_about = nullptr;
    MessagePump* m_pump = nullptr;
    uint64_t m_drawnRevision = 0;
    std::vector<station::ListColumn> m_drawnColumns;
    Qt::KeyboardModifiers m_listClickModifiers;   // held at the last press or release on the download list
    bool m_ended = false;
    bool m_inCloseEvent = false;
};

// The modal run of the main dialog (CPOS_VKRApp's runner): builds the window, initialises the dialog, shows the
// window and runs Qt's loop until the dialog ended. closeAfterMs >= 0 asks for a close that long after the
// window was shown (the close rule still decides); onShown runs once the window is shown.
void RunMainWindow(CPOS_VKRDlg& dlg, int closeAfterMs = -1, const std::function<void()>& onShown = {});

}  // namespace pos_ui
