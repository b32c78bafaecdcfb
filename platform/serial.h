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
    // Writes len bytes under the time-outs in force; `done` is what was written (less after a time-out).
    int write(const uint8_t* buf, uint32_t len, uint32_t& done);
    // Clears or sets DTR. A device without modem lines (a pty) counts as done.
    int setDtr(bool on);
    // Drops unsent output and closes; nothing to do when closed.
    int close();
    bool isOpen() const { return m_fd >= 0; }
    // The device node that was opened ("" while closed).
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
    SerialTimeouts m_timeouts;
};

}  // namespace platform
