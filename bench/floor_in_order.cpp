// The in-order floor: the least a program can do to delete what sweep deletes
// in the order sweep deletes it. Each directory is read whole, once; its
// matching files are deleted in byte order of their names, then its
// subdirectories are visited in byte order, each swept whole (and under -r
// removed when left empty) before the next. Under -r the starting directory is
// removed last. No stat, no output. This is the floor for sweep's own
// behaviour: whatever sweep spends beyond it goes on its own bookkeeping.
#include "floor.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

using namespace floor_program;

// The names of one directory that are still to be acted on, packed.
class Names
{
  public:
    void add(const char *name, std::size_t length)
    {
        starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        bytes_.insert(bytes_.end(), name, name + length + 1);
    }
    // Byte order: strcmp compares as unsigned char, and names hold no NUL.
    void sort()
    {
        std::sort(starts_.begin(), starts_.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return std::strcmp(at(a), at(b)) < 0; });
    }
    std::size_t size() const
    {
        return starts_.size();
    }
    const char *operator[](std::size_t i) const
    {
        return at(starts_[i]);
    }
    void release()
    {
        std::vector<char>().swap(bytes_);
        std::vector<std::uint32_t>().swap(starts_);
    }

  private:
    const char *at(std::uint32_t start) const
    {
        return bytes_.data() + start;
    }
    std::vector<char> bytes_;
    std::vector<std::uint32_t> starts_;
};

// The whole directory is read before anything in it is touched, so one
// buffer serves every level.
alignas(8) char read_buffer[64 * 1024];

// Reads the directory open on dir_fd: its matching files into files, its
// subdirectories into dirs. Non-matching files need no place in memory.
bool read_directory(int dir_fd, Names *files, Names *dirs)
{
    for (;;) {
        long n = getdents64(dir_fd, read_buffer, sizeof read_buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(read_buffer + at);
            at += d->d_reclen;
            std::size_t length = std::strlen(d->d_name);
            if (!listed(d->d_name, length))
                continue;
            int directory = is_directory(dir_fd, d);
            if (directory > 0)
                dirs->add(d->d_name, length);
            else if (directory == 0 && name_matches(pattern, d->d_name, length))
                files->add(d->d_name, length);
        }
    }
}

void sweep(int dir_fd)
{
    Names files, dirs;
    if (!read_directory(dir_fd, &files, &dirs)) {
        passed_over = true;
        return;
    }
    files.sort();
    for (std::size_t i = 0; i < files.size(); ++i)
        if (unlinkat(dir_fd, files[i], 0) != 0 && errno != ENOENT)
            passed_over = true;
    files.release();
    dirs.sort();
    for (std::size_t i = 0; i < dirs.size(); ++i)
        sweep_subdirectory(dir_fd, dirs[i], sweep);
}

} // namespace

int main(int argc, char **argv)
{
    return floor_program::run(argc, argv, sweep);
}
