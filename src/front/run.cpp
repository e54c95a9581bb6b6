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

// Upper-cases a-z only, then makes "/" the separator the rest expects.
static void normalise_path_argument(char *argument)
{
    for (char *c = argument; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - 'a' + 'A');
        if (*c == '/')
            *c = '\\';
    }
}

void sweep_main(int argc, char **argv)
{
    run_options = {};
    run_tally = {};
    run_options.remove_dirs_arg = find_option(argc, argv, "/r");
    run_options.remove_dirs = run_options.remove_dirs_arg != 0;
    run_options.quiet_arg = find_option(argc, argv, "/q");
    run_options.quiet = run_options.quiet_arg != 0;
    int path_arg = select_path_argument(argc, run_options.remove_dirs_arg, run_options.quiet_arg);

    out_printf("sweep 1.0 - delete matching files throughout a directory tree\n\n");
    // An empty argument, as an unset shell variable gives, would otherwise
    // mean every file below the current directory.
    if (path_arg == 0 || argv[path_arg][0] == '\0') {
        out_printf("usage: %s <pathname> [/r] [/q] \n", argc > 0 ? argv[0] : "sweep");
        end_run(0);
    }

    normalise_path_argument(argv[path_arg]);
    if (!resolve_target(argv[path_arg], full_search_path, sizeof full_search_path))
        end_run(1);
    split_search_path(full_search_path);
    if (!run_options.quiet)
        confirm_run();
    sweep_directory(full_search_path);
    if (run_options.remove_dirs)
        remove_start_dir(full_search_path);
    if (!run_options.quiet)
        print_summary();
    end_run(passed_over() ? 1 : 0);
}
