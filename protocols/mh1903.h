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
    // The least time the sector stays cleared after a reply before the next request goes in (less than zero: one
    // poll interval); a reply that turns up there answers no request and fails the step.
    int m_nSettleMs = -1;
    // After the last chunk's reply the sector is watched until that request's wait has passed (tests may shorten
    // it; less than zero: the whole wait), so that a late real answer to the last chunk is not missed.
    int m_nFinalWatchMs = -1;
    // Pause before a key injection, in milliseconds.
    int m_nInjectDelayMs = 2000;

private:
    // Whether the sector holds a whole reply packet (sync, command 0x80, a length that fits, its CRC).
    bool HoldsReply(const uint8_t* sector) const;
    // The sector stays free of replies until `untilMs` (monotonic); false (logged) when a reply turns up.
    bool SectorStaysQuiet(int64_t untilMs, const char* where);
    int SettleMs() const { return m_nSettleMs < 0 ? m_nPollIntervalMs : m_nSettleMs; }
    const char* WaitFailText() const { return m_bLateReply ? "Late reply!" : "Timeout!"; }

    bool WriteSectors(const uint8_t* data, size_t length, uint64_t offset, bool writeFile);
    void ClearCommandSector();
    bool Cancelled(const char* where, int line);

    // The last ReceivePacket ended on a stop, which it reported as DL_STATE_CANCEL: the caller adds no record.
    bool m_bWaitStopped = false;
    // The command of the request just written: the shape its reply must have.
    uint8_t m_nRequest = 0;
    // A reply that answers no request was found before the last request: the step fails.
    bool m_bLateReply = false;
    // When the last request was written (monotonic ms).
    int64_t m_nRequestAtMs = 0;
    // When the sector was cleared after the last reply (monotonic ms; -1: no reply since the volume was opened).
    int64_t m_nClearedAtMs = -1;
};
