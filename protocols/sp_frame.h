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

    // What came on a line where no reply was awaited.
    struct Stray {
        uint32_t bytes = 0;     // bytes taken
        uint32_t frames = 0;    // whole, correct frames among them (of any address)
        bool refusal = false;   // one of those frames carries a status other than 0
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
    // is the reply. Any byte that is no frame for the address is logged and dropped, and the wait goes on.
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
        LineBusy,     // not sent: the line did not fall quiet
        OutOfStep,    // not sent, or its reply not taken: the session is out of step (see Transact)
    };
    // What a request is to the session.
    enum class SpRequestKind {
        Once,        // a step of the session: each try waits once for its reply
        Poll,        // the connect poll, repeated until the loader answers: one that goes unanswered is the normal
                     // start of a session (the loader is still starting); polls wait for no quiet span (the connect
                     // watches the line for late answers to them, see CSP_Boot::ConnectBoot)
        Decisive,    // its accepted reply decides the step (the image's checksum)
    };
    // One request and its reply: the path of every request of this protocol, and the one place that keeps the
    // session in step with the loader.
    //
    // It drops what the line holds, waits out the quiet span that an earlier fault left, writes the request packed
    // in m_spFrame (n bytes, writeMs as the write's time argument) and waits up to timeoutMs for the first whole
    // frame for the request's address: that is the reply, whatever its command bytes; it lands in m_spFrame.
    // zeroWriteEnds: a write that takes no byte ends the request at once.
    //
    // The faults the reply guards are built for: the line delivers frames in the order the loader sent them; a
    // reply can be lost or corrupted, or late, and then every later reply is later still; noise can come between
    // frames; the unit can be pulled. (A loader that sends one reply twice is outside it: nothing here costs a good
    // session time for it.)
    //  - A reply wait that runs out leaves the line to stay quiet as long before the next request (other than a
    //    poll); the late reply, when it comes within that span, is dropped with it. Once the span has passed,
    //    nothing is owed: later steps wait for nothing.
    //  - The span is part of the next try: a line that does not fall quiet within the span and that try's own reply
    //    wait costs the try (LineBusy), and the step counts it as two of its tries.
    //  - A reply that came later than its wait and its span answers the next request, the request's own reply
    //    comes behind it. After an accepted decisive reply (the image's checksum) a refusal seen behind it, or on
    //    the line before the next request, shows the verdict taken to be another request's: the session is out of
    //    step. It fails the step that found it, and every later request at once, until the port is opened again.
    //  - Anything else that came where no reply was awaited is dropped: noise, or the reply of a request that
    //    another one's reply answered. Once it is off the line nothing is owed, and no quiet span follows.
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
    // m_szSpError for a request of the command `name` that brought no reply to judge; `what` says which request
    // (e.g. "block 3").
    void SetUnansweredError(SpSent sent, const char* name, const char* what);
    // Nothing more can be sent on this port: it failed, or the session is out of step.
    bool LineLost();
    // The session on this port was found out of step.
    bool OutOfStep() const { return m_line.outOfStep; }
    // Listens to the line while no reply is awaited: what came behind the last reply, what the line holds, and what
    // comes within waitMs (with stopAtFrame: until the first whole frame), all dropped.
    SpFrame::Stray Listen(uint32_t waitMs, bool stopAtFrame);
    // Before the next request the line must stay quiet for quietMs (the largest asked for since it last did).
    void NeedQuiet(uint32_t quietMs);
    // A port opened or closed: nothing owed on the line before carries over.
    void LineReset() override;
    // The command's name for the texts of a failed exchange.
    static void CommandName(char (&out)[64], uint8_t cmd1, uint8_t cmd2);

private:
    // The session on the line from the port's open to its close: what the loader may still send that no request
    // waits for. Transact and the helpers beside it keep it.
    struct LineAccount {
        uint32_t quietMs = 0;       // before the next request the line must stay quiet this long (0: need not)
        bool decisiveLast = false;  // the last request was decisive, its reply accepted, and nothing sent since
        bool outOfStep = false;     // a frame came that shows the session out of step
        // Bytes the receiver read behind the last reply: the line's still, until it is listened to.
        uint8_t unread[SpFrame::MAX_FRAME] = {};
        uint32_t unreadLen = 0;
    };
    // Waits out the quiet span that is owed, dropping everything until the line has been quiet that long, each
    // byte starting the span again. False (the span still owed) when the line is not quiet within the span and the
    // try's reply wait tryMs, or the job stops or the port fails meanwhile.
    bool SettleLine(uint32_t tryMs);
    // Judges what came where no reply was awaited (see Transact); true: the session is out of step.
    bool OutOfStepBy(const SpFrame::Stray& stray, bool afterDecisive);
    // Bytes that were no reply to the request waited for were dropped: logged. In the faults above they are noise,
    // or a reply that came later than its wait and its quiet span, taken off the line: nothing more is owed.
    void NoteDropped(const char* what, uint32_t bytes);
    bool JobStopped() const { return m_pJobStop && m_pJobStop->load(); }

    LineAccount m_line;
};
