// Progress records of the device objects and the message numbers of the station.
//
// A device object reports each step event as one DownloadStatus, allocated on the heap by the sender and sent
// with WM_DOWNLOAD_STATUS (wParam: slot index, lParam: the record) to the main window, whose handler owns and
// frees it (see CVKR_Base::NotifyStatus for what happens when the window is already closed).
#pragma once

#include <cstdint>

#include "platform/messages.h"

// Window messages to the main window; wParam is the slot index.
constexpr uint32_t WM_DOWNLOAD_SET_PORT = platform::WM_USER + 101;   // lParam: COM number, drive letter, or 0 for none
constexpr uint32_t WM_DOWNLOAD_STARTED = platform::WM_USER + 102;
constexpr uint32_t WM_DOWNLOAD_END = platform::WM_USER + 105;        // lParam: 1 pass, 0 fail
constexpr uint32_t WM_DOWNLOAD_STATUS = platform::WM_USER + 106;     // lParam: DownloadStatus*, freed by the receiver
// The worker's operations: the thread message that starts one job, and the names of the two copy operations.
constexpr uint32_t WM_DOWNLOAD_SET_BOOTINFO = platform::WM_USER + 201;
constexpr uint32_t WM_DOWNLOAD_SET_RSAKEY = platform::WM_USER + 202;
constexpr uint32_t WM_DOWNLOAD_START_THREAD = platform::WM_USER + 204;

// First field of a record: which step the record is about.
enum DownloadState : int32_t {
    DL_STATE_OPENPORT = 0,        // a serial port operation failed
    DL_STATE_WAITING = 1,         // waiting for the chip's ROM boot loader
    DL_STATE_CONNECTING = 2,      // the chip answered the handshake (text: its identifier)
    DL_STATE_CONNECTED = 3,       // handshake complete
    DL_STATE_READ_FLASH_ID = 4,
    DL_STATE_WRITE_PARAM = 5,
    DL_STATE_INJECT_RSA = 6,
    DL_STATE_FORMAT = 7,
    DL_STATE_FORMAT_FAT = 8,
    DL_STATE_DOWNLOAD = 9,        // writing the boot image
    DL_STATE_CONNECT_BOOT = 10,   // connecting to the secure-processor boot loader
    DL_STATE_DL_APP = 11,
    DL_STATE_DL_SYSTEM = 12,
    DL_STATE_DL_KERNEL = 13,
    DL_STATE_DL_EFUSE = 14,
    DL_STATE_DL_FONT = 15,
    DL_STATE_DL_FAT = 16,
    DL_STATE_DL_FATC = 17,
    DL_STATE_DL_FATD = 18,
    DL_STATE_DL_DRV = 19,
    DL_STATE_DL_EMV = 20,
    DL_STATE_DL_WIFI = 21,
    DL_STATE_CANCEL = 22,         // the operator stopped the job
    DL_STATE_TIMEOUT = 23,
    DL_STATE_CHECKSUM = 24,
};

// Second field of a record: how the step stands.
enum DownloadResult : int32_t {
    DL_STEP_RUNNING = 0,
    DL_STEP_PASS = 1,
    DL_STEP_FAIL = 2,
    DL_STEP_TIMEOUT = 3,
    DL_STEP_QUIET = 4,            // progress shown without a result suffix
};

constexpr int kDownloadStatusTextSize = 260;

struct DownloadStatus {
    int32_t nState = 0;       // DownloadState
    int32_t nResult = 0;      // DownloadResult
    int32_t nProgress = 0;    // 0..100
    int32_t nReserved = 0;    // ignored by receivers
    char szText[kDownloadStatusTextSize] = {};  // NUL-terminated, at most 259 bytes, cut at a character boundary

    DownloadStatus() = default;
};

static_assert(sizeof(DownloadStatus) == 276, "DownloadStatus is the 276-byte record");
