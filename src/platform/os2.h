// The OS/2 services the front end and the sweep are written against, provided
// on a POSIX host. Path texts use the OS/2 form: "C:\WORK\SUB\*.BAK". The host's
// whole tree is drive C; "C:\" is "/". Every service returns NO_ERROR (0) or one
// of the error codes below; callers test for 0.
//
// This header is the seam between the program's logic and the system: the
// logic includes nothing else of the host, and a test may link the logic
// against another implementation of these operations.
#pragma once

#include <cstddef>
#include <cstdint>

using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using HDIR = USHORT;

constexpr HDIR HDIR_SYSTEM = 1;

constexpr USHORT NO_ERROR = 0;
constexpr USHORT ERROR_FILE_NOT_FOUND = 2;
constexpr USHORT ERROR_PATH_NOT_FOUND = 3;
constexpr USHORT ERROR_ACCESS_DENIED = 5;
constexpr USHORT ERROR_NO_MORE_FILES = 18;
constexpr USHORT ERROR_GEN_FAILURE = 31;
constexpr USHORT ERROR_SHARING_VIOLATION = 32;
constexpr USHORT ERROR_FILENAME_EXCED_RANGE = 206;

constexpr USHORT FILE_READONLY = 0x01;
constexpr USHORT FILE_HIDDEN = 0x02;
constexpr USHORT FILE_SYSTEM = 0x04;
constexpr USHORT FILE_DIRECTORY = 0x10;

// Path texts, from the drive letter to the terminator, fit in this many bytes.
constexpr unsigned PATH_TEXT_MAX = 4096;
// A host name, without its terminator, is at most this long.
constexpr unsigned NAME_MAX_LEN = 255;

// What the sweep and the layer decide alike, so that the layer never plans
// work ahead in a directory the sweep would not enter.
//
// Whether a listing entry is a subdirectory for the sweep to enter: a
// directory other than "." and "..".
inline bool is_subdirectory_entry(USHORT attributes, const char *name, std::size_t length)
{
    if ((attributes & FILE_DIRECTORY) == 0)
        return false;
    return !(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.');
}

// Whether a subdirectory's search path fits in a path text: the directory
// text it lies in (dir_length bytes), its name, a backslash and the pattern.
inline bool child_search_path_fits(std::size_t dir_length, std::size_t name_length,
                                   std::size_t pattern_length)
{
    return dir_length + name_length + 1 + pattern_length < PATH_TEXT_MAX;
}

// One listing entry. The host's names do not fit the 36-byte OS/2 record, so
// this one is wider; the fields keep their OS/2 names.
struct FILEFINDBUF {
    std::uint64_t cbFile;           // the entry's own size; filled only by searches
                                    // whose mask lists no directories, and only while
                                    // file sizes are wanted (see configure_platform), else 0
    USHORT attrFile;                // FILE_DIRECTORY, FILE_HIDDEN (name begins with
                                    // "."), FILE_READONLY (where cbFile is filled)
    std::uint8_t cchName;           // length of achName
    char achName[NAME_MAX_LEN + 1]; // the whole name, NUL-terminated
};

// Stores the current drive (always 3, C) and the map of existing drives
// (bit 0 for A). Returns 0.
USHORT DosQCurDisk(USHORT *drive, ULONG *drive_map);

// Given a drive number (1 for A, 0 for the current one) and a buffer of *length
// bytes: stores that drive's current directory without drive letter and
// leading backslash ("" at the root) and returns 0. When the drive does not
// exist or its directory cannot be had in full, stores "" and returns nonzero.
USHORT DosQCurDir(USHORT drive, char *buffer, USHORT *length);

// Given a path naming an entry literally: returns 0 and stores its attributes
// (a link is followed, so a link to a directory has FILE_DIRECTORY). Each
// component of the path the user typed is looked up as open_start says.
USHORT DosQFileMode(const char *path, USHORT *attributes, ULONG reserved);

// Given "DIR\PATTERN", *handle == HDIR_SYSTEM, an attribute mask, a record of
// length >= sizeof(FILEFINDBUF) and *count >= 1: ends any listing on the
// handle, starts one of the entries of DIR matching PATTERN and the mask
// (FILE_DIRECTORY and FILE_HIDDEN entries appear only when the mask has the
// bit), and returns 0 with the first one in the record and *count = 1. A
// name that holds "\" is handed up with U+F05C standing in for each one,
// and U+F05C in any text given to the layer stands for "\" again; a name
// that holds U+F05C itself, which no text can carry, is never listed.
// Entries come sorted by name in byte order, "." and ".." included; a fresh
// listing returns the same entries in the same order, less those deleted or
// removed since. A directory whose listing was started is held open: its
// subdirectories are reached relative to it and never through a link.
USHORT DosFindFirst(const char *pattern, HDIR *handle, USHORT attribute_mask, FILEFINDBUF *record,
                    USHORT record_length, USHORT *count, ULONG reserved);

// Returns 0 with the listing's next entry, else nonzero (ERROR_NO_MORE_FILES
// at its end). Deleting or removing the entry last returned leaves the listing
// intact.
USHORT DosFindNext(HDIR handle, FILEFINDBUF *record, USHORT record_length, USHORT *count);

// Given the handle of a listing that DosFindFirst has just started and a
// position (counting from 1): leaves the listing and the record exactly as
// position - 1 calls of DosFindNext would, and returns what the last of them
// would (0 when position is 1). Costs no more than a step when the directory's
// listing has stood still since it last stood on that position.
USHORT seek_listing(HDIR handle, std::uint64_t position, FILEFINDBUF *record, USHORT record_length,
                    USHORT *count);

// Ends the listing on the handle. Returns 0.
USHORT DosFindClose(HDIR handle);

// Given a path naming a file (anything but a directory) literally: returns 0
// once that entry itself is gone; a link is removed, never its target. A
// failure other than "not there" or "is a directory" is said on standard
// error and makes the run incomplete (see passed_over).
USHORT DosDelete(const char *path, ULONG reserved);

// Given a path naming a directory literally: returns 0 once it is gone. Fails
// for a directory that still holds entries and for a link. A failure is said
// on standard error and makes the run incomplete only for a directory that
// the sweep saw left empty: one that held anything it kept, or an entry no
// listing shows, is no failure, whatever the error. The starting directory
// (its text as open_start gave it, without the last backslash) is removed
// by its name in the directory it was found in, and only while that name
// still stands for the directory that was opened.
USHORT DosRmDir(const char *path, ULONG reserved);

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

// The deepest level, counting the starting directory as 1, that the sweep may
// enter within this process's stack and open-file limits with room to spare.
// Read from the limits at the first call, which configure_platform makes.
unsigned depth_bound();

// Reads one keystroke from the terminal, not from standard input, unechoed:
// Enter is '\r', Backspace '\b', a whole escape sequence (a cursor or
// function key, a terminal's reply: a control sequence or a control string,
// opened by ESC or by its 8-bit control, up to its terminator however long)
// one ESC (0x1B), any other byte as it is (0 to 255). Returns -1 when no key
// can be read; a read that fails inside a sequence returns -1 as well, and
// the next call goes on inside that sequence. Pending output is written
// first. Keys typed before the terminal was first taken for keys (by this
// call or by mirror_to_terminal) are thrown away, never read.
int read_key();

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

// Formats like printf and writes to standard output: at once on a terminal,
// otherwise buffered until a key is read or the run ends. The text is written
// as it is: a name or a path in it must have been through display_text. A
// signal that ends the run drops what cannot be written without waiting.
void out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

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

// Writes pending output, restores the terminal and ends the process with the
// low 8 bits of status; with 1 instead of 0 when standard output could not be
// written (which it then says on standard error).
[[noreturn]] void end_run(int status);
