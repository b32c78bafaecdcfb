#include "kit/string_utils.h"
std::vector<std::string> split(std::string, std::string) { return {}; }
std::string join(const std::vector<std::string>&, std::string) { return {}; }
std::string trim(const std::string& s, char) { return s; }
void createDirectories(std::string) {}
bool fileExists(std::string) { return false; }
std::string getParentDir(std::string) { return {}; }
std::string wstringToString(const std::wstring&) { return {}; }
std::vector<unsigned char> hexStringToBytes(const std::string&, std::string) { return {}; }
std::string midStr(std::string_view, std::size_t, std::size_t) { return {}; }
std::string leftStr(std::string_view, std::size_t) { return {}; }
std::string rightStr(std::string_view, std::size_t) { return {}; }
std::size_t utf8CutLength(std::string_view, std::size_t) { return 0; }
std::string utf8Cut(std::string_view, std::size_t) { return {}; }
std::size_t utf8CopyTo(char*, std::size_t, std::string_view) { return 0; }
