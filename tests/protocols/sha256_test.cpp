/*
 * Checks the sha256_starts/sha256_update/sha256_finish routines against published test digests and
 * against OpenSSL's EVP_Digest. Input goes through one context either in a single update or in
 * piece sizes that repeat in a cycle. The helpers build the input from strings or seeded random
 * bytes and print digests as lowercase hex, so a mismatch shows both values. One test sets the
 * context's byte counter directly to check that the count carries from the low word into the high
 * word.
 */
#include "protocols/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Digest = std::vector<uint8_t>;

// Feeds the data through one context in pieces whose sizes cycle through `pieces`, clipping the
// last piece to what remains; for example, 10 bytes with {4} go as 4, 4, 2. Empty data makes no
// update call at all. `pieces` must be non-empty whenever data is, because the index is taken
// modulo its size.
Digest digestInPieces(const std::vector<uint8_t>& data, const std::vector<uint32_t>& pieces)
{
    sha256_context ctx;
    sha256_starts(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); ++i) {
        const uint32_t n = std::min<uint32_t>(pieces[i % pieces.size()], uint32_t(data.size() - pos));
        sha256_update(&ctx, data.data() + pos, n);
        pos += n;
    }
    Digest out(32);
    sha256_finish(&ctx, out.data());
    return out;
}

// With empty data the loop never runs, so the piece size of 0 is never used.
Digest digest(const std::vector<uint8_t>& data) { return digestInPieces(data, {uint32_t(data.size())}); }

Digest opensslDigest(const std::vector<uint8_t>& data)
{
    Digest out(32);
    unsigned int n = 0;
    // EVP_Digest returns 1 on success, and the test records a failure otherwise.
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr));
    return out;
}

std::string hex(const Digest& d)
{
    std::string s;
    // Two hex digits plus the terminating NUL.
    char b[3];
    for (uint8_t v : d) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    // A fixed seed makes every run produce the same bytes; each byte is the low 8 bits of one
    // draw.
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(gen());
    return v;
}

}  // namespace

TEST(Sha256, FipsExamples)
{
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", hex(digest({})));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(digest(bytes("abc"))));
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              hex(digest(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))));
    const std::vector<uint8_t> million(1000000, 'a');
    // A million bytes in 1000-byte pieces cross many 64-byte block boundaries in the middle of
    // updates.
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", hex(digestInPieces(million, {1000})));
}

TEST(Sha256, MatchesOpenSslForManyLengthsAndPieceSizes)
{
    // Lengths around every boundary of the final block, then a spread up to a few thousand bytes.
    std::vector<size_t> lengths;
    // SHA-256 works on 64-byte blocks, and padding needs at least 9 bytes, so remainders 56 to 63
    // push the length into an extra block; 0 to 200 covers each remainder three times.
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (size_t n = 201; n < 5000; n += 37)
        lengths.push_back(n);
    // Piece sizes below, at and just above one block, a Fibonacci run of mixed sizes, and one
    // piece larger than many of the inputs.
    const std::vector<std::vector<uint32_t>> splits = {{1}, {63}, {64}, {65}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, {4096}};
    for (size_t n : lengths) {
        // Seeding with the length gives each length its own reproducible data.
        const auto data = randomBytes(n, uint32_t(n));
        const Digest expected = opensslDigest(data);
        for (const auto& pieces : splits)
            ASSERT_EQ(hex(expected), hex(digestInPieces(data, pieces))) << "length " << n << " first piece " << pieces[0];
    }
}

TEST(Sha256, OneMebibyteInOneUpdateAndInPieces)
{
    const auto data = randomBytes(0x100000, 7);
    const Digest expected = opensslDigest(data);
    EXPECT_EQ(hex(expected), hex(digest(data)));
    EXPECT_EQ(hex(expected), hex(digestInPieces(data, {1, 4095, 63, 65, 100000})));
}

TEST(Sha256, ByteCountCarriesIntoHighWord)
{
    sha256_context ctx;
    sha256_starts(&ctx);
    ctx.total[0] = 0xFFFFFFC0;  // a whole number of blocks, so the buffer holds nothing yet
    const auto block = randomBytes(100, 1);
    sha256_update(&ctx, block.data(), 100);
    // 0xFFFFFFC0 + 100 = 0x1'00000024, so the high word gains 1 and the low word keeps 0x24, which
    // is 36.
    EXPECT_EQ(1u, ctx.total[1]);
    EXPECT_EQ(36u, ctx.total[0]);
}

TEST(Sha256, ZeroLengthUpdateChangesNothing)
{
    const auto data = randomBytes(70, 3);
    sha256_context ctx;
    sha256_starts(&ctx);
    sha256_update(&ctx, data.data(), 70);
    // A null pointer with zero length must leave the state alone, so the digest still equals that
    // of the 70 bytes.
    sha256_update(&ctx, nullptr, 0);
    Digest out(32);
    sha256_finish(&ctx, out.data());
    EXPECT_EQ(hex(opensslDigest(data)), hex(out));
}
