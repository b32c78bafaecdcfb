// Download items: one entry of the scatter file each (a named image or key file with its target address, size,
// format flag and enable flag), the process-wide item list g_DownloadParams and the two texts of the scatter
// file's "Info" section.
//
// Threads. The list and every item are written on the user-interface thread only, and every write after an
// item was created happens under DownloadParamsMutex(); other threads read items only under that mutex (the
// static queries of CDownloadThread lock it) or through a snapshot. A load reads the file into temporaries
// first and changes the item only when it succeeded, so a failed load keeps the item's previous content whole.
// The bytes of an item (m_data, the boot image buffer) are shared and never changed in place: a load gives the
// item new buffers, and a job that copied the item keeps reading the old ones. Never call an item operation or a
// query while holding DownloadParamsMutex().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_stamp.h"
#include "protocols/fw_loader.h"
#include "protocols/rsa_key.h"

// Which chips a boot item is for.
enum BootChipType {
    BOOT_IMAGE_DEFAULT = 1,   // every chip but the MH1902T
    BOOT_IMAGE_NONE = 2,      // not a boot item
    BOOT_IMAGE_1902V2 = 3,    // the MH1902T
};

using ByteBuffer = std::vector<uint8_t>;

class CDownloadParam {
public:
    // A new item: empty texts, no data, an all-zero boot block and key, load time 0, reload flag clear.
    static std::shared_ptr<CDownloadParam> Create();

    // Sets the item and loads its file; true only when the file was loaded. A failed load disables the item
    // and empties its path; a file that is not whole (station/whole_file.h) leaves the item enabled with its path
    // but no bytes, marked for its reload (WaitForWholeFile).
    bool Init(bool enable, const std::string& name, const std::string& path, uint32_t addr, uint32_t size,
              uint8_t format, int bootType);
    // Loads the file again; true also when there is nothing to load (no path, or disabled). A failed reload
    // leaves the item as it was.
    bool Reload(std::string* errorText = nullptr, bool* notWhole = nullptr);
    // Loads `path` as the item named `name` ("Boot": boot image, "RSA": key file, else raw bytes). A failure shows
    // its message box (ShowLoadError), or with `errorText` hands its text over there instead, for a caller that
    // shows the box later. The file is read between two stamps (platform/file_stamp.h) and then asked whether it
    // is whole (station/whole_file.h): a file that changed while it was read, or that is not whole, may be part of
    // a save: nothing is taken, no box is shown (whatever the read found), and *notWhole is set (when given).
    bool LoadFile(const std::string& name, const std::string& path, std::string* errorText = nullptr,
                  bool* notWhole = nullptr);
    // Whether the file at the item's path is still the one it loaded last: the same stamp, and the folder watch
    // saw nothing written to it since (on a file system with coarse times a rewrite can keep the stamp).
    bool FileUnchangedSinceLoad() const;
    // The item's file is not whole: the item keeps its path but no bytes of the file, and is marked for its
    // reload; until a load succeeds, a failed load leaves it as a failed first load does (off, without a path).
    void WaitForWholeFile();
    // How a load reads a file's stamp (platform::fileStamp); tests may put in their own.
    static bool (*m_pfnFileStamp)(const std::string& path, platform::FileStamp& out);

    // The file bytes (empty when none); the buffer is never changed once loaded.
    const ByteBuffer& Data() const;

    bool m_bEnable = false;
    int m_nBootType = 0;                            // BootChipType
    std::string m_strName;
    std::string m_strPath;                          // empty: no file
    uint32_t m_nAddr = 0;
    uint32_t m_nSize = 0;
    uint8_t m_bFormat = 0;
    std::shared_ptr<const ByteBuffer> m_data;       // the whole file, for every item but Boot and RSA
    std::array<uint8_t, 32> m_sha256{};             // SHA-256 of m_data
    BootInfo m_bootInfo;                            // Boot items: the boot block (shares its image buffer)
    RsaPublicKey m_rsaKey;                          // the RSA item: the key (bits 0 until one loaded whole)
    int64_t m_loadTime = 0;                         // steady clock, nanoseconds; 0: never
    platform::FileStamp m_fileStamp;                // the stamp of the file at its last load
    uint64_t m_changeCount = 0;                     // the folder watch's change count of the file at its last load
    bool m_bNeedReload = false;
    bool m_bWaitsFirstLoad = false;                 // set up with a file that was not whole: no bytes of it yet
};

using DownloadParamList = std::vector<std::shared_ptr<CDownloadParam>>;

// The item list in scatter-file order; change it only under DownloadParamsMutex() (SetDownloadParams does).
extern DownloadParamList g_DownloadParams;
// The scatter file's "MCUName" and "project" of section "Info"; written under DownloadParamsMutex().
extern std::string g_strMCUName;
extern std::string g_strProjectName;

// Guards g_DownloadParams, the fields of its items and the two texts.
std::mutex& DownloadParamsMutex();
// Replaces the whole list (the scatter reader builds the new list first, then hands it over).
void SetDownloadParams(DownloadParamList items);
// A copy of the list of item pointers.
DownloadParamList GetDownloadParams();
// Sets the two texts of the "Info" section.
void SetScatterInfo(const std::string& mcuName, const std::string& projectName);

// The message box of a failed load: modal, an OK button, the program's title as its caption.
void ShowLoadError(const std::string& text);

// One-shot SHA-256 of `length` bytes; always true.
bool CalcSha256(const uint8_t* data, uint32_t length, uint8_t digest[32]);

// Milliseconds and nanoseconds of the steady clock (64-bit; 0 is never a real time).
int64_t SteadyNowNs();
int64_t SteadyNowMs();

// A job's own view of the items: copies of every item (sharing their buffers) and the MCU name, taken at once
// under the list mutex. Its queries answer as the static queries of CDownloadThread do on the live list.
class DownloadItems {
public:
    std::vector<CDownloadParam> items;
    std::string mcuName;

    const BootInfo* GetBootInfo(int bootType) const;
    uint32_t GetParamAddr(const std::string& name) const;
    uint32_t GetParamSize(const std::string& name) const;
    uint8_t GetBootFormat() const;
    uint8_t GetParamFormat(const std::string& name) const;
    bool IsParamEnabled(const std::string& name) const;
    std::string GetParamPath(const std::string& name) const;
    bool IsBootOnly() const;
    bool IsEfuseOnly() const;
    bool IsBootSigned() const;
    // The key of the first RSA item that holds a completely loaded key; null when none.
    const RsaPublicKey* GetRsaKey() const;
};

// Copies the list and the MCU name as they are now.
std::shared_ptr<const DownloadItems> TakeDownloadSnapshot();
