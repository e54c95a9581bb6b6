// The searches on the one handle, served from the levels' kept listings: what
// the services that delete and remove entries need of them.
#pragma once

#include "platform/dirstack.h"
#include "platform/host.h"
#include "platform/os2.h"

#include <cstddef>
#include <string>
#include <vector>

// The run's settings, from configure_platform.
extern PlatformOptions platform_options;

// What a read of a directory met that the run must say, in the order the
// read met it: an entry whose name no path text can carry (error 0; see
// text_carries in names.h), or one whose kind could not be had (its errno).
struct ReadNote {
    std::string name;
    int error;
    bool directory = false; // an entry not carried is a directory
};

// An entry that a read of a directory keeps in its listing although the
// directory no longer holds it, with its attributes and marks.
struct KeptEntry {
    std::string name;
    USHORT attr;
};

// Reads the directory open on fd, from where its offset stands, into
// listing (emptied first, finished at the end), leaving out the entries no
// path text can carry or whose kind cannot be had: it counts those in
// *unlisted and notes them in *notes. The entries kept (in name order;
// none when null) are added where the read does not find their names.
// Returns 0 or the errno of the read that failed. It touches nothing but
// what it is given, so any thread may read a directory so.
int read_directory(int fd, KeptListing *listing, std::size_t *unlisted, std::vector<ReadNote> *notes,
                   const std::vector<KeptEntry> *kept = nullptr);

// Says what a read of the level's directory noted, as a run says it when it
// reads the directory itself, and makes the run incomplete for each: for an
// entry not carried, only when it is a directory, which the sweep would have
// entered, or a file that the run's pattern matches. Any other is passed
// over in silence, as a name that does not match; either way it keeps its
// directory under "/r".
void say_read_notes(const Level &level, const std::vector<ReadNote> &notes);

// Given a level and the name of an entry: true, with its place among those
// its search admitted in *index, when the search for files stands on that
// entry and the work ahead planned it (see ahead_file).
bool planned_file(const Level &level, const char *name, std::size_t length, std::size_t *index);

// Given a level and the name of an entry that is gone from its directory (or,
// in a dry run, taken out): drops it from the level's kept listing, keeping in
// step the search that stands on that level and the place a resume would go
// back to.
void drop_entry(Level &level, const char *name, std::size_t length);

// True when the search stands on the entry of that name in that level: the
// one the sweep deletes or removes next, which needs no looking up.
bool search_stands_on(const Level &level, const char *name, std::size_t length);
