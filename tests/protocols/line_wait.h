#pragma once
// Waiting for bytes to reach the station's end of a line: a pty hands bytes written at its far end over a moment
// later, so a test that puts bytes on the line before a station operation waits for them to arrive first.

#include <poll.h>

#include <chrono>

#include "protocols/serial_port.h"

// True once the port of `uart` holds at least `n` unread bytes; false after `timeout`.
inline bool WaitUntilReceived(CVKR_Uart& uart, int n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (uart.m_serialPort.m_hComm.pending() < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}
