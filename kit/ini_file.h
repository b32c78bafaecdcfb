// Typed values in one INI file (through platform/profile, Windows private-profile semantics),
// the settings file's name, and the registry helpers that tell the COM-port numbering to ignore
// the USB serial number of one vendor/product ID.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IniFile {
public:
    // Takes path only when that file can be opened for reading; a refused path keeps the old one.
    bool setFile(const std::string& path);

    // Without create, writes only when the key exists. Returns whether the value was written.
    bool writeString(const std::string& section, const std::string& key, const std::string& value, bool create);
    bool writeInt(const std::string& section, const std::string& key, int value, bool create);
    bool writeLong(const std::string& section, const std::string& key, long value, bool create);
    bool writeDouble(const std::string& section, const std::string& key, double value, bool create);
    bool writeBool(const std::string& section, const std::string& key, bool value, bool create);
    bool writeStringList(const std::string& section, const std::string& key,
                         const std::vector<std::string>& value, bool create);

    // Values are cut to 259 bytes (lists to 4095), never inside a UTF-8 character.
    std::string readString(const std::string& section, const std::string& key, const std::string& def);
    bool readBool(const std::string& section, const std::string& key, bool def);
    int readInt(const std::string& section, const std::string& key, int def);
    long readLong(const std::string& section, const std::string& key, long def);
    double readDouble(const std::string& section, const std::string& key, double def);
    std::vector<std::string> readStringList(const std::string& section, const std::string& key,
                                            const std::vector<std::string>& def);
    // Entries "key=value" of the section (blanks trimmed; entries without '=' or with a second
    // '=' dropped; the last of equal keys wins; keys case-sensitive).
    std::map<std::string, std::string> readSection(const std::string& section);

private:
    std::string m_path;
};

// The executable's path with its extension replaced by ext ("/opt/pos/POS_VKR" + "ini" gives
// "/opt/pos/POS_VKR.ini"; a '.' in a folder name does not count). Empty ext: the path unchanged.
// Empty when the path cannot be read.
std::string getModulePathWithExt(std::string ext);

// Sets one registry value under the root key named root ("HKEY_LOCAL_MACHINE", ...; any other
// text selects HKEY_LOCAL_MACHINE). False when the key cannot be created or the value not set.
bool regWriteValue(std::string root, std::string subkey, std::string name, uint32_t type,
                   const uint8_t* data, uint32_t size);
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\usbflags\IgnoreHWSerNum<vid><pid> = REG_BINARY 01.
bool writeIgnoreHWSerNum(std::string vid, std::string pid);
// writeIgnoreHWSerNum(first 4, next 4) for a text of exactly 8 characters; false otherwise.
bool setIgnoreHWSerNum(std::string vidpid);
