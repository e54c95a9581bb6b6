#include "front/display.h"
#include "front/front.h"
#include "platform/os2.h"
#include "sweep/sweep.h"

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
        if (*c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - 'a' + 'A');
        if (*c == '/')
            *c = '\\';
    }
}

static const char banner[] = "sweep 1.0 - delete matching files throughout a directory tree\n\n";
static const char usage_format[] = "usage: %s <pathname> [/r] [/q] \n";

// The usage line, with the program's name as the system gave it, shown as
// every name is (cut short only past any path text's length).
static void print_usage(const char *program)
{
    static char shown[display_size(PATH_TEXT_MAX)];
    display_text(program, shown, sizeof shown);
    out_printf(usage_format, shown);
}

// "--help" or "--version" as the whole command line, letter for letter. Any
// other use of them (another argument beside, other letter case) is an
// ordinary command line and goes the usual way.
static void answer_help_or_version(int argc, char **argv)
{
    if (argc != 2)
        return;
    if (std::strcmp(argv[1], "--version") == 0) {
        out_printf("sweep 1.0\n");
        end_run(0);
    }
    if (std::strcmp(argv[1], "--help") != 0)
        return;
    out_printf("%s", banner);
    print_usage(argv[0]);
    out_printf("\n"
               "Deletes every file matching <pathname> in its directory and in all the\n"
               "subdirectories below it, after a Y/N confirmation.\n"
               "  /r  also remove every directory left empty, the starting one included\n"
               "  /q  quiet: no confirmation, no progress lines, no totals\n"
               "  --dry-run, as the first argument: delete nothing, list what would go\n"
               "      (sweep --dry-run '*.bak' /r, then sweep '*.bak' /r)\n"
               "Switches are spelled with / and the letters alone (/r, /Q, /rq); a path\n"
               "that holds /r or /q (/tmp/queue) is refused: write it with \\ or relative.\n"
               "Quote the pattern ('*.bak') so the shell leaves it alone.\n"
               "See man sweep for patterns, paths and exit statuses.\n");
    end_run(0);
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
static void refuse_ambiguous_switches(int argc, char **argv, int path_arg)
{
    const char *held = nullptr;
    int hidden = find_hidden_switch(argc, argv, &held);
    if (hidden != 0) {
        char instead[PATH_TEXT_MAX];
        std::snprintf(instead, sizeof instead, "%s", argv[hidden]);
        for (char *c = instead; *c != '\0'; ++c)
            if (*c == '/')
                *c = '\\';
        char what[PATH_TEXT_MAX + 128];
        std::snprintf(what, sizeof what,
                      "holds \"%s\", which would be taken for a switch; write the path with \"\\\" (%s) "
                      "or as a relative path",
                      held, instead);
        refuse(argv[hidden], what);
    }
    if (path_arg != 0 && (held = held_switch(argv[path_arg])) != nullptr) {
        char what[64];
        std::snprintf(what, sizeof what, "\"%s\" is given twice; give each switch once", held);
        refuse(argv[path_arg], what);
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
    if (is_root && run_options.quiet)
        refuse(typed_argument,
               "names the root directory, and /q would sweep the whole machine without asking; "
               "name a directory below it, or leave out /q to be asked");
    std::size_t dir_length = std::strlen(real_dir);
    std::size_t pattern_length = std::strlen(sc.name_pattern);
    if (dir_length + pattern_length >= sizeof full_search_path)
        refuse(typed_argument, "the full search path would be too long");
    std::memcpy(full_search_path, real_dir, dir_length);
    std::memcpy(full_search_path + dir_length, sc.name_pattern, pattern_length + 1);
    split_search_path(full_search_path);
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

void sweep_main(int argc, char **argv)
{
    bool dry_run = take_dry_run(&argc, argv);
    answer_help_or_version(argc, argv);
    run_options = {};
    run_options.dry_run = dry_run;
    run_tally = {};
    run_options.remove_dirs_arg = find_option(argc, argv, "/r");
    run_options.remove_dirs = run_options.remove_dirs_arg != 0;
    run_options.quiet_arg = find_option(argc, argv, "/q");
    run_options.quiet = run_options.quiet_arg != 0;
    int path_arg = select_path_argument(argc, run_options.remove_dirs_arg, run_options.quiet_arg);

    out_printf("%s", banner);
    refuse_ambiguous_switches(argc, argv, path_arg);
    // An empty argument, as an unset shell variable gives, would otherwise
    // mean every file below the current directory.
    if (path_arg == 0 || argv[path_arg][0] == '\0') {
        print_usage(argc > 0 ? argv[0] : "sweep");
        end_run(0);
    }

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
    configure_platform({!run_options.quiet, run_options.dry_run});
    check_start();
    // A dry run changes nothing, so there is nothing to confirm.
    if (!run_options.quiet && !run_options.dry_run)
        confirm_run();
    sweep_directory(full_search_path);
    if (run_options.remove_dirs)
        remove_start_dir(full_search_path);
    if (!run_options.quiet)
        print_summary();
    end_run(passed_over() ? 1 : 0);
}
