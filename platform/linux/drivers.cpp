/*
 * Emulates a driver-package store and INF publishing on a POSIX file tree under the state
 * directory. Each exported package call holds one mutex, reads the INF bytes, derives a store
 * folder from the file's stem and a content hash, and reads that folder's record of which
 * oem<N>.inf copy in the inf folder it published. Install writes the published copy first and the
 * record files after it. Uninstall and path lookup trust a record only when its stored INF matches
 * the bytes exactly. Results travel as a return code plus errno, set through finish or directly.
 */
#include "platform/drivers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace platform::drivers {

namespace {

// The store and the published INF files are changed by one caller at a time.
std::mutex g_storeMutex;

// Only backslashes change, so "a\\b.inf" becomes "a/b.inf"; everything else is kept as given.
std::string nativePath(std::string path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

std::string baseName(const std::string& path)
{
    // Only '/' counts as a separator, so callers pass paths already converted by nativePath; a
    // name without one is returned whole.
    const size_t sep = path.find_last_of('/');
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// 0 or the errno of the failure.
int readWholeFile(const std::string& path, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    // Only regular files are read; a directory reports EISDIR instead of being read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd);
        return err;
    }
    std::string data;
    char buf[65536];
    // Reads until read returns 0, retrying on EINTR, so files of any size arrive whole.
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (got == 0)
            break;
        data.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    // out is assigned only on success, so a failed read leaves the caller's string unchanged.
    out = std::move(data);
    return 0;
}

int makeFolder(const std::string& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An already existing folder is not an error; only a real failure yields a nonzero code.
    return ec ? ec.value() : 0;
}

// Writes data to path through a temporary file in the same folder and a rename. 0 or the errno.
int writeFileAtomic(const std::string& path, const std::string& data, bool failIfExists)
{
    const size_t sep = path.find_last_of('/');
    // The parent folder: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
    const std::string folder = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
    if (int err = makeFolder(folder))
        return err;
    // The hidden temporary sits in the target's own folder, so the final link or rename stays on
    // one filesystem; mkstemp replaces the six X's.
    std::string tmpl = folder + "/." + baseName(path) + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return errno;
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes from the offset already
    // written.
    while (done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return err;
        }
        done += static_cast<size_t>(put);
    }
    ::fchmod(fd, 0644);
    // The data is flushed before the name appears, so the target never shows a partly written
    // file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return err;
    }
    // With failIfExists, link either publishes under path or fails with EEXIST, and the temporary
    // name is removed either way; publishInf relies on that EEXIST to try the next number.
    if (failIfExists) {
        // link() never replaces an existing target
        if (::link(tmpl.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmpl.c_str());
            return err;
        }
        ::unlink(tmpl.c_str());
        return 0;
    }
    // rename replaces any existing file at path in one step.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return err;
    }
    return 0;
}

// The same bytes always give the same hash, so two INFs with equal stems and equal contents share
// one store entry.
uint64_t contentHash(const std::string& data)
{
    uint64_t h = 14695981039346656037ull;   // FNV-1a
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string storeDirectory()
{
    return windowsDirectory() + "/DriverStore";
}

// The store folder of the package whose INF holds these bytes.
std::string storeEntry(const std::string& infPath, const std::string& infData)
{
    // The stem drops only the last extension and keeps a leading dot: "net.inf" gives "net",
    // ".inf" stays ".inf".
    std::string stem = baseName(infPath);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0)
        stem.resize(dot);
    char hash[17];
    // Sixteen lowercase hex digits plus the terminator fill the 17-byte buffer; a hash of 255
    // gives ".../DriverStore/net_00000000000000ff".
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(contentHash(infData)));
    return storeDirectory() + "/" + stem + "_" + hash;
}

// The name of the published copy recorded in a store entry; empty when the entry does not hold this INF.
std::string storedPublishedName(const std::string& entry, const std::string& infData)
{
    std::string stored, name;
    // The entry counts only when its package.inf holds exactly these bytes, so an entry holding
    // other contents under the same folder name is ignored.
    if (readWholeFile(entry + "/package.inf", stored) != 0 || stored != infData)
        return std::string();
    if (readWholeFile(entry + "/published", name) != 0)
        return std::string();
    // packageInstall writes the name followed by "\n", so trailing line ends are stripped before
    // use.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    // a record that names anything but a file of the inf folder is not ours
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::string();
    return name;
}

// Publishes the INF bytes in the inf folder: an identical oem<N>.inf is reused, else the lowest free N is
// taken. 0 or the errno; name receives the file name.
int publishInf(const std::string& infData, std::string& name)
{
    const std::string folder = infDirectory();
    if (int err = makeFolder(folder))
        return err;
    // Every oem number seen is recorded so the search for a free number skips it.
    std::set<unsigned> used;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        unsigned n = 0;
        int consumed = 0;
        // %n reports how far the match reached, so "oem3.inf.bak" and "oem3.infx" are skipped and
        // only names ending right after ".inf" count.
        if (std::sscanf(file.c_str(), "oem%u.inf%n", &n, &consumed) != 1 || consumed != static_cast<int>(file.size()))
            continue;
        used.insert(n);
        std::string existing;
        // A copy with identical bytes is reused, so publishing the same INF twice yields the same
        // name.
        if (readWholeFile(folder + "/" + file, existing) == 0 && existing == infData) {
            name = file;
            return 0;
        }
    }
    // A failed listing aborts publishing rather than risking a number that is already taken.
    if (ec)
        return ec.value();
    // With oem0.inf and oem2.inf present, oem1.inf is tried first.
    for (unsigned n = 0;; ++n) {
        if (used.count(n))
            continue;
        const std::string candidate = "oem" + std::to_string(n) + ".inf";
        const int err = writeFileAtomic(folder + "/" + candidate, infData, true);
        // writeFileAtomic was called with failIfExists, so a file appearing after the scan is
        // never overwritten.
        if (err == EEXIST)
            continue;   // taken meanwhile by someone else
        if (err == 0)
            name = candidate;
        return err;
    }
}

// Sets errno and passes the result through, so callers return both in one statement.
uint32_t finish(uint32_t result, int err)
{
    errno = err;
    return result;
}

// Reads the INF and finds its package: 0, or the errno of reading the INF. published is empty when the
// package is not in the store.
struct Package {
    // The exact bytes read from the INF, compared against every stored and published copy.
    std::string infData;
    // The store folder derived from stem and hash, whether or not it exists yet.
    std::string entry;
    std::string published;
};
int findPackage(const std::string& infPath, Package& package)
{
    // The converted path serves both for reading and for the stem of the store entry.
    const std::string source = nativePath(infPath);
    if (int err = readWholeFile(source, package.infData))
        return err;
    package.entry = storeEntry(source, package.infData);
    package.published = storedPublishedName(package.entry, package.infData);
    return 0;
}

} // namespace

std::string windowsDirectory()
{
    return stateDirectory() + "/windows";
}

std::string infDirectory()
{
    return windowsDirectory() + "/inf";
}

std::string systemDirectory()
{
    return windowsDirectory() + "/system32";
}

std::string driversDirectory()
{
    return systemDirectory() + "/drivers";
}

std::string profileFilePath(const std::string& path)
{
    const std::string native = nativePath(path);
    // A bare file name is placed in the windows directory, so "setup.ini" becomes
    // <state>/windows/setup.ini; empty paths and paths with a separator come back as converted.
    if (!native.empty() && native.find('/') == std::string::npos)
        return windowsDirectory() + "/" + native;
    return native;
}

uint32_t packageInstall(const std::string& infPath, uint32_t /*flags*/, bool* needReboot)
{
    // needReboot is always reported false.
    if (needReboot)
        *needReboot = false;
    std::lock_guard<std::mutex> lock(g_storeMutex);
    Package package;
    if (int err = findPackage(infPath, package))
        return finish(static_cast<uint32_t>(err), err);
    // When the recorded copy still holds the same bytes, install changes nothing and succeeds.
    if (!package.published.empty()) {
        std::string existing;
        if (readWholeFile(infDirectory() + "/" + package.published, existing) == 0 && existing == package.infData)
            return finish(0, 0);
    }
    // a new package, or one whose published INF went missing: (re)build its store entry
    std::string name;
    // If a later write fails, the published copy stays; a retry finds it again by content and
    // reuses it.
    if (int err = publishInf(package.infData, name))
        return finish(static_cast<uint32_t>(err), err);
    if (int err = writeFileAtomic(package.entry + "/package.inf", package.infData, false))
        return finish(static_cast<uint32_t>(err), err);
    if (int err = writeFileAtomic(package.entry + "/published", name + "\n", false))
        return finish(static_cast<uint32_t>(err), err);
    return finish(0, 0);
}

uint32_t packageUninstall(const std::string& infPath, uint32_t /*flags*/, bool* needReboot)
{
    if (needReboot)
        *needReboot = false;
    std::lock_guard<std::mutex> lock(g_storeMutex);
    Package package;
    if (int err = findPackage(infPath, package))
        return finish(static_cast<uint32_t>(err), err);
    // Without a valid record the package counts as not installed.
    if (package.published.empty())
        return finish(ERROR_DRIVER_PACKAGE_NOT_IN_STORE, ENOENT);
    const std::string copy = infDirectory() + "/" + package.published;
    std::string existing;
    // The copy is deleted only while it still holds this INF; a missing or changed copy is left
    // alone and the store entry is still removed.
    if (readWholeFile(copy, existing) == 0 && existing == package.infData && ::unlink(copy.c_str()) != 0)
        return finish(static_cast<uint32_t>(errno), errno);
    std::error_code ec;
    fs::remove_all(package.entry, ec);
    if (ec)
        return finish(static_cast<uint32_t>(ec.value()), ec.value());
    return finish(0, 0);
}

uint32_t packageGetPath(const std::string& infPath, std::string& out, std::size_t bufferSize)
{
    std::lock_guard<std::mutex> lock(g_storeMutex);
    Package package;
    if (int err = findPackage(infPath, package))
        return finish(static_cast<uint32_t>(err), err);
    if (package.published.empty())
        return finish(ERROR_DRIVER_PACKAGE_NOT_IN_STORE, ENOENT);
    const std::string path = infDirectory() + "/" + package.published;
    // bufferSize counts a terminator, so a 10-character path needs at least 11.
    if (path.size() + 1 > bufferSize)
        return finish(ERROR_INSUFFICIENT_BUFFER, ENAMETOOLONG);
    out = path;
    return finish(0, 0);
}

bool setupCopyOEMInf(const std::string& infPath, uint32_t /*mediaType*/, uint32_t /*copyStyle*/, std::string* destName)
{
    // Publishes into the inf folder without creating a store entry; a later packageInstall of the
    // same bytes finds this copy by content and reuses it.
    std::lock_guard<std::mutex> lock(g_storeMutex);
    std::string infData, name;
    int err = readWholeFile(nativePath(infPath), infData);
    if (err == 0)
        err = publishInf(infData, name);
    if (err == 0 && destName)
        *destName = name;
    errno = err;
    return err == 0;
}

bool copyFile(const std::string& source, const std::string& target, bool failIfExists)
{
    std::string data;
    // The whole source is read into memory and written through the temporary file, so with
    // failIfExists an existing target yields EEXIST.
    int err = readWholeFile(nativePath(source), data);
    if (err == 0)
        err = writeFileAtomic(nativePath(target), data, failIfExists);
    errno = err;
    return err == 0;
}

bool deleteFile(const std::string& path)
{
    const std::string native = nativePath(path);
    struct stat st {};
    // lstat does not follow links, so a symlink to a folder is unlinked while a real folder is
    // refused with EISDIR.
    if (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (::unlink(native.c_str()) != 0)
        return false;
    // errno is cleared on success; on failure it keeps the value unlink set.
    errno = 0;
    return true;
}

bool isWow64Process()
{
    struct utsname name {};
    // If uname fails, the answer falls back to the pointer size of this build.
    if (::uname(&name) != 0)
        return sizeof(void*) == 8;
    const std::string machine = name.machine;
    // True when the machine name contains "64" or this build uses 8-byte pointers.
    return machine.find("64") != std::string::npos || sizeof(void*) == 8;
}

}  // namespace platform::drivers
