/*
 * Computes SHA-256 over a caller-owned context, taking the message in pieces. sha256_starts clears
 * the byte count and loads the chaining values. sha256_update packs input into 64-byte blocks and
 * hands each full block to sha256_process. sha256_finish feeds the padding and the bit length back
 * through sha256_update, then writes the state out big-endian. Calls must go starts, any number of
 * updates, then finish; total[0] & 0x3F always tells how many bytes of the buffer hold input not
 * yet processed.
 */
#include "protocols/sha256.h"

#include <cstring>

namespace {

// Per-round constants: round i of sha256_process adds kRound[i] into its first temporary.
constexpr uint32_t kRound[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

// Rotates right by n; every call uses a fixed count from 2 to 25, so the left shift by 32 - n
// never reaches 32.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes most significant first: 12 34 56 78 gives 0x12345678.
uint32_t loadBigEndian(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Inverse of loadBigEndian; used for the length field and the digest.
void storeBigEndian(uint32_t v, uint8_t* p)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

// Resets the 64-bit byte count and loads the chaining values every message starts from.
void sha256_starts(sha256_context* ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x6A09E667;
    ctx->state[1] = 0xBB67AE85;
    ctx->state[2] = 0x3C6EF372;
    ctx->state[3] = 0xA54FF53A;
    ctx->state[4] = 0x510E527F;
    ctx->state[5] = 0x9B05688C;
    ctx->state[6] = 0x1F83D9AB;
    ctx->state[7] = 0x5BE0CD19;
}

// Expands the 16 input words to 64, runs 64 rounds on working copies of the state, then adds them
// back; all additions wrap modulo 2^32 through unsigned arithmetic.
void sha256_process(sha256_context* ctx, const uint8_t data[64])
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = loadBigEndian(data + 4 * i);
    // Each later word mixes four earlier ones, so words 0..15 must be loaded first.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the rounds' output to the prior state chains this block to all earlier ones.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void sha256_update(sha256_context* ctx, const uint8_t* input, uint32_t length)
{
    if (length == 0)
        return;

    // left is how many bytes already wait in the buffer; e.g. a total of 70 gives left 6 and fill
    // 58.
    uint32_t left = ctx->total[0] & 0x3F;
    const uint32_t fill = 64 - left;

    // The byte count spans two words: the low word wrapping shows as it ending below the amount
    // just added, which carries one into the high word.
    ctx->total[0] += length;
    if (ctx->total[0] < length)
        ctx->total[1]++;

    // A partly filled buffer is completed and processed first, so blocks stay in message order.
    if (left != 0 && length >= fill) {
        std::memcpy(ctx->buffer + left, input, fill);
        sha256_process(ctx, ctx->buffer);
        input += fill;
        length -= fill;
        left = 0;
    }
    // Whole blocks are processed straight from the caller's input without copying.
    while (length >= 64) {
        sha256_process(ctx, input);
        input += 64;
        length -= 64;
    }
    // The remainder, under 64 bytes, goes after what the buffer holds; left is 0 here if the
    // buffer was just emptied.
    if (length > 0)
        std::memcpy(ctx->buffer + left, input, length);
}

void sha256_finish(sha256_context* ctx, uint8_t output[32])
{
    static const uint8_t kPadding[64] = {0x80};

    // Bit length = bytes * 8 as a 64-bit value: the top three bits of the low word shift into the
    // high word.
    const uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    const uint32_t low = ctx->total[0] << 3;
    uint8_t lengthBytes[8];
    storeBigEndian(high, lengthBytes);
    storeBigEndian(low, lengthBytes + 4);

    const uint32_t last = ctx->total[0] & 0x3F;
    // Pads so the byte count ends at 56 mod 64, leaving room for the 8-byte length; e.g. last 60
    // takes 60 bytes to reach 120, and last 56 takes a full 64.
    const uint32_t padCount = last < 56 ? 56 - last : 120 - last;
    // kPadding is 0x80 then zeros; the 8 length bytes follow, so the last update ends exactly on a
    // block boundary and is processed.
    sha256_update(ctx, kPadding, padCount);
    sha256_update(ctx, lengthBytes, 8);

    for (int i = 0; i < 8; ++i)
        storeBigEndian(ctx->state[i], output + 4 * i);
}
