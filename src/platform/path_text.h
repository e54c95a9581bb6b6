// The parts of a path text ("C:\WORK\SUB\*.BAK"): where its directory part
// ends, and its components one by one.
#pragma once

#include "platform/failures.h"
#include "platform/names.h"
#include "platform/os2.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// Where a path text's directory part ends: after its last backslash, or
// after the drive's colon, or at 0. What follows is its last component.
inline std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '\\');
    if (slash != nullptr)
        return static_cast<std::size_t>(slash - path) + 1;
    return path[0] != '\0' && path[1] == ':' ? 2 : 0;
}

// Calls step(name, length, at) for each component of text[at, end), the
// parts between backslashes (a trailing one ends the last part), with the
// offset of each, and returns the first code a step returns other than 0.
template <typename Step> USHORT walk_components(const char *text, std::size_t at, std::size_t end, Step step)
{
    while (at < end) {
        const char *stop = static_cast<const char *>(std::memchr(text + at, '\\', end - at));
        std::size_t length = (stop != nullptr ? static_cast<std::size_t>(stop - text) : end) - at;
        USHORT error = step(text + at, length, at);
        if (error != NO_ERROR)
            return error;
        at += length + 1;
    }
    return NO_ERROR;
}

// Given a component of a directory text: stores the host name it stands for
// and returns 0, or returns the code that refuses it (error_text() words
// it): ERROR_PATH_NOT_FOUND for an empty component or one whose host name
// would hold a "/", the code of ENAMETOOLONG for one too long for a name.
inline USHORT component_host_name(const char *name, std::size_t length, std::string *host)
{
    HostName named(name, length);
    if (named.size() == 0 || std::memchr(named.data(), '/', named.size()) != nullptr)
        return os2_failure(ERROR_PATH_NOT_FOUND, ENOENT);
    if (named.size() > NAME_MAX_LEN)
        return os2_error(ENAMETOOLONG);
    host->assign(named.data(), named.size());
    return NO_ERROR;
}

// Given the host names that lead from the root of drive to a directory:
// stores its directory text, the drive's root ("C:\") and each name as a
// path text carries it (carried_name), each followed by "\". False when a
// path text cannot carry one of the names (text_carries).
inline bool directory_text_of(char drive, const std::vector<std::string> &names, std::string *out)
{
    out->assign(1, drive);
    *out += ":\\";
    for (const std::string &name : names) {
        if (!text_carries(name.data(), name.size()))
            return false;
        char carried[NAME_MAX_LEN + 1];
        out->append(carried, carried_name(name.data(), name.size(), carried));
        *out += '\\';
    }
    return true;
}
