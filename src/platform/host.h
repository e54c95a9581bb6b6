// The host's extensions of the OS/2 services of platform/os2.h: what the
// layer on this host offers the logic beyond them (its settings, the start
// reached as the host allows, the real paths and the terminal, the messages
// and the run's record of what it passed over), and, through
// platform/rules.h, the rules that the sweep and the layer decide by alike.
// The logic may include it; any other implementation of os2.h provides
// these too.
#pragma once

#include "platform/os2.h"
#include "platform/rules.h"

#include <cstddef>
#include <cstdint>

// Given the handle of a listing that DosFindFirst has just started and a
// position (counting from 1): leaves the listing and the record exactly as
// position - 1 calls of DosFindNext would, and returns what the last of them
// would (0 when position is 1). Costs no more than a step when the directory's
// listing has stood still since it last stood on that position.
// Linked as the searches it stands for are (see os2.h).
extern "C" USHORT seek_listing(HDIR handle, std::uint64_t position, FILEFINDBUF *record, USHORT record_length,
                               USHORT *count);

// Given the full search path again, in the letter case the user typed its
// argument (the same bytes but for letter case): remembers it, so that
// DosQFileMode and open_start look up each component of the argument first
// as the user typed it.
void typed_spelling(const char *typed_search_path);

// Given the directory text of the starting directory ("C:\WORK\"): reaches
// it from the root and holds it open for the sweep's first search. Each
// literal component is looked up as the user typed it, then as the text
// spells it, then as the one entry equal to it with ASCII case ignored that
// is not a link (several: none). A link is followed, unless it lies in a
// sticky directory others may write and belongs to neither the user nor
// that directory's owner: that ends the call with ERROR_ACCESS_DENIED,
// which error_text words. Stores the directory's real text in real_text, a
// buffer of size bytes: "C:\" and its names as they are on disk, "." and
// ".." resolved ("C:\" for the root), the text every later call names it
// by. Sets *is_host_root when it is the host's root directory, however it
// was named.
USHORT open_start(const char *dir_text, char *real_text, std::size_t size, bool *is_host_root);

// How the layer serves the run, set once before the first search.
struct PlatformOptions {
    bool file_sizes;              // searches fill cbFile (it costs a stat per file)
    bool dry_run;                 // DosDelete and DosRmDir change nothing on disk: they
                                  // judge whether the system would let the entry go, say
                                  // so where it would not, as the real run would, and
                                  // else take the entry out of the kept listings as if it
                                  // were gone; a directory counts as empty once all it
                                  // held is taken out so, and one the sweep could not
                                  // list is never taken for empty
    bool one_file_system = false; // a directory below the start on another device than the
                                  // start's (a mount point) is not entered: its searches
                                  // find nothing, and DosRmDir leaves it, both unsaid
    unsigned jobs = 0;            // threads in all, the logic's own included: 1 for the
                                  // logic's alone, 0 for the layer's default; with more,
                                  // the layer works ahead of the sweep (see ahead.h)
    bool remove_dirs = false;     // the sweep removes each subdirectory once it is swept:
                                  // the work ahead may remove one it has left empty
};
void configure_platform(const PlatformOptions &options);

// Given a path text: the entry's host path, its names as they are on disk,
// as raw bytes ("/home/rob/a b.bak"): shown, it must go through display_text
// (text/display.h) or display_host_path (text/quote.h). Valid until the
// next call.
const char *host_path(const char *path_text);

// Given a path text: the same text with each name as it is on disk, raw, so
// that a name the layer hands up otherwise (see DosFindFirst) is shown by
// its real bytes. Valid until the next call.
const char *real_path_text(const char *path_text);

// Whether standard output is a terminal.
bool standard_output_is_terminal();

// The width of the terminal that standard output is, in columns, read again
// after the terminal says it changed; 0 when it is not a terminal or does
// not say.
unsigned console_columns();

// While on: what standard output is given also goes to the terminal the keys
// are read from, when that is not where standard output goes, so that the
// question is seen where it is answered. With only, it goes to that
// terminal alone: standard output (a log, a pipe) gets none of it unless it
// is that terminal, and nothing at all when there is no terminal.
void mirror_to_terminal(bool on, bool only = false);

// While on: a signal that ends the run first ends the line that stands on
// the terminal the keys are read from, so that the shell's prompt after it
// starts on a line of its own.
void end_line_on_signal(bool on);

// When a line stands on the terminal that standard output is (the last byte
// written was no newline: a progress line, a question), writes a newline.
void out_end_line();

// Writes the line "sweep: SUBJECT: WHAT" (then ": DETAIL" when detail is not
// null; "sweep: WHAT" when subject is null) on standard error, after the
// pending output, each part shown as display_text (text/display.h) shows
// it; on a terminal where a progress line stands, it starts on a line of its
// own.
void error_message(const char *subject, const char *what, const char *detail = nullptr);

// The system's words for the failure behind error when it is the code that
// the layer's last failure gave ("Permission denied"), else words for the code.
const char *error_text(USHORT error);

// Given the path text of something the run was asked to do and could not,
// and what stopped it ("too deep"): says so with the entry's host path and
// records that the run passed something over.
void pass_over(const char *path_text, const char *what);

// True once the run passed something over: a file not deleted, a directory
// that could not be listed, entered or removed, an entry whose name no path
// text can carry.
bool passed_over();
