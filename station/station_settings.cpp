// The station's settings: section "Setup" of the settings file, bound to the main window's members.
#include <algorithm>

#include "kit/configer.h"
#include "kit/ini_file.h"
#include "kit/string_utils.h"
#include "station/pos_vkr_dlg.h"

void CPOS_VKRDlg::LoadConfig()
{
    Configer& config = Configer::getInstance();
    const std::string section = "Setup";
    config.bind(section, "English", &g_bEnglish, false);
    config.bind(section, "AutoPolling", &m_bAutoPolling, 0);
    config.bind(section, "SuperUser", &m_bSuperUser, 0);
    config.bind(section, "EfuseOnly", &m_bEfuseOnly, 0);
    config.bind(section, "VerifyApp", &m_bVerifyApp, 1);
    g_bVerifyApp = m_bVerifyApp != 0 ? 1 : 0;
    config.bind(section, "ScaFile", &m_strScaFile, "");
    // Paths use "/" here; a value written on a Windows station may carry backslashes.
    std::replace(m_strScaFile.begin(), m_strScaFile.end(), '\\', '/');

    const std::vector<std::string> vidDefault = {"0D28", "1753", "0403", "1A86"};
    const std::vector<std::string> vcomDefault = {"0D28", "1753"};
    const std::vector<std::string> lockDefault = {"0D28CCDD", "1753C905", "01036061"};
    m_vid = vidDefault;
    config.bind(section, "vid", &m_vid, vidDefault);
    m_vcomVid = vcomDefault;
    config.bind(section, "vcom_vid", &m_vcomVid, vcomDefault);
    m_lockVidPid = lockDefault;
    config.bind(section, "lock_vcom_vidpid", &m_lockVidPid, lockDefault);

    for (const auto& entry : m_lockVidPid)
        if (!setIgnoreHWSerNum(entry))
            break;

    if (!m_strScaFile.empty()) {
        bool exists = false;
        try {
            exists = fileExists(m_strScaFile);
        } catch (const std::exception&) {
            exists = false;   // a path that cannot be looked at counts as missing
        }
        if (!exists)
            m_strScaFile.clear();
    }
    UpdateData(false);
}
