/*
 * Keeps the process-wide list of download items and loads each item's file. Init and Reload both
 * lead into LoadFile, which reads into a Loaded temporary, uses two file stamps and the whole-file
 * test to check that the bytes come from one version, and only then moves them into the item under
 * DownloadParamsMutex(). The lookup templates in the anonymous namespace work on both the live
 * list of shared pointers and a snapshot's vector of copies, so the static CDownloadThread queries
 * and the DownloadItems queries answer alike. The mutex is held only around short field copies,
 * never while a file is read. ReLoadBinFile and SetNeedToReloadWhenIdle find items by path after
 * SlashPath.
 */
#include "station/download_param.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kit/loger.h"
#include "platform/dialogs.h"
#include "protocols/sha256.h"
#include "station/download_thread.h"
#include "station/whole_file.h"

DownloadParamList g_DownloadParams;
std::string g_strMCUName;
std::string g_strProjectName;

namespace {

constexpr const char* kAppTitle = "POS_VKR";

// A load failed with `text`: its box now, or the text to the caller that shows the box later.
void LoadFailed(const std::string& text, std::string* errorText)
{
    if (errorText)
        *errorText = text;
    else
        ShowLoadError(text);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // The length check comes first so std::equal never reads past the shorter string; each byte
    // passes through unsigned char because std::tolower on a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Paths are compared after both are written with "/".
std::string SlashPath(std::string path)
{
    // Only the separator changes; case is left to the caller's comparison, which ignores case in
    // ReLoadBinFile and keeps it in SetNeedToReloadWhenIdle.
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// These overloads let the templates below walk either a DownloadItems vector of copies or the live
// list of shared pointers; a null pointer in the live list is skipped, and a copy always counts as
// present.
const CDownloadParam& Item(const CDownloadParam& item) { return item; }
const CDownloadParam& Item(const std::shared_ptr<CDownloadParam>& item) { return *item; }
bool Present(const CDownloadParam&) { return true; }
bool Present(const std::shared_ptr<CDownloadParam>& item) { return item != nullptr; }

// The first item named `name` (and enabled when `needEnabled`); null when none.
template <typename List>
const CDownloadParam* Find(const List& list, const std::string& name, bool needEnabled)
{
    // List order decides: with needEnabled the first enabled item of the name wins, so a disabled
    // earlier duplicate does not hide a later enabled one; without it, the first item of the name
    // is returned even when disabled.
    for (const auto& entry : list) {
        if (!Present(entry))
            continue;
        const CDownloadParam& item = Item(entry);
        if (!EqualsNoCase(item.m_strName, name))
            continue;
        if (needEnabled && !item.m_bEnable)
            continue;
        return &item;
    }
    return nullptr;
}

template <typename List>
const BootInfo* FindBootInfo(const List& list, int bootType)
{
    for (const auto& entry : list) {
        if (!Present(entry))
            continue;
        const CDownloadParam& item = Item(entry);
        // Only enabled items named Boot (any case) whose m_nBootType equals bootType match, and
        // the first in list order wins; the log text only says whether the requested type is
        // BOOT_IMAGE_1902V2.
        if (item.m_bEnable && EqualsNoCase(item.m_strName, "Boot") && item.m_nBootType == bootType) {
            POS_LOG(LOG_VERBOSE, "%s chip_type:%s\n", "CDownloadThread::GetBootInfo",
                    bootType == BOOT_IMAGE_1902V2 ? "1902V2" : "Not 1902V2");
            return &item.m_bootInfo;
        }
    }
    return nullptr;
}

template <typename List>
bool IsEnabled(const List& list, const std::string& name)
{
    // Uses the first item of the name whether enabled or not, so an enabled later duplicate does
    // not count when an earlier item of that name is disabled.
    const CDownloadParam* item = Find(list, name, false);
    return item && item->m_bEnable;
}

template <typename List>
uint8_t FormatOf(const List& list, const std::string& name)
{
    // Gives 0 when no item has the name; the flag is also read from a disabled item.
    const CDownloadParam* item = Find(list, name, false);
    return item ? item->m_bFormat : 0;
}

// Nothing for the secure-processor stage: none of `enabledNames` enabled and no format flag set on the FAT-like
// items (enabled or not).
template <typename List>
bool NothingEnabled(const List& list, const char* const* enabledNames, size_t count)
{
    // Example: a list with only Boot enabled and FAT disabled with format 0 gives BootOnly true,
    // since Boot is not in kBootOnlyNames; setting FAT's format to 1 makes it false even though
    // FAT stays disabled.
    for (size_t i = 0; i < count; ++i)
        if (IsEnabled(list, enabledNames[i]))
            return false;
    for (const char* name : {"FAT", "FATC", "FATD", "DRV", "EMV"})
        if (FormatOf(list, name) != 0)
            return false;
    return true;
}

// Each table names every item but its own: the boot-only test checks Efuse but not Boot, the
// Efuse-only test checks Boot but not Efuse, and neither checks RSA.
constexpr const char* kBootOnlyNames[] = {"App", "System", "Kernel", "Font", "FAT",
                                          "FATC", "FATD", "DRV", "EMV", "Efuse"};
constexpr const char* kEfuseOnlyNames[] = {"App", "System", "Kernel", "Font", "FAT",
                                           "FATC", "FATD", "DRV", "EMV", "Boot"};

template <typename List>
bool BootOnly(const List& list)
{
    return NothingEnabled(list, kBootOnlyNames, std::size(kBootOnlyNames));
}

template <typename List>
bool EfuseOnly(const List& list)
{
    return NothingEnabled(list, kEfuseOnlyNames, std::size(kEfuseOnlyNames));
}

template <typename List>
std::string PathOf(const List& list, const std::string& name)
{
    const CDownloadParam* item = Find(list, name, false);
    return item ? item->m_strPath : std::string();
}

template <typename List>
bool BootSigned(const List& list)
{
    if (!IsEnabled(list, "Boot"))
        return false;
    // This is a case-sensitive suffix test on the raw path of the first Boot item: "x.sig"
    // qualifies and "x.SIG" does not; a path shorter than three characters is compared whole and
    // so never equals "sig".
    const std::string path = PathOf(list, "Boot");
    const std::string tail = path.size() < 3 ? path : path.substr(path.size() - 3);
    return tail == "sig";
}

template <typename List>
uint32_t AddrOf(const List& list, const std::string& name)
{
    // Unlike the format and path lookups, address and size come only from an enabled item; 0 means
    // no enabled item has that name.
    const CDownloadParam* item = Find(list, name, true);
    return item ? item->m_nAddr : 0;
}

template <typename List>
uint32_t SizeOf(const List& list, const std::string& name)
{
    const CDownloadParam* item = Find(list, name, true);
    return item ? item->m_nSize : 0;
}

template <typename List>
uint8_t BootFormatOf(const List& list)
{
    // Takes the first enabled Boot item, whatever its boot type.
    const CDownloadParam* item = Find(list, "Boot", true);
    return item ? item->m_bFormat : 0;
}

const std::shared_ptr<const ByteBuffer>& EmptyBuffer()
{
    // One shared empty buffer, built on first use, lets Data() return a reference even when the
    // item holds no bytes.
    static const std::shared_ptr<const ByteBuffer> empty = std::make_shared<const ByteBuffer>();
    return empty;
}

// What a successful load gives an item.
struct Loaded {
    // Only the member matching the item's LoadKind is filled, and LoadFile moves only that one
    // into the item.
    std::shared_ptr<const ByteBuffer> data;
    std::array<uint8_t, 32> sha256{};
    BootInfo bootInfo;
    RsaPublicKey rsaKey;
};

enum class LoadKind { Boot, Rsa, Plain };

LoadKind KindOf(const std::string& name)
{
    // Names compare without case, so "boot" or "rsa" load as the Boot or RSA kind; every other
    // name is read as a plain byte file.
    if (EqualsNoCase(name, "Boot"))
        return LoadKind::Boot;
    if (EqualsNoCase(name, "RSA"))
        return LoadKind::Rsa;
    return LoadKind::Plain;
}

// Reads a plain item's file; reports the failure (LoadFailed) and returns false on failure.
bool ReadPlainFile(const std::string& name, const std::string& path, uint32_t sizeBound, Loaded& out,
                   std::string* errorText)
{
    // Reads the whole file at `path`; sizeBound is the item's m_nSize.
    std::ifstream file(path, std::ios::binary);
    char text[1024];
    if (!file.is_open()) {
        std::snprintf(text, sizeof text, "Open %s file error!", path.c_str());
        LoadFailed(text, errorText);
        return false;
    }
    // Seeking to the end gives the length; a failing tellg yields -1, which the range check below
    // rejects.
    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    file.seekg(0, std::ios::beg);
    // The item's length is a 32-bit number: a file of 4 GiB or more cannot be an item.
    if (length < 0 || length > static_cast<std::streamoff>(UINT32_MAX)) {
        std::snprintf(text, sizeof text, "Load %s file error!", path.c_str());
        LoadFailed(text, errorText);
        return false;
    }
    auto data = std::make_shared<ByteBuffer>(static_cast<size_t>(length));
    // An empty file skips the read and the gcount comparison, so a zero-length item loads with an
    // empty buffer and the hash of no bytes.
    if (length > 0)
        file.read(reinterpret_cast<char*>(data->data()), length);
    if (file.gcount() != length && length > 0) {
        std::snprintf(text, sizeof text, "Load %s file error!", path.c_str());
        LoadFailed(text, errorText);
        return false;
    }
    file.close();
    // The bound applies to every plain item except Efuse. Example: with m_nSize 0x10000 (65536), a
    // 70000-byte file fails, while an Efuse file of any length passes; a bound of 0 rejects every
    // non-empty file other than Efuse.
    if (!EqualsNoCase(name, "Efuse") && static_cast<uint64_t>(length) > sizeBound) {
        std::snprintf(text, sizeof text, "Load %s file error! file size too big %d > %d", path.c_str(),
                      static_cast<int>(length), static_cast<int>(sizeBound));
        LoadFailed(text, errorText);
        return false;
    }
    // The hash is taken over the bytes actually read, and the buffer is handed to `out` only after
    // every check passed.
    CalcSha256(data->data(), static_cast<uint32_t>(data->size()), out.sha256.data());
    out.data = std::move(data);
    return true;
}

}  // namespace

void ShowLoadError(const std::string& text)
{
    platform::messageBox(text, kAppTitle, platform::MB_OK);
}

std::mutex& DownloadParamsMutex()
{
    // A function-local static is built on the first call, so the mutex exists before any caller
    // from another translation unit uses it.
    static std::mutex mutex;
    return mutex;
}

void SetDownloadParams(DownloadParamList items)
{
    DownloadParamList old;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        // The swap and the move happen under one lock, so no reader ever sees the list empty
        // between them.
        old.swap(g_DownloadParams);
        g_DownloadParams = std::move(items);
    }
    // The old items go here, outside the lock (snapshots may keep their buffers alive).
}

DownloadParamList GetDownloadParams()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    // Only the pointers are copied: callers share the items with the live list, so reading the
    // item fields still needs the mutex.
    return g_DownloadParams;
}

void SetScatterInfo(const std::string& mcuName, const std::string& projectName)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    g_strMCUName = mcuName;
    g_strProjectName = projectName;
}

bool CalcSha256(const uint8_t* data, uint32_t length, uint8_t digest[32])
{
    sha256_context ctx;
    sha256_starts(&ctx);
    sha256_update(&ctx, data, length);
    sha256_finish(&ctx, digest);
    return true;
}

int64_t SteadyNowNs()
{
    // A count of nanoseconds from the steady clock's epoch; only differences between two values
    // carry meaning.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SteadyNowMs()
{
    return SteadyNowNs() / 1000000;
}

// ---------------------------------------------------------------------------------------------------------------
// CDownloadParam

std::shared_ptr<CDownloadParam> CDownloadParam::Create()
{
    return std::make_shared<CDownloadParam>();
}

const ByteBuffer& CDownloadParam::Data() const
{
    // A null m_data, from an item that never loaded or was reset by WaitForWholeFile, yields the
    // shared empty buffer.
    return m_data ? *m_data : *EmptyBuffer();
}

bool CDownloadParam::Init(bool enable, const std::string& name, const std::string& path, uint32_t addr,
                          uint32_t size, uint8_t format, int bootType)
{
    {
        // The settings and the load bookkeeping are reset under one lock before any file is
        // touched.
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        m_bEnable = enable;
        m_strName = name;
        m_strPath = path;
        m_nAddr = addr;
        m_nSize = size;
        m_bFormat = format;
        m_nBootType = bootType;
        m_sha256.fill(0);
        m_bootInfo = BootInfo{};   // drops this item's hold on its image buffer
        m_loadTime = SteadyNowNs();
        m_fileStamp = platform::FileStamp{};
        m_changeCount = 0;
        m_bNeedReload = false;
        m_bWaitsFirstLoad = false;
    }
    // A disabled item, or one without a path, is set up but not loaded, and the result is false.
    if (path.empty() || !enable)
        return false;
    bool notWhole = false;
    // LoadFile is called without the mutex held, since it takes the mutex itself.
    if (LoadFile(name, path, nullptr, &notWhole))
        return true;
    if (notWhole) {
        // Perhaps half of a save: the item keeps its file and waits for it to be whole.
        WaitForWholeFile();
        return false;
    }
    // A real failure has already shown its box, because no errorText is passed; the item is turned
    // off and its path cleared, so later Reload calls return true without loading.
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    m_bEnable = false;
    m_strPath.clear();
    return false;
}

bool CDownloadParam::Reload(std::string* errorText, bool* notWhole)
{
    if (notWhole)
        *notWhole = false;
    std::string name, path;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        // Nothing to load counts as success: a disabled item or one without a path returns true
        // and stays untouched.
        if (m_strPath.empty() || !m_bEnable)
            return true;
        // The name and path are copied so the file is read without holding the mutex.
        name = m_strName;
        path = m_strPath;
    }
    return LoadFile(name, path, errorText, notWhole);
}

void CDownloadParam::WaitForWholeFile()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    // Dropping the contents and the stamp means FileUnchangedSinceLoad cannot match an earlier
    // load; m_bNeedReload asks for the next load.
    m_data.reset();
    m_sha256.fill(0);
    m_bootInfo = BootInfo{};
    m_rsaKey = RsaPublicKey{};
    m_fileStamp = platform::FileStamp{};
    m_changeCount = 0;
    m_bNeedReload = true;
    m_bWaitsFirstLoad = true;
}

// Defaults to platform::fileStamp; a replacement must fill `out` and return false when the file
// cannot be stamped.
bool (*CDownloadParam::m_pfnFileStamp)(const std::string&, platform::FileStamp&) = &platform::fileStamp;

bool CDownloadParam::FileUnchangedSinceLoad() const
{
    std::string path;
    platform::FileStamp loaded;
    uint64_t count = 0;
    {
        // The fields are copied under the lock, and the file is stamped and the watch queried only
        // after the lock is released.
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        path = m_strPath;
        loaded = m_fileStamp;
        count = m_changeCount;
    }
    platform::FileStamp now;
    // True only when the file can be stamped, its stamp equals the one kept at load, and the
    // watch's count has not moved.
    return m_pfnFileStamp(path, now) && now == loaded && station::WatchChangeCount(path) == count;
}

bool CDownloadParam::LoadFile(const std::string& name, const std::string& path, std::string* errorText,
                              bool* notWhole)
{
    if (notWhole)
        *notWhole = false;
    uint32_t sizeBound = 0;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        // m_nSize is read under the lock before the read; it bounds a plain file's length.
        sizeBound = m_nSize;
    }
    // What the watch has seen of the file before the read: a write after this point changes it.
    const uint64_t changeCount = station::WatchChangeCount(path);
    platform::FileStamp before, after;
    // The stamp taken before the read is the one kept on success; a second stamp after the read
    // detects a write in between.
    const bool stampedBefore = m_pfnFileStamp(path, before);
    // Everything is read into temporaries; the item changes only when the whole load succeeded.
    Loaded loaded;
    const LoadKind kind = KindOf(name);
    std::string failure;
    bool ok = true;
    // Only the branch for this kind fills its part of loaded; Boot and RSA set a fixed failure
    // text, and the plain branch writes its own text into failure.
    switch (kind) {
    case LoadKind::Boot:
        ok = LoadFwFile(path, loaded.bootInfo);
        if (!ok)
            failure = "Load boot file error!";
        break;
    case LoadKind::Rsa:
        ok = LoadRSA(path, loaded.rsaKey);
        if (!ok)
            failure = "Load rsa file error!";
        break;
    case LoadKind::Plain:
        ok = ReadPlainFile(name, path, sizeBound, loaded, &failure);
        break;
    }
    // A file that a writer wrote while it was read holds bytes of two versions; one that a writer holds open or
    // changed an instant ago may be half of a save (and need not parse): nothing of it is taken, and a failure is
    // not the file's. (A file that is not there fails as it is.)
    const char* why = nullptr;
    // These checks run whether or not the read succeeded. If the first stamp failed, a successful
    // read counts as not whole and a failed read is reported as a failure; otherwise a second
    // stamp that fails or differs, or a reason from WhyNotWhole, marks the file not whole.
    // Example: read ok, equal stamps and a null WhyNotWhole leave why null, and the load is taken.
    if (!stampedBefore)
        why = ok ? "it could not be stamped" : nullptr;
    else if (!m_pfnFileStamp(path, after) || !(before == after))
        why = "it changed while it was read";
    else
        why = station::WhyNotWhole(path, after);
    if (why) {
        POS_LOG(LOG_WARNING, "%s %s is not whole (%s): not taken\n", "CDownloadParam::LoadFile", path.c_str(), why);
        if (notWhole)
            *notWhole = true;
        // A file that is not whole returns false with no box and nothing in errorText, and the
        // item keeps whatever it held.
        return false;
    }
    if (!ok) {
        // This is reached only when the file looked whole, so the failure is reported as the
        // file's own.
        LoadFailed(failure, errorText);
        return false;
    }
    // Commit: only the member for this kind is replaced, and the other members keep their values.
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    switch (kind) {
    case LoadKind::Boot:
        m_bootInfo = std::move(loaded.bootInfo);
        break;
    case LoadKind::Rsa:
        m_rsaKey = loaded.rsaKey;
        break;
    case LoadKind::Plain:
        m_data = std::move(loaded.data);
        m_sha256 = loaded.sha256;
        break;
    }
    m_bNeedReload = false;
    m_bWaitsFirstLoad = false;
    m_loadTime = SteadyNowNs();
    // The stamp from before the read is stored; here it equals the later stamp, since a difference
    // or a missing first stamp has already returned.
    m_fileStamp = before;
    m_changeCount = changeCount;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Snapshots

std::shared_ptr<const DownloadItems> TakeDownloadSnapshot()
{
    // The snapshot is allocated outside the lock, but the copies are made under it, so every item
    // and the MCU name come from one moment. Each copy shares its m_data and boot image buffer
    // with the live item, null entries are skipped, and the project name is not copied.
    auto snapshot = std::make_shared<DownloadItems>();
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    snapshot->items.reserve(g_DownloadParams.size());
    for (const auto& item : g_DownloadParams)
        if (item)
            snapshot->items.push_back(*item);
    snapshot->mcuName = g_strMCUName;
    return snapshot;
}

// These answer from the snapshot's own copies and take no lock; each applies the same template as
// the CDownloadThread query of the same name.
const BootInfo* DownloadItems::GetBootInfo(int bootType) const { return FindBootInfo(items, bootType); }
uint32_t DownloadItems::GetParamAddr(const std::string& name) const { return AddrOf(items, name); }
uint32_t DownloadItems::GetParamSize(const std::string& name) const { return SizeOf(items, name); }
uint8_t DownloadItems::GetBootFormat() const { return BootFormatOf(items); }
uint8_t DownloadItems::GetParamFormat(const std::string& name) const { return FormatOf(items, name); }
bool DownloadItems::IsParamEnabled(const std::string& name) const { return IsEnabled(items, name); }
std::string DownloadItems::GetParamPath(const std::string& name) const { return PathOf(items, name); }
bool DownloadItems::IsBootOnly() const { return BootOnly(items); }
bool DownloadItems::IsEfuseOnly() const { return EfuseOnly(items); }
bool DownloadItems::IsBootSigned() const { return BootSigned(items); }

const RsaPublicKey* DownloadItems::GetRsaKey() const
{
    // bits 0 marks a key that is not loaded, so an enabled RSA item whose load failed or is still
    // pending is passed over in favour of a later one.
    for (const auto& item : items)
        if (item.m_bEnable && EqualsNoCase(item.m_strName, "RSA") && item.m_rsaKey.bits != 0)
            return &item.m_rsaKey;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The static queries of CDownloadThread over the live list

std::shared_ptr<const BootInfo> CDownloadThread::GetBootInfo(int bootType)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    const BootInfo* info = FindBootInfo(g_DownloadParams, bootType);
    // The boot block is copied under the lock into a new shared object, so the caller can keep
    // using it after the list changes.
    return info ? std::make_shared<const BootInfo>(*info) : nullptr;
}

uint32_t CDownloadThread::GetParamAddr(const std::string& name)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return AddrOf(g_DownloadParams, name);
}

uint32_t CDownloadThread::GetParamSize(const std::string& name)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return SizeOf(g_DownloadParams, name);
}

uint8_t CDownloadThread::GetBootFormat()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return BootFormatOf(g_DownloadParams);
}

uint8_t CDownloadThread::GetParamFormat(const std::string& name)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return FormatOf(g_DownloadParams, name);
}

bool CDownloadThread::IsParamEnabled(const std::string& name)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return IsEnabled(g_DownloadParams, name);
}

bool CDownloadThread::SetParamEnabled(bool enable, const std::string& name)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    // Only the first item of the name changes, and nothing is loaded; the result is false when no
    // item has that name.
    for (const auto& item : g_DownloadParams) {
        if (item && EqualsNoCase(item->m_strName, name)) {
            item->m_bEnable = enable;
            return true;
        }
    }
    return false;
}

std::string CDownloadThread::GetParamPath(const std::string& name)
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return PathOf(g_DownloadParams, name);
}

bool CDownloadThread::IsBootOnly()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return BootOnly(g_DownloadParams);
}

bool CDownloadThread::IsEfuseOnly()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return EfuseOnly(g_DownloadParams);
}

bool CDownloadThread::IsBootSigned()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return BootSigned(g_DownloadParams);
}

bool CDownloadThread::ReLoadBinFile(const std::string& path)
{
    // Paths are compared after SlashPath and without case.
    const std::string wanted = SlashPath(path);
    std::shared_ptr<CDownloadParam> found;
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        const int64_t now = SteadyNowNs();
        for (const auto& item : g_DownloadParams) {
            if (!item || !EqualsNoCase(SlashPath(item->m_strPath), wanted))
                continue;
            // Only an item loaded more than 500 ms (500,000,000 ns) ago is taken. Example: an item
            // of the path loaded 300 ms ago is skipped and the search moves on to later items; one
            // loaded 800 ms ago is reloaded.
            if (now - item->m_loadTime > 500LL * 1000000) {
                found = item;
                break;
            }
        }
    }
    if (!found)
        return false;
    // The writer of the file finishes meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // With no errorText passed, a real failure shows its box; a file that is not whole returns
    // false and leaves the item as it was.
    const bool ok = found->Reload();
    if (ok)
        POS_LOG(LOG_INFO, "%s reLoadBin:%s\n", "CDownloadThread::ReLoadBinFile", path.c_str());
    return ok;
}

void CDownloadThread::SetNeedToReloadWhenIdle(const std::string& path)
{
    const std::string wanted = SlashPath(path);
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        // Only the first item with the path is marked, and this match is case-sensitive, unlike
        // the one in ReLoadBinFile.
        auto it = std::find_if(g_DownloadParams.begin(), g_DownloadParams.end(),
                               [&](const auto& item) { return item && SlashPath(item->m_strPath) == wanted; });
        if (it == g_DownloadParams.end())
            return;
        (*it)->m_bNeedReload = true;
    }
    POS_LOG(LOG_INFO, "%s %s\n", "CDownloadThread::SetNeedToReloadWhenIdle", path.c_str());
}

std::string CDownloadThread::GetMCUName()
{
    std::lock_guard<std::mutex> lock(DownloadParamsMutex());
    return g_strMCUName;
}
