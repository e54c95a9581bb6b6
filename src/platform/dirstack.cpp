#include "platform/dirstack.h"
#include "platform/host.h"

#include "platform/dirents.h"
#include "platform/failures.h"
#include "platform/mounts.h"
#include "platform/names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace
{

// Levels past `count` are kept for reuse, with their listings' storage.
std::vector<std::unique_ptr<Level>> levels;
std::size_t count;
std::uint64_t next_serial = 1;
std::string text; // the deepest level's directory text
std::string host; // the deepest level's host path

StartRecord start;

// The full search path in the letter case the user typed it.
std::string typed_path;

// The directories this run has entered, by device and inode: one reached
// again through another path (a bind mount inside the tree) is not swept
// twice.
struct DirectoryId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirectoryId &other) const
    {
        return dev == other.dev && ino == other.ino;
    }
};
struct DirectoryIdHash {
    std::size_t operator()(const DirectoryId &id) const
    {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(id.dev));
    }
};
std::unordered_set<DirectoryId, DirectoryIdHash> entered;

// Links followed on the way to a start, at most, as the kernel allows.
constexpr unsigned LINKS_MAX = 40;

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

const StartRecord &start_record()
{
    return start;
}

const Level *start_level()
{
    if (!start.valid || count == 0 || levels[0]->serial != start.serial)
        return nullptr;
    return levels[0].get();
}

bool plain_component(const char *name, std::size_t length)
{
    if (length == 0 || length > NAME_MAX_LEN)
        return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    return std::memchr(name, '/', length) == nullptr;
}

// Calls step(name, length, at) for each component of text[at, end), the
// parts between backslashes (a trailing one ends the last part), with the
// offset of each, and returns the first code a step returns other than 0.
template <typename Step>
static USHORT walk_components(const char *text, std::size_t at, std::size_t end, Step step)
{
    while (at < end) {
        const char *stop = static_cast<const char *>(std::memchr(text + at, '\\', end - at));
        std::size_t length = (stop != nullptr ? static_cast<std::size_t>(stop - text) : end) - at;
        USHORT error = step(text + at, length, at);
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

bool level_left_empty(const Level &level)
{
    return level.loaded && level.unlisted == 0 && holds_only_dots(level.listing);
}

void typed_spelling(const char *typed)
{
    typed_path = typed != nullptr ? typed : "";
}

const char *typed_component(const char *t, std::size_t at, std::size_t length)
{
    if (typed_path.size() < at + length || !same_name_folded(typed_path.data(), at + length, t, at + length))
        return nullptr;
    return typed_path.data() + at;
}

// The one entry of the directory, other than a link, whose name equals name
// with ASCII case ignored; ENOENT when there is none or more than one, or the
// directory cannot be read to look.
static int find_folded(int dir_fd, const char *name, std::size_t length, std::string *found)
{
    Descriptor fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return ENOENT;
    int matches = 0;
    int failure =
        read_dirents(fd.get(), [&](const char *entry, std::size_t entry_length, unsigned char type) {
            if (!same_name_folded(entry, entry_length, name, length))
                return;
            if (type == DT_UNKNOWN) {
                struct stat st;
                std::string e(entry, entry_length);
                if (fstatat(fd.get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
                    return;
            } else if (type == DT_LNK) {
                return;
            }
            if (++matches == 1)
                found->assign(entry, entry_length);
        });
    return failure == 0 && matches == 1 ? 0 : ENOENT;
}

int look_up_literal(int dir_fd, const char *name, std::size_t length, const char *typed, struct stat *st,
                    std::string *used)
{
    // As typed, then as the text spells it.
    for (const char *spelling : {typed, name}) {
        if (spelling == nullptr ||
            (spelling == name && typed != nullptr && std::memcmp(typed, name, length) == 0))
            continue;
        used->assign(spelling, length);
        if (fstatat(dir_fd, used->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
    }
    if (find_folded(dir_fd, name, length, used) != 0)
        return ENOENT;
    return fstatat(dir_fd, used->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The host path of a directory reached by names from the root.
static std::string host_of(const std::vector<std::string> &names)
{
    std::string path = "/";
    for (const std::string &name : names)
        append_host(&path, name.data(), name.size());
    return path;
}

// Whether a link may be followed on the way to a start: one that lies in a
// sticky directory others may write is followed only when it belongs to the
// user or to that directory's owner (the rule of fs.protected_symlinks,
// applied here whatever the machine's setting).
static bool may_follow(int dir_fd, const struct stat &link)
{
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0)
        return false;
    if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0)
        return true;
    return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

namespace
{

// Where reaching a directory text from the root led.
struct Reached {
    Descriptor fd;                  // the directory, searchable only (O_PATH)
    std::vector<std::string> names; // its real path from the root
    // The directory the last name was found in, when the path ended with a
    // name rather than with "..": the start is removed through it.
    Descriptor parent;
    bool by_name = false;
};

// One step still to take on the way: a component of the text (at its
// offset, text_length bytes there), or of a link's target (at npos), by the
// host name it stands for.
struct Step {
    std::string name;
    std::size_t text_at;
    std::size_t text_length = 0;
};

} // namespace

// Splits a link's target into steps, pushed so that the first is taken next.
static void push_target(std::vector<Step> *steps, const std::string &target)
{
    std::vector<Step> parts;
    for (std::size_t at = 0; at <= target.size();) {
        std::size_t slash = target.find('/', at);
        if (slash == std::string::npos)
            slash = target.size();
        if (slash > at)
            parts.push_back({target.substr(at, slash - at), std::string::npos});
        at = slash + 1;
    }
    for (std::size_t i = parts.size(); i-- > 0;)
        steps->push_back(std::move(parts[i]));
}

namespace
{

// Where a walk from the root (or from the current directory) stands: the
// directory it reached so far and its real path, the directory it found the
// last name in, and the links it followed.
struct Walk {
    const char *text;
    bool guard; // links planted by another user end it (see may_follow)
    Reached at;
    unsigned links = 0;
};

} // namespace

// Starts a walk where a directory text begins: at the root for a text with
// one ("C:\", "\"), else at the current directory, whose real path it takes
// from the system. Sets *at past the drive and the root. No other drive
// than C exists.
static USHORT begin_walk(const char *t, std::size_t length, std::size_t *at, Reached *start)
{
    *at = 0;
    if (length >= 2 && t[1] == ':') {
        // The host's whole tree is drive C; no other letter names a drive.
        if (t[0] != 'C' && t[0] != 'c')
            return os2_failure(ERROR_PATH_NOT_FOUND, ENODEV);
        *at = 2;
    }
    bool from_root = *at < length && t[*at] == '\\';
    if (from_root)
        ++*at;
    start->fd.reset(open(from_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start->fd.valid())
        return os2_error(errno);
    if (from_root)
        return NO_ERROR;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/')
        return os2_error(errno != 0 ? errno : ENOENT);
    for (const char *c = cwd + 1; *c != '\0';) {
        const char *slash = std::strchr(c, '/');
        std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - c) : std::strlen(c);
        start->names.emplace_back(c, n);
        c += n + (slash != nullptr ? 1 : 0);
    }
    return NO_ERROR;
}

// The steps a directory text names from *at on, pushed so that the first is
// taken next: each component by the host name it stands for.
static USHORT text_steps(const char *t, std::size_t at, std::size_t length, std::vector<Step> *steps)
{
    USHORT error =
        walk_components(t, at, length, [&](const char *name, std::size_t n, std::size_t offset) -> USHORT {
            HostName host(name, n);
            if (host.size() == 0 || std::memchr(host.data(), '/', host.size()) != nullptr)
                return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
            if (host.size() > NAME_MAX_LEN)
                return os2_error(ENAMETOOLONG);
            steps->push_back({host.str(), offset, n});
            return NO_ERROR;
        });
    std::reverse(steps->begin(), steps->end());
    return error;
}

// Goes up to the parent of where the walk stands, as the kernel takes "..".
static USHORT step_up(Walk *walk)
{
    int up = openat(walk->at.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0)
        return os2_error(errno);
    walk->at.fd.reset(up);
    if (!walk->at.names.empty())
        walk->at.names.pop_back();
    walk->at.by_name = false;
    return NO_ERROR;
}

// Looks a step's name up where the walk stands: a component of the text by
// the lookup order of the header, one of a link's target as it is. Stores
// the entry's own status and the name it was found by.
static int look_up_step(const Walk &walk, const Step &step, struct stat *st, std::string *used)
{
    if (step.text_at == std::string::npos) {
        *used = step.name;
        return fstatat(walk.at.fd.get(), used->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    // The typed spelling differs from the text in letter case alone, so its
    // host name is as long.
    const char *typed = typed_component(walk.text, step.text_at, step.text_length);
    std::string typed_host = typed != nullptr ? HostName(typed, step.text_length).str() : "";
    return look_up_literal(walk.at.fd.get(), step.name.data(), step.name.size(),
                           typed != nullptr ? typed_host.c_str() : nullptr, st, used);
}

// Follows the link found by the name used where the walk stands: its
// target's steps are taken next, from the root for an absolute one. A link
// that another user planted (with guard) ends the walk with a refusal.
static USHORT follow_link(Walk *walk, const std::string &used, const struct stat &st,
                          std::vector<Step> *steps)
{
    if (walk->guard && !may_follow(walk->at.fd.get(), st)) {
        std::string link = host_of(walk->at.names);
        append_host(&link, used.data(), used.size());
        std::string quoted;
        append_quoted(&quoted, link.c_str());
        return os2_refusal(ERROR_ACCESS_DENIED,
                           "not following " + quoted +
                               ", a link that another user owns in a directory others may write");
    }
    if (++walk->links > LINKS_MAX)
        return os2_error(ELOOP);
    char target[PATH_MAX];
    ssize_t n = readlinkat(walk->at.fd.get(), used.c_str(), target, sizeof target);
    if (n < 0)
        return os2_error(errno);
    if (static_cast<std::size_t>(n) == sizeof target)
        return os2_error(ENAMETOOLONG);
    std::string to(target, static_cast<std::size_t>(n));
    if (!to.empty() && to[0] == '/') {
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            return os2_error(errno);
        walk->at.fd.reset(root);
        walk->at.names.clear();
    }
    push_target(steps, to);
    walk->at.by_name = false;
    return NO_ERROR;
}

// Goes down into the directory found by the name used, without following a
// link: one put in its place meanwhile fails here.
static USHORT step_down(Walk *walk, std::string used, const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return os2_error(ENOTDIR);
    int next = openat(walk->at.fd.get(), used.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
        return os2_error(errno);
    walk->at.parent = std::move(walk->at.fd);
    walk->at.fd.reset(next);
    walk->at.names.push_back(std::move(used));
    walk->at.by_name = true;
    return NO_ERROR;
}

// Takes the walk's next step: "." stays, ".." goes up, a link is followed,
// a directory entered.
static USHORT take_step(Walk *walk, std::vector<Step> *steps)
{
    Step step = std::move(steps->back());
    steps->pop_back();
    if (step.name == ".")
        return NO_ERROR;
    if (step.name == "..")
        return step_up(walk);
    struct stat st;
    std::string used;
    if (int failure = look_up_step(*walk, step, &st, &used); failure != 0)
        return os2_error(failure);
    if (S_ISLNK(st.st_mode))
        return follow_link(walk, used, st, steps);
    return step_down(walk, std::move(used), st);
}

// Reaches the directory that a directory text ("C:\A\B\", "C:\", "C:" or
// "") names, from the root (or, for a text without a root, from the current
// directory), by the lookup order of the header, links followed by the layer
// itself, "." and ".." as the kernel takes them. With guard, a link planted
// by another user (see may_follow) ends the walk with a refusal.
static USHORT reach(const char *t, std::size_t length, bool guard, Reached *out)
{
    Walk walk{t, guard, {}};
    std::size_t at = 0;
    USHORT error = begin_walk(t, length, &at, &walk.at);
    std::vector<Step> steps;
    if (error == NO_ERROR)
        error = text_steps(t, at, length, &steps);
    while (error == NO_ERROR && !steps.empty())
        error = take_step(&walk, &steps);
    if (error == NO_ERROR)
        *out = std::move(walk.at);
    return error;
}

// Opens the directory reached for reading, through the directory it was
// found in where there is one, and checks that it is the same directory.
static USHORT open_for_reading(const Reached &reached, Descriptor *out, struct stat *st)
{
    int fd = reached.by_name ? openat(reached.parent.get(), reached.names.back().c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : openat(reached.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return os2_error(errno);
    Descriptor opened(fd);
    struct stat path_st;
    if (fstat(opened.get(), st) != 0 || fstat(reached.fd.get(), &path_st) != 0)
        return os2_error(errno);
    if (st->st_dev != path_st.st_dev || st->st_ino != path_st.st_ino)
        return os2_error(ENOENT); // moved while it was reached
    *out = std::move(opened);
    return NO_ERROR;
}

// Hands a level that closes to the entry for it in its parent's listing:
// whether its own listing showed it left empty.
static void record_emptiness(std::size_t index)
{
    if (index == 0)
        return;
    Level &level = *levels[index];
    Level &parent = *levels[index - 1];
    if (!level.loaded || !parent.loaded)
        return;
    std::size_t length = level.text_length - parent.text_length;
    if (length > 0 && text[level.text_length - 1] == '\\')
        --length;
    HostName name(text.data() + parent.text_length, length);
    ListingCursor cursor;
    if (parent.listing.find(name.data(), name.size(), &cursor))
        parent.listing.mark(cursor, ENTRY_SWEPT | (level_left_empty(level) ? ENTRY_LEFT_EMPTY : 0));
}

static void close_levels_from(std::size_t first)
{
    while (count > first) {
        record_emptiness(count - 1);
        Level &level = *levels[--count];
        level_source().close(level.dir);
        level.listing.clear();
        level.loaded = false;
        level.mark.valid = false;
    }
    text.resize(count > 0 ? levels[count - 1]->text_length : 0);
    host.resize(count > 0 ? levels[count - 1]->host_length : 0);
}

// Adds a level for the directory (whose status is st) below the
// deepest one, its text extended by text_part and its host path by
// host_part, or set to it when host_is_whole.
static void push_level(SourceDir dir, const struct stat &st, const char *text_part,
                       std::size_t text_part_length, const char *host_part, std::size_t host_part_length,
                       bool host_is_whole)
{
    if (count == levels.size())
        levels.push_back(std::make_unique<Level>());
    Level &level = *levels[count++];
    level.serial = next_serial++;
    level.dir = std::move(dir);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.mtime = st.st_mtim;
    level.loaded = false;
    level.unlisted = 0;
    level.changed_by_us = false;
    level.resume_due = false;
    level.generation = 0;
    level.mark.valid = false;
    entered.insert({st.st_dev, st.st_ino});
    text.append(text_part, text_part_length);
    if (host_is_whole)
        host.assign(host_part, host_part_length);
    else
        append_host(&host, host_part, host_part_length);
    level.text_length = text.size();
    level.host_length = host.size();
}

// Marks a subdirectory the sweep leaves alone by design in its parent's
// listing: it stays, and holds what it holds.
static void mark_kept_out(Level &parent, const char *name, std::size_t length)
{
    ListingCursor cursor;
    if (parent.loaded && parent.listing.find(name, length, &cursor))
        parent.listing.mark(cursor, ENTRY_KEPT_OUT);
}

// Whether a directory below the start is left alone by design: one this run
// has entered already, by another path.
static bool kept_out(const struct stat &st)
{
    return entered.count({st.st_dev, st.st_ino}) != 0;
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

// The directory text of a directory reached by these names: "C:\" and each
// name as a path text carries it, followed by "\". False when a path text
// cannot carry a name.
static bool text_of(const std::vector<std::string> &names, std::string *out)
{
    *out = "C:\\";
    for (const std::string &name : names) {
        if (!text_carries(name.data(), name.size()))
            return false;
        char carried[NAME_MAX_LEN + 1];
        out->append(carried, carried_name(name.data(), name.size(), carried));
        *out += '\\';
    }
    return true;
}

// Opens a directory text as a new start, held as the only level, links
// planted by others refused. The level's text is the text given, or, with
// real_text, the directory's real text, which is stored there.
static USHORT push_start(const char *t, std::size_t length, Reached *reached, std::string *real_text)
{
    close_levels_from(0);
    entered.clear();
    start.valid = false;
    USHORT error = reach(t, length, true, reached);
    if (error != NO_ERROR)
        return error;
    std::string level_text(t, length);
    if (real_text != nullptr) {
        if (!text_of(reached->names, real_text)) {
            std::string quoted;
            append_quoted(&quoted, host_of(reached->names).c_str());
            return os2_refusal(ERROR_PATH_NOT_FOUND,
                               "its real path " + quoted + " holds a name that no path text can carry");
        }
        if (real_text->size() >= PATH_TEXT_MAX)
            return os2_error(ENAMETOOLONG);
        level_text = *real_text;
    }
    Descriptor fd;
    struct stat st;
    error = open_for_reading(*reached, &fd, &st);
    if (error != NO_ERROR)
        return error;
    std::string start_host = host_of(reached->names);
    push_level(SourceDir(SharedDescriptor(std::move(fd))), st, level_text.data(), level_text.size(),
               start_host.data(), start_host.size(), true);
    return NO_ERROR;
}

USHORT open_start_level(const char *t, std::size_t length, std::string *real_text)
{
    Reached reached;
    USHORT error = push_start(t, length, &reached, real_text);
    if (error != NO_ERROR)
        return error;
    const Level &level = *levels[0];
    start.text = *real_text;
    start.dev = level.dev;
    start.ino = level.ino;
    start.serial = level.serial;
    start.name.clear();
    start.parent.reset();
    if (!reached.names.empty()) {
        start.name = reached.names.back();
        start.parent = reached.by_name
                           ? std::move(reached.parent)
                           : Descriptor(openat(reached.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    start.valid = true;
    return NO_ERROR;
}

// Enters the subdirectory of the deepest level that the text component
// name_text[0, text_n) names, as a level below it whose text grows by part
// bytes (the component and its backslash, where the text has one). A mount
// point that one_file_system keeps out, and a directory entered before by
// another path, are not entered, and stay.
static USHORT enter_subdirectory(const char *name_text, std::size_t text_n, std::size_t part)
{
    HostName host(name_text, text_n);
    const char *name = host.data();
    std::size_t n = host.size();
    if (!plain_component(name, n))
        return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
    Level &parent = *levels[count - 1];
    // Under --one-file-system a mount point is not entered, and it stays: its
    // searches find nothing, and nothing is said.
    if (on_other_file_system(parent.dir.fd.get(), name, n)) {
        mark_kept_out(parent, name, n);
        return ERROR_NO_MORE_FILES;
    }
    SourceDir child;
    struct stat st;
    if (int failure = level_source().open_subdirectory(parent.dir, name, n, &child, &st); failure != 0)
        return attempt_failed(Attempt::enter, entry_host_path(parent, name, n), failure);
    if (kept_out(st)) {
        level_source().close(child);
        mark_kept_out(parent, name, n);
        return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
    }
    push_level(std::move(child), st, name_text, part, name, n, false);
    return NO_ERROR;
}

USHORT enter_directory(const char *t, std::size_t length, std::size_t *index)
{
    long from = deepest_prefix_level(t, length);
    if (from < 0) {
        Reached reached;
        USHORT error = push_start(t, length, &reached, nullptr);
        if (error != NO_ERROR)
            return error;
        *index = 0;
        return NO_ERROR;
    }
    close_levels_from(static_cast<std::size_t>(from) + 1);
    USHORT error = walk_components(
        t, text.size(), length, [&](const char *name_text, std::size_t text_n, std::size_t) -> USHORT {
            std::size_t part =
                std::min<std::size_t>(text_n + 1, length - static_cast<std::size_t>(name_text - t));
            return enter_subdirectory(name_text, text_n, part);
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
        Reached reached;
        USHORT error = reach(t, length, false, &reached);
        if (error != NO_ERROR)
            return error;
        dir->owned = SourceDir(SharedDescriptor(std::move(reached.fd)));
        dir->fd = dir->owned.fd.get();
        dir->host = host_of(reached.names);
        return NO_ERROR;
    }
    Level &base = *levels[static_cast<std::size_t>(from)];
    dir->level = &base;
    dir->fd = base.dir.fd.get();
    if (base.text_length == length)
        return NO_ERROR;
    dir->level = nullptr;
    dir->host = level_host_path(base);
    return walk_components(
        t, base.text_length, length, [&](const char *name_text, std::size_t text_n, std::size_t) -> USHORT {
            HostName host(name_text, text_n);
            const char *name = host.data();
            std::size_t n = host.size();
            if (!plain_component(name, n))
                return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
            std::string used(name, n);
            int fd = openat(dir->fd, used.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return os2_error(errno);
            dir->owned = SourceDir(SharedDescriptor(Descriptor(fd)));
            dir->fd = fd;
            append_host(&dir->host, name, n);
            return NO_ERROR;
        });
}

DirSource &source_of(const DirRef &dir)
{
    return dir.level != nullptr ? level_source() : direct_source();
}

SourceDir &source_dir(DirRef &dir)
{
    return dir.level != nullptr ? dir.level->dir : dir.owned;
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
    walk_components(t, at, length, [&](const char *name, std::size_t n, std::size_t) -> USHORT {
        HostName host(name, n);
        append_host(&path, host.data(), host.size());
        return NO_ERROR;
    });
    return path;
}
