// The scatter file: the items to write, the station switches it carries, and the watch of its folder.
#include "station/pos_vkr_dlg.h"

void CPOS_VKRDlg::LoadScatterFile(std::string) {}
