/*
 * Reads whole files, trimmed attributes, folder listings and symbolic link targets through raw
 * POSIX calls. Each call opens its own descriptor and closes it before returning, so no state is
 * shared between calls. readAttribute builds on readWholeFile. listFolder fills a FolderListing,
 * and that type's equality lets a caller tell whether a folder changed since its last look.
 */
#include "platform/linux/sysfs_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform::sysfs {

std::optional<std::string> readWholeFile(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried. Any other error ends the loop just as end of
        // file does, so the text read so far is returned, not nullopt.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // A regular file or a sysfs attribute gives less than was asked for only at its end: that saves the
        // read that would return nothing.
        if (static_cast<std::size_t>(n) < sizeof buffer)
            break;
    }
    ::close(fd);
    return text;
}

std::optional<std::string> readAttribute(const std::string& file)
{
    std::optional<std::string> s = readWholeFile(file);
    // Trims only from the end: "1\n" becomes "1". A file of nothing but blanks becomes an empty
    // string, not nullopt.
    while (s && !s->empty() && (s->back() == '\n' || s->back() == '\r' || s->back() == ' ' || s->back() == '\t'))
        s->pop_back();
    return s;
}

bool FolderListing::operator==(const FolderListing& o) const
{
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return inode == o.inode && same(modified, o.modified) && same(changed, o.changed) && entries == o.entries;
}

bool listFolder(const std::string& folder, FolderListing& out)
{
    out = {};
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // A failed fstat still fills out from the zeroed st. ok stays false, so the loop is skipped
    // and false is returned.
    bool ok = ::fstat(fd, &st) == 0;
    out.inode = st.st_ino;
    out.modified = st.st_mtim;
    out.changed = st.st_ctim;
    out.entries.reserve(128);
    // The entries straight from the kernel into a buffer on the stack: a scan every 200 ms allocates nothing
    // for it.
    alignas(dirent64) char buffer[8192];
    while (ok) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero marks the end of the folder and keeps the listing good. A negative count (other
            // than EINTR) makes the whole listing fail, with the entries gathered so far left in
            // out.
            ok = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.entries.emplace_back(e->d_name, e->d_ino);
            // Records vary in size with their names, so d_reclen, not sizeof(dirent64), steps to
            // the next one.
            at += e->d_reclen;
        }
    }
    ::close(fd);
    return ok;
}

std::string linkTarget(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink does not end the text with a NUL, so the length n bounds the string. A path that is
    // no link, or is missing, gives an empty string.
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace platform::sysfs
