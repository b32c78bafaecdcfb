// A file-backed registry: the stand-in for RegCreateKey / RegSetValueEx / RegQueryValueEx /
// RegDeleteValue.
//
// The store is the INI file "registry.ini" in the state folder (platform::stateDirectory(),
// POS_VKR_STATE, default /var/lib/pos_vkr), read and written through platform/profile. A key is
// a section named "<root name>\<sub key>", e.g.
// "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\usbflags"; names of keys and values are
// compared without regard to case, as in the Windows registry. A value is one entry of its section, written the way regedit exports it:
//   REG_SZ       name="sz:text"   (a backslash, CR and LF in the text as \\, \r, \n)
//   REG_DWORD    name=dword:0000000a
//   REG_BINARY   name=hex:01,02,ff
//   other types  name=hex(N):..   (N the type number in hex)
// Writes fail (ERROR_ACCESS_DENIED) when the store cannot be written, as writes under
// HKEY_LOCAL_MACHINE fail on Windows without administrator rights. The state folder is created
// by the first write when it is missing.
//
// The functions return a Windows error number: ERROR_SUCCESS (0) on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Value types (winnt.h numbers).
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

// Results (winerror.h numbers).
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_DATA = 13;
constexpr long ERROR_INVALID_PARAMETER = 87;

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
// "HKEY_CURRENT_CONFIG" (exact, case-sensitive); nullopt for any other text.
std::optional<RegRoot> regRootFromName(const std::string& name);
const char* regRootName(RegRoot root);

struct RegValue {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;  // REG_SZ: the text's bytes and one terminating NUL

    // REG_SZ / REG_EXPAND_SZ text up to the first NUL; nullopt for other types.
    std::optional<std::string> text() const;
    // REG_DWORD (4 bytes, little-endian); nullopt for other types or sizes.
    std::optional<uint32_t> dword() const;
};

// Path of the store file: stateDirectory() + "/registry.ini".
std::string registryStorePath();

// RegCreateKey: creates the key (and its section in the store) or opens it when it exists.
long regCreateKey(RegRoot root, const std::string& subKey);
// True when the key exists in the store.
bool regKeyExists(RegRoot root, const std::string& subKey);
// RegSetValueEx: creates the key when needed and sets the value. REG_SZ data is taken up to its
// first NUL; REG_DWORD needs exactly 4 bytes.
long regSetValue(RegRoot root, const std::string& subKey, const std::string& name, uint32_t type,
                 const void* data, std::size_t size);
long regSetString(RegRoot root, const std::string& subKey, const std::string& name,
                  const std::string& text);
long regSetDword(RegRoot root, const std::string& subKey, const std::string& name, uint32_t value);
// RegQueryValueEx: ERROR_FILE_NOT_FOUND when the key or the value is missing,
// ERROR_INVALID_DATA when the stored text cannot be read as a value.
long regQueryValue(RegRoot root, const std::string& subKey, const std::string& name, RegValue& out);
// RegDeleteValue: ERROR_FILE_NOT_FOUND when the value is missing.
long regDeleteValue(RegRoot root, const std::string& subKey, const std::string& name);
// The names of the key's values in store order (empty when the key is missing).
std::vector<std::string> regValueNames(RegRoot root, const std::string& subKey);

}  // namespace platform
