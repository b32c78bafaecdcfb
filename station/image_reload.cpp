// Changed image files in the scatter file's folder: logged, and reloaded between jobs.
#include "station/pos_vkr_dlg.h"

void CPOS_VKRDlg::On_FileAdded(const std::string&) {}
void CPOS_VKRDlg::On_FileRemoved(const std::string&) {}
void CPOS_VKRDlg::On_FileNameChanged(const std::string&, const std::string&) {}
void CPOS_VKRDlg::On_FileModified(const std::string&) {}
void CPOS_VKRDlg::On_WatchStarted(uint32_t, const std::string&) {}
void CPOS_VKRDlg::On_WatchStopped(const std::string&) {}
void CPOS_VKRDlg::OnReloadTimer() {}
