// The host's network identity: host name, its IPv4 address and the hardware address of the first adapter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The host name. False when it cannot be read or needs `bufferSize` characters or more (a buffer of that size
// would not hold it with its terminating NUL).
bool hostName(std::string& name, size_t bufferSize);

// The first IPv4 address that `name` resolves to, as a host-order number (192.168.1.20 is 0xC0A80114).
bool resolveIPv4(const std::string& name, uint32_t& address);

// The hardware address of the first network adapter that has one and is not a loopback adapter.
bool firstAdapterMac(std::array<uint8_t, 6>& mac);

}  // namespace platform
