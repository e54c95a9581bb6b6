// The directories of the current sweep path, held open as levels: the
// starting directory first, then each directory below it, opened relative to
// its open parent without following a link. Each level knows its directory
// text ("C:\WORK\SUB\") and its host path ("/work/sub"), both kept in one
// buffer each for the whole stack, so that going up is a truncation. Nothing
// below the start is ever named by a host path: every operation on an entry
// goes through the open parent, and every one goes through a source
// (source.h). The start is reached as reach.h says.
#pragma once

#include "platform/fd.h"
#include "platform/listing.h"
#include "platform/os2.h"
#include "platform/rules.h"
#include "platform/source.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

// What a directory's entry in its parent's kept listing carries besides the
// attributes the read gave it (LISTED_ATTRS, platform/rules.h). These marks
// are the layer's own: a search never hands them over, and no mask selects
// by them.
//
// The directory's own level read its listing, and at its close recorded
// whether anything was left in it:
constexpr USHORT ENTRY_SWEPT = 0x08;
constexpr USHORT ENTRY_LEFT_EMPTY = 0x40; // with ENTRY_SWEPT: nothing but "." and ".."
// The directory is not entered by design and stays: a mount point that
// one_file_system keeps out, or a directory reached before through another
// path (a bind mount inside the tree).
constexpr USHORT ENTRY_NOT_ENTERED = 0x20;

// Where the last search of every name on a level stood when another search
// took the handle, so that the level's search can be resumed there at once.
struct SearchMark {
    bool valid = false;
    std::uint64_t generation = 0; // of the listing it was taken on
    USHORT mask = 0;
    std::uint64_t ordinal = 0; // entries that search had returned, counting from 1
    ListingCursor cursor;      // on the last of them
};

struct Level {
    std::uint64_t serial = 0; // tells this level from one that took its place
    // The directory as the source of the levels opened it (see source.h):
    // every operation the source serves is asked with it, and the host's
    // descriptor in it serves the layer's other calls.
    SourceDir dir;
    std::size_t text_length = 0; // the stack's text up to here is this level's
    std::size_t host_length = 0; // the stack's host path up to here is this level's
    dev_t dev = 0;               // the directory's device and inode, from its
    ino_t ino = 0;               // descriptor
    // The directory's kept listing, with the number of entries the read left
    // out of it (a name no path text can carry, a kind that could not be
    // had), which count as content all the same.
    KeptListing listing;
    bool loaded = false;
    std::size_t unlisted = 0;
    // The directory's modification time when it was opened, and again at
    // each resume, and whether the sweep itself changed the directory since:
    // at a resume a different time that is not the run's own doing (see
    // DirSource::look_again) means that somebody else changed it, and the
    // listing is read again.
    struct timespec mtime = {};
    bool changed_by_us = false;
    bool resume_due = false;      // its search gave the handle to a deeper level
    std::uint64_t generation = 0; // counts the reads of this level's listing
    SearchMark mark;
};

// A directory opened for one operation: a level, or one of its own, opened
// by the direct source, which takes it back when it goes.
struct DirRef {
    Level *level = nullptr;
    SourceDir owned;
    std::string host; // its host path

    DirRef() = default;
    DirRef(const DirRef &) = delete;
    DirRef &operator=(const DirRef &) = delete;
    ~DirRef();
};

// The source that serves a directory opened for one operation, and the
// directory as that source holds it.
DirSource &source_of(const DirRef &dir);
SourceDir &source_dir(DirRef &dir);

// The number of levels held, and the level at index i (0 is the start).
std::size_t level_count();
Level &level_at(std::size_t i);

// The host path of a level held, as a new string.
std::string level_host_path(const Level &level);

// Given the host path of a directory and a name in it: appends the name, so
// that the path becomes the entry's.
void append_host(std::string *path, const char *name, std::size_t length);

// The host path of the directory these host names lead to from the root
// ("/" and each name).
std::string host_path_of(const std::vector<std::string> &names);

// The host path of the entry with this name in a level held.
std::string entry_host_path(const Level &level, const char *name, std::size_t length);

// Given the directory text of the starting directory: closes every level,
// reaches the directory for a start as reach.h says (links planted by others
// are not followed), holds it open for reading as the first level, under its real
// directory text ("C:\home\rob\work\": the names as they are on disk, "." and
// ".." resolved, "C:\" for the root), which it stores in *real_text, and
// records it as the start (see remove_start). On failure returns the code;
// error_text() words it.
USHORT open_start_level(const char *text, std::size_t length, std::string *real_text);

// Closes every level and forgets the start and the spelling the user typed:
// the layer holds nothing of a run, as before the first. For a process that
// runs the logic more than once (the tests).
void forget_levels();

// Given a directory text of length bytes ("C:\A\B\", "C:\" or ""): makes it
// the deepest level, walking down from the deepest level whose text begins
// it by exact names without following a link, or, when none does, opening it
// as a new start (every level is closed first). Stores its index. On failure
// returns the code; a directory below a level that could not be entered has
// been reported (see attempt_failed), one not entered by design (reached
// twice, or a mount point that one_file_system keeps out) has not.
USHORT enter_directory(const char *text, std::size_t length, std::size_t *index);

// Given a directory text: opens it for one operation and leaves the levels as
// they are: a level when one has exactly that text, a walk by exact names
// without links from the deepest level that begins it, else from the root
// as a start is reached, links followed. Nothing is reported.
USHORT open_directory(const char *text, std::size_t length, DirRef *dir);

// Given the offset and length of a component in a path text that begins as
// the full search path does: the spelling the user typed it in, when the
// text is that path up to there; nullptr otherwise. Valid until the next
// typed_spelling.
const char *typed_component(const char *text, std::size_t at, std::size_t length);

// Given the directory text and the name of a directory just removed: closes
// the levels that stand for it and for what lies below it.
void forget_directory(const char *dir_text, std::size_t dir_length, const char *name,
                      std::size_t name_length);

// Whether a level's directory holds nothing but "." and "..": its listing was
// read, every entry in it is gone, and the read left none out.
bool level_left_empty(const Level &level);

// Given a path text: its host path, through the deepest level that begins it
// (names below the levels are taken as they stand in the text, with "/" for
// "\").
std::string host_path_of(const char *text, std::size_t length);

// True when a component of a path text can name an entry below the start: not
// empty, not "." or "..", no "/", not too long.
bool plain_component(const char *name, std::size_t length);

// The starting directory as open_start_level opened it: its directory text,
// the directory it was found in (searchable only, as direct_source() serves
// it) and its name there (none where it has no parent: the root), and its
// device and inode.
struct StartRecord {
    bool valid = false;
    std::string text; // "C:\home\rob\work\"
    SourceDir parent;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t serial = 0; // of its level
    bool host_root = false;   // it is the host's root directory
};
const StartRecord &start_record();

// The directory the start was found in, as its record holds it, for the
// start's removal through the direct source.
SourceDir &start_parent();

// The level of the start while it is held, else nullptr.
const Level *start_level();
