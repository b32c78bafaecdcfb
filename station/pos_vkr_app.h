// CPOS_VKRApp: the application object. It points the settings store at the settings file, chooses the interface
// language and runs the main window until the user closes it.
#pragma once

#include <functional>

class CPOS_VKRDlg;

class CPOS_VKRApp {
public:
    // Shows the dialog and returns once it has ended. It calls CPOS_VKRDlg::OnInitDialog once its window
    // exists (the program's Qt window; a plain loop in tests).
    using ModalRunner = std::function<void(CPOS_VKRDlg&)>;

    explicit CPOS_VKRApp(ModalRunner runModal);

    // The start-up: settings, language, then the main window; returns false (the program ends after it).
    bool InitInstance();
    // The settings store on the settings file named like the executable, section "Setup".
    static void InitConfig();

    // True when the driver installer was still running as the window ended: the program must then leave
    // without running the exit-time destructors (LeaveNow).
    bool InstallerStillRunning() const { return m_installerRunning; }
    // Writes the settings store's section once more and ends the process at once with `code`.
    [[noreturn]] static void LeaveNow(int code);

private:
    ModalRunner m_runModal;
    bool m_installerRunning = false;
};
