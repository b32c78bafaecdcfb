// Serial ports by COM number.
//
// SerialPort opens the tty that carries COM n now (the COM numbers of platform/ports), exclusively, and sets it
// to raw 8 data bits, no parity, one stop bit, no flow control. The time-out settings of the Windows transport
// (SerialTimeouts, the COMMTIMEOUTS fields) are emulated with poll():
//   read:  interval MAXDWORD with both read totals 0        -> returns at once with what has arrived (maybe none)
//          interval and multiplier MAXDWORD, 0 < constant   -> returns as soon as a byte is there, or after constant
//          otherwise                                        -> until len bytes, the total time-out
//                                                              (multiplier * len + constant, none when 0) or, once a
//                                                              byte came, a gap longer than the interval (0: none)
//   write: until every byte is written or the total time-out (multiplier * len + constant, none when 0) passes.
// readWait leaves the time-outs alone: it returns at once with what has arrived, or waits up to its own limit for
// the first byte, which is how the packet receivers listen for a whole receive step.
// Every operation returns 0 or an errno value; errorText (platform/paths) gives its text.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t SERIAL_MAXDWORD = 0xFFFFFFFFu;

struct SerialTimeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device that carries COM `com` now: ENOENT when no present device has that number, EBUSY when
    // another user holds it. A port already open is closed first.
    int open(int com);
    // Opens a device node by path (the same settings and locking as open(com)).
    int openPath(const std::string& path);
    // Baud rate, 8N1, no flow control of any kind, raw input and output. EINVAL for a rate the system lacks.
    int configure(uint32_t baud);
    int setTimeouts(const SerialTimeouts& timeouts);
    SerialTimeouts timeouts() const { return m_timeouts; }
    // Reads up to len bytes under the time-outs in force; `done` is what was read. A device that went away
    // gives EIO (or the system's error).
    int read(uint8_t* buf, uint32_t len, uint32_t& done);
    // Reads up to len bytes that are there; when none are, waits up to waitMs for the first one (0: no wait).
    // The time-outs in force play no part. A device that went away gives EIO (or the system's error).
    int readWait(uint8_t* buf, uint32_t len, uint32_t waitMs, uint32_t& done);
    // Writes len bytes under the time-outs in force; `done` is what was written (less after a time-out).
    int write(const uint8_t* buf, uint32_t len, uint32_t& done);
    // Clears or sets DTR. A device without modem lines (a pty) counts as done.
    int setDtr(bool on);
    // Waits until the bytes written have left the line, bounded by the time they need at the line's speed plus
    // a margin (a device that stopped reading cannot hold it longer), drops what is still unsent, and closes;
    // nothing to do when closed.
    int close();
    bool isOpen() const { return m_fd >= 0; }
    // Bytes received and not read yet; -1 when closed or the system cannot tell.
    int pending() const;
    // The device node that was opened ("" while closed).
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    uint32_t m_baud = 0;  // the rate set by configure (0: none yet)
    std::string m_path;
    SerialTimeouts m_timeouts;
};

}  // namespace platform
