// The command front end: switches, the path argument, its resolution to a
// full search path, the confirmation and the totals.
#pragma once

#include "platform/os2.h"

#include <cstddef>
#include <cstdint>

// Given the argument count, the vector and a two-character switch ("/r" or
// "/q"): the index (1 to argc - 1) of the first argument holding the switch
// anywhere, letter case of A-Z ignored; 0 when none does.
int find_option(int argc, const char *const *argv, const char *option);

// Given the argument count and the indices of the "/r" and "/q" arguments (0
// when absent): the index of the one argument left as the path argument, or 0
// when there is not exactly one.
int select_path_argument(int argc, int remove_dirs_arg, int quiet_arg);

// Given an argument: the first switch it holds, "/r" before "/q", as the
// scan finds them (letter case ignored); nullptr when it holds none.
const char *held_switch(const char *argument);

// Given the argument count and vector: the index of the first argument that
// holds a switch but is not spelled with "/", r, q, R and Q alone
// ("/tmp/queue/*.tmp", "C:/REPORTS", "x/rq"), with the switch it holds in
// *held; 0 when there is none. Such an argument is a path that the scan would
// take for a switch.
int find_hidden_switch(int argc, const char *const *argv, const char **held);

// Given the path argument as typed: upper-cases a-z in place (other bytes stay
// as they are) and turns every "/" into "\".
void normalise_path_argument(char *argument);

// Given the upper-cased path argument, with "\" as its separator: writes the
// full search path ("C:\WORK\*.BAK") into path, a buffer of size bytes,
// completed against the current drive and directory, with "*.*" added to a
// directory (never to a last component holding "*" or "?", which is a name
// pattern whatever entry of that name exists). Returns false, with nothing
// to search, when the result would not fit or when the current directory it
// needs cannot be had; *cwd_error (when given) is then the code of
// DosQCurDir, or 0 when the text would not fit. typed, when given, is the
// argument as the user typed it (only "/" turned into "\"): the layer is
// told that spelling of the path (typed_spelling) before the directory test.
bool resolve_target(const char *argument, char *path, std::size_t size, USHORT *cwd_error = nullptr,
                    const char *typed = nullptr);

// Announces the sweep that search_context describes and reads the one-key
// answer. Returns only when the user confirmed with Y and Enter; a refusal
// ends the run with status 0, a keyboard that cannot be read with status 1.
void confirm_run();

// Given a value and a buffer of at least GROUPED_MAX bytes: writes the value in
// decimal with a comma between groups of three digits.
constexpr std::size_t GROUPED_MAX = 32;
void group_thousands(std::uint64_t value, char *text);

// Prints the totals of run_tally: files and bytes, and under "/r" directories.
void print_summary();

// Under "/r", after the sweep: removes the starting directory of the full
// search path when it is empty, never a drive's root.
void remove_start_dir(const char *full_search_path);

// The program: given the argument vector, runs the whole sequence and ends the
// process with the run's status.
[[noreturn]] void sweep_main(int argc, char **argv);
