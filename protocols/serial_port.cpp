#include "protocols/serial_port.h"

// Placeholder bodies: the transport is being written.
std::string CSerialException::GetErrorMessage() const { return {}; }
bool CSerialException::GetErrorMessage(char* buffer, unsigned maxChars, unsigned* helpContext) const
{
    if (helpContext)
        *helpContext = 0;
    if (buffer && maxChars)
        buffer[0] = 0;
    return false;
}
const char* CSerialException::what() const noexcept { return "CSerialException"; }
void ThrowSerialException(uint32_t error) { throw CSerialException(error); }
CSerialPort2::~CSerialPort2() = default;
void CSerialPort2::Open(int, uint32_t) { ThrowSerialException(38); }
void CSerialPort2::Close() {}
void CSerialPort2::SetTimeouts(const COMMTIMEOUTS&) {}
uint32_t CSerialPort2::Read(void*, uint32_t) { return 0; }
uint32_t CSerialPort2::Write(const void*, uint32_t) { return 0; }
void CSerialPort2::ClearDTR() {}
void CSerialPort2::SetDTR() {}
CVKR_Uart::~CVKR_Uart() = default;
bool CVKR_Uart::OpenPort(int com, int) { m_nCom = com; return false; }
bool CVKR_Uart::ClosePort() { return true; }
bool CVKR_Uart::IsOpen() { return false; }
int CVKR_Uart::ReadPort(uint8_t*, uint32_t) { return 0; }
int CVKR_Uart::ReadPort(uint8_t*, uint32_t, uint32_t) { return 0; }
int CVKR_Uart::WritePort(const uint8_t*, uint32_t, uint32_t) { return 0; }
void CVKR_Uart::ReportPortError(const std::string&, const std::string&) {}
