/*
 * Builds a test BootInfo whose zero-filled kBootImageSize buffer gets its first `length` bytes
 * (never more than the buffer holds) from a generator, a parameter block counting up from 1, and
 * the 1903 and signed flags.
 */
#include "tests/sim/boot_image.h"

#include <memory>
#include <random>

namespace sim {

BootInfo Mh1903BootImage(uint32_t address, uint32_t length, bool isSigned)
{
    BootInfo boot;
    boot.address = address;
    boot.length = length;
    auto image = std::shared_ptr<uint8_t[]>(new uint8_t[kBootImageSize]());
    // Seeding with the length makes the bytes the same on every run for a given length, so a test
    // can rebuild them to compare.
    std::mt19937 rng(length);
    for (uint32_t i = 0; i < length && i < kBootImageSize; ++i)
        image[i] = static_cast<uint8_t>(rng());
    boot.image = image;
    for (size_t i = 0; i < boot.param.size(); ++i)
        boot.param[i] = static_cast<uint8_t>(i + 1);
    boot.flags[BOOT_FLAG_1903] = 1;
    boot.isSigned = isSigned;
    boot.flags[BOOT_FLAG_SIGNED] = isSigned;
    return boot;
}

} // namespace sim
