#pragma once
// Removable volumes, their drive letters, raw access and arrival/removal messages.
//
// Volumes are the removable block devices under <sysroot>/sys/block: a disk without partitions, or each of its
// partitions. Each gets a drive letter as on Windows: the first free letter from D, in arrival order, kept while the
// volume is present and free again when it leaves. "\\?\E:" names the volume of letter E; it opens
// <sysroot>/dev/<name> raw (unbuffered, write-through, exclusive: a mounted volume is refused).
//
// VolumeMonitor scans every 200 ms and posts WM_DEVICECHANGE to a window: wParam DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE, lParam a heap DEV_BROADCAST_VOLUME (device type DBT_DEVTYP_VOLUME, unit mask bit n =
// letter 'A' + n) that the receiver takes over with takeDeviceChangeHeader().

#include "platform/messages.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

constexpr uint32_t WM_DEVICECHANGE = 0x0219;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr uint32_t DBT_DEVTYP_VOLUME = 2;

struct DEV_BROADCAST_HDR {
    uint32_t dbch_size;
    uint32_t dbch_devicetype;
    uint32_t dbch_reserved;
};

struct DEV_BROADCAST_VOLUME {
    uint32_t dbcv_size;
    uint32_t dbcv_devicetype;
    uint32_t dbcv_reserved;
    uint32_t dbcv_unitmask;
    uint16_t dbcv_flags;
};

// The receiver of WM_DEVICECHANGE owns the header behind lParam; this hands it over (null for lParam 0).
std::unique_ptr<DEV_BROADCAST_VOLUME> takeDeviceChangeHeader(LPARAM lParam);

// The process-wide table of volumes and their letters.
class VolumeTable {
public:
    static VolumeTable& instance();

    // Scans <sysroot>/sys/block and updates the letters: new volumes get the first free letter from D, volumes
    // that left free theirs. Returns false (and changes nothing) when the folder cannot be read.
    bool refresh();
    // Letter -> volume name ("sdb1") as of the last refresh.
    std::map<char, std::string> letters() const;
    // The device path of a letter's volume (<sysroot>/dev/<name>), empty when no volume has the letter.
    std::string devicePath(char letter) const;
    // Forgets every assignment (tests use it between cases).
    void reset();

private:
    mutable std::mutex m_mutex;
    std::map<char, std::string> m_letters;
};

// A volume opened raw. Transfers go through a 512-byte aligned buffer, so any length and sector-aligned offset work;
// writes must cover whole sectors.
class RawVolume {
public:
    RawVolume() = default;
    ~RawVolume();
    RawVolume(const RawVolume&) = delete;
    RawVolume& operator=(const RawVolume&) = delete;

    // Opens "\\?\X:" (or a device path) for reading and writing; false with lastError() set on failure.
    bool open(const std::string& name);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // Bytes read or written, or -1 with lastError() set. Offsets and write lengths are multiples of 512.
    int read(void* buffer, int length, uint64_t offset);
    int write(const void* buffer, int length, uint64_t offset);
    int lastError() const { return m_error; }

    static constexpr int kSectorSize = 512;

private:
    int m_fd = -1;
    int m_error = 0;
};

// Scans every 200 ms and posts the device-change messages to the target window.
class VolumeMonitor {
public:
    VolumeMonitor() = default;
    ~VolumeMonitor();
    VolumeMonitor(const VolumeMonitor&) = delete;
    VolumeMonitor& operator=(const VolumeMonitor&) = delete;

    // Volumes present at the first scan are reported as arrivals.
    void start(WindowPtr target, unsigned intervalMs = 200);
    void stop();
    bool running() const { return m_thread.joinable(); }

private:
    void run(WindowPtr target, unsigned intervalMs);

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
};

} // namespace platform
