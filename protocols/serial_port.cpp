/*
 * Layers serial access in two levels. CSerialPort2 turns each nonzero error from
 * platform::SerialPort into a CSerialException through check. CVKR_Uart catches those exceptions,
 * logs them and turns them into status records and zero or false results. The state the two share
 * is m_bPortFailed: a failing read or write sets it, OpenPort and ClosePort clear it, and each
 * read and write tests it first. LineReset runs on every open and close.
 */
#include "protocols/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kit/loger.h"
#include "kit/string_utils.h"
#include "platform/paths.h"

// ---- CSerialException ----------------------------------------------------------------------------------------

std::string CSerialException::GetErrorMessage() const
{
    char buffer[4096] = {};
    // A 4096-byte buffer; the buffer overload cuts longer system texts.
    GetErrorMessage(buffer, sizeof(buffer));
    return buffer;
}

bool CSerialException::GetErrorMessage(char* buffer, unsigned maxChars, unsigned* helpContext) const
{
    if (helpContext)
        *helpContext = 0;
    if (!buffer || maxChars == 0)
        return false;
    const std::string text = platform::errorText(static_cast<int>(m_dwError));
    utf8CopyTo(buffer, maxChars, text);
    return !text.empty();
}

const char* CSerialException::what() const noexcept
{
    try {
        // The text is built once, into the mutable m_what. Because what() is noexcept, any
        // exception while building it is swallowed and the class name is returned; an empty system
        // text is simply built again on the next call.
        if (m_what.empty())
            m_what = GetErrorMessage();
        return m_what.c_str();
    } catch (...) {
        return "CSerialException";
    }
}

void ThrowSerialException(uint32_t error)
{
    // An error of 0 means the thread's last error, so a call without an argument reports the
    // system call that just failed.
    throw CSerialException(error != 0 ? error : static_cast<uint32_t>(platform::lastError()));
}

// ---- CSerialPort2 --------------------------------------------------------------------------------------------

namespace {

// Each platform::SerialPort call returns 0 on success or an error number, and a nonzero number
// becomes a throw.
void check(int err)
{
    if (err != 0)
        ThrowSerialException(static_cast<uint32_t>(err));
}

}  // namespace

// m_hComm is closed directly rather than through Close, whose check could throw out of the
// destructor.
CSerialPort2::~CSerialPort2() { m_hComm.close(); }

void CSerialPort2::Open(int com, uint32_t baud)
{
    // Closing first means a reopen never leaves the previous handle open.
    Close();
    if (com < 1 || com > 9999)
        ThrowSerialException(ENOENT);
    check(m_hComm.open(com));
    // A port whose line settings cannot be made is of no use and, being held exclusively, would keep every
    // other user out: close it before reporting.
    if (const int err = m_hComm.configure(baud)) {
        m_hComm.close();
        ThrowSerialException(static_cast<uint32_t>(err));
    }
}

void CSerialPort2::Close()
{
    check(m_hComm.close());
}

void CSerialPort2::SetTimeouts(const COMMTIMEOUTS& timeouts)
{
    check(m_hComm.setTimeouts(timeouts));
}

uint32_t CSerialPort2::Read(void* buffer, uint32_t length)
{
    uint32_t done = 0;
    check(m_hComm.read(static_cast<uint8_t*>(buffer), length, done));
    return done;
}

uint32_t CSerialPort2::Write(const void* buffer, uint32_t length)
{
    uint32_t done = 0;
    check(m_hComm.write(static_cast<const uint8_t*>(buffer), length, done));
    return done;
}

uint32_t CSerialPort2::ReadWait(void* buffer, uint32_t length, uint32_t waitMs)
{
    uint32_t done = 0;
    check(m_hComm.readWait(static_cast<uint8_t*>(buffer), length, waitMs, done));
    return done;
}

void CSerialPort2::ClearDTR() { check(m_hComm.setDtr(false)); }

void CSerialPort2::SetDTR() { check(m_hComm.setDtr(true)); }

// ---- CVKR_Uart -----------------------------------------------------------------------------------------------

CVKR_Uart::~CVKR_Uart()
{
    // The port is closed directly, without check, so the destructor cannot throw.
    m_serialPort.m_hComm.close();
}

void CVKR_Uart::ReportPortError(const std::string& logLine, const std::string& recordText)
{
    if (!logLine.empty())
        POS_LOG(LOG_ERROR, "%s", logLine.c_str());
    NotifyStatus(DL_STATE_OPENPORT, DL_STEP_FAIL, 0, recordText.c_str());
}

void CVKR_Uart::ReportReadFailure(const CSerialException& e)
{
    // Only the first failure since the last open produces a record; later ones return at once.
    if (m_bPortFailed)
        return;
    m_bPortFailed = true;
    ReportPortError({}, GetExceptionText(e));
}

bool CVKR_Uart::PortFailed() { return m_bPortFailed; }

bool CVKR_Uart::OpenPort(int com, int baud)
{
    m_nCom = com;
    // The flag is cleared before opening, so a port that failed earlier works again once reopened.
    m_bPortFailed = false;
    LineReset();
    POS_LOG(LOG_DEBUG, "[COM%d] OpenPort(%d, %d)\n", com, com, baud);
    try {
        m_serialPort.Open(com, static_cast<uint32_t>(baud));
        if (m_serialPort.IsOpen()) {
            try {
                // A failure to set the time-outs closes the just-opened port before the exception
                // reaches the catch below, so a failed open never leaves the port held.
                m_serialPort.SetTimeouts(COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0});
            } catch (...) {
                m_serialPort.m_hComm.close();
                throw;
            }
        }
        // False here means Open returned without throwing but left no open port.
        return m_serialPort.IsOpen();
    } catch (const CSerialException& e) {
        const std::string text = GetExceptionText(e);
        char line[4200];
        std::snprintf(line, sizeof line, "[COM%d] OpenPort(COM%d, %d) error:%s\n", com, com, baud, text.c_str());
        ReportPortError(line, text);
        return false;
    }
}

bool CVKR_Uart::ClosePort()
{
    POS_LOG(LOG_DEBUG, "[COM%d] %s\n", m_nCom, "CVKR_Uart::ClosePort");
    try {
        // The failed flag and the line accounting are reset even when the close then fails, and a
        // port that is not open returns true.
        m_bPortFailed = false;
        LineReset();
        if (m_serialPort.IsOpen())
            m_serialPort.Close();
        return true;
    } catch (const CSerialException& e) {
        const std::string text = GetExceptionText(e);
        char line[4200];
        std::snprintf(line, sizeof line, "[COM%d] %s ClosePort error:%s\n", m_nCom, "CVKR_Uart::ClosePort",
                      text.c_str());
        ReportPortError(line, text);
        return false;
    }
}

bool CVKR_Uart::IsOpen() { return m_serialPort.IsOpen(); }

template <typename ReadFn>
int CVKR_Uart::LoggedRead(uint8_t* buf, ReadFn&& read)
{
    // A failed port gives 0 without touching the line.
    if (m_bPortFailed)
        return 0;
    try {
        const uint32_t n = read();
        if (n > 0)
            Loger::getInstance().hexdump(LOG_VERBOSE, Loger::getPortLogFile(m_nCom).c_str(), buf,
                                         static_cast<int>(n), "Read");
        return static_cast<int>(n);
    } catch (const CSerialException& e) {
        ReportReadFailure(e);
        return 0;
    }
}

int CVKR_Uart::ReadPort(uint8_t* buf, uint32_t len)
{
    return LoggedRead(buf, [&] { return m_serialPort.Read(buf, len); });
}

int CVKR_Uart::ReadPortWait(uint8_t* buf, uint32_t len, uint32_t waitMs)
{
    return LoggedRead(buf, [&] { return m_serialPort.ReadWait(buf, len, waitMs); });
}

uint32_t CVKR_Uart::DropPending()
{
    uint8_t scrap[1024];
    uint32_t dropped = 0;
    // Every read uses a zero wait, so the loop ends at the first empty read, or when a failing
    // read sets the failed flag.
    for (int n; !PortFailed() && (n = ReadPortWait(scrap, sizeof scrap, 0)) > 0;)
        dropped += static_cast<uint32_t>(n);
    return dropped;
}

bool CVKR_Uart::DropUntilQuiet(int64_t quietMs, int64_t maxMs, const std::function<bool()>& stop, uint32_t* dropped)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::milliseconds(maxMs);
    auto quietUntil = start + std::chrono::milliseconds(quietMs);
    uint8_t scrap[1024];
    for (;;) {
        // stop and the failed flag are tested before the quiet deadline, so a stop wins even over
        // a line that is already quiet.
        if (stop() || PortFailed())
            return false;
        const auto now = Clock::now();
        // Quiet is tested before the limit, so reaching both at once counts as quiet.
        if (now >= quietUntil)
            return true;
        if (now >= limit)
            return false;
        // Listen in short steps, so that a stop ends the wait at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(quietUntil, limit) - now);
        // Each wait is the time left, clamped to 1..20 ms, and the lower bound keeps a remainder
        // below one millisecond from becoming a zero wait. Example: with quietMs 100, a byte at 90
        // ms moves the quiet deadline to about 190 ms, as long as maxMs allows.
        const int n = ReadPortWait(scrap, sizeof scrap, static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 1, 20)));
        if (n > 0) {
            if (dropped)
                *dropped += static_cast<uint32_t>(n);
            quietUntil = Clock::now() + std::chrono::milliseconds(quietMs);
        }
    }
}

int CVKR_Uart::ReadPort(uint8_t* buf, uint32_t len, uint32_t timeoutMs)
{
    if (m_bPortFailed)
        return 0;
    try {
        // Both the read and the write time-outs are set to timeoutMs, and a failure to set them
        // counts as a read failure.
        m_serialPort.SetTimeouts(COMMTIMEOUTS{MAXDWORD, 0, timeoutMs, 0, timeoutMs});
    } catch (const CSerialException& e) {
        ReportReadFailure(e);
        return 0;
    }
    // The qualified call bypasses virtual dispatch, so a subclass override of the two-argument
    // ReadPort is not reached from here.
    return CVKR_Uart::ReadPort(buf, len);
}

int CVKR_Uart::WritePort(const uint8_t* buf, uint32_t len, uint32_t /*timeoutMs*/)
{
    if (m_bPortFailed)
        return 0;
    try {
        const uint32_t n = m_serialPort.Write(buf, len);
        if (n > 0)
            Loger::getInstance().hexdump(LOG_VERBOSE, Loger::getPortLogFile(m_nCom).c_str(), buf,
                                         static_cast<int>(n), "Write");
        return static_cast<int>(n);
    } catch (const CSerialException& e) {
        char text[4200];
        std::snprintf(text, sizeof text, "%s %d COM%d error %s", "CVKR_Uart::WritePort", 212, m_nCom,
                      GetExceptionText(e).c_str());
        // A failing write marks the port failed itself; the test at the top lets only the first
        // failure since the last open reach this point.
        m_bPortFailed = true;
        ReportPortError(std::string(text) + "\n", text);
        return 0;
    }
}
