#include "platform/paths.h"
namespace platform {
std::string executablePath() { return {}; }
std::string currentDirectory() { return {}; }
int lastError() { return 0; }
std::string errorText(int) { return {}; }
std::string stateDirectory() { return "/var/lib/pos_vkr"; }
std::string sysRoot() { return "/"; }
}  // namespace platform
