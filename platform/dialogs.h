// Message boxes and open-file dialogs.
//
// The station asks for a box through messageBox() and openFileDialog() on any
// thread. A presenter shows it: the program installs one that shows the box on
// the user-interface thread; tests install a RecordingDialogPresenter. Every
// call blocks the calling thread until the box is closed, as a modal box on
// that thread would, and several threads may each have a box open at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// Buttons (the low four bits of a message box's type).
constexpr uint32_t MB_OK = 0x00000000;
constexpr uint32_t MB_OKCANCEL = 0x00000001;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x00000002;
constexpr uint32_t MB_YESNOCANCEL = 0x00000003;
constexpr uint32_t MB_YESNO = 0x00000004;
constexpr uint32_t MB_RETRYCANCEL = 0x00000005;
constexpr uint32_t MB_TYPEMASK = 0x0000000F;
// Icons.
constexpr uint32_t MB_ICONHAND = 0x00000010;
constexpr uint32_t MB_ICONERROR = MB_ICONHAND;
constexpr uint32_t MB_ICONSTOP = MB_ICONHAND;
constexpr uint32_t MB_ICONQUESTION = 0x00000020;
constexpr uint32_t MB_ICONEXCLAMATION = 0x00000030;
constexpr uint32_t MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr uint32_t MB_ICONASTERISK = 0x00000040;
constexpr uint32_t MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr uint32_t MB_ICONMASK = 0x000000F0;
// Default button.
constexpr uint32_t MB_DEFBUTTON1 = 0x00000000;
constexpr uint32_t MB_DEFBUTTON2 = 0x00000100;
constexpr uint32_t MB_DEFBUTTON3 = 0x00000200;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Open-file dialog flags.
constexpr uint32_t OFN_READONLY = 0x00000001;
constexpr uint32_t OFN_OVERWRITEPROMPT = 0x00000002;
constexpr uint32_t OFN_HIDEREADONLY = 0x00000004;
constexpr uint32_t OFN_PATHMUSTEXIST = 0x00000800;
constexpr uint32_t OFN_FILEMUSTEXIST = 0x00001000;

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    uint32_t type = MB_OK;  // buttons | icon | default button
    // Shown without an owner window (a worker's box): it is modal to no window
    // and blocks only the thread that shows it; the window goes on meanwhile.
    bool ownerless = false;
};

struct FileDialogRequest {
    // Filter in the Windows form: "description|pattern|" pairs, ending in "|"
    // or "||", such as "Sca File(*.ini)|*.ini|All Files(*.*)|*.*||".
    std::string filter;
    std::string defaultExt;  // without or with the leading "."
    std::string fileName;    // initial file name; empty for none
    uint32_t flags = 0;      // OFN_*
};

// Shows boxes. Implementations must be safe to call from several threads at
// once and must return only when the box is closed.
class DialogPresenter {
public:
    virtual ~DialogPresenter() = default;
    // Returns the button the user chose (IDOK, IDCANCEL, IDYES, ...).
    virtual int messageBox(const MessageBoxRequest& request) = 0;
    // Returns the chosen full path, or nothing when the dialog was cancelled.
    virtual std::optional<std::string> openFile(const FileDialogRequest& request) = 0;
};

// Installs the process-wide presenter; nullptr removes it. A box that is open
// keeps the presenter that shows it alive until it closes.
void setDialogPresenter(std::shared_ptr<DialogPresenter> presenter);
std::shared_ptr<DialogPresenter> dialogPresenter();

// Shows a message box through the installed presenter and returns its answer.
// With no presenter installed nobody can answer: the text is written to the
// standard error stream and the box answers as if closed with Escape where
// that closes it, else with the answer that does nothing: IDCANCEL when the
// box has a Cancel button, IDNO for MB_YESNO, IDABORT for MB_ABORTRETRYIGNORE,
// IDOK for MB_OK.
int messageBox(std::string_view text, std::string_view caption = {}, uint32_t type = MB_OK);

// The same for a box without an owner window (MessageBoxRequest::ownerless):
// the calling thread waits for it, and nothing else does.
int messageBoxWithoutOwner(std::string_view text, std::string_view caption = {}, uint32_t type = MB_OK);

// Shows an open-file dialog through the installed presenter. With no presenter
// installed the request is written to the standard error stream and the dialog
// counts as cancelled.
std::optional<std::string> openFileDialog(const FileDialogRequest& request);

// The answer of a message box of this type that nobody can answer (above).
int unattendedAnswer(uint32_t type);

// A presenter for tests: records every call and answers from queues. With an
// answer queued the call takes it at once; with none, it answers as an
// unattended box does, unless setHoldUntilAnswered(true) was called: then the
// call blocks, as an open box does, until an answer is queued or the holding
// ends; held calls take the answers in the order in which they were made.
class RecordingDialogPresenter : public DialogPresenter {
public:
    struct Call {
        enum class Kind { MessageBox, OpenFile } kind;
        MessageBoxRequest box;       // for MessageBox
        FileDialogRequest file;      // for OpenFile
        std::thread::id thread;      // the caller's thread
        int answer = 0;              // the box's answer
        std::optional<std::string> path;  // the dialog's answer
    };

    int messageBox(const MessageBoxRequest& request) override;
    std::optional<std::string> openFile(const FileDialogRequest& request) override;

    void queueAnswer(int answer);
    // A path confirms the dialog; nothing cancels it.
    void queueFile(std::optional<std::string> path);
    void setHoldUntilAnswered(bool hold);

    // The calls made so far, in order; a call that still waits has answer 0
    // and no path.
    std::vector<Call> calls() const;
    size_t callCount() const;
    // Waits until at least count calls have been made; false on time-out.
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout) const;

private:
    size_t record(Call call);  // under m_mutex; returns the call's index

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<int> m_answers;
    std::deque<std::optional<std::string>> m_files;
    std::vector<Call> m_calls;  // in the order they were made; answers filled in on return
    std::deque<size_t> m_waitingBoxes;  // held calls, oldest first: answers go in call order
    std::deque<size_t> m_waitingFiles;
    bool m_hold = false;
};

}  // namespace platform
