// String and file helpers on narrow (UTF-8) strings. Stateless; any thread may call them.
// Paths: '\' and '/' both separate folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Fields between delimiters, each trimmed of spaces; empty fields kept. An empty text gives no
// field, an empty delimiter the text as the only field.
std::vector<std::string> split(std::string text, std::string delimiter);
// Items with the separator between each two.
std::string join(const std::vector<std::string>& items, std::string separator);
// s without leading and trailing ch.
std::string trim(const std::string& s, char ch);
// Creates the folder chain of path, from its second component on ("./Log/" creates ./Log,
// "/a/b" creates /a then /a/b). Errors are ignored.
void createDirectories(std::string path);
// Whether an entry of any kind exists at path. Throws std::filesystem::filesystem_error for
// failures other than "not found" (e.g. no search right on a parent folder).
bool fileExists(std::string path);
// Text in front of the last separator ('\', else '/'); empty when there is none or it is first.
std::string getParentDir(std::string path);
// The text as UTF-8, ending at the first NUL.
std::string wstringToString(const std::wstring& text);
// Hex text to bytes ("0A1B" with an empty separator, "0A, 1B" with ","). Throws
// std::invalid_argument "Invalid hex value in string", "Invalid hex string, contains non-hex
// characters" or "Invalid hex string, length must be even".
std::vector<unsigned char> hexStringToBytes(const std::string& text, std::string separator);

// Substrings that clamp like CString::Mid / Left / Right: positions and counts past the end
// give what there is (possibly an empty text), never an exception.
std::string midStr(std::string_view s, std::size_t pos, std::size_t count = std::string_view::npos);
std::string leftStr(std::string_view s, std::size_t count);
std::string rightStr(std::string_view s, std::size_t count);

// The length (<= maxBytes) of the longest prefix of s that ends on a UTF-8 character boundary.
std::size_t utf8CutLength(std::string_view s, std::size_t maxBytes);
// s cut to at most maxBytes bytes, never inside a UTF-8 character.
std::string utf8Cut(std::string_view s, std::size_t maxBytes);
// Copies src into the fixed buffer dst of dstSize bytes: at most dstSize - 1 bytes, cut at a
// character boundary, NUL-terminated (nothing happens when dstSize is 0). Returns bytes copied.
std::size_t utf8CopyTo(char* dst, std::size_t dstSize, std::string_view src);
