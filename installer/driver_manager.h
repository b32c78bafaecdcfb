#pragma once
// The driver installer: a database of driver packages read from an XML file ("DriversDB.xml"), the
// installed-state check, install and uninstall of packages with their co-installer registrations and
// system files, and a small command language that drives it.
//
// CDriver is one package, CStatus the progress record of a whole-list operation, CDriverManager the
// installer. Operations return 1 for success and 0 for failure; most go on after a failed system call and
// only write it to the installer's log (CDebugLog, every line at level 1 in the day's file).
//
// Notifications go to the window set with SetHWNDandMSG (none by default) with message m_msg:
//   wParam 0: sent, lParam = const char* text line (valid during the call);
//   wParam 1: sent, lParam = const CStatus* progress record (valid during the call);
//   wParam 2: posted, lParam = char* alert text allocated with new[]: the receiver owns it (delete[]).

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "installer/debug_log.h"
#include "installer/export.h"
#include "installer/install_helpers.h"
#include "platform/messages.h"

#ifndef POS_GUID_DEFINED
#define POS_GUID_DEFINED
struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
    bool operator==(const GUID&) const = default;
};
#endif

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case, no braces) into guid.
// 0 on success, RPC_S_INVALID_STRING_UUID (1705) otherwise, guid unchanged then.
POS_EXPORT long UuidFromString(const std::string& text, GUID& guid);

class POS_EXPORT CDriver {
public:
    CDriver();
    CDriver(const CDriver& other);
    CDriver& operator=(const CDriver& other);
    ~CDriver();

    std::string m_strInfPath;            // database folder + the text of the inf element
    std::string m_strClassGUID;          // Version/ClassGUID of the INF, as written there
    GUID m_guidClass;                    // m_strClassGUID parsed without braces
    std::string m_strName;               // the Driver element's name attribute
    std::string m_strOEMInf;             // name of the identical copy in the system INF folder, if found
    std::string m_strCoDeviceInstallers; // co-installer registration text
    std::string m_strDriverVer;          // Version/DriverVer of the INF
    std::string m_strClassName;          // Strings/ClassName of the INF
    std::vector<std::string> m_vecDllFiles;
    std::vector<std::string> m_vecSysFiles;
    std::string m_strInstalledInf;       // the installed INF path the package store reports; empty: not installed
    int m_bInstalled;                    // 1 when m_strInstalledInf was non-empty after the last check
};

class POS_EXPORT CStatus {
public:
    std::string m_strText;
    int m_nPercent = 0;
};

class POS_EXPORT CDriverManager {
public:
    CDriverManager();
    CDriverManager(platform::WindowPtr hwnd, uint32_t msg);
    CDriverManager(const CDriverManager& other);
    CDriverManager& operator=(const CDriverManager& other);
    ~CDriverManager();

    static void SetHWNDandMSG(platform::WindowPtr hwnd, uint32_t msg);

    // Reads the database; 1 when it was read (also with no package), 0 when it cannot be loaded.
    int InitDriverList(std::string strXmlPath);
    // The installed-state check of one record (updated in place); returns its m_bInstalled.
    int CheckIfHaveInstalledEx(CDriver& driver);
    // CheckIfHaveInstalledEx on every record; 1 when every check returned non-zero.
    int CheckIfHaveInstalled();
    // DriverVer of the system's portable-device (MTP) driver INF, "wpdmtp.inf"; empty when missing.
    std::string GetMTPVersion();
    std::string GetOEMinf(GUID guid);

    int InstallDriver(CDriver driver);
    int UninstallDriver(CDriver driver);
    int CleanAndReinstall(CDriver driver);
    int RegCoDeviceInstallers(CDriver driver);
    int UnRegCoDeviceInstallers(CDriver driver);
    int bInstallMTPConditionOK();

    // Executes the command words from the front of the queue, removing what it executed.
    int ExecuteQueue(std::list<std::string>& queue);
    int InstallAll();
    int CleanAll();
    void SetLogLevel(int nLevel);
    std::vector<CDriver> GetDriverList();
    void quitWnd();

    // The INI file of the status texts (section "string"); empty: the built-in texts.
    static std::string m_strInifile;

    std::string m_strXmlPath;
    std::string m_strXmlFolder;
    CDebugLog m_log;
    std::vector<CDriver> m_vecDrivers;
    std::string m_strOSName;
    InfFileMap m_mapInfFiles;
    std::string m_strArch;

private:
    static std::string GetStatusText(const char* szKey, const char* szDefault);
    static std::string GetStatusText(const char* szKey) { return GetStatusText(szKey, szKey); }
    // Stores the text and the record (when given) in the shared members and returns the receiver.
    static platform::WindowPtr TakeReceiver(uint32_t* pMsg, const std::string* pText, const CStatus* pStatus);
    void SendText(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
    void SendStatus(const std::string& strText, int nPercent);
    void PostAlert(const std::string& strText);
    void ShowUsage();
    CDriver* FindDriver(const std::string& strName);
    template <typename Operation>
    int RunOverAll(const char* szKey, Operation operation);

    static platform::WindowPtr m_hwnd;
    static uint32_t m_msg;
    static std::string strMsg;
    static CStatus m_status;
};
