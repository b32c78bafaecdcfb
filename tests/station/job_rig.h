#pragma once
// A station without its main window: a test window on the test thread that records what the workers send, the
// workers themselves, a fake machine with simulated terminals, and a port listener whose arrival and removal
// handlers do what the main window's do for a waiting job (the rendezvous).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/loger.h"
#include "kit/port_listener.h"
#include "platform/messages.h"
#include "station/download_thread.h"
#include "tests/sim/fake_sysroot.h"
#include "tests/sim/terminal_sim.h"
#include "tests/station/station_fixture.h"

namespace station_test {

struct MainEvent {
    uint32_t msg = 0;
    int slot = 0;
    intptr_t value = 0;   // END: the result; SET_PORT: the port
    int state = 0;        // STATUS: the record
    int result = 0;
    int progress = 0;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

// The rendezvous part of the main window's port handlers.
class RendezvousListener : public qz_kit::PortListener {
public:
    explicit RendezvousListener(std::vector<CDownloadThread*> workers) : m_workers(std::move(workers)) {}
    ~RendezvousListener() { Stop(); }

    void Start()
    {
        qz_kit::PortListener::s_bRunning = true;
        m_thread = std::thread([this] { qz_kit::PortListener::listenThread(this); });
    }
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        qz_kit::PortListener::s_bRunning = false;
        m_thread.join();
    }

    void onListenStart() override {}
    void onListenStop() override {}
    void onDeviceArrival(const PortInfo& port, const std::vector<PortInfo>&) override
    {
        for (CDownloadThread* w : m_workers) {
            std::string vid, pid;
            w->GetWaitVidPid(vid, pid);
            if (!vid.empty() && vid == port.vid && pid == port.pid) {
                w->SetCOMEvent(port.vid, port.pid, port);
                return;
            }
            if (w->m_nWaitCOM.load() == port.port) {
                w->SetCOMEvent(port.port, port);
                return;
            }
        }
    }
    void onDeviceRemove(const PortInfo& port, const std::vector<PortInfo>&) override
    {
        for (CDownloadThread* w : m_workers)
            w->SetCOMRemove(port.port);
    }

private:
    std::vector<CDownloadThread*> m_workers;
    std::thread m_thread;
};

class JobRigTest : public StationDirTest {
protected:
    void SetUp() override
    {
        StationDirTest::SetUp();
        m_root = std::make_unique<sim::FakeSysroot>();
        g_bVerifyApp = 0;
        m_window = platform::Window::create([this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
            return OnMain(msg, w, l);
        });
    }

    void TearDown() override
    {
        if (m_listener)
            m_listener->Stop();
        for (auto& w : m_workers) {
            w->m_bAutoPolling = false;
            w->StopDownload();
        }
        // Serve the workers' last messages while they end.
        for (auto& w : m_workers) {
            platform::pumpUntil([&] { return !w->IsJobActive(); }, std::chrono::milliseconds(10000));
            w->ExitThread();
        }
        m_workers.clear();
        m_listener.reset();
        m_units.clear();
        m_window->close();
        m_root.reset();
        g_bVerifyApp = 1;
        StationDirTest::TearDown();
    }

    platform::LRESULT OnMain(uint32_t msg, platform::WPARAM w, platform::LPARAM l)
    {
        // The notice that a job is over is the main window's bookkeeping, not one of the job's messages.
        if (msg == WM_STATION_JOB_OVER)
            return 0;
        MainEvent e;
        e.msg = msg;
        e.slot = static_cast<int>(w);
        e.at = std::chrono::steady_clock::now();
        if (msg == WM_DOWNLOAD_STATUS) {
            auto* s = reinterpret_cast<DownloadStatus*>(l);
            e.state = s->nState;
            e.result = s->nResult;
            e.progress = s->nProgress;
            e.text = s->szText;
            delete s;
            m_events.push_back(e);
            if (m_onEvent)
                m_onEvent(e);
            return 1;
        }
        e.value = l;
        m_events.push_back(e);
        if (m_onEvent)
            m_onEvent(e);
        return 0;
    }

    CDownloadThread& AddWorker(int port, int kind = PORT_KIND_COM)
    {
        auto w = std::make_unique<CDownloadThread>(m_window);
        w->CreateThread();
        w->m_nIndex = static_cast<int>(m_workers.size());
        w->m_nPort = port;
        w->m_nPortKind = kind;
        w->m_bIsMbed = kind == PORT_KIND_VCOM;
        w->m_bIsUDisk = kind == PORT_KIND_UDISK;
        m_workers.push_back(std::move(w));
        return *m_workers.back();
    }

    sim::TerminalSim& AddUnit(const sim::TerminalConfig& config)
    {
        m_units.push_back(std::make_unique<sim::TerminalSim>(*m_root, config));
        return *m_units.back();
    }

    void StartListener()
    {
        std::vector<CDownloadThread*> workers;
        for (auto& w : m_workers)
            workers.push_back(w.get());
        m_listener = std::make_unique<RendezvousListener>(workers);
        m_listener->Start();
    }

    void Start(CDownloadThread& w) { ASSERT_TRUE(w.PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, 0)); }

    // Pumps the test window's messages until `slot` ended (the END message) and its job is no longer active;
    // the job's result, -1 on time-out.
    int WaitEnd(int slot, int timeoutMs, size_t nth = 1)
    {
        intptr_t result = -1;
        platform::pumpUntil(
            [&] {
                size_t seen = 0;
                for (const auto& e : m_events)
                    if (e.msg == WM_DOWNLOAD_END && e.slot == slot && ++seen == nth) {
                        result = e.value;
                        return true;
                    }
                return false;
            },
            std::chrono::milliseconds(timeoutMs));
        // The worker still returns from its END message: wait until its job is over before looking at it.
        if (result != -1 && static_cast<size_t>(slot) < m_workers.size()) {
            CDownloadThread& w = *m_workers[static_cast<size_t>(slot)];
            platform::pumpUntil([&] { return !w.IsJobActive(); }, std::chrono::milliseconds(10000));
        }
        return static_cast<int>(result);
    }

    void Pump(int ms) { platform::pumpUntil([] { return false; }, std::chrono::milliseconds(ms)); }

    std::vector<MainEvent> Events(int slot) const
    {
        std::vector<MainEvent> out;
        for (const auto& e : m_events)
            if (e.slot == slot)
                out.push_back(e);
        return out;
    }

    // Loads items from (name, content, size, format) into the live list; Boot is written as HEX.
    struct ItemSpec {
        std::string name;
        Bytes content;
        uint32_t size = 0x100000;
        uint8_t format = 0;
        uint32_t addr = 0;
        bool enable = true;
        int bootType = BOOT_IMAGE_DEFAULT;   // Boot items only
    };
    void LoadItems(const std::vector<ItemSpec>& specs, const std::string& mcu)
    {
        DownloadParamList list;
        for (const auto& s : specs) {
            const bool boot = s.name == "Boot";
            const std::string stem = boot && s.bootType != BOOT_IMAGE_DEFAULT ? s.name + std::to_string(s.bootType) : s.name;
            const std::string path = Path(stem + (boot ? ".hex" : ".bin"));
            if (boot)
                WriteBootHex(path, s.content);
            else
                WriteFile(path, s.content);
            auto item = CDownloadParam::Create();
            ASSERT_TRUE(item->Init(true, s.name, path, boot ? 0x01000000 : s.addr, s.size, s.format,
                                   boot ? s.bootType : BOOT_IMAGE_NONE))
                << s.name;
            item->m_bEnable = s.enable;
            list.push_back(item);
        }
        SetDownloadParams(std::move(list));
        SetScatterInfo(mcu, "TEST");
    }

    std::unique_ptr<sim::FakeSysroot> m_root;
    platform::WindowPtr m_window;
    std::vector<MainEvent> m_events;
    // Called on the test thread for each message, after it was recorded (while the sender waits).
    std::function<void(const MainEvent&)> m_onEvent;
    std::vector<std::unique_ptr<CDownloadThread>> m_workers;
    std::vector<std::unique_ptr<sim::TerminalSim>> m_units;
    std::unique_ptr<RendezvousListener> m_listener;
};

}  // namespace station_test
