// The program's presenter of message boxes and open-file dialogs (platform/dialogs): Qt dialogs shown on the
// user-interface thread. A call from another thread hands the box to that thread and blocks until the box is
// closed, while the user-interface thread keeps serving its queue and the window.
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
    static std::optional<std::string> ShowOpenFile(const platform::FileDialogRequest& request);

private:
    struct Pending {
        enum class State { Waiting, Running, Done } state = State::Waiting;
        std::function<void()> show;      // runs on the user-interface thread
        std::function<void()> unattended;  // answers without a box
    };

    // Runs `show` on the user-interface thread and waits for it; runs `unattended` instead once shut down.
    void runOnUiThread(std::function<void()> show, std::function<void()> unattended);
    void runPending(const std::shared_ptr<Pending>& pending);

    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<std::shared_ptr<Pending>> m_pending;
    bool m_shutdown = false;
};

}  // namespace pos_ui
