#pragma once
// Helpers of the driver installer: system error texts, the system's version name, a recursive scan of a
// folder for files of one extension and a byte-for-byte file comparison. Stateless; any thread may call them.

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "installer/export.h"

// Full path -> last-write time, ordered by byte-wise comparison of the path.
using InfFileMap = std::map<std::string, std::filesystem::file_time_type>;

// The system's text for an error number; empty when the system has none.
POS_EXPORT std::string FormatSystemMessage(uint32_t dwError);
// The same text; "找不到错误号<n>对应的错误描述！" when the system has none.
POS_EXPORT std::string GetErrorDescription(uint32_t dwError);
// The name of the running Windows version; this system is none of them, so the text is empty.
POS_EXPORT std::string GetOSVersionName();
// Adds every file under strFolder (recursively, symlinked folders not followed) whose extension (the text
// after the last "." of its full path) equals strExt, or every file when strExt is empty, with its
// last-write time. Entries already in the map stay (an existing path is overwritten). Always true.
POS_EXPORT bool CollectFilesByExt(const std::string& strFolder, InfFileMap& mapFiles, const std::string& strExt);
// True when both files open, have the same length and the same bytes.
POS_EXPORT bool CompareFileContents(const std::string& strA, const std::string& strB);

// printf-style formatting into a string.
std::string FormatVarArgs(const char* szFormat, va_list args) __attribute__((format(printf, 1, 0)));
