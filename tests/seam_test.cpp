// The seam between the directory stack and what serves it (source.h): on
// trees held in memory, with opens, reads and deletions made to fail, the
// work ahead hands the levels the same outcomes as the source it works
// through, in the sweep's order; what it cancels it leaves nothing of; and
// it never holds more entries of listings read ahead than its cap.
#include "memory_source.h"
#include "platform/ahead.h"
#include "platform/rules.h"
#include "platform/source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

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

// Directories whose source said their search for files would admit
// nothing (DirSource::planned_no_files); the sweep below walks them all the
// same, and an entry admitted there is a failure.
int no_files_promised = 0;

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
    bool none = source.planned_no_files(dir, s.pattern, FILES_MASK);
    no_files_promised += none ? 1 : 0;
    std::size_t index = 0;
    ListingCursor c;
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        if (!search_admits(c.attr, FILES_MASK, s.pattern, every, c.name, c.length))
            continue;
        EXPECT_FALSE(none) << path << "/" << c.name << " matches where no file was planned";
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
    int no_files_promised = 0;
    int most_looked_up_at_once = 0;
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
    no_files_promised = 0;
    // The sweep waits for the threads to begin, so that they are ahead of it.
    sweep(ahead, start, "", s, &o.log, [&] { EXPECT_TRUE(tree.wait_for_others(10)); });
    o.no_files_promised = no_files_promised;
    ahead.close(start);
    end_ahead();
    o.left = tree.left();
    o.most_looked_up_at_once = tree.most_looked_up_at_once();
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

// One directory of many small subdirectories, each emptied and removed
// ahead, where their removals queue for the one directory: some cannot be
// removed, some keep a file.
void build_many_emptied(MemorySource *t)
{
    for (int d = 0; d < 400; ++d) {
        std::string dir = named("w/d", d, "/");
        t->add(dir + "old.bak");
        if (d % 37 == 0)
            t->add(dir + "keep.txt");
    }
    t->fail_take_out["w/d17"] = EBUSY;
    t->fail_take_out["w/d250"] = EACCES;
    t->fail_take_out["w/d399"] = EBUSY;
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
        // Every tree has directories without a matching file, which the
        // work ahead planned before the sweep came.
        EXPECT_GT(wide.no_files_promised, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SeamSameOutcomes,
    ::testing::Values(SeamCase{"Plain", build_wide, {}},
                      SeamCase{"PlainWithSizesAndRemovals", build_wide, {.sizes = true, .remove_dirs = true}},
                      SeamCase{"Failing", build_failing, {.remove_dirs = true}},
                      SeamCase{"FailingWithSizes", build_failing, {.sizes = true, .remove_dirs = true}},
                      SeamCase{"EveryName", build_failing, {.pattern = "*.*", .remove_dirs = true}},
                      SeamCase{"ManyEmptiedInOne", build_many_emptied, {.remove_dirs = true}}),
    [](const ::testing::TestParamInfo<SeamCase> &info) { return info.param.name; });

// Where every lookup waits and the lookups of one directory go one at a
// time, as on a FUSE client across a network, the threads spread over
// several directories instead of queueing for one, and the outcomes stay
// those of the source alone.
TEST(SeamSlowLookups, SpreadOverDirectories)
{
    auto build = [](MemorySource *t) {
        for (int p = 0; p < 6; ++p)
            for (int c = 0; c < 40; ++c) {
                std::string dir = named("p", p, named("/c", c, "/").c_str());
                t->add(dir + "f.bak");
                t->add(dir + "g.txt");
            }
        t->lookup_wait = std::chrono::milliseconds(1);
    };
    Sweep s{.remove_dirs = true};
    Outcome alone = sweep_directly(build, s);
    Outcome wide = sweep_ahead(build, s, 16);
    EXPECT_EQ(wide.log, alone.log);
    EXPECT_EQ(wide.left, alone.left);
    // Queued in one directory, the opens would stand in two or three at
    // once: the one the threads work in, the one above it, and the next.
    EXPECT_GE(wide.most_looked_up_at_once, 5);
}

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
