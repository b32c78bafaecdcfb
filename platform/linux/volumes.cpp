/*
 * Maps removable block devices under sysRoot()/sys/block to drive letters and gives raw,
 * sector-aligned access to them. scanVolumes finds removable disks and their partitions.
 * VolumeTable::refresh keeps letters stable across scans. RawVolume::open resolves a drive-letter
 * name through the table to a device under sysRoot()/dev. VolumeMonitor polls the table on its own
 * thread and posts WM_DEVICECHANGE arrival and removal messages to a window for each letter whose
 * volume appeared, vanished or changed.
 */
#include "platform/volumes.h"

#include "platform/linux/sysfs_files.h"
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string joinPath(const std::string& a, const std::string& b)
{
    // An empty base yields b alone, and a base that ends in '/' gets no second slash: ("sys/",
    // "block") gives "sys/block".
    if (a.empty() || a.back() == '/')
        return a + b;
    return a + "/" + b;
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listDir(const std::string& path, bool& ok)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // ok reports only whether the folder opened. An empty, readable folder still sets it true.
    ok = dir != nullptr;
    if (!dir)
        return names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Whether each disk of sys/block is removable, as last read. A disk's flag is fixed while it exists, so it is
// read again only when the folder's listing changed; a text that was not read whole (no line end yet) is not
// kept.
struct RemovableMemory {
    std::mutex lock;
    std::string folder;
    sysfs::FolderListing listing;
    std::map<std::string, bool> removable;
};

bool isRemovable(RemovableMemory& memory, const std::string& disk, const std::string& diskDir)
{
    if (auto it = memory.removable.find(disk); it != memory.removable.end())
        return it->second;
    const std::string text = sysfs::readWholeFile(joinPath(diskDir, "removable")).value_or("");
    // Only the first line counts, and only the exact text "1" is removable. "1\n" is true; "0\n",
    // an empty text or an unreadable file are false.
    const bool removable = text.substr(0, text.find('\n')) == "1";
    // An unreadable file gives an empty text, so its false answer is not cached either and is read
    // again on the next scan.
    if (!text.empty() && text.back() == '\n')
        memory.removable[disk] = removable;
    return removable;
}

// Present removable volumes: each partition of a removable disk, or the disk itself when it has none.
bool scanVolumes(std::set<std::string>& out)
{
    // Never destroyed: a worker may still open a volume while the process ends.
    static RemovableMemory& memory = *new RemovableMemory;
    const std::string block = joinPath(sysRoot(), "sys/block");
    sysfs::FolderListing listing;
    if (!sysfs::listFolder(block, listing))
        return false;
    std::lock_guard lock(memory.lock);
    // A different root, or any change in the folder's inode, times or entries, drops every cached
    // flag, since a disk name may now belong to another device.
    if (memory.folder != block || !(memory.listing == listing)) {
        memory.folder = block;
        memory.listing = std::move(listing);
        memory.removable.clear();
    }
    for (const auto& [disk, inode] : memory.listing.entries) {
        const std::string diskDir = joinPath(block, disk);
        if (!isRemovable(memory, disk, diskDir))
            continue;
        bool listed = false;
        std::vector<std::string> partitions;
        for (const auto& entry : listDir(diskDir, listed)) {
            const std::string sub = joinPath(diskDir, entry);
            // A partition is a subfolder whose name starts with the disk's name and that holds a
            // partition file. For disk sdb, sdb1 counts, while subfolders such as queue do not.
            if (entry.rfind(disk, 0) == 0 && isDirectory(sub) && ::access(joinPath(sub, "partition").c_str(), F_OK) == 0)
                partitions.push_back(entry);
        }
        // out is a set, so names are deduplicated and sorted by name across all disks.
        if (partitions.empty())
            out.insert(disk);
        else
            out.insert(partitions.begin(), partitions.end());
    }
    return true;
}

// "\\?\E:", "\\.\E:", "E:" -> 'E'; anything else -> 0.
char letterOf(const std::string& name)
{
    // Example: "\\.\f:" loses its four-character prefix, leaving "f:", which gives 'F'. "E:\" is
    // three characters long and gives 0.
    std::string rest = name;
    if (rest.rfind("\\\\?\\", 0) == 0 || rest.rfind("\\\\.\\", 0) == 0)
        rest = rest.substr(4);
    if (rest.size() == 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0])))
        return static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return 0;
}

struct AlignedBuffer {
    explicit AlignedBuffer(size_t size) : size(size)
    {
        // The 4096-byte alignment suits O_DIRECT transfers. On failure data stays null for callers
        // to check, and the destructor's free of a null pointer does nothing.
        if (::posix_memalign(&data, 4096, size) != 0)
            data = nullptr;
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    void* data = nullptr;
    size_t size;
};

} // namespace

std::unique_ptr<DEV_BROADCAST_VOLUME> takeDeviceChangeHeader(LPARAM lParam)
{
    // Takes ownership of the header that VolumeMonitor::run allocated with new and posted in
    // lParam, so the receiver frees it by letting the pointer go.
    return std::unique_ptr<DEV_BROADCAST_VOLUME>(reinterpret_cast<DEV_BROADCAST_VOLUME*>(lParam));
}

VolumeTable& VolumeTable::instance()
{
    // A function-local static, built on first use, so RawVolume::open and VolumeMonitor share one
    // letter assignment.
    static VolumeTable table;
    return table;
}

bool VolumeTable::refresh()
{
    std::set<std::string> present;
    if (!scanVolumes(present))
        return false;
    std::lock_guard lock(m_mutex);
    for (auto it = m_letters.begin(); it != m_letters.end();) {
        // A volume still present keeps its letter, and erasing its name from present leaves only
        // new volumes behind. A vanished volume frees its letter for reuse.
        if (present.erase(it->second) == 0)
            it = m_letters.erase(it);
        else
            ++it;
    }
    // New volumes in a stable order (by name) take the first free letters from D.
    for (const auto& name : present) {
        // Letters A to C are never assigned. Once D to Z are all taken, further new volumes get no
        // letter and cannot be opened by letter.
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            if (!m_letters.count(letter)) {
                m_letters.emplace(letter, name);
                break;
            }
        }
    }
    return true;
}

std::map<char, std::string> VolumeTable::letters() const
{
    std::lock_guard lock(m_mutex);
    return m_letters;
}

std::string VolumeTable::devicePath(char letter) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    // Lookup ignores case. 'e' mapped to sdb1 gives sysRoot()/dev/sdb1, and an unmapped letter
    // gives an empty string.
    return it == m_letters.end() ? std::string() : joinPath(joinPath(sysRoot(), "dev"), it->second);
}

void VolumeTable::reset()
{
    std::lock_guard lock(m_mutex);
    m_letters.clear();
}

RawVolume::~RawVolume()
{
    close();
}

bool RawVolume::open(const std::string& name)
{
    // Any descriptor already held is closed first, so one object can be reopened on another
    // volume.
    close();
    std::string path = name;
    if (const char letter = letterOf(name)) {
        auto& table = VolumeTable::instance();
        // Refreshing first lets a volume plugged in since the last scan be found. A failed refresh
        // is ignored, and the letters from the previous scan are used.
        table.refresh();
        path = table.devicePath(letter);
        if (path.empty()) {
            m_error = errno = ENOENT;
            return false;
        }
    }
    const int flags = O_RDWR | O_SYNC | O_EXCL | O_CLOEXEC;
    m_fd = ::open(path.c_str(), flags | O_DIRECT);
    if (m_fd < 0 && errno == EINVAL)   // a file system that refuses direct I/O (image files in tests)
        m_fd = ::open(path.c_str(), flags);
    if (m_fd < 0) {
        m_error = errno;
        return false;
    }
    return true;
}

void RawVolume::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int RawVolume::read(void* buffer, int length, uint64_t offset)
{
    // Reads must start on a sector boundary but may have any length. The device is read in whole
    // sectors, and the extra bytes are dropped when copying.
    if (m_fd < 0 || length < 0 || offset % kSectorSize != 0) {
        m_error = errno = m_fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    // Rounds up to whole sectors: a length of one sector plus one byte reads two sectors.
    const size_t whole = (static_cast<size_t>(length) + kSectorSize - 1) / kSectorSize * kSectorSize;
    // A zero length still allocates one sector so the buffer is valid. The loop then reads
    // nothing, and 0 is returned.
    AlignedBuffer bounce(whole == 0 ? kSectorSize : whole);
    if (!bounce.data) {
        m_error = errno = ENOMEM;
        return -1;
    }
    size_t done = 0;
    while (done < whole) {
        const ssize_t n = ::pread(m_fd, static_cast<char*>(bounce.data) + done, whole - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            return -1;
        }
        // End of device stops the loop early. got is capped by done, so a read running past the
        // end returns fewer bytes than asked.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    const int got = static_cast<int>(std::min(done, static_cast<size_t>(length)));
    std::memcpy(buffer, bounce.data, static_cast<size_t>(got));
    return got;
}

int RawVolume::write(const void* buffer, int length, uint64_t offset)
{
    // Writes need both offset and length sector-aligned, since no partial sector is read back and
    // merged.
    if (m_fd < 0 || length < 0 || offset % kSectorSize != 0 || length % kSectorSize != 0) {
        m_error = errno = m_fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    AlignedBuffer bounce(length == 0 ? kSectorSize : static_cast<size_t>(length));
    if (!bounce.data) {
        m_error = errno = ENOMEM;
        return -1;
    }
    std::memcpy(bounce.data, buffer, static_cast<size_t>(length));
    size_t done = 0;
    while (done < static_cast<size_t>(length)) {
        const ssize_t n = ::pwrite(m_fd, static_cast<const char*>(bounce.data) + done, static_cast<size_t>(length) - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            // A failure after some bytes were written reports that count, so -1 means nothing at
            // all was written.
            return done > 0 ? static_cast<int>(done) : -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

VolumeMonitor::~VolumeMonitor()
{
    stop();
}

void VolumeMonitor::start(WindowPtr target, unsigned intervalMs)
{
    // stop() joins any earlier thread first, so one object never runs two polling threads. m_stop
    // is reset under the lock before the new thread starts.
    stop();
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
    }
    m_thread = std::thread([this, target = std::move(target), intervalMs] { run(target, intervalMs); });
}

void VolumeMonitor::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    // The joinable check lets stop run twice, or before any start, and from the destructor.
    if (m_thread.joinable())
        m_thread.join();
}

void VolumeMonitor::run(WindowPtr target, unsigned intervalMs)
{
    std::map<char, std::string> known;
    auto notify = [&](WPARAM event, char letter) {
        // The letter mask counts from A at bit 0: letter 'E' sets bit 4 (0x10).
        auto* header = new DEV_BROADCAST_VOLUME{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0,
                                                1u << (letter - 'A'), 0};
        // If the post fails, no receiver takes ownership, so the header is freed here.
        if (!target->post(WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(header)))
            delete header;
    };
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // The scan runs without m_mutex, so stop() can set m_stop without waiting for it; the flag
        // is checked again after the wait.
        lock.unlock();
        try {
            auto& table = VolumeTable::instance();
            if (table.refresh()) {   // a scan that fails is skipped: nothing is reported for it
                const auto now = table.letters();
                for (const auto& [letter, name] : known) {
                    auto it = now.find(letter);
                    // A letter whose volume name changed shows up in both loops, so it is reported
                    // as a removal and then an arrival.
                    if (it == now.end() || it->second != name)
                        notify(DBT_DEVICEREMOVECOMPLETE, letter);
                }
                for (const auto& [letter, name] : now) {
                    auto it = known.find(letter);
                    if (it == known.end() || it->second != name)
                        notify(DBT_DEVICEARRIVAL, letter);
                }
                known = now;
            }
        } catch (...) {
            // A failed pass is skipped; the next one starts from what was known.
        }
        lock.lock();
        // Waits intervalMs or until stop is requested. The predicate also catches a stop that
        // arrived during the scan, before this wait began.
        m_cv.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return m_stop; });
    }
}

} // namespace platform
