// DosFindFirst, DosFindNext, DosFindClose and seek_listing.
//
// Each level keeps the sorted listing of its directory, read once per visit.
// The sweep restarts a listing after every subdirectory and goes back to its
// place; those restarts are served from the kept listing, and the place is
// found again at once from the mark the level's last search left. The
// directory is read again only when its modification time shows that somebody
// else changed it.
#include "platform/search.h"
#include "platform/host.h"

#include "platform/failures.h"
#include "platform/names.h"
#include "platform/path_text.h"
#include "platform/serve.h"
#include "platform/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace
{

struct Search {
    bool open = false;
    std::size_t level = 0;
    std::uint64_t serial = 0; // of that level, which a later one may replace
    bool standing = false;    // the cursor stands on an entry of the listing
    bool at_end = false;
    ListingCursor cursor;
    std::uint64_t ordinal = 0; // entries returned, the one the cursor stands on last
    std::string pattern;
    bool every_name = false;
    USHORT mask = 0;
    // Entries the pattern and mask admitted so far, and whether the level's
    // source planned them (see FileAsk, source.h): then the one the cursor
    // stands on is number admitted - 1 of its plan.
    std::size_t admitted = 0;
    bool planned = false;
};

Search search;

} // namespace

// What a read of a directory keeps of its earlier listing: the marks the
// layer left on entries (what a swept subdirectory held).
static std::vector<KeptEntry> carried_marks(const Level &level)
{
    std::vector<KeptEntry> carried;
    if (!level.loaded)
        return carried;
    ListingCursor c;
    for (bool more = level.listing.first(&c); more; more = level.listing.next(&c))
        if ((c.attr & ~LISTED_ATTRS) != 0)
            carried.push_back({std::string(c.name, c.length), static_cast<USHORT>(c.attr & ~LISTED_ATTRS)});
    return carried;
}

// The pattern of the run's searches for files, once the first has begun:
// the same on every level.
static std::string files_pattern;
static bool files_pattern_known = false;

// Whether the run's searches for files would hand over a file of this name.
static bool files_pattern_matches(const std::string &name)
{
    return !files_pattern_known || every_name(files_pattern) ||
           pattern_matches(files_pattern.data(), files_pattern.size(), name.data(), name.size());
}

void say_read_notes(const Level &level, const std::vector<ReadNote> &notes)
{
    for (const ReadNote &note : notes) {
        if (note.error == 0 && !note.directory && !files_pattern_matches(note.name))
            continue;
        std::string host = entry_host_path(level, note.name.data(), note.name.size());
        if (note.error != 0)
            attempt_failed(Attempt::examine, host, note.error);
        else if (note.name.find(BACKSLASH_STAND_IN) != std::string::npos)
            pass_over_host(host, "name holds U+F05C, which path texts use for a backslash");
        else
            pass_over_host(host, "name too long for a path text, with U+F05C for each backslash");
    }
}

// Makes what a read gave the level's kept listing, and says what it noted.
// Names no path text can carry are left out, and the run says it passed
// them over where it would have swept them; they count as content all the
// same. The marks the earlier listing carried are kept.
static USHORT take_read(Level &level, int failure, const ListingRead &read,
                        const std::vector<KeptEntry> &carried)
{
    say_read_notes(level, read.notes);
    if (failure != 0)
        return attempt_failed(Attempt::list, level_host_path(level), failure);
    level.unlisted = read.unlisted;
    for (const KeptEntry &entry : carried) {
        ListingCursor c;
        if (level.listing.find(entry.name.data(), entry.name.size(), &c))
            level.listing.mark(c, entry.attr);
    }
    level.loaded = true;
    ++level.generation;
    level.mark.valid = false;
    return NO_ERROR;
}

// A listing read again at a resume is read here, so that the one the level
// holds stays as it is until the read is done: what the read keeps of it
// comes from it.
static KeptListing read_again;

// Brings a level's kept listing up to date: read on the first visit, and on
// a resume read again when somebody else changed the directory since its
// time was last taken (when it was opened, or at the last resume), as the
// level's source tells (see DirSource::look_again). After a change the sweep
// made itself the time tells nothing, and is only taken again. Between the
// phases of one visit the listing is taken as it is. A dry run changes
// nothing on disk, and its listings are its picture of what the real run
// would have left: they are never read again.
static USHORT refresh_listing(Level &level)
{
    if (!level.loaded) {
        ListingRead read{.listing = &level.listing};
        int failure = level_source().read_listing(level.dir, &read);
        return take_read(level, failure, read, {});
    }
    if (!level.resume_due || platform_options.dry_run)
        return NO_ERROR;
    level.resume_due = false;
    Look look{.last = level.mtime, .changed_by_us = level.changed_by_us, .held = &level.listing};
    ListingRead read{.listing = &read_again};
    int failure = level_source().look_again(level.dir, &look, &read);
    if (failure != 0 && !look.changed)
        return attempt_failed(Attempt::list, level_host_path(level), failure);
    level.mtime = look.now;
    level.changed_by_us = false;
    if (!look.changed)
        return NO_ERROR;
    std::vector<KeptEntry> carried = carried_marks(level);
    level.loaded = false;
    level.listing.swap(read_again);
    read_again.clear();
    return take_read(level, failure, read, carried);
}

static Level *search_level()
{
    if (!search.open || search.level >= level_count())
        return nullptr;
    Level &level = level_at(search.level);
    return level.serial == search.serial ? &level : nullptr;
}

// The size of the file the cursor stands on, the index-th its search
// admitted, which is needed only for what is handed over to be deleted; the
// same call catches an entry that became a directory. False when the entry is
// to be passed over.
[[gnu::noinline]] static bool take_size(Level &level, const ListingCursor &c, std::size_t index,
                                        std::uint64_t *size)
{
    FileAsk file{c.name, c.length, search.planned ? index : NOT_PLANNED};
    FileLook look;
    if (int failure = level_source().examine_file(level.dir, file, &look); failure != 0) {
        attempt_failed(Attempt::examine, entry_host_path(level, c.name, c.length), failure);
        return false;
    }
    *size = look.size;
    return !look.directory;
}

// Moves the search to its next entry that the pattern and the mask admit,
// and stores that entry's size in *size when the search lists files only and
// sizes are wanted. False at the end of the listing.
static bool advance(Level &level, std::uint64_t *size)
{
    if (search.at_end)
        return false;
    bool files_only = (search.mask & FILE_DIRECTORY) == 0;
    ListingCursor &c = search.cursor;
    for (bool more = search.standing ? level.listing.next(&c) : level.listing.first(&c); more;
         more = level.listing.next(&c)) {
        search.standing = true;
        if (!search_admits(c.attr, search.mask, search.pattern, search.every_name, c.name, c.length))
            continue;
        std::size_t index = search.admitted++;
        *size = 0;
        if (files_only && platform_options.file_sizes && !take_size(level, c, index, size))
            continue;
        ++search.ordinal;
        return true;
    }
    search.at_end = true;
    return false;
}

// The record is handed up with the name as a path text carries it. Only a
// listing that holds a backslash in some name needs its names looked at.
static void fill_record(FILEFINDBUF *record, const Level &level, const ListingCursor &c, std::uint64_t size,
                        USHORT *count)
{
    record->cbFile = size;
    record->attrFile = c.attr & LISTED_ATTRS;
    if (level.listing.holds_backslash() && std::memchr(c.name, '\\', c.length) != nullptr) {
        record->cchName = static_cast<std::uint8_t>(carried_name(c.name, c.length, record->achName));
    } else {
        record->cchName = c.length;
        std::memcpy(record->achName, c.name, c.length + 1u);
    }
    *count = 1;
}

static USHORT next_match(FILEFINDBUF *record, USHORT *count)
{
    *count = 0;
    Level *level = search_level();
    std::uint64_t size = 0;
    if (level == nullptr || !advance(*level, &size))
        return ERROR_NO_MORE_FILES;
    fill_record(record, *level, search.cursor, size, count);
    return NO_ERROR;
}

// Leaves on its level where a search of every entry stands, for a resume.
// Only searches that list directories leave one: they fill no sizes, so the
// entry at the mark is all a resume needs to hand over.
static void leave_mark()
{
    Level *level = search_level();
    if (level == nullptr || !search.every_name || (search.mask & FILE_DIRECTORY) == 0 || !search.standing ||
        search.at_end || search.ordinal == 0)
        return;
    SearchMark &mark = level->mark;
    mark.valid = true;
    mark.generation = level->generation;
    mark.mask = search.mask;
    mark.ordinal = search.ordinal;
    copy_cursor(&mark.cursor, search.cursor);
}

USHORT DosFindFirst(const char *pattern, HDIR *handle, USHORT attribute_mask, FILEFINDBUF *record,
                    USHORT record_length, USHORT *count, ULONG)
{
    // The level that held the handle: when it is left for a deeper one, a
    // resume of it later checks whether somebody else changed it.
    Level *left = search_level();
    std::size_t left_index = search.level;
    std::uint64_t left_serial = left != nullptr ? left->serial : 0;
    leave_mark();
    search.open = false;
    if (*handle != HDIR_SYSTEM || record_length < sizeof(FILEFINDBUF) || *count < 1) {
        *count = 0;
        return ERROR_GEN_FAILURE;
    }
    *count = 0;
    std::size_t dir_length = directory_length(pattern);
    std::size_t index = 0;
    USHORT error = enter_directory(pattern, dir_length, &index);
    if (error != NO_ERROR)
        return error;
    if (left != nullptr && left_index < index && level_at(left_index).serial == left_serial)
        left->resume_due = true;
    Level &level = level_at(index);
    HostName host_pattern(pattern + dir_length, std::strlen(pattern + dir_length));
    std::string name_pattern = host_pattern.str();
    if ((attribute_mask & FILE_DIRECTORY) == 0) {
        files_pattern = name_pattern;
        files_pattern_known = true;
    }
    // The sweep's first search is for the files of the start: the work
    // ahead begins with it, once the question and the refusals are behind.
    if (index == 0 && (attribute_mask & FILE_DIRECTORY) == 0)
        serve_levels(level, name_pattern, attribute_mask);
    error = refresh_listing(level);
    if (error != NO_ERROR)
        return error;
    search.open = true;
    search.level = index;
    search.serial = level.serial;
    search.standing = false;
    search.at_end = false;
    search.ordinal = 0;
    search.pattern = std::move(name_pattern);
    search.every_name = every_name(search.pattern);
    search.mask = attribute_mask;
    search.admitted = 0;
    search.planned = (attribute_mask & FILE_DIRECTORY) == 0 &&
                     level_source().plans_files(level.dir, search.pattern, attribute_mask);
    // Where the source planned the very listing the level holds (read once;
    // since then it can only have lost entries) and found no file, the walk
    // would admit nothing: where nothing matches, that walk was most of the
    // search.
    if ((attribute_mask & FILE_DIRECTORY) == 0 && level.generation == 1 &&
        level_source().planned_no_files(level.dir, search.pattern, attribute_mask))
        search.at_end = true;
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

USHORT seek_listing(HDIR handle, std::uint64_t position, FILEFINDBUF *record, USHORT record_length,
                    USHORT *count)
{
    Level *level = search_level();
    if (handle != HDIR_SYSTEM || record_length < sizeof(FILEFINDBUF) || level == nullptr) {
        *count = 0;
        return ERROR_GEN_FAILURE;
    }
    if (position <= search.ordinal)
        return NO_ERROR; // where a fresh search stands after its first entry
    const SearchMark &mark = level->mark;
    // moved: the search no longer stands on the entry the record holds.
    bool moved = false;
    if (mark.valid && mark.generation == level->generation && mark.mask == search.mask && search.every_name &&
        mark.ordinal <= position) {
        // The listing has stood still since the mark was left: the entries
        // before it are the same, and so are their numbers.
        copy_cursor(&search.cursor, mark.cursor);
        search.ordinal = mark.ordinal;
        search.standing = true;
        search.at_end = false;
        moved = true;
    }
    // The walk, where the mark does not stand or not far enough: the record is
    // filled once, at the end, from the last entry the walk was handed.
    std::uint64_t size = 0;
    ListingCursor last;
    while (search.ordinal < position) {
        copy_cursor(&last, search.cursor);
        std::uint64_t last_size = size;
        if (!advance(*level, &size)) {
            // As the calls of DosFindNext would: the record keeps the last
            // entry found, and the last call reports the end.
            if (moved)
                fill_record(record, *level, last, last_size, count);
            *count = 0;
            return ERROR_NO_MORE_FILES;
        }
        moved = true;
    }
    fill_record(record, *level, search.cursor, size, count);
    return NO_ERROR;
}

USHORT DosFindClose(HDIR)
{
    leave_mark();
    search.open = false;
    return NO_ERROR;
}

bool planned_file(const Level &level, const char *name, std::size_t length, std::size_t *index)
{
    if (!search.planned || !search_stands_on(level, name, length) || search.admitted == 0)
        return false;
    *index = search.admitted - 1;
    return true;
}

bool search_stands_on(const Level &level, const char *name, std::size_t length)
{
    return search_level() == &level && search.standing && search.cursor.length == length &&
           std::memcmp(search.cursor.name, name, length) == 0;
}

void drop_entry(Level &level, const char *name, std::size_t length)
{
    // Only a resume between the mark and the next change would use it, and
    // the sweep changes nothing there in between.
    level.mark.valid = false;
    Level *searched = search_level();
    if (search_stands_on(level, name, length)) {
        level.listing.drop(search.cursor);
        // A fresh listing would not hold it: the entries after it come one
        // number earlier.
        --search.ordinal;
        return;
    }
    ListingCursor gone;
    if (!level.listing.find(name, length, &gone))
        return;
    level.listing.drop(gone);
    if (searched != &level || !search.standing)
        return;
    int order = std::memcmp(name, search.cursor.name, std::min<std::size_t>(length, search.cursor.length));
    if (order < 0 || (order == 0 && length < search.cursor.length))
        --search.ordinal;
}
