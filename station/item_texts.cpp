/*
 * Compares item names without regard to ASCII case, and builds and compares path texts with "\"
 * turned into "/". It maps rows of the download list to item indices and back; both directions
 * skip null items and items named "RSA". It also parses hexadecimal texts, capping the result at
 * 32 bits.
 */
#include "station/item_texts.h"

#include <algorithm>

namespace station {

namespace {

// Only A..Z are lowered; every other byte, including non-ASCII ones, must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Slashed(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool SameNameNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool IsRsaName(const std::string& name) { return SameNameNoCase(name, "RSA"); }

std::string FolderOf(const std::string& path)
{
    const size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

std::string JoinItemPath(const std::string& folder, const std::string& relative)
{
    return Slashed(folder + relative);
}

bool SameItemPath(const std::string& a, const std::string& b) { return SameNameNoCase(Slashed(a), Slashed(b)); }

int ItemIndexOfRow(const DownloadParamList& items, int row)
{
    if (row < 0)
        return -1;
    int rows = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        // Null and RSA items take no row, so with items [A, RSA, B], row 1 gives index 2.
        if (!items[i] || IsRsaName(items[i]->m_strName))
            continue;
        // The post-increment compares the row count from before this item, so row 0 is the first
        // item shown.
        if (rows++ == row)
            return static_cast<int>(i);
    }
    return -1;
}

int RowOfItem(const DownloadParamList& items, size_t index)
{
    if (index >= items.size() || !items[index] || IsRsaName(items[index]->m_strName))
        return -1;
    int row = 0;
    for (size_t i = 0; i < index; ++i)
        if (items[i] && !IsRsaName(items[i]->m_strName))
            ++row;
    return row;
}

uint32_t ParseHex32(const std::string& text)
{
    size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0)
            break;
        // Capping at 0x100000000 keeps value * 16 from overflowing on long digit strings; once the
        // value reaches the cap it stays there and returns 0xFFFFFFFF.
        value = std::min<uint64_t>(value * 16 + static_cast<uint64_t>(digit), 0x100000000ULL);
    }
    return value > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace station
