// A temporary folder in memory (/dev/shm where the machine has it, else /tmp), removed with the object.
//
// A simulated USB disk is an image file that the station opens write-through (and unbuffered where the file
// system allows it). On a disk-backed folder every exchange then waits on the machine's own disk, which a busy
// machine can hold up for longer than a reply wait; in memory it costs what the exchange itself costs.
#pragma once

#include <string>

namespace sim {

class MemoryFolder {
public:
    MemoryFolder();
    ~MemoryFolder();
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace sim
