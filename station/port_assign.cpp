// Ports to slots: the listener's and the volume monitor's arrivals and removals, the automatic start, and the
// Start/Stop button.
#include "station/pos_vkr_dlg.h"

void CPOS_VKRDlg::onDeviceArrival(const PortInfo& port, const std::vector<PortInfo>&)
{
    // Listener thread: hand the record to the user-interface thread, which owns the port tables.
    auto info = std::make_unique<PortInfo>(port);
    if (m_wnd->post(WM_STATION_PORT_ARRIVAL, 0, reinterpret_cast<platform::LPARAM>(info.get())))
        info.release();
}

void CPOS_VKRDlg::onDeviceRemove(const PortInfo& port, const std::vector<PortInfo>&)
{
    auto info = std::make_unique<PortInfo>(port);
    if (m_wnd->post(WM_STATION_PORT_REMOVAL, 0, reinterpret_cast<platform::LPARAM>(info.get())))
        info.release();
}

void CPOS_VKRDlg::HandlePortArrival(const PortInfo&) {}
void CPOS_VKRDlg::HandlePortRemoval(const PortInfo&) {}
platform::LRESULT CPOS_VKRDlg::OnDeviceChange(platform::WPARAM, platform::LPARAM header)
{
    platform::takeDeviceChangeHeader(header);
    return 1;
}
void CPOS_VKRDlg::OnBnClickedStart() {}
void CPOS_VKRDlg::OnStartAll(int) {}
void CPOS_VKRDlg::RefreshPorts() {}
void CPOS_VKRDlg::AutoStartPort(int, int, bool) {}
void CPOS_VKRDlg::removeVCOMPort(int) {}
bool CPOS_VKRDlg::IsVcomPort(PortInfo) { return false; }
void CPOS_VKRDlg::OnStopWaitTimer() {}
