// POS_VKR: the firmware download station.
//
// Test hook: POS_VKR_QUIT_AFTER_MS=<n> asks the window to close n milliseconds after it was shown (the close
// rule still decides) and writes "POS_VKR: window shown" to the standard output when the window is shown; when
// that write fails, the line and the reason go to the standard error stream.
#include <QApplication>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/dialogs.h"
#include "station/message_beep.h"
#include "station/pos_vkr_app.h"
#include "station/ui/look.h"
#include "station/ui/main_window.h"
#include "station/ui/qt_dialog_presenter.h"

namespace {

int CloseAfterMs()
{
    const char* value = std::getenv("POS_VKR_QUIT_AFTER_MS");
    if (value == nullptr || *value == '\0')
        return -1;
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    return (*end == '\0' && ms >= 0 && ms <= 24L * 3600 * 1000) ? static_cast<int>(ms) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Output into a pipe whose reader has gone is a failed write, not the end of the station and of every
    // download it runs.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication qtApp(argc, argv);
    // Qt took the user's locale for everything; numbers are formatted and read the C way.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("POS_VKR"));
    QApplication::setFont(pos_ui::DialogFont());
    QApplication::setWindowIcon(pos_ui::AppIcon());
    // The window's end is the dialog's end, not the last window closing.
    qtApp.setQuitOnLastWindowClosed(false);

    // The station's beeps are the desktop's; any thread may ask for one, the window's thread rings it.
    station::SetMessageBeep([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { QApplication::beep(); }, Qt::QueuedConnection);
    });

    auto presenter = std::make_shared<pos_ui::QtDialogPresenter>();
    platform::setDialogPresenter(presenter);

    const int closeAfterMs = CloseAfterMs();
    CPOS_VKRApp theApp([closeAfterMs](CPOS_VKRDlg& dlg) {
        pos_ui::RunMainWindow(dlg, closeAfterMs, [closeAfterMs] {
            if (closeAfterMs >= 0) {
                const char* const line = "POS_VKR: window shown";
                if (std::printf("%s\n", line) < 0 || std::fflush(stdout) != 0)
                    std::fprintf(stderr, "%s; the standard output failed: %s\n", line, std::strerror(errno));
            }
        });
    });
    theApp.InitInstance();

    // Boxes asked for from now on (the driver installer may still run) answer as nobody can answer them.
    presenter->shutdown();
    if (theApp.InstallerStillRunning())
        CPOS_VKRApp::LeaveNow(0);
    platform::setDialogPresenter(nullptr);
    station::SetMessageBeep({});
    return 0;
}
