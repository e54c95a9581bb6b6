// The guard of the benchmark's helper programs (the floors and the latency
// file system). They act on whatever directory they are pointed at; the
// benchmark starts them in a mount namespace where everything but its work
// folder is read-only. Run as root anywhere else, a slip of the argument
// would reach the whole machine, so they refuse.
#pragma once

#include <cstdio>
#include <sys/statvfs.h>
#include <unistd.h>

// Whether this process may go on: true when it is not root, or when "/" is
// read-only (the benchmark's confinement). Otherwise says why it stops, on
// standard error, and returns false.
inline bool confined_or_refused()
{
    if (geteuid() != 0)
        return true;
    struct statvfs root;
    if (statvfs("/", &root) == 0 && (root.f_flag & ST_RDONLY) != 0)
        return true;
    std::fprintf(stderr, "refusing to run as root with / writable: start this only from the benchmark\n");
    return false;
}
