/*
 * Foretells the outcome of a removal from metadata alone, changing nothing on disk. The checks run
 * through the directory's open descriptor and the first to fail gives the errno, so their order
 * decides which error is told when several apply. What statx tells of the entry at the start
 * serves the later checks on owner, attributes and mount.
 */
#include "platform/judge.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// Whether the process may ignore the sticky bit.
static bool has_cap_fowner()
{
    // -1 until asked; the answer then holds for the rest of the run, and a failed capget counts as
    // lacking the capability.
    static int known = -1;
    if (known < 0) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        known = syscall(SYS_capget, &header, data) == 0 &&
                (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
    }
    return known != 0;
}

int judge_removal(const SourceDir &source_dir, const char *name, bool directory)
{
    int dir_fd = source_dir.fd.get();
    struct statx entry;
    // A symbolic link is judged as itself, since unlinkat removes the link and not its target.
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &entry) != 0)
        return errno;
    if (S_ISDIR(entry.stx_mode) != directory)
        return directory ? ENOTDIR : EISDIR;
    struct statvfs fs;
    if (fstatvfs(dir_fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
        return EROFS;
    // Write and search on the directory, as the kernel checks them for this
    // process: an immutable directory gives EPERM, the mode bits EACCES.
    if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    // The empty path with AT_EMPTY_PATH describes the open directory itself.
    struct statx dir;
    if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &dir) != 0)
        return errno;
    if ((dir.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (dir.stx_attributes & STATX_ATTR_APPEND) != 0)
        return EPERM;
    // The capability is asked for last, so capget runs only when the sticky bit and both owners
    // would refuse.
    uid_t user = geteuid();
    if ((dir.stx_mode & S_ISVTX) != 0 && entry.stx_uid != user && dir.stx_uid != user && !has_cap_fowner())
        return EPERM;
    // A bit missing from the mask is one the file system does not report; it counts as unset.
    const std::uint64_t fixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((entry.stx_attributes & entry.stx_attributes_mask & fixed) != 0)
        return EPERM;
    // Where the kernel does not report mount roots, a device number differing from the directory's
    // stands in: entry 8:2 in directory 8:1 gives EBUSY.
    bool mount_point =
        (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
            ? (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
            : entry.stx_dev_major != dir.stx_dev_major || entry.stx_dev_minor != dir.stx_dev_minor;
    if (mount_point)
        return EBUSY;
    return 0;
}
