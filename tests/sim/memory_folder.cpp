/*
 * Makes a temporary folder, preferring /dev/shm and falling back to /tmp, and deletes it with all
 * its contents when the object goes.
 */
#include "tests/sim/memory_folder.h"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>

namespace sim {

MemoryFolder::MemoryFolder()
{
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(base, ec))
            continue;
        std::string templ = std::string(base) + "/pos_vkr_disk.XXXXXX";
        // mkdtemp rewrites the XXXXXX in the string's own buffer, so templ then holds the real
        // path.
        if (::mkdtemp(templ.data())) {
            m_path = templ;
            return;
        }
    }
    throw std::runtime_error("memory folder: mkdtemp failed");
}

MemoryFolder::~MemoryFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

} // namespace sim
