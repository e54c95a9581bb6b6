#include "platform/mounts.h"
#include "platform/host.h"

#include "platform/dirstack.h"
#include "platform/search.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace
{

bool start_known = false;
dev_t start_device = 0;

} // namespace

void note_start_device(dev_t device)
{
    start_device = device;
    start_known = true;
}

bool on_other_file_system(int dir_fd, const char *name, std::size_t length)
{
    if (!platform_options.one_file_system || !start_known)
        return false;
    // The entry is stat'ed without opening it: a mount the user may not open
    // (another user's FUSE mount) is passed by as quietly as any other.
    std::string entry(name, length);
    struct stat st;
    if (fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_dev != start_device;
}

bool on_other_file_system(const char *path, std::size_t dir_length)
{
    if (!platform_options.one_file_system || !start_known)
        return false;
    DirRef dir;
    if (open_directory(path, dir_length, &dir) != NO_ERROR)
        return false;
    return on_other_file_system(dir.fd, path + dir_length, std::strlen(path + dir_length));
}
