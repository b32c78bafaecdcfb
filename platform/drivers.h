// Driver packages and the Windows folders, in place of the Driver Install Frameworks (DriverPackageInstall,
// DriverPackageUninstall, DriverPackageGetPath), SetupCopyOEMInf, CopyFile / DeleteFile into the system
// folders and the WOW64 test.
//
// "C:\WINDOWS" is <state>/windows (the state folder is POS_VKR_STATE, see platform/paths.h), with inf/,
// system32/ and system32/drivers/. Installing a package keeps a copy of its INF in
// <state>/windows/DriverStore/<name>_<content hash>/ and publishes it in inf/ as oem<N>.inf (an identical
// copy that is already there is reused); the installed path of a package is that published INF. A package is
// known by the bytes of its INF, as the store knows it by its contents. Folders of the stand-in are created
// on first use.
//
// Paths given to these functions may separate folders with '\' or '/'. Every file is written to a temporary
// name in its folder and then renamed, so an interrupted write never leaves a half-written file.
//
// Results are Windows-style numbers: 0 on success, the package library's codes below, or an errno value for
// a file that could not be read or written. Every call sets errno (the thread's last error): 0 on success,
// the failure's errno otherwise (ENOENT for a package that is not in the store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::drivers {

constexpr uint32_t DRIVER_PACKAGE_LEGACY_MODE = 0x10;
constexpr uint32_t SPOST_PATH = 1;
constexpr uint32_t SP_COPY_NEWER_OR_SAME = 0x4;

constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 0x103;
constexpr uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr uint32_t ERROR_IN_WOW64 = 0xE0000235;
constexpr uint32_t ERROR_DRIVER_PACKAGE_NOT_IN_STORE = 0xE0000302;

// <state>/windows, <state>/windows/inf, <state>/windows/system32, <state>/windows/system32/drivers
// (no trailing separator).
std::string windowsDirectory();
std::string infDirectory();
std::string systemDirectory();
std::string driversDirectory();

// The file that the profile (INI) reader opens for path: a bare file name (no folder part) lies in the
// Windows folder, as GetPrivateProfileString looks for it there; any other path is used as given.
std::string profileFilePath(const std::string& path);

// DriverPackageInstall: puts the package of the INF into the store and publishes its INF. Installing a
// package that is in the store already succeeds (its published INF is restored when it was removed).
uint32_t packageInstall(const std::string& infPath, uint32_t flags, bool* needReboot);
// DriverPackageUninstall: removes the package and its published INF.
// ERROR_DRIVER_PACKAGE_NOT_IN_STORE when the package is not installed.
uint32_t packageUninstall(const std::string& infPath, uint32_t flags, bool* needReboot);
// DriverPackageGetPath: the full path of the installed package's published INF, into out when it fits in a
// buffer of bufferSize characters (with its terminating zero); out is left as it was on any failure.
uint32_t packageGetPath(const std::string& infPath, std::string& out, std::size_t bufferSize);

// SetupCopyOEMInf: copies the INF into inf/ as oem<N>.inf (the lowest free N) unless an identical copy is
// there. On success destName (when given) receives the name of the copy. False with errno set on failure.
bool setupCopyOEMInf(const std::string& infPath, uint32_t mediaType, uint32_t copyStyle, std::string* destName);

// CopyFile: copies source to target (replacing an existing target unless failIfExists; EEXIST then).
// The target's folder is created when missing. False with errno set on failure.
bool copyFile(const std::string& source, const std::string& target, bool failIfExists);
// DeleteFile. False with errno set on failure (ENOENT when there is no such file).
bool deleteFile(const std::string& path);

// IsWow64Process for the running process: true on a 64-bit system, so the installer reads the packages'
// "amd64" elements there and the "x86" ones on a 32-bit system.
bool isWow64Process();

}  // namespace platform::drivers
