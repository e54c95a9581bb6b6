#include "front/front.h"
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

void print_summary()
{
    char files[GROUPED_MAX];
    char bytes[GROUPED_MAX];
    group_thousands(run_tally.bytes_deleted, bytes);
    group_thousands(run_tally.files_deleted, files);
    if (run_options.dry_run)
        out_printf(
            "\nTotal number of files that would be deleted %s, Total of bytes that would be deleted %s\n",
            files, bytes);
    else
        out_printf("\n\nTotal number of deleted files %s, Total of bytes deleted %s\n", files, bytes);
    if (run_options.remove_dirs) {
        char dirs[GROUPED_MAX];
        group_thousands(run_tally.dirs_removed, dirs);
        out_printf(run_options.dry_run ? "Total Directories that would be removed %s\n"
                                       : "Total Directories removed %s\n",
                   dirs);
    }
}
