// Paths and error texts of this system.
//
// executablePath()  full path of the running program, read whole from /proc/self/exe
//                   (empty when it cannot be read; never cut to a fixed size).
// currentDirectory() the working folder (getcwd), empty on failure.
// lastError()       the calling thread's errno (the stand-in for GetLastError()).
// errorText(code)   the C library's text for an errno value (thread-safe strerror_r, no line end);
//                   empty when the system has no text for the number.
// stateDirectory()  POS_VKR_STATE, or /var/lib/pos_vkr when unset or empty: the registry store and
//                   the Windows folder stand-in live there.
// sysRoot()         POS_VKR_SYSROOT, or "/" when unset or empty: where devices are found.
#pragma once

#include <string>

namespace platform {

std::string executablePath();
std::string currentDirectory();
int lastError();
std::string errorText(int code);
std::string stateDirectory();
std::string sysRoot();

}  // namespace platform
