// Whether an entry can be taken out of its directory: the judgement a dry run
// makes in place of the system call, and the decision of whether a directory
// that could not be removed is a failure to report. Each lives here alone.
#pragma once

#include "platform/os2.h"

// What a directory held when the sweep was done with it, as its parent's
// kept listing records it (see ENTRY_SWEPT in dirstack.h), or as the start's
// own level shows it.
enum class Content {
    empty,    // its listing was read, and everything in it went
    holds,    // its listing was read, and something in it stayed or was never listed
    unknown,  // its listing was never read: it could not be entered or listed, or lay too deep
    kept_out, // not swept by design (reached twice); it stays
};

// Given the attributes of a directory's entry in its parent's kept listing:
// what the directory held.
Content content_of(USHORT entry_attr);

// Given the errno of a failed removal of a directory and what it held:
// whether the run must say so and count it as passed over. Only a directory
// left empty that still could not be removed is a failure; one that held
// anything (a kept file, an entry no listing shows, a kept subdirectory) is
// not, whatever the error, and neither is one that is gone or no directory
// any more.
bool removal_fails(int error_number, Content content);

// Given the directory open on dir_fd (for reading or only for searching)
// and the name of an entry in it, a directory when directory is set: 0 when
// the system would let this process take the entry out of the directory
// (unlinkat; for a directory, once it is empty), else the errno it would
// fail with, in the order the kernel checks: EROFS (a read-only mount),
// EPERM or EACCES (write and search permission on the directory, as
// faccessat with AT_EACCESS tells it), EPERM (an append-only directory; the
// sticky bit, for a user who owns neither the entry nor the directory and
// lacks CAP_FOWNER; an immutable or append-only entry), EBUSY (a mount
// point). ENOENT when there is no such entry. What a security module or a
// network file system decides beyond this is not seen.
int judge_removal(int dir_fd, const char *name, bool directory);
