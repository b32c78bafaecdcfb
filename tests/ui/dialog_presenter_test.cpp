/*
 * Tests QtDialogPresenter: the conversion of Windows-style filter strings into Qt name filters,
 * message boxes and open-file dialogs asked from a worker thread or from the user-interface
 * thread, what shutdown answers, and how wide a short box is. The worker cases start an asker
 * thread, and then WhenModalOpens runs a callback on the modal once it opens, to read its state
 * and close it. Meanwhile the main thread waits with qWaitFor, so Qt's loop runs the box.
 * SendWhileOpen checks that a send from another thread to a window on this thread is still served
 * while the modal is open.
 */
#include "tests/ui/dialog_presenter_test.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/messages.h"
#include "station/ui/message_pump.h"
#include "station/ui/qt_dialog_presenter.h"
#include "tests/ui/ui_station.h"

using pos_ui::QtDialogPresenter;

namespace {

// A message target on the test (user-interface) thread, served by Qt's loop, and a second thread that sends to
// it: the send must come back while a box is open.
struct SendWhileOpen {
    // Counts the messages the target's callback has served; the tests expect exactly one, from the
    // single send.
    std::atomic<int> handled{0};
    // Created on the test thread; every message it receives returns 42, the value sendAndWait
    // waits for.
    platform::WindowPtr target = platform::Window::create([this](uint32_t, platform::WPARAM, platform::LPARAM) {
        ++handled;
        return platform::LRESULT{42};
    });

    // Sends from another thread and waits (running the box's loop) for the answer.
    bool sendAndWait()
    {
        // Starts at 0, so a result of 42 can only come from the target's callback.
        std::atomic<platform::LRESULT> result{0};
        std::thread sender([&] { result = target->send(platform::WM_USER + 1, 0, 0); });
        // qWaitFor processes events while it polls, for up to 10 s; when called inside a modal's
        // callback it serves the send from within that modal's loop.
        const bool served = QTest::qWaitFor([&] { return result.load() == 42; }, 10000);
        if (!served)
            target->close();   // releases the sender
        // The join cannot hang: either the send has returned, or the close above released it.
        sender.join();
        return served;
    }
};

}  // namespace

// Each filter is description|pattern pairs split by single bars. "*.*" becomes "*", and patterns
// split by semicolons (spaces trimmed) become one space-separated list. A double bar or an empty
// pattern ends the list, and a description with no pattern gives no filter.
void DialogPresenterTest::nameFiltersFromWindowsFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("scatter file") << "Sca File(*.ini)|*.ini|All Files(*.*)|*.*||"
                                  << QStringList{"Sca File(*.ini) (*.ini)", "All Files(*.*) (*)"};
    QTest::newRow("several patterns") << "Images|*.hex;*.bin; *.BIN||" << QStringList{"Images (*.hex *.bin *.BIN)"};
    QTest::newRow("no closing bars") << "Key|key.ini" << QStringList{"Key (key.ini)"};
    QTest::newRow("double bar ends the list") << "A|*.a||B|*.b||" << QStringList{"A (*.a)"};
    QTest::newRow("empty pattern ends the list") << "A||B|*.b||" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("description only") << "Lonely" << QStringList{};
}

void DialogPresenterTest::nameFiltersFromWindowsFilters()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    // QtNameFilters takes a std::string, so the row's QString is converted first.
    QCOMPARE(pos_ui::QtNameFilters(filter.toStdString()), expected);
}

void DialogPresenterTest::messageBoxFromWorkerWhileSendsAreServed()
{
    QtDialogPresenter presenter;
    pos_ui::MessagePump pump({});
    SendWhileOpen sends;
    std::atomic<int> answer{-1};
    // The box is asked for from a worker thread; answer stays -1 until that call returns.
    std::thread asker([&] {
        answer = presenter.messageBox({"请先停止所有下载!", "提示", platform::MB_OKCANCEL | platform::MB_ICONQUESTION});
    });
    QString caption, text;
    bool servedWhileOpen = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Reads the title, text and icon, then checks that a send is served while the box is still
    // visible, then presses Cancel. Any other modal is closed, so the wait below cannot hang on
    // it.
    WhenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            servedWhileOpen = sends.sendAndWait() && box->isVisible();
            box->button(QMessageBox::Cancel)->click();
        } else {
            modal->close();
        }
    });
    // The box runs inside this wait; the asker's call returns when it is closed.
    QVERIFY(QTest::qWaitFor([&] { return answer.load() != -1; }, 20000));
    asker.join();
    // Cancel on an OK/Cancel box must come back as IDCANCEL, and MB_ICONQUESTION must show the
    // Question icon.
    QCOMPARE(answer.load(), platform::IDCANCEL);
    QCOMPARE(caption, QStringLiteral("提示"));
    QCOMPARE(text, QStringLiteral("请先停止所有下载!"));
    QCOMPARE(icon, QMessageBox::Question);
    QVERIFY(servedWhileOpen);
    QCOMPARE(sends.handled.load(), 1);
}

// Each row gives a Win32 box type, the button count expected, the button to click, the answer
// expected back and the default button expected. With no MB_DEFBUTTON flag the first button is the
// default, e.g. Yes for yes/no/cancel and Retry for retry/cancel.
void DialogPresenterTest::messageBoxButtonsAndAnswers_data()
{
    QTest::addColumn<uint>("type");
    QTest::addColumn<int>("buttonCount");
    QTest::addColumn<int>("click");        // QMessageBox::StandardButton
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("defaultButton");
    QTest::newRow("ok") << uint(platform::MB_OK) << 1 << int(QMessageBox::Ok) << platform::IDOK << int(QMessageBox::Ok);
    QTest::newRow("yes/no, second default") << uint(platform::MB_YESNO | platform::MB_DEFBUTTON2) << 2
                                            << int(QMessageBox::Yes) << platform::IDYES << int(QMessageBox::No);
    QTest::newRow("yes/no/cancel") << uint(platform::MB_YESNOCANCEL) << 3 << int(QMessageBox::No) << platform::IDNO
                                   << int(QMessageBox::Yes);
    QTest::newRow("abort/retry/ignore, third default")
        << uint(platform::MB_ABORTRETRYIGNORE | platform::MB_DEFBUTTON3) << 3 << int(QMessageBox::Ignore)
        << platform::IDIGNORE << int(QMessageBox::Ignore);
    QTest::newRow("retry/cancel") << uint(platform::MB_RETRYCANCEL) << 2 << int(QMessageBox::Retry) << platform::IDRETRY
                                  << int(QMessageBox::Retry);
}

void DialogPresenterTest::messageBoxButtonsAndAnswers()
{
    QFETCH(uint, type);
    QFETCH(int, buttonCount);
    QFETCH(int, click);
    QFETCH(int, answer);
    QFETCH(int, defaultButton);
    QtDialogPresenter presenter;
    int buttons = 0;
    int shownDefault = 0;
    QString caption;
    WhenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            modal->close();
            return;
        }
        buttons = static_cast<int>(box->buttons().size());
        // 0 when the box has no default button, so a missing default fails the comparison below.
        shownDefault = box->defaultButton() ? int(box->standardButton(box->defaultButton())) : 0;
        caption = box->windowTitle();
        // The row stores the button as an int, so it is cast back to StandardButton to find it.
        box->button(QMessageBox::StandardButton(click))->click();
    });
    // From the user-interface thread itself: the box is shown directly.
    const int got = presenter.messageBox({"text", "", type});
    QCOMPARE(got, answer);
    QCOMPARE(buttons, buttonCount);
    QCOMPARE(shownDefault, defaultButton);
    QCOMPARE(caption, QStringLiteral("POS_VKR"));   // no caption: the program's name
}

// A worker asks for an .ini file. The dialog must carry the converted filters, take ".ini" as the
// suffix "ini", and match without case, so Station.INI is listed under *.ini and notes.txt is not.
void DialogPresenterTest::openFileFromWorkerMatchesWithoutCase()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The files are created empty; only their names matter to the listing.
    for (const char* name : {"Station.INI", "notes.txt", "other.ini"}) {
        QFile f(dir.filePath(QLatin1String(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QtDialogPresenter presenter;
    pos_ui::MessagePump pump({});
    SendWhileOpen sends;
    std::atomic<bool> returned{false};
    std::optional<std::string> path;
    platform::FileDialogRequest request;
    request.filter = "Sca File(*.ini)|*.ini|All Files(*.*)|*.*||";
    request.defaultExt = ".ini";
    request.flags = platform::OFN_FILEMUSTEXIST | platform::OFN_HIDEREADONLY;
    std::thread asker([&] {
        path = presenter.openFile(request);
        returned = true;
    });
    QStringList filters, shownTypes, listed;
    QString suffix;
    bool caseSensitive = true, servedWhileOpen = false;
    WhenModalOpens([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        filters = dialog->nameFilters();
        // If no child of this name is found, shownTypes stays empty and its comparison fails.
        if (auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
            for (int i = 0; i < types->count(); ++i)
                shownTypes << types->itemText(i);
        suffix = dialog->defaultSuffix();
        caseSensitive = dialog->filter().testFlag(QDir::CaseSensitive);
        dialog->setDirectory(dir.path());
        // What the first filter lets the dialog list in that folder.
        auto* model = dialog->findChild<QFileSystemModel*>();
        // Waits until the model has fetched the folder's rows; the wait's result is ignored
        // because the listing is compared below.
        if (model) {
            (void)QTest::qWaitFor(
                [&] {
                    const QModelIndex folder = model->index(dir.path());
                    return folder.isValid() && !model->canFetchMore(folder) && model->rowCount(folder) > 0;
                },
                5000);
            const QModelIndex folder = model->index(dir.path());
            for (int r = 0; r < model->rowCount(folder); ++r)
                listed << model->index(r, 0, folder).data().toString();
            listed.sort();
        }
        servedWhileOpen = sends.sendAndWait() && dialog->isVisible();
        // The operator types the name and presses Enter.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            name->setText(QStringLiteral("Station.INI"));
            QTest::keyClick(name, Qt::Key_Return);
        }
        // If Enter did not accept the name, rejecting lets the asker return, and the path check
        // then fails.
        if (dialog->isVisible())
            dialog->reject();
    });
    QVERIFY(QTest::qWaitFor([&] { return returned.load(); }, 20000));
    asker.join();
    QCOMPARE(filters, (QStringList{"Sca File(*.ini) (*.ini)", "All Files(*.*) (*)"}));
    // The operator reads each pattern once, in the description.
    QCOMPARE(shownTypes, (QStringList{"Sca File(*.ini)", "All Files(*.*)"}));
    QCOMPARE(suffix, QStringLiteral("ini"));
    QVERIFY(!caseSensitive);
    QCOMPARE(listed, (QStringList{"Station.INI", "other.ini"}));
    QVERIFY(servedWhileOpen);
    QVERIFY(path.has_value());
    // The returned path keeps the case the operator typed.
    QCOMPARE(QString::fromStdString(*path), QDir(dir.path()).filePath(QStringLiteral("Station.INI")));
}

void DialogPresenterTest::shutdownAnswersWaitingAndLaterCalls()
{
    // Held by pointer so that the asker thread and the later calls all use the same presenter
    // across shutdown.
    auto presenter = std::make_unique<QtDialogPresenter>();
    std::atomic<int> answer{-1};
    // A worker asks while the user-interface thread does not run its loop: the call waits.
    std::thread asker([&] { answer = presenter->messageBox({"x", "y", platform::MB_YESNO}); });
    QTest::qSleep(50);   // gives the call time to be queued; the result does not depend on it
    QCOMPARE(answer.load(), -1);
    presenter->shutdown();
    asker.join();
    // Shutdown answers the waiting MB_YESNO call with IDNO.
    QCOMPARE(answer.load(), platform::IDNO);   // as a box nobody can answer
    // Later calls, on any thread, answer at once; the queued box never shows.
    QCOMPARE(presenter->messageBox({"x", "y", platform::MB_OKCANCEL}), platform::IDCANCEL);
    // Starts with a value, so an empty result proves openFile returned none after shutdown.
    std::optional<std::string> file = std::string("unset");
    std::thread fileAsker([&] { file = presenter->openFile({}); });
    fileAsker.join();
    QVERIFY(!file.has_value());
    // Processing events gives the queued box the chance to appear if it were still pending; no
    // modal may be active.
    QCoreApplication::processEvents();
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

// A box with a short text ("Load boot file error!") is wide enough for its whole title in a title bar that also
// holds the box's icon and three buttons (about 150 pixels beside the title), so the title is not cut short.
void DialogPresenterTest::aShortBoxLeavesRoomForItsWholeTitle()
{
    int width = 0;
    int titleWidth = 0;
    WhenModalOpens([&](QWidget* modal) {
        // The bold MDI subwindow title-bar font serves as a measure of how wide the title is
        // drawn.
        QFont font = QApplication::font("QMdiSubWindowTitleBar");
        font.setBold(true);
        titleWidth = QFontMetrics(font).horizontalAdvance(modal->windowTitle());
        width = modal->width();
        modal->close();
    });
    // Called directly on the user-interface thread; the callback closes the box, so the call
    // returns.
    QtDialogPresenter::ShowMessageBox({"Load boot file error!", "POS_VKR", platform::MB_OK});
    QVERIFY(titleWidth > 0);
    QVERIFY2(width >= titleWidth + 150, qPrintable(QStringLiteral("box %1 px, title %2 px").arg(width).arg(titleWidth)));
}
