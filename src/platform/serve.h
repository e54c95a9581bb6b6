// Which source serves the sweep's levels (see source.h): the direct one,
// or, where the run has threads for it, the work ahead (ahead.h).
#pragma once

#include "platform/dirstack.h"
#include "platform/os2.h"

#include <string>

// Given the processors the process may run on: the threads a run takes in
// all when the user names none, the sweep's own included (1: the sweep's
// own alone).
unsigned default_threads(unsigned processors);

// Given the start's level and the pattern and mask of the sweep's first
// search for files (the start's own): makes the work ahead serve the levels
// from here on, when the run has more than one thread (see
// PlatformOptions::jobs); else nothing changes. Once only.
void serve_levels(Level &start, const std::string &pattern, USHORT mask);

// At the end of the run: the work ahead's threads are stopped, and waited
// for.
void end_serving_levels();
