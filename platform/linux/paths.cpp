#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The text of a symbolic link, read whole (the buffer grows until the text fits).
std::string readLinkWhole(const char* link) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(link, buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string executablePath() { return readLinkWhole("/proc/self/exe"); }

std::string currentDirectory() {
    std::vector<char> buf(256);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
}

int lastError() { return errno; }

std::string errorText(int code) {
    // strerrordesc_np says whether the number is known at all; strerror_r (GNU form) gives the
    // text in the user's language.
    if (::strerrordesc_np(code) == nullptr) return {};
    char buf[256];
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::string stateDirectory() { return envOr("POS_VKR_STATE", "/var/lib/pos_vkr"); }

std::string sysRoot() { return envOr("POS_VKR_SYSROOT", "/"); }

}  // namespace platform
