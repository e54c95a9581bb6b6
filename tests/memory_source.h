// A tree of directories and files held in memory, served as a source
// (platform/source.h): its directories are opened, read, and their entries
// taken out as the direct source does it on the host, so that the layer's
// own code runs above it unchanged; what it reads goes through the layer's
// ListingReader, as every source's reads do. Beside that it shows what a
// real file system cannot show on demand: any open, read or removal made to
// fail by its path, a directory that lists no "." and "..", and a tree
// changed by the test between two calls (every change moves the time of the
// directory it changes, as the host's would).
//
// Paths name entries from the tree's root with "/" between names ("d1/d2",
// "d1/f.bak"); no name holds a "/". Every operation may be called from any
// thread.
#pragma once

#include "platform/source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

class MemorySource final : public DirSource
{
  public:
    // Adds "a/b/" (a directory) or "a/b/f" (a file of this size), with the
    // directories above it that are missing. A file already there takes
    // the size.
    void add(const std::string &path, std::uint64_t size = 0);

    // Makes the directory at path (added when missing) list "." and "..",
    // or not, as a drive's root on some systems does not.
    void set_dots(const std::string &path, bool dots);

    // Takes the entry at path out of the tree, with all below it, as
    // somebody else would; false when there is none.
    bool take_away(const std::string &path);

    // Makes the open of a directory, the read of one, or the deletion of a
    // file (or removal of a directory) at path fail with that errno. Set
    // them while no other thread uses the tree.
    std::map<std::string, int> fail_open, fail_read, fail_take_out;

    // Makes every open of a subdirectory wait this long first, as across a
    // network, and holds the lookups of its directory meanwhile, as a FUSE
    // client without parallel lookups does: in one directory they go one
    // at a time. Set it while no other thread uses the tree.
    std::chrono::microseconds lookup_wait{0};

    // The most directories that had a lookup under way at once.
    int most_looked_up_at_once() const;

    // Every path left, directories ending in "/": in each directory its
    // subdirectories in name order, each followed by what it holds, then
    // its files in name order.
    std::vector<std::string> left() const;

    // Whether the tree holds an entry at path ("" is the root); *directory
    // tells which kind.
    bool holds(const std::string &path, bool *directory = nullptr) const;

    // Directories opened and not closed.
    int open_now() const;

    // Opens made by threads other than the one that made the tree.
    int opened_by_others() const;

    // Waits until another thread opened a directory; false when none did
    // within seconds.
    bool wait_for_others(int seconds) const;

    // Opens the tree's root.
    SourceDir open_root();

    // Given the path of a directory: opens it as open_subdirectory would
    // open the last of its names, with its status; 0 or the errno (ENOENT,
    // ENOTDIR), which fail_open is not asked for.
    int open_path(const std::string &path, SourceDir *dir, struct stat *st);

    // The path of a directory this source opened.
    std::string path_of(const SourceDir &dir) const;

    // The status of the directory itself (an empty name) or of an entry in
    // it, as fstatat takes it without following a link: 0 or the errno.
    // Directories have mode 0755, files 0644, all device 1.
    int status(const SourceDir &dir, const std::string &name, struct stat *st) const;

    // Whether the entry could be taken out of the directory, as a dry run
    // judges it: ENOENT, ENOTDIR or EISDIR for what is not there as that
    // kind, the errno fail_take_out holds for it, else 0.
    int judge(const SourceDir &dir, const std::string &name, bool directory) const;

    int open_subdirectory(const SourceDir &parent, const char *name, std::size_t length, SourceDir *child,
                          struct stat *st) override;
    int read_listing(SourceDir &dir, ListingRead *read) override;
    int directory_time(const SourceDir &dir, struct timespec *time) override;
    int examine_file(SourceDir &dir, const FileAsk &file, FileLook *look) override;
    int delete_file(SourceDir &dir, const FileAsk &file) override;
    int remove_directory(SourceDir &parent, const char *name, std::size_t length, bool *time_kept) override;
    void close(SourceDir &dir) override;

  private:
    struct Dir {
        std::string path;
        ino_t ino = 1;
        long time = 1;
        bool dots = true;
        bool gone = false;  // taken out of its parent; a holder still reads nothing of it
        std::mutex lookups; // held across a lookup's wait
        std::map<std::string, std::shared_ptr<Dir>> dirs;
        std::map<std::string, std::uint64_t> files; // with their sizes
    };
    struct Handle : SourceRecord {
        std::shared_ptr<Dir> dir;
        bool at_end = false;
    };

    Dir *find_dir(const std::string &path) const;
    Dir *make_dir(const std::string &path);
    SourceDir handle(const std::shared_ptr<Dir> &dir);
    static Dir &dir_of(const SourceDir &dir);
    static std::string join(const Dir &d, const std::string &name);
    static void fill_status(const Dir &d, struct stat *st);
    static void list(const Dir &d, std::vector<std::string> *out);
    int take_out(Dir &d, const std::string &name, bool directory) const;

    mutable std::mutex lock_;
    std::shared_ptr<Dir> root_ = std::make_shared<Dir>();
    ino_t inodes_ = 1;
    // Every handle not closed, owned here: what a run left open (one that
    // ended by an exception, as the fake's end of a run does) goes with
    // the tree.
    std::map<const Handle *, std::unique_ptr<Handle>> handles_;
    std::thread::id maker_ = std::this_thread::get_id();
    std::atomic<int> by_others_{0};
    std::atomic<int> looking_up_{0};
    std::atomic<int> most_looking_up_{0};
};
