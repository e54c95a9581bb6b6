// The layer's calls of the host that no source serves: the current drive
// and directory, a directory reached by its text, an entry looked up by a
// name the user gave, and the start's place.
#include "platform/reach.h"

#include "platform/dirents.h"
#include "platform/failures.h"
#include "platform/host.h"
#include "platform/names.h"
#include "platform/path_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Links followed on the way to a start, at most, as the kernel allows.
constexpr unsigned LINKS_MAX = 40;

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
    // Each name as a path text carries it; one that no text can carry
    // cannot be written as a path text.
    std::string text;
    for (const char *c = cwd + 1; *c != '\0';) {
        const char *slash = std::strchr(c, '/');
        std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - c) : std::strlen(c);
        if (!text_carries(c, n))
            return os2_failure(ERROR_PATH_NOT_FOUND, EINVAL);
        char carried[NAME_MAX_LEN + 1];
        if (!text.empty())
            text += '\\';
        text.append(carried, carried_name(c, n, carried));
        c += n + (slash != nullptr ? 1 : 0);
    }
    if (text.size() + 1 > *length)
        return os2_error(ENAMETOOLONG);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return NO_ERROR;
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
            int error = 0;
            unsigned char kind = entry_type(fd.get(), entry, entry_length, type, &error);
            if (error != 0 || kind == DT_LNK)
                return;
            if (++matches == 1)
                found->assign(entry, entry_length);
        });
    return failure == 0 && matches == 1 ? 0 : ENOENT;
}

static int look_up_literal(int dir_fd, const char *name, std::size_t length, const char *typed,
                           struct stat *st, std::string *used)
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
struct WalkPlace {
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
    WalkPlace at;
    unsigned links = 0;
};

} // namespace

// Starts a walk where a directory text begins: at the root for a text with
// one ("C:\", "\"), else at the current directory, whose real path it takes
// from the system. Sets *at past the drive and the root. No other drive
// than C exists.
static USHORT begin_walk(const char *t, std::size_t length, std::size_t *at, WalkPlace *start)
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
            std::string host;
            if (USHORT refused = component_host_name(name, n, &host); refused != NO_ERROR)
                return refused;
            steps->push_back({std::move(host), offset, n});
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
        std::string link = host_path_of(walk->at.names);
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
static USHORT walk_to(const char *t, std::size_t length, bool guard, WalkPlace *out)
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
static USHORT open_for_reading(const WalkPlace &reached, Descriptor *out, struct stat *st)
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

Reached::~Reached()
{
    direct_source().close(dir);
    direct_source().close(parent);
}

// The directory the start was found in, searchable only, and its name
// there: the directory the walk found it in by name, else its "..".
static void note_parent(WalkPlace *place, Reached *out)
{
    if (place->names.empty())
        return;
    Descriptor parent = place->by_name
                            ? std::move(place->parent)
                            : Descriptor(openat(place->fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return;
    out->parent = SourceDir(SharedDescriptor(std::move(parent)));
    out->name = place->names.back();
}

USHORT reach_directory(const char *t, std::size_t length, Reach reach, Reached *out)
{
    WalkPlace place;
    USHORT error = walk_to(t, length, reach != Reach::look, &place);
    if (error != NO_ERROR)
        return error;
    out->host = host_path_of(place.names);
    if (reach == Reach::look) {
        out->dir = SourceDir(SharedDescriptor(std::move(place.fd)));
        return NO_ERROR;
    }
    if (reach == Reach::start && !directory_text_of('C', place.names, &out->real_text)) {
        std::string quoted;
        append_quoted(&quoted, out->host.c_str());
        return os2_refusal(ERROR_PATH_NOT_FOUND,
                           "its real path " + quoted + " holds a name that no path text can carry");
    }
    if (out->real_text.size() >= PATH_TEXT_MAX)
        return os2_error(ENAMETOOLONG);
    Descriptor fd;
    error = open_for_reading(place, &fd, &out->st);
    if (error != NO_ERROR)
        return error;
    out->dir = SourceDir(SharedDescriptor(std::move(fd)));
    if (reach != Reach::start)
        return NO_ERROR;
    struct stat root;
    if (stat("/", &root) != 0)
        return os2_error(errno);
    out->host_root = out->st.st_dev == root.st_dev && out->st.st_ino == root.st_ino;
    note_parent(&place, out);
    return NO_ERROR;
}

int look_up_entry(const SourceDir &dir, const char *name, std::size_t length, const char *typed,
                  struct stat *st, std::string *used)
{
    if (length == 0)
        return fstat(dir.fd.get(), st) == 0 ? 0 : errno;
    int failure = look_up_literal(dir.fd.get(), name, length, typed, st, used);
    // A link is followed: a link to a directory names a directory.
    if (failure == 0 && S_ISLNK(st->st_mode) && fstatat(dir.fd.get(), used->c_str(), st, 0) != 0)
        failure = errno;
    return failure;
}

bool start_still_there(const StartRecord &start)
{
    struct stat st;
    return fstatat(start.parent.fd.get(), start.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && st.st_dev == start.dev && st.st_ino == start.ino;
}
