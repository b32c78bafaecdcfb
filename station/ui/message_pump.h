// Serves the user-interface thread's message queue (platform/messages) from Qt's event loop.
//
// The queue's wake-up hook runs on whatever thread queues a message; it posts one call to this object, which
// runs on the user-interface thread: serve everything pending, then tell the window (so it redraws), then arm a
// single-shot timer for the queue's next timer, if it has one. Nothing polls. Qt's nested loops (modal boxes,
// file dialogs) deliver posted calls too, so a worker's blocking send is served while a box is open.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace pos_ui {

class MessagePump : public QObject {
    Q_OBJECT
public:
    // Installs the wake-up hook of the calling thread's queue; `afterPump` runs after every serving.
    explicit MessagePump(std::function<void()> afterPump, QObject* parent = nullptr);
    // Removes the hook (on the same thread).
    ~MessagePump() override;
    MessagePump(const MessagePump&) = delete;
    MessagePump& operator=(const MessagePump&) = delete;

    // Serves what is pending now, runs `afterPump` and re-arms the timer.
    void pumpNow();

private:
    struct Shared {
        std::mutex mutex;
        MessagePump* target = nullptr;       // guarded by mutex; null once the pump is gone
        std::atomic<bool> scheduled{false};  // a call to pumpNow is on its way
    };

    void armTimer();

    std::shared_ptr<Shared> m_shared;
    std::function<void()> m_afterPump;
    QTimer m_timer;
};

}  // namespace pos_ui
