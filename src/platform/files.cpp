// The file-system services on a POSIX host.
//
// The directories of the current sweep path are held open as "levels", the
// starting directory first. The starting directory is reached by an ordinary
// lookup; every directory below it is opened relative to its open parent with
// O_NOFOLLOW, and every deletion and removal is made relative to the open
// parent. A directory swapped for a link while the run goes on is therefore
// never entered, and nothing outside the tree is ever named.
//
// Each level keeps the sorted listing of its directory, read once per visit.
// The sweep restarts a listing after every subdirectory and skips to its place;
// those restarts are served from the kept listing, which drops what this layer
// deletes or removes itself. The directory is read again only when its
// modification time shows that somebody else changed it.
#include "platform/names.h"
#include "platform/os2.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Entry {
    std::size_t name_offset; // into Level::names, NUL-terminated there
    std::uint16_t name_length;
    USHORT attr; // FILE_DIRECTORY and FILE_HIDDEN, as the listing hands them over
    bool gone;   // deleted or removed by us since the listing was read
};

struct Level {
    int fd = -1;
    std::string text; // its directory text, ending with the separator
    bool loaded = false;
    std::vector<Entry> entries; // sorted by name in byte order
    std::vector<char> names;
    std::size_t gone = 0;
    struct timespec mtime = {};
    bool changed_by_us = false; // since mtime was taken
};

struct Listing {
    bool open = false;
    std::size_t level = 0;
    std::size_t next = 0;    // the entry to examine next
    std::size_t current = 0; // the entry last returned
    std::string pattern;
    bool every_name = false;
    USHORT mask = 0;
};

// A directory opened for one operation: either a level (borrowed) or a
// descriptor that the operation must close.
struct DirRef {
    int fd = -1;
    Level *level = nullptr;
};

std::vector<Level> levels;
Listing listing;
alignas(8) char dirent_buffer[1 << 16];

} // namespace

static USHORT os2_error(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// A failure to reach a directory that is not simply "there is none" means the
// run could not do what it was asked there.
static bool is_absence(USHORT error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

static const char *entry_name(const Level &level, const Entry &entry)
{
    return level.names.data() + entry.name_offset;
}

static bool same_text(const char *a, std::size_t a_length, const char *b, std::size_t b_length)
{
    return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

static bool name_less(const Level &level, const Entry &a, const Entry &b)
{
    std::size_t n = std::min(a.name_length, b.name_length);
    int c = std::memcmp(entry_name(level, a), entry_name(level, b), n);
    return c != 0 ? c < 0 : a.name_length < b.name_length;
}

// Index of the listed entry with exactly this name, or entries.size().
static std::size_t find_exact(const Level &level, const char *name, std::size_t length)
{
    auto it = std::lower_bound(level.entries.begin(), level.entries.end(), 0, [&](const Entry &e, int) {
        std::size_t n = std::min<std::size_t>(e.name_length, length);
        int c = std::memcmp(entry_name(level, e), name, n);
        return c != 0 ? c < 0 : e.name_length < length;
    });
    if (it != level.entries.end() && !it->gone &&
        same_text(entry_name(level, *it), it->name_length, name, length))
        return static_cast<std::size_t>(it - level.entries.begin());
    return level.entries.size();
}

// Reads the whole directory open on fd (from its start) into level. Names that
// hold a backslash cannot be carried by a path text and are left out; when the
// listing is the sweep's, that counts as passing them over.
static USHORT read_entries(int fd, Level &level, bool for_sweep)
{
    level.entries.clear();
    level.names.clear();
    level.gone = 0;
    for (;;) {
        ssize_t n = getdents64(fd, dirent_buffer, sizeof dirent_buffer);
        if (n < 0)
            return os2_error(errno);
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(dirent_buffer + at);
            at += d->d_reclen;
            std::size_t length = std::strlen(d->d_name);
            if (std::memchr(d->d_name, '\\', length) != nullptr) {
                if (for_sweep)
                    note_passed_over();
                continue;
            }
            bool is_directory = d->d_type == DT_DIR;
            if (d->d_type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue; // gone since it was read
                is_directory = S_ISDIR(st.st_mode);
            }
            USHORT attr = static_cast<USHORT>((is_directory ? FILE_DIRECTORY : 0) |
                                              (d->d_name[0] == '.' ? FILE_HIDDEN : 0));
            Entry entry = {level.names.size(), static_cast<std::uint16_t>(length), attr, false};
            level.names.insert(level.names.end(), d->d_name, d->d_name + length + 1);
            level.entries.push_back(entry);
        }
    }
    std::sort(level.entries.begin(), level.entries.end(),
              [&](const Entry &a, const Entry &b) { return name_less(level, a, b); });
    return NO_ERROR;
}

// Finds the name to use for a literal component: the exact name when it is
// listed, else the one name equal to it with letter case ignored. Returns
// false when there is none, or more than one.
static bool find_folded(const Level &level, const char *name, std::size_t length, std::string *found)
{
    if (find_exact(level, name, length) != level.entries.size())
        return false; // the exact name exists: no fallback to another one
    int matches = 0;
    for (const Entry &e : level.entries) {
        if (e.gone || !same_name_folded(entry_name(level, e), e.name_length, name, length))
            continue;
        if (++matches > 1)
            return false;
        found->assign(entry_name(level, e), e.name_length);
    }
    return matches == 1;
}

// The same, for a directory that is not a level: read for this one look-up.
static bool find_folded_in(int dir_fd, const Level *level, const char *name, std::size_t length,
                           std::string *found)
{
    if (level != nullptr && level->loaded)
        return find_folded(*level, name, length, found);
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Level scratch;
    USHORT error = read_entries(fd, scratch, false);
    close(fd);
    return error == NO_ERROR && find_folded(scratch, name, length, found);
}

// A component of a path text inside the tree names one entry literally: it
// cannot be empty, step out with ".." or stay with ".", or hold a '/'.
static bool plain_component(const char *name, std::size_t length)
{
    if (length == 0 || length > NAME_MAX_LEN)
        return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    return std::memchr(name, '/', length) == nullptr;
}

// Opens the directory named by one literal component below dir_fd; links are
// followed only when follow is set. Returns -1 and sets *error on failure.
static int open_component(int dir_fd, const Level *level, const char *name, std::size_t length, bool follow,
                          USHORT *error)
{
    if (length > NAME_MAX_LEN) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    std::string exact(name, length);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = openat(dir_fd, exact.c_str(), flags);
    if (fd >= 0)
        return fd;
    if (errno != ENOENT) {
        *error = os2_error(errno);
        return -1;
    }
    std::string folded;
    if (!find_folded_in(dir_fd, level, name, length, &folded)) {
        *error = ERROR_PATH_NOT_FOUND;
        return -1;
    }
    fd = openat(dir_fd, folded.c_str(), flags);
    if (fd < 0)
        *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : os2_error(errno);
    return fd;
}

// Opens a directory text ("C:\A\B\", "C:" or "") by the host's ordinary lookup,
// following links: the way the starting point and what lies above it are
// reached. Components other than "." and ".." are literal.
static int open_ordinary(const char *text, std::size_t length, USHORT *error)
{
    std::size_t at = 0;
    if (length >= 2 && text[1] == ':') {
        if (text[0] != 'C' && text[0] != 'c') {
            *error = ERROR_PATH_NOT_FOUND;
            return -1;
        }
        at = 2;
    }
    bool from_root = at < length && text[at] == '\\';
    int fd = open(from_root ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = os2_error(errno);
        return -1;
    }
    if (from_root)
        ++at;
    while (at < length) {
        const char *end = static_cast<const char *>(std::memchr(text + at, '\\', length - at));
        std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - text) : length;
        std::size_t n = stop - at;
        if (n == 0 || std::memchr(text + at, '/', n) != nullptr) {
            close(fd);
            *error = ERROR_PATH_NOT_FOUND;
            return -1;
        }
        int next = open_component(fd, nullptr, text + at, n, true, error);
        close(fd);
        if (next < 0)
            return -1;
        fd = next;
        at = stop + 1;
    }
    return fd;
}

static void close_levels_from(std::size_t first)
{
    while (levels.size() > first) {
        close(levels.back().fd);
        levels.pop_back();
    }
    if (listing.open && listing.level >= levels.size())
        listing.open = false;
}

// The deepest level whose text begins text, or -1.
static long deepest_prefix_level(const char *text, std::size_t length)
{
    for (std::size_t i = levels.size(); i-- > 0;) {
        const std::string &t = levels[i].text;
        if (t.size() <= length && std::memcmp(t.data(), text, t.size()) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

static void push_level(int fd, const char *text, std::size_t length)
{
    Level level;
    level.fd = fd;
    level.text.assign(text, length);
    levels.push_back(std::move(level));
}

// Makes the directory of text[0, length) the deepest level, walking down from
// the deepest level that begins it, or, when none does, opening it by ordinary
// lookup as a new starting directory.
static USHORT enter_directory(const char *text, std::size_t length, std::size_t *index)
{
    long from = deepest_prefix_level(text, length);
    if (from < 0) {
        close_levels_from(0);
        USHORT error = NO_ERROR;
        int fd = open_ordinary(text, length, &error);
        if (fd < 0)
            return error;
        push_level(fd, text, length);
        *index = 0;
        return NO_ERROR;
    }
    close_levels_from(static_cast<std::size_t>(from) + 1);
    std::size_t at = levels.back().text.size();
    while (at < length) {
        const char *end = static_cast<const char *>(std::memchr(text + at, '\\', length - at));
        std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - text) : length;
        if (!plain_component(text + at, stop - at))
            return ERROR_PATH_NOT_FOUND;
        USHORT error = NO_ERROR;
        Level &parent = levels.back();
        int fd = open_component(parent.fd, &parent, text + at, stop - at, false, &error);
        if (fd < 0)
            return error;
        push_level(fd, text, stop + 1 < length ? stop + 1 : length);
        at = stop + 1;
    }
    *index = levels.size() - 1;
    return NO_ERROR;
}

// Opens the directory of text[0, length) for one operation, leaving the levels
// as they are: a level when one has exactly that text, a walk without links
// from the deepest level that begins it, else an ordinary lookup.
static USHORT open_directory(const char *text, std::size_t length, DirRef *dir)
{
    long from = deepest_prefix_level(text, length);
    if (from < 0) {
        USHORT error = NO_ERROR;
        dir->fd = open_ordinary(text, length, &error);
        return dir->fd < 0 ? error : NO_ERROR;
    }
    Level &base = levels[static_cast<std::size_t>(from)];
    std::size_t at = base.text.size();
    if (at == length) {
        dir->fd = base.fd;
        dir->level = &base;
        return NO_ERROR;
    }
    int fd = base.fd;
    const Level *cached = &base;
    while (at < length) {
        const char *end = static_cast<const char *>(std::memchr(text + at, '\\', length - at));
        std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - text) : length;
        USHORT error = ERROR_PATH_NOT_FOUND;
        int next = plain_component(text + at, stop - at)
                       ? open_component(fd, cached, text + at, stop - at, false, &error)
                       : -1;
        if (fd != base.fd)
            close(fd);
        if (next < 0)
            return error;
        fd = next;
        cached = nullptr;
        at = stop + 1;
    }
    dir->fd = fd;
    return NO_ERROR;
}

static void close_directory(const DirRef &dir)
{
    if (dir.level == nullptr && dir.fd >= 0)
        close(dir.fd);
}

// Where a path text's directory part ends: after its last backslash, or after
// the drive's colon, or at 0.
static std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '\\');
    if (slash != nullptr)
        return static_cast<std::size_t>(slash - path) + 1;
    return path[0] != '\0' && path[1] == ':' ? 2 : 0;
}

// Calls act(fd, name) for the entry that path names literally: the exact name
// first, then, when there is no such entry, the one that equals it with letter
// case ignored. On success the kept listing of its directory drops the entry.
template <typename Act> static USHORT on_named_entry(const char *path, Act act, std::string *used_name)
{
    std::size_t dir_length = directory_length(path);
    const char *name = path + dir_length;
    std::size_t length = std::strlen(name);
    if (length > NAME_MAX_LEN)
        return ERROR_FILENAME_EXCED_RANGE;
    if (length == 0 || !plain_component(name, length))
        return ERROR_FILE_NOT_FOUND;
    DirRef dir;
    USHORT error = open_directory(path, dir_length, &dir);
    if (error != NO_ERROR)
        return error;
    used_name->assign(name, length);
    int failure = act(dir.fd, used_name->c_str()) == 0 ? 0 : errno;
    if (failure == ENOENT && find_folded_in(dir.fd, dir.level, name, length, used_name))
        failure = act(dir.fd, used_name->c_str()) == 0 ? 0 : errno;
    error = failure == 0 ? NO_ERROR : os2_error(failure);
    if (failure == 0 && dir.level != nullptr && dir.level->loaded) {
        Level &level = *dir.level;
        std::size_t i = listing.open && levels.data() + listing.level == &level &&
                                listing.current < level.entries.size() &&
                                same_text(entry_name(level, level.entries[listing.current]),
                                          level.entries[listing.current].name_length, used_name->data(),
                                          used_name->size())
                            ? listing.current
                            : find_exact(level, used_name->data(), used_name->size());
        if (i < level.entries.size() && !level.entries[i].gone) {
            level.entries[i].gone = true;
            ++level.gone;
        }
        level.changed_by_us = true;
    }
    close_directory(dir);
    return error;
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
        return ERROR_PATH_NOT_FOUND;
    char cwd[PATH_TEXT_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/')
        return os2_error(errno);
    // A directory whose name holds a backslash cannot be written as a path
    // text: it would name another directory.
    if (std::strchr(cwd, '\\') != nullptr)
        return ERROR_PATH_NOT_FOUND;
    std::size_t n = std::strlen(cwd + 1);
    if (n + 1 > *length)
        return ERROR_FILENAME_EXCED_RANGE;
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
        return ERROR_FILENAME_EXCED_RANGE;
    DirRef dir;
    USHORT error = open_directory(path, dir_length, &dir);
    if (error != NO_ERROR)
        return error;
    struct stat st;
    int failure = ENOENT;
    std::string used(name, length);
    if (length == 0) {
        failure = fstat(dir.fd, &st) == 0 ? 0 : errno; // the text names the directory itself
    } else if (std::memchr(name, '/', length) == nullptr) {
        failure = fstatat(dir.fd, used.c_str(), &st, 0) == 0 ? 0 : errno;
        if (failure == ENOENT && find_folded_in(dir.fd, dir.level, name, length, &used))
            failure = fstatat(dir.fd, used.c_str(), &st, 0) == 0 ? 0 : errno;
    }
    error = failure == 0 ? NO_ERROR : os2_error(failure);
    close_directory(dir);
    if (error != NO_ERROR)
        return error;
    USHORT attr = S_ISDIR(st.st_mode) ? FILE_DIRECTORY : 0;
    if (used[0] == '.')
        attr |= FILE_HIDDEN;
    if ((st.st_mode & S_IWUSR) == 0)
        attr |= FILE_READONLY;
    *attributes = attr;
    return NO_ERROR;
}

// Brings a level's kept listing up to date: read on the first visit, read again
// when somebody else changed the directory, compacted once more of it is gone
// than left.
static USHORT refresh_listing(Level &level)
{
    struct stat st;
    if (fstat(level.fd, &st) != 0)
        return os2_error(errno);
    bool same_time = st.st_mtim.tv_sec == level.mtime.tv_sec && st.st_mtim.tv_nsec == level.mtime.tv_nsec;
    bool read = !level.loaded || (!level.changed_by_us && !same_time);
    level.mtime = st.st_mtim;
    level.changed_by_us = false;
    if (read) {
        if (level.loaded && lseek(level.fd, 0, SEEK_SET) != 0)
            return os2_error(errno);
        level.loaded = false;
        USHORT error = read_entries(level.fd, level, true);
        if (error != NO_ERROR)
            return error;
        level.loaded = true;
    } else if (level.gone > level.entries.size() / 2) {
        std::erase_if(level.entries, [](const Entry &e) { return e.gone; });
        level.gone = 0;
    }
    return NO_ERROR;
}

static bool every_name(const std::string &pattern)
{
    return pattern == "*.*" || (!pattern.empty() && pattern.find_first_not_of('*') == std::string::npos);
}

// Moves the listing to its next entry that the pattern and the mask admit.
static USHORT next_match(FILEFINDBUF *record, USHORT *count)
{
    *count = 0;
    if (!listing.open || listing.level >= levels.size())
        return ERROR_NO_MORE_FILES;
    Level &level = levels[listing.level];
    bool files_only = (listing.mask & FILE_DIRECTORY) == 0;
    for (std::size_t i = listing.next; i < level.entries.size(); ++i) {
        Entry &e = level.entries[i];
        if (e.gone)
            continue;
        // The kind and the hidden bit were taken when the listing was read,
        // so a resume skipping entries costs no more than this test.
        if ((e.attr & ~listing.mask) != 0)
            continue;
        const char *name = entry_name(level, e);
        USHORT attr = e.attr;
        if (!listing.every_name && !name_matches(listing.pattern.c_str(), name, e.name_length))
            continue;
        std::uint64_t size = 0;
        if (files_only) {
            // The size is needed only for what the search hands over to be
            // deleted; the same call catches an entry that became a directory.
            struct stat st;
            if (fstatat(level.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
                continue;
            size = static_cast<std::uint64_t>(st.st_size);
            if ((st.st_mode & S_IWUSR) == 0)
                attr |= FILE_READONLY;
        }
        listing.current = i;
        listing.next = i + 1;
        record->cbFile = size;
        record->attrFile = attr;
        record->cchName = static_cast<std::uint8_t>(e.name_length);
        std::memcpy(record->achName, name, e.name_length + 1u);
        *count = 1;
        return NO_ERROR;
    }
    listing.next = level.entries.size();
    return ERROR_NO_MORE_FILES;
}

USHORT DosFindFirst(const char *pattern, HDIR *handle, USHORT attribute_mask, FILEFINDBUF *record,
                    USHORT record_length, USHORT *count, ULONG)
{
    listing.open = false;
    if (*handle != HDIR_SYSTEM || record_length < sizeof(FILEFINDBUF) || *count < 1) {
        *count = 0;
        return ERROR_GEN_FAILURE;
    }
    *count = 0;
    std::size_t dir_length = directory_length(pattern);
    std::size_t index = 0;
    USHORT error = enter_directory(pattern, dir_length, &index);
    if (error == NO_ERROR)
        error = refresh_listing(levels[index]);
    if (error != NO_ERROR) {
        if (!is_absence(error))
            note_passed_over();
        return error;
    }
    listing.open = true;
    listing.level = index;
    listing.next = 0;
    listing.current = levels[index].entries.size();
    listing.pattern.assign(pattern + dir_length);
    listing.every_name = every_name(listing.pattern);
    listing.mask = attribute_mask;
    return next_match(record, count);
}

USHORT DosFindNext(HDIR handle, FILEFINDBUF *record, USHORT record_length, USHORT *count)
{
    if (handle != HDIR_SYSTEM || record_length < sizeof(FILEFINDBUF)) {
        *count = 0;
        return ERROR_GEN_FAILURE;
    }
    return next_match(record, count);
}

USHORT DosFindClose(HDIR)
{
    listing.open = false;
    return NO_ERROR;
}

USHORT DosDelete(const char *path, ULONG)
{
    std::string used;
    return on_named_entry(
        path, [](int fd, const char *name) { return unlinkat(fd, name, 0); }, &used);
}

USHORT DosRmDir(const char *path, ULONG)
{
    std::string used;
    USHORT error = on_named_entry(
        path, [](int fd, const char *name) { return unlinkat(fd, name, AT_REMOVEDIR); }, &used);
    if (error != NO_ERROR)
        return error;
    // The removed directory may still be held open as a level: drop it and
    // everything below it.
    std::size_t dir_length = directory_length(path);
    std::string removed(path, dir_length);
    removed += used;
    removed += '\\';
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i].text.compare(0, removed.size(), removed) == 0) {
            close_levels_from(i);
            break;
        }
    }
    return NO_ERROR;
}
