// Shared pieces of the fuzz targets: a private working folder for the whole process (the loaders write their
// logs and read their files relative to it), the station log sent to /dev/null so that millions of runs do not
// fill a disk (POS_FUZZ_LOG=<file> keeps them), and the input written to a file for the parsers that only read files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/loger.h"

namespace fuzz {

// The process's working folder: a fresh temporary folder, removed at exit. Made on the first call.
inline const std::string& Sandbox() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pos_fuzz_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::filesystem::current_path(tmpl);
        // Every log line of the station goes nowhere (or, to look into a finding, to the file named by
        // POS_FUZZ_LOG); the per-port traffic logs ("Log/COM<n>_<date>.log") go nowhere.
        Loger& log = Loger::getInstance();
        const char* keep = std::getenv("POS_FUZZ_LOG");
        log.setLogFile(keep && *keep ? keep : "/dev/null");
        std::filesystem::create_directories("Log");
        for (int port = 0; port < 4; ++port)
            std::filesystem::create_symlink("/dev/null", Loger::getPortLogFile(port));
        // The boot-image and key loaders' "LoadFile.log" (opened once, kept open) likewise.
        std::filesystem::create_symlink("/dev/null", "LoadFile.log");
        static std::string removeAtExit;
        removeAtExit = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::current_path("/", ec);
            std::filesystem::remove_all(removeAtExit, ec);
        });
        return tmpl;
    }();
    return dir;
}

// Writes the input to `name` in the sandbox (replacing what was there) and returns its path.
inline std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = Sandbox() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) {
        std::perror(path.c_str());
        std::abort();
    }
    std::fclose(f);
    return path;
}

// The device node of a pty whose other end stays open, and silent, for the life of the process: a line that
// holds nothing and never fails, for device objects whose traffic a target stands in for.
inline const std::string& QuietLine() {
    static const std::string path = [] {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            std::perror("posix_openpt");
            std::abort();
        }
        return std::string(ptsname(master));
    }();
    return path;
}

// A finding of a target's own check: prints it and aborts, which both the replay and libFuzzer report as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond)                    \
    do {                                    \
        if (!(cond))                        \
            ::fuzz::Fail(#cond);            \
    } while (false)

// Reads the input from the front, one field after another; past the end every field reads as 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    const uint8_t* Rest() const { return m_data + m_pos; }
    size_t RestSize() const { return m_size - m_pos; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
