// The program's presenter of message boxes and open-file dialogs (platform/dialogs): Qt dialogs shown on the
// user-interface thread. A call from another thread hands the box to that thread and blocks until the box is
// closed, while the user-interface thread keeps serving its queue and the window. A box with the window as owner
// is modal to the application; a box that a worker shows without an owner window is modal to nothing: only the
// worker waits for it, and the window takes presses meanwhile.
#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

class QWidget;

namespace pos_ui {

// The filter of an open-file dialog in the Windows form ("desc|pattern|desc|pattern||", patterns separated by
// ';') as Qt name filters ("desc (pattern pattern)"); "*.*" matches every file as it does there.
QStringList QtNameFilters(const std::string& filter);

// The width that a box keeps free beside its whole title for the title bar's icon and buttons, for a title font
// of that height.
int TitleBarReserve(int titleFontHeight);

class QtDialogPresenter : public QObject, public platform::DialogPresenter {
    Q_OBJECT
public:
    // Built on the user-interface thread.
    QtDialogPresenter();
    ~QtDialogPresenter() override;

    int messageBox(const platform::MessageBoxRequest& request) override;
    std::optional<std::string> openFile(const platform::FileDialogRequest& request) override;

    // No more boxes: the calls still waiting for the user-interface thread, and all later calls, answer as a box
    // that nobody can answer (platform::unattendedAnswer; a cancelled file dialog). Called when the loop ended.
    void shutdown();

    // The boxes themselves (user-interface thread).
    static int ShowMessageBox(const platform::MessageBoxRequest& request);
    // Opens a box that is modal to nothing, with no parent, and returns at once; `answered` gets the answer when
    // the box is closed. The box is returned (it deletes itself once closed).
    static QWidget* OpenOwnerlessMessageBox(const platform::MessageBoxRequest& request,
                                            std::function<void(int)> answered);
    static std::optional<std::string> ShowOpenFile(const platform::FileDialogRequest& request);

private:
    // Opens the box on the user-interface thread; `done` is called once it is closed (at once for a box that
    // runs its own modal loop). Returns how to close the box at shutdown (may be empty).
    using Show = std::function<std::function<void()>(std::function<void()> done)>;
    struct Pending {
        enum class State { Waiting, Running, Done } state = State::Waiting;
        Show show;                         // runs on the user-interface thread
        std::function<void()> unattended;  // answers without a box
        std::function<void()> close;       // closes an open box that has no loop of its own
    };

    // Runs `show` on the user-interface thread and waits until its box is closed; runs `unattended` instead once
    // shut down.
    void runOnUiThread(Show show, std::function<void()> unattended);
    // A modal box's `show`: it returns when the box is closed.
    static Show Modal(std::function<void()> show);
    void runPending(const std::shared_ptr<Pending>& pending);
    void finishPending(const std::shared_ptr<Pending>& pending);

    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<std::shared_ptr<Pending>> m_pending;
    bool m_shutdown = false;
};

}  // namespace pos_ui
