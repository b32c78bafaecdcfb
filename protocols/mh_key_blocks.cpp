/*
 * Fills the two key-block layouts from a loaded key. Both copy the first 256 modulus bytes and the
 * last 8 bytes of the 256-byte exponent field. Neither checks key.bits, so MhKeyUsable decides
 * beforehand whether these offsets fit the key.
 */
#include "protocols/mh_key_blocks.h"

#include <algorithm>

#include "protocols/mh_frame.h"
#include "protocols/sha256.h"

namespace {

// The 256 modulus bytes and the 8 exponent bytes that end at byte 256 of a 2048-bit key.
constexpr size_t kModulusLen = kMhKeyBits / 8;
constexpr size_t kExponentLen = 8;


}  // namespace

RsaKeyBlockA RsaKeyBlockA::Build(const RsaPublicKey& key, const std::array<uint8_t, 6>& classBytes,
                                 bool withDigest) {
    RsaKeyBlockA block;
    uint8_t* b = block.bytes.data();
    std::copy_n(key.modulus.begin(), kModulusLen, b);
    // The exponent is right-aligned within its first 256 bytes, so bytes 248-255 hold its 8 least
    // significant bytes, which land at 256-263.
    std::copy_n(key.exponent.begin() + (kModulusLen - kExponentLen), kExponentLen, b + 256);
    std::copy(classBytes.begin(), classBytes.end(), b + 264);
    // Bytes 270-285 and every byte from 318 on stay zero from the value-initialized array, and the
    // 32-byte digest fills bytes 286-317.
    if (withDigest) {
        sha256_context ctx;
        sha256_starts(&ctx);
        sha256_update(&ctx, b, 264);
        sha256_finish(&ctx, b + 286);
    }
    return block;
}

RsaKeyBlockB RsaKeyBlockB::Build(const RsaPublicKey& key) {
    RsaKeyBlockB block;
    uint8_t* b = block.bytes.data();
    MhPutLe32(b + 0, 0x80808010);
    MhPutLe32(b + 4, 0x36DB8EAD);
    MhPutLe32(b + 8, 0x08081920);
    MhPutLe32(b + 12, 0x02000000);
    MhPutLe32(b + 16, 100);
    MhPutLe32(b + 20, 0);
    std::copy_n(key.exponent.begin() + (kModulusLen - kExponentLen), kExponentLen, b + 24);
    // The exponent takes bytes 24-31 and the modulus 256 bytes from 32, which ends at 287, right
    // before the trailing word at 288.
    std::copy_n(key.modulus.begin(), kModulusLen, b + 32);
    MhPutLe32(b + 288, 0x55550000);
    return block;
}
