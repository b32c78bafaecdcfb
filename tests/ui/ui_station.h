// A station for the window tests: a working folder of its own holding the language files, an empty machine and
// state folder (POS_VKR_SYSROOT, POS_VKR_STATE), the settings store on ./POS_VKR.ini, the interface language
// chosen, and the real dialog shown in the real window, initialised as the program does. The test thread is the
// user-interface thread; Qt's loop serves the dialog's queue.
#pragma once

#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "platform/dialogs.h"
#include "station/pos_vkr_dlg.h"
#include "station/ui/main_window.h"
#include "tests/sim/fake_sysroot.h"

class UiStation {
public:
    // locale: "en_US" or "zh_CN". Without withWindow the dialog is only built (for the program's modal run).
    // settings: the text of ./POS_VKR.ini; prepare runs in the working folder before the dialog is built (to plug
    // ports or lay out files).
    explicit UiStation(const std::string& locale, bool withWindow = true, const std::string& settings = "",
                       const std::function<void(sim::FakeSysroot&)>& prepare = {});
    ~UiStation();
    UiStation(const UiStation&) = delete;
    UiStation& operator=(const UiStation&) = delete;

    bool ok() const { return m_ok; }
    CPOS_VKRDlg& dlg() { return *m_dlg; }
    pos_ui::MainWindow& window() { return *m_window; }
    QWidget* control(int id) { return m_window->control(id); }
    QString workDir() const { return m_dir.path(); }
    platform::RecordingDialogPresenter& boxes() { return *m_boxes; }
    sim::FakeSysroot& root() { return *m_root; }

private:
    QTemporaryDir m_dir;
    QString m_oldCwd;
    bool m_ok = false;
    std::unique_ptr<sim::FakeSysroot> m_root;
    std::shared_ptr<platform::RecordingDialogPresenter> m_boxes;
    std::unique_ptr<CPOS_VKRDlg> m_dlg;
    std::unique_ptr<pos_ui::MainWindow> m_window;
};

// Runs `action` with the modal widget once one is open (a modal box runs a loop of its own, so the test reaches
// it from a timer); returns at once. The action must close the box.
void WhenModalOpens(std::function<void(QWidget*)> action);

// A screenshot of the window with a box drawn over its middle (offscreen, every top-level widget draws alone).
QImage WindowWithBox(QWidget* window, QWidget* box);

// The visible message box without a parent whose text is that; null when there is none.
QWidget* OpenTopLevelBox(const QString& text);

// The colour a widget shows at a point of its own (its drawn image).
QColor DrawnColor(QWidget* widget, QPoint at);

// The text a label, button or line edit shows (empty for other widgets).
QString TextOf(QWidget* widget);

// Writes a file with that text.
void WriteText(const std::string& path, const std::string& text);
