#include "front/front.h"
#include "platform/host.h"
#include "platform/os2.h"
#include "sweep/sweep.h"
#include "text/display.h"
#include "text/fold.h"
#include "text/quote.h"

#include <cstdio>
#include <cstring>

// The full search path, owned here for the whole run.
static char full_search_path[PATH_TEXT_MAX];

void remove_start_dir(const char *search_path)
{
    SearchContext &sc = search_context;
    split_search_path(search_path);
    std::size_t length = std::strlen(sc.dir_part);
    if (length > 0 && sc.dir_part[length - 1] == '\\')
        sc.dir_part[--length] = '\0';
    // A drive's root is never removed.
    if (length == 0 || sc.dir_part[length - 1] == ':')
        return;
    if (DosRmDir(sc.dir_part, 0) != NO_ERROR)
        return;
    show_done(true, sc.dir_part);
    ++run_tally.dirs_removed;
}

void normalise_path_argument(char *argument)
{
    for (char *c = argument; *c != '\0'; ++c) {
        *c = ascii_upper(*c);
        if (*c == '/')
            *c = '\\';
    }
}

static const char banner[] = "sweep 1.0 - delete matching files throughout a directory tree\n\n";
static const char usage_format[] = "usage: %s <pathname> [/r] [/q] \n";

// A program's name as the system gave it, shown as every name is (cut short
// only past any path text's length).
static char shown_program[display_size(PATH_TEXT_MAX)];

// The usage line, with the program's name.
static void print_usage(const char *program)
{
    display_text(program, shown_program, sizeof shown_program);
    out_printf(usage_format, shown_program);
}

[[noreturn]] static void print_help(const char *argv0)
{
    display_text(program_name(argv0), shown_program, sizeof shown_program);
    const char *name = shown_program;
    out_printf("usage: %s [-r] [-q] [-n [-0]] [-v] [-x] [-j N] [--] <pathname>\n"
               "   or: %s [--dry-run] <pathname> [/r] [/q]\n",
               name, name);
    out_printf("\n"
               "Deletes every file matching <pathname> in its directory and in all the\n"
               "subdirectories below it, after a y/N confirmation. The pattern matches\n"
               "names in any letter case.\n"
               "  -r, /r          also remove every directory left empty, the starting one too\n"
               "  -q, /q          quiet: no confirmation, no progress line, no totals\n"
               "  -n, --dry-run   delete nothing, list what would go\n"
               "                  (sweep -n -r '*.bak', then sweep -r '*.bak')\n"
               "  -0, --null      with -n: list only the paths, each ended by NUL, for xargs -0\n"
               "  -v, --verbose   a line for each file deleted and each directory removed\n"
               "  -x, --one-file-system\n"
               "                  do not enter directories on other file systems (mount points)\n"
               "  -j N, --jobs=N  threads, 1 to 256 (default: processors + 1, 1 on one, max 16)\n"
               "  -h, --help      this text\n"
               "  -V, --version   the version\n"
               "Write the command line with options (-r, -rq; \"--\" ends them, and \"/\" only\n"
               "separates) or with switches (/r, /Q, /rq; --dry-run first), not both. With\n"
               "switches, a path that holds /r or /q (/tmp/queue) is refused: write it with\n"
               "\\ or relative, or use options. A pattern that begins with \"-\" goes after\n"
               "\"--\", or is written ./-x*.\n"
               "Quote the pattern ('*.bak') so the shell leaves it alone.\n"
               "See man sweep for patterns, paths and exit statuses.\n");
    end_run(0);
}

static const char *usage_words(UsageError error)
{
    switch (error) {
    case UsageError::unknown_option:
        return "unknown option";
    case UsageError::takes_no_value:
        return "takes no value";
    case UsageError::switch_in_options:
        return "a switch beside options: write it as an option (-r, -q), or a path of that name after --";
    case UsageError::no_jobs_value:
        return "needs a number of jobs";
    case UsageError::bad_jobs_value:
        return "not a number of jobs from 1 to 256";
    case UsageError::null_without_dry_run:
        return "only lists what a dry run would take: give -n too";
    case UsageError::extra_path:
        return "a second path argument";
    case UsageError::no_path:
        return "no path argument";
    case UsageError::empty_path:
        return "empty path argument";
    case UsageError::none:
        break;
    }
    return "";
}

// Ends a command line that asks for nothing that can be done, before anything
// is deleted: "sweep: [ARGUMENT: ]WHAT; try 'sweep --help'" on standard
// error, and status 2. With a letter, the argument is named by it alone
// ("-Z" for "-rZ").
[[noreturn]] static void usage_error(UsageError error, const char *argument, char letter = 0)
{
    char what[160];
    std::snprintf(what, sizeof what, "%s; try 'sweep --help'", usage_words(error));
    const char named[3] = {'-', letter, '\0'};
    error_message(letter != 0 ? named : argument, what);
    end_run(2);
}

const char *switch_spelling(char letter)
{
    if (letter == 'r')
        return run_options.options_line ? "-r" : "/r";
    return run_options.options_line ? "-q" : "/q";
}

// The path argument as it was typed, for the messages that name it; cut
// short (only here) when it is longer than any path text.
static char typed_argument[PATH_TEXT_MAX];
static char typed_spelling_buffer[PATH_TEXT_MAX];

// Ends a run that must not go on, before anything is deleted: one line on
// standard error that names the argument, and status 1.
[[noreturn]] static void refuse(const char *subject, const char *what, const char *detail = nullptr)
{
    error_message(subject, what, detail);
    end_run(1);
}

// Refuses a command line that holds a path the switch scan would take for a
// switch, or a switch given twice: either way the run would sweep something
// the user did not name.
static void refuse_ambiguous_switches(int argc, char **argv)
{
    const char *held = nullptr;
    int hidden = find_hidden_switch(argc, argv, &held);
    if (hidden != 0) {
        static char instead[PATH_TEXT_MAX];
        std::snprintf(instead, sizeof instead, "%s", argv[hidden]);
        for (char *c = instead; *c != '\0'; ++c)
            if (*c == '/')
                *c = '\\';
        static char quoted[quoted_size(sizeof instead)];
        shell_quote(instead, quoted, sizeof quoted);
        static char with_options[2 * PATH_TEXT_MAX];
        static char what[sizeof quoted + sizeof with_options + 256];
        int n =
            std::snprintf(what, sizeof what,
                          "holds \"%s\", which would be taken for a switch; write the path with \"\\\" (%s) "
                          "or as a relative path",
                          held, quoted);
        // The same command with options, where it can be written out whole.
        if (command_with_options(argc, argv, run_options.dry_run, with_options, sizeof with_options))
            std::snprintf(what + n, sizeof what - static_cast<std::size_t>(n),
                          ", or the command with options: %s", with_options);
        refuse(argv[hidden], what);
    }
    int twice = find_repeated_switch(argc, argv, &held);
    if (twice != 0) {
        char what[64];
        std::snprintf(what, sizeof what, "\"%s\" is given twice; give each switch once", held);
        refuse(argv[twice], what);
    }
}

// Opens the starting directory before anything is asked or deleted. One that
// cannot be opened is a failure; the host's root is never swept quietly.
// From here on the start is named by its real directory text, so that the
// question and every line after it name what is on disk.
static void check_start()
{
    SearchContext &sc = search_context;
    bool is_root = false;
    char real_dir[PATH_TEXT_MAX];
    USHORT rc = open_start(sc.dir_part, real_dir, sizeof real_dir, &is_root);
    if (rc != NO_ERROR)
        refuse(typed_argument, "cannot open its directory", error_text(rc));
    if (is_root && run_options.quiet) {
        char what[160];
        std::snprintf(what, sizeof what,
                      "names the root directory, and %s would sweep the whole machine without asking; "
                      "name a directory below it, or leave out %s to be asked",
                      switch_spelling('q'), switch_spelling('q'));
        refuse(typed_argument, what);
    }
    std::size_t dir_length = std::strlen(real_dir);
    std::size_t pattern_length = std::strlen(sc.name_pattern);
    if (dir_length + pattern_length >= sizeof full_search_path)
        refuse(typed_argument, "the full search path would be too long");
    std::memcpy(full_search_path, real_dir, dir_length);
    std::memcpy(full_search_path + dir_length, sc.name_pattern, pattern_length + 1);
    split_search_path(full_search_path);
}

// The name pattern as the user typed it, for the question: the end of the
// argument as typed, which the upper-casing left the same but for letter
// case. nullptr when the pattern stands for every file: "*.*" added to a
// directory or typed, or stars alone.
static const char *typed_pattern()
{
    const char *pattern = search_context.name_pattern;
    if (std::strcmp(pattern, "*.*") == 0 || std::strspn(pattern, "*") == std::strlen(pattern))
        return nullptr;
    std::size_t length = std::strlen(pattern);
    std::size_t typed_length = std::strlen(typed_argument);
    if (typed_length < length)
        return pattern;
    const char *typed = typed_argument + typed_length - length;
    for (std::size_t i = 0; i < length; ++i) {
        if (ascii_upper(typed[i]) != pattern[i])
            return pattern;
    }
    return typed;
}

// "--dry-run" as the first argument, spelled exactly so, is taken off the
// command line before anything else looks at it.
static bool take_dry_run(int *argc, char **argv)
{
    if (*argc < 2 || std::strcmp(argv[1], "--dry-run") != 0)
        return false;
    for (int i = 1; i < *argc; ++i)
        argv[i] = argv[i + 1];
    --*argc;
    return true;
}

// A command line of options: the help, the version or a usage error ends the
// run here (standard output stays empty for the error). Otherwise fills
// run_options and returns the index of the path argument. No banner: what
// this command line prints is what was asked for.
static int take_options(int argc, char **argv)
{
    OptionsLine line;
    read_options_line(argc, argv, &line);
    if (line.help)
        print_help(argc > 0 ? argv[0] : nullptr);
    if (line.version) {
        out_printf("sweep 1.0\n");
        end_run(0);
    }
    if (line.error != UsageError::none)
        usage_error(line.error, line.error_arg != 0 ? argv[line.error_arg] : nullptr, line.error_letter);
    run_options.remove_dirs = line.remove_dirs;
    run_options.quiet = line.quiet;
    run_options.dry_run = line.dry_run;
    run_options.verbose = line.verbose;
    run_options.null_paths = line.null_paths;
    run_options.one_file_system = line.one_file_system;
    run_options.jobs = line.jobs;
    run_options.options_line = true;
    return line.path_arg;
}

// The first argument of a command line of switches that begins with "-":
// none is an option there (a leading "--dry-run" is taken off before), and
// taken for a path it would sweep files named like an option the user meant
// ("-N" for "-n"). 0 when there is none.
static int find_dash_argument(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-')
            return i;
    return 0;
}

// A command line of switches: scans them, prints the banner, refuses what
// would sweep something else than named, and ends a line without a usable
// path argument, or with an argument that begins with "-", with the usage
// line and a usage error. Returns the index of the path argument in argv,
// from which a leading "--dry-run" is taken off.
static int take_switches(int argc, char **argv)
{
    run_options.dry_run = take_dry_run(&argc, argv);
    run_options.remove_dirs_arg = find_option(argc, argv, "/r");
    run_options.remove_dirs = run_options.remove_dirs_arg != 0;
    run_options.quiet_arg = find_option(argc, argv, "/q");
    run_options.quiet = run_options.quiet_arg != 0;
    int path_arg = select_path_argument(argc, run_options.remove_dirs_arg, run_options.quiet_arg);

    out_printf("%s", banner);
    int dash = find_dash_argument(argc, argv);
    if (dash != 0) {
        print_usage(argc > 0 ? argv[0] : "sweep");
        usage_error(UsageError::unknown_option, argv[dash], unknown_letter(argv[dash]));
    }
    refuse_ambiguous_switches(argc, argv);
    // An empty argument, as an unset shell variable gives, would otherwise
    // mean every file below the current directory.
    if (path_arg == 0 || argv[path_arg][0] == '\0') {
        print_usage(argc > 0 ? argv[0] : "sweep");
        int extra = path_candidate(argc, run_options.remove_dirs_arg, run_options.quiet_arg, 2);
        if (extra != 0)
            usage_error(UsageError::extra_path, argv[extra]);
        usage_error(path_arg == 0 ? UsageError::no_path : UsageError::empty_path, nullptr);
    }
    return path_arg;
}

void sweep_main(int argc, char **argv)
{
    run_options = {};
    run_tally = {};
    int path_arg = options_command_line(argc, argv) ? take_options(argc, argv) : take_switches(argc, argv);

    std::snprintf(typed_argument, sizeof typed_argument, "%s", argv[path_arg]);
    // The argument as typed, with only its separators turned: the layer
    // looks each of its components up in this spelling first.
    char *typed = typed_spelling_buffer;
    std::snprintf(typed, sizeof typed_spelling_buffer, "%s", argv[path_arg]);
    bool typed_whole = std::strlen(typed) == std::strlen(argv[path_arg]);
    for (char *c = typed; *c != '\0'; ++c)
        if (*c == '/')
            *c = '\\';
    normalise_path_argument(argv[path_arg]);
    USHORT cwd_error = NO_ERROR;
    if (!resolve_target(argv[path_arg], full_search_path, sizeof full_search_path, &cwd_error,
                        typed_whole ? typed : nullptr)) {
        if (cwd_error != NO_ERROR)
            refuse(typed_argument, "the current directory cannot be had", error_text(cwd_error));
        refuse(typed_argument, "the full search path would be too long");
    }
    split_search_path(full_search_path);
    // The split cuts at a ':' as after a drive letter. One that ends a longer
    // directory text came from the name pattern ("SUB\B:C"), and the texts
    // built from that split would name other entries than those the listing
    // matched: refused before anything is deleted.
    std::size_t dir_length = std::strlen(search_context.dir_part);
    if (dir_length > 2 && search_context.dir_part[dir_length - 1] == ':')
        refuse(typed_argument, "a name pattern cannot hold \":\"");
    // The totals are all that needs the files' sizes.
    bool totals = !run_options.quiet && !run_options.null_paths;
    configure_platform({totals, run_options.dry_run, run_options.one_file_system, run_options.jobs,
                        run_options.remove_dirs});
    check_start();
    // A dry run changes nothing, so there is nothing to confirm.
    if (!run_options.quiet && !run_options.dry_run)
        confirm_run(typed_pattern());
    sweep_directory(full_search_path);
    if (run_options.remove_dirs)
        remove_start_dir(full_search_path);
    if (totals)
        print_summary();
    end_run(passed_over() ? 1 : 0);
}
