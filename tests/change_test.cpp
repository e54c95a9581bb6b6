// Somebody else changes the tree while the run stands still at a known point
// (the test holds the program there from outside, with ptrace): the run sees
// a directory that changed under it, and the final removal of the start
// takes the directory it swept or none.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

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

} // namespace
