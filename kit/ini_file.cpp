#include "kit/ini_file.h"
bool IniFile::setFile(const std::string&) { return false; }
bool IniFile::writeString(const std::string&, const std::string&, const std::string&, bool) { return false; }
bool IniFile::writeInt(const std::string&, const std::string&, int, bool) { return false; }
bool IniFile::writeLong(const std::string&, const std::string&, long, bool) { return false; }
bool IniFile::writeDouble(const std::string&, const std::string&, double, bool) { return false; }
bool IniFile::writeBool(const std::string&, const std::string&, bool, bool) { return false; }
bool IniFile::writeStringList(const std::string&, const std::string&, const std::vector<std::string>&, bool) { return false; }
std::string IniFile::readString(const std::string&, const std::string&, const std::string& def) { return def; }
bool IniFile::readBool(const std::string&, const std::string&, bool def) { return def; }
int IniFile::readInt(const std::string&, const std::string&, int def) { return def; }
long IniFile::readLong(const std::string&, const std::string&, long def) { return def; }
double IniFile::readDouble(const std::string&, const std::string&, double def) { return def; }
std::vector<std::string> IniFile::readStringList(const std::string&, const std::string&, const std::vector<std::string>& def) { return def; }
std::map<std::string, std::string> IniFile::readSection(const std::string&) { return {}; }
std::string getModulePathWithExt(std::string) { return {}; }
bool regWriteValue(std::string, std::string, std::string, uint32_t, const uint8_t*, uint32_t) { return false; }
bool writeIgnoreHWSerNum(std::string, std::string) { return false; }
bool setIgnoreHWSerNum(std::string) { return false; }
