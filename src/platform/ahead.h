// Work ahead of the sweep. With more than one thread, the pool's threads
// open, read and plan the directories the sweep will enter, delete the files
// it will ask to delete, and under "/r" remove the directories they emptied,
// so that when the sweep gets there each operation it asks of its source
// (source.h) finds its outcome waiting. The sweep's own thread still makes
// every decision and every output: what a thread met is said when the sweep
// meets it, so that the run says what it would say alone.
//
// The work ahead is a source of the levels on top of another source, the
// one its threads do their own calls through: the direct one, or in the
// tests one of memory. What it planned it serves; anything else it hands
// to that source as it is.
//
// Order. Work is wanted in the sweep's order: a directory's files before its
// subdirectories, each subdirectory's whole tree before the next. A thread
// always takes the work the sweep will reach first of all the work that
// waits, so that what the caps allow ahead is spent next to the sweep, and
// so it goes on depth first below the directory it read last. The sweep
// does the directory it enters next itself where no thread began it, and
// waits only for one that a thread began, doing other work meanwhile.
//
// Caps. What is held ahead of the sweep is counted as it is taken: the
// directories planned and not entered yet, counted as a thread takes one;
// the entries of their listings, from the moment a listing is read; their
// descriptors; and the files deleted ahead, counted before each chunk of
// them is deleted and given back as the sweep reaches them, so that a run
// that ends early (a signal) deletes, beyond its last line, no more than
// the cap. A directory is read ahead only while the cap on files leaves
// room to delete its files.
//
// It deletes nothing in a dry run, nor below a start that has a mount point
// below it, where a directory may be reached twice and only the sweep's own
// order tells which visit sweeps it; there it only reads ahead.
//
// Where the work ahead cannot get memory (std::bad_alloc in a thread, or in
// what it plans for the sweep), it stops: it begins nothing more, what it
// did is still served as it was done, and the sweep does the rest itself,
// as it would alone. The sweep says once, on standard error, "sweep: cannot
// work ahead: out of memory"; nothing else of the run changes.
#pragma once

#include "platform/rules.h"
#include "platform/source.h"

#include <cstddef>
#include <ctime>
#include <string>

// How the work ahead serves a run, built once when it begins.
struct AheadSettings {
    unsigned threads = 2;    // in all, the sweep's own included
    unsigned processors = 1; // the process may run on
    // The sweep's searches for files: what the threads delete ahead.
    std::string pattern;
    USHORT mask = 0;
    bool file_sizes = false;   // the searches examine each file for its size
    bool delete_ahead = false; // files are deleted ahead (not in a dry run, nor with mounts below)
    bool remove_ahead = false; // and, under "/r", the directories they leave empty
    unsigned depth_bound = 1;  // see rules.h
    DeviceRule devices;
    std::size_t descriptors = 0; // the threads may hold this many open
};

// Given the source the threads do their own calls through, the settings,
// the start's directory as its holder keeps it (opened by that source), the
// length of its directory text and its modification time: begins the work
// ahead below it, and returns the source that serves the levels from here
// on. The start's directory is that source's from here on.
DirSource &begin_ahead(DirSource &base, const AheadSettings &settings, SourceDir &start,
                       std::size_t text_length, const struct timespec &start_time);

// Stops the threads and waits for them to end. What was done is still
// served, and the directories still held go back to their source as their
// holders close them.
void end_ahead();

// What the work ahead holds, for the tests: records alive, and the most
// entries of listings read ahead ever held at once, against their cap.
struct AheadHeld {
    std::size_t records = 0;
    std::size_t entries_high_water = 0;
    std::size_t entries_cap = 0;
};
AheadHeld ahead_held();
