// What the sweep enters and what its searches hand over: the rules that the
// sweep, the searches of the layer and the work ahead decide by alike, so
// that the work ahead never plans what the sweep will not ask for. Each
// lives here alone; the logic has them through platform/host.h.
#pragma once

#include "platform/os2.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

class KeptListing;

// Path texts, from the drive letter to the terminator, fit in this many bytes.
constexpr unsigned PATH_TEXT_MAX = 4096;

// The attributes a listing records of each entry, as its read found them.
constexpr USHORT LISTED_ATTRS = FILE_DIRECTORY | FILE_HIDDEN;

// Those attributes of an entry: FILE_DIRECTORY for a directory,
// FILE_HIDDEN for a name that begins with ".".
inline USHORT listed_attributes(bool directory, const char *name)
{
    return static_cast<USHORT>((directory ? FILE_DIRECTORY : 0) | (name[0] == '.' ? FILE_HIDDEN : 0));
}

// Whether a name is "." or "..": the directory itself and its parent, which
// every directory but a root lists, and which name nothing below it.
inline bool is_dot_name(const char *name, std::size_t length)
{
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// Whether a listing entry is a subdirectory for the sweep to enter: a
// directory other than "." and "..".
inline bool is_subdirectory_entry(USHORT attributes, const char *name, std::size_t length)
{
    return (attributes & FILE_DIRECTORY) != 0 && !is_dot_name(name, length);
}

// The entries of a listing that are not gone, besides "." and "..".
std::size_t entries_besides_dots(const KeptListing &listing);

// Whether a directory is left empty once taken of the entries its listing
// holds are taken out (the sweep's, which takes its entries out of the
// listing as it goes, gives 0): the listing holds no other entry besides
// "." and "..", and its read (which left unlisted out) left nothing out.
// The sweep and the work ahead decide by it alike.
inline bool left_empty(const KeptListing &listing, std::size_t unlisted, std::size_t taken = 0)
{
    return unlisted == 0 && entries_besides_dots(listing) == taken;
}

// Whether a subdirectory's search path fits in a path text: the directory
// text it lies in (dir_length bytes), its name, a backslash and the pattern.
inline bool child_search_path_fits(std::size_t dir_length, std::size_t name_length,
                                   std::size_t pattern_length)
{
    return dir_length + name_length + 1 + pattern_length < PATH_TEXT_MAX;
}

// The deepest level, counting the starting directory as 1, that the sweep may
// enter within this process's stack and open-file limits with room to spare.
// Read from the limits at the first call, which configure_platform makes.
unsigned depth_bound();

// Whether the sweep enters the subdirectories of a directory at this depth
// (the start's is 1), under that bound.
inline bool enters_below(unsigned depth, unsigned bound)
{
    return depth < bound;
}

// Whether a pattern names every entry ("*.*", "*"): no name need be matched.
bool every_name(const std::string &pattern);

// Whether a search with this mask and pattern (every: every_name of it)
// hands over the entry with these attributes (as a listing records them,
// marks and all) and this name.
bool search_admits(USHORT attr, USHORT mask, const std::string &pattern, bool every, const char *name,
                   std::size_t length);

// Under one_file_system the sweep keeps to the device of its starting
// directory: a directory below the start on another device (a mount point)
// is neither entered nor removed.
struct DeviceRule {
    bool one_file_system = false;
    bool known = false; // the start was opened
    dev_t start = 0;

    // Whether a directory on this device is kept out.
    bool keeps_out(dev_t device) const
    {
        return one_file_system && known && device != start;
    }
};

// The run's rule: one_file_system as configure_platform set it, the device
// as note_start_device gave it.
const DeviceRule &device_rule();
void set_one_file_system(bool on);
void note_start_device(dev_t device);
