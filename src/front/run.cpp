#include "front/front.h"
#include "platform/os2.h"
#include "sweep/sweep.h"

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
    if (!run_options.quiet)
        out_printf("Removed Directory %-60.60s\r", sc.dir_part);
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
    out_printf(usage_format, argv[0]);
    out_printf("\n"
               "Deletes every file matching <pathname> in its directory and in all the\n"
               "subdirectories below it, after a Y/N confirmation.\n"
               "  /r  also remove every directory left empty, the starting one included\n"
               "  /q  quiet: no confirmation, no progress lines, no totals\n"
               "An argument holding /r or /q anywhere, in any letter case, counts as that\n"
               "switch. Quote the pattern ('*.bak') so the shell leaves it alone.\n"
               "See man sweep for patterns, paths and exit statuses.\n");
    end_run(0);
}

void sweep_main(int argc, char **argv)
{
    answer_help_or_version(argc, argv);
    run_options = {};
    run_tally = {};
    run_options.remove_dirs_arg = find_option(argc, argv, "/r");
    run_options.remove_dirs = run_options.remove_dirs_arg != 0;
    run_options.quiet_arg = find_option(argc, argv, "/q");
    run_options.quiet = run_options.quiet_arg != 0;
    int path_arg = select_path_argument(argc, run_options.remove_dirs_arg, run_options.quiet_arg);

    out_printf("%s", banner);
    // An empty argument, as an unset shell variable gives, would otherwise
    // mean every file below the current directory; one made of switches alone
    // ("/r" after an earlier "/r"), once "/" is "\", the root of the drive.
    if (path_arg == 0 || argv[path_arg][0] == '\0' || only_switches(argv[path_arg])) {
        out_printf(usage_format, argc > 0 ? argv[0] : "sweep");
        end_run(0);
    }

    normalise_path_argument(argv[path_arg]);
    if (!resolve_target(argv[path_arg], full_search_path, sizeof full_search_path))
        end_run(1);
    split_search_path(full_search_path);
    // The split cuts at a ':' as after a drive letter. One that ends a longer
    // directory text came from the name pattern ("SUB\B:C"), and the texts
    // built from that split would name other entries than those the listing
    // matched: refused before anything is deleted.
    std::size_t dir_length = std::strlen(search_context.dir_part);
    if (dir_length > 2 && search_context.dir_part[dir_length - 1] == ':')
        end_run(1);
    if (!run_options.quiet)
        confirm_run();
    sweep_directory(full_search_path);
    if (run_options.remove_dirs)
        remove_start_dir(full_search_path);
    if (!run_options.quiet)
        print_summary();
    end_run(passed_over() ? 1 : 0);
}
