// Reading a directory's raw entries from an open descriptor.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

// One buffer for each thread serves every read it makes: its reads never
// overlap. It is allocated at the thread's first read, so that a thread
// does not begin by zeroing one it may never use (std::bad_alloc where it
// cannot be had), and kept until the thread frees it, or a read gives it
// back (below).
constexpr std::size_t DIRENT_BUFFER_SIZE = 1 << 15;
char *dirent_buffer();
void free_dirent_buffer();

// A read that filled more than this of the buffer at once touched more
// than its first page.
constexpr std::size_t DIRENT_BYTES_KEPT = 4096;

// Given the most bytes one read of the system put in the thread's buffer
// during a read of a directory, as that read ends: a buffer filled past
// DIRENT_BYTES_KEPT is given back where blocks are shared among threads
// (blocks.h), and the thread's next read takes one again, most likely one
// of those given back. A thread that once read a large directory would
// else hold a buffer of touched pages to its end, and the threads together
// hold one each, not as many as read large directories at the same time.
// Where blocks are not shared the buffer is kept: the heap would give it
// back to the system and fault it in again at the next large read.
void end_dirent_read(std::size_t most_filled);

// The length of the name of a raw entry: it ends at its terminator, within
// the record.
inline std::size_t dirent_name_length(const struct dirent64 *d)
{
    std::size_t room = d->d_reclen - offsetof(struct dirent64, d_name);
    const void *end = std::memchr(d->d_name, '\0', room);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - d->d_name) : room;
}

// Calls f(d) for each raw entry of the n bytes a read of the system gave.
template <typename F> void for_each_dirent(char *buffer, ssize_t n, F f)
{
    for (ssize_t at = 0; at < n;) {
        auto *d = reinterpret_cast<struct dirent64 *>(buffer + at);
        at += d->d_reclen;
        f(d);
    }
}

// Reads the directory open on fd from where its offset stands to its end and
// calls entry(name, length, d_type) for each entry, "." and ".." included;
// with enough, it stops before the next read of the system once enough()
// says so; with batch, it first calls batch(entries, name_bytes) with the
// count of the entries each read of the system gave and the bytes of their
// names, so that what keeps them can make room once. Returns 0, or the
// errno of the read that failed.
struct NeverEnough {
    bool operator()() const
    {
        return false;
    }
};
struct NoBatch {
    void operator()(std::size_t, std::size_t) const
    {
    }
};
template <typename Entry, typename Enough = NeverEnough, typename Batch = NoBatch>
int read_dirents(int fd, Entry entry, Enough enough = {}, Batch batch = {})
{
    char *buffer = dirent_buffer();
    // Whichever way the read ends, a return or a throw from entry or batch.
    struct End {
        std::size_t most = 0;
        ~End()
        {
            end_dirent_read(most);
        }
    } end;
    while (!enough()) {
        ssize_t n = getdents64(fd, buffer, DIRENT_BUFFER_SIZE);
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        end.most = std::max(end.most, static_cast<std::size_t>(n));
        if constexpr (!std::is_same_v<Batch, NoBatch>) {
            std::size_t entries = 0, name_bytes = 0;
            for_each_dirent(buffer, n, [&](const struct dirent64 *d) {
                ++entries;
                name_bytes += dirent_name_length(d);
            });
            batch(entries, name_bytes);
        }
        for_each_dirent(buffer, n, [&](const struct dirent64 *d) {
            entry(static_cast<const char *>(d->d_name), dirent_name_length(d), d->d_type);
        });
    }
    return 0;
}

// The kind of an entry read_dirents handed over (its d_type) from the
// directory open on fd: as d_type gives it, or, where the file system does
// not tell (DT_UNKNOWN), as the entry's own status does, a link not
// followed. DT_UNKNOWN with *error set where that status cannot be had.
inline unsigned char entry_type(int fd, const char *name, std::size_t length, unsigned char d_type,
                                int *error)
{
    *error = 0;
    if (d_type != DT_UNKNOWN)
        return d_type;
    struct stat st;
    if (fstatat(fd, std::string(name, length).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        return DT_UNKNOWN;
    }
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}
