// CMegaHunt: the generic ROM-boot object of a download worker. It owns the worker's COM port, makes the
// handshake with the chip's ROM boot loader, reads its identifier and eFuse stage and classifies it; the chip
// downloaders derive from it and send their traffic through its port (m_pPortOwner).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocols/fw_loader.h"
#include "protocols/mh_frame.h"
#include "protocols/rsa_key.h"
#include "protocols/serial_port.h"

// The chip code of the last handshake (0 before any).
enum ChipType : int {
    CHIP_NONE = 0,
    CHIP_MH1902 = 1,    // any identifier not listed below; eFused from stage 4 (signed byte)
    CHIP_MH1902S = 2,   // "1902S"; eFused at stage 3
    CHIP_MH1902T = 3,   // "1902T"; eFused at stage 3
    CHIP_MH1903S = 4,   // "1903S"; eFused at stage 4
    CHIP_MH1903 = 5,    // set by the USB-disk downloader
    CHIP_MH2101C = 6,   // "2101C"; eFused at stage 4
    CHIP_MH1913B = 7,   // "1913B"; eFused at stage 4
};

// The chip type of an identifier (its first five characters, without regard to case) and whether a stage byte
// means that chip is eFused.
ChipType ClassifyChip(const char* identifier);
bool IsEfusedStage(int chipType, uint8_t stage);

class CMegaHunt : public virtual CVKR_Uart {
public:
    // A generic object: its port operations use its own port.
    CMegaHunt();
    // A chip object: every port operation goes to `portOwner`, the worker's generic object (null: its own).
    explicit CMegaHunt(CMegaHunt* portOwner);
    ~CMegaHunt() override;

    // --- port operations: forwarded to m_pPortOwner when that is another object ---
    bool ClosePort() override;
    bool IsOpen() override;
    int ReadPort(uint8_t* buf, uint32_t len) override;
    int ReadPort(uint8_t* buf, uint32_t len, uint32_t timeoutMs) override;
    int WritePort(const uint8_t* buf, uint32_t len, uint32_t timeoutMs) override;
    int ReadPortWait(uint8_t* buf, uint32_t len, uint32_t waitMs) override;
    bool PortFailed() override;

    // Writes the boot image's parameter block; the generic object has none (true).
    virtual bool WriteFileParam();
    // Collects one reply frame (sync 0x02 or 0xAA) into m_rxBuf; true when a frame with a correct CRC arrived
    // within timeoutMs. 0 reads nothing.
    virtual bool ReceivePacket(uint32_t timeoutMs);
    // The handshake: wake-up, identification, confirmation. totalMs -1: no overall limit; replyMs: the wait for
    // each wake-up reply. The wake-up wait takes a frame with the stage and the identifier; the confirmation
    // wait takes any frame but a repeat of the wake-up reply just taken. After an attempt whose confirmation did
    // not come in time, that confirmation may still come: on the old MH1902 the line must then fall quiet before
    // the first request (its confirmation carries the success code); the newer chips send it at once. A failed
    // port ends it at once (false).
    virtual bool Connect(int totalMs, int replyMs);
    // Takes the connection state of src (the generic object) before a download.
    virtual void CopyConnectState(CMegaHunt* src);
    // Downloads the boot image; the generic object cannot (false).
    virtual bool Download(int timeoutMs);
    virtual bool IsEfused();
    virtual std::string GetErrorMsg();

    const char* GetSnVerHead() const { return m_szSnVerHead; }
    const char* GetSnVerTail() const { return m_szSnVerTail; }
    int GetChipType() const { return m_nChipType; }

    // The job's key: a copy of *key, or none when key is null. A job gives only a completely loaded key.
    void SetRsaKey(const RsaPublicKey* key);

    BootInfo m_bootInfo;                 // boot image block copied in before a download
    int m_bRsaEnabled = 0;               // the scatter file's RSA item is enabled
    std::string m_strError;              // last error for the worker
    int m_nRxLen = 0;                    // bytes collected in m_rxBuf
    uint8_t m_rxBuf[MH_RX_BUF_SIZE] = {};  // after a successful receive: the reply frame from its sync byte
    int m_bHasRsaKey = 0;                // 1 while m_rsaKey holds the job's key
    RsaPublicKey m_rsaKey;               // public key to inject
    int m_bEfused = 0;                   // the chip reported an eFused stage
    int m_nChipType = CHIP_NONE;         // ChipType
    char m_szSnVerHead[5] = {};          // identifier characters 1-4
    char m_szSnVerTail[5] = {};          // identifier characters 5-8
    uint8_t m_nSnStage = 0;              // stage of the last CHIP_MH1902 handshake, for its serial-number block
    std::vector<uint8_t> m_wakeReply;    // the wake-up reply of the last handshake, whole
    CMegaHunt* m_pPortOwner;             // object whose port the port operations use

    // Time limit of the confirmation after a wake-up reply, in milliseconds (60000; tests shorten it).
    int64_t m_nConfirmLimitMs = 60000;

protected:
    // How a request's wait ended.
    enum class MhWait {
        Reply,      // a frame that answers the request is in m_rxBuf
        NoReply,    // none came in time
        NotSent,    // the request could not be written whole: no reply is coming
        Stopped,    // the operator stopped the job (the stop is taken: the caller reports DL_STATE_CANCEL)
        OutOfStep,  // a reply came where none was awaited: the loader is a reply ahead of the station
    };
    // Which frames can answer a request (MhAnswersCommand, MhAnyFrame).
    using MhAnswers = bool (*)(const uint8_t* frame);
    // The failure record of a step whose wait brought no reply; out of step, the step fails with
    // (state, DL_STEP_FAIL, progress, "Late reply!").
    struct MhNoReply {
        int state;
        int result;
        int progress;
        const char* text = nullptr;
        bool textIsError = false;      // the text also becomes m_szError
        bool logReceiveFail = false;   // log "ReceivePacket FAIL <name> <line>"
    };

    // Milliseconds of a steady clock (64-bit; never wraps).
    static int64_t NowMs();
    static void SleepMs(int64_t ms);

    // The faults the reply guards stand against: frames arrive in the order the unit sent them; a reply can be
    // lost or corrupted, or come late, and then every later reply comes later still; noise can come between
    // frames; a unit can be pulled. Under one such fault a refusal is never taken for a pass, and a good unit is
    // not failed for a reply of its handshake that came late. A unit that sends one reply twice is outside them:
    // nothing here costs a good job time for it. A step whose reply does not come in its wait fails (nothing is
    // retried), so a download never runs a reply behind; only the handshake, which repeats its wake-up, leaves
    // frames behind it:
    //  - a wake-up reply that missed its wait is taken by the next attempt, and the loader's reply to that
    //    attempt's own wake-up is a byte-for-byte copy of it: no confirmation and no answer (IsAnswer);
    //  - the confirmation of an attempt that missed its window: on the old MH1902 it carries the success code, so
    //    the line must fall quiet before the first request (Connect); the newer chips' lacks the result 0x28 and
    //    answers no request.
    // One request and its reply: the path of every request to a ROM boot loader.
    //  1. A stop that came before it: nothing goes out (Stopped).
    //  2. What the line holds now came where no reply was awaited: a frame among it that could answer a request
    //     shows that the loader is a reply ahead, so the reply taken for the last request was not its own
    //     (OutOfStep); anything else (noise, a late frame of the handshake) is dropped.
    //  3. The request goes out whole, or sliced: in 32-byte slices with a 5-ms pause behind each. A loader answers
    //     a request only once the whole of it came, so a frame that arrives between two slices is again a reply
    //     to something else (OutOfStep).
    //  4. The wait: frames that `answers` refuses are logged and dropped, and the wait goes on within timeoutMs.
    MhWait Exchange(const std::vector<uint8_t>& request, bool sliced, uint32_t timeoutMs, MhAnswers answers);
    // A request of the newer chips: 02 cmd N data CRC, sent whole.
    MhWait Exchange(uint8_t cmd, const uint8_t* data, size_t len, uint32_t timeoutMs,
                    MhAnswers answers = MhAnswersCommand);
    // A further wait for the reply of the request just sent (the erase with progress, the old image check).
    MhWait AwaitReply(uint32_t timeoutMs, MhAnswers answers);
    // Reports how a wait ended: true for a reply; otherwise the step's record (cancel, no reply as `none`, or
    // out of step) and false. `name` and `line` go into the log lines.
    bool TookReply(MhWait got, const char* name, int line, const MhNoReply& none);
    // Reports a stop of the job that ended a step: the DL_STATE_CANCEL record and a log line; false.
    bool ReportCancel(const char* name, int line);
    // COM number of the port in use, for log lines.
    int PortCom() const;
    // Whether the worker asked the whole job to stop (the receivers then return at once).
    bool JobStopped() const { return m_pJobStop && m_pJobStop->load(); }
    // A stop of the job or of this device is pending (the waits end; the caller takes it with TakeCancel).
    bool StopPending() const { return m_bCancel.load() != 0 || JobStopped(); }
    // The receive loop shared by the generic and the old MH1902 receivers: listens on the port in steps of up
    // to 10 ms, so a byte is taken the moment it arrives; ends at the deadline, on a stop, or when the port
    // failed.
    bool ReceiveFrame(uint32_t timeoutMs, bool acceptNewSync);
    // Whether this object's receiver takes frames that begin with 0x02 (the old MH1902's takes only 0xAA).
    virtual bool TakesNewSync() const { return true; }
    // Data bytes of the frame in m_rxBuf.
    int RxDataLength() const { return MhFrame::DataLength(m_rxBuf); }

private:
    bool ForwardPort() const { return m_pPortOwner && m_pPortOwner != this; }
    // Receives (with the generic receiver, or this object's own) until a frame that `wanted` accepts arrives
    // (true) or timeoutMs passed; frames it refuses are logged under `what` and dropped.
    bool ReceiveWhere(uint32_t timeoutMs, bool genericReceiver, const char* what,
                      const std::function<bool()>& wanted);
    // Reads and drops what the line holds now, without waiting: true when it held a whole frame that `answers`
    // accepts (logged under `where`).
    bool LineHoldsAnswer(MhAnswers answers, const char* where);
    // Whether the frame in m_rxBuf answers a request: `answers` takes it and it is no copy of the wake-up reply
    // of this connection (a late answer to a wake-up of the handshake).
    bool IsAnswer(MhAnswers answers) const;
};
