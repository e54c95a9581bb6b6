// How deep the sweep may go: each level of it takes a stack frame and holds
// one directory open, so the bound follows from the process's real limits.
#include "platform/limits.h"

#include "platform/host.h"
#include "platform/os2.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

// What one level of the sweep may take of the stack: its frame holds a
// child's search path, and the calls it makes come and go below it. Twice the
// path buffer leaves room for what a build adds to the frame.
constexpr std::size_t LEVEL_STACK_BYTES = 2 * PATH_TEXT_MAX + 1024;
// Kept free below the deepest level, for the calls that level makes.
constexpr std::size_t STACK_RESERVE_BYTES = 128 * 1024;
// Kept free of the open-file limit: the standard streams, the terminal, and
// the directories an operation opens for a moment.
constexpr rlim_t FILES_RESERVE = 16;
// A stack without a limit still ends somewhere; this much is taken as sure.
constexpr std::size_t STACK_ASSUMED_MAX = 256u * 1024 * 1024;

// What the frames between the start of the process and the first level of
// the sweep may take, at most: the run's start-up, the front end, the first
// search; and what lies above the program's arguments at the top of the
// stack (the program's file name, padding).
constexpr std::size_t FRAMES_ABOVE_BYTES = 64 * 1024;
constexpr std::size_t ABOVE_STRINGS_BYTES = 4096 + PATH_TEXT_MAX;

// The bytes the program's arguments and environment take at the top of the
// main thread's stack, where the system copied them at the start.
static std::size_t argument_bytes()
{
    auto low = reinterpret_cast<std::uintptr_t>(program_invocation_name);
    std::uintptr_t high = low + std::strlen(program_invocation_name) + 1;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        auto at = reinterpret_cast<std::uintptr_t>(*e);
        if (at > low)
            high = std::max<std::uintptr_t>(high, at + std::strlen(*e) + 1);
    }
    return high - low;
}

// The stack room the sweep has: the stack limit, less what the arguments
// and the environment take and the frames above the sweep. It is reckoned
// from the limit and the arguments alone, never from where a frame lies:
// the kernel moves the first frame by a random few kilobytes at every start,
// and what the system reports of the stack's bounds changes with what else
// is mapped, but the bound must be the same at every run of the same command
// line.
static std::size_t stack_room()
{
    struct rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY ||
        stack.rlim_cur > STACK_ASSUMED_MAX)
        return STACK_ASSUMED_MAX;
    std::size_t limit = static_cast<std::size_t>(stack.rlim_cur);
    std::size_t above = argument_bytes() + ABOVE_STRINGS_BYTES + FRAMES_ABOVE_BYTES;
    return limit > above ? limit - above : 0;
}

rlim_t open_files_limit()
{
    struct rlimit files;
    return getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
}

unsigned depth_bound()
{
    static unsigned bound = 0;
    if (bound != 0)
        return bound;
    std::size_t room = stack_room();
    std::size_t by_stack = room > STACK_RESERVE_BYTES ? (room - STACK_RESERVE_BYTES) / LEVEL_STACK_BYTES : 0;
    rlim_t files = open_files_limit();
    rlim_t by_files =
        files == RLIM_INFINITY ? RLIM_INFINITY : (files > FILES_RESERVE ? files - FILES_RESERVE : 0);
    std::size_t depth = by_stack;
    if (by_files != RLIM_INFINITY)
        depth = std::min<std::size_t>(depth, static_cast<std::size_t>(by_files));
    // The start itself is always swept.
    bound = static_cast<unsigned>(std::clamp<std::size_t>(depth, 1, 1u << 20));
    return bound;
}
