// The direct source: each operation on a directory is the host's own call,
// relative to the open parent, never through a link.
#include "platform/source.h"

#include "platform/blocks.h"
#include "platform/dirents.h"
#include "platform/os2.h"
#include "platform/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A plain pointer: a thread-local object with a destructor would have the
// system allocate at the thread's first read to record it, and abort the
// process where that allocation fails.
static thread_local char *thread_dirent_buffer = nullptr;

char *dirent_buffer()
{
    // Left uninitialised: a read writes what it hands over.
    if (thread_dirent_buffer == nullptr)
        thread_dirent_buffer = static_cast<char *>(take_block(DIRENT_BUFFER_SIZE));
    return thread_dirent_buffer;
}

void free_dirent_buffer()
{
    give_block(thread_dirent_buffer, DIRENT_BUFFER_SIZE);
    thread_dirent_buffer = nullptr;
}

void end_dirent_read(std::size_t most_filled)
{
    if (most_filled > DIRENT_BYTES_KEPT && blocks_shared())
        free_dirent_buffer();
}

namespace
{

// A name with its terminator, as the host's calls take it.
class CName
{
  public:
    CName(const char *name, std::size_t length)
    {
        length = std::min<std::size_t>(length, NAME_MAX_LEN);
        std::memcpy(text_, name, length);
        text_[length] = '\0';
    }
    const char *c_str() const
    {
        return text_;
    }

  private:
    char text_[NAME_MAX_LEN + 1];
};

// Reads the directory open on fd, from where its offset stands, as
// ListingRead says. It touches nothing but what it is given, so any thread
// may read a directory so.
int read_directory(int fd, ListingRead *read)
{
    ListingReader reader(read);
    int failure = read_dirents(
        fd,
        [&](const char *name, std::size_t length, unsigned char d_type) {
            int error = 0;
            unsigned char type = entry_type(fd, name, length, d_type, &error);
            if (error != 0)
                reader.kind_unknown(name, length, error);
            else
                reader.entry(name, length, type == DT_DIR);
        },
        [&] { return reader.enough(); },
        [&](std::size_t entries, std::size_t bytes) { reader.expect(entries, bytes); });
    if (failure != 0)
        return failure;
    reader.finish();
    return 0;
}

class DirectSource final : public DirSource
{
  public:
    int open_subdirectory(const SourceDir &parent, const char *name, std::size_t length, SourceDir *child,
                          struct stat *st) override
    {
        CName c(name, length);
        Descriptor fd(openat(parent.fd.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || fstat(fd.get(), st) != 0)
            return errno;
        *child = SourceDir(SharedDescriptor(std::move(fd)));
        return 0;
    }

    int read_listing(SourceDir &dir, ListingRead *read) override
    {
        if (read->again && lseek(dir.fd.get(), 0, SEEK_SET) != 0)
            return errno;
        return read_directory(dir.fd.get(), read);
    }

    int directory_time(const SourceDir &dir, struct timespec *time) override
    {
        struct stat st;
        if (fstat(dir.fd.get(), &st) != 0)
            return errno;
        *time = st.st_mtim;
        return 0;
    }

    int examine_file(SourceDir &dir, const FileAsk &file, FileLook *look) override
    {
        CName c(file.name, file.length);
        struct stat st;
        if (fstatat(dir.fd.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        look->directory = S_ISDIR(st.st_mode);
        look->size = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }

    int delete_file(SourceDir &dir, const FileAsk &file) override
    {
        CName c(file.name, file.length);
        return unlinkat(dir.fd.get(), c.c_str(), 0) == 0 ? 0 : errno;
    }

    int remove_directory(SourceDir &parent, const char *name, std::size_t length, bool *time_kept) override
    {
        *time_kept = false;
        CName c(name, length);
        return unlinkat(parent.fd.get(), c.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }

    void close(SourceDir &dir) override
    {
        dir.fd.reset();
        dir.record = nullptr;
    }
};

DirectSource direct;

} // namespace

DirSource &direct_source()
{
    return direct;
}
