// The file-system services other than the searches: the current drive and
// directory, attributes, the start, deleting files and removing directories.
//
// Every deletion and removal is made relative to the open parent directory
// (a level, see dirstack.h), so a directory swapped for a link while the run
// goes on never leads it out of the tree.
#include "platform/dirstack.h"
#include "platform/failures.h"
#include "platform/mounts.h"
#include "platform/os2.h"
#include "platform/search.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Where a path text's directory part ends: after its last backslash, or after
// the drive's colon, or at 0.
static std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '\\');
    if (slash != nullptr)
        return static_cast<std::size_t>(slash - path) + 1;
    return path[0] != '\0' && path[1] == ':' ? 2 : 0;
}

USHORT DosQCurDisk(USHORT *drive, ULONG *drive_map)
{
    *drive = 3;
    *drive_map = 1u << 2;
    return NO_ERROR;
}

USHORT DosQCurDir(USHORT drive, char *buffer, USHORT *length)
{
    if (*length > 0)
        buffer[0] = '\0';
    if (drive != 0 && drive != 3)
        return os2_failure(ERROR_PATH_NOT_FOUND, ENODEV);
    char cwd[PATH_TEXT_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return os2_error(errno);
    if (cwd[0] != '/')
        return os2_error(ENOENT);
    // A directory whose name holds a backslash cannot be written as a path
    // text: it would name another directory.
    if (std::strchr(cwd, '\\') != nullptr)
        return os2_failure(ERROR_PATH_NOT_FOUND, EINVAL);
    std::size_t n = std::strlen(cwd + 1);
    if (n + 1 > *length)
        return os2_error(ENAMETOOLONG);
    for (std::size_t i = 0; i <= n; ++i)
        buffer[i] = cwd[1 + i] == '/' ? '\\' : cwd[1 + i];
    return NO_ERROR;
}

USHORT DosQFileMode(const char *path, USHORT *attributes, ULONG)
{
    std::size_t dir_length = directory_length(path);
    const char *name = path + dir_length;
    std::size_t length = std::strlen(name);
    if (length > NAME_MAX_LEN)
        return os2_error(ENAMETOOLONG);
    DirRef dir;
    USHORT error = open_directory(path, dir_length, &dir);
    if (error != NO_ERROR)
        return error;
    struct stat st;
    std::string used(name, length);
    if (length == 0) {
        // The text names the directory itself.
        if (fstat(dir.fd, &st) != 0)
            return os2_error(errno);
    } else {
        if (std::memchr(name, '/', length) != nullptr)
            return os2_error(ENOENT);
        int failure = fstatat(dir.fd, used.c_str(), &st, 0) == 0 ? 0 : errno;
        // A name with a wildcard that no entry has exactly is a pattern, as
        // the directory test of a path argument takes it: looked up in
        // another letter case, it could turn "*.BAK" into a directory "*.bak"
        // and its every file, and the look-up would read the whole directory.
        bool pattern = std::memchr(name, '*', length) != nullptr || std::memchr(name, '?', length) != nullptr;
        if (failure == ENOENT && !pattern && find_other_spelling(dir.fd, dir.level, name, length, &used))
            failure = fstatat(dir.fd, used.c_str(), &st, 0) == 0 ? 0 : errno;
        if (failure != 0)
            return os2_error(failure);
    }
    USHORT attr = S_ISDIR(st.st_mode) ? FILE_DIRECTORY : 0;
    if (used[0] == '.')
        attr |= FILE_HIDDEN;
    if ((st.st_mode & S_IWUSR) == 0)
        attr |= FILE_READONLY;
    *attributes = attr;
    return NO_ERROR;
}

USHORT open_start(const char *dir_text, bool *is_host_root)
{
    *is_host_root = false;
    std::size_t index = 0;
    USHORT error = enter_directory(dir_text, std::strlen(dir_text), &index);
    if (error != NO_ERROR)
        return error;
    struct stat start, root;
    if (fstat(level_at(index).fd.get(), &start) != 0)
        return os2_error(errno);
    if (stat("/", &root) != 0)
        return os2_error(errno);
    *is_host_root = start.st_dev == root.st_dev && start.st_ino == root.st_ino;
    note_start_device(start.st_dev);
    return NO_ERROR;
}

void configure_platform(const PlatformOptions &options)
{
    platform_options = options;
}

// What a dry run does in place of unlinkat: the entry must be there, and a
// directory must have been left with nothing in it by the dry run itself.
// text_name is its name as the path text spells it, which the levels' texts
// use.
static int pretend_remove(int dir_fd, const char *dir_text, std::size_t dir_length, const char *name,
                          const char *text_name, bool directory)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISDIR(st.st_mode) != directory) {
        errno = directory ? ENOTDIR : EISDIR;
        return -1;
    }
    if (directory) {
        std::string text(dir_text, dir_length);
        text += text_name;
        text += '\\';
        if (!directory_left_empty(text.data(), text.size())) {
            errno = ENOTEMPTY;
            return -1;
        }
    }
    return 0;
}

// Deletes (or removes, for a directory) the entry that path names literally:
// the exact name first, then, when there is no such entry, the one that
// equals it with letter case ignored. On success the kept listing of its
// directory drops the entry; a failure is judged by attempt_failed.
static USHORT remove_named(const char *path, bool directory)
{
    std::size_t dir_length = directory_length(path);
    const char *name = path + dir_length;
    std::size_t length = std::strlen(name);
    if (length > NAME_MAX_LEN)
        return os2_error(ENAMETOOLONG);
    if (!plain_component(name, length))
        return os2_error(ENOENT);
    DirRef dir;
    USHORT error = open_directory(path, dir_length, &dir);
    if (error != NO_ERROR)
        return error;
    std::string used;
    auto remove = [&](const std::string &entry) {
        if (platform_options.dry_run)
            return pretend_remove(dir.fd, path, dir_length, entry.c_str(), name, directory) == 0 ? 0 : errno;
        return unlinkat(dir.fd, entry.c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
    };
    // The entry's own name first: on a read-only file system, say, removing a
    // name that is not there fails for another reason than its absence. The
    // entry the search stands on is known to be there by that name.
    bool known = dir.level != nullptr && search_stands_on(*dir.level, name, length);
    if (known)
        used.assign(name, length);
    int failure = known || find_name(dir.fd, dir.level, name, length, &used) ? remove(used) : errno;
    if (failure != 0) {
        std::string host = dir.level != nullptr ? level_host_path(*dir.level) : dir.host;
        append_host(&host, used.data(), used.size());
        return attempt_failed(directory ? Attempt::remove_dir : Attempt::remove_file, host, failure);
    }
    if (dir.level != nullptr && dir.level->loaded)
        drop_entry(*dir.level, used.data(), used.size());
    return NO_ERROR;
}

USHORT DosDelete(const char *path, ULONG)
{
    return remove_named(path, false);
}

USHORT DosRmDir(const char *path, ULONG)
{
    // Under --one-file-system a mount point stays, and nothing is said.
    if (on_other_file_system(path, directory_length(path)))
        return ERROR_ACCESS_DENIED;
    USHORT error = remove_named(path, true);
    if (error != NO_ERROR)
        return error;
    // The removed directory may still be held open as a level: drop it and
    // everything below it.
    std::size_t dir_length = directory_length(path);
    forget_directory(path, dir_length, path + dir_length, std::strlen(path + dir_length));
    return NO_ERROR;
}

const char *shown_host_path(const char *path_text)
{
    static std::string shown;
    shown.clear();
    append_escaped(&shown, host_path_of(path_text, std::strlen(path_text)).c_str());
    return shown.c_str();
}

void pass_over(const char *path_text, const char *what)
{
    pass_over_host(host_path_of(path_text, std::strlen(path_text)), what);
}
