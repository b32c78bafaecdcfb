// A boot item of the kind the station hands to a ROM-boot downloader, filled with bytes the tests can check for.
#pragma once

#include <cstdint>

#include "protocols/fw_loader.h"

namespace sim {

// An MH1903 boot image of `length` pseudo-random bytes (the same bytes for the same length) at `address`; the
// parameter block holds 1, 2, 3, ...; signed or not as asked.
BootInfo Mh1903BootImage(uint32_t address, uint32_t length, bool isSigned = false);

} // namespace sim
