#pragma once
// The real main window on the test thread: a working folder of the test's own, a fake machine (ports and disks),
// a settings file the store is pointed at, and the dialog built and initialised as the program does. The test
// thread is the user-interface thread: Pump/PumpUntil serve the window's queue.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "kit/configer.h"
#include "kit/language_util.h"
#include "kit/port_listener.h"
#include "platform/messages.h"
#include "platform/volumes.h"
#include "station/pos_vkr_dlg.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/station/station_fixture.h"

namespace station_test {

class DialogTest : public StationDirTest {
protected:
    void SetUp() override
    {
        StationDirTest::SetUp();
        m_root = std::make_unique<sim::FakeSysroot>();
        platform::VolumeTable::instance().reset();
        ResetSettingsStore("");
        LanguageUtil::getInstance().m_prefix = "pos_vkr";
        LanguageUtil::getInstance().setLanguage("en_US");
    }

    void TearDown() override
    {
        DestroyDialog();
        m_root.reset();
        platform::VolumeTable::instance().reset();
        g_bVerifyApp = 1;
        g_bEnglish = false;
        qz_kit::PortListener::s_bRunning = false;
        Configer& config = Configer::getInstance();
        config.m_bindings.clear();
        config.m_values.clear();
        StationDirTest::TearDown();
    }

    // Writes the settings file with `text` and points the store at it, section "Setup", no bindings.
    void ResetSettingsStore(const std::string& text)
    {
        WriteText(SettingsPath(), text);
        Configer& config = Configer::getInstance();
        config.m_bindings.clear();
        config.m_values.clear();
        ASSERT_TRUE(config.m_ini.setFile(SettingsPath()));
        config.m_section = "Setup";
    }
    std::string SettingsPath() const { return Path("POS_VKR.ini"); }
    std::string SettingsText() const
    {
        std::ifstream in(SettingsPath());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Builds the dialog; `beforeInit` runs between construction and OnInitDialog.
    CPOS_VKRDlg& CreateDialog(const std::function<void(CPOS_VKRDlg&)>& beforeInit = {})
    {
        m_dlg = std::make_unique<CPOS_VKRDlg>();
        if (beforeInit)
            beforeInit(*m_dlg);
        m_dlg->OnInitDialog();
        return *m_dlg;
    }

    // Ends the dialog as a test ends: no automatic polling, jobs stopped, their last messages served.
    void DestroyDialog()
    {
        if (!m_dlg)
            return;
        for (auto& w : m_dlg->m_pDownloadThread)
            if (w) {
                w->m_bAutoPolling = false;
                w->StopDownload();
            }
        m_dlg.reset();
    }

    CDownloadThread& Worker(int slot) { return *m_dlg->m_pDownloadThread[slot]; }
    // The jobs of `slot` go to the serial port with that COM number.
    void UseComPort(int slot, int com)
    {
        Worker(slot).m_nPortKind = PORT_KIND_COM;
        Worker(slot).m_nPort = com;
    }

    // Starts a job of `slot` on a COM number that no port has and serves the window until the job is active. The
    // job then waits in its next message to the window (its last one at the latest) until the test serves the
    // window again, so it stays active meanwhile. EndHeldJob stops it and serves the window until it ended.
    void HoldJobActive(int slot)
    {
        Worker(slot).m_nPortKind = PORT_KIND_COM;
        Worker(slot).m_nPort = 250;
        ASSERT_TRUE(Worker(slot).PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, 0));
        ASSERT_TRUE(PumpUntil([&] { return Worker(slot).IsJobActive(); }));
    }
    void EndHeldJob(int slot)
    {
        Worker(slot).StopDownload();
        ASSERT_TRUE(PumpUntil([&] { return !Worker(slot).IsJobActive(); }));
        Worker(slot).m_nPort = 0;
    }

    void Pump(int ms) { platform::pumpUntil([] { return false; }, std::chrono::milliseconds(ms)); }
    bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000)
    {
        return platform::pumpUntil(pred, std::chrono::milliseconds(timeoutMs));
    }

    const station::ControlState& Control(int id) const { return m_dlg->Controls().Get(id); }
    std::string StatusText(int slot) const { return Control(station::IDC_STATUS_FIRST + slot).text; }
    std::string PortLabel(int slot) const { return Control(station::IDC_PORT_LABEL_FIRST + slot).text; }
    station::COLORREF StatusColor(int slot) const { return Control(station::IDC_STATUS_FIRST + slot).backColor; }

    std::unique_ptr<sim::FakeSysroot> m_root;
    std::unique_ptr<CPOS_VKRDlg> m_dlg;
};

}  // namespace station_test
