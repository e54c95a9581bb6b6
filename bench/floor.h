// What the two floor programs of the benchmark share: their command line, the
// test of which directory entries they may act on, and the run itself, behind
// the guard of confined.h that keeps them from running unconfined.
//
// A floor does the least work that deletes exactly what sweep deletes: the
// files whose names match the pattern as name_matches says, at every depth,
// never following a symbolic link and never taking a directory for a file; and
// under -r every directory left empty after its own sweep, bottom-up, the
// starting directory last. The benchmark times sweep against them. Neither is
// installed or tested; they exist only to be timed.
//
//     FLOOR [-r] DIR PATTERN
//
// PATTERN is given as it is to `find -iname`, "*.bak" for example. The exit
// status is 0 when everything matching went, 1 when something that should have
// gone did not, 2 for a bad command line or a refusal to run.
#pragma once

#include "confined.h"
#include "platform/names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace floor_program
{

struct Arguments {
    bool remove_dirs = false;
    const char *dir = nullptr;
    const char *pattern = nullptr;
};

inline bool parse(int argc, char **argv, Arguments *a)
{
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "-r") == 0) {
        a->remove_dirs = true;
        ++i;
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "usage: %s [-r] DIR PATTERN\n", argv[0]);
        return false;
    }
    a->dir = argv[i];
    a->pattern = argv[i + 1];
    return true;
}

// Whether the entry is one sweep lists at all: "." and ".." are not entries of
// the tree, and a name holding a backslash cannot be written into one of
// sweep's path texts, so sweep never lists it.
inline bool listed(const char *name, std::size_t length)
{
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
        return false;
    return std::memchr(name, '\\', length) == nullptr;
}

// Whether the entry is a directory, from the type the read gave where the file
// system gives one. A symbolic link is never a directory, whatever it points
// at. Returns -1 when the entry is gone.
inline int is_directory(int dir_fd, const struct dirent64 *d)
{
    if (d->d_type != DT_UNKNOWN)
        return d->d_type == DT_DIR;
    struct stat st;
    if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return S_ISDIR(st.st_mode);
}

// Opens a subdirectory below its open parent without following a link, so
// that a directory swapped for a link meanwhile is not entered.
inline int open_below(int dir_fd, const char *name)
{
    return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the directory if it is empty. Like sweep /r, it says nothing when the
// directory stays, and a directory that stays is no failure.
inline void remove_if_empty(int dir_fd, const char *name)
{
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// What a run is given, and whether it passed something over.
inline const char *pattern;
inline bool remove_dirs;
inline bool passed_over;

// Sweeps the subdirectory name of the directory open on dir_fd with the
// floor's own sweep, entered without following a link, and under -r removes
// it when that left it empty.
inline void sweep_subdirectory(int dir_fd, const char *name, void (*sweep)(int dir_fd))
{
    int fd = open_below(dir_fd, name);
    if (fd < 0) {
        passed_over = passed_over || errno != ENOENT;
        return;
    }
    sweep(fd);
    close(fd);
    if (remove_dirs)
        remove_if_empty(dir_fd, name);
}

// The program: given its command line and the floor's own sweep of an open
// directory, sweeps the directory named, under -r removes it when it was
// left empty, and returns the exit status.
inline int run(int argc, char **argv, void (*sweep)(int dir_fd))
{
    Arguments a;
    if (!parse(argc, argv, &a) || !confined_or_refused())
        return 2;
    pattern = a.pattern;
    remove_dirs = a.remove_dirs;
    int fd = open(a.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(a.dir);
        return 1;
    }
    sweep(fd);
    close(fd);
    if (remove_dirs)
        remove_if_empty(AT_FDCWD, a.dir);
    return passed_over ? 1 : 0;
}

} // namespace floor_program
