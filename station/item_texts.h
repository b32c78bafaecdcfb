// Names and path texts of download items as the scatter file gives them.
//
// Path texts from files may separate folders with "\" or "/". Resolved paths are written with "/", and two paths
// are compared after both are written with "/", without regard to ASCII case (a Windows station's file names).
#pragma once

#include <cstdint>
#include <string>

#include "station/download_param.h"

namespace station {

// The ASCII letters of the two texts equal without regard to case.
bool SameNameNoCase(const std::string& a, const std::string& b);
// The item is the key file (named "RSA" in any case); the download list has no row for it.
bool IsRsaName(const std::string& name);

// The folder of a file's path up to and including its last "\" or "/"; empty when it has none.
std::string FolderOf(const std::string& path);
// folder + relative as text (no normalisation of "." or ".."), every "\" written as "/".
std::string JoinItemPath(const std::string& folder, const std::string& relative);
// Both written with "/", then compared without regard to ASCII case.
bool SameItemPath(const std::string& a, const std::string& b);

// The download list's "Location" column.
constexpr int kListLocationColumn = 5;

// The item index of a row of the download list (the items without the RSA items, in order); -1 for a row that
// has no item.
int ItemIndexOfRow(const DownloadParamList& items, int row);

// The row of the download list that shows the item at `index`; -1 for an item without a row (an RSA item).
int RowOfItem(const DownloadParamList& items, size_t index);

// An unsigned 32-bit hexadecimal text with an optional "0x": the digits up to the first other character; 0 when
// there are none, 0xFFFFFFFF for a value above it.
uint32_t ParseHex32(const std::string& text);

}  // namespace station
