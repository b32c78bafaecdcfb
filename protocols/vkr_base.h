// CVKR_Base: the part of every device object that knows where to report progress, carries the stop request
// and keeps the text of the last error.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/messages.h"
#include "protocols/download_status.h"

// Base of the station's own exception classes, in the manner of MFC's CException: the message text comes from
// GetErrorMessage into the caller's buffer.
class CException : public std::exception {
public:
    // Copies the message, cut to maxChars - 1 bytes at a character boundary, into buffer and sets *helpContext
    // to 0 when given; false (and an empty buffer) when there is no text.
    virtual bool GetErrorMessage(char* buffer, unsigned maxChars, unsigned* helpContext = nullptr) const = 0;
    const char* what() const noexcept override { return "CException"; }
};

class CVKR_Base {
public:
    CVKR_Base() = default;
    CVKR_Base(const CVKR_Base&) = delete;
    CVKR_Base& operator=(const CVKR_Base&) = delete;

    // Sends one record (state, result, progress, text) to m_hNotifyWnd with WM_DOWNLOAD_STATUS and wParam
    // m_nNotifyId, waiting until the window has handled it. Does nothing while no window is set. `text` is cut
    // to 259 bytes at a character boundary; nullptr gives an empty text. The window's handler owns the record
    // and frees it; when the window is closed before it could take the record (the send returns 0 and the
    // window is no longer open) the record is freed here, so it never leaks. A handler that takes a record
    // therefore returns non-zero, which is what tells a taken record from one that never arrived.
    void NotifyStatus(int state, int result, int progress, const char* text = nullptr);

    // Sends an already filled record in the same way; takes ownership of `status` in every case.
    void SendStatus(DownloadStatus* status);

    // The shared part of every wait loop's cancel check: true when a stop was requested, either through
    // m_bCancel (which is cleared by this call) or through the job-level stop request m_pJobStop (which
    // stays set until the next job). The caller logs its own line, reports DL_STATE_CANCEL and fails.
    bool TakeCancel();

    int m_nNotifyId = 0;                         // slot index sent as wParam
    platform::WindowPtr m_hNotifyWnd;            // receives the records; none: nothing is sent
    std::atomic<uint8_t> m_bCancel{0};           // 1: stop at the next poll (set from other threads)
    uint32_t m_nTimeout = 5000;                  // default reply time-out of the secure-processor commands, ms
    uint8_t m_bFormat = 0;                       // Boot item's format flag: 1 = erase the whole flash
    char m_szError[260] = {};                    // last error text of a device operation
    // Job-level stop request owned by the download worker: set by a stop, cleared when the next job starts.
    // Unlike m_bCancel it is not cleared by the operations that begin a handshake, so a stop that arrives
    // before or between device operations is not lost. Null: only m_bCancel counts.
    const std::atomic<bool>* m_pJobStop = nullptr;
};

// The message text of a caught exception: GetErrorMessage into a 4096-byte buffer for a CException, what()
// for any other exception.
std::string GetExceptionText(const std::exception& e);
