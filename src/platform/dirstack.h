// The directories of the current sweep path, held open as levels: the
// starting directory first, reached by the host's ordinary lookup, then each
// directory below it, opened relative to its open parent without following a
// link. Each level knows its directory text ("C:\WORK\SUB\") and its host path
// ("/work/sub"), both kept in one buffer each for the whole stack, so that
// going up is a truncation. Nothing below the start is ever named by a host
// path: every operation on an entry goes through the open parent.
#pragma once

#include "platform/fd.h"
#include "platform/listing.h"
#include "platform/os2.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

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
    Descriptor fd;
    std::size_t text_length = 0; // the stack's text up to here is this level's
    std::size_t host_length = 0; // the stack's host path up to here is this level's
    // The directory's kept listing, and what tells whether it still is the
    // directory's: its modification time, taken when its search first gives
    // the handle to a subdirectory's (only a resume can use it).
    KeptListing listing;
    bool loaded = false;
    bool timed = false;         // mtime holds that time
    bool changed_by_us = false; // since mtime was taken
    struct timespec mtime = {};
    std::uint64_t generation = 0; // counts the reads of this level's listing
    SearchMark mark;
};

// A directory opened for one operation: a level, or a descriptor of its own.
struct DirRef {
    int fd = -1;
    Level *level = nullptr;
    Descriptor owned;
    std::string host; // its host path
};

// The number of levels held, and the level at index i (0 is the start).
std::size_t level_count();
Level &level_at(std::size_t i);

// The host path of a level held, as a new string.
std::string level_host_path(const Level &level);

// Given the host path of a directory and a name in it: appends the name, so
// that the path becomes the entry's.
void append_host(std::string *path, const char *name, std::size_t length);

// The host path of the entry with this name in a level held.
std::string entry_host_path(const Level &level, const char *name, std::size_t length);

// Given a directory text of length bytes ("C:\A\B\", "C:\" or ""): makes it
// the deepest level, walking down from the deepest level whose text begins
// it, or, when none does, opening it by the host's ordinary lookup as a new
// starting directory (every level is closed first). Stores its index. On
// failure returns the code; a directory below a level that could not be
// entered has been reported (see attempt_failed). A mount point that
// one_file_system keeps out of the sweep is not entered, unsaid, with
// ERROR_NO_MORE_FILES.
USHORT enter_directory(const char *text, std::size_t length, std::size_t *index);

// Given a directory text: opens it for one operation and leaves the levels as
// they are: a level when one has exactly that text, a walk without links from
// the deepest level that begins it, else the ordinary lookup. Nothing is
// reported.
USHORT open_directory(const char *text, std::size_t length, DirRef *dir);

// Given the directory text and the name of a directory just removed: closes
// the levels that stand for it and for what lies below it.
void forget_directory(const char *dir_text, std::size_t dir_length, const char *name,
                      std::size_t name_length);

// Given a directory text ending with its separator: true when that directory
// is held as a level, or was the last level closed, and its listing had been
// read and holds nothing but "." and ".." that is not gone.
bool directory_left_empty(const char *dir_text, std::size_t length);

// Given a path text: its host path, through the deepest level that begins it
// (names below the levels are taken as they stand in the text, with "/" for
// "\").
std::string host_path_of(const char *text, std::size_t length);

// Given the directory open on dir_fd (or its loaded level) and a literal
// name that no entry has exactly: finds the one entry whose name equals it
// with ASCII case ignored, or, where the directory cannot be read, the name
// as the user typed it (see spelling_hint), and stores that name. False, with
// errno ENOENT, when there is none, or more than one.
bool find_other_spelling(int dir_fd, const Level *level, const char *name, std::size_t length,
                         std::string *used);

// The same for any literal name: the exact name when the entry is there (in
// the level's kept listing, or on disk), else another spelling as above.
// False with errno set when there is no such entry.
bool find_name(int dir_fd, const Level *level, const char *name, std::size_t length, std::string *used);

// True when a component of a path text can name an entry below the start: not
// empty, not "." or "..", no "/", not too long.
bool plain_component(const char *name, std::size_t length);
