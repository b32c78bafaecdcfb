// The serial transport of every device object: CSerialPort2 (the port, which throws CSerialException on any
// failing system call) and CVKR_Uart, whose port operations never throw: a failure is logged, reported as one
// DL_STATE_OPENPORT record with the system's text, and the operation returns false or 0.
//
// A read or write that fails leaves the port failed (a unit unplugged, a line hung up): from then on reads and
// writes return 0 at once without another record, and PortFailed() tells the wait loops to end, until the port
// is opened again. So a lost unit costs one record, and no receive loop spins on a port that answers every poll
// at once with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/serial.h"
#include "protocols/vkr_base.h"

using COMMTIMEOUTS = platform::SerialTimeouts;
constexpr uint32_t MAXDWORD = platform::SERIAL_MAXDWORD;

class CSerialException : public CException {
public:
    explicit CSerialException(uint32_t error) : m_dwError(error) {}
    ~CSerialException() override = default;

    // Forwards to the buffer overload; the text of m_dwError (empty when the system has none).
    std::string GetErrorMessage() const;
    // The system's text for m_dwError, cut to maxChars - 1 bytes; false and an empty buffer when it has none.
    bool GetErrorMessage(char* buffer, unsigned maxChars, unsigned* helpContext = nullptr) const override;
    const char* what() const noexcept override;

    uint32_t m_dwError;  // the system error number of the failing call

private:
    mutable std::string m_what;
};

// Throws a CSerialException with `error`, or with the calling thread's last error when `error` is 0.
[[noreturn]] void ThrowSerialException(uint32_t error = 0);

class CSerialPort2 {
public:
    CSerialPort2() = default;
    virtual ~CSerialPort2();
    CSerialPort2(const CSerialPort2&) = delete;
    CSerialPort2& operator=(const CSerialPort2&) = delete;

    // Closes the port when open, opens COM `com` (1..9999) exclusively and sets the baud rate, 8 data bits,
    // no parity, one stop bit and no flow control. Throws CSerialException on any failing call; a failure
    // after the device was opened closes it again.
    void Open(int com, uint32_t baud);
    // Closes the port when it is open.
    void Close();
    bool IsOpen() const { return m_hComm.isOpen(); }
    void SetTimeouts(const COMMTIMEOUTS& timeouts);
    void GetTimeouts(COMMTIMEOUTS& timeouts) const { timeouts = m_hComm.timeouts(); }
    // One read or write under the time-outs in force; the number of bytes moved.
    uint32_t Read(void* buffer, uint32_t length);
    // The bytes that are there, or the first ones within waitMs; the time-outs in force stay as they are.
    uint32_t ReadWait(void* buffer, uint32_t length, uint32_t waitMs);
    uint32_t Write(const void* buffer, uint32_t length);
    // Line control: DTR off / on (a device without the line counts as done).
    void ClearDTR();
    void SetDTR();

    platform::SerialPort m_hComm;  // the port; closed while the port is not open
};

class CSerialPort : public CSerialPort2 {};

class CVKR_Uart : public CVKR_Base {
public:
    CVKR_Uart() = default;
    virtual ~CVKR_Uart();

    // Opens COM `com` at `baud` with the time-outs under which reads return at once and writes have no
    // time-out. Failure: level-1 log line, a DL_STATE_OPENPORT record with the system's text, false, port closed.
    bool OpenPort(int com, int baud);
    virtual bool ClosePort();
    virtual bool IsOpen();
    // One read of up to len bytes under the time-outs in force; the bytes read (0: nothing yet, or a failure).
    virtual int ReadPort(uint8_t* buf, uint32_t len);
    // Sets the read time-out (and the write time-out) to timeoutMs, then reads as above.
    virtual int ReadPort(uint8_t* buf, uint32_t len, uint32_t timeoutMs);
    // One write of len bytes under the time-outs in force (timeoutMs does not change them); the bytes written.
    virtual int WritePort(const uint8_t* buf, uint32_t len, uint32_t timeoutMs);
    // Reads the bytes that are there (up to len); when none are, waits up to waitMs for the first one. The
    // time-outs in force stay as they are. The bytes read (0: none came, or a failure).
    virtual int ReadPortWait(uint8_t* buf, uint32_t len, uint32_t waitMs);
    // Whether a read or write failed since the port was opened (see above).
    virtual bool PortFailed();

    // Reads and drops what the line holds now, without waiting; the bytes dropped.
    uint32_t DropPending();
    // Reads and drops bytes until the line has been quiet for quietMs (each byte starts the span again). False
    // when `stop` says so or the port failed (a stop wins over a quiet line), or when the line was not quiet
    // within maxMs. *dropped, when given, grows by the bytes dropped.
    bool DropUntilQuiet(int64_t quietMs, int64_t maxMs, const std::function<bool()>& stop,
                        uint32_t* dropped = nullptr);

    int m_nCom = 0;               // COM number given to the last OpenPort
    CSerialPort m_serialPort;

protected:
    // A failing read: the record (first failure only), and the port is failed from then on.
    void ReportReadFailure(const CSerialException& e);
    // One read through `read` (returns the bytes read) on a port that has not failed: the bytes logged, a failure
    // reported; the bytes read, 0 on a failure.
    template <typename ReadFn>
    int LoggedRead(uint8_t* buf, ReadFn&& read);
    bool m_bPortFailed = false;   // a read or write failed since the last OpenPort
    // Called when the port is opened or closed: a protocol that keeps account of its line starts it afresh.
    virtual void LineReset() {}

    // Logs `logLine` at level 1 (none when empty) and sends the DL_STATE_OPENPORT record with `recordText`.
    void ReportPortError(const std::string& logLine, const std::string& recordText);
};
