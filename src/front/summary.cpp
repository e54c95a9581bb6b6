#include "front/front.h"
#include "platform/host.h"
#include "sweep/sweep.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

void group_thousands(std::uint64_t value, char *text)
{
    char digits[GROUPED_MAX];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    std::size_t m = std::strlen(digits);
    std::size_t out = m + (m - 1) / 3;
    text[out] = '\0';
    std::size_t copied = 0;
    for (std::size_t i = m; i-- > 0;) {
        if (copied > 0 && copied % 3 == 0)
            text[--out] = ',';
        text[--out] = digits[i];
        ++copied;
    }
}

// The totals of the command line of options, on a line of their own below
// a progress line: "Deleted 3 files, 1,024 bytes", "Removed 1 directory".
static void print_options_summary(const char *files, const char *bytes, const char *dirs)
{
    out_end_line();
    bool dry = run_options.dry_run;
    out_printf("%s %s file%s, %s byte%s\n", dry ? "Would delete" : "Deleted", files,
               run_tally.files_deleted == 1 ? "" : "s", bytes, run_tally.bytes_deleted == 1 ? "" : "s");
    if (run_options.remove_dirs)
        out_printf("%s %s director%s\n", dry ? "Would remove" : "Removed", dirs,
                   run_tally.dirs_removed == 1 ? "y" : "ies");
}

void print_summary()
{
    char files[GROUPED_MAX];
    char bytes[GROUPED_MAX];
    char dirs[GROUPED_MAX];
    group_thousands(run_tally.bytes_deleted, bytes);
    group_thousands(run_tally.files_deleted, files);
    group_thousands(run_tally.dirs_removed, dirs);
    if (run_options.options_line) {
        print_options_summary(files, bytes, dirs);
        return;
    }
    // A dry run's totals each on a line of their own, so that none is wider
    // than 80 columns, whatever the numbers.
    if (run_options.dry_run)
        out_printf(
            "\nTotal number of files that would be deleted %s\nTotal of bytes that would be deleted %s\n",
            files, bytes);
    else
        out_printf("\n\nTotal number of deleted files %s, Total of bytes deleted %s\n", files, bytes);
    if (run_options.remove_dirs)
        out_printf(run_options.dry_run ? "Total Directories that would be removed %s\n"
                                       : "Total Directories removed %s\n",
                   dirs);
}
