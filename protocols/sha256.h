#pragma once
// Streaming SHA-256 (FIPS 180-4). The context belongs to the caller; the code keeps no shared state.

#include <cstdint>

struct sha256_context {
    uint32_t total[2];   // bytes hashed so far: [0] low 32 bits, [1] high 32 bits
    uint32_t state[8];   // chaining values H0..H7
    uint8_t buffer[64];  // input bytes not yet forming a whole block
};

// Starts a new message.
void sha256_starts(sha256_context* ctx);
// Adds `length` bytes to the message; a length of 0 does nothing.
void sha256_update(sha256_context* ctx, const uint8_t* input, uint32_t length);
// Pads, processes the last block(s) and writes the 32-byte digest. Call sha256_starts before reusing ctx.
void sha256_finish(sha256_context* ctx, uint8_t output[32]);
// One application of the compression function to a 64-byte block.
void sha256_process(sha256_context* ctx, const uint8_t data[64]);
