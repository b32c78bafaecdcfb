// CMH1903: the ROM-boot stage of an MH1903 that presents itself as a USB disk. The volume is opened raw by its
// drive letter; the chip is recognised by its identification sector at 0x08000000, and the ROM-boot packets travel
// through that sector (requests and replies) and the data area at 0x10000000 (image data).
#pragma once

#include <cstdint>

#include "platform/volumes.h"
#include "protocols/mega_hunt.h"

constexpr uint64_t MH1903_CMD_SECTOR = 0x08000000;
constexpr uint64_t MH1903_DATA_AREA = 0x10000000;
// Image bytes carried by one write-file request.
constexpr uint32_t MH1903_CHUNK = 32768;

class CMH1903 : public CMegaHunt {
public:
    CMH1903();
    ~CMH1903() override;

    using CMegaHunt::Connect;
    using CMegaHunt::Download;
    using CMegaHunt::ReadPort;
    using CMegaHunt::WritePort;

    // Opens "\\?\<letter>:" raw and checks the identification sector; reads the eFuse stage.
    bool OpenPort(char driveLetter);
    bool ClosePort() override;
    bool IsOpen() override;

    bool WriteFileParam() override;
    // Polls the command sector for the reply to the last request.
    bool ReceivePacket(uint32_t timeoutMs) override;
    // The letter is not read: the volume opened by OpenPort is used.
    virtual bool Connect(char driveLetter);
    virtual bool InjectRSA();
    // Neither argument is read: the image is m_bootInfo's.
    virtual bool Download(uint32_t address, int timeoutMs);
    // Reads `length` bytes at `offset`; the bytes read, -1 when the volume cannot be positioned.
    virtual int ReadPort(uint8_t* buffer, int length, uint32_t offset, int unused);
    // Writes a request packet at `offset` (a write-file packet is split between the data area and the command
    // sector); the bytes written.
    virtual int WritePort(const uint8_t* buffer, int length, uint32_t offset);

    bool Format();
    bool DownloadFile();
    int SendPacket(uint8_t command, const uint8_t* data, uint16_t length, bool prefix);

    platform::RawVolume m_hVolume;   // the open volume; closed while no job uses it
    char m_chDrive = 0;              // drive letter given to OpenPort

    // Pause between two polls of the reply, in milliseconds (tests may shorten it).
    int m_nPollIntervalMs = 200;
    // Pause before a key injection, in milliseconds.
    int m_nInjectDelayMs = 2000;

private:
    // How the wait for a reply ended.
    enum class DiskWait {
        Reply,     // the chip succeeded: its reply is in m_rxBuf and the command sector is cleared
        NoReply,   // no success in time, or the chip refused (its code is in m_szError)
        Stopped,   // the job was stopped; DL_STATE_CANCEL is reported
    };
    // The failure record of a step (state, result, progress, text).
    struct StepFailure {
        int state;
        int result;
        int progress;
        const char* text;
    };

    // Polls the command sector as ReceivePacket does, and tells a stop from the other ends of the wait.
    DiskWait PollReply(uint32_t timeoutMs);
    // One exchange of a step: writes the request and waits for the chip's success. Without it, sends `failure`
    // (when given; a stop has reported itself) and returns false.
    bool ExchangeStep(uint8_t command, const uint8_t* data, uint16_t length, uint32_t timeoutMs,
                      const StepFailure* failure);

    bool WriteSectors(const uint8_t* data, size_t length, uint64_t offset);
    void ClearCommandSector();
    bool Cancelled(const char* where, int line);
};
