// The seam between the directory stack and what serves it (source.h): on
// trees held in memory, with opens, reads and deletions made to fail, the
// work ahead hands the levels the same outcomes as the source it works
// through, in the sweep's order; what it cancels it leaves nothing of; and
// it never holds more entries of listings read ahead than its cap.
#include "platform/ahead.h"
#include "platform/rules.h"
#include "platform/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A tree of directories and files in memory, served as a source: its
// directories are opened, read, and their entries taken out as the host's
// would be, any of them made to fail by its path ("d1/d2", "d1/f.bak").
class MemorySource final : public DirSource
{
  public:
    // Adds "a/b/" (a directory) or "a/b/f" (a file), with what lies above.
    void add(const std::string &path)
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::size_t at = 0;
        Dir *dir = &root_;
        while (at < path.size()) {
            std::size_t slash = path.find('/', at);
            std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (slash == std::string::npos) {
                dir->files.insert(name);
                return;
            }
            auto &child = dir->dirs[name];
            if (child == nullptr) {
                child = std::make_unique<Dir>();
                child->path = dir->path.empty() ? name : dir->path + "/" + name;
                child->ino = ++inodes_;
            }
            dir = child.get();
            at = slash + 1;
        }
    }

    // Makes the open of a directory, the read of one, or the deletion of a
    // file (or removal of a directory) at path fail with that errno.
    std::map<std::string, int> fail_open, fail_read, fail_take_out;

    // Every path left, directories ending in "/".
    std::vector<std::string> left() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> out;
        list(root_, &out);
        return out;
    }

    // Directories opened and not closed.
    int open_now() const
    {
        return open_.load();
    }

    // Opens made by threads other than the one that made the tree.
    int opened_by_others() const
    {
        return by_others_.load();
    }

    // Waits until another thread opened a directory; false when none did
    // within seconds.
    bool wait_for_others(int seconds) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (by_others_.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return by_others_.load() > 0;
    }

    SourceDir open_root()
    {
        return handle(&root_);
    }

    int open_subdirectory(const SourceDir &parent, const char *name, std::size_t length, SourceDir *child,
                          struct stat *st) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        Dir &p = dir_of(parent);
        auto it = p.dirs.find(std::string(name, length));
        if (it == p.dirs.end())
            return p.files.count(std::string(name, length)) != 0 ? ENOTDIR : ENOENT;
        if (std::this_thread::get_id() != maker_)
            ++by_others_;
        if (auto f = fail_open.find(it->second->path); f != fail_open.end())
            return f->second;
        *st = {};
        st->st_dev = 1;
        st->st_ino = it->second->ino;
        st->st_mtim.tv_sec = it->second->time;
        *child = handle(it->second.get());
        return 0;
    }

    // As a directory's descriptor reads it: once to its end, then nothing
    // more unless from the beginning again.
    int read_listing(SourceDir &dir, ListingRead *read) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        Dir &d = dir_of(dir);
        if (auto f = fail_read.find(d.path); f != fail_read.end())
            return f->second;
        read->listing->clear();
        read->unlisted = 0;
        read->notes.clear();
        bool *at_end = &static_cast<Handle *>(dir.record)->at_end;
        if (*at_end && !read->again) {
            read->listing->finish();
            return 0;
        }
        *at_end = true;
        // A read that may stop early stops once it met more than it may.
        read->cut = 2 + d.dirs.size() + d.files.size() > read->most;
        if (read->cut) {
            read->listing->finish();
            return 0;
        }
        read->listing->add(".", 1, FILE_DIRECTORY | FILE_HIDDEN);
        read->listing->add("..", 2, FILE_DIRECTORY | FILE_HIDDEN);
        for (const auto &[name, child] : d.dirs)
            read->listing->add(name.data(), name.size(), FILE_DIRECTORY);
        for (const std::string &name : d.files)
            read->listing->add(name.data(), name.size(), 0);
        read->listing->finish();
        return 0;
    }

    int directory_time(const SourceDir &dir, struct timespec *time) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        *time = {};
        time->tv_sec = dir_of(dir).time;
        return 0;
    }

    int examine_file(SourceDir &dir, const FileAsk &file, FileLook *look) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        Dir &d = dir_of(dir);
        std::string name(file.name, file.length);
        look->directory = d.dirs.count(name) != 0;
        look->size = name.size();
        return look->directory || d.files.count(name) != 0 ? 0 : ENOENT;
    }

    int delete_file(SourceDir &dir, const FileAsk &file) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        Dir &d = dir_of(dir);
        std::string name(file.name, file.length);
        if (d.dirs.count(name) != 0)
            return EISDIR;
        if (d.files.count(name) == 0)
            return ENOENT;
        if (auto f = fail_take_out.find(join(d, name)); f != fail_take_out.end())
            return f->second;
        d.files.erase(name);
        ++d.time;
        return 0;
    }

    int remove_directory(SourceDir &parent, const char *name, std::size_t length, bool *time_kept) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        *time_kept = false;
        Dir &p = dir_of(parent);
        auto it = p.dirs.find(std::string(name, length));
        if (it == p.dirs.end())
            return p.files.count(std::string(name, length)) != 0 ? ENOTDIR : ENOENT;
        if (!it->second->dirs.empty() || !it->second->files.empty())
            return ENOTEMPTY;
        if (auto f = fail_take_out.find(it->second->path); f != fail_take_out.end())
            return f->second;
        p.dirs.erase(it);
        ++p.time;
        return 0;
    }

    void close(SourceDir &dir) override
    {
        if (dir.record == nullptr)
            return;
        delete static_cast<Handle *>(dir.record);
        dir.record = nullptr;
        --open_;
    }

  private:
    struct Dir {
        std::string path;
        ino_t ino = 1;
        long time = 1;
        std::map<std::string, std::unique_ptr<Dir>> dirs;
        std::set<std::string> files;
    };
    struct Handle : SourceRecord {
        Dir *dir;
        bool at_end = false;
    };

    SourceDir handle(Dir *dir)
    {
        auto *h = new Handle;
        h->owner = this;
        h->dir = dir;
        ++open_;
        SourceDir out;
        out.record = h;
        return out;
    }

    static Dir &dir_of(const SourceDir &dir)
    {
        return *static_cast<Handle *>(dir.record)->dir;
    }

    static std::string join(const Dir &d, const std::string &name)
    {
        return d.path.empty() ? name : d.path + "/" + name;
    }

    static void list(const Dir &d, std::vector<std::string> *out)
    {
        for (const auto &[name, child] : d.dirs) {
            out->push_back(join(d, name) + "/");
            list(*child, out);
        }
        for (const std::string &name : d.files)
            out->push_back(join(d, name));
    }

    mutable std::mutex lock_;
    Dir root_;
    ino_t inodes_ = 1;
    std::atomic<int> open_{0};
    std::thread::id maker_ = std::this_thread::get_id();
    std::atomic<int> by_others_{0};
};

constexpr USHORT FILES_MASK = FILE_HIDDEN | FILE_SYSTEM;

// prefix, n and suffix as one name ("d3/").
std::string named(const char *prefix, int n, const char *suffix = "")
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%d%s", prefix, n, suffix);
    return text;
}

struct Sweep {
    std::string pattern = "*.bak";
    bool sizes = false;
    bool remove_dirs = false;
    // Directories it does not go into, and where it stops altogether.
    std::set<std::string> skipped = {};
};

// The sweep's order over a source: a directory's matching files (examined,
// then deleted), then each subdirectory, swept and removed; every outcome
// written down as it comes. After the start's listing it calls then, once.
void sweep(DirSource &source, SourceDir &dir, const std::string &path, const Sweep &s, std::string *log,
           const std::function<void()> &then = nullptr)
{
    KeptListing listing;
    ListingRead read{.listing = &listing};
    int failure = source.read_listing(dir, &read);
    *log += "read " + path + " " + std::to_string(failure) + "\n";
    if (failure != 0)
        return;
    if (then)
        then();
    bool every = every_name(s.pattern);
    bool planned = source.plans_files(dir, s.pattern, FILES_MASK);
    std::size_t index = 0;
    ListingCursor c;
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        if (!search_admits(c.attr, FILES_MASK, s.pattern, every, c.name, c.length))
            continue;
        FileAsk file{c.name, c.length, planned ? index : NOT_PLANNED};
        ++index;
        std::string name = path + "/" + c.name;
        if (s.sizes) {
            FileLook look;
            failure = source.examine_file(dir, file, &look);
            *log +=
                "examine " + name + " " + std::to_string(failure) + " " + std::to_string(look.size) + "\n";
            if (failure != 0 || look.directory)
                continue;
        }
        *log += "delete " + name + " " + std::to_string(source.delete_file(dir, file)) + "\n";
    }
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        std::string name = path + "/" + c.name;
        if (!is_subdirectory_entry(c.attr, c.name, c.length) || s.skipped.count(name) != 0)
            continue;
        SourceDir child;
        struct stat st;
        failure = source.open_subdirectory(dir, c.name, c.length, &child, &st);
        *log += "open " + name + " " + std::to_string(failure) + "\n";
        if (failure == 0) {
            sweep(source, child, name, s, log);
            source.close(child);
        }
        if (s.remove_dirs) {
            bool time_kept = false;
            *log += "remove " + name + " " +
                    std::to_string(source.remove_directory(dir, c.name, c.length, &time_kept)) + "\n";
        }
    }
}

AheadSettings settings_for(const Sweep &s, unsigned threads)
{
    return {.threads = threads,
            .processors = threads,
            .pattern = s.pattern,
            .mask = FILES_MASK,
            .file_sizes = s.sizes,
            .delete_ahead = true,
            .remove_ahead = s.remove_dirs,
            .depth_bound = 64,
            .devices = {},
            .descriptors = 256};
}

// What a sweep of a tree gives: its outcomes and what is left.
struct Outcome {
    std::string log;
    std::vector<std::string> left;
};

using Build = void (*)(MemorySource *);

Outcome sweep_directly(Build build, const Sweep &s)
{
    MemorySource tree;
    build(&tree);
    SourceDir start = tree.open_root();
    Outcome o;
    sweep(tree, start, "", s, &o.log);
    tree.close(start);
    o.left = tree.left();
    return o;
}

Outcome sweep_ahead(Build build, const Sweep &s, unsigned threads)
{
    MemorySource tree;
    build(&tree);
    SourceDir start = tree.open_root();
    struct timespec time;
    tree.directory_time(start, &time);
    DirSource &ahead = begin_ahead(tree, settings_for(s, threads), start, 3, time);
    Outcome o;
    // The sweep waits for the threads to begin, so that they are ahead of it.
    sweep(ahead, start, "", s, &o.log, [&] { EXPECT_TRUE(tree.wait_for_others(10)); });
    ahead.close(start);
    end_ahead();
    o.left = tree.left();
    EXPECT_EQ(ahead_held().records, 0u) << "records left behind";
    EXPECT_EQ(tree.open_now(), 0) << "directories left open";
    return o;
}

// Directories of files, some of them matching, a few levels deep.
void build_wide(MemorySource *t)
{
    for (int d = 0; d < 40; ++d) {
        std::string dir = named("d", d, "/");
        for (int f = 0; f < 12; ++f)
            t->add(dir + named("f", f, f % 3 == 0 ? ".txt" : ".bak"));
        if (d % 4 == 0)
            for (int f = 0; f < 3; ++f)
                t->add(dir + named("in/g", f, ".bak"));
        if (d % 7 == 0)
            t->add(dir + "only/h.bak");
    }
    for (int f = 0; f < 700; ++f)
        t->add(named("flat/n", f, ".bak"));
    t->add("empty/deeper/");
}

// The same, where the system refuses: a directory that cannot be opened,
// one that cannot be read, a file that cannot be deleted, an emptied
// directory that cannot be removed.
void build_failing(MemorySource *t)
{
    build_wide(t);
    t->fail_open["d3"] = EACCES;
    t->fail_open["d8/in"] = EACCES;
    t->fail_read["d5"] = EIO;
    t->fail_read["d14/only"] = EIO;
    t->fail_take_out["d9/f1.bak"] = EPERM;
    t->fail_take_out["flat/n300.bak"] = EPERM;
    t->fail_take_out["d21/only"] = EBUSY;
}

struct SeamCase {
    const char *name;
    Build build;
    Sweep sweep;
};

std::ostream &operator<<(std::ostream &os, const SeamCase &c)
{
    return os << c.name;
}

class SeamSameOutcomes : public ::testing::TestWithParam<SeamCase>
{
};

TEST_P(SeamSameOutcomes, AtEveryWidth)
{
    const SeamCase &c = GetParam();
    Outcome alone = sweep_directly(c.build, c.sweep);
    ASSERT_NE(alone.log.find("delete "), std::string::npos);
    for (unsigned threads : {2u, 4u, 16u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Outcome wide = sweep_ahead(c.build, c.sweep, threads);
        EXPECT_EQ(wide.log, alone.log);
        EXPECT_EQ(wide.left, alone.left);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SeamSameOutcomes,
    ::testing::Values(SeamCase{"Plain", build_wide, {}},
                      SeamCase{"PlainWithSizesAndRemovals", build_wide, {.sizes = true, .remove_dirs = true}},
                      SeamCase{"Failing", build_failing, {.remove_dirs = true}},
                      SeamCase{"FailingWithSizes", build_failing, {.sizes = true, .remove_dirs = true}},
                      SeamCase{"EveryName", build_failing, {.pattern = "*.*", .remove_dirs = true}}),
    [](const ::testing::TestParamInfo<SeamCase> &info) { return info.param.name; });

// Directories the sweep does not go into, and a start left before its
// subdirectories are swept: what the threads claimed of them is cancelled,
// and no record and no open directory is left once the work ahead ends.
TEST(SeamCancel, LeavesNoRecordAndNoDirectoryOpen)
{
    MemorySource tree;
    build_wide(&tree);
    SourceDir start = tree.open_root();
    struct timespec time;
    tree.directory_time(start, &time);
    Sweep s{.remove_dirs = true};
    for (int d = 1; d < 40; d += 2)
        s.skipped.insert(named("/d", d));
    DirSource &ahead = begin_ahead(tree, settings_for(s, 8), start, 3, time);
    KeptListing listing;
    ListingRead read{.listing = &listing};
    ASSERT_EQ(ahead.read_listing(start, &read), 0);
    // The threads claim what they may while the sweep stands still.
    for (int i = 0; i < 200 && tree.open_now() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One subdirectory entered and left unswept, then the start left.
    SourceDir child;
    struct stat st;
    ASSERT_EQ(ahead.open_subdirectory(start, "d0", 2, &child, &st), 0);
    ahead.close(child);
    std::string log;
    ahead.close(start);
    end_ahead();
    EXPECT_EQ(ahead_held().records, 0u);
    EXPECT_EQ(tree.open_now(), 0);

    // And on a sweep that passes every other directory by.
    MemorySource again;
    build_wide(&again);
    start = again.open_root();
    DirSource &wide = begin_ahead(again, settings_for(s, 8), start, 3, time);
    sweep(wide, start, "", s, &log);
    wide.close(start);
    end_ahead();
    EXPECT_EQ(ahead_held().records, 0u);
    EXPECT_EQ(again.open_now(), 0);
    for (int d = 1; d < 40; d += 2)
        EXPECT_NE(log.find(named("/d", d - 1, "/f1.bak")), std::string::npos);
}

// Listings that together hold many times the cap on entries: at no time are
// more of them held ahead than it admits.
TEST(SeamCap, EntriesHeldStayWithinTheCap)
{
    auto build = [](MemorySource *t) {
        for (int d = 0; d < 300; ++d)
            for (int f = 0; f < 250; ++f)
                t->add(named("d", d, "/") + named("f", f, f % 50 == 0 ? ".bak" : ".txt"));
    };
    Sweep s{.pattern = "*.bak"};
    Outcome alone = sweep_directly(build, s);
    Outcome wide = sweep_ahead(build, s, 16);
    EXPECT_EQ(wide.log, alone.log);
    AheadHeld held = ahead_held();
    EXPECT_GT(held.entries_high_water, 0u);
    EXPECT_LE(held.entries_high_water, held.entries_cap);
}

} // namespace
