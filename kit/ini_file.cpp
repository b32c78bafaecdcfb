/*
 * Reads and writes typed values in one INI file through platform::profile, and holds free helpers
 * for the executable's path and for registry values. setFile must accept a path first: until then
 * every read returns its default and every write returns false. Each typed write formats its value
 * and goes through writeString, which, with create off, first probes whether the key exists. Most
 * typed reads fetch text through readString with the default turned into text, then parse it;
 * readLong and readDouble parse in the "C" locale.
 */
#include "kit/ini_file.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <locale>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/string_utils.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace profile = platform::profile;

namespace {

// Default text for the existence probe: when the read returns it unchanged, the key is taken as
// missing.
constexpr const char* kProbe = "!*&*none-value*&!*";
constexpr std::size_t kValueBuffer = 260;
constexpr std::size_t kListBuffer = 4096;

// Number texts are written and read in the "C" form whatever the user's locale says.
locale_t cLocale() {
    // Created once, on first use, and shared by every later parse.
    static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

bool IniFile::setFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Opening proves the path readable; a folder can also be opened, so fstat rules it out. No
    // descriptor is kept.
    bool isFile = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    if (!isFile) return false;
    m_path = path;
    return true;
}

bool IniFile::writeString(const std::string& section, const std::string& key, const std::string& value, bool create) {
    if (m_path.empty()) return false;
    if (!create && profile::getString(m_path, section, key, kProbe, kValueBuffer) == kProbe) return false;
    return profile::writeString(m_path, section, key, value);
}

bool IniFile::writeInt(const std::string& section, const std::string& key, int value, bool create) {
    return writeString(section, key, std::to_string(value), create);
}

bool IniFile::writeLong(const std::string& section, const std::string& key, long value, bool create) {
    return writeString(section, key, std::to_string(value), create);
}

bool IniFile::writeDouble(const std::string& section, const std::string& key, double value, bool create) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // The default stream precision gives six significant digits: 3.14159265 is written "3.14159"
    // and 1234567.0 "1.23457e+06"; the strtod_l in readDouble reads both forms.
    os << value;
    return writeString(section, key, os.str(), create);
}

bool IniFile::writeBool(const std::string& section, const std::string& key, bool value, bool create) {
    return writeString(section, key, value ? "True" : "False", create);
}

bool IniFile::writeStringList(const std::string& section, const std::string& key,
                              const std::vector<std::string>& value, bool create) {
    return writeString(section, key, join(value, ","), create);
}

std::string IniFile::readString(const std::string& section, const std::string& key, const std::string& def) {
    if (m_path.empty()) return def;
    return profile::getString(m_path, section, key, def, kValueBuffer);
}

bool IniFile::readBool(const std::string& section, const std::string& key, bool def) {
    std::string text = readString(section, key, def ? "True" : "False");
    // Only these three texts mean true, so "TRUE" or "yes" read as false; a missing key falls back
    // to the default's own text.
    return text == "True" || text == "true" || text == "1";
}

int IniFile::readInt(const std::string& section, const std::string& key, int def) {
    if (m_path.empty()) return def;
    return profile::getInt(m_path, section, key, def);
}

long IniFile::readLong(const std::string& section, const std::string& key, long def) {
    std::string text = readString(section, key, std::to_string(def));
    // A missing key yields the default's decimal text, which parses back to def; strtol stops at
    // the first non-digit, so "12abc" gives 12 and "abc" gives 0.
    return ::strtol_l(text.c_str(), nullptr, 10, cLocale());
}

double IniFile::readDouble(const std::string& section, const std::string& key, double def) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, def, std::chars_format::fixed, 6);  // "%f"
    std::string text = readString(section, key, std::string(buf, res.ptr));
    return ::strtod_l(text.c_str(), nullptr, cLocale());
}

std::vector<std::string> IniFile::readStringList(const std::string& section, const std::string& key,
                                                 const std::vector<std::string>& def) {
    if (m_path.empty()) return def;
    return split(profile::getString(m_path, section, key, join(def, ","), kListBuffer), ",");
}

std::map<std::string, std::string> IniFile::readSection(const std::string& section) {
    std::map<std::string, std::string> values;
    if (m_path.empty()) return values;
    // The whole section is read, however long it and its entries are: a cut entry would be
    // written back cut by the settings store.
    for (const std::string& entry : profile::getSection(m_path, section)) {
        std::vector<std::string> parts = split(entry, "=");
        if (parts.size() == 2) values[parts[0]] = parts[1];
    }
    return values;
}

std::string getModulePathWithExt(std::string ext) {
    std::string path = platform::executablePath();
    if (path.empty() || ext.empty()) return path;
    std::size_t slash = path.find_last_of('/');
    std::size_t dot = path.find_last_of('.');
    // The dot counts only when it lies after the last slash: "/opt/a.b/tool" has none, giving
    // "/opt/a.b/tool.ini" for "ini".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    return path + "." + ext;
}

bool regWriteValue(std::string root, std::string subkey, std::string name, uint32_t type, const uint8_t* data,
                   uint32_t size) {
    platform::RegRoot key = platform::regRootFromName(root).value_or(platform::RegRoot::LocalMachine);
    if (platform::regCreateKey(key, subkey) != platform::ERROR_SUCCESS) return false;
    return platform::regSetValue(key, subkey, name, type, data, size) == platform::ERROR_SUCCESS;
}

bool writeIgnoreHWSerNum(std::string vid, std::string pid) {
    const uint8_t one = 0x01;
    // The value name runs on without separators: vid "ABCD" and pid "1234" give
    // "IgnoreHWSerNumABCD1234", holding one byte 01.
    return regWriteValue("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Control\\usbflags",
                         "IgnoreHWSerNum" + vid + pid, platform::REG_BINARY, &one, 1);
}

bool setIgnoreHWSerNum(std::string vidpid) {
    if (vidpid.size() != 8) return false;
    return writeIgnoreHWSerNum(vidpid.substr(0, 4), vidpid.substr(4, 4));
}
