// CMH1902: the downloader of the first MH1902 ROM boot loader, which speaks the old dialect (requests 01 cmd N+4,
// replies AA code N+4, success 0x28): a serial-number block that may carry the key, a parameter block with an
// erase map, then the image in 256-byte blocks and one verification reply.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

#include "protocols/mega_hunt.h"

// The payload of command 0x33 (little-endian integers). Each CMH1902 keeps its own, so two slots never share one.
struct SnParamBlock {
    static constexpr size_t kMaxSize = 1058;
    static constexpr uint8_t kKeyFlag = 0x55;

    std::array<uint8_t, kMaxSize> bytes{};
    size_t length = 2;  // bytes sent: 2 without a key, 290 with a 2048-bit key, 1058 with a 4096-bit key

    // Byte 0: the chip's stage; byte 1: 0, or 0x55 with a key.
    void SetStage(uint8_t stage) { bytes[0] = stage; }
    // Without a key: the 2-byte form.
    void SetNoKey();
    // With a key: the 16 serial-number bytes, 0xC0000032, no extra entries, key flags 1 (0x8001 for 4096 bits) and
    // the key part (modulus, the exponent's 8 least significant bytes, and for 4096 bits 512 zero bytes).
    // False for a key of other than 2048 or 4096 bits.
    bool SetKey(const uint8_t sn[16], const RsaPublicKey& key);
};

// The inputs of the 16 serial-number bytes.
struct SnSource {
    std::tm time{};                        // local time
    std::optional<uint32_t> address;       // host IPv4 address, host order; none: the host name failed
    std::optional<std::array<uint8_t, 6>> mac;  // none: no adapter
};

class CMH1902 : public CMegaHunt {
public:
    explicit CMH1902(CMegaHunt* portOwner);

    bool WriteFileParam() override;
    // As the generic receiver, but only 0xAA starts a frame and the bytes of an unfinished earlier receive stay.
    bool ReceivePacket(uint32_t timeoutMs) override;
    bool Download(int timeoutMs) override;

    bool SendPacket(char cmd, const uint8_t* data, uint16_t len);
    bool WriteSNParam();
    bool WriteFile();
    // Time (BCD YY MM DD hh mm ss), host IPv4 address, first adapter's MAC. False, and 16 zero bytes, when the
    // host name cannot be read or resolved; without an adapter the last 6 bytes stay 0.
    static bool GenSNParam(uint8_t out[16]);
    // The same from given inputs.
    static bool GenSNParam(const SnSource& source, uint8_t out[16]);

    SnParamBlock m_snParam;   // this worker's serial-number block

protected:
    bool TakesNewSync() const override { return false; }

private:
    // A request of the old dialect, sent whole, and the wait of up to 1000 ms for its reply (any frame).
    MhWait Request(uint8_t cmd, const uint8_t* data, size_t len);
};
