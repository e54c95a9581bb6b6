#include "front/front.h"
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

bool resolve_target(const char *argument, char *path, std::size_t size, USHORT *cwd_failure)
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

    int n;
    bool uses_cwd = true;
    if (!has_drive && argument[0] != '\\') {
        n = cwd[0] != '\0' ? std::snprintf(path, size, "%c:\\%s\\%s", letter, cwd, argument)
                           : std::snprintf(path, size, "%c:\\%s", letter, argument);
    } else if (argument[0] == '\\') {
        n = std::snprintf(path, size, "%c:%s", letter, argument);
        uses_cwd = false;
    } else if (argument[2] == '\\') {
        n = std::snprintf(path, size, "%s", argument);
        uses_cwd = false;
    } else {
        n = cwd[0] != '\0' ? std::snprintf(path, size, "%c:\\%s\\%s", letter, cwd, argument + 2)
                           : std::snprintf(path, size, "%c:\\%s", letter, argument + 2);
    }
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

    std::size_t length = static_cast<std::size_t>(n);
    USHORT attributes = 0;
    if (DosQFileMode(path, &attributes, 0) == NO_ERROR && (attributes & FILE_DIRECTORY) != 0 &&
        path[length - 1] != '\\' && !append(path, size, &length, "\\"))
        return false;
    char last = path[length - 1];
    if ((last == ':' || last == '\\') && !append(path, size, &length, "*.*"))
        return false;
    return true;
}
