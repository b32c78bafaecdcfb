/*
 * Qt Test cases that drive the station's main window through UiStation and check what it draws and
 * what reaches the dialog. Each case builds its own station for one language and checks `ok()`
 * first. It then changes the dialog's control state directly, sends or posts window messages, or
 * sends keys and mouse clicks, and reads the widgets back. After a direct state change a case
 * calls `refresh()` before reading widgets. Helpers in the anonymous namespaces do three things:
 * send a message from another thread while a local event loop runs, build heap status records
 * passed as LPARAM, and write scatter files with their image files.
 */
#include "tests/ui/main_window_test.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "kit/configer.h"
#include "protocols/download_status.h"
#include "station/ui/about_box.h"
#include "station/ui/look.h"
#include "tests/ui/ui_station.h"

using namespace station;

namespace {

// Sends from a thread of its own, as a worker does, while Qt's loop runs (not a test pump); returns the time the
// send took, or -1 when it did not return within 10 s.
double SendFromThread(const platform::WindowPtr& wnd, uint32_t msg, platform::WPARAM w, platform::LPARAM l)
{
    // Held through a shared_ptr that the sender lambda copies, so the thread still writes into a
    // live object after this function has returned -1 and detached it.
    struct Shared {
        std::atomic<bool> done{false};
        // Starts at -1 and is read only once done is true, so the value returned is the measured
        // time.
        std::atomic<double> ms{-1};
    };
    auto shared = std::make_shared<Shared>();
    // This loop keeps Qt's events served on this thread while the other thread waits in its send;
    // the window's handler can run only while it turns.
    QEventLoop loop;
    // Bounds the wait: after 10000 ms the loop quits even if the send never returned.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The lambda copies shared (the shared_ptr) and takes the loop by reference.
    std::thread sender([=, &loop] {
        const auto start = std::chrono::steady_clock::now();
        platform::sendMessage(wnd, msg, w, l);
        // Time is measured inside the sending thread, so it covers only the blocking send itself.
        shared->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        shared->done = true;
        // Queued, so the quit is posted to the loop's thread and runs there after the send has
        // come back.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // When the send already came back before the loop starts, the wait is skipped and the time is
    // read directly.
    if (!shared->done)
        loop.exec();
    // Still not done after the loop ended, so the 10 s timer quit it.
    if (!shared->done) {
        // A thread stuck in its send can't be joined; it is detached, and shared stays alive
        // through the lambda's copy.
        sender.detach();
        return -1;
    }
    sender.join();
    return shared->ms;
}

// Allocates a status record on the heap to travel as the LPARAM of WM_DOWNLOAD_STATUS; nothing in
// this file deletes it.
DownloadStatus* Record(int state, int result, int progress, const char* text = "")
{
    auto* status = new DownloadStatus;
    status->nState = state;
    status->nResult = result;
    status->nProgress = progress;
    // Copies at most sizeof szText - 1 bytes, so a longer text is cut; strncpy pads a shorter one
    // with zeros.
    std::strncpy(status->szText, text, sizeof status->szText - 1);
    return status;
}

// Converts a COLORREF into an opaque QColor by its red, green and blue bytes, so palette and pixel
// colours compare against the program's constants.
QColor Qc(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// True when one family of the font is installed and has a glyph for every character of text.
bool FamilyWithGlyphs(const QFont& font, const QString& text, QString* which)
{
    // Families are tried in the font's order, and the first that qualifies is written to which.
    for (const QString& family : font.families()) {
        QFont single(font);
        single.setFamilies({family});
        // QFontInfo reports the family actually matched; a different name means the family is not
        // installed.
        if (QFontInfo(single).family() != family)
            continue;   // not installed: something else stands in
        // A raw font of that one family answers supportsCharacter for that font alone, without
        // Qt's fallback to other fonts.
        const QRawFont raw = QRawFont::fromFont(single);
        if (!raw.isValid())
            continue;
        bool all = true;
        for (const QChar c : text)
            all = all && (c.isSpace() || raw.supportsCharacter(c));
        if (all) {
            *which = family;
            return true;
        }
    }
    return false;
}

}  // namespace

void MainWindowTest::windowDrawsTheState()
{
    // The locale name picks the language of the window's texts.
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const DialogControls& state = dlg.Controls();

    // rfind with position 0 is a prefix test: the title must begin with "POS_SP_VKR ".
    QVERIFY(state.Title().rfind("POS_SP_VKR ", 0) == 0);
    QCOMPARE(station.window().windowTitle(), QString::fromStdString(state.Title()));
    // Every control of the template but the hidden OK and Cancel is drawn with its state's text and visibility.
    for (const ControlTemplate& t : MainDialogTemplate()) {
        QWidget* w = station.control(t.id);
        // OK and Cancel are in the template but get no widget, so control returns nullptr for
        // them.
        if (t.id == IDOK_BUTTON || t.id == IDCANCEL_BUTTON) {
            QVERIFY(w == nullptr);
            continue;
        }
        // On failure the message names the control id that has no widget.
        QVERIFY2(w != nullptr, qPrintable(QString::number(t.id)));
        QCOMPARE(w->isVisible(), state.Get(t.id).visible);
        QCOMPARE(w->isEnabled(), state.Get(t.id).enabled);
        // Text is compared only for kinds other than Progress and ListView.
        if (t.kind != ControlKind::Progress && t.kind != ControlKind::ListView)
            QCOMPARE(TextOf(w), QString::fromStdString(state.Get(t.id).text));
    }
    QVERIFY(!station.control(IDC_BTN_REFRESH)->isVisible());
    QCOMPARE(TextOf(station.control(IDC_BTN_START)), QStringLiteral("Start"));
    QCOMPARE(TextOf(station.control(IDC_STATIC_SCAFILE)), QStringLiteral("Scatter-loading File:"));
    QVERIFY(!qobject_cast<QLineEdit*>(station.control(IDC_EDIT_SCAFILE))->isReadOnly());
    // Progress bars and status labels of the kSlotCount slots have consecutive ids starting at
    // their FIRST ids; each bar starts at 0 of a 0 to 100 range, and each label is empty.
    for (int slot = 0; slot < kSlotCount; ++slot) {
        auto* bar = qobject_cast<QProgressBar*>(station.control(IDC_PROGRESS_FIRST + slot));
        QVERIFY(bar);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(TextOf(station.control(IDC_STATUS_FIRST + slot)), QString());
    }
    auto* banner = qobject_cast<QLabel*>(station.control(IDC_BANNER));
    // The banner's window colour in its palette must equal kColorBanner, converted by Qc.
    QCOMPARE(banner->palette().color(QPalette::Window), Qc(kColorBanner));
    QCOMPARE(banner->font().pointSize(), 30);
    QVERIFY(banner->alignment() & Qt::AlignHCenter);

    // The download list: six columns with the state's titles and widths.
    QTreeWidget* list = station.window().downloadList();
    QCOMPARE(list->columnCount(), 6);
    const QStringList titles{"Download", "Name", "Format", "Address", "Size", "Location"};
    // Pixel widths of the six columns, in the order of titles.
    const int widths[] = {68, 55, 50, 88, 88, 380};
    for (int c = 0; c < 6; ++c) {
        QCOMPARE(list->headerItem()->text(c), titles[c]);
        QCOMPARE(list->columnWidth(c), widths[c]);
    }
    QCOMPARE(list->isEnabled(), state.Get(IDC_LIST_DL).enabled);

    // Placed by the template in dialog units of the window's font.
    const pos_ui::DialogUnits du(station.window().font());
    QCOMPARE(station.control(IDC_BTN_START)->geometry(), du.rect(412, 325, 50, 14));
    QCOMPARE(station.control(IDC_PROGRESS_FIRST + 7)->geometry(), du.rect(63, 262, 296, 14));
    QCOMPARE(station.control(IDC_LIST_DL)->geometry(), du.rect(23, 34, 416, 88));

    // A change of the state is drawn at the next serving of the queue.
    dlg.Window()->post(WM_DOWNLOAD_SET_PORT, 2, 7);
    QTRY_COMPARE(TextOf(station.control(IDC_PORT_LABEL_FIRST + 2)), QStringLiteral("COM7"));
}

void MainWindowTest::windowScalesWhenResized()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    QWidget* start = station.control(IDC_BTN_START);
    QWidget* list = station.control(IDC_LIST_DL);
    const QRect before = start->geometry();
    const QSize listBefore = list->size();
    // Grows the window to one and a half times its size, for example 800x600 to 1200x900.
    station.window().resize(station.window().size() * 3 / 2);
    // QTRY because the new layout is applied on a later event. The bound is 5/4 of the old value,
    // not 3/2: a Start button at x = 100 must move past 125.
    QTRY_VERIFY(start->geometry().left() > before.left() * 5 / 4);
    QVERIFY(start->geometry().top() > before.top() * 5 / 4);
    QVERIFY(list->width() > listBefore.width() * 5 / 4);
    // Still inside the window.
    QVERIFY(start->geometry().right() <= station.window().centralWidget()->width());
}

void MainWindowTest::recordFromAnotherThreadIsShown()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const auto wnd = station.dlg().Window();
    // Slot 3, state DL_STATE_DL_APP, step running, progress 45; the label below shows "DL App
    // 45%...".
    const double ms = SendFromThread(wnd, WM_DOWNLOAD_STATUS, 3, reinterpret_cast<platform::LPARAM>(
                                                                      Record(DL_STATE_DL_APP, DL_STEP_RUNNING, 45)));
    // A negative time means the send did not return within 10 s.
    QVERIFY2(ms >= 0, "the worker's send was not served");
    qInfo("a worker's status record was handled and drawn in %.2f ms", ms);
    // Drawn in the same serving that handled it: no further turn of the loop.
    QCOMPARE(TextOf(station.control(IDC_STATUS_FIRST + 3)), QStringLiteral("DL App 45%..."));
    QCOMPARE(qobject_cast<QProgressBar*>(station.control(IDC_PROGRESS_FIRST + 3))->value(), 45);

    // A burst of records from several threads: each is handled, the last of each slot is shown.
    std::vector<std::thread> workers;
    std::atomic<int> sent{0};
    // Four workers, one per slot, each send p = 0, 5, ..., 100: 21 records each, 84 in all.
    for (int slot = 0; slot < 4; ++slot)
        workers.emplace_back([&, slot] {
            for (int p = 0; p <= 100; p += 5) {
                // Each worker sends from its own thread while the test thread spins in QTRY below,
                // which lets the window serve these sends.
                platform::sendMessage(wnd, WM_DOWNLOAD_STATUS, slot,
                                      reinterpret_cast<platform::LPARAM>(Record(DL_STATE_DL_KERNEL, DL_STEP_RUNNING, p)));
                // Counted only after the send returned, so 84 means every send of every worker has
                // come back.
                ++sent;
            }
        });
    QTRY_COMPARE_WITH_TIMEOUT(sent.load(), 4 * 21, 10000);
    // Joined only after all 84 were counted, so no join waits on a send that is not being served.
    for (auto& t : workers)
        t.join();
    for (int slot = 0; slot < 4; ++slot) {
        // The last record of each slot, with progress 100, is what stays drawn.
        QCOMPARE(TextOf(station.control(IDC_STATUS_FIRST + slot)), QStringLiteral("DL Kernel 100%..."));
        QCOMPARE(qobject_cast<QProgressBar*>(station.control(IDC_PROGRESS_FIRST + slot))->value(), 100);
    }
}

void MainWindowTest::slotColoursBusyPassFail()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const auto wnd = station.dlg().Window();
    // Slots 0 to 2 are started and slot 3 never is. Slot 2 gets a failed record with text "CRC".
    // Slot 1 ends with result 1 and slot 2 with result 0.
    QVERIFY(SendFromThread(wnd, WM_DOWNLOAD_STARTED, 0, 0) >= 0);
    QVERIFY(SendFromThread(wnd, WM_DOWNLOAD_STARTED, 1, 0) >= 0);
    QVERIFY(SendFromThread(wnd, WM_DOWNLOAD_STARTED, 2, 0) >= 0);
    QVERIFY(SendFromThread(wnd, WM_DOWNLOAD_STATUS, 2,
                           reinterpret_cast<platform::LPARAM>(Record(DL_STATE_DL_SYSTEM, DL_STEP_FAIL, 30, "CRC"))) >= 0);
    QVERIFY(SendFromThread(wnd, WM_DOWNLOAD_END, 1, 1) >= 0);
    QVERIFY(SendFromThread(wnd, WM_DOWNLOAD_END, 2, 0) >= 0);

    struct Case {
        int slot;
        COLORREF colour;
        QString text;
    };
    // Expected per slot: started and not ended is busy, ended with 1 is pass, ended with 0 is
    // fail, never started keeps the button face colour.
    const Case cases[] = {
        {0, kColorBusy, QString()},
        {1, kColorPass, QStringLiteral("Pass")},
        {2, kColorFail, QStringLiteral("DL System 30% Fail: CRC")},   // a failed slot keeps its last text
        {3, kColorButtonFace, QString()},
    };
    for (const Case& c : cases) {
        auto* label = qobject_cast<QLabel*>(station.control(IDC_STATUS_FIRST + c.slot));
        QCOMPARE(label->palette().color(QPalette::Window), Qc(c.colour));
        QCOMPARE(label->text(), c.text);
        // And it is what the label paints.
        QCOMPARE(DrawnColor(label, QPoint(1, label->height() / 2)), Qc(c.colour));
    }
}

void MainWindowTest::startStopCaptionFromStateAndTimer()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    auto* button = qobject_cast<QPushButton*>(station.control(IDC_BTN_START));
    QCOMPARE(button->text(), QStringLiteral("Start"));
    QVERIFY(station.control(IDC_BTN_CHOOSE)->isEnabled());

    // The caption timer of the dialog's window is served by Qt's loop alone (nothing polls).
    dlg.m_bStarted = 1;
    dlg.Window()->setTimer(kTimerCaption, 30);
    QTRY_COMPARE(button->text(), QStringLiteral("Stop"));
    // While started, Choose is disabled along with the Stop caption.
    QVERIFY(!station.control(IDC_BTN_CHOOSE)->isEnabled());

    dlg.m_bStarted = 0;
    dlg.Window()->setTimer(kTimerCaption, 30);
    QTRY_COMPARE(button->text(), QStringLiteral("Start"));
    QVERIFY(station.control(IDC_BTN_CHOOSE)->isEnabled());
}

void MainWindowTest::listRowsAndCheckBoxes()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    DialogControls& state = station.dlg().Controls();
    // The list is enabled in the state so the check box below can be toggled.
    state.SetEnabled(IDC_LIST_DL, true);
    // A row is its checked flag and six column texts, in the order of the list's columns.
    state.AddRow({true, {"BOOT", "boot", "", "0x01000000", "0x00001000", "/st/boot.hex"}});
    state.AddRow({false, {"APP", "app", "", "0x00000000", "0x00002000", "/st/app.bin"}});
    // State changes reach the widgets only at refresh; without it the tree keeps its old rows.
    station.window().refresh();
    QTreeWidget* list = station.window().downloadList();
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
    QCOMPARE(list->topLevelItem(1)->text(5), QStringLiteral("/st/app.bin"));
    QVERIFY(list->isEnabled());

    // Checking the second row's box (Space on the row) changes the row's check in the state (the handler may set
    // it back).
    QTreeWidgetItem* item = list->topLevelItem(1);
    list->setFocus();
    list->setCurrentItem(item);
    // Space toggles the check box of the current item in a QTreeWidget.
    QTest::keyClick(list, Qt::Key_Space);
    // QTRY because the state is changed by the window's handler, not by the key press itself.
    QTRY_VERIFY(state.Rows()[1].checked);
    QCOMPARE(item->checkState(0), Qt::Checked);

    // A state change the other way is drawn; rows that go are removed.
    state.SetRowChecked(0, false);
    state.ClearRows();
    state.AddRow({false, {"X", "", "", "", "", ""}});
    station.window().refresh();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("X"));
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Unchecked);

    // Disabled with the state.
    state.SetEnabled(IDC_LIST_DL, false);
    station.window().refresh();
    QVERIFY(!list->isEnabled());
}

void MainWindowTest::checkBoxReachesTheDialog()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    auto* check = qobject_cast<QCheckBox*>(station.control(IDC_CHECK_AUTOPOLLING));
    QVERIFY(!check->isChecked());
    // x = 5 at half height lands on the check box indicator, so the click toggles it.
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(5, check->height() / 2));
    QCOMPARE(dlg.Controls().Get(IDC_CHECK_AUTOPOLLING).check, 1);
    QCOMPARE(dlg.m_bAutoPolling, 1);
    // Every download thread's own flag follows the dialog's, not just the dialog field.
    for (auto& w : dlg.m_pDownloadThread)
        QVERIFY(w->m_bAutoPolling.load());
    QVERIFY(check->isChecked());
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(5, check->height() / 2));
    QCOMPARE(dlg.m_bAutoPolling, 0);
    // Slot 7 stands in for the threads after the second click turns the flag off.
    QVERIFY(!dlg.m_pDownloadThread[7]->m_bAutoPolling.load());
}

void MainWindowTest::listViewReachesTheListHandlers()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const std::string dir = station.workDir().toStdString();
    // Sizes of 300, 500 and 200 bytes; app2.bin is the file the dialog answer below points at.
    WriteText(dir + "/app.bin", std::string(300, 'a'));
    WriteText(dir + "/app2.bin", std::string(500, 'b'));
    WriteText(dir + "/font.bin", std::string(200, 'f'));
    // Two Download sections, App and Font, with paths relative to the scatter file; SuperUser=1.
    WriteText(dir + "/sca.ini",
          "[Info]\nproject=P\nMCUName=2101\n[Setup]\nMCUType=2\nSuperUser=1\n"
          "[Download1]\ndownload=1\nname=App\npath=app.bin\naddr=0x1000\nsize=0x10000\nformat=0\n"
          "[Download2]\ndownload=1\nname=Font\npath=font.bin\naddr=0x2000\nsize=0x10000\nformat=0\n");
    CPOS_VKRDlg& dlg = station.dlg();
    dlg.LoadScatterFile(dir + "/sca.ini");
    dlg.Controls().SetEnabled(IDC_LIST_DL, true);
    station.window().refresh();
    QTreeWidget* list = station.window().downloadList();
    QCOMPARE(list->topLevelItemCount(), 2);
    // Font is enabled after loading, so the toggle below must switch it off.
    QVERIFY(CDownloadThread::IsParamEnabled("Font"));

    // The check box of the Font row: the item is switched off.
    QTreeWidgetItem* font = list->topLevelItem(1);
    list->setFocus();
    list->setCurrentItem(font);
    QTest::keyClick(list, Qt::Key_Space);
    QTRY_VERIFY(!CDownloadThread::IsParamEnabled("Font"));
    QCOMPARE(font->checkState(0), Qt::Unchecked);

    // A click in the Location column of the App row: the file dialog's choice becomes the item's file.
    station.boxes().queueFile(dir + "/app2.bin");
    QTreeWidgetItem* app = list->topLevelItem(0);
    const QRect row = list->visualItemRect(app);
    // 10 px into the section of column 5, Location, in viewport coordinates as the click needs.
    const int x = list->header()->sectionViewportPosition(5) + 10;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(x, row.center().y()));
    QTRY_COMPARE(CDownloadThread::GetParamPath("App"), dir + "/app2.bin");
    const auto calls = station.boxes().calls();
    QVERIFY(!calls.empty());
    // The filter of the last dialog call is built for the .bin extension of the item's file.
    QCOMPARE(QString::fromStdString(calls.back().file.filter), QStringLiteral(".bin|*.bin|"));
    QTRY_COMPARE(app->text(5), QString::fromStdString(dir + "/app2.bin"));
}

void MainWindowTest::acceptedCloseEndsTheLoop()
{
    UiStation station("en_US", false);
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    bool shown = false;
    // The program's modal run: the close (through the window's close event) is asked for once it is shown.
    pos_ui::RunMainWindow(dlg, 50, [&] { shown = true; });
    QVERIFY(shown);
    QVERIFY(dlg.IsEnded());
    QVERIFY(!dlg.Window()->isOpen());
    // The accepted close saved the settings.
    QFile settings(station.workDir() + QStringLiteral("/POS_VKR.ini"));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    // The check box was never ticked, so the saved settings hold AutoPolling=0.
    QVERIFY(settings.readAll().contains("AutoPolling=0"));
}

void MainWindowTest::escapeGoesThroughCloseRuleEnterDoesNothing()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    pos_ui::MainWindow& window = station.window();
    bool ended = false;
    // The flag records whether the window emits dialogEnded.
    QObject::connect(&window, &pos_ui::MainWindow::dialogEnded, [&] { ended = true; });
    window.activateWindow();
    station.control(IDC_BTN_START)->setFocus();
    // Return and Enter are both tried with Start focused; neither may end the dialog or press
    // Start, whose caption stays "Start".
    QTest::keyClick(&window, Qt::Key_Return);
    QTest::keyClick(&window, Qt::Key_Enter);
    QVERIFY(window.isVisible());
    QVERIFY(!station.dlg().IsEnded());
    QCOMPARE(qobject_cast<QPushButton*>(station.control(IDC_BTN_START))->text(), QStringLiteral("Start"));
    QTest::keyClick(&window, Qt::Key_Escape);
    // Escape leads to dialogEnded on a later event, hence QTRY.
    QTRY_VERIFY(ended);
    QVERIFY(station.dlg().IsEnded());
    QVERIFY(!window.isVisible());
}

void MainWindowTest::chineseTextsHaveGlyphs()
{
    // The case fails, rather than skips, when the font is not installed.
    if (!QFontDatabase::hasFamily(QStringLiteral("WenQuanYi Micro Hei")))
        QFAIL("the font \"WenQuanYi Micro Hei\" is missing (scripts/deps installs fonts-wqy-microhei)");
    UiStation station("zh_CN");
    QVERIFY(station.ok());
    struct Case {
        int id;
        QString text;
    };
    const Case cases[] = {
        {IDC_CHECK_AUTOPOLLING, QStringLiteral("自动开始下一台")},
        {IDC_BTN_START, QStringLiteral("开始")},
        {IDC_BTN_REFRESH, QStringLiteral("刷新端口")},
        {IDC_BTN_CHOOSE, QStringLiteral("选择")},
    };
    for (const Case& c : cases) {
        QWidget* w = station.control(c.id);
        QCOMPARE(TextOf(w), c.text);
        const QFontMetrics metrics(w->font());
        // inFont checks the font as Qt resolves it; FamilyWithGlyphs then requires one listed,
        // installed family with every glyph.
        for (const QChar ch : c.text)
            QVERIFY2(metrics.inFont(ch), qPrintable(c.text));
        QString family;
        QVERIFY2(FamilyWithGlyphs(w->font(), c.text, &family), qPrintable(c.text));
    }
    // The banner's own font has the glyphs of a Chinese project name.
    QString family;
    QVERIFY(FamilyWithGlyphs(station.control(IDC_BANNER)->font(), QStringLiteral("自动开始下一台"), &family));
    // The first family of the banner's font that has the glyphs must be WenQuanYi Micro Hei.
    QCOMPARE(family, QStringLiteral("WenQuanYi Micro Hei"));
    // The "Stop" caption comes from the language file too.
    station.dlg().m_bStarted = 1;
    // Caption and widget are updated right away by these two calls instead of waiting for the
    // caption timer.
    station.dlg().UpdateStartStopButtons();
    station.window().refresh();
    QCOMPARE(TextOf(station.control(IDC_BTN_START)), QStringLiteral("停止"));
}

void MainWindowTest::aboutBox()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    QAction* about = station.window().aboutAction();
    QVERIFY(about);
    // The expected action text is the Chinese one, even in this en_US station.
    QCOMPARE(about->text(), QStringLiteral("关于 POS_VKR(&A)..."));
    QVERIFY(station.window().menuBar()->actions().contains(about));
    QString caption, text, ok;
    // The callback runs when a modal widget opens. For the about box it reads the texts, saves a
    // picture and clicks OK; any other modal is closed so trigger can return.
    WhenModalOpens([&](QWidget* modal) {
        if (auto* box = qobject_cast<pos_ui::AboutBox*>(modal)) {
            caption = box->windowTitle();
            text = box->textLabel()->text();
            ok = box->okButton()->text();
            box->grab().save(QStringLiteral(POS_UI_OUTPUT_DIR "/about_box.png"));
            box->okButton()->click();
        } else {
            modal->close();
        }
    });
    about->trigger();   // returns once the box is closed
    QCOMPARE(caption, QStringLiteral("关于 POS_VKR"));
    QCOMPARE(text, QStringLiteral("POS_VKR，1.0 版"));
    QCOMPARE(ok, QStringLiteral("确定"));
    QVERIFY(station.window().isVisible());
}

void MainWindowTest::screenshot()
{
    UiStation station("zh_CN");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const auto wnd = dlg.Window();
    DialogControls& state = dlg.Controls();
    state.AddRow({true, {"BOOT", "boot", "", "0x01000000", "0x00004000", "/home/op/station/boot.hex"}});
    state.AddRow({true, {"APP", "app", "", "0x00000000", "0x00080000", "/home/op/station/app.bin"}});
    state.AddRow({false, {"FONT", "font", "", "0x00000000", "0x00100000", "/home/op/station/font.bin"}});
    state.SetText(IDC_EDIT_SCAFILE, "/home/op/station/ScatterFile.ini");
    state.SetText(IDC_BANNER, "终端项目 EFuse&Format All");
    // Slots 0 to 5 get ports 3 + slot, that is 3 to 8; the rest get 0.
    for (int slot = 0; slot < kSlotCount; ++slot)
        wnd->send(WM_DOWNLOAD_SET_PORT, slot, slot < 6 ? 3 + slot : 0);
    // Slot 0 runs at 45 percent, slot 1 passes, slot 2 fails on a timeout, slot 3 is waiting; the
    // later slots show ports only.
    wnd->send(WM_DOWNLOAD_STARTED, 0, 0);
    wnd->send(WM_DOWNLOAD_STATUS, 0, reinterpret_cast<platform::LPARAM>(Record(DL_STATE_DL_APP, DL_STEP_RUNNING, 45)));
    wnd->send(WM_DOWNLOAD_STARTED, 1, 0);
    wnd->send(WM_DOWNLOAD_END, 1, 1);
    wnd->send(WM_DOWNLOAD_STARTED, 2, 0);
    wnd->send(WM_DOWNLOAD_STATUS, 2, reinterpret_cast<platform::LPARAM>(Record(DL_STATE_WAITING, DL_STEP_TIMEOUT, 0)));
    wnd->send(WM_DOWNLOAD_END, 2, 0);
    wnd->send(WM_DOWNLOAD_STARTED, 3, 0);
    wnd->send(WM_DOWNLOAD_STATUS, 3, reinterpret_cast<platform::LPARAM>(Record(DL_STATE_WAITING, DL_STEP_RUNNING, 0)));
    // Brings the directly set rows, texts and banner into the widgets before the picture is taken.
    station.window().refresh();
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/main_window.png");
    QVERIFY(station.window().grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));
}

namespace {

// A scatter file of a super user with three items (App, Font, Kernel) in dir; returns its path.
std::string ThreeItemScatter(const std::string& dir, const std::string& location = "")
{
    // Each image holds 256 copies of its name's first letter. Location is a folder prefix relative
    // to dir, empty by default; the one caller that passes it creates the folder first.
    for (const char* name : {"app.bin", "font.bin", "kernel.bin"})
        WriteText(dir + "/" + location + name, std::string(256, name[0]));
    const std::string path = dir + "/sca.ini";
    // Paths in the file are relative; the tests expect them resolved against dir, as in dir +
    // "/kernel.bin".
    WriteText(path, "[Info]\nproject=Three\nMCUName=2101\n[Setup]\nMCUType=2\nSuperUser=1\n"
                    "[Download1]\ndownload=1\nname=App\npath=" + location + "app.bin\naddr=0x1000\nsize=0x1000\n"
                    "[Download2]\ndownload=1\nname=Font\npath=" + location + "font.bin\naddr=0x2000\nsize=0x1000\n"
                    "[Download3]\ndownload=1\nname=Kernel\npath=" + location + "kernel.bin\naddr=0x3000\nsize=0x1000\n");
    return path;
}

// Returns a point 10 px into the section of column at the vertical centre of row, in viewport
// coordinates, for clicks on list->viewport().
QPoint CellCentre(QTreeWidget* list, int row, int column)
{
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    return QPoint(list->header()->sectionViewportPosition(column) + 10, rect.center().y());
}

}  // namespace

void MainWindowTest::onlyAPlainLocationClickOpensAFileDialog()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const std::string dir = station.workDir().toStdString();
    CPOS_VKRDlg& dlg = station.dlg();
    dlg.LoadScatterFile(ThreeItemScatter(dir));
    dlg.Controls().SetEnabled(IDC_LIST_DL, true);
    station.window().refresh();
    QTreeWidget* list = station.window().downloadList();
    QCOMPARE(list->topLevelItemCount(), 3);
    // ExtendedSelection is what makes Ctrl toggle a row and Shift select a range in the clicks
    // below.
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    WriteText(dir + "/kernel2.bin", std::string(128, 'n'));
    // Row numbers are sorted so the comparison does not depend on the order of selectedItems.
    const auto selectedRows = [list] {
        QList<int> rows;
        for (QTreeWidgetItem* item : list->selectedItems())
            rows << list->indexOfTopLevelItem(item);
        std::sort(rows.begin(), rows.end());
        return rows;
    };

    // App selected by a click on its name; then clicks with Ctrl and Shift in the Location column select and
    // deselect rows, and open no file dialog.
    list->setFocus();
    // A plain click in column 1, Name, selects App alone and opens no dialog.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CellCentre(list, 0, 1));
    QCOMPARE(selectedRows(), QList<int>{0});
    struct Click {
        const char* what;
        int row;
        Qt::KeyboardModifiers modifiers;
        QList<int> selected;
    };
    // Traced: {0}, then Ctrl on Kernel gives {0, 2}, and Ctrl on App gives {2}. Shift on Kernel
    // from App, the last clicked row, gives {0, 1, 2}. Ctrl on Font then drops and restores row 1.
    const Click clicks[] = {
        {"Ctrl selects Kernel", 2, Qt::ControlModifier, {0, 2}},
        {"Ctrl deselects App", 0, Qt::ControlModifier, {2}},
        {"Shift selects from App to Kernel", 2, Qt::ShiftModifier, {0, 1, 2}},
        {"Ctrl deselects Font", 1, Qt::ControlModifier, {0, 2}},
        {"Ctrl selects Font again", 1, Qt::ControlModifier, {0, 1, 2}},
    };
    for (const Click& click : clicks) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, click.modifiers, CellCentre(list, click.row, 5));
        QVERIFY2(selectedRows() == click.selected, click.what);
        QVERIFY2(station.boxes().callCount() == 0, click.what);
    }
    // Clicks below the rows act on no row.
    const QPoint below(CellCentre(list, 2, 5).x(), list->visualItemRect(list->topLevelItem(2)).bottom() + 20);
    QVERIFY(!list->indexAt(below).isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, below);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, below);
    QCOMPARE(station.boxes().callCount(), size_t{0});

    // A plain click on Kernel's Location while all three rows are selected: one file dialog, for Kernel.
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(1)->setSelected(true);
    list->topLevelItem(2)->setSelected(true);
    station.boxes().queueFile(dir + "/kernel2.bin");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CellCentre(list, 2, 5));
    QCOMPARE(station.boxes().callCount(), size_t{1});
    QCOMPARE(selectedRows(), QList<int>{2});
    QCOMPARE(CDownloadThread::GetParamPath("Kernel"), dir + "/kernel2.bin");
    // The other items keep their paths: the dialog's answer goes only to the clicked row's item.
    QCOMPARE(CDownloadThread::GetParamPath("App"), dir + "/app.bin");
    QCOMPARE(CDownloadThread::GetParamPath("Font"), dir + "/font.bin");
    QCOMPARE(list->topLevelItem(2)->text(5), QString::fromStdString(dir + "/kernel2.bin"));
}

void MainWindowTest::listDrawsGridLinesAndInfoTips()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const std::string dir = station.workDir().toStdString();
    // A Location too long for its column.
    const std::string folder = "a_rather_long_folder_name_for_the_firmware_images_of_this_terminal_project/";
    QDir(station.workDir()).mkpath(QString::fromStdString(folder));
    CPOS_VKRDlg& dlg = station.dlg();
    dlg.LoadScatterFile(ThreeItemScatter(dir, folder));
    dlg.Controls().SetEnabled(IDC_LIST_DL, true);
    station.window().refresh();
    QTreeWidget* list = station.window().downloadList();
    QCOMPARE(list->topLevelItemCount(), 3);
    const QString location = QString::fromStdString(dir + "/" + folder + "app.bin");
    QTreeWidgetItem* app = list->topLevelItem(0);
    QCOMPARE(app->text(5), location);
    // The full path in pixels is wider than column 5, so the cell shows it cut.
    QVERIFY(list->fontMetrics().horizontalAdvance(location) > list->columnWidth(5));   // it is cut
    // The info tip of every cell holds its whole text.
    QCOMPARE(app->toolTip(5), location);
    // The same tip must come through the model's ToolTipRole, which a view asks for.
    QCOMPARE(list->model()->data(list->model()->index(0, 5), Qt::ToolTipRole).toString(), location);
    QCOMPARE(app->toolTip(1), QStringLiteral("App"));
    // Addresses are shown as eight hex digits: addr 0x3000 is drawn as "0x00003000".
    QCOMPARE(list->topLevelItem(2)->toolTip(3), QStringLiteral("0x00003000"));

    // Grid lines: each cell's right and bottom edge, in every row.
    const QImage image = list->viewport()->grab().toImage();
    // The grabbed image has device pixels; multiplying points by the ratio reads the right pixel,
    // for example point (10, 5) at ratio 2 is pixel (20, 10).
    const qreal ratio = list->viewport()->devicePixelRatioF();
    for (int row = 0; row < 3; ++row) {
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        // One pixel left of column 2's start is the right edge of column 1; the bottom point lies
        // 3 px into column 3 on the row's last line.
        const QPoint right(list->header()->sectionViewportPosition(2) - 1, rect.center().y());
        const QPoint bottom(list->header()->sectionViewportPosition(3) + 3, rect.bottom());
        QCOMPARE(image.pixelColor(right * ratio), pos_ui::GridLineColor());
        QCOMPARE(image.pixelColor(bottom * ratio), pos_ui::GridLineColor());
    }
    const QImage shot = station.window().grab().toImage();
    QVERIFY(shot.save(QStringLiteral(POS_UI_OUTPUT_DIR "/download_list.png")));
}

void MainWindowTest::typedScatterPathSavedAtCloseAndLoadedAtNextStart()
{
    // The scatter file lives in a directory of its own, which lasts for both stations of this
    // case.
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const std::string scatter = ThreeItemScatter(files.path().toStdString());
    std::string saved;
    {
        UiStation station("en_US");
        QVERIFY(station.ok());
        CPOS_VKRDlg& dlg = station.dlg();
        auto* box = qobject_cast<QLineEdit*>(station.control(IDC_EDIT_SCAFILE));
        QVERIFY(box->isEnabled() && !box->isReadOnly());
        box->setFocus();
        // keyClicks types one character at a time, and the state's text must end equal to the
        // typed path.
        QTest::keyClicks(box, QString::fromStdString(scatter));
        QCOMPARE(dlg.Controls().Get(IDC_EDIT_SCAFILE).text, scatter);
        // What the window does meanwhile (status records, the caption) keeps the typed path.
        dlg.Window()->send(WM_DOWNLOAD_STATUS, 0,
                           reinterpret_cast<platform::LPARAM>(Record(DL_STATE_CONNECTED, DL_STEP_QUIET, 0)));
        dlg.UpdateStartStopButtons();
        station.window().refresh();
        QCOMPARE(box->text(), QString::fromStdString(scatter));
        QCOMPARE(dlg.Controls().Rows().size(), size_t{0});   // typing loads nothing
        // The accepted close saves it.
        station.window().close();
        QTRY_VERIFY(dlg.IsEnded());
        // The settings are read inside the block, before the station is destroyed.
        std::ifstream in((station.workDir() + QStringLiteral("/POS_VKR.ini")).toStdString());
        saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Saved as its own line, "ScaFile=" followed by the path and ended by "\r\n".
    QVERIFY2(saved.find("\nScaFile=" + scatter + "\r\n") != std::string::npos, saved.c_str());

    // The next start loads it.
    UiStation next("en_US", true, saved);
    QVERIFY(next.ok());
    QCOMPARE(next.dlg().m_strScaFile, scatter);
    QCOMPARE(qobject_cast<QLineEdit*>(next.control(IDC_EDIT_SCAFILE))->text(), QString::fromStdString(scatter));
    QCOMPARE(next.window().downloadList()->topLevelItemCount(), 3);
    QCOMPARE(CDownloadThread::GetParamPath("Kernel"), files.path().toStdString() + "/kernel.bin");
}

void MainWindowTest::typedScatterPathLoadedWhenConfirmed()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    CPOS_VKRDlg& dlg = station.dlg();
    const std::string dir = station.workDir().toStdString();
    const std::string three = ThreeItemScatter(dir);   // a super user's, project "Three"
    QVERIFY(QDir(station.workDir()).mkpath(QStringLiteral("other")));
    WriteText(dir + "/other/app.bin", std::string(64, 'o'));
    const std::string other = dir + "/other/sca.ini";
    WriteText(other, "[Info]\nproject=Other\n[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n");
    pos_ui::MainWindow& window = station.window();
    window.activateWindow();
    // Focus moves and focus loss below need the window to be active.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* box = qobject_cast<QLineEdit*>(station.control(IDC_EDIT_SCAFILE));
    auto* banner = qobject_cast<QLabel*>(station.control(IDC_BANNER));
    QTreeWidget* list = window.downloadList();
    // selectAll first, so typing replaces the box's text instead of adding to it.
    const auto typeInto = [box](const std::string& path) {
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, QString::fromStdString(path));
    };

    // Typed and confirmed with Enter: the list, the banner and the items are the typed file's.
    typeInto(three);
    // Typing alone loads nothing; only the Return below does.
    QCOMPARE(list->topLevelItemCount(), 0);
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(list->topLevelItem(2)->text(5), QString::fromStdString(dir + "/kernel.bin"));
    // The banner shows the project name followed by a space.
    QCOMPARE(banner->text(), QStringLiteral("Three "));
    // The list is enabled by SuperUser=1 in this file; the other file has no Setup section, and
    // the list is disabled after loading it.
    QVERIFY(list->isEnabled());   // the file's super user
    QCOMPARE(CDownloadThread::GetParamPath("Kernel"), dir + "/kernel.bin");
    QCOMPARE(box->text(), QString::fromStdString(three));
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/typed_path_loaded.png");
    QVERIFY(window.grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));

    // Another path typed, then the focus leaves the box for the next control: loaded too.
    typeInto(other);
    QTest::keyClick(box, Qt::Key_Tab);
    QVERIFY(!box->hasFocus());
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(banner->text(), QStringLiteral("Other "));
    QVERIFY(!list->isEnabled());
    QCOMPARE(CDownloadThread::GetParamPath("App"), dir + "/other/app.bin");

    // Into the box and out again without a change, and the window losing the focus with a change typed: nothing
    // is loaded.
    const auto items = GetDownloadParams();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    typeInto(three);
    // A second top-level widget takes the activation, so the box loses focus with the window
    // instead of by Tab.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    QVERIFY(!box->hasFocus());
    QCOMPARE(GetDownloadParams(), items);
    elsewhere.close();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // The station started: the box is disabled with Choose, and the focus that leaves it then confirms nothing.
    QVERIFY(box->hasFocus());
    dlg.m_bStarted = 1;
    dlg.UpdateStartStopButtons();
    window.refresh();
    // Disabling the focused box moves the focus out of it; that focus loss must load nothing.
    QVERIFY(!box->isEnabled());
    QVERIFY(!station.control(IDC_BTN_CHOOSE)->isEnabled());
    QVERIFY(!box->hasFocus());
    QCOMPARE(GetDownloadParams(), items);
    dlg.m_bStarted = 0;
    dlg.UpdateStartStopButtons();
    window.refresh();
    QVERIFY(box->isEnabled());
    // No box or file dialog was shown at any step of this case.
    QCOMPARE(station.boxes().callCount(), size_t{0});
}

// A path typed into the box that names no file (a missing folder with Enter, a misspelt name when the focus leaves
// the box) is refused with a box each time; the window keeps the loaded scatter file: its rows, its banner and the
// box's text. A screenshot of the window after the refusal goes into the build folder.
void MainWindowTest::typedPathToNoFileKeepsTheLoadedScatterFile()
{
    UiStation station("en_US");
    QVERIFY(station.ok());
    const std::string dir = station.workDir().toStdString();
    const std::string three = ThreeItemScatter(dir);
    pos_ui::MainWindow& window = station.window();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* box = qobject_cast<QLineEdit*>(station.control(IDC_EDIT_SCAFILE));
    auto* banner = qobject_cast<QLabel*>(station.control(IDC_BANNER));
    QTreeWidget* list = window.downloadList();
    const auto typeInto = [box](const std::string& path) {
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, QString::fromStdString(path));
    };
    // The three-item file is loaded first; every refusal below is compared against it.
    typeInto(three);
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(list->topLevelItemCount(), 3);
    const auto items = GetDownloadParams();

    const std::string missingFolder = dir + "/nowhere/sca.ini";
    const std::string misspelt = dir + "/sac.ini";
    typeInto(missingFolder);
    QTest::keyClick(box, Qt::Key_Return);
    typeInto(misspelt);
    QTest::keyClick(box, Qt::Key_Tab);
    // One box per refusal: the Return on the missing folder and the Tab after the misspelt name.
    const auto calls = station.boxes().calls();
    QCOMPARE(calls.size(), size_t{2});
    QCOMPARE(calls[0].box.text, "Failed to open scatter file:\n" + missingFolder + "\nNo such file or directory");
    QCOMPARE(calls[1].box.text, "Failed to open scatter file:\n" + misspelt + "\nNo such file or directory");
    QVERIFY(GetDownloadParams() == items);
    QCOMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(list->topLevelItem(2)->text(5), QString::fromStdString(dir + "/kernel.bin"));
    QCOMPARE(banner->text(), QStringLiteral("Three "));
    QCOMPARE(box->text(), QString::fromStdString(three));
    // The dialog's scatter path stays the loaded one.
    QCOMPARE(station.dlg().m_strScaFile, three);
    const QString path = QStringLiteral(POS_UI_OUTPUT_DIR "/typed_path_missing.png");
    QVERIFY(window.grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));
}
