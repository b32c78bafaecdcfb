#include "station/ui/message_pump.h"

#include <QMetaObject>

#include "platform/messages.h"

namespace pos_ui {

MessagePump::MessagePump(std::function<void()> afterPump, QObject* parent)
    : QObject(parent), m_shared(std::make_shared<Shared>()), m_afterPump(std::move(afterPump))
{
    m_shared->target = this;
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &MessagePump::pumpNow);
    std::weak_ptr<Shared> weak = m_shared;
    platform::setWakeupHook([weak] {
        auto shared = weak.lock();
        if (!shared || shared->scheduled.exchange(true))
            return;
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->target) {
            // The call is dropped with its target should the pump go first.
            QMetaObject::invokeMethod(shared->target, [target = shared->target] { target->pumpNow(); },
                                      Qt::QueuedConnection);
        }
    });
    // Whatever was queued before the hook existed.
    m_shared->scheduled = true;
    QMetaObject::invokeMethod(this, &MessagePump::pumpNow, Qt::QueuedConnection);
}

MessagePump::~MessagePump()
{
    platform::setWakeupHook(nullptr);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->target = nullptr;
}

void MessagePump::pumpNow()
{
    // Cleared first: whatever is queued from here on asks for another call.
    m_shared->scheduled = false;
    platform::pumpPending();
    if (m_afterPump)
        m_afterPump();
    armTimer();
}

void MessagePump::armTimer()
{
    if (const auto due = platform::nextTimerDue())
        m_timer.start(static_cast<int>(std::min<long long>(due->count(), 24LL * 3600 * 1000)));
    else
        m_timer.stop();
}

}  // namespace pos_ui
