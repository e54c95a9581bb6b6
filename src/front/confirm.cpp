#include "front/front.h"
#include "platform/host.h"
#include "sweep/sweep.h"
#include "text/display.h"
#include "text/fold.h"
#include "text/quote.h"

#include <cstdio>
#include <cstring>

// Failed key reads in a row after which there is taken to be no keyboard.
constexpr int KEY_FAILURES_MAX = 3;

// The pattern and the directory as the announcement shows them.
static char shown_pattern[display_size(sizeof search_context.name_pattern)];
static char shown_directory[display_size(sizeof search_context.dir_part)];

// The start and the pattern as the question of the command line of options
// names them, quoted for the shell.
static char quoted_start[quoted_size(PATH_TEXT_MAX)];
static char quoted_pattern[quoted_size(PATH_TEXT_MAX)];

// The question of the command line of options: the start by its host path,
// the pattern as typed (none for every file), what "-r" removes.
static void ask(const char *typed_pattern)
{
    shell_quote(host_path(search_context.dir_part), quoted_start, sizeof quoted_start);
    if (typed_pattern == nullptr) {
        out_printf("Delete every file in %s and in every directory below it", quoted_start);
    } else {
        shell_quote(typed_pattern, quoted_pattern, sizeof quoted_pattern);
        out_printf("Delete every file matching %s (in any letter case)\n"
                   "in %s and in every directory below it",
                   quoted_pattern, quoted_start);
    }
    if (run_options.remove_dirs)
        out_printf(",\nthen remove every directory left empty, %s included", quoted_start);
    out_printf("? [y/N] ");
}

static void announce()
{
    const SearchContext &sc = search_context;
    display_text(sc.name_pattern, shown_pattern, sizeof shown_pattern);
    display_text(real_path_text(sc.dir_part), shown_directory, sizeof shown_directory);
    out_printf("\nThis function will DELETE all files matching %s in all\n", shown_pattern);
    out_printf("subdirectories below %s\n", shown_directory);
    if (run_options.remove_dirs)
        out_printf("including all empty subdiretories below %s\n", shown_directory);
    out_printf("\nDo you wish to continue? [Y/N] ");
}

// The answer editor: one answer character may stand after the prompt; it is
// echoed, erased with Backspace, and any other key rings the bell.
static bool read_answer()
{
    bool answer = false;
    int typed = 0;
    int failures = 0;
    for (;;) {
        int key = read_key();
        failures = key == -1 ? failures + 1 : 0;
        if (failures == KEY_FAILURES_MAX) {
            char what[96];
            std::snprintf(what, sizeof what,
                          "no key can be read for the answer; use %s to run without asking",
                          switch_spelling('q'));
            error_message("terminal", what);
            end_run(1);
        }
        if (key == '\r')
            return answer;
        ++typed;
        if (typed > 1 && key != '\b') {
            --typed;
            out_printf("\a");
            continue;
        }
        switch (ascii_lower(key)) {
        case 'y':
            out_printf("Y");
            answer = true;
            break;
        case '\b':
            if (typed > 1) {
                out_printf("\b \b");
                typed -= 2;
                answer = false;
            } else {
                out_printf("\a");
                --typed;
            }
            break;
        case 'n':
            out_printf("N");
            answer = false;
            break;
        default:
            out_printf("\a");
            --typed;
            break;
        }
    }
}

void confirm_run(const char *typed_pattern)
{
    // Asked where the answer is typed, also when the output goes elsewhere;
    // on the command line of options there alone, so that a log of the run
    // holds only what it did.
    bool options_line = run_options.options_line;
    mirror_to_terminal(true, options_line);
    if (!options_line) {
        announce();
        if (!read_answer())
            end_run(0);
        out_printf("\n\n");
        mirror_to_terminal(false);
        return;
    }
    // The shell's prompt after this run starts on a line of its own, however
    // the question ends.
    end_line_on_signal(true);
    ask(typed_pattern);
    bool answer = read_answer();
    out_printf("\n");
    end_line_on_signal(false);
    if (!answer)
        end_run(0);
    mirror_to_terminal(false);
}
