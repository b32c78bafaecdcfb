// The two layouts in which a ROM boot loader takes an RSA public key (inject-key commands 0x14 and 0x12).
// Both carry a 2048-bit key: the first 256 bytes of the key's modulus and the 8 least significant bytes of its
// exponent, most significant first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocols/rsa_key.h"

// Key length in bits that the key blocks hold.
constexpr uint32_t kMhKeyBits = 2048;

// Layout of command 0x14 (MH1902S, MH1902T, MH1913B): modulus, exponent, 6 class bytes, 16 zero bytes,
// SHA-256 of bytes 0-263 (or zero), 16 zero bytes.
struct RsaKeyBlockA {
    static constexpr size_t kSize = 334;
    static constexpr std::array<uint8_t, 6> kClass1902S = {0x35, 0x25, 0x25, 0x00, 0xFF, 0x08};
    static constexpr std::array<uint8_t, 6> kClassOther = {0x00, 0x00, 0x00, 0x00, 0x00, 0x08};

    std::array<uint8_t, kSize> bytes{};

    // The block of a 2048-bit key with these class bytes; the digest field stays zero without withDigest.
    static RsaKeyBlockA Build(const RsaPublicKey& key, const std::array<uint8_t, 6>& classBytes, bool withDigest);
};

// Layout of command 0x12 (MH1903S, MH1903 over a COM port or a USB disk, MH2101): 16 header bytes, u32 100,
// u32 0, exponent, modulus, u32 0x55550000, 32 zero bytes.
struct RsaKeyBlockB {
    static constexpr size_t kSize = 324;

    std::array<uint8_t, kSize> bytes{};

    static RsaKeyBlockB Build(const RsaPublicKey& key);
};

// Whether a key fits the key blocks: exactly kMhKeyBits bits.
inline bool MhKeyUsable(const RsaPublicKey& key) { return key.bits == kMhKeyBits; }
