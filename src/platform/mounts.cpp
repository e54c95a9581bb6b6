#include "platform/mounts.h"

#include "platform/rules.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

bool on_other_file_system(int dir_fd, const char *name, std::size_t length)
{
    const DeviceRule &rule = device_rule();
    if (!rule.one_file_system || !rule.known)
        return false;
    // The entry is stat'ed without opening it: a mount the user may not open
    // (another user's FUSE mount) is passed by as quietly as any other.
    std::string entry(name, length);
    struct stat st;
    if (fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISDIR(st.st_mode) && rule.keeps_out(st.st_dev);
}
