// "key.ini" of the secure-processor downloader: an application image download with the signature check, where
// the image is signed by a key that only "key.ini" can name. The image verifies exactly when the file's first
// line is that key's modulus in 512 hex digits (either case, a CR before the line end allowed).
//
// The loader is a stand-in behind the exchange's reply receiver: every request is answered with status 0, the
// device key request with a key that verifies nothing. The port is a quiet pty, so the exchange's own reads of
// the line find nothing and never fail.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/sp_boot.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The signer's modulus and its PKCS #1 v1.5 SHA-256 signature of SignedImage() (a test key of this target only).
constexpr const char* kModulusHex =
    "C6BA61B0FC4D9CCB1ED7A4955850EF0057D4F5C6F5307AFC5E68E1837DA971E5"
    "78A2587B315987BC1FA5A91DC412F360035B605AF89DAB14CF418E93B6753460"
    "29E8DE03681BFA7CDBC1AAE2D78C6C11490C4694B40B6C49D8C21042D9CEC678"
    "518F681F8AF5BFBB0F2F0738BD05F5BA1CB8BB7F5FC8C8F426021980F2CFEE7A"
    "47A2BE7F28AEF4466EBC95D074FF501F7BF2F73F7BFB23E856B12884B5305795"
    "4C60DB769A56391D364678FCA70E4AC11937855E39732F26FA7CFCB8B19C150A"
    "48902D64C2478576D53715B19DEADBB8AD5CAA714E88DF7A566B7C612F9C6DB7"
    "C75717F1BE9D23782799514956AE4591E09D6A2039D911911D00972C1F4AE1FF";
constexpr const char* kSignatureHex =
    "1D934FF31F113BBF43E56267B05C54F32A8CA918181EF01DE618A219A05F617B"
    "4DE4CCE1D9CDB64702C94F810A24C434FF324A8057C38DEE7B851D4F06D34E17"
    "7DB868E3FD012AB2EB754785A83BD48FAEBD296ABED427573EC213B3B60D0AC4"
    "DF043980211A73601CF2B27F732FD9240E2380FB3BCB842C2BA7548B7B20AD87"
    "8D0918F7C36E7786AF196F822F4C4F8267B4A1F49886D3519EE33662B6F540E9"
    "41DDA33E19EE2D58653E7218EA30F98B82AEE4CF0839F496FAD358A3FB5FB806"
    "78B3434A378FD81EC8AB47FA01DB1C44330B114558494411216CC7F77489DC83"
    "BA85090B7E825C49D868D8C02FE2DBE382C0D42ACC2723EE6C1EC4DB66734273";

std::vector<uint8_t> FromHex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// 400 bytes of pattern, the length field at 32, the signature at 92.
const std::vector<uint8_t>& SignedImage() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> img(400);
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = uint8_t(i * 7 + 3);
        SpFrame::PutU32LE(img.data() + 32, uint32_t(img.size()));
        const std::vector<uint8_t> sig = FromHex(kSignatureHex);
        std::memcpy(img.data() + SP_APP_SIGNED_OFFSET, sig.data(), sig.size());
        return img;
    }();
    return image;
}

class StandInLoader : public CSP_Boot {
public:
    StandInLoader() {
        if (m_serialPort.m_hComm.openPath(fuzz::QuietLine()) != 0)
            fuzz::Fail("open the pty");
    }
    // The line takes every request whole.
    int WritePort(const uint8_t*, uint32_t len, uint32_t) override { return int(len); }

    using CSP_Boot::ReceiveFrame;
    // The request is still in m_spFrame when the exchange waits for its reply.
    int ReceiveFrame(uint32_t, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity) override {
        const uint8_t cmd1 = m_spFrame[4], cmd2 = m_spFrame[5];
        std::vector<uint8_t> payload;
        if (cmd1 == SP_CMD_READ_APP_PUB_KEY.cmd1 && cmd2 == SP_CMD_READ_APP_PUB_KEY.cmd2) {
            payload = {1, uint8_t(SP_APP_KEY_LEN), uint8_t(SP_APP_KEY_LEN >> 8)};
            payload.resize(3 + SP_APP_KEY_LEN, 0xC5);
        }
        const uint32_t m = uint32_t(payload.size());
        const uint32_t length = m + SpFrame::REPLY_OVERHEAD;
        if (length > capacity)
            return -1;
        out[0] = SpFrame::SYNC;
        out[1] = address;
        SpFrame::PutU16BE(out + 2, uint16_t(m + 5));
        out[4] = cmd1;
        out[5] = cmd2;
        out[6] = 0;
        SpFrame::PutU16BE(out + 7, uint16_t(m));
        if (m)
            std::memcpy(out + 9, payload.data(), m);
        out[9 + m] = SpFrame::Check(out, 2, 8 + m);
        out[10 + m] = SpFrame::END;
        *status = 0;
        return int(length);
    }
};

// What the loader should make of the file: its first line (up to LF, one CR before it dropped) is the modulus.
bool NamesTheSigner(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() != std::strlen(kModulusHex))
        return false;
    for (size_t i = 0; i < line.size(); ++i)
        if (!std::isxdigit(uint8_t(line[i])) || std::toupper(uint8_t(line[i])) != kModulusHex[i])
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StandInLoader loader;
    loader.m_keyIniPath = fuzz::WriteInput("key.ini", data, size);
    const std::vector<uint8_t>& img = SignedImage();
    const bool passed = loader.DownloadBin(img.data(), uint32_t(img.size()), SP_BIN_APP, "App", 0, 0x8000, nullptr,
                                           false, false, true);
    FUZZ_CHECK(passed == NamesTheSigner(data, size));
    return 0;
}
