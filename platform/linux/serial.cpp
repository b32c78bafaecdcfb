#include "platform/serial.h"

#include <cerrno>

// Placeholder bodies: the port is being written.
namespace platform {
SerialPort::~SerialPort() = default;
int SerialPort::open(int) { return ENOSYS; }
int SerialPort::openPath(const std::string&) { return ENOSYS; }
int SerialPort::configure(uint32_t) { return ENOSYS; }
int SerialPort::setTimeouts(const SerialTimeouts& t) { m_timeouts = t; return 0; }
int SerialPort::read(uint8_t*, uint32_t, uint32_t& done) { done = 0; return ENOSYS; }
int SerialPort::write(const uint8_t*, uint32_t, uint32_t& done) { done = 0; return ENOSYS; }
int SerialPort::setDtr(bool) { return 0; }
int SerialPort::close() { return 0; }
}  // namespace platform
