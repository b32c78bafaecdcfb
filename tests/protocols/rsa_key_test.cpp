/*
 * Tests the RSA public key file loader, covering the hex-pair parser, the non-empty line reader
 * and LoadRSA reading whole files that the fixture writes into its folder. Keys from OpenSSL, or
 * from a seeded generator, are written out as text and loaded, and the modulus and exponent bytes
 * are compared. Each failing file must leave the record as it was, log exactly one error line and
 * clear g_bRsaLoaded. The load log exists only after a boot image has gone through LoadFwFile, so
 * tests that read the log call openLoadLog first and drop the line that the boot load writes.
 */
#include "protocols/rsa_key.h"

#include "load_log_fixture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kHead = "Megahunt SCPU key config file\r\n";
// One message covers many different faults, as the failure cases below show, so a test cannot tell
// those faults apart by their log line.
const std::string kFormatError = "Error::Key file format error!N length must be 512 or 511 bytes";

// Writes upper-case two-digit pairs and puts between only between pairs, never before the first:
// {0x01, 0xAB} with " " gives "01 AB".
std::string toHex(const Bytes& bytes, const std::string& between = "")
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The three-byte buffer holds two digits and the terminator.
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += (i ? between : "") + b;
    }
    return s;
}

// Modulus and public exponent of a fresh RSA key made by OpenSSL.
struct OpenSslKey {
    Bytes modulus;
    std::string exponentHex;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions that
// return void.
OpenSslKey makeOpenSslKey(int bits)
{
    OpenSslKey key;
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    EXPECT_NE(nullptr, pkey);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n));
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e));
    key.modulus.resize(size_t(bits / 8));
    // Left-pads with zeros to bits/8 bytes, so a modulus whose top byte is zero still fills the
    // full width.
    BN_bn2binpad(n, key.modulus.data(), int(key.modulus.size()));
    char* hex = BN_bn2hex(e);
    key.exponentHex = hex;
    OPENSSL_free(hex);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(pkey);
    return key;
}

class RsaKey : public LoadFolderTest {
protected:
    // Loads text as a key file into key; checks the flag agrees with the result.
    bool load(const std::string& text, RsaPublicKey& key)
    {
        writeFile("key.txt", text);
        const bool ok = LoadRSA("key.txt", key);
        // The global flag must be 1 after a successful load and 0 after a failed one.
        EXPECT_EQ(ok ? 1 : 0, g_bRsaLoaded.load());
        return ok;
    }

    // Opens the load log the way the station does: by loading a boot image first.
    void openLoadLog()
    {
        // A single Intel HEX end-of-file record, the smallest image that LoadFwFile accepts.
        writeFile("boot.hex", ":00000001FF\n");
        BootInfo info;
        ASSERT_TRUE(LoadFwFile("boot.hex", info));
    }

    // Drops the LoadHex line left by the boot load, so only the key loader's lines remain.
    static std::vector<std::string> logLinesAfterBoot()
    {
        auto lines = logLines();
        if (!lines.empty() && lines.front().starts_with("LoadHex:"))
            lines.erase(lines.begin());
        return lines;
    }
};

}  // namespace

// Each blank-separated run is cut into pairs from its right end, so an odd run gets a lone leading
// digit: "ABC" gives 0x0A, 0xBC. The result is the byte count; -1 means a non-hex character, a 0x
// prefix, a comma or more bytes than the capacity; empty or blank-only text gives 0.
TEST(RsaKeyHex, PairsAreTakenFromTheRightOfEachRun)
{
    struct Case {
        std::string text;
        int count;
        Bytes bytes;
    };
    const Case cases[] = {
        {"10001", 3, {0x01, 0x00, 0x01}},
        {"1 00 01", 3, {0x01, 0x00, 0x01}},
        {"ABC\tdef", 4, {0x0A, 0xBC, 0x0D, 0xEF}},
        {"  0a0B  ", 2, {0x0A, 0x0B}},
        {"12\r\n34", 2, {0x12, 0x34}},
        {"", 0, {}},
        {" \t ", 0, {}},
        {"12 3G", -1, {}},
        {"0x12", -1, {}},
        {"12,34", -1, {}},
        {"0102030405", -1, {}},  // one byte more than the capacity of 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[4] = {};
        ASSERT_EQ(c.count, ParseHexBytes(c.text, out, sizeof out));
        // The output is compared only when bytes were produced.
        if (c.count > 0) {
            EXPECT_EQ(c.bytes, Bytes(out, out + c.count));
        }
    }
}

// CR and LF each end a line and empty lines are skipped, and the result is the length of the line.
// A line longer than the limit gives -2 with the line cut to the limit ("abcdef" with limit 5
// gives "abcde"), and only line ends left gives -1.
TEST(RsaKeyLine, SkipsLineEndsAndStopsAtTheLimit)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    std::fputs("\r\n\r\nfirst\rsecond\n\nabcdef", f);
    std::rewind(f);
    std::string line;
    EXPECT_EQ(5, ReadNonEmptyLine(f, line, 10));
    EXPECT_EQ("first", line);
    EXPECT_EQ(6, ReadNonEmptyLine(f, line, 10));
    EXPECT_EQ("second", line);
    EXPECT_EQ(-2, ReadNonEmptyLine(f, line, 5));
    EXPECT_EQ("abcde", line);
    std::fclose(f);

    f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    std::fputs("\n\r\n", f);
    std::rewind(f);
    EXPECT_EQ(-1, ReadNonEmptyLine(f, line, 10));
    std::fclose(f);
}

TEST_F(RsaKey, OpenSslKeyLoadsWithAndWithoutBlanks)
{
    const OpenSslKey ossl = makeOpenSslKey(2048);
    ASSERT_EQ("010001", ossl.exponentHex);
    for (const std::string& between : {std::string(), std::string(" "), std::string("\t ")}) {
        SCOPED_TRACE("[" + between + "]");
        RsaPublicKey key;
        // The 0xCC fill shows which bytes the loader leaves untouched.
        key.modulus.fill(0xCC);
        key.exponent.fill(0xCC);
        const std::string text = kHead + "\r\n# any other item is ignored:x\r\nKey length: 2048\r\npub_key n:" +
                                 toHex(ossl.modulus, between) + "\r\npub_key e:10001\r\n";
        ASSERT_TRUE(load(text, key));
        EXPECT_EQ(2048u, key.bits);
        EXPECT_EQ(ossl.modulus, Bytes(key.modulus.begin(), key.modulus.begin() + 256));
        // "10001" is right-aligned in the 256-byte key width: bytes 253 to 255 are 01 00 01 and
        // the 253 bytes before them are zero.
        EXPECT_EQ((Bytes{0x01, 0x00, 0x01}), Bytes(key.exponent.begin() + 253, key.exponent.begin() + 256));
        EXPECT_TRUE(std::all_of(key.exponent.begin(), key.exponent.begin() + 253, [](uint8_t v) { return v == 0; }));
        // The record is not cleared first: bytes behind the key keep what they held.
        EXPECT_TRUE(std::all_of(key.modulus.begin() + 256, key.modulus.end(), [](uint8_t v) { return v == 0xCC; }));
        EXPECT_TRUE(std::all_of(key.exponent.begin() + 256, key.exponent.end(), [](uint8_t v) { return v == 0xCC; }));
    }
}

TEST_F(RsaKey, LineEndsAndKeyLengthsThatLoad)
{
    // The fixed seed makes the modulus the same on every run.
    std::mt19937 gen(5);
    Bytes modulus(256);
    for (auto& b : modulus)
        b = uint8_t(gen());
    // A top byte of 0x0A makes the hex start with '0', so substr(1) yields the 511-digit form that
    // the loader also accepts.
    modulus[0] = 0x0A;  // written as 511 digits
    // 512 bytes is a 4096-bit modulus, written as 1024 digits.
    Bytes big(512, 0x5A);
    struct Case {
        const char* name;
        std::string text;
        uint32_t bits;
        Bytes modulus;
    };
    const Case cases[] = {
        {"511 digits, LF only", "Megahunt SCPU key config file\nKey length:2048\npub_key n:" +
                                    toHex(modulus).substr(1) + "\npub_key e: 3\n", 2048, modulus},
        {"CR only, exponent first", "Megahunt SCPU key config file\rKey length:   2048 bits\rpub_key e:03\rpub_key n:" +
                                       toHex(modulus) + "\r", 2048, modulus},
        {"4096 bits, no line end at the end", kHead + "Key length:4096\npub_key n:" + toHex(big) + "\npub_key e:10001",
         4096, big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RsaPublicKey key;
        ASSERT_TRUE(load(c.text, key));
        EXPECT_EQ(c.bits, key.bits);
        EXPECT_EQ(c.modulus, Bytes(key.modulus.begin(), key.modulus.begin() + long(c.modulus.size())));
    }
}

TEST_F(RsaKey, EachFailureHasItsMessageAndKeepsTheRecord)
{
    // 256 bytes give 512 digits, and substr(2) below removes one byte, leaving 510 digits, which
    // is rejected.
    const std::string n256 = toHex(Bytes(256, 0x77));
    const std::string good = "Key length: 2048\npub_key n:" + n256 + "\npub_key e:10001\n";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
        uint32_t bitsBefore = 0;  // the bit count that the record already holds
    };
    const Case cases[] = {
        {"empty file", "", "Error::Not a valid RSA key file!"},
        {"only line ends", "\r\n\n\r", "Error::Not a valid RSA key file!"},
        {"header with a trailing blank", "Megahunt SCPU key config file \n" + good, "Error::Not a valid RSA key file!"},
        {"header in other case", "megahunt SCPU key config file\n" + good, "Error::Not a valid RSA key file!"},
        {"first line over 199 characters", std::string(200, 'M') + "\n" + good, kFormatError},
        {"line without a colon", kHead + "Key length 2048\n" + good, kFormatError},
        {"nothing behind the colon", kHead + "Key length: 2048\npub_key n:\n", kFormatError},
        {"modulus one byte short", kHead + "Key length: 2048\npub_key n:" + n256.substr(2) + "\npub_key e:3\n",
         kFormatError},
        {"modulus before the key length", kHead + "pub_key n:" + n256 + "\n" + good, kFormatError},
        {"exponent of 9 bytes", kHead + "Key length: 2048\npub_key e:010203040506070809\n", kFormatError},
        {"a character that is not hex", kHead + "Key length: 2048\npub_key e:1000G\n", kFormatError},
        {"item name over 199 characters", kHead + std::string(200, 'x') + ":1\n" + good, kFormatError},
        {"line over 10239 characters", kHead + "comment:" + std::string(10232, 'A') + "\n" + good, kFormatError},
        {"value over 1024 bytes", kHead + "Key length: 2048\npub_key n:" + std::string(2050, 'A') + "\n", kFormatError},
        {"key length over 4096 bits", kHead + "Key length: 4104\n" + "pub_key e:3\n", kFormatError},
        {"key length of 4097 bits", kHead + "Key length: 4097\n", kFormatError},
        {"exponent wider than a 16-bit key", kHead + "Key length: 16\npub_key e:10001\n", kFormatError},
        {"key length changed after the modulus", kHead + good + "Key length: 1024\n", kFormatError},
        {"blank before the colon", kHead + "Key length : 2048\npub_key n:" + n256 + "\npub_key e:10001\n",
         "Error::The key file is missing data items!", 2048},
        {"no exponent", kHead + "Key length: 2048\npub_key n:" + n256 + "\n", "Error::The key file is missing data items!"},
        {"header only", kHead, "Error::The key file is missing data items!"},
    };
    // The log is open for the first good load, and each case closes and reopens it; the test
    // relies on the log read after each case holding only that case's line.
    openLoadLog();
    RsaPublicKey loaded;
    ASSERT_TRUE(load(kHead + good, loaded));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseLoadLog();
        openLoadLog();
        RsaPublicKey key;
        key.bits = c.bitsBefore;
        key.modulus.fill(0xC3);
        const RsaPublicKey before = key;
        // Setting the flag first lets load's check prove that the failure clears it.
        g_bRsaLoaded = 1;
        EXPECT_FALSE(load(c.text, key));
        EXPECT_EQ(std::vector<std::string>{c.message}, logLinesAfterBoot());
        EXPECT_EQ(before.bits, key.bits);
        EXPECT_EQ(before.modulus, key.modulus);
        EXPECT_EQ(before.exponent, key.exponent);
    }
    CloseLoadLog();
    openLoadLog();
    // A file that cannot be opened has its own message and also clears the flag.
    EXPECT_FALSE(LoadRSA("missing.txt", loaded));
    EXPECT_EQ(0, g_bRsaLoaded.load());
    EXPECT_EQ(std::vector<std::string>{"Error::Open RSA File Error!"}, logLinesAfterBoot());
}

TEST_F(RsaKey, LogLinesOnlyAfterTheFirstBootImageLoad)
{
    const std::string good = kHead + "Key length: 2048\npub_key n:" + toHex(Bytes(256, 1)) + "\npub_key e:10001\n";
    RsaPublicKey key;
    EXPECT_TRUE(load(good, key));
    EXPECT_FALSE(load("", key));
    // Loads made before any boot image load, whether they succeed or fail, must not create the log
    // file.
    EXPECT_FALSE(std::filesystem::exists("LoadFile.log"));

    openLoadLog();
    EXPECT_TRUE(load(good, key));
    EXPECT_EQ(std::vector<std::string>{"Load RSA Done."}, logLinesAfterBoot());
}
