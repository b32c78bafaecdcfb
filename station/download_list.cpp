// Editing the download list: the Choose button, a click on a row, and a row's check box.
#include "station/pos_vkr_dlg.h"

void CPOS_VKRDlg::OnBnClickedChoose() {}
void CPOS_VKRDlg::OnNMClickListDl(int, int) {}
void CPOS_VKRDlg::OnLvnItemchangedListDl(int, bool, bool) {}
