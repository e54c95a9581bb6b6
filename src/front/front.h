// The command front end: switches, the path argument, its resolution to a
// full search path, the confirmation and the totals.
#pragma once

#include "platform/host.h"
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

// Given the same and a number n from 1: the index of the n-th argument left
// beside the switch arguments, 0 when there are fewer.
int path_candidate(int argc, int remove_dirs_arg, int quiet_arg, int n);

// Given an argument: the first switch it holds, "/r" before "/q", as the
// scan finds them (letter case ignored); nullptr when it holds none.
const char *held_switch(const char *argument);

// Given the argument count and vector: the index of the first argument that
// holds a switch but is not spelled with "/", r, q, R and Q alone
// ("/tmp/queue/*.tmp", "C:/REPORTS", "x/rq"), with the switch it holds in
// *held; 0 when there is none. Such an argument is a path that the scan would
// take for a switch.
int find_hidden_switch(int argc, const char *const *argv, const char **held);

// Given the argument count and vector: the index of the first argument that
// holds a switch an earlier argument holds too, with that switch in *held
// ("/r" before "/q"); 0 when each switch is given once. Meant
// for a command line without hidden switches (find_hidden_switch), where
// every argument that holds a switch is a switch argument.
int find_repeated_switch(int argc, const char *const *argv, const char **held);

// Given an argument: true when it is spelled with "/", r, q, R and Q alone and
// holds a switch ("/r", "/Q", "/r/q", "/rq"): a switch argument.
bool switch_argument(const char *argument);

// --- The command line with options -------------------------------------------
//
// Beside the switch scan, sweep reads a command line of options: -r, -q, -n
// (--dry-run), -v (--verbose), -0 (--null), -x (--one-file-system), -h
// (--help), -V (--version), -j N (-jN, --jobs=N, --jobs N); short ones
// combine (-rq, -rj4), and "--" ends them. A command line that holds "--",
// an option or a long option given a value it takes none of ("--help=x")
// anywhere, a leading "--dry-run" aside, is read this way; any other one by
// the switch scan.

// Given an argument: true when it is an option: one of the long ones exactly
// ("--jobs=" with any value), or "-" followed by short option letters, the
// last of which may be a "j" with its digits next to it ("-rq", "-j4").
bool is_option(const char *argument);

// Given an argument: true when it is a long option other than "--jobs"
// followed by "=" and anything ("--help=x", "--dry-run="): an option given
// a value, which it takes none of.
bool option_with_value(const char *argument);

// Given the argument count and vector: true when the command line is one of
// options: it holds "--", an option or an option given a value, a
// "--dry-run" as argument 1 aside.
bool options_command_line(int argc, const char *const *argv);

// What is wrong with a command line, so that nothing is done.
enum class UsageError {
    none,
    unknown_option,       // "-" and something not an option, before "--"
    takes_no_value,       // "--help=x": a long option given a value
    switch_in_options,    // "/r", "/Q", "/rq" before "--" beside options
    no_jobs_value,        // "-j" or "--jobs" last, with no number after it
    bad_jobs_value,       // a number of jobs that is not 1 to 256
    null_without_dry_run, // "-0" on a command line without "-n"
    extra_path,           // a second path argument
    no_path,              // no path argument
    empty_path,           // an empty path argument
};

// A command line of options as read_options_line reads it.
struct OptionsLine {
    bool remove_dirs, quiet, dry_run, verbose, null_paths, one_file_system, help, version;
    unsigned jobs;     // 1 to 256; 0 when not given
    int path_arg;      // the index of the path argument, 0 when there is none
    UsageError error;  // the first usage error, in the order of the arguments;
                       // "-0" without "-n" after them, and a missing or empty
                       // path argument last
    int error_arg;     // the argument it is about, 0 for none
    char error_letter; // the short option letter of that argument the error is
                       // about ("Z" of "-rZ", "0" of "-r0"), 0 when it is about
                       // the whole argument
};

// Given the argument count and vector of a command line of options: reads
// every argument, the help and version options too, into *line. "-j" takes
// the rest of its argument, or else the next argument, as its number.
void read_options_line(int argc, const char *const *argv, OptionsLine *line);

// Given an argument that begins with "-" and is no option: the character a
// message names it by, "-" and that one ("Z" for "-Z" and "-rZ"), when the
// argument is short option letters other than "j" followed by that letter or
// digit; 0 when the message names the whole argument ("--quiet", "-x*",
// "-j4x", "-").
char unknown_letter(const char *argument);

// Given an argument and a buffer of size bytes: writes the argument as a
// shell reads it back (shell_quote, text/quote.h). False when it would not
// fit.
bool shell_quoted(const char *argument, char *text, std::size_t size);

// Given the argument count and vector of a command line read by the switch
// scan (a leading "--dry-run" taken off, dry_run telling of it) and a buffer
// of size bytes: writes the same command with options, "sweep", then
// "--dry-run", "-r" and "-q" for the switch arguments, then "--" and every
// other argument, shell-quoted ("sweep -q -- '/tmp/queue/*.tmp'"). False
// when it would not fit.
bool command_with_options(int argc, const char *const *argv, bool dry_run, char *text, std::size_t size);

// Given argument 0: the program's name without its directory ("sweep" for
// "/usr/bin/sweep"; "sweep" when it is missing or empty).
const char *program_name(const char *argv0);

// The way this command line spells the switch of the letter ('r' or 'q'):
// "-q" on a command line of options, "/q" on one of switches.
const char *switch_spelling(char letter);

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
// On the command line of options the question names the start by its host
// path and the pattern as typed_pattern gives it (the user's spelling;
// nullptr for a pattern of every file), and a newline follows the answer.
void confirm_run(const char *typed_pattern = nullptr);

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
