// Whether the system would let an entry be taken out of its directory: the
// judgement a dry run makes in place of the system call. It lives here
// alone.
#pragma once

#include "platform/source.h"

// Given a directory that a source opened (for reading or only for
// searching) and the name of an entry in it, a directory when directory is
// set: 0 when the system would let this process take the entry out of the
// directory (unlinkat; for a directory, once it is empty), else the errno it
// would fail with, in the order the kernel checks: ENOTDIR or EISDIR (it is
// of the other kind), EROFS (a read-only mount), EPERM or EACCES (write and
// search permission on the directory, as faccessat with AT_EACCESS tells
// it), EPERM (an append-only directory; the sticky bit, for a user who owns
// neither the entry nor the directory and lacks CAP_FOWNER; an immutable or
// append-only entry), EBUSY (a mount point). ENOENT when there is no such
// entry. What a security module or a network file system decides beyond
// this is not seen.
int judge_removal(const SourceDir &dir, const char *name, bool directory);
