#include "front/front.h"
#include "platform/host.h"
#include "platform/os2.h"

#include <cstdio>
#include <cstring>

// Appends text when it fits; a path is never cut short.
static bool append(char *path, std::size_t size, std::size_t *length, const char *text)
{
    std::size_t n = std::strlen(text);
    if (*length + n >= size)
        return false;
    std::memcpy(path + *length, text, n + 1);
    *length += n;
    return true;
}

// Formats the full search path from the argument by the row of the table
// that applies; the count snprintf gives, or -1.
static int format_path(const char *argument, char letter, const char *cwd, char *path, std::size_t size,
                       bool *uses_cwd)
{
    bool has_drive = argument[0] != '\0' && argument[1] == ':';
    *uses_cwd = true;
    if (!has_drive && argument[0] != '\\')
        return cwd[0] != '\0' ? std::snprintf(path, size, "%c:\\%s\\%s", letter, cwd, argument)
                              : std::snprintf(path, size, "%c:\\%s", letter, argument);
    *uses_cwd = false;
    if (argument[0] == '\\')
        return std::snprintf(path, size, "%c:%s", letter, argument);
    if (argument[2] == '\\')
        return std::snprintf(path, size, "%s", argument);
    *uses_cwd = true;
    return cwd[0] != '\0' ? std::snprintf(path, size, "%c:\\%s\\%s", letter, cwd, argument + 2)
                          : std::snprintf(path, size, "%c:\\%s", letter, argument + 2);
}

// A last component that holds a wildcard is a name pattern, whatever entry
// of that name exists: it is never taken for a directory.
static bool last_is_pattern(const char *path, std::size_t length)
{
    std::size_t at = length;
    while (at > 0 && path[at - 1] != '\\' && path[at - 1] != ':')
        --at;
    for (; at < length; ++at)
        if (path[at] == '*' || path[at] == '?')
            return true;
    return false;
}

bool resolve_target(const char *argument, char *path, std::size_t size, USHORT *cwd_failure,
                    const char *typed)
{
    if (cwd_failure != nullptr)
        *cwd_failure = NO_ERROR;
    USHORT drive = 0;
    ULONG drive_map = 0;
    // The current drive is asked for every form, for the map of drives too.
    DosQCurDisk(&drive, &drive_map);
    bool has_drive = argument[0] != '\0' && argument[1] == ':';
    if (has_drive)
        drive = static_cast<USHORT>(static_cast<unsigned char>(argument[0]) - 64);
    char letter = static_cast<char>(64 + drive);

    char cwd[PATH_TEXT_MAX];
    USHORT cwd_length = sizeof cwd;
    USHORT cwd_error = DosQCurDir(drive, cwd, &cwd_length);
    if (cwd_error != NO_ERROR)
        cwd[0] = '\0';

    bool uses_cwd = true;
    int n = format_path(argument, letter, cwd, path, size, &uses_cwd);
    // A relative path on a drive that exists but whose current directory could
    // not be had would otherwise be taken from the root: never sweep that.
    bool drive_exists = drive >= 1 && drive <= 26 && ((drive_map >> (drive - 1)) & 1u) != 0;
    if (uses_cwd && cwd_error != NO_ERROR && drive_exists) {
        if (cwd_failure != nullptr)
            *cwd_failure = cwd_error;
        return false;
    }
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return false;
    if (typed != nullptr) {
        // The same text in the letter case the user typed: the layer looks
        // each component up in that spelling first. It is as long as the
        // path, byte for byte, so it fits where the path does.
        char typed_path[PATH_TEXT_MAX];
        bool typed_uses_cwd;
        if (static_cast<std::size_t>(n) < sizeof typed_path &&
            format_path(typed, letter, cwd, typed_path, sizeof typed_path, &typed_uses_cwd) == n)
            typed_spelling(typed_path);
    }

    std::size_t length = static_cast<std::size_t>(n);
    USHORT attributes = 0;
    if (!last_is_pattern(path, length) && DosQFileMode(path, &attributes, 0) == NO_ERROR &&
        (attributes & FILE_DIRECTORY) != 0 && path[length - 1] != '\\' && !append(path, size, &length, "\\"))
        return false;
    char last = path[length - 1];
    if ((last == ':' || last == '\\') && !append(path, size, &length, "*.*"))
        return false;
    return true;
}
