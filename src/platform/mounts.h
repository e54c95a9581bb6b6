// One file system: under PlatformOptions::one_file_system a directory below
// the start on another device than the start's (see DeviceRule in
// platform/rules.h) is neither entered nor removed, and that is no failure:
// nothing is said about it.
#pragma once

#include <cstddef>

// Given the directory open on dir_fd and the name name[0, length) of an entry
// in it: true under one_file_system when that entry is a directory on another
// device than the start. False otherwise, and when its device cannot be had
// (the usual operations then say why, as without the option).
bool on_other_file_system(int dir_fd, const char *name, std::size_t length);
