/*
 * Turns a failed host call into an OS/2 code, its wording, and a decision on whether the run
 * counts as incomplete. The file's statics hold one last failure, as a code with either an errno
 * or the layer's own words, and each recorder overwrites it whole, so error_text has to be asked
 * before the next failure is recorded. attempt_failed records through os2_error first and then
 * speaks only if is_expected does not excuse the errno. For directories, content_of and
 * removal_fails supply the judgement a caller makes before going there.
 */
#include "platform/failures.h"
#include "platform/host.h"

#include "platform/dirstack.h"

#include "text/display.h"
#include "text/quote.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

// Once set it stays set until forget_failures, whatever succeeds later.
static bool run_passed_over;
static USHORT last_code = NO_ERROR;
static int last_errno = 0;
static std::string last_words; // the layer's own words for the last failure

// Several errnos share a code, so the errno is kept too: EIO becomes ERROR_GEN_FAILURE, yet
// error_text can still give the system's words for EIO.
USHORT os2_error(int error_number)
{
    USHORT code;
    switch (error_number) {
    case ENOENT:
        code = ERROR_FILE_NOT_FOUND;
        break;
    case ENOTDIR:
        code = ERROR_PATH_NOT_FOUND;
        break;
    case EACCES:
    case EPERM:
        code = ERROR_ACCESS_DENIED;
        break;
    case EBUSY:
        code = ERROR_SHARING_VIOLATION;
        break;
    case ENAMETOOLONG:
        code = ERROR_FILENAME_EXCED_RANGE;
        break;
    default:
        code = ERROR_GEN_FAILURE;
        break;
    }
    last_code = code;
    last_errno = error_number;
    last_words.clear();
    return code;
}

USHORT os2_failure(USHORT code, int error_number)
{
    last_code = code;
    last_errno = error_number;
    last_words.clear();
    return code;
}

USHORT os2_refusal(USHORT code, const std::string &words)
{
    last_code = code;
    last_errno = 0;
    last_words = words;
    return code;
}

// The stored detail is used only when the code matches the last one recorded; any other code gets
// the fixed phrases below. The pointer may lead into last_words or strerror's buffer, so copy the
// text if it must outlive the next failure.
const char *error_text(USHORT error)
{
    if (error == last_code && !last_words.empty())
        return last_words.c_str();
    if (error == last_code && last_errno != 0)
        return std::strerror(last_errno);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return "No such file or directory";
    case ERROR_PATH_NOT_FOUND:
        return "No such directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_NO_MORE_FILES:
        return "No more entries";
    case ERROR_SHARING_VIOLATION:
        return "In use";
    case ERROR_FILENAME_EXCED_RANGE:
        return "Name too long";
    default:
        return "Failed";
    }
}

// The failures that only say the entry is not what the run came for any
// more: gone, or (for a file) turned into a directory, or (for a directory to
// enter or remove) turned into a link or a file; and a directory that still
// holds entries, which "/r" leaves in place by design.
static bool is_expected(Attempt attempt, int error_number)
{
    if (error_number == ENOENT)
        return true;
    switch (attempt) {
    case Attempt::enter:
        return error_number == ENOTDIR || error_number == ELOOP;
    // Linux's unlink gives EISDIR for a directory; an EPERM here is still reported.
    case Attempt::remove_file:
        return error_number == EISDIR;
    case Attempt::remove_dir:
        // POSIX lets rmdir answer a non-empty directory with either ENOTEMPTY or EEXIST.
        return error_number == ENOTEMPTY || error_number == EEXIST || error_number == ENOTDIR;
    case Attempt::list:
    case Attempt::examine:
        return false;
    }
    return false;
}

static const char *attempt_words(Attempt attempt)
{
    switch (attempt) {
    case Attempt::enter:
        return "cannot enter";
    case Attempt::list:
        return "cannot list";
    case Attempt::examine:
        return "cannot examine";
    case Attempt::remove_file:
        return "cannot delete";
    case Attempt::remove_dir:
        return "cannot remove";
    }
    return "cannot";
}

USHORT attempt_failed(Attempt attempt, const std::string &host_path, int error_number)
{
    // Recorded before the test, so that error_text can word even a failure that is passed over in
    // silence.
    USHORT code = os2_error(error_number);
    if (!is_expected(attempt, error_number)) {
        run_passed_over = true;
        error_message(host_path.c_str(), attempt_words(attempt), std::strerror(error_number));
    }
    return code;
}

// The not-entered mark wins over the others, and the empty mark counts only beside the swept one:
// 0x48 gives empty, 0x08 holds, 0x40 alone unknown, 0x28 not_entered.
Content content_of(USHORT attr)
{
    if ((attr & ENTRY_NOT_ENTERED) != 0)
        return Content::not_entered;
    if ((attr & ENTRY_SWEPT) == 0)
        return Content::unknown;
    return (attr & ENTRY_LEFT_EMPTY) != 0 ? Content::empty : Content::holds;
}

bool removal_fails(int error_number, Content content)
{
    // These four errnos are the ones is_expected excuses for remove_dir; keep both lists in step,
    // or a failure judged real here would go unsaid there.
    switch (error_number) {
    case ENOENT:    // gone already
    case ENOTEMPTY: // holds entries
    case EEXIST:
    case ENOTDIR: // no directory any more
        return false;
    default:
        // The system refused before it looked at what the directory holds
        // (no right, read-only, immutable, a mount point): only what the
        // sweep saw in it can tell whether "/r" was asked to remove it.
        return content == Content::empty;
    }
}

void pass_over_host(const std::string &host_path, const char *what)
{
    run_passed_over = true;
    error_message(host_path.c_str(), what);
}

bool passed_over()
{
    return run_passed_over;
}

void forget_failures()
{
    run_passed_over = false;
    last_code = NO_ERROR;
    last_errno = 0;
    // Leftover words would otherwise be returned for NO_ERROR, which last_code now equals.
    last_words.clear();
}

void append_displayed(std::string *line, const char *text)
{
    std::size_t length = std::strlen(text);
    std::size_t at = line->size();
    line->resize(at + display_size(length));
    // The line is first grown by display_size, then cut to what was written. Growing may move the
    // buffer, so text must not point into *line.
    line->resize(at + display_text(text, length, line->data() + at, display_size(length)));
}

void append_quoted(std::string *line, const char *text)
{
    std::size_t length = std::strlen(text);
    std::size_t at = line->size();
    line->resize(at + quoted_size(length));
    line->resize(at + shell_quote(text, length, line->data() + at, quoted_size(length)));
}

std::string message_line(const char *subject, const char *what, const char *detail)
{
    std::string line = "sweep: ";
    if (subject != nullptr) {
        append_quoted(&line, subject);
        line += ": ";
    }
    append_displayed(&line, what);
    if (detail != nullptr) {
        line += ": ";
        append_displayed(&line, detail);
    }
    line += '\n';
    return line;
}

void say_out_of_memory(const char *what)
{
    try {
        error_message(nullptr, what, "out of memory");
        return;
    } catch (const std::bad_alloc &) {
    }
    // From here on nothing is taken from the heap: a stack buffer and a bare write.
    char line[256];
    int n = std::snprintf(line, sizeof line, "sweep: %s: out of memory\n", what);
    // snprintf returns the length the full text needs, not what fitted: a what of 300 characters
    // gives 323, and the cap sends the 255 that are there.
    if (n > 0 && write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1)) < 0)
        return;
}
