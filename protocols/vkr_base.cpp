/*
 * Reports progress records to the notify window, clears and reads stop requests, and turns caught
 * exceptions into text. NotifyStatus fills a fresh record and hands it to SendStatus, which frees
 * the record itself only when no window can have taken it.
 */
#include "protocols/vkr_base.h"

#include "kit/string_utils.h"

void CVKR_Base::NotifyStatus(int state, int result, int progress, const char* text)
{
    if (!m_hNotifyWnd)
        return;
    auto* status = new DownloadStatus;
    status->nState = state;
    status->nResult = result;
    status->nProgress = progress;
    if (text)
        utf8CopyTo(status->szText, sizeof(status->szText), text);
    SendStatus(status);
}

void CVKR_Base::SendStatus(DownloadStatus* status)
{
    if (!m_hNotifyWnd) {
        delete status;
        return;
    }
    const platform::LRESULT taken = m_hNotifyWnd->send(WM_DOWNLOAD_STATUS, static_cast<platform::WPARAM>(m_nNotifyId),
                                                       reinterpret_cast<platform::LPARAM>(status));
    // A send that returned 0 to a window still open is left alone, since only the send's result
    // and the window's state decide who owns the record.
    if (taken == 0 && !m_hNotifyWnd->isOpen())
        delete status;
}

bool CVKR_Base::TakeCancel()
{
    // exchange(0) reads and clears m_bCancel in one step, so a cancel set by another thread is
    // never lost between a read and a clear; m_pJobStop is only read.
    const bool flag = m_bCancel.exchange(0) != 0;
    return flag || (m_pJobStop && m_pJobStop->load());
}

std::string GetExceptionText(const std::exception& e)
{
    if (auto* ce = dynamic_cast<const CException*>(&e)) {
        // The zeroed buffer stays a valid empty string if GetErrorMessage writes nothing.
        char buffer[4096] = {};
        ce->GetErrorMessage(buffer, sizeof(buffer));
        return buffer;
    }
    return e.what();
}
