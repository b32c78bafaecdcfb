// CDownloadThread::OnDownLoad: one download job on one slot. The ROM-boot stage (for "1913B" and "1903S" after a
// reset of the unit into ROM boot), then the secure-processor stage; start and end messages to the main window.
//
// The job works on its own snapshot of the download items, taken once its start message has been handled (the
// window reloads the items whose files changed before it answers): the boot block and the key that the device
// objects get are that snapshot's, so a reload during the job never changes what it writes. Its port is
// job-local too (m_nPort only mirrors it): a reassignment of the slot's port by the main window during the job
// never sends the images to another unit.
//
// Call-site numbers in the "[COM%d] %s %d" log lines, in step order:
//   1 refusal of a boot-only virtual-COM job      2 boot stage, boot state
//   3 1913B reset acknowledged, set boot state    4 1913B bare board
//   5 1903S known bare board                      6 1903S reset acknowledged, set boot state
//   7 1903S bare board                            8 ROM boot over a COM port, boot state
//   9 ROM boot open failure                      10 ROM boot connect failure
//  11 ROM boot download failure                  12 USB-disk open failure
//  13 USB-disk connect failure                   14 USB-disk download failure
//  15 SP stage, boot state                       16 1913B SP port back, set boot state
//  17 1903S SP port back, set boot state         18 SP port open
//  19 kernel runs, port closed                   20 checksum start failure
//  21 block size failure                         22 eFuse failure, port closed
//  23 image failure, port closed                 24 end of the SP stage, port closed
//  30 a stop request seen between two steps or in a port wait

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "kit/loger.h"
#include "platform/ports.h"
#include "station/download_thread.h"
#include "station/item_texts.h"

using station::SameNameNoCase;

namespace {

constexpr const char* kJob = "CDownloadThread::OnDownLoad";
constexpr const char* kFilesStillChanging = "image files still being written";
// The failure record of an eFuse-only job whose end the loader refused after the write.
constexpr const char* kEfuseEndFailed = "DownloadBinEnd Fail!";
constexpr int kSiteStop = 30;

// The USB socket of the port that carries COM `com` now (empty when it is not there or not a USB port).
std::string PortLocation(int com)
{
    std::vector<platform::PortDevice> ports;
    if (!platform::enumeratePorts(ports))
        return {};
    for (const auto& p : ports)
        if (p.com == com)
            return p.location;
    return {};
}

// The secure-processor image type of an item; 0: not sent as an image.
int SpTypeOf(const std::string& name)
{
    if (SameNameNoCase(name, "Kernel"))
        return SP_BIN_KERNEL;
    if (SameNameNoCase(name, "App") || SameNameNoCase(name, "System"))
        return SP_BIN_APP;
    if (SameNameNoCase(name, "Font"))
        return SP_BIN_FONT;
    if (SameNameNoCase(name, "FAT") || SameNameNoCase(name, "FATC") || SameNameNoCase(name, "FATD"))
        return SP_BIN_FAT;
    if (SameNameNoCase(name, "DRV"))
        return SP_BIN_DRV;
    if (SameNameNoCase(name, "EMV"))
        return SP_BIN_EMV;
    return 0;
}

}  // namespace

struct CDownloadThread::JobContext {
    std::shared_ptr<const DownloadItems> items;
    int port = 0;               // the job's own port
    int kind = PORT_KIND_COM;
    bool is1913B = false;
    bool is1903S = false;
    bool resetAck = false;      // reset acknowledged, or a known bare board
    bool legacy = false;        // legacy protocol ("1902S", "1902T")
    bool spPortOpen = false;
    std::string location;       // the USB socket of the unit's port (1903S: its ports come and go there)
    platform::LPARAM stamp = 0; // the start message's stamp (0: unstamped)
};

void CDownloadThread::OnDownLoad(platform::WPARAM, platform::LPARAM stamp)
{
    JobContext job;
    job.port = m_nPort.load();
    job.stamp = stamp;
    try {
        RunJob(job);
    } catch (const std::exception& e) {
        POS_LOG(LOG_ERROR, "[COM%d] %s exception: %s\n", job.port, kJob, GetExceptionText(e).c_str());
        if (m_jobActive.load()) {
            CloseAll();
            EndJob(job, 0);
        }
    } catch (...) {
        POS_LOG(LOG_ERROR, "[COM%d] %s unknown exception\n", job.port, kJob);
        if (m_jobActive.load()) {
            CloseAll();
            EndJob(job, 0);
        }
    }
}

void CDownloadThread::CloseAll()
{
    m_megaHunt.ClosePort();
    m_mh1903.ClosePort();
    m_spBoot.ClosePort();
}

void CDownloadThread::SleepOrStop(int ms)
{
    std::unique_lock<std::mutex> lock(m_pollMutex);
    m_pollCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopRequested.load(); });
}

bool CDownloadThread::StopHit(JobContext& job, CVKR_Base& dev, int site)
{
    if (!m_bStopRequested.load())
        return false;
    POS_LOG(LOG_INFO, "[COM%d] %s %d stop requested\n", job.port, kJob, site);
    // The job reports the stop itself and takes the device's flag, so the failure path reports it only once.
    dev.m_bCancel = 0;
    dev.m_nNotifyId = m_nIndex.load();
    dev.m_hNotifyWnd = m_pMainWnd;
    dev.NotifyStatus(DL_STATE_CANCEL, 0, 0);
    return true;
}

void CDownloadThread::PortWaitFailed(JobContext& job)
{
    if (StopHit(job, m_spBoot, kSiteStop))
        return;
    m_spBoot.m_nNotifyId = m_nIndex.load();
    m_spBoot.m_hNotifyWnd = m_pMainWnd;
    m_spBoot.NotifyStatus(DL_STATE_WAITING, DL_STEP_TIMEOUT, 0);
}

void CDownloadThread::StopAfterFailure(JobContext& job, CVKR_Base& dev)
{
    if (m_bStopRequested.load() && dev.m_bCancel.exchange(0) != 0)
        StopHit(job, dev, kSiteStop);
}

void CDownloadThread::RunJob(JobContext& job)
{
    job.kind = m_nPortKind.load();
    m_nLastResult = 0;
    POS_LOG(LOG_INFO, "[COM%d] %s Enter\n", job.port, kJob);
    {
        // The entry checks look at the items as they are now; the job takes its own snapshot once it is active.
        const auto entry = TakeDownloadSnapshot();
        const bool bootOnly = entry->IsBootOnly();
        m_bBootOnlyJob = bootOnly;
        m_bUDiskJob = job.kind == PORT_KIND_UDISK;
        if (job.kind == PORT_KIND_VCOM && bootOnly && entry->mcuName != "1913B" && entry->mcuName != "1903S") {
            POS_LOG(LOG_INFO, "[COM%d] %s %d 只下Boot而且COM类型为mbed Serial Port 不处理\n", job.port, kJob, 1);
            return;
        }
    }
    // The window reloads the items whose files changed before it takes the job.
    const bool itemsTaken = AnnounceStart(job);
    if (m_bIsWork.load() || m_jobActive.load()) {
        POS_LOG(LOG_INFO, "[COM%d] %s m_bIsWork == TRUE return\n", job.port, kJob);
        return;
    }
    if (job.port < 1) {
        POS_LOG(LOG_INFO, "[COM%d] %s m_nPort < 1\n", job.port, kJob);
        return;
    }
    {
        // A new job: the stop request of the last one is forgotten before the job shows as active, so a stop
        // that sees it active always counts.
        std::lock_guard<std::mutex> lock(m_copyMutex);
        if (m_jobActive.load()) {
            POS_LOG(LOG_INFO, "[COM%d] %s m_bIsWork == TRUE return\n", job.port, kJob);
            return;
        }
        // A stop that came after this job was posted keeps its request: the job ends at its first look at it.
        m_bStopRequested = IsStaleStart(job.stamp);
        m_jobActive = true;
    }
    m_bIsWork = true;
    POS_LOG(LOG_INFO, "[COM%d] %s m_bIsWork=TRUE\n", job.port, kJob);
    if (!itemsTaken) {
        // Image files that the job needs are still being written: it writes nothing to the unit.
        m_spBoot.m_nNotifyId = m_nIndex.load();
        m_spBoot.m_hNotifyWnd = m_pMainWnd;
        m_spBoot.NotifyStatus(DL_STATE_WAITING, DL_STEP_FAIL, 0, kFilesStillChanging);
        return EndJob(job, 0);
    }

    // The job's own items: what the window holds now that the job is active (a file that changes from here on
    // is only marked, and this job keeps what it took).
    const auto& items = *(job.items = TakeDownloadSnapshot());
    job.is1913B = items.mcuName == "1913B";
    job.is1903S = items.mcuName == "1903S";
    m_bBootOnlyJob = items.IsBootOnly();

    // The device objects get the current boot block and key (an empty block when no enabled Boot item of the
    // default type exists, no key when none was loaded whole).
    m_spBoot.m_bCancel = 0;
    const BootInfo* boot = items.GetBootInfo(BOOT_IMAGE_DEFAULT);
    CopyBootInfo(boot ? *boot : BootInfo{});
    CopyRsaKey(items.GetRsaKey());

    int result = 0;
    if (items.IsParamEnabled("Boot")) {
        POS_LOG(LOG_INFO, "[COM%d] %s %d get bootState %d\n", job.port, kJob, 2, m_bootState.load());
        Step step = Step::Ok;
        if (job.is1913B && m_bootState.load() == BOOT_STATE_IDLE)
            step = ResetSequence1913B(job);
        else if (job.is1903S)
            step = ResetSequence1903S(job);
        if (step == Step::Abort)
            return AbortJob(job, true);
        if (step == Step::Fail)
            return EndJob(job, 0);

        if (job.kind == PORT_KIND_UDISK) {
            result = RomBootUDisk(job);
        } else if (job.kind == PORT_KIND_COM || job.is1913B || job.is1903S) {
            result = RomBootCom(job);
            if (result == 0)
                return EndJob(job, 0);
        }
    }

    // SP gate: a USB-disk job ends here.
    if (job.kind == PORT_KIND_UDISK || items.IsBootOnly())
        return EndJob(job, result);
    SpStage(job, result);
}

CDownloadThread::Step CDownloadThread::SendResetCommand(JobContext& job, const char* mcu, bool& ok)
{
    POS_LOG(LOG_INFO, "[COM%d] %s Boot +\n", job.port, mcu);
    SleepOrStop(200);
    if (StopHit(job, m_spBoot, kSiteStop))
        return Step::Fail;
    if (!m_spBoot.OpenPort(job.port, 115200))
        return Step::Abort;
    ok = m_spBoot.DownloadBinStart(job.items->GetParamSize("Boot"), SP_BIN_RESET_BOOT, 2, 500);
    POS_LOG(LOG_INFO, "[COM%d] %s reset boot %s\n", job.port, mcu, ok ? "Success" : "Fail");
    m_bootState = BOOT_STATE_RESET;
    return Step::Ok;
}

CDownloadThread::Step CDownloadThread::ResetSequence1913B(JobContext& job)
{
    bool ok = false;
    if (const Step step = SendResetCommand(job, "1913B", ok); step != Step::Ok)
        return step;
    if (ok) {
        job.resetAck = true;
        POS_LOG(LOG_INFO, "[COM%d] %s %d set bootState %d\n", job.port, kJob, 3, m_bootState.load());
        m_spBoot.ClosePort();
        const bool back = WaitCOMEvent(job.port, 6000);
        POS_LOG(LOG_INFO, "[COM%d] 1913B Boot -\n", job.port);
        if (!back) {
            if (!m_bStopRequested.load())
                POS_LOG(LOG_ERROR, "[COM%d] WaitCOMEvent Fail\n", job.port);
            PortWaitFailed(job);
            return Step::Fail;
        }
    } else {
        job.resetAck = false;
        POS_LOG(LOG_INFO, "[COM%d] %s %d may be this is a bare board, set bootState %d\n", job.port, kJob, 4,
                m_bootState.load());
        m_spBoot.ClosePort();
    }
    return StopHit(job, m_spBoot, kSiteStop) ? Step::Fail : Step::Ok;
}

CDownloadThread::Step CDownloadThread::ResetSequence1903S(JobContext& job)
{
    // Several units may re-enumerate at once: a port found by its identity alone counts only at this unit's socket.
    job.location = PortLocation(job.port);
    if (m_bBareBoard.load()) {
        job.resetAck = true;
        m_bootState = BOOT_STATE_RESET;
        POS_LOG(LOG_INFO, "[COM%d] %s %d this is a bare board, set bootState %d\n", job.port, kJob, 5,
                m_bootState.load());
        return Step::Ok;
    }
    bool ok = false;
    if (const Step step = SendResetCommand(job, "1903S", ok); step != Step::Ok)
        return step;
    if (!ok) {
        job.resetAck = false;
        m_spBoot.ClosePort();
        POS_LOG(LOG_INFO, "[COM%d] %s %d 1903S may be this is a bare board, set bootState %d\n", job.port, kJob, 7,
                m_bootState.load());
        return StopHit(job, m_spBoot, kSiteStop) ? Step::Fail : Step::Ok;
    }
    job.resetAck = true;
    POS_LOG(LOG_INFO, "[COM%d] %s %d set bootState %d\n", job.port, kJob, 6, m_bootState.load());
    m_spBoot.ClosePort();
    // The unit presents its legacy serial port in ROM boot.
    const int known = m_nLegacySerialPort.load();
    bool back = false;
    if (known == 0) {
        back = WaitCOMEvent("0103", "6061", 6000, job.location);
        if (!back && !m_bStopRequested.load())
            POS_LOG(LOG_ERROR, "[COM] WaitCOMEvent wait a Legacy Serial Port Fail\n");
    } else {
        back = WaitCOMEvent(known, 6000, job.location);
        if (!back && !m_bStopRequested.load()) {
            POS_LOG(LOG_ERROR, "[COM%d] WaitCOMEvent Legacy Serial Port COM%d Fail\n", job.port, known);
            // The number came from a unit at another socket: the next job looks for this unit's port afresh.
            if (!job.location.empty())
                m_nLegacySerialPort = 0;
        }
    }
    if (!back) {
        PortWaitFailed(job);
        return Step::Fail;
    }
    job.port = m_nLegacySerialPort.load();
    m_nPort = job.port;
    POS_LOG(LOG_INFO, "[COM%d] 1903S Boot -\n", job.port);
    return StopHit(job, m_spBoot, kSiteStop) ? Step::Fail : Step::Ok;
}

int CDownloadThread::RomBootUDisk(JobContext& job)
{
    const auto& items = *job.items;
    m_mh1903.m_nNotifyId = m_nIndex.load();
    m_mh1903.m_hNotifyWnd = m_pMainWnd;
    m_mh1903.m_bFormat = items.GetBootFormat();
    m_mh1903.m_bRsaEnabled = items.IsParamEnabled("RSA");
    m_mh1903.m_bCancel = 0;
    SleepOrStop(1000);
    if (StopHit(job, m_mh1903, kSiteStop))
        return 0;
    const char letter = static_cast<char>(job.port & 0xFF);
    if (!m_mh1903.OpenPort(letter)) {
        StopAfterFailure(job, m_mh1903);
        POS_LOG(LOG_INFO, "[COM%d] OpenPort FAIL %s %d\n", job.port, kJob, 12);
        return 0;
    }
    if (!m_mh1903.Connect(letter)) {
        m_mh1903.ClosePort();
        StopAfterFailure(job, m_mh1903);
        POS_LOG(LOG_INFO, "[COM%d] Connect FAIL %s %d\n", job.port, kJob, 13);
        return 0;
    }
    const bool ok = m_mh1903.Download(items.GetParamAddr("Boot"), 60000);
    m_mh1903.ClosePort();
    if (!ok) {
        StopAfterFailure(job, m_mh1903);
        POS_LOG(LOG_INFO, "[COM%d] Download FAIL %s %d\n", job.port, kJob, 14);
        return 0;
    }
    return 1;
}

int CDownloadThread::RomBootCom(JobContext& job)
{
    const auto& items = *job.items;
    POS_LOG(LOG_INFO, "[COM%d] %s %d get bootState %d\n", job.port, kJob, 8, m_bootState.load());
    if (m_bootState.load() == BOOT_STATE_RESET) {
        POS_LOG(LOG_INFO, "[COM%d] 1913B Boot 2 reset boot ok %s +\n", job.port, job.resetAck ? "true" : "false");
        SleepOrStop(job.resetAck ? 500 : 1000);
    }
    m_megaHunt.m_nNotifyId = m_nIndex.load();
    m_megaHunt.m_hNotifyWnd = m_pMainWnd;
    m_megaHunt.m_bFormat = items.GetBootFormat();
    m_megaHunt.m_bRsaEnabled = items.IsParamEnabled("RSA");
    m_megaHunt.m_bCancel = 0;
    if (StopHit(job, m_megaHunt, kSiteStop))
        return 0;
    if (!m_megaHunt.OpenPort(job.port, 115200)) {
        POS_LOG(LOG_ERROR, "[COM%d] OpenPort FAIL %s %d\n", job.port, kJob, 9);
        return 0;
    }
    const bool connected =
        (job.is1913B || job.is1903S) ? m_megaHunt.Connect(10000, 200) : m_megaHunt.Connect(60000, 20);
    if (!connected) {
        m_megaHunt.ClosePort();
        StopAfterFailure(job, m_megaHunt);
        POS_LOG(LOG_ERROR, "[COM%d] Connect FAIL %s %d\n", job.port, kJob, 10);
        return 0;
    }

    const std::string id = std::string(m_megaHunt.GetSnVerHead()) + m_megaHunt.GetSnVerTail();
    const std::string head = id.substr(0, std::min<size_t>(5, id.size()));
    CMegaHunt* chip = &m_mh1902;
    if (SameNameNoCase(head, "1902S")) {
        chip = &m_mh1902s;
        job.legacy = true;
        POS_LOG(LOG_INFO, "[COM%d] MH1902S\n", job.port);
    } else if (SameNameNoCase(head, "1903S")) {
        chip = &m_mh1903s;
        POS_LOG(LOG_INFO, "[COM%d] MH1903S\n", job.port);
    } else if (SameNameNoCase(head, "1902T")) {
        chip = &m_mh1902t;
        job.legacy = true;
        POS_LOG(LOG_INFO, "[COM%d] MH1902V2\n", job.port);
    } else if (SameNameNoCase(head, "1903B")) {
        chip = &m_mh1903Uart;
        POS_LOG(LOG_INFO, "[COM%d] MH1903\n", job.port);
    } else if (SameNameNoCase(head, "2101C")) {
        chip = &m_mh2101Uart;
        POS_LOG(LOG_INFO, "[COM%d] 2101C\n", job.port);
    } else if (SameNameNoCase(head, "1913B")) {
        chip = &m_mh1913b;
        POS_LOG(LOG_INFO, "[COM%d] 1913B\n", job.port);
    } else {
        POS_LOG(LOG_WARNING, "[COM%d] Default MH1902\n", job.port);
    }
    chip->CopyConnectState(&m_megaHunt);
    const int bootType = m_megaHunt.GetChipType() == CHIP_MH1902T ? BOOT_IMAGE_1902V2 : BOOT_IMAGE_DEFAULT;
    if (const BootInfo* info = items.GetBootInfo(bootType))
        OnSetBootInfo(info);
    if (StopHit(job, *chip, kSiteStop)) {
        chip->ClosePort();
        return 0;
    }
    const bool ok = chip->Download(m_bAutoPolling.load() ? -1 : 60000);
    chip->ClosePort();
    if (!ok) {
        StopAfterFailure(job, *chip);
        POS_LOG(LOG_ERROR, "[COM%d] Download FAIL %s %d\n", job.port, kJob, 11);
        return 0;
    }
    return 1;
}

CDownloadThread::Step CDownloadThread::RecoverSpPort(JobContext& job)
{
    if (m_bootState.load() != BOOT_STATE_RESET)
        return Step::Ok;
    if (job.is1913B) {
        // The unit comes back with its SP boot loader under the same COM number.
        if (!WaitCOMEvent(job.port, 5000)) {
            PortWaitFailed(job);
            return Step::Fail;
        }
        POS_LOG(LOG_INFO, "[COM%d] 1913B Boot 3 +\n", job.port);
        m_spBoot.m_bCancel = 0;
        m_bootState = BOOT_STATE_SP;
        POS_LOG(LOG_INFO, "[COM%d] %s %d set bootState %d\n", job.port, kJob, 16, m_bootState.load());
        return Step::Ok;
    }
    if (!job.is1903S)
        return Step::Ok;
    const int legacyPort = m_nLegacySerialPort.load();
    if (!WaitCOMRemove(legacyPort)) {
        if (!m_bStopRequested.load())
            POS_LOG(LOG_ERROR, "[COM%d] WaitCOMRemove wait Legacy Serial Port COM%d Remove Fail\n", job.port,
                    legacyPort);
        PortWaitFailed(job);
        return Step::Fail;
    }
    const int serial = m_nSerialPort.load();
    bool back = false;
    if (serial != 0) {
        back = WaitCOMEvent(serial, 5000, job.location);
        if (!back && !m_bStopRequested.load()) {
            POS_LOG(LOG_ERROR, "[COM%d] WaitCOMEvent wait Serial Port COM%d Fail\n", job.port, serial);
            if (!job.location.empty())
                m_nSerialPort = 0;
        }
    } else {
        back = WaitCOMEvent("0D28", "CCDD", 5000, job.location);
        if (!back && !m_bStopRequested.load())
            POS_LOG(LOG_ERROR, "[COM%d] WaitCOMEvent wait a Serial Port Fail\n", job.port);
    }
    if (!back) {
        PortWaitFailed(job);
        return Step::Fail;
    }
    job.port = m_nSerialPort.load();
    m_nPort = job.port;
    POS_LOG(LOG_INFO, "[COM%d] 1903S Boot 3 +\n", job.port);
    m_spBoot.m_bCancel = 0;
    m_bootState = BOOT_STATE_SP;
    POS_LOG(LOG_INFO, "[COM%d] %s %d set bootState %d\n", job.port, kJob, 17, m_bootState.load());
    return Step::Ok;
}

void CDownloadThread::SpStage(JobContext& job, int result)
{
    const auto& items = *job.items;
    POS_LOG(LOG_INFO, "[COM%d] %s %d get bootState %d\n", job.port, kJob, 15, m_bootState.load());
    if (RecoverSpPort(job) == Step::Fail)
        return EndJob(job, 0);

    SleepOrStop(500);
    if (StopHit(job, m_spBoot, kSiteStop))
        return EndJob(job, 0);
    m_spBoot.m_hNotifyWnd = m_pMainWnd;
    m_spBoot.m_nNotifyId = m_nIndex.load();
    POS_LOG(LOG_INFO, "[COM%d] %s %d [PROT] Open %d\n", job.port, kJob, 18, job.port);
    if (!m_spBoot.OpenPort(job.port, job.legacy ? 115200 : 460800))
        return EndJob(job, 0);
    auto closeAndEnd = [&](int r) {
        m_spBoot.ClosePort();
        if (r == 0)
            StopAfterFailure(job, m_spBoot);
        EndJob(job, r);
    };

    int connectSec = items.IsParamEnabled("Boot") ? 5 : 60;
    if (m_bAutoPolling.load())
        connectSec = -1;
    if (m_bIsMbed.load()) {
        uint8_t info[SP_DEVICE_INFO_LEN] = {};
        result = m_spBoot.ReadDeviceInfo(info);
        if (result == 1) {
            // The serial number is the 34 bytes from byte 127 on, with no terminator of its own.
            POS_LOG(LOG_INFO, "[COM%d] SN:%.34s Please turn off the device before connecting to the USB\n", job.port,
                    reinterpret_cast<const char*>(info + 127));
            POS_LOG(LOG_INFO, "[COM%d] %s %d [PORT] Close \n", job.port, kJob, 19);
            m_spBoot.ClosePort();
            return AbortJob(job, false);
        }
        POS_LOG(LOG_INFO, "[COM%d] Shut down and connect to USB\n", job.port);
    } else {
        uint8_t status = 0;
        const bool ok = m_spBoot.ConnectBoot(&status, connectSec);
        result = ok ? 1 : 0;
        POS_LOG(LOG_INFO, "[COM%d] ConnectBoot %s result:0x%02X\n", job.port, ok ? "成功" : "失败", status);
        if (!ok) {
            POS_LOG(LOG_INFO, "[COM%d] ConnectBoot return 0x%02X\n", job.port, status);
            return closeAndEnd(0);
        }
    }

    if (!job.legacy) {
        if (!m_spBoot.DownloadBinSetChecksumStart()) {
            POS_LOG(LOG_INFO, "[COM%d] %s %d DownloadBinSetChecksumStart Fail\n", job.port, kJob, 20);
            return closeAndEnd(0);
        }
        if (!m_spBoot.DownloadBinSetBlockSize(SP_BLOCK_SIZE)) {
            POS_LOG(LOG_INFO, "[COM%d] %s %d [PORT] Close\n", job.port, kJob, 21);
            return closeAndEnd(0);
        }
    }

    for (const CDownloadParam& item : items.items) {
        if (!item.m_bEnable)
            continue;
        const bool efuse = SameNameNoCase(item.m_strName, "Efuse");
        const int type = efuse ? 0 : SpTypeOf(item.m_strName);
        if (!efuse && type == 0)
            continue;
        if (StopHit(job, m_spBoot, kSiteStop))
            return closeAndEnd(0);
        const ByteBuffer& data = item.Data();
        if (efuse) {
            const bool written = m_spBoot.WriteEfuse(reinterpret_cast<const char*>(data.data()),
                                                     static_cast<uint32_t>(data.size()));
            // An eFuse-only job ends the loader's session right after the write, whatever its verdict; the end
            // refused fails the job like a refused write.
            const bool ended = !items.IsEfuseOnly() || m_spBoot.DownloadBinEnd();
            const bool ok = written && ended;
            result = ok ? 1 : 0;
            if (!ok) {
                POS_LOG(LOG_INFO, "[COM%d] %s %d [PORT] Close \n", job.port, kJob, 22);
                m_spBoot.NotifyStatus(DL_STATE_DL_EFUSE, DL_STEP_FAIL, 0,
                                      written ? kEfuseEndFailed : "WriteEfuse Fail!");
                return closeAndEnd(0);
            }
            continue;
        }
        const bool ok = m_spBoot.DownloadBin(data.data(), static_cast<uint32_t>(data.size()), type,
                                             item.m_strName.c_str(), item.m_nSize, item.m_nAddr, item.m_sha256.data(),
                                             item.m_bFormat != 0, job.legacy, g_bVerifyApp.load() != 0);
        result = ok ? 1 : 0;
        if (!ok) {
            POS_LOG(LOG_INFO, "[COM%d] %s %d [PORT] Close \n", job.port, kJob, 23);
            return closeAndEnd(0);
        }
    }
    POS_LOG(LOG_INFO, "[COM%d] %s %d [PORT] Close \n", job.port, kJob, 24);
    closeAndEnd(result);
}

bool CDownloadThread::AnnounceStart(JobContext& job)
{
    constexpr platform::LRESULT kLongestWaitMs = 1000;
    for (platform::LPARAM announced = 0;; ++announced) {
        const platform::LRESULT waitMs =
            SendToMain(WM_DOWNLOAD_STARTED, static_cast<platform::WPARAM>(m_nIndex.load()), announced);
        if (waitMs == kJobStartRefused)
            return false;
        if (waitMs <= 0)
            return true;
        POS_LOG(LOG_INFO, "[COM%d] %s waits %dms for a changed file\n", job.port, kJob,
                static_cast<int>(std::min(waitMs, kLongestWaitMs)));
        const auto cancelled = [&] { return m_quitting.load() || IsStaleStart(job.stamp); };
        std::unique_lock<std::mutex> lock(m_pollMutex);
        if (m_pollCv.wait_for(lock, std::chrono::milliseconds(std::min(waitMs, kLongestWaitMs)), cancelled))
            return true;
    }
}

void CDownloadThread::JobOver()
{
    m_jobActive = false;
    if (m_pMainWnd)
        m_pMainWnd->post(WM_STATION_JOB_OVER, static_cast<platform::WPARAM>(m_nIndex.load()), 0);
}

void CDownloadThread::EndJob(JobContext& job, int result)
{
    m_nLastResult = result;
    KeepLastJobPorts();
    m_finishTime = SteadyNowNs();
    m_bIsWork = false;
    m_spBoot.m_bCancel = 1;
    m_bootState = BOOT_STATE_IDLE;
    POS_LOG(LOG_INFO, "[COM%d] %s Exit set bootState %d m_bIsWork:%s\n", job.port, kJob, m_bootState.load(),
            m_bIsWork.load() ? "True" : "False");
    SendToMain(WM_DOWNLOAD_END, static_cast<platform::WPARAM>(m_nIndex.load()), result);
    JobOver();
    AutoPoll(job.port);
}

void CDownloadThread::AbortJob(JobContext&, bool resetSequence)
{
    m_bIsWork = false;
    m_spBoot.m_bCancel = 1;
    if (resetSequence)
        m_bootState = BOOT_STATE_IDLE;
    SendToMain(WM_DOWNLOAD_STARTED, static_cast<platform::WPARAM>(m_nIndex.load()), 0);
    JobOver();
}

void CDownloadThread::AutoPoll(int port)
{
    if (!m_bAutoPolling.load() || m_bIsMbed.load() || m_bIsUDisk.load())
        return;
    // Stamped now: a stop during the pause also cancels the start that the pause ends in.
    const platform::LPARAM stamp = StartStamp();
    const auto cancelled = [this] {
        return m_quitting.load() || m_bStopRequested.load() || !m_bAutoPolling.load();
    };
    {
        std::unique_lock<std::mutex> lock(m_pollMutex);
        m_pollCv.wait_for(lock, std::chrono::milliseconds(m_nAutoPollDelayMs), cancelled);
    }
    if (cancelled())
        return;
    POS_LOG(LOG_INFO, "[COM%d] %s WM_DOWNLOAD_START_THREAD\n", port, kJob);
    PostThreadMessage(WM_DOWNLOAD_START_THREAD, 0, stamp);
}
