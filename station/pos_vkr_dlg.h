// CPOS_VKRDlg: the station's main window as logic and state, without any toolkit.
//
// It owns the eight slot workers, the port tables of the automatic start, the folder watch of the scatter file's
// folder, the bound settings and the state of its controls (DialogControls). Its message target (Window()) lives
// on the user-interface thread, the thread that builds the dialog: the workers, the port listener, the volume
// monitor and the folder watch reach the window only through messages to it. Every handler runs on that thread.
//
// Threads. The port listener's callbacks (onDeviceArrival, onDeviceRemove) run on the listener thread and only
// post the port record to the window; the port tables, the slot binding and the started state are therefore
// touched by the user-interface thread alone. The workers' fields are atomics (CDownloadThread).
//
// The program's window (station/ui) draws Controls() and calls the handlers for clicks; tests call them directly
// and serve the window's queue with a plain loop (platform::pumpUntil).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/language_util.h"
#include "kit/port_listener.h"
#include "platform/messages.h"
#include "platform/volumes.h"
#include "protocols/download_status.h"
#include "station/color_static.h"
#include "station/dialog_controls.h"
#include "station/download_thread.h"
#include "watcher/dir_change_handler.h"
#include "watcher/dir_change_watcher.h"

// "English" of the station settings: the interface language is English (bound by LoadConfig).
extern bool g_bEnglish;

// Private messages of the main window (port records handed over from the listener thread; lParam: a heap
// PortInfo that the handler takes over).
constexpr uint32_t WM_STATION_PORT_ARRIVAL = platform::WM_USER + 120;
constexpr uint32_t WM_STATION_PORT_REMOVAL = platform::WM_USER + 121;
// (WM_USER + 122 is the workers' WM_STATION_JOB_OVER, station/download_thread.h.)
// The box of a failed reload, shown once the handler that reloaded has returned (lParam: a heap std::string that
// the handler takes over).
constexpr uint32_t WM_STATION_LOAD_ERROR = platform::WM_USER + 123;

// Timers of the main window.
constexpr uintptr_t kTimerCaption = 1;     // refreshes the Start/Stop caption once (250 ms after a press)
constexpr uintptr_t kTimerStopWait = 2;    // re-checks a stop every 1000 ms, six checks at most
constexpr uintptr_t kTimerReload = 3;      // the pause before reloading a changed image file

// The build stamp "YYYYMMDD HH:MM" from the compiler's date ("Jan  5 2025") and time ("17:33:53").
std::string FormatBuildStamp(const char* date, const char* time);

// A record's own text in the window's language: the station's texts that a record may carry are translated
// whole through the language files; any other text is shown as it came.
std::string TranslateRecordText(const std::string& text);

// The text a slot shows for a progress record; mcuType decides the boot download's form.
std::string RenderStatusText(const DownloadStatus& status, int mcuType);

class CPOS_VKRDlg : public CDirectoryChangeHandler, public qz_kit::PortListener, public TranslatableDialog {
public:
    // Builds the dialog on the calling thread, which becomes its user-interface thread.
    CPOS_VKRDlg();
    // Ends what an accepted close did not end (workers, listener, volume monitor) and forgets its settings
    // bindings.
    ~CPOS_VKRDlg() override;
    CPOS_VKRDlg(const CPOS_VKRDlg&) = delete;
    CPOS_VKRDlg& operator=(const CPOS_VKRDlg&) = delete;

    // ---- the window ----
    const platform::WindowPtr& Window() const { return m_wnd; }
    station::DialogControls& Controls() { return m_controls; }
    const station::DialogControls& Controls() const { return m_controls; }
    // Called by whoever shows the dialog once its window exists.
    bool OnInitDialog();
    // True once an accepted close ended the dialog; the callback runs at that moment (the program's window closes).
    bool IsEnded() const { return m_bEnded; }
    void SetOnEndDialog(std::function<void()> onEnd) { m_onEndDialog = std::move(onEnd); }
    // Asked to show the About box (system-menu command IDM_ABOUTBOX).
    void SetOnAboutBox(std::function<void()> onAbout) { m_onAboutBox = std::move(onAbout); }
    // True while the driver-install thread still runs (the program leaves without waiting for it).
    bool IsInstallerRunning() const;

    // The data exchange: true reads the controls into the members, false writes the members to the controls.
    void UpdateData(bool saveAndValidate);

    // ---- handlers (user-interface thread) ----
    void OnSysCommand(uint32_t command);
    platform::LRESULT OnDownloadStatus(platform::WPARAM slot, platform::LPARAM record);
    // Returns 0, the milliseconds that the job waits before it announces itself again, or kJobStartRefused
    // (ReloadBeforeJobStart). lParam: how many times the job announced itself before (0: its first).
    platform::LRESULT OnDownloadStarted(platform::WPARAM slot, platform::LPARAM announced);
    platform::LRESULT OnDownloadEnd(platform::WPARAM slot, platform::LPARAM pass);
    platform::LRESULT OnSetPortLabel(platform::WPARAM slot, platform::LPARAM port);
    // The close rule; true when the close was accepted and the dialog ended. Enter and Escape come here too.
    bool OnClose();
    void OnBnClickedRefreshPorts();
    // The check box: the view sets the control's check first.
    void OnBnClickedAutoPolling();
    void OnTimer(uintptr_t id);
    // The stop in progress: one re-check of the busy slots (timer kTimerStopWait).
    void OnStopWaitTimer();
    // The pause before reloading changed image files ended (timer kTimerReload).
    void OnReloadTimer();

    bool IsAnyWorking();
    // True while any worker's job is active (the job's lifetime, not the busy flag).
    bool IsAnyJobActive() const;
    // True while any slot is taken: a job works or is active, or a start waits in a worker's queue.
    bool IsAnySlotTaken() const;
    void UpdateStartStopButtons();
    void UpdateTitle(std::string chip);
    void SetPortStatusText(int slot, const std::string& text);
    // The started state that the automatic start looks at: started, or busy since the press that started (set
    // where the caption is set; a stop clears it until the next start).
    bool IsStartedOrBusy() const { return m_bStartedOrBusy.load(); }

    // ---- settings ----
    void LoadConfig();

    // ---- ports and slots ----
    void onListenStart() override {}
    void onListenStop() override {}
    void onDeviceArrival(const PortInfo& port, const std::vector<PortInfo>& current) override;
    void onDeviceRemove(const PortInfo& port, const std::vector<PortInfo>& current) override;
    // The listener's callbacks as they run on the user-interface thread.
    void HandlePortArrival(const PortInfo& port);
    void HandlePortRemoval(const PortInfo& port);
    platform::LRESULT OnDeviceChange(platform::WPARAM event, platform::LPARAM header);
    void OnBnClickedStart();
    void OnStartAll(int slot);
    void RefreshPorts();
    void AutoStartPort(int port, int kind, bool bareBoard);
    // The first slot without a job whose port (COM number or drive letter) is no longer on the machine, and that
    // is not held after a failure; -1 none.
    int FirstSlotWhosePortLeft(int64_t nowNs) const;
    void removeVCOMPort(int port);
    bool IsVcomPort(PortInfo info);

    // ---- scatter file and download list ----
    void LoadScatterFile(std::string path);
    void OnBnClickedChoose();
    // The path box (control 1059) confirmed with the typed path: Enter loads it as Choose loads a chosen file;
    // leaving the box for another control does so too unless it is the loaded scatter file.
    void OnScaFileEntered(const std::string& path);
    void OnEnKillfocusScaFile(const std::string& path);
    // A click on a row and column of the download list (-1: no row).
    void OnNMClickListDl(int row, int column);
    // The check box of a row changed in the list view (old and new check state).
    void OnLvnItemchangedListDl(int row, bool oldChecked, bool newChecked);

    // ---- folder watch (reloading changed image files) ----
    void On_FileAdded(const std::string& path) override;
    void On_FileRemoved(const std::string& path) override;
    void On_FileNameChanged(const std::string& oldPath, const std::string& newPath) override;
    void On_FileModified(const std::string& path) override;
    void On_WatchStarted(uint32_t error, const std::string& folder) override;
    void On_WatchStopped(const std::string& folder) override;
    // The watch lost changes of its folder: every item is reloaded or marked as On_FileModified does.
    void On_ChangesLost(const std::string& folder) override;
    // Reloads the items marked for reload (their files changed while a slot was taken); `who` names the caller
    // in the log. The box of a failed reload comes afterwards (WM_STATION_LOAD_ERROR), and the item's mark goes:
    // one box per change.
    void ReloadMarkedItems(const char* who);
    // A job of `slot` is about to take its items (firstAnnounce: its first start message): the files waiting for
    // the reload pause and the marked ones are loaded. Within the pause after the last change of an item's file
    // nothing is loaded: the result is the rest of the pause in milliseconds, for which the job waits (0: loaded,
    // the job goes on), or kJobStartRefused once the job has waited kWriterWaitLimitMs for files that keep
    // changing.
    int ReloadBeforeJobStart(int slot, bool firstAnnounce);
    // The Start/Stop press reads the items again, but not those whose files wait for the writer's pause.
    void ReloadItemsAtPress();
    // A worker's job is over (WM_STATION_JOB_OVER): items marked at the very end of the last job are reloaded,
    // and the caption reads "Start" once no slot is taken.
    void OnJobOver();

    // ---- TranslatableDialog ----
    std::vector<int> childControlIds() const override;
    void setControlText(int controlId, const std::string& text) override;

    // ---- members ----
    std::array<std::unique_ptr<CDownloadThread>, station::kSlotCount> m_pDownloadThread;
    char m_szBuildStamp[260] = {};
    std::vector<std::string> m_vid;
    std::vector<std::string> m_vcomVid;
    std::vector<std::string> m_lockVidPid;
    // Port tables: keyed by the port's kind and number, so a COM number never meets a drive letter's code.
    using PortKey = std::pair<int, int>;   // (PortKind, COM number or drive letter's code)
    std::map<PortKey, int64_t> m_mapRemoveTime;   // steady-clock milliseconds of the last removal; absent: never
    std::map<int, bool> m_mapIsVcom;              // COM number -> virtual COM port
    std::map<int, bool> m_mapIsUDisk;             // drive letter's code -> USB-disk volume
    std::array<CColorStatic, station::kSlotCount> m_statusLabel;
    int m_nMCUType = 0;
    int m_bAutoPolling = 0;
    int m_bSuperUser = 0;
    int m_bStarted = 0;
    int m_bEfuseOnly = 0;
    int m_bVerifyApp = 1;
    std::string m_strScaFile;
    // The scatter file that the items and the list come from (LoadScatterFile); empty for none.
    std::string m_strLoadedScaFile;
    CDirectoryChangeWatcher m_dirWatcher;
    std::string m_strBanner;
    CColorStatic m_banner;

    // The stop in progress: checks made by the stop-wait timer.
    int m_nStopChecks = 0;
    // The steady clock (nanoseconds) of the port rules (finish and removal times); tests may put in their own.
    int64_t (*m_pfnSteadyNowNs)() = &SteadyNowNs;
    // Changed image files waiting for the reload pause (user-interface thread).
    std::vector<std::string> m_pendingReloads;
    // The window's clock (nanoseconds) at the last change seen of an item's file; the writer's pause runs from it.
    int64_t m_lastChangeNs = 0;
    // Per slot, the window's clock when its job began to wait for the writer's pause; 0: it does not wait.
    std::array<int64_t, station::kSlotCount> m_writerWaitSinceNs{};

private:
    platform::LRESULT WindowProc(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);
    void EndDialog();
    // Stops the listener thread and the volume monitor and waits for them.
    void StopPortWatchers();
    // Automatic polling off in every worker, and every active job asked to stop.
    void StopAutomaticJobs();
    // Ends the workers' threads (after an accepted close, or at destruction).
    void EndWorkers();
    // removeVCOMPort for a COM number (disk false) or for a drive letter's code (disk true).
    void RemovePort(int port, bool disk);
    // The reload of a changed file after the pause (the path joins the files waiting for it).
    void ScheduleReload(const std::string& path);
    // A change that marked items: the writer's pause starts again, and the pause's timer is set.
    void NoteMarkedChange();
    // The box of a failed load, posted to this window's own queue.
    void PostLoadError(const std::string& text);
    // What is left of the writer's pause after the last change (0 or less: over), by the window's clock.
    int64_t WriterPauseLeftNs() const;
    // True when files wait for their reload (marked, or for the pause's timer) and the writer's pause after the
    // last change still runs: the pause's timer is set for the rest of it, and nothing is loaded now.
    bool WaitForWriterPause(const char* who);
    enum class ItemLoad { Loaded, Failed, Waits };
    // Loads the item's file again when it is whole (Loaded also when the item loads nothing: its mark goes). A file
    // that is not whole is not taken (Waits: the item keeps what it held, is marked, and the writer's pause starts
    // again). A failure ends the item's mark and shows the loader's box, or hands its text over in errorText; an
    // item whose first load waited is then left off and without a file.
    ItemLoad LoadWholeFile(CDownloadParam& item, const std::string& path, std::string* errorText);
    // A file that is not whole: its items are marked, and the writer's pause starts again.
    void NoteNotWhole(const std::string& path);
    // The item's row shows it off and without a file, and the title follows.
    void ShowItemOff(const CDownloadParam& item);
    // A change of the file at `path` (written, or renamed or moved onto it): its item is reloaded after the pause,
    // or marked while a slot is taken.
    void OnItemFileChanged(const std::string& path);

    station::DialogControls m_controls;
    platform::WindowPtr m_wnd;
    std::atomic<bool> m_bStartedOrBusy{false};
    bool m_bEnded = false;
    bool m_bInitialised = false;
    std::function<void()> m_onEndDialog;
    std::function<void()> m_onAboutBox;

    std::thread m_listenerThread;
    platform::VolumeMonitor m_volumeMonitor;
    std::thread m_installThread;
    std::shared_ptr<std::atomic<bool>> m_installDone;
};
