// Which source serves the sweep's levels on this host: the direct one with
// one thread, else the work ahead, set up here from the run's settings and
// the host's limits.
#include "platform/serve.h"

#include "platform/ahead.h"
#include "platform/limits.h"
#include "platform/settings.h"
#include "platform/source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <string>
#include <unistd.h>

// Threads in all by default: one for each processor the process may run on
// besides the sweep's own, which now and then waits for the work of the
// others (on two processors, a thread for each and the sweep's own took
// about three quarters of the time that one and the sweep's own did), and
// at most this many. On one processor the sweep's own alone: the work ahead
// would only take turns with it.
constexpr unsigned THREADS_DEFAULT_MAX = 16;

unsigned default_threads(unsigned processors)
{
    return processors <= 1 ? 1 : std::min(processors + 1, THREADS_DEFAULT_MAX);
}

namespace
{

// Blocks of this size and more (the listings of large directories, and
// their plans) are mapped for themselves: those over 1 MB, and those the
// store of shared blocks (blocks.h) has no room for, go back to the system
// as they are freed. Else each thread's heap keeps the largest blocks it
// ever held, and the threads together hold several times what one does.
constexpr int MAPPED_BLOCK_BYTES = 128 * 1024;
// Descriptors the work ahead may hold at most, and those kept free besides
// the sweep's own levels: those it may open for a moment, and the terminal.
constexpr std::size_t DESCRIPTORS_AHEAD_MAX = 256;
constexpr std::size_t DESCRIPTORS_RESERVE = 24;
// Descriptors beyond the start's that the sweep's own path is expected to
// take as it goes down: deeper than that, the table grows as it needs.
constexpr std::size_t DESCRIPTORS_DEEPER = 32;

// The processors the process may run on.
unsigned processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(static_cast<unsigned>(CPU_COUNT(&set)), 1u);
}

// Descriptors the work ahead may hold: what the open-file limit leaves
// beside the deepest path the sweep may hold open.
std::size_t descriptor_budget()
{
    rlim_t files = open_files_limit();
    if (files == 0)
        return 0;
    if (files == RLIM_INFINITY)
        return DESCRIPTORS_AHEAD_MAX;
    std::size_t used = static_cast<std::size_t>(depth_bound()) + DESCRIPTORS_RESERVE;
    std::size_t limit = static_cast<std::size_t>(files);
    return limit > used ? std::min(limit - used, DESCRIPTORS_AHEAD_MAX) : 0;
}

// Grows the process's descriptor table, while this thread is still its only
// user, to hold what the work ahead may open beside the sweep's own: once
// other threads share the table, every growth waits for the kernel's RCU
// grace period, milliseconds each, with every thread that opens held behind
// it. Nothing is lost where it cannot grow: it then grows later.
void grow_descriptor_table(int open_fd, std::size_t ahead)
{
    int wanted = open_fd + static_cast<int>(ahead + DESCRIPTORS_RESERVE + DESCRIPTORS_DEEPER);
    int high = fcntl(open_fd, F_DUPFD_CLOEXEC, wanted);
    if (high >= 0)
        close(high);
}

// Decodes the octal escapes of a path in /proc/self/mountinfo ("\\040").
std::string unescape_mount_path(const std::string &field)
{
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        bool octal = field[i] == '\\' && i + 3 < field.size();
        for (std::size_t k = 1; k <= 3 && octal; ++k)
            octal = field[i + k] >= '0' && field[i + k] <= '7';
        if (!octal) {
            path += field[i];
            continue;
        }
        int value = 0;
        for (std::size_t k = 1; k <= 3; ++k)
            value = value * 8 + (field[i + k] - '0');
        path += static_cast<char>(value);
        i += 3;
    }
    return path;
}

// The mount point of a line of /proc/self/mountinfo: its fifth field.
std::string mount_point(const char *line)
{
    const char *field = line;
    for (int i = 0; i < 4 && field != nullptr; ++i) {
        field = std::strchr(field, ' ');
        if (field != nullptr)
            ++field;
    }
    if (field == nullptr)
        return "";
    const char *end = std::strchr(field, ' ');
    return unescape_mount_path(std::string(field, end != nullptr ? end - field : std::strlen(field)));
}

// Whether a file system is mounted somewhere below the start: then one
// directory may be reached by two paths, and only the sweep's order tells
// which of them sweeps it. Yes, when the table cannot be read.
bool mounts_below(const std::string &start_host)
{
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return true;
    std::string prefix = start_host == "/" ? "/" : start_host + "/";
    bool found = false;
    char *line = nullptr;
    std::size_t size = 0;
    while (!found && getline(&line, &size, table) > 0) {
        std::string point = mount_point(line);
        found = point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

bool serving_ahead = false;

} // namespace

void serve_levels(Level &start, const std::string &pattern, USHORT mask)
{
    if (serving_ahead)
        return;
    unsigned cpus = processors();
    unsigned threads = platform_options.jobs != 0 ? platform_options.jobs : default_threads(cpus);
    if (threads <= 1)
        return;
    bool delete_ahead = !platform_options.dry_run && !mounts_below(level_host_path(start));
    std::size_t descriptors = descriptor_budget();
    grow_descriptor_table(start.dir.fd.get(), descriptors);
    mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK_BYTES);
    AheadSettings settings = {
        .threads = threads,
        .processors = cpus,
        .pattern = pattern,
        .mask = mask,
        .file_sizes = platform_options.file_sizes,
        .delete_ahead = delete_ahead,
        .remove_ahead = delete_ahead && platform_options.remove_dirs,
        // Taken here, on the sweep's thread, so that every thread decides by
        // the bound the sweep uses.
        .depth_bound = depth_bound(),
        .devices = device_rule(),
        .descriptors = descriptors,
    };
    set_level_source(&begin_ahead(direct_source(), settings, start.dir, start.text_length, start.mtime));
    serving_ahead = true;
}

void end_serving_levels()
{
    end_ahead();
}
