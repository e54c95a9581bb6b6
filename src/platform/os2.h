// The OS/2 services the front end and the sweep are written against, provided
// on a POSIX host. Path texts use the OS/2 form: "C:\WORK\SUB\*.BAK". The host's
// whole tree is drive C; "C:\" is "/". Every service returns NO_ERROR (0) or one
// of the error codes below; callers test for 0.
//
// This header and platform/host.h, the host's own extensions of these
// services, are the seam between the program's logic and the system: the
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

// A host name, without its terminator, is at most this long.
constexpr unsigned NAME_MAX_LEN = 255;

// One listing entry. The host's names do not fit the 36-byte OS/2 record, so
// this one is wider; the fields keep their OS/2 names.
struct FILEFINDBUF {
    std::uint64_t cbFile;           // the entry's own size; filled only by searches
                                    // whose mask lists no directories, and only while
                                    // file sizes are wanted (see configure_platform, platform/host.h), else 0
    USHORT attrFile;                // FILE_DIRECTORY, FILE_HIDDEN (name begins with
                                    // "."), FILE_READONLY (where cbFile is filled)
    std::uint8_t cchName;           // length of achName
    char achName[NAME_MAX_LEN + 1]; // the whole name, NUL-terminated
};

// The file-system services have the system's C names and linkage, as the
// system's own interface gives them: a test can then stand between the logic
// and the layer by name (the tests' fake platform records the calls so).
extern "C" {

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
// component of the path the user typed is looked up as open_start (platform/host.h) says.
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

// Ends the listing on the handle. Returns 0.
USHORT DosFindClose(HDIR handle);

// Given a path naming a file (anything but a directory) literally: returns 0
// once that entry itself is gone; a link is removed, never its target. A
// failure other than "not there" or "is a directory" is said on standard
// error and makes the run incomplete (see passed_over, platform/host.h).
USHORT DosDelete(const char *path, ULONG reserved);

// Given a path naming a directory literally: returns 0 once it is gone. Fails
// for a directory that still holds entries and for a link. A failure is said
// on standard error and makes the run incomplete only for a directory that
// the sweep saw left empty: one that held anything it kept, or an entry no
// listing shows, is no failure, whatever the error. The starting directory
// (its text as open_start, platform/host.h, gave it, without the last backslash) is removed
// by its name in the directory it was found in, and only while that name
// still stands for the directory that was opened.
USHORT DosRmDir(const char *path, ULONG reserved);

} // extern "C"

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

// Formats like printf and writes to standard output: at once on a terminal,
// otherwise buffered until a key is read or the run ends. The text is written
// as it is: a name or a path in it must have been through display_text. A
// signal that ends the run drops what cannot be written without waiting.
void out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes pending output, restores the terminal and ends the process with the
// low 8 bits of status; with 1 instead of 0 when standard output could not be
// written (which it then says on standard error).
[[noreturn]] void end_run(int status);
