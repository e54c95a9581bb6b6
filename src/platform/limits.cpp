// How deep the sweep may go: each level of it takes a stack frame and holds
// one directory open, so the bound follows from the process's real limits.
#include "platform/os2.h"

#include <algorithm>
#include <cstdint>
#include <pthread.h>
#include <sys/resource.h>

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

// The stack room left below this frame: from the main thread's stack bounds
// where they can be had, else from the limit alone.
static std::size_t stack_room()
{
    char here;
    pthread_attr_t attr;
    void *low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int got = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        auto bottom = reinterpret_cast<std::uintptr_t>(low);
        auto at = reinterpret_cast<std::uintptr_t>(&here);
        if (got == 0 && at > bottom && at - bottom <= size)
            return std::min<std::size_t>(at - bottom, STACK_ASSUMED_MAX);
    }
    struct rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY)
        return STACK_ASSUMED_MAX;
    // What lies above us (arguments, environment, start-up) is not known
    // here: take a quarter, the most the system lets arguments take.
    return static_cast<std::size_t>(stack.rlim_cur) / 4 * 3;
}

unsigned depth_bound()
{
    static unsigned bound = 0;
    if (bound != 0)
        return bound;
    std::size_t room = stack_room();
    std::size_t by_stack = room > STACK_RESERVE_BYTES ? (room - STACK_RESERVE_BYTES) / LEVEL_STACK_BYTES : 0;
    rlim_t by_files = 0;
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0)
        by_files = files.rlim_cur == RLIM_INFINITY
                       ? RLIM_INFINITY
                       : (files.rlim_cur > FILES_RESERVE ? files.rlim_cur - FILES_RESERVE : 0);
    std::size_t depth = by_stack;
    if (by_files != RLIM_INFINITY)
        depth = std::min<std::size_t>(depth, static_cast<std::size_t>(by_files));
    // The start itself is always swept.
    bound = static_cast<unsigned>(std::clamp<std::size_t>(depth, 1, 1u << 20));
    return bound;
}
