#include "platform/registry.h"
namespace platform {
std::optional<RegRoot> regRootFromName(const std::string&) { return std::nullopt; }
const char* regRootName(RegRoot) { return ""; }
std::optional<std::string> RegValue::text() const { return std::nullopt; }
std::optional<uint32_t> RegValue::dword() const { return std::nullopt; }
std::string registryStorePath() { return {}; }
long regCreateKey(RegRoot, const std::string&) { return ERROR_ACCESS_DENIED; }
bool regKeyExists(RegRoot, const std::string&) { return false; }
long regSetValue(RegRoot, const std::string&, const std::string&, uint32_t, const void*, std::size_t) { return ERROR_ACCESS_DENIED; }
long regSetString(RegRoot, const std::string&, const std::string&, const std::string&) { return ERROR_ACCESS_DENIED; }
long regSetDword(RegRoot, const std::string&, const std::string&, uint32_t) { return ERROR_ACCESS_DENIED; }
long regQueryValue(RegRoot, const std::string&, const std::string&, RegValue&) { return ERROR_FILE_NOT_FOUND; }
long regDeleteValue(RegRoot, const std::string&, const std::string&) { return ERROR_FILE_NOT_FOUND; }
std::vector<std::string> regValueNames(RegRoot, const std::string&) { return {}; }
}  // namespace platform
