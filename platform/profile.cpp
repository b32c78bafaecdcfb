#include "platform/profile.h"
namespace platform::profile {
std::string getString(const std::string&, const std::string&, const std::string&, const std::string& def, std::size_t) { return def; }
int getInt(const std::string&, const std::string&, const std::string&, int def) { return def; }
std::vector<std::string> getSection(const std::string&, const std::string&) { return {}; }
std::vector<std::string> getSectionNames(const std::string&) { return {}; }
bool hasKey(const std::string&, const std::string&, const std::string&) { return false; }
bool writeString(const std::string&, const std::string&, const std::string&, const std::string&) { return false; }
bool deleteKey(const std::string&, const std::string&, const std::string&) { return false; }
}  // namespace platform::profile
