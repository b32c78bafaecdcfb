// RSA key config files: LoadRSA, and the hex-byte parser on the raw input.
#include <algorithm>
#include <string_view>

#include "protocols/rsa_key.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput("key.txt", data, size);

    RsaPublicKey key;
    key.bits = 12345;
    key.modulus.fill(0x11);
    key.exponent.fill(0x22);
    const RsaPublicKey before = key;
    if (LoadRSA(path, key)) {
        FUZZ_CHECK(g_bRsaLoaded == 1);
        FUZZ_CHECK(key.bits <= 4096);
    } else {
        FUZZ_CHECK(g_bRsaLoaded == 0);
        FUZZ_CHECK(key.bits == before.bits && key.modulus == before.modulus && key.exponent == before.exponent);
    }

    // Never more bytes than the room given, and never more than half the characters rounded up.
    uint8_t bytes[64];
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int count = ParseHexBytes(text, bytes, sizeof bytes);
    FUZZ_CHECK(count >= -1 && count <= int(sizeof bytes));
    FUZZ_CHECK(count <= int((size + 1) / 2));
    return 0;
}
