/*
 * Implements the driver manager. InitDriverList reads the XML database into m_vecDrivers and runs
 * the installed-state check on each record; the single and whole-list install and uninstall
 * operations and the command queue then work on those records. Texts, progress and alerts go out
 * through static members shared by every manager (one receiver window and message, the last text
 * and status record), guarded by one mutex and reached through TakeReceiver. Status texts come
 * from the INI file in m_strInifile or fall back to their keys. Portable-device (MTP) packages are
 * recognised by class GUID and handled according to the version of the system's wpdmtp.inf.
 */
#include "installer/driver_manager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "installer/xml_document.h"
#include "kit/string_utils.h"
#include "platform/dialogs.h"
#include "platform/drivers.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace drivers = platform::drivers;

namespace {

// Compared with the INF's ClassGUID after upper-casing, braces included, so "{eec5ad98-...}" also
// matches.
constexpr const char* kMtpClassGuid = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
// DriverVer values of wpdmtp.inf that InstallDriver, UninstallDriver and CheckIfHaveInstalledEx
// branch on; they are compared as whole strings.
constexpr const char* kMtpTooOld = "08/31/2004,5.2.0.0";
constexpr const char* kMtpInstallable = "02/22/2006,5.2.5326.4762";
constexpr const char* kMtpWindows7 = "06/21/2006,6.1.7600.16385";
constexpr const char* kCoInstallersKey = "SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
constexpr size_t kPathBuffer = 260;
constexpr uint32_t kWmClose = 0x0010;
constexpr long kRpcInvalidStringUuid = 1705;

// Guards the notification members shared by every manager while one of them changes or copies them.
std::mutex g_notifyMutex;


// Only 'a'..'z' change; other bytes, including non-ASCII ones, are left as they are.
std::string UpperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool IsMtpPackage(const CDriver& driver)
{
    return UpperAscii(driver.m_strClassGUID) == kMtpClassGuid;
}

// The file name a package file is copied to or deleted from in a system folder: the part after the last
// '\' or '/'. Empty for a name that would leave the folder ("", "." or "..").
std::string TargetName(const std::string& path)
{
    // Example: "drv\\x64\\a.sys" gives "a.sys"; "drv\\" gives "", which callers treat as no
    // target.
    const size_t sep = path.find_last_of("\\/");
    std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    if (name.empty() || name == "." || name == "..")
        return std::string();
    return name;
}

// The registry layer answers with Windows error numbers; these few have errno equivalents for their text.
std::string RegistryErrorText(long code)
{
    // Any other code is passed unchanged to FormatSystemMessage.
    switch (code) {
    case platform::ERROR_FILE_NOT_FOUND:
        return FormatSystemMessage(ENOENT);
    case platform::ERROR_ACCESS_DENIED:
        return FormatSystemMessage(EACCES);
    case platform::ERROR_INVALID_PARAMETER:
        return FormatSystemMessage(EINVAL);
    default:
        return FormatSystemMessage(static_cast<uint32_t>(code));
    }
}

// A number as the C library's atoi reads it (blanks, sign, digits), clamped to the int range.
int ParseNumber(const std::string& text)
{
    // Trailing text is ignored and a string with no digits gives 0. For example, "12abc" gives 12,
    // "  -3" gives -3 and "" gives 0. The clamp matters where long is wider than int.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
}

} // namespace

long UuidFromString(const std::string& text, GUID& guid)
{
    // The four dashes must sit exactly at offsets 8, 13, 18 and 23 of a 36-character string;
    // braces must already be stripped.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return kRpcInvalidStringUuid;
    std::string hex = text;
    // Removing the dashes leaves 32 hex digits, which are meant to become the 16 bytes checked
    // below.
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    std::vector<unsigned char> bytes;
    try {
        bytes = hexStringToBytes(hex, "");
    } catch (const std::invalid_argument&) {
        return kRpcInvalidStringUuid;
    }
    if (bytes.size() != 16)
        return kRpcInvalidStringUuid;
    // The first three fields are read big-endian from the text, so "01234567-89ab-cdef-..." gives
    // Data1 0x01234567, Data2 0x89ab and Data3 0xcdef. The last 8 bytes are copied in text order.
    // guid is written only after every check has passed.
    guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes.data() + 8, 8);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// CDriver

CDriver::CDriver() : m_bInstalled(0) {}
CDriver::CDriver(const CDriver& other) = default;
CDriver& CDriver::operator=(const CDriver& other) = default;
CDriver::~CDriver() = default;

// ---------------------------------------------------------------------------------------------------------------
// CDriverManager: members, notifications, status texts

platform::WindowPtr CDriverManager::m_hwnd;
// The default message number applies until SetHWNDandMSG is called.
uint32_t CDriverManager::m_msg = platform::WM_USER + 100;
std::string CDriverManager::strMsg;
CStatus CDriverManager::m_status;
std::string CDriverManager::m_strInifile;

// m_strArch stays "x86" until InitDriverList picks the architecture element to read.
CDriverManager::CDriverManager() : m_strArch("x86") {}

CDriverManager::CDriverManager(platform::WindowPtr hwnd, uint32_t msg) : CDriverManager()
{
    // The receiver is static, so this constructor redirects the notifications of every manager,
    // not just this one.
    SetHWNDandMSG(std::move(hwnd), msg);
}

CDriverManager::CDriverManager(const CDriverManager& other) = default;
CDriverManager& CDriverManager::operator=(const CDriverManager& other) = default;
CDriverManager::~CDriverManager() = default;

void CDriverManager::SetHWNDandMSG(platform::WindowPtr hwnd, uint32_t msg)
{
    std::lock_guard<std::mutex> lock(g_notifyMutex);
    m_hwnd = std::move(hwnd);
    m_msg = msg;
}

std::string CDriverManager::GetStatusText(const char* szKey, const char* szDefault)
{
    std::string file;
    {
        std::lock_guard<std::mutex> lock(g_notifyMutex);
        // The file name is copied under the lock and read afterwards, so the INI lookup runs
        // without holding it.
        file = m_strInifile;
    }
    if (file.empty())
        return szDefault;
    // Reads key szKey from section "string". The default is returned when the file or the key
    // gives nothing.
    return platform::profile::getString(drivers::profileFilePath(file), "string", szKey, szDefault, kPathBuffer);
}

platform::WindowPtr CDriverManager::TakeReceiver(uint32_t* pMsg, const std::string* pText, const CStatus* pStatus)
{
    // All three shared members are updated and read under one lock, so a concurrent SetHWNDandMSG
    // cannot split a receiver from its message number.
    std::lock_guard<std::mutex> lock(g_notifyMutex);
    if (pText)
        strMsg = *pText;
    if (pStatus)
        m_status = *pStatus;
    if (pMsg)
        *pMsg = m_msg;
    return m_hwnd;
}

void CDriverManager::SendText(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    std::string text = FormatVarArgs(szFormat, args);
    va_end(args);
    uint32_t msg;
    const platform::WindowPtr hwnd = TakeReceiver(&msg, &text, nullptr);
    // the receiver reads this copy while the send blocks; no lock is held meanwhile
    platform::sendMessage(hwnd, msg, 0, reinterpret_cast<platform::LPARAM>(text.c_str()));
}

void CDriverManager::SendStatus(const std::string& strText, int nPercent)
{
    CStatus status;
    status.m_strText = strText;
    status.m_nPercent = nPercent;
    uint32_t msg;
    const platform::WindowPtr hwnd = TakeReceiver(&msg, nullptr, &status);
    // wParam 1 marks a progress record. The pointer refers to this stack object and is valid only
    // until sendMessage returns.
    platform::sendMessage(hwnd, msg, 1, reinterpret_cast<platform::LPARAM>(&status));
}

void CDriverManager::PostAlert(const std::string& strText)
{
    uint32_t msg;
    const platform::WindowPtr hwnd = TakeReceiver(&msg, &strText, nullptr);
    // the receiver owns the posted copy, so it stays valid however late the alert is read
    char* copy = new char[strText.size() + 1];
    std::memcpy(copy, strText.c_str(), strText.size() + 1);
    // The copy is freed here only when the post fails; otherwise the receiver owns it.
    if (!platform::postMessage(hwnd, msg, 2, reinterpret_cast<platform::LPARAM>(copy)))
        delete[] copy;
}

// ---------------------------------------------------------------------------------------------------------------
// The database and the installed-state check

int CDriverManager::InitDriverList(std::string strXmlPath)
{
    // Selects which child element of each Driver is read: "amd64" when drivers::isWow64Process
    // reports true, else "x86".
    m_strArch = drivers::isWow64Process() ? "amd64" : "x86";
    m_strOSName = GetOSVersionName();

    m_strXmlPath = strXmlPath;
    const size_t sep = strXmlPath.find_last_of("\\/");
    // Relative paths in the database resolve against this folder. "C:\\db\\DriversDB.xml" gives
    // "C:\\db\\", and a bare "DriversDB.xml" gives "", i.e. the working folder.
    m_strXmlFolder = sep == std::string::npos ? std::string() : strXmlPath.substr(0, sep + 1);

    CollectFilesByExt(drivers::infDirectory(), m_mapInfFiles, "inf");
    // The list is cleared before the document is opened, so a load failure leaves no records from
    // an earlier call.
    m_vecDrivers.clear();

    // Only the path used for opening gets forward slashes; m_strXmlPath keeps the caller's
    // spelling.
    std::string openPath = strXmlPath;
    for (char& c : openPath) {
        if (c == '\\')
            c = '/';
    }
    CXmlDocument doc;
    if (!doc.OpenDocument(openPath)) {
        m_log.Log(1, nullptr, "Load %s Failed\r\n", strXmlPath.c_str());
        return 0;
    }

    SendText("--------------------------------------------------%s: %s\r\n", GetStatusText("FindInstalledInf").c_str(),
             GetStatusText("Searching").c_str());

    const int root = doc.NextElement(0, 0, "DriversDB");
    for (int drv = root ? doc.NextElement(root, 0, "Driver") : 0; drv; drv = doc.NextElement(root, drv, "Driver")) {
        CDriver driver;
        // Sets the document's position members to this Driver element before its name attribute is
        // read.
        doc.m_iPosParent = root;
        doc.m_iPos = drv;
        doc.m_iPosChild = 0;
        doc.m_nNodeType = 1;
        driver.m_strName = doc.AttributeValue(drv);
        // Every matching architecture element contributes. A later inf element replaces the
        // earlier INF data, while dll and sys entries accumulate. Unknown tags are ignored.
        for (int arch = doc.NextElement(drv, 0, m_strArch.c_str()); arch;
             arch = doc.NextElement(drv, arch, m_strArch.c_str())) {
            for (int item = doc.NextElement(arch, 0, nullptr); item; item = doc.NextElement(arch, item, nullptr)) {
                const std::string tag = doc.ChildElementName(item);
                const std::string text = doc.ChildText(item);
                if (tag == "inf") {
                    driver.m_strInfPath = m_strXmlFolder + text;
                    const std::string inf = drivers::profileFilePath(driver.m_strInfPath);
                    // The ClassGUID keeps its braces and original case; RegCoDeviceInstallers uses
                    // it as the registry value name.
                    driver.m_strClassGUID = platform::profile::getString(inf, "Version", "ClassGUID", "", kPathBuffer);
                    driver.m_strDriverVer = platform::profile::getString(inf, "Version", "DriverVer", "", kPathBuffer);
                    driver.m_strClassName = platform::profile::getString(inf, "Strings", "ClassName", "", kPathBuffer);
                    std::string bare;
                    for (char c : driver.m_strClassGUID) {
                        if (c != '{' && c != '}')
                            bare += c;
                    }
                    // A failed parse is logged and the record is kept; m_guidClass is then left
                    // untouched.
                    const long rc = UuidFromString(bare, driver.m_guidClass);
                    if (rc != 0)
                        m_log.Log(1, nullptr, "ERROR: UuidFromString %s failed! error code: %ld\r\n", bare.c_str(), rc);
                } else if (tag == "dll") {
                    driver.m_vecDllFiles.push_back(m_strXmlFolder + text);
                } else if (tag == "sys") {
                    driver.m_vecSysFiles.push_back(m_strXmlFolder + text);
                } else if (tag == "CoDeviceInstallers") {
                    driver.m_strCoDeviceInstallers = text;
                }
            }
        }
        // Each record is checked before it is stored, so m_bInstalled and m_strOEMInf are filled
        // for every record that InitDriverList returns.
        CheckIfHaveInstalledEx(driver);
        m_vecDrivers.push_back(driver);
    }

    SendText("--------------------------------------------------%s: %s\r\n", GetStatusText("FindInstalledInf").c_str(),
             GetStatusText("SearchComplete").c_str());
    return 1;
}

int CDriverManager::CheckIfHaveInstalledEx(CDriver& driver)
{
    const bool mtp = IsMtpPackage(driver);
    // Only MTP records look up the system version. For other records the string stays empty and
    // never equals kMtpWindows7.
    const std::string mtpVersion = mtp ? GetMTPVersion() : std::string();
    int result = 1;

    // the store leaves the buffer as it was when it fails: start from an empty one
    driver.m_strInstalledInf.clear();
    const uint32_t rc = drivers::packageGetPath(driver.m_strInfPath, driver.m_strInstalledInf, kPathBuffer);
    if (rc == drivers::ERROR_IN_WOW64)
        m_log.Log(1, nullptr, "%s\r\n",
                  "The 32-bit version DIFxAPI does not work on Win64 systems. A 64-bit version of DIFxAPI is required.");

    if (driver.m_strInstalledInf.empty()) {
        // An MTP package on a system with the kMtpWindows7 version is expected to report no
        // installed path, so it is not logged as missing.
        if (mtpVersion != kMtpWindows7)
            m_log.Log(1, nullptr, "DriverPackageGetPath %s have not install\r\n", driver.m_strName.c_str());
        result = 0;
        driver.m_bInstalled = 0;
    } else {
        const std::string infFolder = drivers::infDirectory() + "/";
        // Looks for the file in the system INF folder whose content equals the installed INF. The
        // first match is reduced to its bare name by removing the folder prefix, e.g.
        // ".../inf/oem12.inf" gives "oem12.inf". m_strOEMInf is written only on a match.
        for (const auto& entry : m_mapInfFiles) {
            if (!CompareFileContents(entry.first, driver.m_strInstalledInf))
                continue;
            std::string name = entry.first;
            for (size_t at; (at = name.find(infFolder)) != std::string::npos;)
                name.erase(at, infFolder.size());
            driver.m_strOEMInf = name;
            break;
        }
        driver.m_bInstalled = 1;
    }

    const bool windows7Mtp = mtp && mtpVersion == kMtpWindows7;
    // The Windows 7 MTP case is reported as installed under "wpdmtp.inf" even though result stays
    // 0.
    if (!driver.m_strOEMInf.empty() || windows7Mtp) {
        if (windows7Mtp)
            driver.m_strOEMInf = "wpdmtp.inf";
        SendText("%s %s -------- %s\r\n", GetStatusText("HaveInstalled").c_str(), driver.m_strName.c_str(),
                 driver.m_strOEMInf.c_str());
    } else {
        SendText("%s ----------------------- %s\r\n", GetStatusText("HaveNotInstall").c_str(),
                 driver.m_strName.c_str());
    }
    return result;
}

int CDriverManager::CheckIfHaveInstalled()
{
    int all = 1;
    for (CDriver& driver : m_vecDrivers) {
        if (!CheckIfHaveInstalledEx(driver))
            all = 0;
    }
    return all;
}

std::string CDriverManager::GetMTPVersion()
{
    return platform::profile::getString(drivers::infDirectory() + "/wpdmtp.inf", "Version", "DriverVer", "",
                                        kPathBuffer);
}

std::string CDriverManager::GetOEMinf(GUID /*guid*/)
{
    return std::string();
}

// ---------------------------------------------------------------------------------------------------------------
// Package operations

int CDriverManager::InstallDriver(CDriver driver)
{
    if (IsMtpPackage(driver)) {
        const std::string version = GetMTPVersion();
        // Only an MTP system version equal to kMtpInstallable goes on to install. A too-old or
        // missing version posts an alert and fails; kMtpWindows7 counts as success with nothing
        // done; any other version fails silently.
        if (version == kMtpTooOld || version.empty()) {
            const char* bang = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
            const std::string text = std::string("\r\n") + bang + "\r\n\r\n  " + GetStatusText("Install") + " " +
                                     driver.m_strName + " " + GetStatusText("Installfailed", "failed") + " " +
                                     GetStatusText("MTPinstallFailed_XPWMP10",
                                                   "Please install Windows Media Player 11 or later") +
                                     "\r\n\r\n" + bang + "\r\n";
            PostAlert(text);
            return 0;
        }
        if (version == kMtpWindows7)
            return 1;
        if (version != kMtpInstallable)
            return 0;
    }

    SendText("%s -------------------------------%s-------------------------------",
             GetStatusText("Installing").c_str(), driver.m_strName.c_str());

    bool reboot = false;
    // The store's result is only logged, and only for success and two specific codes. Install
    // continues with the registrations and file copies whatever rc is.
    const uint32_t rc = drivers::packageInstall(driver.m_strInfPath, drivers::DRIVER_PACKAGE_LEGACY_MODE, &reboot);
    if (rc == 0)
        m_log.Log(1, nullptr, "Install %s SUCCESS\r\n", driver.m_strName.c_str());
    else if (rc == drivers::ERROR_NO_MORE_ITEMS)
        m_log.Log(1, nullptr, "Install %s return ERROR_NO_MORE_ITEMS\r\n", driver.m_strName.c_str());
    else if (rc == drivers::ERROR_NO_SUCH_DEVINST)
        m_log.Log(1, nullptr, "Install %s return ERROR_NO_SUCH_DEVINST\r\n", driver.m_strName.c_str());

    RegCoDeviceInstallers(driver);

    if (!drivers::setupCopyOEMInf(driver.m_strInfPath, drivers::SPOST_PATH, drivers::SP_COPY_NEWER_OR_SAME,
                                  nullptr)) {
        const int err = platform::lastError();
        m_log.Log(1, nullptr, "ERROR: SetupCopyOEMInf %s failed! error =%s code(%d)\r\n", driver.m_strInfPath.c_str(),
                  FormatSystemMessage(static_cast<uint32_t>(err)).c_str(), err);
    }

    RegCoDeviceInstallers(driver);

    // The references point into the by-value parameter driver, which outlives the loop. DLLs go to
    // the system folder and .sys files to the drivers folder.
    const struct {
        const std::vector<std::string>& files;
        std::string folder;
    } copies[] = {{driver.m_vecDllFiles, drivers::systemDirectory()}, {driver.m_vecSysFiles, drivers::driversDirectory()}};
    for (const auto& group : copies) {
        for (const std::string& source : group.files) {
            const std::string name = TargetName(source);
            // A source with no usable file name is logged as EINVAL. A copy failing with EEXIST is
            // not logged.
            int err = EINVAL;
            if (!name.empty()) {
                if (drivers::copyFile(source, group.folder + "/" + name, false))
                    continue;
                err = platform::lastError();
            }
            if (err != EEXIST)
                m_log.Log(1, nullptr, "CopyFile %s failed error code %d %s\r\n", source.c_str(), err,
                          FormatSystemMessage(static_cast<uint32_t>(err)).c_str());
        }
    }

    SendText("%s\r\n", GetStatusText("Installed").c_str());
    // After the MTP check this always returns 1, whatever the store, copy or registry calls
    // reported.
    return 1;
}

int CDriverManager::UninstallDriver(CDriver driver)
{
    const char* uninstallingLine = "%s -------------------------------%s-------------------------------";
    // An MTP package on the kMtpWindows7 system version is never removed; only the two messages
    // are sent.
    if (IsMtpPackage(driver) && GetMTPVersion() == kMtpWindows7) {
        SendText(uninstallingLine, GetStatusText("Uninstalling").c_str(), driver.m_strName.c_str());
        SendText("\r\n%s\r\n", GetStatusText("MTPWIN7WillnotUnstall", "Winodws 7 system, Will not Uninstall.").c_str());
        return 1;
    }
    // Refills the INF map when it is empty, e.g. when the manager was filled by copying records
    // rather than by InitDriverList.
    if (m_mapInfFiles.empty())
        CollectFilesByExt(drivers::infDirectory(), m_mapInfFiles, "inf");

    SendText(uninstallingLine, GetStatusText("Uninstalling").c_str(), driver.m_strName.c_str());

    std::string installed;
    uint32_t rc = drivers::packageGetPath(driver.m_strInfPath, installed, kPathBuffer);
    int err = platform::lastError();
    // A package is uninstalled only when an OEM INF copy was found for it. Otherwise rc and err
    // are those of the path lookup.
    if (!driver.m_strOEMInf.empty()) {
        bool reboot = false;
        rc = drivers::packageUninstall(driver.m_strInfPath, 0, &reboot);
        err = platform::lastError();
    }
    if (rc == 0) {
        m_log.Log(1, nullptr, "DriverPackageUninstall %s SUCCESS\r\n", driver.m_strName.c_str());
    } else {
        // A non-zero rc with a last error of 0 is logged as success.
        if (err == 0)
            m_log.Log(1, nullptr, "Uninstall %s SUCCESS\r\n", driver.m_strName.c_str());
        else
            m_log.Log(1, nullptr, "Uninstall %s FAILED return %d %s\r\n", driver.m_strName.c_str(),
                      static_cast<int>(rc), GetErrorDescription(static_cast<uint32_t>(err)).c_str());
        if (rc == drivers::ERROR_NO_MORE_ITEMS)
            platform::messageBox("ERROR_NO_MORE_ITEMS", "POS_VKR", platform::MB_OK);
        else if (rc == drivers::ERROR_NO_SUCH_DEVINST)
            platform::messageBox("ERROR_NO_SUCH_DEVINST", "POS_VKR", platform::MB_OK);
    }

    if (!UnRegCoDeviceInstallers(driver))
        m_log.Log(1, nullptr, "ERROR: UnRegCoDeviceInstallers %s failed!\r\n", driver.m_strInfPath.c_str());

    const struct {
        const std::vector<std::string>& files;
        std::string folder;
    } removals[] = {{driver.m_vecDllFiles, drivers::systemDirectory()},
                    {driver.m_vecSysFiles, drivers::driversDirectory()}};
    for (const auto& group : removals) {
        for (const std::string& source : group.files) {
            const std::string name = TargetName(source);
            // An empty target name is skipped rather than deleting the folder itself.
            if (name.empty())
                continue;   // nothing of ours can lie outside the folder
            const std::string target = group.folder + "/" + name;
            if (drivers::deleteFile(target))
                continue;
            const int e = platform::lastError();
            // A file that is already gone (ENOENT) is not logged, so uninstalling twice stays
            // quiet.
            if (e != EEXIST && e != ENOENT)
                m_log.Log(1, nullptr, "DeleteFile %s failed error code %d %s\r\n", target.c_str(), e,
                          FormatSystemMessage(static_cast<uint32_t>(e)).c_str());
        }
    }

    SendText("%s\r\n", GetStatusText("Uninstalled").c_str());
    return 1;
}

int CDriverManager::CleanAndReinstall(CDriver driver)
{
    UninstallDriver(driver);
    return InstallDriver(driver);
}

int CDriverManager::RegCoDeviceInstallers(CDriver driver)
{
    // A package without co-installer text needs no registration and counts as success.
    if (driver.m_strCoDeviceInstallers.empty())
        return 1;
    if (platform::regCreateKey(platform::RegRoot::LocalMachine, kCoInstallersKey) != platform::ERROR_SUCCESS) {
        m_log.Log(1, nullptr, "Could not create the registry key.");
        return 0;
    }
    // one entry of a multi-string: the text, its zero and the closing zero
    std::string data = driver.m_strCoDeviceInstallers;
    // Example: "x.dll,Entry" becomes "x.dll,Entry\0\0", 13 bytes. data.size() counts both added
    // zeros but not std::string's own terminator.
    data.push_back('\0');
    data.push_back('\0');
    // The value name is the INF's ClassGUID text, braces included, so the value is tied to the
    // device class.
    if (platform::regSetValue(platform::RegRoot::LocalMachine, kCoInstallersKey, driver.m_strClassGUID,
                              platform::REG_MULTI_SZ, data.data(), data.size()) != platform::ERROR_SUCCESS) {
        m_log.Log(1, nullptr, "Could not set the event message file.\r\n");
        return 0;
    }
    return 1;
}

int CDriverManager::UnRegCoDeviceInstallers(CDriver driver)
{
    if (driver.m_strCoDeviceInstallers.empty())
        return 1;
    if (platform::regCreateKey(platform::RegRoot::LocalMachine, kCoInstallersKey) != platform::ERROR_SUCCESS) {
        m_log.Log(1, nullptr, "Could not create the registry key.\r\n");
        return 0;
    }
    const long rc = platform::regDeleteValue(platform::RegRoot::LocalMachine, kCoInstallersKey, driver.m_strClassGUID);
    // A value that is already absent (ERROR_FILE_NOT_FOUND) counts as removed.
    if (rc != platform::ERROR_SUCCESS && rc != platform::ERROR_FILE_NOT_FOUND && rc != 183) {
        m_log.Log(1, nullptr, "Could not delete the %s. code = %d %s\r\n", driver.m_strClassGUID.c_str(),
                  static_cast<int>(rc), RegistryErrorText(rc).c_str());
        return 0;
    }
    return 1;
}

int CDriverManager::bInstallMTPConditionOK()
{
    // 1 only for the exact kMtpInstallable version string; InstallDriver applies the same test.
    return GetMTPVersion() == kMtpInstallable ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The command queue

CDriver* CDriverManager::FindDriver(const std::string& strName)
{
    for (CDriver& driver : m_vecDrivers) {
        // Returns the first record with this exact, case-sensitive name; the pointer is valid
        // until m_vecDrivers changes.
        if (driver.m_strName == strName)
            return &driver;
    }
    return nullptr;
}

void CDriverManager::ShowUsage()
{
    // each description starts at character 48 of its line
    auto row = [](std::string left, const char* description) {
        // Pads or cuts the left column to exactly 47 characters, so each description starts at
        // column 48.
        left.resize(47, ' ');
        return left + description + "\n";
    };
    std::string text = "\nusage: Zelvarin [ <option> ] <command>\n\ninstall/uninstall\n";
    text += row("  install <driver name>", "e.g. -install \"ADB Interface\"");
    text += row("  installif <driver name>", "install if the driver have not been install");
    text += row("  uninstall <driver name>", "e.g. -uninstall OMAP3630");
    text += row("  installall", "install all the driver");
    text += row("  uninstallall", "uninstall all the driver");
    text += row("option <option>", "1 uninstallall, 2 installall, 3 uninstallall and installall");
    text += row("auto <auto>", "0 not exit after execute , 1 exit after execute");
    text += row("silent", "0 show the window, 1 hide the window");
    text += row("quit", "exit after execute, please place the param in the end of the cmd list if needed");
    platform::messageBox(text, "POS_VKR", platform::MB_OK);
}

int CDriverManager::ExecuteQueue(std::list<std::string>& queue)
{
    static const struct {
        const char* word;
        bool argument;
    } kWords[] = {
        {"help", false},      {"install", true}, {"installif", true}, {"installall", false},
        {"uninstallall", false}, {"uninstall", true}, {"option", true}, {"auto", true},
        {"quit", false},      {"silent", true},
    };
    // Each pass removes one word, or two when the word takes an argument. An unknown word shows
    // the usage, is dropped and the loop goes on. An argument word at the very end shows the usage
    // and returns 0 with the word left in the queue.
    while (!queue.empty()) {
        const std::string word = queue.front();
        const auto* command = std::find_if(std::begin(kWords), std::end(kWords),
                                           [&](const auto& w) { return word == w.word; });
        if (command == std::end(kWords)) {
            ShowUsage();
            queue.pop_front();
            continue;
        }
        if (command->argument && queue.size() == 1) {
            ShowUsage();
            return 0;
        }
        // The next element is taken as the argument even when it is itself a command word:
        // "install installall" looks for a driver named "installall".
        const std::string argument = command->argument ? *std::next(queue.begin()) : std::string();

        if (word == "help") {
            ShowUsage();
        } else if (word == "install") {
            // An unknown driver name is skipped without any message.
            if (CDriver* driver = FindDriver(argument))
                InstallDriver(*driver);
        } else if (word == "installif") {
            if (CDriver* driver = FindDriver(argument)) {
                // Trace of the start-up queue: "installif" "Megahunt Serial Port" re-checks that
                // record and installs it only when the check returns 0; then "silent" "1" is
                // consumed and the queue ends with 1.
                if (CheckIfHaveInstalledEx(*driver) == 0)
                    InstallDriver(*driver);
            }
        } else if (word == "installall") {
            InstallAll();
        } else if (word == "uninstallall") {
            CleanAll();
        } else if (word == "uninstall") {
            if (CDriver* driver = FindDriver(argument))
                UninstallDriver(*driver);
        } else if (word == "option") {
            const int option = ParseNumber(argument);
            if (option == 1 || option == 3)
                CleanAll();
            if (option == 2 || option == 3)
                InstallAll();
        } else if (word == "auto") {
            if (ParseNumber(argument) == 1)
                quitWnd();
        } else if (word == "quit") {
            quitWnd();
        }
        // "silent" only consumes its value

        queue.pop_front();
        if (command->argument)
            queue.pop_front();
    }
    return 1;
}

template <typename Operation>
int CDriverManager::RunOverAll(const char* szKey, Operation operation)
{
    const std::string title = GetStatusText(szKey);
    // With an empty list the loop never runs, so there is no division by zero; only the completion
    // record at 100 is sent.
    const int n = static_cast<int>(m_vecDrivers.size());
    for (int i = 0; i < n; ++i) {
        // Each operation receives a copy, so the records in m_vecDrivers keep their m_bInstalled
        // and m_strOEMInf values.
        const CDriver driver = m_vecDrivers[i];
        const std::string text = title + " " + driver.m_strName;
        // Progress brackets each package: with 4 records, the second reports 25 and then 50.
        SendStatus(text, 100 * i / n);
        operation(driver);
        SendStatus(text, 100 * (i + 1) / n);
    }
    SendStatus(GetStatusText("OperationComplete"), 100);
    return 1;
}

int CDriverManager::InstallAll()
{
    return RunOverAll("Installing", [this](const CDriver& driver) { InstallDriver(driver); });
}

int CDriverManager::CleanAll()
{
    return RunOverAll("Uninstalling", [this](const CDriver& driver) { UninstallDriver(driver); });
}

void CDriverManager::SetLogLevel(int nLevel)
{
    m_log.SetLevel(nLevel);
}

std::vector<CDriver> CDriverManager::GetDriverList()
{
    // Returns a copy; changing it does not affect the manager's records.
    return m_vecDrivers;
}

void CDriverManager::quitWnd()
{
    // TakeReceiver with all null arguments only reads the receiver under the lock, and the close
    // message carries no payload.
    platform::postMessage(TakeReceiver(nullptr, nullptr, nullptr), kWmClose, 0, 0);
}
