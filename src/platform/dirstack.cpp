#include "platform/dirstack.h"

#include "platform/dirents.h"
#include "platform/failures.h"
#include "platform/mounts.h"
#include "platform/names.h"
#include "platform/search.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

char dirent_buffer[1 << 16];

namespace
{

// Levels past `count` are kept for reuse, with their listings' storage.
std::vector<std::unique_ptr<Level>> levels;
std::size_t count;
std::uint64_t next_serial = 1;
std::string text; // the deepest level's directory text
std::string host; // the deepest level's host path

// The last level closed that had been listed: whether all it held but "."
// and ".." was gone by then.
std::string closed_text;
bool closed_empty;

} // namespace

void append_host(std::string *path, const char *name, std::size_t length)
{
    if (path->empty() || path->back() != '/')
        *path += '/';
    path->append(name, length);
}

std::size_t level_count()
{
    return count;
}

Level &level_at(std::size_t i)
{
    return *levels[i];
}

std::string level_host_path(const Level &level)
{
    return host.substr(0, level.host_length);
}

std::string entry_host_path(const Level &level, const char *name, std::size_t length)
{
    std::string path = level_host_path(level);
    append_host(&path, name, length);
    return path;
}

bool plain_component(const char *name, std::size_t length)
{
    if (length == 0 || length > NAME_MAX_LEN)
        return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    return std::memchr(name, '/', length) == nullptr;
}

// Calls step(name, length) for each component of text[at, end), the parts
// between backslashes (a trailing one ends the last part), and returns the
// first code a step returns other than 0.
template <typename Step>
static USHORT walk_components(const char *text, std::size_t at, std::size_t end, Step step)
{
    while (at < end) {
        const char *stop = static_cast<const char *>(std::memchr(text + at, '\\', end - at));
        std::size_t length = (stop != nullptr ? static_cast<std::size_t>(stop - text) : end) - at;
        USHORT error = step(text + at, length);
        if (error != NO_ERROR)
            return error;
        at += length + 1;
    }
    return NO_ERROR;
}

// Whether nothing but "." and ".." is left of the listing (a root lists
// neither).
static bool holds_only_dots(const KeptListing &listing)
{
    std::size_t live = listing.live();
    if (live != 2)
        return live == 0;
    ListingCursor cursor;
    return listing.find(".", 1, &cursor) && listing.find("..", 2, &cursor);
}

// The spellings the user typed for the components of the path argument.
static std::vector<std::string> typed_spellings;

void spelling_hint(const char *typed)
{
    typed_spellings.clear();
    std::string part;
    for (const char *c = typed;; ++c) {
        if (*c == '\\' || *c == '/' || *c == '\0') {
            if (!part.empty())
                typed_spellings.push_back(part);
            part.clear();
            if (*c == '\0')
                break;
        } else {
            part += *c;
        }
    }
}

enum class Folded { one, none, unreadable };

// Looks through the directory (its kept listing when it has one) for the one
// entry whose name equals name with ASCII case ignored; an entry with exactly
// that name, or more than one, make it none.
static Folded find_folded(int dir_fd, const Level *level, const char *name, std::size_t length,
                          std::string *found)
{
    int matches = 0;
    bool exact = false;
    auto consider = [&](const char *entry, std::size_t entry_length) {
        if (entry_length == length && std::memcmp(entry, name, length) == 0)
            exact = true;
        else if (same_name_folded(entry, entry_length, name, length) && ++matches == 1)
            found->assign(entry, entry_length);
    };
    if (level != nullptr && level->loaded) {
        ListingCursor cursor;
        for (bool more = level->listing.first(&cursor); more; more = level->listing.next(&cursor))
            consider(cursor.name, cursor.length);
    } else {
        Descriptor fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid() || read_dirents(fd.get(), [&](const char *entry, std::size_t entry_length,
                                                      unsigned char) { consider(entry, entry_length); }) != 0)
            return Folded::unreadable;
    }
    return !exact && matches == 1 ? Folded::one : Folded::none;
}

bool find_other_spelling(int dir_fd, const Level *level, const char *name, std::size_t length,
                         std::string *used)
{
    Folded folded = find_folded(dir_fd, level, name, length, used);
    if (folded == Folded::one)
        return true;
    if (folded == Folded::unreadable) {
        // The directory may be searched but not read: only a name given in
        // full can be found there, and the user's own spelling is the one.
        for (const std::string &typed : typed_spellings) {
            if (!same_name_folded(typed.data(), typed.size(), name, length) ||
                (typed.size() == length && std::memcmp(typed.data(), name, length) == 0))
                continue;
            struct stat st;
            if (fstatat(dir_fd, typed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                *used = typed;
                return true;
            }
        }
    }
    errno = ENOENT;
    return false;
}

bool find_name(int dir_fd, const Level *level, const char *name, std::size_t length, std::string *used)
{
    used->assign(name, length);
    ListingCursor cursor;
    if (level != nullptr && level->loaded && level->listing.find(name, length, &cursor))
        return true;
    struct stat st;
    if (fstatat(dir_fd, used->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    return find_other_spelling(dir_fd, level, name, length, used);
}

// Opens the entry name[0, length) of the directory open on dir_fd as a
// directory with these flags, by its exact name or else by the one name that
// equals it with letter case ignored. Stores the name used; returns -1 with
// errno set on failure.
static int open_named(int dir_fd, const Level *level, const char *name, std::size_t length, int flags,
                      std::string *used)
{
    used->assign(name, length);
    int fd = openat(dir_fd, used->c_str(), flags | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    if (!find_other_spelling(dir_fd, level, name, length, used))
        return -1;
    return openat(dir_fd, used->c_str(), flags | O_DIRECTORY | O_CLOEXEC);
}

// Opens a directory text ("C:\A\B\", "C:\", "C:" or "") by the host's
// ordinary lookup: links are followed, "." and ".." step as usual, and the
// directories on the way are opened for searching only, so that they need
// not be readable. The directory itself is opened for reading.
static USHORT open_ordinary(const char *text, std::size_t length, Descriptor *out, std::string *host_out)
{
    std::size_t at = 0;
    if (length >= 2 && text[1] == ':') {
        // The host's whole tree is drive C; no other letter names a drive.
        if (text[0] != 'C' && text[0] != 'c')
            return os2_failure(ERROR_PATH_NOT_FOUND, ENODEV);
        at = 2;
    }
    bool from_root = at < length && text[at] == '\\';
    if (from_root)
        ++at;
    host_out->assign(1, from_root ? '/' : '.');
    Descriptor fd(open(from_root ? "/" : ".", (at == length ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return os2_error(errno);
    std::string used;
    USHORT error = walk_components(text, at, length, [&](const char *name, std::size_t n) -> USHORT {
        if (n == 0 || std::memchr(name, '/', n) != nullptr)
            return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
        if (n > NAME_MAX_LEN)
            return os2_error(ENAMETOOLONG);
        bool last = name + n + 1 >= text + length;
        int next = open_named(fd.get(), nullptr, name, n, last ? O_RDONLY : O_PATH, &used);
        if (next < 0)
            return os2_error(errno);
        fd.reset(next);
        append_host(host_out, used.data(), used.size());
        return NO_ERROR;
    });
    if (error == NO_ERROR)
        *out = std::move(fd);
    return error;
}

static void close_levels_from(std::size_t first)
{
    while (count > first) {
        Level &level = *levels[--count];
        // Only a dry run asks afterwards whether a directory was left empty.
        if (level.loaded && platform_options.dry_run) {
            closed_text.assign(text, 0, level.text_length);
            closed_empty = holds_only_dots(level.listing);
        }
        level.fd.reset();
        level.listing.clear();
        level.loaded = false;
        level.mark.valid = false;
    }
    text.resize(count > 0 ? levels[count - 1]->text_length : 0);
    host.resize(count > 0 ? levels[count - 1]->host_length : 0);
}

// Adds a level for the directory open on fd below the deepest one, its text
// extended by text_part and its host path by host_part.
static void push_level(Descriptor fd, const char *text_part, std::size_t text_part_length,
                       const char *host_part, std::size_t host_part_length, bool host_is_whole)
{
    if (count == levels.size())
        levels.push_back(std::make_unique<Level>());
    Level &level = *levels[count++];
    level.serial = next_serial++;
    level.fd = std::move(fd);
    level.loaded = false;
    level.timed = false;
    level.changed_by_us = false;
    level.generation = 0;
    level.mark.valid = false;
    text.append(text_part, text_part_length);
    if (host_is_whole)
        host.assign(host_part, host_part_length);
    else
        append_host(&host, host_part, host_part_length);
    level.text_length = text.size();
    level.host_length = host.size();
}

// The deepest level whose text begins text[0, length), or -1.
static long deepest_prefix_level(const char *t, std::size_t length)
{
    // Nearly always the text is the deepest level's, or lies below it.
    if (count > 0 && text.size() > 0 && text.size() <= length &&
        std::memcmp(text.data(), t, text.size()) == 0)
        return static_cast<long>(count - 1);
    std::size_t common = 0;
    std::size_t limit = std::min(length, text.size());
    while (common < limit && text[common] == t[common])
        ++common;
    // An empty text (a start relative to the current directory) begins only
    // another empty text.
    for (std::size_t i = count; i-- > 0;)
        if (levels[i]->text_length <= common && (levels[i]->text_length > 0 || length == 0))
            return static_cast<long>(i);
    return -1;
}

USHORT enter_directory(const char *t, std::size_t length, std::size_t *index)
{
    long from = deepest_prefix_level(t, length);
    if (from < 0) {
        close_levels_from(0);
        Descriptor fd;
        std::string start_host;
        USHORT error = open_ordinary(t, length, &fd, &start_host);
        if (error != NO_ERROR)
            return error;
        push_level(std::move(fd), t, length, start_host.data(), start_host.size(), true);
        *index = 0;
        return NO_ERROR;
    }
    close_levels_from(static_cast<std::size_t>(from) + 1);
    std::string used;
    USHORT error = walk_components(t, text.size(), length, [&](const char *name, std::size_t n) -> USHORT {
        if (!plain_component(name, n))
            return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
        Level &parent = *levels[count - 1];
        // Under --one-file-system a mount point is not entered: its search
        // finds nothing, and nothing is said.
        if (on_other_file_system(parent.fd.get(), name, n))
            return ERROR_NO_MORE_FILES;
        int fd = open_named(parent.fd.get(), &parent, name, n, O_RDONLY | O_NOFOLLOW, &used);
        if (fd < 0) {
            std::string child = host;
            append_host(&child, used.data(), used.size());
            return attempt_failed(Attempt::enter, child, errno);
        }
        std::size_t part = std::min<std::size_t>(n + 1, length - static_cast<std::size_t>(name - t));
        push_level(Descriptor(fd), name, part, used.data(), used.size(), false);
        return NO_ERROR;
    });
    if (error != NO_ERROR)
        return error;
    *index = count - 1;
    return NO_ERROR;
}

USHORT open_directory(const char *t, std::size_t length, DirRef *dir)
{
    long from = deepest_prefix_level(t, length);
    if (from < 0) {
        USHORT error = open_ordinary(t, length, &dir->owned, &dir->host);
        dir->fd = dir->owned.get();
        return error;
    }
    Level &base = *levels[static_cast<std::size_t>(from)];
    dir->level = &base;
    dir->fd = base.fd.get();
    if (base.text_length == length)
        return NO_ERROR;
    dir->level = nullptr;
    dir->host = level_host_path(base);
    const Level *listed = &base;
    std::string used;
    USHORT error =
        walk_components(t, base.text_length, length, [&](const char *name, std::size_t n) -> USHORT {
            if (!plain_component(name, n))
                return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
            int fd = open_named(dir->fd, listed, name, n, O_RDONLY | O_NOFOLLOW, &used);
            if (fd < 0)
                return os2_error(errno);
            dir->owned.reset(fd);
            dir->fd = fd;
            listed = nullptr;
            append_host(&dir->host, used.data(), used.size());
            return NO_ERROR;
        });
    return error;
}

void forget_directory(const char *dir_text, std::size_t dir_length, const char *name, std::size_t name_length)
{
    std::size_t length = dir_length + name_length + 1;
    if (text.size() < length || std::memcmp(text.data(), dir_text, dir_length) != 0 ||
        std::memcmp(text.data() + dir_length, name, name_length) != 0 || text[length - 1] != '\\')
        return;
    for (std::size_t i = 0; i < count; ++i)
        if (levels[i]->text_length == length) {
            close_levels_from(i);
            return;
        }
}

std::string host_path_of(const char *t, std::size_t length)
{
    long from = deepest_prefix_level(t, length);
    std::string path;
    std::size_t at = 0;
    if (from >= 0) {
        const Level &level = *levels[static_cast<std::size_t>(from)];
        path = level_host_path(level);
        at = level.text_length;
    } else {
        if (length >= 2 && t[1] == ':')
            at = 2;
        if (at < length && t[at] == '\\') {
            path.assign(1, '/');
            ++at;
        }
    }
    walk_components(t, at, length, [&](const char *name, std::size_t n) -> USHORT {
        append_host(&path, name, n);
        return NO_ERROR;
    });
    return path;
}

bool directory_left_empty(const char *dir_text, std::size_t length)
{
    for (std::size_t i = 0; i < count; ++i) {
        const Level &level = *levels[i];
        if (level.text_length == length && std::memcmp(text.data(), dir_text, length) == 0)
            return level.loaded && holds_only_dots(level.listing);
    }
    return closed_text.size() == length && std::memcmp(closed_text.data(), dir_text, length) == 0 &&
           closed_empty;
}
