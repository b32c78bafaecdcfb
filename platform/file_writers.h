#pragma once
// Whether any process holds a file open for writing, asked of the kernel.
//
// The kernel knows how many descriptors of a file are open for writing, whatever process holds them (also a
// writer that closed its descriptor but still holds a shared writable mapping of the file). It tells a process
// that asks for a read lease on the file: the lease is refused while any such descriptor is open. The probe takes
// that lease on a descriptor opened read-only and releases it at once.
//
// The kernel does not answer for every file: the lease needs a regular file on a file system that supports leases,
// and the file's owner or the right to lease any file. Where it refuses for such a reason, the answer is Unknown
// (the caller then has to judge the file by other means, such as its folder watch), never None or Held. Writers on
// another machine of a shared folder are not known to this system's kernel.
//
// A writer that opens the file while the probe holds its lease waits for it in the kernel (microseconds: the
// lease is released right after it was granted), and the kernel signals the probing process then. That signal is
// SIGURG, whose default action is to ignore it; the process's signal dispositions are not changed.

#include <functional>
#include <string>

namespace platform {

enum class FileWriters {
    None,     // no descriptor of the file is open for writing
    Held,     // a process holds it open for writing, or is opening it for writing right now
    Unknown,  // the kernel does not answer for this file (see above), or the file cannot be opened
};

// The answer for the file behind fd, a descriptor that the caller opened read-only and that holds no lease of its
// own. A descriptor open for writing is itself a writer (Held); one that holds a lease answers Unknown and keeps
// its lease. The descriptor keeps its lease signal (F_GETSIG) as it was.
FileWriters fileWritersOf(int fd);

// The same for the file at path (links followed). It is opened read-only for the question, without waiting: a fifo
// without a writer or a file under another holder's write lease does not block (and answers Unknown, as do a
// folder, a device, and a path that cannot be opened).
FileWriters fileWriters(const std::string& path);

// Test seams; process-wide and thread-safe.
// While set, every answer is Unknown and the kernel is not asked (as on a file system without leases).
void setFileWritersUnknownForTests(bool unknown);
// Runs on the asking thread with the probe's descriptor while its lease is held; an empty function removes it.
void setFileWritersLeaseHookForTests(std::function<void(int fd)> hook);

}  // namespace platform
