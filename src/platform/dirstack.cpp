#include "platform/dirstack.h"
#include "platform/host.h"

#include "platform/failures.h"
#include "platform/mounts.h"
#include "platform/names.h"
#include "platform/path_text.h"
#include "platform/reach.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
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
// twice. One table of open addressing, so that entering a directory
// allocates nothing but, now and then, a table twice the size. A slot is
// the identity alone, EMPTY where it holds none: in a tree of many
// directories the table is among the largest blocks the sweep's own thread
// holds, and every page of it is faulted in as it is first written.
struct DirectoryId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirectoryId &other) const
    {
        return dev == other.dev && ino == other.ino;
    }
};

class EnteredSet
{
  public:
    bool contains(const DirectoryId &id) const
    {
        if (id == EMPTY)
            return empty_id_entered_;
        return !slots_.empty() && slots_[slot_of(id)] == id;
    }

    void insert(const DirectoryId &id)
    {
        // The kernel's device numbers take 32 bits, so no directory has
        // this identity; should one, it is kept beside the table.
        if (id == EMPTY) {
            empty_id_entered_ = true;
            return;
        }
        // At most half full, so that a probe ends soon at a free slot.
        if (2 * (count_ + 1) > slots_.size())
            grow();
        DirectoryId &slot = slots_[slot_of(id)];
        if (slot == EMPTY) {
            slot = id;
            ++count_;
        }
    }

    void clear()
    {
        slots_.clear();
        count_ = 0;
        empty_id_entered_ = false;
    }

  private:
    static constexpr DirectoryId EMPTY = {static_cast<dev_t>(-1), static_cast<ino_t>(-1)};

    // The slot that holds id, else the free one where it would go.
    std::size_t slot_of(const DirectoryId &id) const
    {
        std::uint64_t h = (static_cast<std::uint64_t>(id.ino) ^ static_cast<std::uint64_t>(id.dev) << 40) *
                          0x9E3779B97F4A7C15ull;
        std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
        while (slots_[i] != EMPTY && slots_[i] != id)
            i = (i + 1) & mask;
        return i;
    }

    void grow()
    {
        std::vector<DirectoryId> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 256 : 2 * old.size(), EMPTY);
        for (const DirectoryId &id : old)
            if (id != EMPTY)
                slots_[slot_of(id)] = id;
    }

    std::vector<DirectoryId> slots_; // a power of two of them
    std::size_t count_ = 0;
    bool empty_id_entered_ = false;
};

EnteredSet entered;

} // namespace

void append_host(std::string *path, const char *name, std::size_t length)
{
    if (path->empty() || path->back() != '/')
        *path += '/';
    path->append(name, length);
}

std::string host_path_of(const std::vector<std::string> &names)
{
    std::string path = "/";
    for (const std::string &name : names)
        append_host(&path, name.data(), name.size());
    return path;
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

SourceDir &start_parent()
{
    return start.parent;
}

const Level *start_level()
{
    if (!start.valid || count == 0 || levels[0]->serial != start.serial)
        return nullptr;
    return levels[0].get();
}

bool plain_component(const char *name, std::size_t length)
{
    if (length == 0 || length > NAME_MAX_LEN || is_dot_name(name, length))
        return false;
    return std::memchr(name, '/', length) == nullptr;
}

bool level_left_empty(const Level &level)
{
    return level.loaded && left_empty(level.listing, level.unlisted);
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
static void mark_not_entered(Level &parent, const char *name, std::size_t length)
{
    ListingCursor cursor;
    if (parent.loaded && parent.listing.find(name, length, &cursor))
        parent.listing.mark(cursor, ENTRY_NOT_ENTERED);
}

// Whether a directory below the start is left alone by design: one this run
// has entered already, by another path.
static bool entered_before(const struct stat &st)
{
    return entered.contains({st.st_dev, st.st_ino});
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

// Forgets the start: it is held no more.
static void forget_start()
{
    start.valid = false;
    direct_source().close(start.parent);
    start.name.clear();
}

// Opens a directory text as a new start, held as the only level, links
// planted by others refused (see reach.h). The level's text is the text
// given, or, reached for the run's start, the directory's real text.
static USHORT push_start(const char *t, std::size_t length, Reach purpose, Reached *reached)
{
    close_levels_from(0);
    entered.clear();
    forget_start();
    USHORT error = reach_directory(t, length, purpose, reached);
    if (error != NO_ERROR)
        return error;
    std::string level_text = purpose == Reach::start ? reached->real_text : std::string(t, length);
    push_level(std::move(reached->dir), reached->st, level_text.data(), level_text.size(),
               reached->host.data(), reached->host.size(), true);
    return NO_ERROR;
}

void forget_levels()
{
    close_levels_from(0);
    entered.clear();
    forget_start();
    typed_path.clear();
}

USHORT open_start_level(const char *t, std::size_t length, std::string *real_text)
{
    Reached reached;
    USHORT error = push_start(t, length, Reach::start, &reached);
    if (error != NO_ERROR)
        return error;
    const Level &level = *levels[0];
    *real_text = reached.real_text;
    start.text = reached.real_text;
    start.dev = level.dev;
    start.ino = level.ino;
    start.serial = level.serial;
    start.host_root = reached.host_root;
    start.parent = std::move(reached.parent);
    start.name = reached.name;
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
        mark_not_entered(parent, name, n);
        return ERROR_NO_MORE_FILES;
    }
    SourceDir child;
    struct stat st;
    if (int failure = level_source().open_subdirectory(parent.dir, name, n, &child, &st); failure != 0)
        return attempt_failed(Attempt::enter, entry_host_path(parent, name, n), failure);
    if (entered_before(st)) {
        level_source().close(child);
        mark_not_entered(parent, name, n);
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
        USHORT error = push_start(t, length, Reach::level, &reached);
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
        USHORT error = reach_directory(t, length, Reach::look, &reached);
        if (error != NO_ERROR)
            return error;
        dir->owned = std::move(reached.dir);
        dir->host = std::move(reached.host);
        return NO_ERROR;
    }
    Level &base = *levels[static_cast<std::size_t>(from)];
    dir->level = &base;
    if (base.text_length == length)
        return NO_ERROR;
    dir->level = nullptr;
    dir->host = level_host_path(base);
    // Each step is opened relative to the last, which then goes.
    const SourceDir *at = &base.dir;
    return walk_components(
        t, base.text_length, length, [&](const char *name_text, std::size_t text_n, std::size_t) -> USHORT {
            HostName host(name_text, text_n);
            const char *name = host.data();
            std::size_t n = host.size();
            if (!plain_component(name, n))
                return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
            SourceDir child;
            struct stat st;
            if (int failure = direct_source().open_subdirectory(*at, name, n, &child, &st); failure != 0)
                return os2_error(failure);
            direct_source().close(dir->owned);
            dir->owned = std::move(child);
            at = &dir->owned;
            append_host(&dir->host, name, n);
            return NO_ERROR;
        });
}

DirRef::~DirRef()
{
    direct_source().close(owned);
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
