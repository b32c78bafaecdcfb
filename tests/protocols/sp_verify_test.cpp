/*
 * Tests the loader's application-image signature check: CSP_Boot::VerifySign on its own,
 * verify_app, and DownloadBin with verification on, driven through the simulated line of
 * SpLineTest. The helpers build 2048-bit RSA keys with OpenSSL and images laid out as a 92-byte
 * header with cAppLen at offset 32, a 256-byte signature field at 92..347, then the body. The
 * signed digest is the SHA-256 of the first cAppLen bytes with that field zeroed. One set of keys,
 * built on first use, is shared by every test. The threaded fixture gives the simulator the device
 * key, points key.ini into a temporary directory and installs the test key as the default, so each
 * test only varies the signer, the keys offered or the key.ini file.
 */
#include "protocols/sp_boot.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/loger.h"
#include "tests/kit/scoped_work_dir.h"
#include "tests/protocols/sp_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::shared_ptr<EVP_PKEY>;

// The deleter frees the key when the last copy goes; a null pointer gives a Key that tests false,
// which TheProgramCarriesNoTestKey asserts against.
Key Wrap(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

// 2048 bits makes every modulus and signature 256 bytes, the size every buffer below assumes.
Key GenerateKey() { return Wrap(EVP_RSA_gen(2048)); }

// The project's test key: tests hand it to the checker as its default key; no build carries it.
Key LoadTestKey()
{
    // The macro and the literal join into one path into the source tree; a missing file returns an
    // empty Key rather than failing here.
    FILE* f = std::fopen(POS_SOURCE_DIR "/tests/protocols/data/app_key.test.pem", "r");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return Wrap(k);
}

// Writes n big-endian, left-padded with zeros to exactly 256 bytes: the form setAppKey, AppKey and
// the key.ini hex all take.
Bytes Modulus(const Key& key)
{
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes out(256);
    BN_bn2binpad(n, out.data(), 256);
    BN_free(n);
    return out;
}

// Always 32 bytes, whatever n is, including zero.
Bytes Sha256(const uint8_t* data, size_t n)
{
    Bytes d(32);
    unsigned len = 0;
    EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

// PKCS #1 v1.5 signature of a SHA-256 digest, as the product's signer makes it.
Bytes SignDigest(const Key& key, const Bytes& digest)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    // EXPECT, not ASSERT: a failing OpenSSL call marks the test failed but the function still
    // returns its buffer.
    EXPECT_GT(EVP_PKEY_sign_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 0);
    Bytes sig(256);
    size_t len = sig.size();
    // With the digest set, OpenSSL wraps the 32 given bytes in a SHA-256 DigestInfo and PKCS #1
    // type 1 padding; the input must already be the digest, not the image.
    EXPECT_GT(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 0);
    EXPECT_EQ(len, 256u);
    return sig;
}

// The raw private operation: s = m^d mod n.
Bytes RawPrivate(const Key& key, const Bytes& m)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    // A private-key decrypt without padding computes m^d mod n on any block below n, giving a
    // signature over a block that need not be PKCS #1.
    EXPECT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 0);
    Bytes s(256);
    size_t len = s.size();
    EXPECT_GT(EVP_PKEY_decrypt(ctx.get(), s.data(), &len, m.data(), m.size()), 0);
    return s;
}

// An application image: 92 header bytes with cAppLen at 32, the signature, the body.
Bytes UnsignedImage(size_t size, uint32_t cAppLen)
{
    Bytes img(size);
    // The pattern varies byte to byte, so flipping a bit anywhere in the hashed range changes the
    // digest.
    for (size_t i = 0; i < size; ++i)
        img[i] = uint8_t(i * 31 + 7);
    std::memcpy(&img[32], &cAppLen, 4);   // little-endian on this system, as the image format is
    // Needs size of at least 348; LengthChecksComeBeforeAnyKey builds its shorter images by hand
    // instead.
    std::fill(img.begin() + 92, img.begin() + 348, 0);
    return img;
}

// SHA-256 of the first cAppLen bytes with the signature field zeroed.
Bytes ImageDigest(Bytes img)
{
    // The image is taken by value, so zeroing the field leaves the caller's copy intact; for
    // example SignedImage(key, 6000, 5000) hashes bytes 0..4999 with 92..347 zeroed.
    uint32_t cAppLen = 0;
    std::memcpy(&cAppLen, &img[32], 4);
    std::fill(img.begin() + 92, img.begin() + 348, 0);
    return Sha256(img.data(), cAppLen);
}

Bytes SignedImage(const Key& key, size_t size, uint32_t cAppLen)
{
    Bytes img = UnsignedImage(size, cAppLen);
    // The digest ignores the signature field, so copying the signature in afterwards keeps the
    // signature valid.
    const Bytes sig = SignDigest(key, ImageDigest(img));
    std::copy(sig.begin(), sig.end(), img.begin() + 92);
    return img;
}

// device is the simulated loader's key, keyIni goes into key.ini, stranger is offered nowhere and
// so is accepted by none, and testDefault comes from the PEM file.
struct Keys {
    Key device = GenerateKey();
    Key keyIni = GenerateKey();
    Key stranger = GenerateKey();
    Key testDefault = LoadTestKey();
};

Keys& keys()
{
    // Built on the first call and shared by every test in the program.
    static Keys k;
    return k;
}

CSP_Boot::AppKey AsAppKey(const Key& key)
{
    // AppKey must hold at least the 256 modulus bytes copied into it.
    const Bytes n = Modulus(key);
    CSP_Boot::AppKey k;
    std::copy(n.begin(), n.end(), k.begin());
    return k;
}

TEST(SpVerify, VerifySignAcceptsTheSignersSignatureOnly)
{
    const Bytes digest = Sha256(reinterpret_cast<const uint8_t*>("image"), 5);
    const Bytes sig = SignDigest(keys().device, digest);
    const Bytes n = Modulus(keys().device);
    // 0 on a match; a changed digest or another key's modulus gives -2.
    EXPECT_EQ(CSP_Boot::VerifySign(sig.data(), digest.data(), n.data()), 0);

    Bytes other = digest;
    other[31] ^= 1;
    EXPECT_EQ(CSP_Boot::VerifySign(sig.data(), other.data(), n.data()), -2);
    EXPECT_EQ(CSP_Boot::VerifySign(sig.data(), digest.data(), Modulus(keys().stranger).data()), -2);
}

TEST(SpVerify, VerifySignLooksOnlyAtTheLast32Bytes)
{
    const Bytes digest = Sha256(reinterpret_cast<const uint8_t*>("body"), 4);
    Bytes block(256);
    for (size_t i = 1; i < 224; ++i)
        block[i] = uint8_t(i * 7);   // not a PKCS #1 block; first byte 0 keeps it below the modulus
    std::copy(digest.begin(), digest.end(), block.begin() + 224);
    // The digest sits in the last 32 bytes of a block that is not PKCS #1; acceptance shows the
    // check compares only that tail of s^e mod n.
    const Bytes sig = RawPrivate(keys().device, block);
    EXPECT_EQ(CSP_Boot::VerifySign(sig.data(), digest.data(), Modulus(keys().device).data()), 0);
}

TEST(SpVerify, VerifySignRefusesWhatThePrimitiveRefuses)
{
    const Bytes digest(32, 0x5A);
    const Bytes n = Modulus(keys().device);
    EXPECT_EQ(CSP_Boot::VerifySign(n.data(), digest.data(), n.data()), -2);   // s = n
    const Bytes ff(256, 0xFF);
    EXPECT_EQ(CSP_Boot::VerifySign(ff.data(), digest.data(), n.data()), -2);  // s > n
    const Bytes zero(256, 0);
    // All three give -2, the same code as a wrong digest.
    EXPECT_EQ(CSP_Boot::VerifySign(ff.data(), digest.data(), zero.data()), -2);   // no key at all
}

TEST(SpVerify, TheProgramCarriesNoTestKey)
{
    // The PEM must load, or the comparison below would prove nothing.
    ASSERT_TRUE(keys().testDefault);
    const std::optional<CSP_Boot::AppKey> builtIn = CSP_Boot::BuiltInAppKey();
    if (builtIn) {   // a build given the product's key
        EXPECT_NE(*builtIn, AsAppKey(keys().testDefault));
    }
    CSP_Boot boot;
    // A fresh boot object's default key equals the built-in one, so with no built-in key both are
    // nullopt.
    EXPECT_EQ(boot.m_defaultAppKey, builtIn);
}

class SpVerifyThreaded : public SpLineTest {
protected:
    void SetUp() override
    {
        SpLineTest::SetUp();
        // The reply wait, in milliseconds, shortened for this fixture.
        boot.m_nTimeout = 500;
        // The simulator answers device-key reads, the 0x62,0x0D requests keyRequests counts, with
        // this modulus.
        sim->setAppKey(Modulus(keys().device));
        ASSERT_FALSE(dir.empty());
        boot.m_keyIniPath = dir + "/key.ini";
        // Each test starts with the test key as the default;
        // KeysAreTriedInOrderDeviceDefaultKeyIni resets it case by case.
        boot.m_defaultAppKey = AsAppKey(keys().testDefault);
    }
    void writeKeyIni(const std::string& text, std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                                              std::filesystem::perms::owner_write)
    {
        // The temporary stream is flushed and closed at the end of this statement, so the
        // permissions and the later read see the whole text.
        std::ofstream(boot.m_keyIniPath, std::ios::binary) << text;
        std::filesystem::permissions(boot.m_keyIniPath, perms);
    }
    static std::string Hex(const Bytes& b, bool upper = true)
    {
        std::string s;
        char two[3];
        for (uint8_t v : b) {
            std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", v);
            s += two;
        }
        return s;
    }
    int verify(const Bytes& img, const Key* keyIni)
    {
        // k must outlive the call because its data is passed in; nullptr stands for no key.ini
        // key.
        const Bytes k = keyIni ? Modulus(*keyIni) : Bytes();
        return boot.verify_app(img.data(), uint32_t(img.size()), keyIni ? k.data() : nullptr);
    }
    bool downloadApp(const Bytes& img, const char* name = "App", int type = SP_BIN_APP, bool verifyApp = true)
    {
        // The digest of the whole image is passed as the checksum the loader compares, at bin
        // offset 0x8000.
        const Bytes sha = Sha256(img.data(), img.size());
        return boot.DownloadBin(img.data(), uint32_t(img.size()), type, name, 0, 0x8000, sha.data(), false, false,
                                verifyApp);
    }
    size_t keyRequests() const
    {
        size_t n = 0;
        for (const auto& r : sim->requests())
            n += r.cmd1 == 0x62 && r.cmd2 == 0x0D;
        return n;
    }
    // dir is initialised from m_tmp, which must stay declared before it.
    ScopedTempDir m_tmp{"pos_spverify"};
    const std::string dir = m_tmp.path().string();
};

// The record verify_app leaves when no key accepts the image.
const ProgressRecord kAppVerify{DL_STATE_DL_APP, DL_STEP_FAIL, 0, "App verify"};

TEST_F(SpVerifyThreaded, KeysAreTriedInOrderDeviceDefaultKeyIni)
{
    struct Case {
        const char* what;
        const Key* signer;
        bool withDefault;
        bool withKeyIni;
        int result;
        bool record;
    };
    const Case cases[] = {
        {"device key", &keys().device, true, true, 0, false},
        {"default key", &keys().testDefault, true, true, 0, false},
        {"default key, no key.ini", &keys().testDefault, true, false, 0, false},
        {"key.ini key", &keys().keyIni, true, true, 0, false},
        {"key.ini key, not given", &keys().keyIni, true, false, -2, false},
        {"no key accepts it", &keys().stranger, true, true, -2, true},
        {"no key accepts it, no key.ini", &keys().stranger, true, false, -2, false},
        // A build without a default key: that attempt fails and the next key decides.
        {"no default key: device key", &keys().device, false, true, 0, false},
        {"no default key: key.ini key", &keys().keyIni, false, true, 0, false},
        {"no default key: signed with the test key", &keys().testDefault, false, true, -2, true},
        {"no default key, no key.ini", &keys().testDefault, false, false, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogDir logDir("sp_verify_keys_log");
        boot.m_defaultAppKey.reset();
        if (c.withDefault)
            boot.m_defaultAppKey = AsAppKey(keys().testDefault);
        records.clear();
        const Bytes img = SignedImage(*c.signer, 5000, 4000);
        EXPECT_EQ(verify(img, c.withKeyIni ? &keys().keyIni : nullptr), c.result);
        // The record appears only when key.ini was offered and still nothing accepted; without
        // key.ini a refusal returns -2 silently.
        EXPECT_EQ(records, c.record ? std::vector<ProgressRecord>{kAppVerify} : std::vector<ProgressRecord>{});
        const std::string log = ScopedLogDir::stationLog();
        const bool deviceKeyAccepts = c.signer == &keys().device;
        // Logged only without a default key, and only if the device key, tried first, did not
        // already accept.
        EXPECT_EQ(log.find("no default pub key in this build") != std::string::npos, !c.withDefault && !deviceKeyAccepts)
            << log;
        // The default key fails only for signers other than the device (accepted before it) and
        // the test key (accepted by it).
        const bool defaultTriedInVain = c.withDefault && c.signer != &keys().device && c.signer != &keys().testDefault;
        EXPECT_EQ(log.find("default pub key verify fail") != std::string::npos, defaultTriedInVain && c.withKeyIni)
            << log;
    }
}

TEST_F(SpVerifyThreaded, DigestCoversTheFirstCAppLenBytesWithoutTheSignature)
{
    const Bytes img = SignedImage(keys().device, 6000, 5000);
    struct Case {
        const char* what;
        size_t at;
        int result;
    };
    // Flipping a byte before cAppLen, header included, breaks the digest; from offset 5000 on
    // nothing is hashed, so the image still passes.
    const Case cases[] = {
        {"header byte", 3, -2},
        {"cAppLen's neighbour in the header", 40, -2},
        {"first body byte", 348, -2},
        {"last covered byte", 4999, -2},
        {"first byte from cAppLen on", 5000, 0},
        {"last byte of the image", 5999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes changed = img;
        changed[c.at] ^= 0x80;
        EXPECT_EQ(verify(changed, nullptr), c.result);
    }
    // The signature field itself is not covered: the digest of an image with another signature is the same.
    Bytes resigned = img;
    std::fill(resigned.begin() + 92, resigned.begin() + 348, 0xAB);
    EXPECT_EQ(ImageDigest(resigned), ImageDigest(img));
}

TEST_F(SpVerifyThreaded, LengthChecksComeBeforeAnyKey)
{
    struct Case {
        const char* what;
        size_t size;
        uint32_t cAppLen;
        int result;
    };
    const Case cases[] = {
        {"cAppLen 348", 1000, 348, -1},
        {"cAppLen 0", 1000, 0, -1},
        {"cAppLen beyond the image", 1000, 1001, -1},
        {"image shorter than the signed header", 300, 349, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At least 36 bytes so cAppLen can be written at 32..35 before shrinking to the case's
        // size.
        Bytes img(std::max<size_t>(c.size, 36), 0x11);
        std::memcpy(&img[32], &c.cAppLen, 4);
        img.resize(c.size);
        // Each case returns -1 even with a key.ini key offered, before any device-key read or
        // record.
        EXPECT_EQ(boot.verify_app(img.data(), uint32_t(img.size()), Modulus(keys().keyIni).data()), c.result);
    }
    EXPECT_EQ(keyRequests(), 0u);
    EXPECT_TRUE(records.empty());

    // 349 digests 92 + 256 + 1 bytes.
    EXPECT_EQ(verify(SignedImage(keys().device, 349, 349), nullptr), 0);
}

TEST_F(SpVerifyThreaded, DeviceKeyReadFailureFailsWithoutTryingKeys)
{
    // The device-key read is refused: verify_app returns -1 without a record, even though the
    // key.ini key would accept.
    sim->addFault({sim::SpMatch{0x62, 0x0D, -1}, sim::SpFaultKind::Status, 0x16});
    EXPECT_EQ(verify(SignedImage(keys().keyIni, 2000, 2000), &keys().keyIni), -1);
    EXPECT_TRUE(records.empty());
}

TEST_F(SpVerifyThreaded, DownloadChecksTheSignatureAfterTheStart)
{
    // A log of this test's own: other test programs running at the same time share the default one.
    ScopedLogDir logDir("sp_verify_log");
    // Read after ScopedLogDir so it names this test's own log file.
    const std::string logFile = Loger::getInstance().getLogFile();
    std::error_code ec;
    // If the file does not exist yet, ec is set and the read below starts at offset 0.
    const auto logBefore = std::filesystem::file_size(logFile, ec);
    const Bytes img = SignedImage(keys().device, 3 * 2048 + 100, 3 * 2048);
    ASSERT_TRUE(downloadApp(img));
    // The check's request comes between the start and the first data block; 6244 bytes then go out
    // as four data requests.
    EXPECT_EQ(subsSeen(), (std::vector<int>{SP_DL_SET_BIN_OFFSET, SP_DL_START, 0x10D, SP_DL_DATA, SP_DL_DATA,
                                            SP_DL_DATA, SP_DL_DATA, SP_DL_SET_CHECKSUM, SP_DL_END}));
    EXPECT_EQ(sim->images().back().bytes, img);
    EXPECT_TRUE(sim->images().back().checksumOk);

    // Without a key.ini the check goes on quietly with the other keys: no key.ini line in the log.
    std::ifstream log(logFile, std::ios::binary);
    log.seekg(ec ? 0 : std::streamoff(logBefore));
    const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("[COM3] B CSP_Boot::verify_app() success"), std::string::npos);
    EXPECT_EQ(text.find("key.ini"), std::string::npos) << text;
}

TEST_F(SpVerifyThreaded, OnlyApplicationImagesAreChecked)
{
    const Bytes unsignedImg = UnsignedImage(4000, 4000);
    EXPECT_FALSE(downloadApp(unsignedImg, "System"));           // System images are application type
    // One device-key read for the System image, which fails: its signature field is all zero.
    EXPECT_EQ(keyRequests(), 1u);
    EXPECT_EQ(sim->images().back().blocks, 0u);                  // the loader stays mid-download
    EXPECT_FALSE(sim->images().back().ended);
    // Kernel images and images with VerifyApp off cause no further key read.
    EXPECT_TRUE(downloadApp(unsignedImg, "Kernel", SP_BIN_KERNEL));
    EXPECT_TRUE(downloadApp(unsignedImg, "App", SP_BIN_APP, false));   // "VerifyApp" off
    EXPECT_EQ(keyRequests(), 1u);
}

TEST_F(SpVerifyThreaded, KeyIniFile)
{
    const Bytes img = SignedImage(keys().keyIni, 5000, 5000);
    const std::string hex = Hex(Modulus(keys().keyIni));
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::string text;
        fs::perms perms;
        bool passes;
        const char* logged;
    };
    const fs::perms mine = fs::perms::owner_read | fs::perms::owner_write;
    // Each variant spoils character 100 of the 512-digit hex.
    std::string notHex = hex;
    notHex[100] = 'G';
    std::string blank = hex;
    blank[100] = ' ';
    std::string cr = hex;
    cr[100] = '\r';
    const Case cases[] = {
        {"upper-case key", hex + "\n", mine, true, "Get a pub key from key.ini"},
        {"lower-case key, CR LF", Hex(Modulus(keys().keyIni), false) + "\r\nsecond line\r\n", mine, true, nullptr},
        {"key without line end", hex, mine | fs::perms::group_read | fs::perms::others_read, true, nullptr},
        {"writable by the group", hex + "\n", mine | fs::perms::group_write, true, nullptr},
        {"not hexadecimal", notHex + "\n", mine, false, "key.ini key error"},
        {"a blank in place of a digit", blank + "\n", mine, false, "key.ini key error"},
        {"a CR inside the line", cr + "\n", mine, false, "key.ini key error"},
        {"too short", hex.substr(2) + "\n", mine, false, "key.ini key len error"},
        {"too long", hex + "00\n", mine, false, "key.ini key len error"},
        {"empty file", "", mine, false, "ReadString from key.ini error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogDir logDir("sp_verify_keyini_log");
        writeKeyIni(c.text, c.perms);
        records.clear();
        // Snapshot, so a refused key.ini is shown to add no device-key read.
        const size_t keyReads = keyRequests();
        EXPECT_EQ(downloadApp(img), c.passes);
        if (c.passes) {
            EXPECT_EQ(sim->images().back().bytes, img);
            EXPECT_EQ(records.back(), (ProgressRecord{DL_STATE_DL_APP, DL_STEP_PASS, 100, ""}));
        } else {   // a key.ini that was given but cannot be used refuses the image before any key is tried
            EXPECT_EQ(records, (std::vector<ProgressRecord>{{DL_STATE_DL_APP, DL_STEP_RUNNING, 0, ""},
                                                            {DL_STATE_DL_APP, DL_STEP_FAIL, 0, "key.ini error"}}));
            EXPECT_EQ(keyRequests(), keyReads);
            EXPECT_EQ(sim->images().back().blocks, 0u);
            EXPECT_NE(ScopedLogDir::stationLog().find("key.ini cannot be used, image refused"), std::string::npos);
        }
        if (c.logged) {
            EXPECT_NE(ScopedLogDir::stationLog().find(c.logged), std::string::npos) << ScopedLogDir::stationLog();
        }
    }

    // With a usable key.ini that does not accept the image either, the record comes.
    writeKeyIni(hex + "\n");
    records.clear();
    EXPECT_FALSE(downloadApp(SignedImage(keys().stranger, 5000, 5000)));
    EXPECT_EQ(records.back(), kAppVerify);

    // A key.ini that is there but is no readable file fails the image too; a missing one is no key.
    const ProgressRecord refused{DL_STATE_DL_SYSTEM, DL_STEP_FAIL, 0, "key.ini error"};
    fs::remove(boot.m_keyIniPath);
    // A directory in key.ini's place is refused, like a dangling symlink and a FIFO below.
    fs::create_directory(boot.m_keyIniPath);
    records.clear();
    EXPECT_FALSE(downloadApp(SignedImage(keys().device, 5000, 5000), "System"));
    EXPECT_EQ(records.back(), refused);
    fs::remove(boot.m_keyIniPath);
    fs::create_symlink(dir + "/nowhere", boot.m_keyIniPath);
    records.clear();
    EXPECT_FALSE(downloadApp(SignedImage(keys().device, 5000, 5000), "System"));
    EXPECT_EQ(records.back(), refused);
    fs::remove(boot.m_keyIniPath);
    // The download is expected to come back refused rather than block on the FIFO.
    ASSERT_EQ(::mkfifo(boot.m_keyIniPath.c_str(), 0600), 0);   // nobody will ever write into it
    records.clear();
    EXPECT_FALSE(downloadApp(SignedImage(keys().device, 5000, 5000), "System"));
    EXPECT_EQ(records.back(), refused);
    fs::remove(boot.m_keyIniPath);
    // With no key.ini at all, the device key alone accepts the image.
    EXPECT_TRUE(downloadApp(SignedImage(keys().device, 5000, 5000), "System"));
}

}  // namespace
