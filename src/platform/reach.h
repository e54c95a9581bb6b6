// What the layer asks of the host beside its sources (source.h): the
// current drive and directory (DosQCurDisk, DosQCurDir, os2.h), a directory
// reached by its text from the root, an entry looked up by a name the user
// gave, and whether the start still stands where it was found. These, the
// dry run's judgement (judge.h), the terminal (console.cpp) and the mount
// table are all the host calls of the layer that no source serves; the
// directory stack, the searches and the services that delete reach the
// host through them alone.
//
// A directory text is reached from the root, component by component: each
// literal component in the spelling the user typed, then as the text spells
// it, then as the one entry equal to it with ASCII case ignored that is not
// a link; a link is followed by the layer itself, and, for a start, only
// where nobody but the user or the owner of the directory it lies in could
// have planted it.
#pragma once

#include "platform/dirstack.h"
#include "platform/os2.h"
#include "platform/source.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>

// What a directory is reached for.
enum class Reach {
    start, // the run's start: opened for reading, its real text, its parent
    level, // a level of its own: opened for reading
    look,  // an entry of it to be looked up or taken out: searchable only
};

// Where reaching a directory text led. What is held in it goes back to
// direct_source() (source.h) when it goes.
struct Reached {
    SourceDir dir;          // the directory, as direct_source() serves it
    struct stat st = {};    // its status (start, level)
    std::string host;       // its host path ("/home/rob/work")
    std::string real_text;  // start: its directory text, "C:\" and its names as
                            // they are on disk, "." and ".." resolved
    bool host_root = false; // start: it is the host's root directory
    // start: the directory it was found in (searchable only) and its name
    // there; no name where it has none (the root) or that could not be opened.
    SourceDir parent;
    std::string name;

    Reached() = default;
    Reached(const Reached &) = delete;
    Reached &operator=(const Reached &) = delete;
    ~Reached();
};

// Given a directory text ("C:\A\B\", "C:\", "C:" or ""): reaches it, from the
// root, or, for a text without one, from the current directory, as the
// header says ("." and ".." as the kernel takes them). Reached for a start
// or a level, a link planted by another user ends it with
// ERROR_ACCESS_DENIED; for a start, so does a real path that no path text
// can carry (ERROR_PATH_NOT_FOUND). Returns 0 or the code; error_text()
// words it.
USHORT reach_directory(const char *text, std::size_t length, Reach reach, Reached *out);

// Given a directory that direct_source() or reach_directory opened, and a
// literal component of a path the user gave, with the spelling the user
// typed it in (typed, or nullptr): looks it up in the order of the header
// and stores the entry's status, a link followed, and the name it was found
// by. An empty name stands for the directory itself. Returns 0 or the
// errno; ENOENT also when several entries equal it with letter case ignored.
int look_up_entry(const SourceDir &dir, const char *name, std::size_t length, const char *typed,
                  struct stat *st, std::string *used);

// Whether the start's name in the directory it was found in still stands
// for the directory that was opened.
bool start_still_there(const StartRecord &start);
