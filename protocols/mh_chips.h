// The ROM-boot downloaders of the newer MegaHunt chips over a COM port. Each is built with the worker's generic
// CMegaHunt as its port owner; the job copies the connection state, boot image block and key into it and calls
// Download: inject the key (signed image, chip not eFused), parameter block, erase, image in 4096-byte blocks.
#pragma once

#include <array>
#include <cstdint>

#include "protocols/mega_hunt.h"
#include "protocols/mh_key_blocks.h"

// Flash base of the ROM-boot chips.
constexpr uint32_t kMhFlashBase = 0x01000000;
// Bytes of the image per write request.
constexpr uint32_t kMhBlockSize = 4096;

class CMH1902S : public CMegaHunt {
public:
    explicit CMH1902S(CMegaHunt* portOwner);

    bool WriteFileParam() override;
    bool Download(int timeoutMs) override;
    virtual bool Format();
    virtual bool InjectRSA();

    bool ReadFlashID();
    // Writes the whole image; shared by every class of this family.
    bool WriteFile();

    // How long the erase step waits for its reply, in milliseconds: 30000 (25000 for the MH1902T, which reports
    // progress meanwhile). Tests shorten it.
    int64_t m_nFormatWaitMs = 30000;

protected:
    // The steps of a download; `name` for the log lines. The MH1902S reads the flash identifier first, the
    // others pause 2000 ms before injecting the key; logFailures adds a line per failed step.
    bool RunDownload(const char* name, bool readFlashId, bool logFailures);
    // The parameter block step with the family's type flag; dumpReply logs every reply.
    bool WriteFileParamWith(int typeFlag, bool dumpReply);
    // The erase step with the family's unit for a whole-flash erase. With progress: wait in 1000-ms receives up
    // to m_nFormatWaitMs, reporting progress between them; else one receive of m_nFormatWaitMs.
    bool FormatWith(uint32_t wholeUnit, bool progress);
    // Sends a key block and waits for the reply: 0x80 passes (with data byte 0 = 0x28 when checkResult).
    bool InjectKeyBlock(uint8_t cmd, const uint8_t* block, size_t len, bool checkResult, const char* name,
                        bool dumpReplies);
};

class CMH1902T : public CMH1902S {
public:
    explicit CMH1902T(CMegaHunt* portOwner);
    ~CMH1902T() override;

    bool WriteFileParam() override;
    bool Download(int timeoutMs) override;
    bool Format() override;
    bool InjectRSA() override;
};

class CMH1903S : public CMH1902S {
public:
    explicit CMH1903S(CMegaHunt* portOwner);
    ~CMH1903S() override;

    bool WriteFileParam() override;
    bool Download(int timeoutMs) override;
    bool InjectRSA() override;
};

// The MH1903 over a COM port (identifier "1903B").
class CMH1903Uart : public CMH1903S {
public:
    explicit CMH1903Uart(CMegaHunt* portOwner);

    bool WriteFileParam() override;
    bool Download(int timeoutMs) override;
    bool InjectRSA() override;
};

class CMH2101Uart : public CMH1903S {
public:
    explicit CMH2101Uart(CMegaHunt* portOwner);

    bool WriteFileParam() override;
    bool Download(int timeoutMs) override;
    bool Format() override;
    bool InjectRSA() override;
};

class CMH1913B : public CMH2101Uart {
public:
    explicit CMH1913B(CMegaHunt* portOwner);

    bool WriteFileParam() override;
    bool Download(int timeoutMs) override;
    bool Format() override;
    bool InjectRSA() override;
};

// Erase request of a newer chip: whole flash (count 0xFFFFFFFF, the family's unit), or the 4-KiB pages from the
// flash base up to the end of the image (start 0). False, and no erase, for an image that starts below the flash
// base or has no bytes.
bool MhEraseRange(const BootInfo& info, bool wholeFlash, uint32_t wholeUnit, uint32_t& count, uint32_t& unit);
