/*
 * Maps system error numbers to texts with a fixed fallback message, scans a folder tree into a map
 * of path to last-write time, and compares two files byte by byte. The scan recurses through
 * itself for each subfolder. The comparison opens both files through a smart pointer that closes
 * them, so every return path releases the files. FormatVarArgs runs a measuring pass over a copy
 * of the argument list before it formats for real.
 */
#include "installer/install_helpers.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "kit/loger.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

std::string FormatSystemMessage(uint32_t dwError)
{
    // Numbers above INT32_MAX would turn negative as an int, so they get no text, and
    // GetErrorDescription then uses its fixed message.
    if (dwError > static_cast<uint32_t>(INT32_MAX))
        return std::string();
    return platform::errorText(static_cast<int>(dwError));
}

std::string GetErrorDescription(uint32_t dwError)
{
    std::string text = FormatSystemMessage(dwError);
    if (text.empty()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "找不到错误号%d对应的错误描述！", static_cast<int>(dwError));
        text = buf;
    }
    return text;
}

std::string GetOSVersionName()
{
    return std::string();
}

bool CollectFilesByExt(const std::string& strFolder, InfFileMap& mapFiles, const std::string& strExt)
{
    // A trailing '/' or '\\' is kept as it is, so "a/" and "a" both give "a/name"; an empty folder
    // scans "." but builds paths as "/name".
    const bool endsWithSeparator = !strFolder.empty() && (strFolder.back() == '/' || strFolder.back() == '\\');
    const std::string prefix = endsWithSeparator ? strFolder : strFolder + "/";
    std::error_code ec;
    fs::directory_iterator it(strFolder.empty() ? fs::path(".") : fs::path(strFolder), ec);
    // A folder that cannot be opened adds nothing but still returns true.
    if (ec)
        return true;
    // An increment error ends the scan of this folder; entries found so far stay in the map.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        const std::string path = prefix + name;
        std::error_code typeEc;
        // When the type cannot be read, is_directory reports false, so the entry is handled as a
        // file.
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) {
            CollectFilesByExt(path, mapFiles, strExt);
            continue;
        }
        if (it->is_directory(typeEc))
            continue;   // a symlinked folder: not followed
        const size_t dot = path.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
        // The extension is compared exactly and case-sensitively, without the dot: strExt "inf"
        // matches "a/b.inf" but not "a/b.INF".
        if (!strExt.empty() && ext != strExt)
            continue;
        std::error_code timeEc;
        const auto written = fs::last_write_time(path, timeEc);
        // A file whose time cannot be read is logged and left out of the map.
        if (timeEc) {
            Loger::getInstance().log(LOG_DEBUG, Loger::getInstance().getLogFile().c_str(),
                                     "%s FindFirstFile return INVALID_HANDLE_VALUE \r\n", path.c_str());
            continue;
        }
        mapFiles[path] = written;
    }
    return true;
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForCompare(const std::string& path)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        POS_LOG(LOG_ERROR, "ERROR: Open File %s Failed\n", path.c_str());
    return f;
}

long long FileLength(FILE* f)
{
    struct stat st {};
    // Returns -1 when fstat fails; two failures compare equal, so the byte loop then decides.
    return ::fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

} // namespace

bool CompareFileContents(const std::string& strA, const std::string& strB)
{
    File a = OpenForCompare(strA);
    if (!a)
        return false;
    File b = OpenForCompare(strB);
    if (!b)
        return false;
    if (FileLength(a.get()) != FileLength(b.get()))
        return false;
    char bufA[1024], bufB[1024];
    for (;;) {
        // Both buffers are zeroed and compared whole, so after a short final read of equal size,
        // the unused tails are zero on both sides.
        std::memset(bufA, 0, sizeof bufA);
        std::memset(bufB, 0, sizeof bufB);
        const size_t got = std::fread(bufA, 1, sizeof bufA, a.get());
        // File A's end decides: with equal lengths, B runs out at the same step; a read error on A
        // gives false.
        if (got == 0)
            return !std::ferror(a.get());
        std::fread(bufB, 1, sizeof bufB, b.get());
        if (std::memcmp(bufA, bufB, sizeof bufA) != 0)
            return false;
    }
}

std::string FormatVarArgs(const char* szFormat, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // This pass on a copy only measures the length; a va_list can be consumed only once, so the
    // original is kept for the real pass.
    const int n = std::vsnprintf(nullptr, 0, szFormat, copy);
    va_end(copy);
    // An empty result and a formatting error both give an empty string.
    if (n <= 0)
        return std::string();
    // One extra byte takes vsnprintf's terminating zero, and the resize then drops it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), szFormat, args);
    out.resize(static_cast<size_t>(n));
    return out;
}
