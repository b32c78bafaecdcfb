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

    // The length of the whole, correct reply frame (end byte, check byte, m = L - 5) at the front of the n bytes
    // at p; 0 when they hold none (too few bytes, or a wrong one).
    static uint32_t WholeFrame(const uint8_t* p, uint32_t n);

    // One step of the reply receiver over the `held` bytes of buf (capacity MAX_FRAME), after new bytes came:
    // drops everything in front of the first 0x02 that is the last byte held or is followed by `address` (a whole
    // frame for another address goes at once, none of its bytes taken for a start); then, when a whole frame is
    // held at the front, returns its length if its end byte, check byte and payload length (m = L - 5) are right,
    // else drops the whole buffer. 0: no frame yet. *dropped (when given) grows by the bytes dropped.
    static uint32_t TakeReply(uint8_t* buf, uint32_t& held, uint8_t address, uint32_t* dropped = nullptr);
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
    // capacity holds it and stores its status byte; returns the frame length, -1 when none came in time.
    // Within an exchange only a frame that repeats the request's command bytes is its reply: any other frame
    // (and any byte that is no frame for the address) is logged and dropped, and the wait goes on.
    virtual int ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity,
                             uint32_t pollMs);
    // The same in steps of at most 20 ms.
    virtual int ReceiveFrame(uint32_t timeoutMs, uint8_t address, uint8_t* status, uint8_t* out, uint32_t capacity);

    // The exchange: true only when a reply with status 0 came. The line is drained before the request goes out
    // (and waited on until quiet while a late reply may still come, see SettleLine); a write that failed on a
    // failed port waits for no reply. status, rxBuf, rxLen may be null (not wanted); a
    // timeoutMs of 0 means m_nTimeout. On entry *rxLen is the capacity of rxBuf; on success it is the payload
    // length m. A payload longer than that capacity fails the exchange and nothing is copied. No reply leaves
    // *status as it was; a non-zero status leaves rxBuf and *rxLen as they were.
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
    };
    // One request and its reply, the path of every request of this protocol: settles the line when a late reply
    // may still come, drops what it holds, writes the request packed in m_spFrame (n bytes, with writeMs as the
    // write's time argument) and waits up to timeoutMs for the reply of the request's address and command bytes,
    // which then lands in m_spFrame. A time-out or a dropped frame leaves the line to be settled before the next
    // request. zeroWriteEnds: a write that takes no byte ends the request at once.
    SpSent Transact(int n, uint32_t writeMs, uint32_t timeoutMs, bool zeroWriteEnds, uint8_t& status);
    // The whole exchange; `who` names the exchange in its log lines, `boot` selects the log lines of
    // CSP_Boot's override.
    bool Exchange(uint8_t cmd1, uint8_t cmd2, uint8_t address, const uint8_t* data, uint32_t len, uint8_t* status,
                  uint8_t* rxBuf, uint32_t* rxLen, uint32_t timeoutMs, bool boot);
    // Formats into m_szSpError, cut at a character boundary.
    void SetSpError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The no-reply text of an exchange named `name`.
    void SetNoReplyError(const char* name);
    // Before the next request the line must stay quiet for quietMs (the largest asked for since it last did).
    void NeedQuiet(uint32_t quietMs);
    // When a late reply may still come (after a time-out, a dropped frame, a connect whose polls went
    // unanswered), reads and drops everything until the line has been quiet for the span asked for, each byte
    // starting the span again. False (the line still to be settled) when it is not quiet within four such spans,
    // or the job stops or the port fails meanwhile.
    bool SettleLine();
    // A frame or bytes that were no reply to the request waited for were dropped: logged, and the line is to be
    // settled.
    void NoteDropped(const char* what, uint32_t bytes);

    uint32_t m_settleMs = 0;         // quiet span the line needs before the next request; 0: settled
    bool m_bExpectCommand = false;   // the receiver takes only a reply with these command bytes
    uint8_t m_expectCmd[2] = {};
    // The command's name for the texts of a failed exchange.
    static void CommandName(char (&out)[64], uint8_t cmd1, uint8_t cmd2);
};
