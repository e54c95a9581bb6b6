// confined_run DIR... -- COMMAND [ARGUMENT...]: runs COMMAND with every mount
// read-only except the DIRs and /dev/pts, for the shell tests that start the
// built or installed binary. Exits 77 (a skipped test) when it cannot confine.
#include "confine.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    std::vector<std::string> writable;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        char resolved[PATH_MAX];
        if (realpath(argv[at], resolved) == nullptr) {
            std::perror(argv[at]);
            return 2;
        }
        writable.emplace_back(resolved);
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "usage: confined_run DIR... -- COMMAND [ARGUMENT...]\n");
        return 2;
    }
    std::string why;
    if (!confine_mounts(writable, &why)) {
        std::fprintf(stderr, "confined_run: cannot confine, not run: %s\n", why.c_str());
        return 77;
    }
    execvp(argv[at + 1], argv + at + 1);
    std::perror(argv[at + 1]);
    return 127;
}
