#include "sweep/sweep.h"
#include "platform/host.h"

#include "sweep/columns.h"
#include "text/display.h"
#include "text/quote.h"

#include <cstdio>
#include <cstring>

RunOptions run_options;
RunTally run_tally;
SearchContext search_context;

// Deleting lists files only (hidden and system ones too); the directory phase
// lists every entry.
constexpr USHORT FILES_MASK = FILE_HIDDEN | FILE_SYSTEM;
constexpr USHORT ENTRIES_MASK = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;

// Copies length bytes of text and a terminator into a buffer that holds them.
static void copy_text(char *to, const char *text, std::size_t length)
{
    std::memcpy(to, text, length);
    to[length] = '\0';
}

void split_search_path(const char *search_path)
{
    SearchContext &sc = search_context;
    std::size_t length = std::strlen(search_path);
    std::size_t cut = length;
    while (cut > 0 && search_path[cut - 1] != '\\' && search_path[cut - 1] != ':')
        --cut;
    copy_text(sc.name_pattern, search_path + cut, length - cut);
    copy_text(sc.dir_part, search_path, cut);
    copy_text(sc.listing_pattern, search_path, cut);
    copy_text(sc.listing_pattern + cut, "*.*", 3);
    sc.search_count = 1;
}

static bool is_subdirectory(const FILEFINDBUF &entry)
{
    return is_subdirectory_entry(entry.attrFile, entry.achName, entry.cchName);
}

// Sets work_path to dir_part followed by the name of the entry in find_record.
// The buffer holds any directory text and any name, so nothing is cut.
static void name_entry()
{
    SearchContext &sc = search_context;
    std::size_t dir_length = std::strlen(sc.dir_part);
    std::memcpy(sc.work_path, sc.dir_part, dir_length);
    std::memcpy(sc.work_path + dir_length, sc.find_record.achName, sc.find_record.cchName + 1u);
}

// A host path as this command line shows it: on the command line of
// options a backslash in a name is shown "\\\\", so that it cannot pass for
// an escape. The buffer holds any host path of a path text.
static char shown_path_buffer[host_shown_size(sizeof search_context.work_path)];

static const char *shown_path(const char *path_text)
{
    const char *host = host_path(path_text);
    if (run_options.options_line)
        display_host_path(host, std::strlen(host), shown_path_buffer, sizeof shown_path_buffer);
    else
        display_text(host, shown_path_buffer, sizeof shown_path_buffer);
    return shown_path_buffer;
}

// Progress lines are built here: the path text as it is shown, then the
// label and that text in its columns, then the whole line in the terminal's
// width. A fitted text is never longer than the text and its columns, so
// these hold any path text.
static char progress_shown[display_size(sizeof search_context.work_path)];
static char progress_line[sizeof progress_shown + 128];
static char progress_fitted[sizeof progress_line + 128];

// The progress line of the command line of switches: the label and the path
// text in 78 columns, cut to the terminal's width less one.
static void show_switch_progress(bool directory, const char *path_text)
{
    const char *label = directory ? "Removed Directory " : "Deleted File ";
    unsigned columns = directory ? 60 : 65;
    std::size_t label_length = std::strlen(label);
    std::memcpy(progress_line, label, label_length);
    display_text(real_path_text(path_text), progress_shown, sizeof progress_shown);
    fit_columns(progress_shown, columns, progress_line + label_length, sizeof progress_line - label_length);
    // On a terminal narrower than the line, a line that filled it would wrap,
    // and the next one would rewrite only its last part.
    unsigned width = console_columns();
    if (width > 0 && width - 1 < label_length + columns) {
        fit_columns(progress_line, width - 1, progress_fitted, sizeof progress_fitted);
        out_printf("%s\r", progress_fitted);
        return;
    }
    out_printf("%s\r", progress_line);
}

// The columns of the last progress line of the command line of options,
// which the next one covers with spaces where it is shorter.
static std::size_t progress_columns;

// The progress line of the command line of options, on a terminal: the
// count of files deleted so far, what was done and the host path, in the
// terminal's width less one (80 columns when it does not say), so that it
// never wraps; a long path shortened in its middle, its name kept whole
// where it fits.
static void show_progress(bool directory, const char *path_text)
{
    unsigned width = console_columns();
    unsigned room = (width > 0 ? width : 80) - 1;
    char prefix[64];
    int prefix_length = std::snprintf(prefix, sizeof prefix, "[%llu] %s ",
                                      static_cast<unsigned long long>(run_tally.files_deleted),
                                      directory ? "removed" : "deleted");
    const char *shown = shown_path(path_text);
    const char *slash = std::strrchr(shown, '/');
    std::size_t name_at = slash != nullptr ? static_cast<std::size_t>(slash - shown) + 1 : 0;
    if (static_cast<unsigned>(prefix_length) >= room) {
        fit_columns(prefix, room, progress_fitted, sizeof progress_fitted);
    } else {
        std::memcpy(progress_fitted, prefix, static_cast<std::size_t>(prefix_length));
        shorten_middle(shown, name_at, room - static_cast<unsigned>(prefix_length),
                       progress_fitted + prefix_length,
                       sizeof progress_fitted - static_cast<std::size_t>(prefix_length));
    }
    std::size_t columns = display_columns(progress_fitted);
    int pad = progress_columns > columns ? static_cast<int>(progress_columns - columns) : 0;
    progress_columns = columns;
    out_printf("%s%*s\r", progress_fitted, pad, "");
}

void show_done(bool directory, const char *path_text)
{
    if (run_options.null_paths) {
        // Raw, for xargs -0 and the like: a NUL is the one byte no path holds.
        out_printf("%s%c", host_path(path_text), '\0');
        return;
    }
    if (run_options.dry_run) {
        out_printf("%s %s\n", directory ? "remove" : "delete", shown_path(path_text));
        return;
    }
    if (run_options.quiet && !run_options.verbose)
        return;
    if (!run_options.options_line)
        show_switch_progress(directory, path_text);
    else if (run_options.verbose || !standard_output_is_terminal())
        out_printf("%s %s\n", directory ? "removed" : "deleted", shown_path(path_text));
    else
        show_progress(directory, path_text);
}

// Deletes the matching files of the level. Returns false when the directory
// could not be listed at all, which the layer has said: its directory phase
// would find nothing either.
static bool delete_matching_files(const char *search_path)
{
    SearchContext &sc = search_context;
    USHORT rc = DosFindFirst(search_path, &sc.search_handle, FILES_MASK, &sc.find_record,
                             sizeof sc.find_record, &sc.search_count, 0);
    if (rc != NO_ERROR)
        return rc == ERROR_NO_MORE_FILES;
    do {
        name_entry();
        // A file that cannot be deleted is skipped and not counted; the
        // layer says why, unless it was simply gone already.
        if (DosDelete(sc.work_path, 0) == NO_ERROR) {
            ++run_tally.files_deleted;
            run_tally.bytes_deleted += sc.find_record.cbFile;
            show_done(false, sc.work_path);
        }
        sc.search_count = 1;
    } while (DosFindNext(sc.search_handle, &sc.find_record, sizeof sc.find_record, &sc.search_count) ==
             NO_ERROR);
    return true;
}

// After a subdirectory's sweep, under "/r": removes it if it is now empty. The
// listing stands on it, so a removal takes one entry out of the count.
static void remove_subdirectory(std::uint64_t *listing_position)
{
    SearchContext &sc = search_context;
    name_entry();
    if (DosRmDir(sc.work_path, 0) != NO_ERROR)
        return; // still holds entries, or the layer has said why not
    --*listing_position;
    ++run_tally.dirs_removed;
    show_done(true, sc.work_path);
}

// Writes the search path of the subdirectory in find_record ("C:\WORK\OLD\*.BAK")
// into a buffer of size bytes. False, with nothing written, when it would
// not fit.
static bool child_search_path(char *path, std::size_t size)
{
    const SearchContext &sc = search_context;
    std::size_t dir_length = std::strlen(sc.dir_part);
    std::size_t name_length = sc.find_record.cchName;
    std::size_t pattern_length = std::strlen(sc.name_pattern);
    if (!child_search_path_fits(dir_length, name_length, pattern_length) || size < PATH_TEXT_MAX)
        return false;
    std::memcpy(path, sc.dir_part, dir_length);
    std::memcpy(path + dir_length, sc.find_record.achName, name_length);
    path[dir_length + name_length] = '\\';
    copy_text(path + dir_length + name_length + 1, sc.name_pattern, pattern_length);
    return true;
}

void sweep_directory(const char *search_path, unsigned depth)
{
    SearchContext &sc = search_context;
    std::uint64_t listing_position = 0;
    char child_path[PATH_TEXT_MAX];

    sc.search_handle = HDIR_SYSTEM;
    split_search_path(search_path);
    if (!delete_matching_files(search_path))
        return;

    sc.search_handle = HDIR_SYSTEM;
    sc.search_count = 1;
    if (DosFindFirst(sc.listing_pattern, &sc.search_handle, ENTRIES_MASK, &sc.find_record,
                     sizeof sc.find_record, &sc.search_count, 0) != NO_ERROR)
        return;
    do {
        ++listing_position;
        if (!is_subdirectory(sc.find_record))
            continue;
        if (!child_search_path(child_path, sizeof child_path) || depth >= depth_bound()) {
            // Its search path would not fit, or it lies too deep: it is not
            // entered, and the run says so.
            name_entry();
            pass_over(sc.work_path, depth >= depth_bound() ? "too deep" : "path too long");
            continue;
        }
        sweep_directory(child_path, depth + 1);
        split_search_path(search_path);
        resume_listing(listing_position);
        if (run_options.remove_dirs)
            remove_subdirectory(&listing_position);
    } while (DosFindNext(sc.search_handle, &sc.find_record, sizeof sc.find_record, &sc.search_count) ==
             NO_ERROR);
    DosFindClose(sc.search_handle);
}

void resume_listing(std::uint64_t position)
{
    SearchContext &sc = search_context;
    sc.search_count = 1;
    sc.search_handle = HDIR_SYSTEM;
    USHORT rc = DosFindFirst(sc.listing_pattern, &sc.search_handle, ENTRIES_MASK, &sc.find_record,
                             sizeof sc.find_record, &sc.search_count, 0);
    // The command line of options keeps to the statuses of Unix tools.
    if (rc != NO_ERROR)
        end_run(run_options.options_line ? 1 : rc);
    // As position - 1 further searches would leave it, without making them.
    seek_listing(sc.search_handle, position, &sc.find_record, sizeof sc.find_record, &sc.search_count);
}
