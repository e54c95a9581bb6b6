#include "front/display.h"
#include "front/front.h"
#include "sweep/sweep.h"

#include <cstdio>

// Failed key reads in a row after which there is taken to be no keyboard.
constexpr int KEY_FAILURES_MAX = 3;

static int fold(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// The pattern and the directory as the announcement shows them.
static char shown_pattern[display_size(sizeof search_context.name_pattern)];
static char shown_directory[display_size(sizeof search_context.dir_part)];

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
        switch (fold(key)) {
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

void confirm_run()
{
    // Asked where the answer is typed, also when the output goes elsewhere.
    mirror_to_terminal(true);
    announce();
    if (!read_answer())
        end_run(0);
    out_printf("\n\n");
    mirror_to_terminal(false);
}
