// Somebody else changes the tree while the run stands still at a known point
// (the test holds the program there from outside, with ptrace, or on its
// standard output, a pipe the test does not read): the run sees a directory
// that changed under it, and the final removal of the start takes the
// directory it swept or none. At every width the run says and leaves what it
// does alone.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

using Names = std::vector<std::string>;

// Holds the run as it is about to make this call on this name.
HoldAt when(long call, const std::string &name)
{
    return [call, name](long made, const std::string &argument) { return made == call && argument == name; };
}

// A subdirectory holding a matching file, added behind the entry the sweep
// stands on while it is below that entry, is swept: the resume sees that the
// directory changed and reads it again.
TEST(ChangedWhileHeld, SubdirectoryAddedBehindTheEntryIsSwept)
{
    TempTree t;
    t.file("t/a/x.tmp");
    t.file("t/c/z.tmp");
    t.file("t/keep.txt");
    HeldRun held = run_sweep_held({"-j", "1", "-q", "--", "t\\*.tmp"}, t.root(), when(SYS_openat, "a"),
                                  [&] { t.file("t/b/y.tmp"); });
    ASSERT_TRUE(held.held) << "the run never entered t/a: " << held.run.err;
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_EQ(held.run.err, "");
    EXPECT_EQ(t.entries(), (Names{"t/", "t/a/", "t/b/", "t/c/", "t/keep.txt"}));
}

// The start is moved aside while it is swept, and an empty directory takes
// its name: under /r neither is removed. The one swept is no longer where
// its name was, and the one there now is not the directory the run opened.
TEST(ChangedWhileHeld, StartReplacedWhileSweptIsNotRemovedByItsName)
{
    TempTree t;
    t.file("t/x.tmp");
    HeldRun held =
        run_sweep_held({"-j", "1", "-rq", "--", "t\\*.tmp"}, t.root(), when(SYS_unlinkat, "x.tmp"), [&] {
            fs::rename(t.root() / "t", t.root() / "moved");
            t.dir("t");
        });
    ASSERT_TRUE(held.held) << "the run never deleted t/x.tmp: " << held.run.err;
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_EQ(t.entries(), (Names{"moved/", "t/"}));
}

// --- Held on its output, at every width --------------------------------------

// p/s000 holds enough matching files for the run's first full buffer of
// output, and p/s001 for its second: held on the first, the run stands in
// s000, before it goes back to p at all; held on the second, it stands in
// s001, after it went back to p once. s000-s009 keep a file each, so that
// the run itself changes nothing in p before it goes back to it after s001.
// s010-s079 hold one matching file each: threads working ahead empty and
// remove them while the run stands.
void build_held_tree(const TempTree &t)
{
    t.file("p/s000/keep.txt");
    char name[32];
    for (int f = 0; f < 1000; ++f) {
        std::snprintf(name, sizeof name, "p/s000/f%04d.bak", f);
        t.file(name);
    }
    for (int f = 0; f < 1500; ++f) {
        std::snprintf(name, sizeof name, "p/s001/f%04d.bak", f);
        t.file(name);
    }
    for (int d = 1; d < 10; ++d) {
        for (int f = 0; f < 3; ++f) {
            std::snprintf(name, sizeof name, "p/s%03d/f%d.bak", d, f);
            t.file(name);
        }
        std::snprintf(name, sizeof name, "p/s%03d/keep.txt", d);
        t.file(name);
    }
    for (int d = 10; d < 80; ++d) {
        std::snprintf(name, sizeof name, "p/s%03d/a.bak", d);
        t.file(name);
    }
}

struct HeldChange {
    const char *name;
    int hold; // the buffer of output the run is held on: 1 or 2
    std::function<void(const TempTree &)> change;
};

std::ostream &operator<<(std::ostream &os, const HeldChange &c)
{
    return os << c.name;
}

// Standard output cut into its lines, each progress line one, its padding
// dropped: a difference is then shown as the lines that differ.
Names lines_of(const std::string &out)
{
    Names lines;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

struct Outcome {
    int status = -1;
    std::string out, err;
    Names entries;
};

// Sweeps the held tree, built afresh in t, under -r at this width (no
// option: the default), answered on a terminal, with standard output a pipe
// that holds the run at the change's buffer until the tree stands still and
// the change is made.
Outcome run_held_change(const TempTree &t, const HeldChange &c, const std::vector<std::string> &width)
{
    int root = open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_contents(root);
    close(root);
    build_held_tree(t);
    std::vector<std::string> args = width;
    args.insert(args.end(), {"-r", "--", "p/*.bak"});
    PtySession session(args, t.root(), false);
    Outcome o;
    if (!session.wait_for_key_mode())
        return o;
    session.hold_output();
    session.send("y\r");
    for (int hold = 1; hold <= c.hold; ++hold) {
        if (!session.wait_until_output_blocks()) {
            ADD_FAILURE() << "the run was never held on buffer " << hold;
            return o;
        }
        t.wait_until_still();
        if (hold < c.hold)
            session.release_output();
    }
    c.change(t);
    o.status = session.wait(120000);
    o.out = session.out;
    o.err = session.err;
    o.entries = t.entries();
    return o;
}

class ChangedWhileHeldOnOutput : public ::testing::TestWithParam<HeldChange>
{
};

// Lines, totals, status and the tree left are those of one thread: a
// directory the work ahead removed is still reported when a change of p
// makes the run read p again, and a subdirectory added behind its place is
// swept, whether the work ahead removed directories of p or not.
TEST_P(ChangedWhileHeldOnOutput, EveryWidthSaysAndLeavesWhatOneThreadDoes)
{
    const HeldChange &c = GetParam();
    TempTree t;
    Outcome alone = run_held_change(t, c, {"-j", "1"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const std::vector<std::string> &width :
         std::vector<std::vector<std::string>>{{"-j", "2"}, {"-j", "16"}, {}}) {
        SCOPED_TRACE(width.empty() ? "the default width" : width[1] + " threads");
        Outcome wide = run_held_change(t, c, width);
        EXPECT_EQ(wide.status, alone.status) << wide.err;
        EXPECT_EQ(wide.err, alone.err);
        EXPECT_EQ(lines_of(wide.out), lines_of(alone.out));
        EXPECT_EQ(wide.entries, alone.entries);
    }
}

void add_swept_subdirectory(const TempTree &t)
{
    t.file("p/s0055/a.bak");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedWhileHeldOnOutput,
    ::testing::Values(HeldChange{"FileMadeAndDeletedAfterTheFirstReturn", 2,
                                 [](const TempTree &t) { fs::remove(t.file("p/zz.tmp")); }},
                      HeldChange{"SubdirectoryAddedBeforeTheFirstReturn", 1, add_swept_subdirectory},
                      HeldChange{"SubdirectoryAddedAfterTheFirstReturn", 2, add_swept_subdirectory}),
    [](const ::testing::TestParamInfo<HeldChange> &info) { return info.param.name; });

// The one-thread runs of the table sweep what was added behind their place.
TEST(ChangedWhileHeldOnOutput, OneThreadSweepsTheSubdirectoryAdded)
{
    TempTree t;
    Outcome alone = run_held_change(t, {"", 1, add_swept_subdirectory}, {"-j", "1"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    Names lines = lines_of(alone.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("/p/s0055") != std::string::npos; }),
              2);
    for (const std::string &e : alone.entries)
        EXPECT_EQ(e.find("s0055"), std::string::npos) << e;
}

} // namespace
