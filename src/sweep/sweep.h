// The run's shared records and the tree sweep.
#pragma once

#include "platform/host.h"
#include "platform/os2.h"

#include <cstdint>

// The switches, filled once by the front end. The indices are those of the
// first arguments that hold "/r" and "/q", 0 when there is none (and on a
// command line of options, which has no switch arguments).
struct RunOptions {
    bool remove_dirs;
    bool quiet;
    int remove_dirs_arg;
    int quiet_arg;
    bool dry_run;         // "--dry-run", "-n": nothing changes; each entry is listed instead
    bool verbose;         // "-v": a line for each entry in place of the progress line
    bool null_paths;      // "-0" (with "-n"): the entries' host paths alone, each ended by NUL
    bool one_file_system; // "-x": directories on another file system than the start's are
                          // neither entered nor removed
    unsigned jobs;        // "-j N": 1 to 256; 0 for the default
    bool options_line;    // the command line was one of options (-r, -q), not switches
};

// What the run has done, for the totals.
struct RunTally {
    std::uint64_t files_deleted;
    std::uint64_t bytes_deleted; // sum of the deleted files' own sizes
    std::uint64_t dirs_removed;
};

// The one search state that every level of the sweep shares.
struct SearchContext {
    char dir_part[PATH_TEXT_MAX];                 // "C:\WORK\", ending with its separator, or ""
    char name_pattern[PATH_TEXT_MAX];             // "*.BAK"
    char listing_pattern[PATH_TEXT_MAX + 3];      // dir_part followed by "*.*"
    char work_path[PATH_TEXT_MAX + NAME_MAX_LEN]; // dir_part and one entry's name
    FILEFINDBUF find_record;
    HDIR search_handle;
    USHORT search_count;
};

extern RunOptions run_options;
extern RunTally run_tally;
extern SearchContext search_context;

// Given a search path of fewer than PATH_TEXT_MAX bytes, loads dir_part,
// name_pattern and listing_pattern from it and sets search_count to 1. The
// parts joined give the search path again.
void split_search_path(const char *search_path);

// Given a search path ("C:\WORK\*.BAK"), deletes every matching file in its
// directory and below, visiting subdirectories depth-first after the files,
// and under remove_dirs removes each subdirectory left empty. Updates
// run_tally and, unless quiet, prints a progress line for each deletion and
// removal. depth is that of the directory, 1 for the starting one; a
// subdirectory deeper than depth_bound() is passed over. Ends the run with
// the error code when a listing cannot be re-opened.
void sweep_directory(const char *search_path, unsigned depth = 1);

// Given a deleted file's (or a removed directory's) path text of fewer than
// sizeof search_context.work_path bytes: shows it as the run shows its work.
// Under null_paths its raw host path ended by a NUL, and nothing else. A dry
// run lists the entry's host path on a line of its own ("delete /a/b.bak",
// "remove /a"). On the command line of switches any other run that is not
// quiet writes the progress line ("Deleted File ", then the text in 65
// columns, or "Removed Directory " and 60 columns), the text as display_text
// shows it, cut by whole characters and to the terminal's width less one,
// ending in "\r". On the command line of options, under verbose or when
// standard output is no terminal, a line "deleted /a/b.bak" or "removed /a";
// else, unless quiet, the progress line "[COUNT] deleted /a/b.bak" (the
// files deleted so far) in the terminal's width less one, the path shortened
// in its middle. Host paths are shown as display_host_path (text/quote.h)
// shows them on the command line of options, as display_text on the other.
void show_done(bool directory, const char *path_text);

// Re-opens the listing of the directory that search_context describes and
// advances it to entry number position (counting from 1), so that
// find_record holds that entry. Ends the run with the error code when the
// listing cannot be re-opened.
void resume_listing(std::uint64_t position);
