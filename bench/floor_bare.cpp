// The bare floor: the least a program can do to delete what sweep deletes.
// Each directory is read once, and each matching file is unlinked as soon as
// the read hands it over; a subdirectory is swept when the read reaches it,
// with its parent's read held where it stands. No stat, no sort, no output.
// Its time is what the file system itself asks for the job.
#include "floor.h"

#include <memory>

namespace
{

using namespace floor_program;

// Enough for some hundred entries a read, as readdir takes them; one buffer
// per level, since a level's read stays open while its subdirectories go.
constexpr std::size_t READ_BYTES = 32 * 1024;

void sweep(int dir_fd)
{
    std::unique_ptr<char[]> buffer(new char[READ_BYTES]);
    for (;;) {
        long n = getdents64(dir_fd, buffer.get(), READ_BYTES);
        if (n < 0) {
            passed_over = true;
            return;
        }
        if (n == 0)
            return;
        for (long at = 0; at < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buffer.get() + at);
            at += d->d_reclen;
            std::size_t length = std::strlen(d->d_name);
            if (!listed(d->d_name, length))
                continue;
            int directory = is_directory(dir_fd, d);
            if (directory < 0)
                continue;
            if (directory) {
                sweep_subdirectory(dir_fd, d->d_name, sweep);
            } else if (name_matches(pattern, d->d_name, length) && unlinkat(dir_fd, d->d_name, 0) != 0) {
                passed_over = passed_over || errno != ENOENT;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    return floor_program::run(argc, argv, sweep);
}
