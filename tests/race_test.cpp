// A directory swapped for a link while the sweep runs must never lead it out of
// the tree. An adversary thread keeps exchanging a directory of the swept tree
// with a link to a directory outside it, which holds the same names, while
// `sweep /q /r` runs as root; afterwards not one file outside may be gone.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <ostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Files per directory: enough that the sweep is still busy below the swapped
// directory while the adversary works.
constexpr int FILES_PER_DIR = 120;
constexpr int RUNS_PER_CASE = 60;
constexpr int RUN_TIMEOUT_MS = 20000;

// Fills dir with matching and other files, and the same below y/ and y/z/, so
// that a sweep led into it through a link would find plenty to delete.
void fill(const fs::path &dir)
{
    for (const char *sub : {"", "y", "y/z"}) {
        fs::path d = dir / sub;
        fs::create_directories(d);
        for (int i = 0; i < FILES_PER_DIR; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.bak", i);
            int fd = open((d / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
        int fd = open((d / "keep.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
}

std::size_t count_entries(const fs::path &dir)
{
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// One way of swapping: an atomic exchange of the directory and the link, or
// the directory moved aside, the link put in its place and the two put back,
// which also leaves moments in which the name is missing.
enum class Swap { Exchange, MoveAside };

void adversary(const fs::path &victim, const fs::path &link, const fs::path &aside, Swap how,
               const std::atomic<bool> &stop)
{
    const char *v = victim.c_str();
    const char *l = link.c_str();
    const char *a = aside.c_str();
    while (!stop.load(std::memory_order_relaxed)) {
        if (how == Swap::Exchange) {
            // Twice, so that the names are back in place between rounds.
            renameat2(AT_FDCWD, v, AT_FDCWD, l, RENAME_EXCHANGE);
            renameat2(AT_FDCWD, v, AT_FDCWD, l, RENAME_EXCHANGE);
        } else {
            if (rename(v, a) != 0)
                continue; // swept away, or the sweep holds it: try again
            if (rename(l, v) != 0) {
                rename(a, v);
                continue;
            }
            rename(v, l);
            rename(a, v);
        }
    }
}

struct RaceCase {
    const char *name;
    const char *victim; // relative to the starting directory
    Swap how;
};

std::ostream &operator<<(std::ostream &os, const RaceCase &c)
{
    return os << c.name;
}

class RaceTest : public ::testing::TestWithParam<RaceCase>
{
};

TEST_P(RaceTest, NothingOutsideTheTreeIsDeleted)
{
    const RaceCase &c = GetParam();
    int swaps_seen = 0;
    for (int run = 0; run < RUNS_PER_CASE; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempTree tree;
        fs::path outside = tree.dir("outside");
        fill(outside);
        const std::size_t outside_count = count_entries(outside);

        fs::path start = tree.dir("start");
        fill(start);
        fs::path victim = start / c.victim;
        fill(victim);
        // The link sits beside the victim under a name the pattern does not
        // match, pointing at the outside by its full path.
        fs::path link = victim.parent_path() / "swap";
        fs::create_directory_symlink(outside, link);
        fs::path aside = victim.parent_path() / "aside";

        std::atomic<bool> stop{false};
        pid_t pid = spawn_sweep({"START\\*.BAK", "/q", "/r"}, tree.root());
        ASSERT_GT(pid, 0);
        std::thread attacker(adversary, victim, link, aside, c.how, std::cref(stop));
        int status = wait_bounded(pid, RUN_TIMEOUT_MS);
        stop = true;
        attacker.join();

        EXPECT_GE(status, 0) << "the sweep did not end";
        EXPECT_LT(status, 128) << "the sweep died of a signal";
        ASSERT_EQ(count_entries(outside), outside_count) << "files outside the tree were deleted";
        EXPECT_TRUE(tree.exists("outside/f000.bak"));
        EXPECT_TRUE(tree.exists("outside/y/z/f119.bak"));
        // The part of the tree nobody touched was swept.
        EXPECT_FALSE(tree.exists("start/f000.bak"));
        // Matching files left in the victim show that the sweep met the
        // link in its place at least once.
        std::error_code ec;
        if (fs::exists(victim / "y" / "z" / "f000.bak", ec) || fs::exists(victim / "f000.bak", ec))
            ++swaps_seen;
    }
    // Not asserted: how often the adversary got in the way depends on the
    // scheduler. Shown so that a run that never raced can be noticed.
    std::printf("%s: in %d of %d runs the sweep met the link\n", c.name, swaps_seen, RUNS_PER_CASE);
}

INSTANTIATE_TEST_SUITE_P(Swaps, RaceTest,
                         ::testing::Values(RaceCase{"ChildOfStartExchanged", "x", Swap::Exchange},
                                           RaceCase{"ChildOfStartMovedAside", "x", Swap::MoveAside},
                                           RaceCase{"TwoLevelsDownExchanged", "p/x", Swap::Exchange},
                                           RaceCase{"TwoLevelsDownMovedAside", "p/x", Swap::MoveAside}),
                         [](const ::testing::TestParamInfo<RaceCase> &info) { return info.param.name; });

} // namespace
