// The work ahead changes nothing a run shows or leaves: the same command line
// on the same tree, at the same path, run with one thread and with 2, 4 and
// 16, gives the same standard output, standard error, status and remaining
// tree, byte for byte. A command line of switches takes the default number
// of threads, which follows the processors the run may use: those runs are
// given 1, 2 and 4 processors instead.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <memory>
#include <random>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

// How a run is made as wide as it is: with -j N on a command line of
// options, or with N processors for one of switches.
struct Width {
    unsigned threads;
};

// One entry of a tree: a directory ("d/"), a file with its size, or a link.
struct Entry {
    std::string path;
    std::size_t size = 0;
    std::string link_to; // a symbolic link to this, when set
};

using Tree = std::vector<Entry>;

Entry dir(const std::string &path)
{
    return {path, 0, ""};
}
Entry file(const std::string &path, std::size_t size)
{
    return {path, size, ""};
}
Entry link(const std::string &path, const std::string &to)
{
    return {path, 0, to};
}

// What a tree needs beside its entries, made again for each run: flags,
// modes, mounts. Returns why it cannot be made here, or "".
using Dress =
    std::function<std::string(const TempTree &, ExecOptions *, std::vector<std::unique_ptr<FileFlag>> *)>;

// Makes an entry of any length of path, a component at a time relative to
// its open parent, as paths past the system's limit can only be made.
void make_entry(const fs::path &root, const Entry &e)
{
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    for (;;) {
        std::size_t slash = e.path.find('/', at);
        std::string name = e.path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (slash == std::string::npos) {
            if (!e.link_to.empty()) {
                if (symlinkat(e.link_to.c_str(), dir, name.c_str()) != 0)
                    throw std::runtime_error("cannot make the link " + e.path);
            } else {
                int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                std::string contents(e.size, 'x');
                if (fd < 0 ||
                    write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
                    throw std::runtime_error("cannot make the file " + e.path);
                close(fd);
            }
            break;
        }
        mkdirat(dir, name.c_str(), 0755);
        int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0)
            throw std::runtime_error("cannot make the directory " + e.path);
        dir = next;
        at = slash + 1;
        if (at == e.path.size())
            break; // a directory, made
    }
    close(dir);
}

void build(const TempTree &t, const Tree &tree)
{
    for (const Entry &e : tree)
        make_entry(t.root(), e);
}

// Empties the tree's root again, whatever a run left in it.
void clear(const TempTree &t)
{
    std::string cmd = "chattr -R -i -a '" + t.root().string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) < 0)
        return;
    int fd = open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        remove_contents(fd);
        close(fd);
    }
}

struct Outcome {
    int status;
    std::string out, err;
    std::vector<std::string> entries;
};

bool is_options_line(const std::vector<std::string> &args)
{
    for (const std::string &a : args)
        if (a == "--" || (a.size() > 1 && a[0] == '-' && a != "--dry-run"))
            return true;
    return false;
}

// Runs the command line on a fresh build of the tree at width w; answered
// with "y" on a terminal when asked is set.
Outcome run_at(const TempTree &t, const Tree &tree, const Dress &dress, const std::vector<std::string> &args,
               unsigned threads, bool asked, std::string *why)
{
    clear(t);
    build(t, tree);
    ExecOptions options;
    std::vector<std::unique_ptr<FileFlag>> flags;
    if (dress) {
        *why = dress(t, &options, &flags);
        if (!why->empty())
            return {};
    }
    std::vector<std::string> line = args;
    if (is_options_line(args))
        line.insert(line.begin(), {"-j", std::to_string(threads)});
    else
        options.processors = threads;
    Outcome o;
    if (asked) {
        PtySession session(line, t.root(), false, "", options);
        if (!session.wait_for_key_mode()) {
            *why = "no key was asked for: " + session.out + session.err;
            return {};
        }
        session.send("y\r");
        o.status = session.wait();
        o.out = session.out;
        o.err = session.err;
    } else {
        RunResult r = run_sweep(line, t.root(), options);
        o.status = r.status;
        o.out = r.out;
        o.err = r.err;
    }
    o.entries = t.entries();
    flags.clear();
    return o;
}

// Whether a wide run's text is the one of one thread; where not, the line
// where they part, rather than both whole.
::testing::AssertionResult same_text(const std::string &wide, const std::string &alone)
{
    if (wide == alone)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < wide.size() && at < alone.size() && wide[at] == alone[at])
        ++at;
    std::size_t line = alone.find_last_of("\r\n", at == 0 ? 0 : at - 1);
    line = line == std::string::npos ? 0 : line + 1;
    return ::testing::AssertionFailure()
           << "after " << at << " bytes in common, " << ::testing::PrintToString(wide.substr(line, 160))
           << " against " << ::testing::PrintToString(alone.substr(line, 160));
}

// The same for the trees left: the first entry where they part.
::testing::AssertionResult same_entries(const std::vector<std::string> &wide,
                                        const std::vector<std::string> &alone)
{
    auto [w, a] = std::mismatch(wide.begin(), wide.end(), alone.begin(), alone.end());
    if (w == wide.end() && a == alone.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << wide.size() << " entries against " << alone.size() << ", first "
           << (w != wide.end() ? *w : "none") << " against " << (a != alone.end() ? *a : "none");
}

// Runs the command line at each width and compares every run with the one
// of one thread.
void expect_same_at_every_width(const Tree &tree, const Dress &dress, const std::vector<std::string> &args,
                                bool asked = false)
{
    TempTree t;
    std::string why;
    Outcome alone = run_at(t, tree, dress, args, 1, asked, &why);
    if (!why.empty())
        GTEST_SKIP() << why;
    for (unsigned threads : {2u, 4u, 16u}) {
        if (!is_options_line(args) && threads > std::thread::hardware_concurrency())
            continue; // no more processors to give
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Outcome wide = run_at(t, tree, dress, args, threads, asked, &why);
        ASSERT_TRUE(why.empty()) << why;
        EXPECT_EQ(wide.status, alone.status);
        EXPECT_TRUE(same_text(wide.out, alone.out));
        EXPECT_TRUE(same_text(wide.err, alone.err));
        EXPECT_TRUE(same_entries(wide.entries, alone.entries));
    }
}

// With one thread the run makes no thread besides its own: it never calls
// clone, whatever the tree.
TEST(ParallelOneThread, MakesNoThread)
{
    TempTree t;
    build(t, {dir("t/"), file("t/a.bak", 1), file("t/in/b.bak", 1)});
    auto clones = [](long call, const std::string &) { return call == SYS_clone || call == SYS_clone3; };
    HeldRun held = run_sweep_held({"-j", "1", "-rq", "--", "t/*.bak"}, t.root(), clones, [] {});
    EXPECT_FALSE(held.held) << "the run started a thread";
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_EQ(t.entries(), std::vector<std::string>{});
    // And with more, where there is work to do ahead of the sweep (a
    // subdirectory), it does: the test would see one.
    build(t, {dir("t/"), file("t/a.bak", 1), file("t/in/b.bak", 1)});
    held = run_sweep_held({"-j", "4", "-rq", "--", "t/*.bak"}, t.root(), clones, [] {});
    EXPECT_TRUE(held.held);
}

// --- Random trees ------------------------------------------------------------

Tree random_tree(std::mt19937_64 &random)
{
    const char *names[] = {"a", "B", "c.bak", "D.BAK", "e.txt", ".f", "g.b", "h", "\xc3\xa9.bak", "i j.bak"};
    Tree tree;
    std::function<void(const std::string &, int)> fill = [&](const std::string &at, int depth) {
        int n = static_cast<int>(random() % 12);
        std::set<std::string> used;
        for (int i = 0; i < n; ++i) {
            std::string name = std::string(names[random() % 10]) + std::to_string(random() % 4);
            if (!used.insert(name).second)
                continue;
            if (depth < 4 && random() % 4 == 0) {
                tree.push_back(dir(at + name + "/"));
                fill(at + name + "/", depth + 1);
            } else {
                tree.push_back(file(at + name, static_cast<std::size_t>(random() % 3000)));
            }
        }
    };
    tree.push_back(dir("t/"));
    fill("t/", 1);
    return tree;
}

// Six random trees, two to a shard so that the shards run side by side; each
// tree is drawn from the seed and its number alone.
class ParallelRandomShard : public ::testing::TestWithParam<int>
{
};

TEST_P(ParallelRandomShard, EveryWidthDoesAndSaysTheSame)
{
    std::uint64_t seed = 20261224;
    if (const char *text = std::getenv("SWEEP_PARALLEL_SEED"))
        seed = std::strtoull(text, nullptr, 10);
    const std::vector<std::vector<std::string>> lines = {
        {"-q", "--", "t/*.bak"},  {"-rq", "--", "t/*.bak"},      {"-rq", "--", "t/*.*"},
        {"-q", "--", "t/?0"},     {"-n", "-r", "--", "t/*.bak"}, {"-n", "--", "t/*"},
        {"t\\*.BAK", "/q", "/r"}, {"--dry-run", "t", "/r"},
    };
    for (int run = 2 * GetParam(); run < 2 * GetParam() + 2; ++run) {
        std::mt19937_64 random(seed + static_cast<std::uint64_t>(run));
        Tree tree = random_tree(random);
        for (const auto &line : lines) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", tree " + std::to_string(run) + ", " +
                         ::testing::PrintToString(line));
            expect_same_at_every_width(tree, nullptr, line);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, ParallelRandomShard, ::testing::Range(0, 3));

// Answered on a terminal: the progress lines and the totals too.
TEST(ParallelRandom, ProgressLinesAndTotalsAreTheSame)
{
    std::mt19937_64 random(7);
    for (int run = 0; run < 3; ++run) {
        Tree tree = random_tree(random);
        for (const std::vector<std::string> &line :
             std::vector<std::vector<std::string>>{{"-r", "--", "t/*.bak"}, {"t\\*.*", "/r"}}) {
            SCOPED_TRACE(::testing::PrintToString(line));
            expect_same_at_every_width(tree, nullptr, line, true);
        }
    }
}

// --- Awkward trees -----------------------------------------------------------

// Many directories, and one of many files, so that the work ahead has work
// to spread.
Tree wide_and_flat()
{
    Tree tree{dir("t/")};
    for (int d = 0; d < 60; ++d)
        for (int f = 0; f < 8; ++f)
            tree.push_back(
                file("t/d" + std::to_string(d) + "/f" + std::to_string(f) + (f % 2 ? ".bak" : ".txt"), 3));
    for (int f = 0; f < 1500; ++f)
        tree.push_back(file("t/flat/n" + std::to_string(f) + (f % 3 ? ".bak" : ".keep"), 1));
    return tree;
}

std::string immutable_and_append_only(const TempTree &t, ExecOptions *,
                                      std::vector<std::unique_ptr<FileFlag>> *flags)
{
    for (auto [path, flag] : {std::pair{"t/d3/f1.bak", FS_IMMUTABLE_FL},
                              std::pair{"t/flat/n7.bak", FS_APPEND_FL}, std::pair{"t/d9", FS_IMMUTABLE_FL}}) {
        flags->push_back(std::make_unique<FileFlag>(t.root() / path, flag));
        if (!flags->back()->set())
            return "the file system here takes no immutable or append-only flag";
    }
    return "";
}

std::string mounts_inside(const TempTree &t, ExecOptions *options, std::vector<std::unique_ptr<FileFlag>> *)
{
    std::string ro = (t.root() / "t/d5").string();
    std::string bound = (t.root() / "t/d7").string();
    options->mounts = {{ro, ro, "", MS_BIND, ""},
                       {"", ro, "", MS_REMOUNT | MS_BIND | MS_RDONLY, ""},
                       {(t.root() / "t/d2").string(), bound, "", MS_BIND, ""},
                       {"tmpfs", (t.root() / "t/d11").string(), "tmpfs", 0, ""}};
    return "";
}

std::string as_nobody(const TempTree &t, ExecOptions *options, std::vector<std::unique_ptr<FileFlag>> *)
{
    if (std::string why = why_nobody_cannot_run(); !why.empty())
        return why;
    t.give_to(65534, 65534);
    fs::permissions(t.root() / "t/d4", fs::perms::none);
    fs::permissions(t.root() / "t/d6", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(t.root() / "t/d8", fs::perms::owner_write | fs::perms::owner_exec);
    options->as_nobody = true;
    return "";
}

std::string small_stack(const TempTree &, ExecOptions *options, std::vector<std::unique_ptr<FileFlag>> *)
{
    options->stack_bytes = 256 * 1024;
    return "";
}

Tree odd_names()
{
    Tree tree = wide_and_flat();
    for (const char *name :
         {"t/d1/back\\slash.bak", "t/d1/new\nline.bak", "t/d1/\xe4\xb8\xad\xe6\x96\x87.bak",
          "t/d1/\x1b]0;x\a.bak", "t/*.bak/in.bak", "t/*.bak/keep"})
        tree.push_back(file(name, 2));
    tree.push_back(link("t/d2/link.bak", "../d3"));
    tree.push_back(link("t/d2/dirlink", "/"));
    tree.push_back(link("t/d2/dangling.bak", "nowhere"));
    return tree;
}

Tree deep_and_long()
{
    Tree tree = wide_and_flat();
    std::string deep = "t/deep/";
    for (int i = 0; i < 120; ++i) {
        deep += "level" + std::to_string(i) + "/";
        tree.push_back(file(deep + "x.bak", 1));
    }
    std::string longer = "t/long/";
    while (longer.size() < 4300) {
        longer += std::string(200, 'n') + "/";
        tree.push_back(file(longer + "y.bak", 1));
    }
    return tree;
}

struct AwkwardCase {
    const char *name;
    Tree (*tree)();
    Dress dress;
};

std::ostream &operator<<(std::ostream &os, const AwkwardCase &c)
{
    return os << c.name;
}

class ParallelAwkward : public ::testing::TestWithParam<AwkwardCase>
{
};

TEST_P(ParallelAwkward, EveryWidthDoesAndSaysTheSame)
{
    const AwkwardCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for flags, mounts and other users";
    for (const std::vector<std::string> &line :
         std::vector<std::vector<std::string>>{{"-rq", "--", "t/*.bak"},
                                               {"-n", "-r", "--", "t/*.*"},
                                               {"t\\*.BAK", "/q"},
                                               {"-r", "--", "t/*.bak"}}) {
        SCOPED_TRACE(::testing::PrintToString(line));
        bool asked = line[0] == "-r";
        expect_same_at_every_width(c.tree(), c.dress, line, asked);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ParallelAwkward,
    ::testing::Values(AwkwardCase{"Plain", wide_and_flat, nullptr},
                      AwkwardCase{"ImmutableAndAppendOnly", wide_and_flat, immutable_and_append_only},
                      AwkwardCase{"MountsInside", wide_and_flat, mounts_inside},
                      AwkwardCase{"AsNobodyWithLockedDirectories", wide_and_flat, as_nobody},
                      AwkwardCase{"OddNamesAndLinks", odd_names, nullptr},
                      AwkwardCase{"DeepAndLong", deep_and_long, nullptr},
                      AwkwardCase{"DeepUnderASmallStack", deep_and_long, small_stack}),
    [](const ::testing::TestParamInfo<AwkwardCase> &info) { return info.param.name; });

// --- Short of resources, or ended early ----------------------------------------

// t/ holding directories d00000, d00001, ... of as many matching files each,
// f000.bak, f001.bak, ..., of size bytes.
Tree directories_of_files(int directories, int files, std::size_t size)
{
    Tree tree{dir("t/")};
    char name[32];
    for (int d = 0; d < directories; ++d)
        for (int f = 0; f < files; ++f) {
            std::snprintf(name, sizeof name, "t/d%05d/f%03d.bak", d, f);
            tree.push_back(file(name, size));
        }
    return tree;
}

// An open-file limit so small that the work ahead may hold no descriptor of
// its own: the descriptors of the directories the sweep is done with are
// closed all the same, and every width ends as one thread does.
TEST(ParallelUnderLimits, FewOpenFilesEndAsOneThreadDoes)
{
    expect_same_at_every_width(
        directories_of_files(20000, 1, 0),
        [](const TempTree &, ExecOptions *options, std::vector<std::unique_ptr<FileFlag>> *) {
            options->open_files = 64;
            return std::string();
        },
        {"-q", "-r", "--", "t/*.bak"});
}

// Listings that together hold more entries than may be held ahead: those
// read past the cap are read again by the sweep, from their beginning, and
// every width ends as one thread does.
TEST(ParallelCaps, ListingsPastTheCapOnEntriesEndAsOneThreadDoes)
{
    expect_same_at_every_width(directories_of_files(13, 3000, 0), nullptr, {"-q", "-r", "--", "t/*.bak"});
}

// Under a limit of the address space that 256 threads run into, whether they
// cannot all start or their work cannot get memory, the run ends as one
// thread's does: the same output, status and tree, and on standard error at
// most the one notice that the work ahead stopped.
TEST(ParallelUnderLimits, ShortAddressSpaceEndsAsOneThreadDoes)
{
    if (UNDER_SANITIZER)
        GTEST_SKIP() << "a sanitizer's shadow memory cannot be had under a limit of the address space";
    Tree tree = directories_of_files(200, 100, 1);
    TempTree t;
    for (rlim_t kib : {400000, 1000000}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        Dress limit = [kib](const TempTree &, ExecOptions *options,
                            std::vector<std::unique_ptr<FileFlag>> *) {
            options->address_space = kib * 1024;
            return std::string();
        };
        std::string why;
        const std::vector<std::string> line = {"-q", "-r", "--", "t/*.bak"};
        Outcome alone = run_at(t, tree, limit, line, 1, false, &why);
        Outcome wide = run_at(t, tree, limit, line, 256, false, &why);
        EXPECT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(wide.status, alone.status) << wide.err;
        EXPECT_TRUE(same_text(wide.out, alone.out));
        const std::string notice = "sweep: cannot work ahead: out of memory\n";
        EXPECT_TRUE(same_text(wide.err == notice ? "" : wide.err, alone.err));
        EXPECT_TRUE(same_entries(wide.entries, alone.entries));
    }
}

// Ended by TERM while its standard output, a pipe nobody reads, holds it:
// beyond the lines the pipe took, the run has deleted what its own buffer of
// output still held, and with threads at most the 8,192 files more that the
// work ahead may delete before the sweep gets there, at every width.
TEST(ParallelEndedEarly, DeletesBeyondItsLastLineAtMostTheCap)
{
    TempTree t;
    // Directories of one chunk, which a worker deletes whole as it reads them.
    Tree tree = directories_of_files(100, 200, 0);
    auto deleted_beyond = [&](unsigned threads) -> long {
        clear(t);
        build(t, tree);
        PtySession session({"-j", std::to_string(threads), "--", "t/*.bak"}, t.root(), false);
        if (!session.wait_for_key_mode())
            return -1;
        session.send("y\r");
        EXPECT_TRUE(session.wait_until_output_blocks());
        t.wait_until_still();
        EXPECT_EQ(session.end_by(SIGTERM), 128 + SIGTERM);
        long named = 0;
        for (std::size_t at = 0; (at = session.out.find("Deleted File ", at)) != std::string::npos; ++at)
            if (session.out.find('\r', at) != std::string::npos)
                ++named;
        long left = 0;
        for (const std::string &e : t.entries())
            left += e.back() != '/';
        return static_cast<long>(tree.size() - 1) - left - named;
    };
    long alone = deleted_beyond(1);
    ASSERT_GE(alone, 0);
    for (unsigned threads : {2u, 16u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        EXPECT_LE(deleted_beyond(threads), alone + 8192);
    }
}

} // namespace
