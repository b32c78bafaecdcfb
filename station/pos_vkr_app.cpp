/*
 * Sets up and runs the application: points the shared settings store at an ini file named like the
 * executable, picks the interface language from the "English" setting or the system locale, then
 * runs the main dialog through the injected runner. It records whether the driver installer was
 * still running when the dialog ended, so the caller can leave through LeaveNow instead.
 */
#include "station/pos_vkr_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kit/configer.h"
#include "kit/ini_file.h"
#include "kit/language_util.h"
#include "station/pos_vkr_dlg.h"

CPOS_VKRApp::CPOS_VKRApp(ModalRunner runModal) : m_runModal(std::move(runModal)) {}

void CPOS_VKRApp::InitConfig()
{
    Configer& config = Configer::getInstance();
    config.m_ini.setFile(getModulePathWithExt("ini"));
    config.load();
    config.m_section = "Setup";
}

bool CPOS_VKRApp::InitInstance()
{
    InitConfig();
    LanguageUtil& language = LanguageUtil::getInstance();
    language.m_prefix = "pos_vkr";
    Configer& config = Configer::getInstance();
    const bool english = config.m_ini.readBool(config.m_section, "English", false);
    config.m_values["English"] = english ? "True" : "False";
    if (english) {
        language.setLanguage("en_US");
    } else {
        std::string country, lang, locale;
        LanguageUtil::getSystemLanguage(country, lang, locale);
        language.setLanguage(locale);
    }
    {
        auto dlg = std::make_unique<CPOS_VKRDlg>();
        if (m_runModal)
            m_runModal(*dlg);
        // Read while the dialog still exists; it is destroyed at the closing brace.
        m_installerRunning = dlg->IsInstallerRunning();
    }
    return false;
}

void CPOS_VKRApp::LeaveNow(int code)
{
    // The settings store's exit-time save, done here because no destructor runs after this.
    Configer::getInstance().save(true);
    // _exit skips stdio's own flushing, so buffered output is written here first.
    std::fflush(nullptr);
    _exit(code);
}
