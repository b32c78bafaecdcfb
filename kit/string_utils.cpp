/*
 * Narrow-string helpers: splitting and joining fields, trimming, folder and path helpers,
 * wide-to-UTF-8 conversion, hex parsing, clamped substrings and cutting at UTF-8 boundaries.
 * hexStringToBytes builds its input with split and join; utf8Cut and utf8CopyTo both take their
 * lengths from utf8CutLength. No function keeps state between calls.
 */
#include "kit/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

std::vector<std::string> split(std::string text, std::string delimiter) {
    std::vector<std::string> fields;
    if (text.empty()) return fields;
    if (delimiter.empty()) {
        fields.push_back(text);
        return fields;
    }
    // With the delimiter appended, every field ends at a found delimiter, so find never returns
    // npos inside the loop. Example: "a," with "," gives {"a", ""}.
    text += delimiter;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t found = text.find(delimiter, pos);
        fields.push_back(trim(text.substr(pos, found - pos), ' '));
        pos = found + delimiter.size();
    }
    return fields;
}

std::string join(const std::vector<std::string>& items, std::string separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string trim(const std::string& s, char ch) {
    std::size_t first = s.find_first_not_of(ch);
    // A text that is empty or made only of ch gives an empty text.
    if (first == std::string::npos) return {};
    std::size_t last = s.find_last_not_of(ch);
    return s.substr(first, last - first + 1);
}

void createDirectories(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const bool absolute = !path.empty() && path.front() == '/';
    path = trim(path, '/') + "/";
    if (absolute) path.insert(path.begin(), '/');  // the root is the first component
    std::size_t sep = path.find('/');
    // Each search starts two past the last separator, so the first component is never created
    // alone. Trace "./Log/": sep 1, next '/' at 5, so only "./Log" is made; "/a/b/" creates "/a",
    // then "/a/b".
    while (sep != std::string::npos && sep + 2 <= path.size()) {
        sep = path.find('/', sep + 2);
        if (sep == std::string::npos) break;
        ::mkdir(path.substr(0, sep).c_str(), 0777);  // errors ignored: the folder then does not exist
    }
}

bool fileExists(std::string path) { return std::filesystem::exists(std::filesystem::path(path)); }

std::string getParentDir(std::string path) {
    std::size_t sep = path.find_last_of("\\/");
    // A separator at index 0 also gives empty, so "/x" has no parent rather than "/".
    if (sep == std::string::npos || sep == 0) return {};
    return path.substr(0, sep);
}

std::string wstringToString(const std::wstring& text) {
    std::string out;
    // Each wchar_t is taken as one code point. Example: U+00E9 gives 0xC3 0xA9; values above
    // 0x10FFFF become '?'.
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c == 0) break;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                out += '?';  // a lone surrogate has no UTF-8 form
                continue;
            }
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += '?';
        }
    }
    return out;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<unsigned char> hexStringToBytes(const std::string& text, std::string separator) {
    std::string norm;
    // Both branches end each field in one space: "0A1B" becomes "0A 1B ", and "0A, 1B" with ","
    // becomes "0A 1B ", since split trims the fields.
    if (separator.empty()) {
        for (std::size_t i = 0; i < text.size(); i += 2) {
            norm += text.substr(i, 2);
            norm += ' ';
        }
    } else {
        norm = join(split(text, separator), " ") + " ";
    }

    // Unsigned base-16 numbers, each after optional white space; reading stops at the first
    // place where no number starts.
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;
    for (;;) {
        while (pos < norm.size() && isBlank(norm[pos])) ++pos;
        if (pos >= norm.size() || hexDigit(norm[pos]) < 0) break;
        unsigned value = 0;
        while (pos < norm.size() && hexDigit(norm[pos]) >= 0) {
            // The value is capped at 0x100, so a long digit run cannot overflow and still fails
            // the 0xFF test.
            value = std::min(value * 16 + static_cast<unsigned>(hexDigit(norm[pos])), 0x100u);
            ++pos;
        }
        if (value > 0xFF) throw std::invalid_argument("Invalid hex value in string");
        bytes.push_back(static_cast<unsigned char>(value));
    }
    // Reading stopped at a character that is neither blank nor hex.
    if (pos < norm.size()) throw std::invalid_argument("Invalid hex string, contains non-hex characters");
    // Every well-formed byte adds three characters ("XX "), so any other length throws. Example:
    // "0A1" becomes "0A 1 ", five characters.
    if (norm.size() % 3 != 0) throw std::invalid_argument("Invalid hex string, length must be even");
    return bytes;
}

std::string midStr(std::string_view s, std::size_t pos, std::size_t count) {
    // Here std::string_view::substr would throw for pos beyond the end; this test returns an empty
    // text instead.
    if (pos >= s.size()) return {};
    return std::string(s.substr(pos, count));
}

std::string leftStr(std::string_view s, std::size_t count) { return std::string(s.substr(0, count)); }

std::string rightStr(std::string_view s, std::size_t count) {
    if (count >= s.size()) return std::string(s);
    return std::string(s.substr(s.size() - count));
}

std::size_t utf8CutLength(std::string_view s, std::size_t maxBytes) {
    // When the text fits there is nothing to cut; otherwise s[maxBytes] exists, and it is the
    // first byte dropped.
    if (s.size() <= maxBytes) return s.size();
    // Step back over at most three continuation bytes to the start of the character that the
    // cut would split; text that is not UTF-8 is cut at maxBytes.
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    std::size_t cut = maxBytes;
    while (cut > 0 && maxBytes - cut < 3 && continuation(cut)) --cut;
    return continuation(cut) ? maxBytes : cut;
}

std::string utf8Cut(std::string_view s, std::size_t maxBytes) {
    return std::string(s.substr(0, utf8CutLength(s, maxBytes)));
}

std::size_t utf8CopyTo(char* dst, std::size_t dstSize, std::string_view src) {
    if (dst == nullptr || dstSize == 0) return 0;
    // One byte of dst is kept back for the NUL.
    std::size_t n = utf8CutLength(src, dstSize - 1);
    std::copy_n(src.data(), n, dst);
    dst[n] = '\0';
    return n;
}
