#pragma once
// The speed a station set on a pty line, as the far end sees it: both ends of a pty share one set of line
// settings, so the master side reads the baud rate that the station's open gave the line.

#include <cstdint>

namespace sim {

// The line's output speed in bits per second (0 when it cannot be read or is not a known rate).
uint32_t LineBaud(int fd);

}  // namespace sim
