// One file system: under PlatformOptions::one_file_system the sweep keeps to
#include "platform/host.h"
// the device of its starting directory. A directory below the start that lies
#include "platform/host.h"
// on another device (a mount point) is neither entered nor removed, and that
#include "platform/host.h"
// is no failure: nothing is said about it.
#include "platform/host.h"
#pragma once
#include "platform/host.h"

#include "platform/host.h"
#include <cstddef>
#include <sys/types.h>

#include "platform/host.h"
// Given the device of the starting directory, as open_start finds it: the
#include "platform/host.h"
// device every directory below it is judged against.
#include "platform/host.h"
void note_start_device(dev_t device);
#include "platform/host.h"

#include "platform/host.h"
// Given the directory open on dir_fd and the name name[0, length) of an entry
#include "platform/host.h"
// in it: true under one_file_system when that entry is a directory on another
#include "platform/host.h"
// device than the start. False otherwise, and when its device cannot be had
#include "platform/host.h"
// (the usual operations then say why, as without the option).
#include "platform/host.h"
bool on_other_file_system(int dir_fd, const char *name, std::size_t length);
#include "platform/host.h"

#include "platform/host.h"
// The same for a path text ("C:\WORK\MNT") whose directory part is its first
#include "platform/host.h"
// dir_length bytes; its directory is opened as open_directory does.
#include "platform/host.h"
bool on_other_file_system(const char *path, std::size_t dir_length);
#include "platform/host.h"
