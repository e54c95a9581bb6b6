// The searches on the one handle, served from the levels' kept listings: what
// the services that delete and remove entries need of them.
#pragma once

#include "platform/dirstack.h"
#include "platform/os2.h"

#include <cstddef>

// The run's settings, from configure_platform.
extern PlatformOptions platform_options;

// Given a level and the name of an entry that is gone from its directory (or,
// in a dry run, taken out): drops it from the level's kept listing, keeping in
// step the search that stands on that level and the place a resume would go
// back to.
void drop_entry(Level &level, const char *name, std::size_t length);

// True when the search stands on the entry of that name in that level: the
// one the sweep deletes or removes next, which needs no looking up.
bool search_stands_on(const Level &level, const char *name, std::size_t length);
