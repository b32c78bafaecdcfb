// The secure processor's frame layer: request and reply frames, the reply receiver, the exchange and the
// status texts of the boot loader.
//
// Request: 02 addr L(=n+4) cmd1 cmd2 n data check 40     (n + 10 bytes)
// Reply:   02 addr L(=m+5) cmd1 cmd2 status m payload check 40   (L + 6 bytes)
// Every multi-byte field is big-endian; check is the XOR of bytes 2 .. L+3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocols/serial_port.h"

struct SpFrame {
    static constexpr uint8_t SYNC = 0x02;
    static constexpr uint8_t END = 0x40;
    static constexpr uint32_t MAX_FRAME = 2148;                    // the largest frame sent or received
    static constexpr uint32_t REQUEST_OVERHEAD = 10;               // sync .. n, check, end
    static constexpr uint32_t REPLY_OVERHEAD = 11;                 // sync .. m, check, end
    static constexpr uint32_t MAX_DATA = MAX_FRAME - REQUEST_OVERHEAD;     // data bytes of one request
    static constexpr uint32_t MAX_PAYLOAD = MAX_FRAME - REPLY_OVERHEAD;    // payload bytes of one reply

    // XOR of frame[from] .. frame[to].
    static uint8_t Check(const uint8_t* frame, size_t from, size_t to);
    static uint16_t GetU16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
    static void PutU16BE(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
    static void PutU32BE(uint8_t* p, uint32_t v);
    static void PutU32LE(uint8_t* p, uint32_t v);
    static uint32_t GetU32LE(const uint8_t* p);

    // Reading a complete reply frame.
    static uint32_t ReplyLength(const uint8_t* frame) { return GetU16BE(frame + 2) + 6u; }
    static uint8_t ReplyStatus(const uint8_t* frame) { return frame[6]; }
    static uint16_t ReplyPayloadLength(const uint8_t* frame) { return GetU16BE(frame + 7); }
    static const uint8_t* ReplyPayload(const uint8_t* frame) { return frame + 9; }

    // The length of the whole, correct reply frame (L of at least 5, end byte, check byte) at the front of the n
    // bytes at p; 0 when they hold none (too few bytes, or a wrong one). The end of a frame is found from L alone:
    // the payload length m is not compared with L - 5 (see CSP_Base::Exchange for a payload that does not fit).
    static uint32_t WholeFrame(const uint8_t* p, uint32_t n);

    // One step of the reply receiver over the `held` bytes of buf (capacity MAX_FRAME), after new bytes came:
    // drops everything in front of the first 0x02 that is the last byte held or is followed by `address` (a whole
    // frame for another address goes at once, none of its bytes taken for a start); then, when a whole frame is
    // held at the front, returns its length if it is whole and correct (see WholeFrame), else drops the whole
    // buffer. 0: no frame yet. *dropped (when given) grows by the bytes dropped.
    static uint32_t TakeReply(uint8_t* buf, uint32_t& held, uint8_t address, uint32_t* dropped = nullptr);

    // The device information request and its reply: address 0, status 0, a payload of 117 (boot loader) or 161
    // (kernel) bytes that fills its frame. The loader answers no other request so, which is why the station uses it
    // to prove the line in step (see CSP_Base::Transact).
    static constexpr uint8_t INFO_CMD1 = 0x6C;
    static constexpr uint8_t INFO_CMD2 = 0x01;
    static constexpr uint32_t BOOT_INFO_LEN = 117;
    static constexpr uint32_t KERNEL_INFO_LEN = 161;
    // Whether the whole, correct reply frame has the shape of a device information reply, whatever its address
    // byte (which the check byte does not cover).
    static bool IsInfoReply(const uint8_t* frame);

    // What came on a line where no reply was awaited.
    struct Stray {
        uint32_t bytes = 0;        // bytes taken
        uint32_t frames = 0;       // whole, correct frames among them (of any address)
        uint32_t infoReplies = 0;  // ... of which device information replies
        // Frames that answer some request other than a device information request.
        uint32_t otherFrames() const { return frames - infoReplies; }
    };
    // Takes the `held` bytes of buf into `stray`: counts the whole frames at their sync bytes and drops every byte
    // but the start of a frame that may still be completed by more bytes, which stays at the front of buf.
    static void TakeStray(uint8_t* buf, uint32_t& held, Stray& stray);
};


class CSP_Base : public virtual CVKR_Uart {
public:
    CSP_Base();
    CSP_Base(const CSP_Base&) = delete;
    CSP_Base& operator=(const CSP_Base&) = delete;

    // Writes the request frame into buffer (MAX_FRAME bytes) and returns its length n + 10; -1, writing
    // nothing, when n data bytes do not fit one frame.
    static int PackFrame(uint8_t* buffer, uint8_t address, uint8_t cmd1, uint8_t cmd2, const uint8_t* data,
                         uint32_t n);

    // Collects one reply frame for `address` within timeoutMs, waiting for bytes in steps of at most
    // min(timeoutMs, pollMs) ms (a byte that arrives ends the step at once). Copies the frame into out when
    // capacity holds it and stores its status byte; returns the frame length, -1 when none came in time. The
    // reply's command bytes are not compared with the request's: the first whole, correct frame for the address
    // is the reply. Any byte that is no frame for the address is logged and dropped, and the wait goes on. Bytes read
    // behind the last reply and not yet listened to are taken first: they came before anything on the port.
    virtual int ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity,
                             uint32_t pollMs);
    // The same in steps of at most 20 ms.
    virtual int ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity);

    // The exchange: true only when a reply with status 0 came. The request goes through Transact (see there for
    // what becomes of replies that come late). status, rxBuf, rxLen may be null (not wanted); a timeoutMs of 0
    // means m_nTimeout. On entry *rxLen is the capacity of rxBuf; on success it is the payload length m. A payload
    // longer than that capacity, or than its frame holds (L - 5), fails the exchange and nothing is copied. No reply leaves *status as it was; a
    // non-zero status leaves rxBuf and *rxLen as they were.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                         uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs);
    // Address 0.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, const uint8_t* data, uint32_t len, uint8_t* status,
                         uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs);
    // Address 0, no payload wanted.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, const uint8_t* data, uint32_t len, uint8_t* status,
                         uint32_t timeoutMs);
    // No status, no payload wanted.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                         uint32_t timeoutMs);
    // Address 0, status not wanted.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, const uint8_t* data, uint32_t len, uint32_t timeoutMs);
    // Address 0, no data.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen,
                         uint32_t timeoutMs);
    // Address 0, no data, no payload; sets *status to 0 first (status must be given). Always this class's
    // own exchange, whatever a derived class overrides.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, uint8_t* status, uint32_t timeoutMs);
    // The form above with a status of its own.
    virtual bool SendCmd(uint8_t cmd1, uint8_t cmd2, uint32_t timeoutMs);

    // The text of a status byte; never null.
    static const char* GetErrorText(uint8_t status);
    // m_szSpError = "<name>失败。错误代码0x..:'<text>'", logged at level 1; returns m_szSpError.
    const char* GetErrorCodeInfo(const char* name, uint8_t status);

    char m_szSpError[512];          // text of the last failed exchange (UTF-8, cut at a character boundary)
    uint8_t m_spFrame[SpFrame::MAX_FRAME];   // the request, then the reply of the last exchange

protected:
    // How one request went.
    enum class SpSent {
        Reply,        // its reply is in m_spFrame, status in `status`
        NoReply,      // none came within the time-out (or the job stopped, or the port failed, before it)
        NotWritten,   // the port took no byte of it (only reported when the caller asks, or the port failed)
        NotInStep,    // not sent, or its reply not taken: the line could not be proven in step (see Transact)
    };
    // What a request is to the session.
    enum class SpRequestKind {
        Once,        // a step of the session: each try waits once for its reply
        Poll,        // the connect poll, repeated until the loader answers: one that goes unanswered is the normal
                     // start of a session (the loader is still starting); a late answer to one poll is as good as an
                     // answer to the next, and the connect proves the line in step after it (CSP_Boot::ConnectBoot)
    };
    // One request and its reply: the path of every request of this protocol, and the one place that keeps the
    // session in step with the loader.
    //
    // It drops what the line holds, proves the line in step when that is owed, writes the request packed in
    // m_spFrame (n bytes, writeMs as the write's time argument) and waits up to timeoutMs for the first whole frame
    // for the request's address: that is the reply, whatever its command bytes; it lands in m_spFrame.
    // zeroWriteEnds: a write that takes no byte ends the request at once.
    //
    // The faults the reply guards are built for: the line delivers frames in the order the loader sent them; the
    // loader answers one request after another, each after its own work time; a reply can be lost or corrupted, or
    // late by any time, and then every later reply is later still (spaced by the loader's work); noise can come
    // between frames; the unit can be pulled. (A loader that sends one reply twice is outside it.)
    //  - While every reply comes within its wait, each reply taken is its own request's: nothing else is owed.
    //  - A reply wait that runs out (or a frame that answers no request, seen on the line) leaves the line out of
    //    step for all the station knows: the late reply may come at any time and would answer the next request.
    //    Before its next request (other than a poll) the station proves the line in step: it asks for the device
    //    information, whose reply no other request gets, and drops every frame that comes before that reply. In
    //    order, every reply owed came before it. A proof whose wait runs out costs the try (NotInStep); the next
    //    try proves again.
    //  - A device information reply is never taken for another request's reply, whatever its address byte: the
    //    proof's own reply may come after its wait, behind the next request, and a hit address byte would make it
    //    read as the reply to a block.
    //  - A frame that answers no request seen right behind a reply shows that reply unproven: it is not taken
    //    (NotInStep), and the line is proven in step before the next try.
    SpSent Transact(SpRequestKind kind, int n, uint32_t writeMs, uint32_t timeoutMs, bool zeroWriteEnds,
                    uint8_t& status);
    // The whole exchange of the SendCmd forms: packs the request, sends it through Transact and judges the reply.
    // `boot` selects the log lines of CSP_Boot's override; `how`, when given, tells how the request went.
    bool Exchange(SpRequestKind kind, uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len,
                  uint8_t* status, uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs, bool boot,
                  SpSent* how = nullptr);
    // Formats into m_szSpError, cut at a character boundary.
    void SetSpError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The no-reply text of an exchange named `name`.
    void SetNoReplyError(const char* name);
    // Listens to the line while no reply is awaited: what came behind the last reply, what the line holds, and what
    // comes within waitMs, all dropped.
    SpFrame::Stray Listen(uint32_t waitMs);
    // The line is not known to be in step: it is proven before the next request other than a poll.
    void ProofOwed(const char* why);
    // A port opened or closed: nothing owed on the line before carries over.
    void LineReset() override;
    // The command's name for the texts of a failed exchange.
    static void CommandName(char (&out)[64], uint8_t cmd1, uint8_t cmd2);

private:
    // The session on the line from the port's open to its close. Transact and the helpers beside it keep it.
    struct LineAccount {
        bool proofOwed = false;     // the line is to be proven in step before the next request
        // Bytes the receiver read behind the last reply: the line's still, until it is listened to.
        uint8_t unread[SpFrame::MAX_FRAME] = {};
        uint32_t unreadLen = 0;
    };
    // Proves the line in step (see Transact), waiting up to waitMs for the proof's reply. False (the proof still
    // owed) when none came, or the job stops or the port fails meanwhile.
    bool ProveInStep(uint32_t waitMs);
    // Waits up to timeoutMs for the first frame for `address` that `wanted` takes, into out (MAX_FRAME bytes); the
    // frames before it are dropped and logged as `other`. -1 when none came.
    int ReceiveWanted(uint32_t timeoutMs, uint8_t address, bool (*wanted)(const uint8_t* frame), const char* other,
                      uint8_t& status, uint8_t* out);
    // Waits up to timeoutMs for the reply to the request in m_spFrame: frames that can only be a proof's late reply
    // are dropped, unless the request is itself the device information request. -1 when none came.
    int ReceiveReply(uint32_t timeoutMs, uint8_t& status);
    // Bytes that were no reply to the request waited for were dropped: logged.
    void NoteDropped(const char* what, uint32_t bytes);
    bool JobStopped() const { return m_pJobStop && m_pJobStop->load(); }

    LineAccount m_line;
};
