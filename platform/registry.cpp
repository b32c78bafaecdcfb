/*
 * Maps a Windows-style registry onto one INI store file. Each key is a section "<root name>\<sub
 * key>" and each value is one entry whose text carries both the type and the data. Writers first
 * check the section and entry names, then call storeWritable (which also creates the state
 * folder), encode the value and call a profile write function. Readers check the names, confirm
 * the entry with hasKey, fetch its whole text and decode it. The store file is the only state
 * these functions share.
 */
#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/profile.h"

namespace platform {

namespace {

// The order matches the RegRoot enumerators, so index i converts directly to
// static_cast<RegRoot>(i) in both directions.
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                      "HKEY_CURRENT_CONFIG"};

// The store section of a key, or empty when the sub key cannot be a section name.
std::string sectionOf(RegRoot root, const std::string& subKey) {
    // Leading and trailing backslashes are dropped: "\SOFTWARE\App\" under CurrentUser gives
    // "HKEY_CURRENT_USER\SOFTWARE\App". An empty sub key, or one made only of backslashes, leaves
    // b at npos and gives the root name alone.
    std::size_t b = subKey.find_first_not_of('\\');
    std::size_t e = subKey.find_last_not_of('\\');
    std::string section = regRootName(root);
    if (b != std::string::npos) section += "\\" + subKey.substr(b, e - b + 1);
    // The explicit length of 4 keeps the NUL in the search set. A ']' or a line end would break
    // the section header, so such keys give empty text, which every caller treats as an invalid or
    // missing key.
    if (section.find_first_of(std::string("]\r\n\0", 4)) != std::string::npos) return {};
    return section;
}

// The store entry name of a value ("@" for the default value), or empty when the name cannot
// be an entry name.
std::string entryOf(const std::string& name) {
    // The default value is stored under the entry name "@". A literal "@" is refused below, so it
    // cannot be mistaken for the default value.
    if (name.empty()) return "@";
    if (name.find_first_of(std::string("=\r\n\0", 4)) != std::string::npos) return {};
    // Names with leading or trailing blanks are refused because profile trims names on read, so "a
    // " would come back as "a".
    if (name.front() == '[' || name.front() == ';' || name.front() == ' ' || name.front() == '\t' ||
        name.back() == ' ' || name.back() == '\t' || name == "@")
        return {};
    return name;
}

// Creates the state folder chain when it is missing; whether the store can be written.
bool storeWritable() {
    std::string dir = stateDirectory();
    // Calls mkdir on each prefix that ends before a '/' and on the full path, ignoring errors such
    // as EEXIST; the stat test below decides. For "/var/lib/pos_vkr" it tries "/var", "/var/lib"
    // and then the full path.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), 0755);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK) != 0) return false;
    std::string file = registryStorePath();
    // The store counts as writable when the file does not exist yet (a write will create it) or
    // when it exists and is writable.
    return ::access(file.c_str(), F_OK) != 0 || ::access(file.c_str(), W_OK) == 0;
}

// Escapes only backslash, CR and LF. Quotes stay as they are, because encode wraps the text in one
// pair of double quotes, which profile strips on read.
std::string escapeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Undoes escapeText. A lone trailing backslash or an unknown escape fails, and regQueryValue then
// reports ERROR_INVALID_DATA.
bool unescapeText(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        if (in[i] == '\\') out += '\\';
        else if (in[i] == 'r') out += '\r';
        else if (in[i] == 'n') out += '\n';
        else return false;
    }
    return true;
}

std::string hexList(const uint8_t* data, std::size_t size) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < size; ++i) {
        // A 4-byte buffer holds ",ff" plus its NUL. For example, bytes {1, 2, 255} give
        // "01,02,ff".
        std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", data[i]);
        out += buf;
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each byte needs exactly two hex digits, with commas between bytes and no trailing comma. Empty
// text gives empty data, which is how a zero-length value reads back.
bool parseHexList(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.empty()) return true;
    std::size_t i = 0;
    for (;;) {
        if (i + 2 > text.size() || hexDigit(text[i]) < 0 || hexDigit(text[i + 1]) < 0) return false;
        out.push_back(static_cast<uint8_t>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
        i += 2;
        if (i == text.size()) return true;
        if (text[i] != ',') return false;
        ++i;
    }
}

bool parseHexNumber(const std::string& text, uint32_t& out) {
    // A limit of 8 digits keeps the result within 32 bits, so the accumulation cannot overflow.
    if (text.empty() || text.size() > 8) return false;
    out = 0;
    for (char c : text) {
        if (hexDigit(c) < 0) return false;
        out = out * 16 + static_cast<uint32_t>(hexDigit(c));
    }
    return true;
}

// The stored text of a value.
std::string encode(uint32_t type, const uint8_t* data, std::size_t size) {
    if (type == REG_SZ) {
        std::string text(reinterpret_cast<const char*>(data), size);
        // Cuts the text at its first NUL, which drops the terminator that regSetString includes in
        // size.
        text = text.substr(0, text.find('\0'));
        // The quotes keep leading and trailing blanks of the text, which profile would otherwise
        // trim.
        return "\"sz:" + escapeText(text) + "\"";
    }
    if (type == REG_DWORD) {
        // Reading 4 bytes is sound because regSetValue refuses REG_DWORD data of any other size.
        // The bytes are taken little-endian: {0x0a, 0, 0, 0} gives "dword:0000000a".
        uint32_t v = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", v);
        return buf;
    }
    if (type == REG_BINARY) return "hex:" + hexList(data, size);
    // Every other type is stored as raw bytes under its number. For example, REG_EXPAND_SZ becomes
    // "hex(2):..." and REG_MULTI_SZ becomes "hex(7):...".
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", type);
    return buf + hexList(data, size);
}

bool decode(const std::string& stored, RegValue& out) {
    out = RegValue{};
    if (stored.rfind("sz:", 0) == 0) {
        std::string text;
        if (!unescapeText(stored.substr(3), text)) return false;
        out.type = REG_SZ;
        out.data.assign(text.begin(), text.end());
        // Adds back the terminating NUL so the data matches what regSetString stored and text()
        // works on it.
        out.data.push_back(0);
        return true;
    }
    if (stored.rfind("dword:", 0) == 0) {
        uint32_t v = 0;
        if (!parseHexNumber(stored.substr(6), v)) return false;
        out.type = REG_DWORD;
        out.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
        return true;
    }
    if (stored.rfind("hex:", 0) == 0) {
        out.type = REG_BINARY;
        return parseHexList(stored.substr(4), out.data);
    }
    if (stored.rfind("hex(", 0) == 0) {
        std::size_t close = stored.find("):");
        // The type number is the text between "hex(" and "):". For example, "hex(7):00" gives type
        // 7 and data {0}.
        if (close == std::string::npos || !parseHexNumber(stored.substr(4, close - 4), out.type)) return false;
        return parseHexList(stored.substr(close + 2), out.data);
    }
    return false;
}

}  // namespace

std::optional<RegRoot> regRootFromName(const std::string& name) {
    for (std::size_t i = 0; i < std::size(kRootNames); ++i)
        if (name == kRootNames[i]) return static_cast<RegRoot>(i);
    return std::nullopt;
}

const char* regRootName(RegRoot root) {
    auto i = static_cast<std::size_t>(root);
    return i < std::size(kRootNames) ? kRootNames[i] : kRootNames[2];
}

std::optional<std::string> RegValue::text() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::string s(data.begin(), data.end());
    return s.substr(0, s.find('\0'));
}

std::optional<uint32_t> RegValue::dword() const {
    if (type != REG_DWORD || data.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string registryStorePath() { return stateDirectory() + "/registry.ini"; }

long regCreateKey(RegRoot root, const std::string& subKey) {
    std::string section = sectionOf(root, subKey);
    if (section.empty()) return ERROR_INVALID_PARAMETER;
    if (!storeWritable()) return ERROR_ACCESS_DENIED;
    // createSection also returns true when the section already exists, so opening an existing key
    // succeeds as well.
    return profile::createSection(registryStorePath(), section) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool regKeyExists(RegRoot root, const std::string& subKey) {
    std::string section = sectionOf(root, subKey);
    if (section.empty()) return false;
    // strcasecmp matches the case-insensitive comparison of section names in profile.
    for (const std::string& name : profile::getSectionNames(registryStorePath()))
        if (::strcasecmp(name.c_str(), section.c_str()) == 0) return true;
    return false;
}

long regSetValue(RegRoot root, const std::string& subKey, const std::string& name, uint32_t type,
                 const void* data, std::size_t size) {
    std::string section = sectionOf(root, subKey);
    std::string entry = entryOf(name);
    // The 4-byte rule for REG_DWORD keeps encode from reading past the data. A null pointer is
    // allowed only with size 0.
    if (section.empty() || entry.empty() || (size > 0 && data == nullptr) || (type == REG_DWORD && size != 4))
        return ERROR_INVALID_PARAMETER;
    if (!storeWritable()) return ERROR_ACCESS_DENIED;
    std::string stored = encode(type, static_cast<const uint8_t*>(data), size);
    return profile::writeString(registryStorePath(), section, entry, stored) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

long regSetString(RegRoot root, const std::string& subKey, const std::string& name, const std::string& text) {
    // The size includes the NUL. Because encode cuts at the first NUL, a text with an embedded NUL
    // is stored only up to that NUL.
    return regSetValue(root, subKey, name, REG_SZ, text.c_str(), text.size() + 1);
}

long regSetDword(RegRoot root, const std::string& subKey, const std::string& name, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return regSetValue(root, subKey, name, REG_DWORD, bytes, sizeof bytes);
}

long regQueryValue(RegRoot root, const std::string& subKey, const std::string& name, RegValue& out) {
    std::string section = sectionOf(root, subKey);
    std::string entry = entryOf(name);
    if (section.empty() || entry.empty()) return ERROR_FILE_NOT_FOUND;
    const std::string file = registryStorePath();
    // Without this probe, a missing entry would come back as the default "" and fail decode with
    // ERROR_INVALID_DATA instead of giving ERROR_FILE_NOT_FOUND.
    if (!profile::hasKey(file, section, entry)) return ERROR_FILE_NOT_FOUND;
    // A size of static_cast<size_t>(-1) means the value is never cut.
    std::string stored = profile::getString(file, section, entry, "", static_cast<std::size_t>(-1));
    return decode(stored, out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

long regDeleteValue(RegRoot root, const std::string& subKey, const std::string& name) {
    std::string section = sectionOf(root, subKey);
    std::string entry = entryOf(name);
    if (section.empty() || entry.empty()) return ERROR_FILE_NOT_FOUND;
    const std::string file = registryStorePath();
    if (!profile::hasKey(file, section, entry)) return ERROR_FILE_NOT_FOUND;
    // The writability check comes after the existence check, so a missing value gives
    // ERROR_FILE_NOT_FOUND even on a read-only store.
    if (!storeWritable()) return ERROR_ACCESS_DENIED;
    return profile::deleteKey(file, section, entry) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::vector<std::string> regValueNames(RegRoot root, const std::string& subKey) {
    std::vector<std::string> names;
    std::string section = sectionOf(root, subKey);
    if (section.empty()) return names;
    for (const std::string& entry : profile::getSection(registryStorePath(), section)) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string n = entry.substr(0, eq);
        // Entries without '=' were skipped above. The stored "@" is reported as the empty name,
        // the same name that entryOf maps to "@".
        names.push_back(n == "@" ? std::string() : n);
    }
    return names;
}

}  // namespace platform
