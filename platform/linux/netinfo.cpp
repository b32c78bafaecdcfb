/*
 * Wraps three system queries: the host name, checked against a caller's buffer size; the first
 * IPv4 address a name resolves to, in host byte order; and the hardware address of the first
 * non-loopback interface with a nonzero six-byte address.
 */
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {

bool hostName(std::string& name, size_t bufferSize) {
    if (bufferSize == 0)
        return false;
    std::vector<char> buf(bufferSize + 1, '\0');
    // Ask with one character more than the caller's buffer: a name that fills it did not fit.
    if (::gethostname(buf.data(), buf.size()) != 0)
        return false;
    // A truncated name may lack a terminator, so the extra byte is forced to zero.
    buf.back() = '\0';
    const size_t len = std::strlen(buf.data());
    // Rejects an empty name and one leaving no room for a terminator: with bufferSize 8, at most 7
    // characters pass.
    if (len == 0 || len >= bufferSize)
        return false;
    name.assign(buf.data(), len);
    return true;
}

bool resolveIPv4(const std::string& name, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    for (const addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            found = true;
        }
    }
    ::freeaddrinfo(result);
    return found;
}

bool firstAdapterMac(std::array<uint8_t, 6>& mac) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        // Only AF_PACKET entries carry link-layer addresses; loopback is skipped.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != 6)
            continue;
        static const uint8_t kZero[6] = {};
        if (std::memcmp(ll->sll_addr, kZero, 6) == 0)
            continue;
        std::memcpy(mac.data(), ll->sll_addr, 6);
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace platform
