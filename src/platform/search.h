// The searches on the one handle, served from the levels' kept listings: what
// the services that delete and remove entries need of them.
#pragma once

#include "platform/dirstack.h"
#include "platform/host.h"
#include "platform/os2.h"
#include "platform/source.h"

#include <cstddef>
#include <string>
#include <vector>

// Says what a read of the level's directory noted, as a run says it when it
// reads the directory itself, and makes the run incomplete for each: for an
// entry not carried, only when it is a directory, which the sweep would have
// entered, or a file that the run's pattern matches. Any other is passed
// over in silence, as a name that does not match; either way it keeps its
// directory under "/r".
void say_read_notes(const Level &level, const std::vector<ReadNote> &notes);

// Given a level and the name of an entry: true, with its place among those
// its search admitted in *index, when the search for files stands on that
// entry and the level's source plans that search (see FileAsk, source.h).
bool planned_file(const Level &level, const char *name, std::size_t length, std::size_t *index);

// Given a level and the name of an entry that is gone from its directory (or,
// in a dry run, taken out): drops it from the level's kept listing, keeping in
// step the search that stands on that level and the place a resume would go
// back to.
void drop_entry(Level &level, const char *name, std::size_t length);

// True when the search stands on the entry of that name in that level: the
// one the sweep deletes or removes next, which needs no looking up.
bool search_stands_on(const Level &level, const char *name, std::size_t length);
