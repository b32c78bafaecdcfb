/*
 * Routes message-box and open-file requests to one process-wide presenter held in a registry under
 * a mutex. Without a presenter, messageBox answers with unattendedAnswer and openFileDialog
 * cancels, both writing the request to stderr. RecordingDialogPresenter is a presenter that
 * records each call under m_mutex and queues it as waiting. Each call waits on m_changed until
 * holding is off, or until it is the oldest waiting call and an answer is queued. queueAnswer,
 * queueFile and setHoldUntilAnswered wake the waiters, and waitForCalls lets a test wait until
 * calls have arrived.
 */
#include "platform/dialogs.h"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

// Never destroyed, so that a thread that asks for a box while the process
// exits finds the registry intact.
struct PresenterRegistry {
    std::mutex mutex;
    std::shared_ptr<DialogPresenter> presenter;
};

PresenterRegistry& registry() {
    // Allocated once and never deleted, so no destructor runs at exit; the static is initialised
    // only once even with concurrent first calls.
    static PresenterRegistry* instance = new PresenterRegistry;
    return *instance;
}

}  // namespace

void setDialogPresenter(std::shared_ptr<DialogPresenter> presenter) {
    PresenterRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.presenter = std::move(presenter);
}

std::shared_ptr<DialogPresenter> dialogPresenter() {
    PresenterRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A copy of the shared pointer, so the caller keeps the presenter alive after the lock is
    // released.
    return r.presenter;
}

int unattendedAnswer(uint32_t type) {
    // Only the button bits count. Example: MB_YESNO | MB_ICONQUESTION is 0x24, masked to 4, giving
    // IDNO; unlisted values 6..15 give IDOK.
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
        case MB_YESNOCANCEL:
        case MB_RETRYCANCEL:
            return IDCANCEL;
        case MB_YESNO:
            return IDNO;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        default:
            return IDOK;
    }
}

namespace {

int showMessageBox(const MessageBoxRequest& request) {
    const uint32_t type = request.type;
    // The presenter is called without the registry lock: a box may stay open
    // for as long as the operator likes, and other threads show boxes too.
    if (std::shared_ptr<DialogPresenter> presenter = dialogPresenter()) {
        return presenter->messageBox(request);
    }
    const int answer = unattendedAnswer(type);
    std::fprintf(stderr, "message box [%s] %s (answered %d)\n", request.caption.c_str(),
                 request.text.c_str(), answer);
    return answer;
}

}  // namespace

int messageBox(std::string_view text, std::string_view caption, uint32_t type) {
    // The two entry points differ only in the ownerless flag seen by the presenter; the unattended
    // path ignores it.
    return showMessageBox({std::string(text), std::string(caption), type, false});
}

int messageBoxWithoutOwner(std::string_view text, std::string_view caption, uint32_t type) {
    return showMessageBox({std::string(text), std::string(caption), type, true});
}

std::optional<std::string> openFileDialog(const FileDialogRequest& request) {
    if (std::shared_ptr<DialogPresenter> presenter = dialogPresenter()) {
        return presenter->openFile(request);
    }
    std::fprintf(stderr, "open-file dialog [%s] (cancelled)\n", request.filter.c_str());
    return std::nullopt;
}

size_t RecordingDialogPresenter::record(Call call) {
    // notify_all wakes waitForCalls; the returned index stays valid because m_calls only grows.
    call.thread = std::this_thread::get_id();
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
    return m_calls.size() - 1;
}

int RecordingDialogPresenter::messageBox(const MessageBoxRequest& request) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Call call{};
    call.kind = Call::Kind::MessageBox;
    call.box = request;
    const size_t index = record(std::move(call));
    m_waitingBoxes.push_back(index);
    m_changed.wait(lock, [&] {
        // Without holding the predicate is true at once. With holding, only the oldest waiting
        // call may go on, and only once an answer is queued, so answers go out in call order.
        // Ending the hold releases every waiter.
        return !m_hold || (!m_answers.empty() && m_waitingBoxes.front() == index);
    });
    // Removing this call and notifying lets the next waiting call see that it is now at the front.
    std::erase(m_waitingBoxes, index);
    m_changed.notify_all();
    int answer = unattendedAnswer(request.type);
    // A queued answer is taken even without holding; otherwise the unattended answer stands.
    if (!m_answers.empty()) {
        answer = m_answers.front();
        m_answers.pop_front();
    }
    // Written through the index rather than a reference, since other calls' push_back may have
    // moved the vector's storage while this one waited.
    m_calls[index].answer = answer;
    return answer;
}

std::optional<std::string> RecordingDialogPresenter::openFile(const FileDialogRequest& request) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Call call{};
    call.kind = Call::Kind::OpenFile;
    call.file = request;
    const size_t index = record(std::move(call));
    m_waitingFiles.push_back(index);
    m_changed.wait(lock, [&] {
        return !m_hold || (!m_files.empty() && m_waitingFiles.front() == index);
    });
    std::erase(m_waitingFiles, index);
    m_changed.notify_all();
    std::optional<std::string> path;
    // No queued entry, or a queued nullopt, means the dialog counts as cancelled.
    if (!m_files.empty()) {
        path = std::move(m_files.front());
        m_files.pop_front();
    }
    m_calls[index].path = path;
    return path;
}

void RecordingDialogPresenter::queueAnswer(int answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(answer);
    m_changed.notify_all();
}

void RecordingDialogPresenter::queueFile(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.push_back(std::move(path));
    m_changed.notify_all();
}

void RecordingDialogPresenter::setHoldUntilAnswered(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
    m_changed.notify_all();
}

std::vector<RecordingDialogPresenter::Call> RecordingDialogPresenter::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

size_t RecordingDialogPresenter::callCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

bool RecordingDialogPresenter::waitForCalls(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns the predicate's value, so it is true even at the time-out when count calls have
    // arrived.
    return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
}

}  // namespace platform
