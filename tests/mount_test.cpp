// Runs over a tree that holds other file systems, mounted in the run's own
// namespace: an overlay that holds files and directories, and an empty tmpfs.
// Under -x (--one-file-system) neither is entered nor removed and nothing is
// said about them; without it, the same runs reach into both, which shows
// that the mounts are really there.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

using Names = std::vector<std::string>;

// The entries of names that lie below prefix, with the prefix taken off.
Names below(const Names &names, const std::string &prefix)
{
    Names found;
    for (const std::string &name : names)
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(name.substr(prefix.size()));
    return found;
}

// start/ is swept. start/work/ovl is an overlay whose lower layer is
// store/lower and whose changes land in store/upper (a deleted file leaves a
// whiteout there); start/work/tmp is an empty tmpfs.
struct MountedTree {
    TempTree t;
    ExecOptions options;
    MountedTree(bool overlay)
    {
        for (const char *name : {"start/a.bak", "start/work/b.bak", "start/work/keep.txt",
                                 "store/lower/c.bak", "store/lower/keep.txt", "store/lower/sub/d.bak"})
            t.file(name, "1");
        for (const char *name : {"start/work/empty", "start/work/ovl", "start/work/tmp", "store/lower/sub/e",
                                 "store/upper", "store/ovwork"})
            t.dir(name);
        std::string root = t.root().string();
        if (overlay)
            options.mounts.push_back({"overlay", root + "/start/work/ovl", "overlay", 0,
                                      "lowerdir=" + root + "/store/lower,upperdir=" + root +
                                          "/store/upper,workdir=" + root + "/store/ovwork"});
        options.mounts.push_back({"tmpfs", root + "/start/work/tmp", "tmpfs", 0, "mode=0755"});
    }
    RunResult run(const std::vector<std::string> &args) const
    {
        return run_sweep(args, t.root() / "start", options, 30000);
    }
    std::string host(const std::string &relative) const
    {
        return (t.root() / relative).string();
    }
};

// Why an overlay cannot be mounted in a run's namespace here; empty when it
// can.
std::string why_no_overlay()
{
    if (geteuid() != 0)
        return "mounts in the run's namespace need root";
    MountedTree probe(true);
    RunResult r = probe.run({"--version"});
    if (r.status == 125)
        return "no overlay file system can be mounted here: " + r.err;
    return "";
}

struct MountCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err; // the lines on standard error, "<P>" for the tree's root
    Names start;                  // what is left below start/
    Names upper;                  // what the run changed in the overlay (whiteouts, copied up)
    std::vector<std::string> out; // a dry run's lines after the banner, "<P>" for the root
};

std::ostream &operator<<(std::ostream &os, const MountCase &c)
{
    return os << c.name;
}

std::string with_root(std::string text, const std::string &root)
{
    for (std::size_t at; (at = text.find("<P>")) != std::string::npos;)
        text.replace(at, 3, root);
    return text;
}

class OneFileSystem : public testing::TestWithParam<MountCase>
{
};

TEST_P(OneFileSystem, KeepsToTheStartsFileSystem)
{
    std::string why = why_no_overlay();
    if (!why.empty())
        GTEST_SKIP() << why;
    const MountCase &c = GetParam();
    MountedTree tree(true);
    RunResult r = tree.run(c.args);
    std::string root = tree.t.root().string();
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string err;
    for (const std::string &line : c.err)
        err += with_root(line, root) + "\n";
    EXPECT_EQ(r.err, err);
    Names after = tree.t.entries();
    EXPECT_EQ(below(after, "start/"), c.start);
    EXPECT_EQ(below(after, "store/upper/"), c.upper);
    EXPECT_EQ(below(after, "store/lower/"), (Names{"c.bak", "keep.txt", "sub/", "sub/d.bak", "sub/e/"}));
    if (c.out.empty())
        return;
    std::string out;
    for (const std::string &line : c.out)
        out += with_root(line, root) + "\n";
    EXPECT_EQ(r.out, out);
}

const Names START_AFTER_BAK = {"work/", "work/empty/", "work/keep.txt", "work/ovl/", "work/tmp/"};
const Names START_AFTER_BAK_R = {"work/", "work/keep.txt", "work/ovl/", "work/tmp/"};

INSTANTIATE_TEST_SUITE_P(
    Runs, OneFileSystem,
    testing::Values(
        MountCase{"Quiet", {"-q", "-x", "*.bak"}, 0, {}, START_AFTER_BAK, {}, {}},
        MountCase{"QuietLong", {"--one-file-system", "-q", "*.bak"}, 0, {}, START_AFTER_BAK, {}, {}},
        MountCase{"QuietRemoving", {"-rqx", "*.bak"}, 0, {}, START_AFTER_BAK_R, {}, {}},
        MountCase{"DryRunRemoving",
                  {"-nrx", "*.bak"},
                  0,
                  {},
                  {"a.bak", "work/", "work/b.bak", "work/empty/", "work/keep.txt", "work/ovl/", "work/tmp/"},
                  {},
                  {"delete <P>/start/a.bak", "delete <P>/start/work/b.bak", "remove <P>/start/work/empty",
                   "Would delete 2 files, 2 bytes", "Would remove 1 directory"}},
        // Without -x the run goes into both mounts.
        MountCase{"QuietAcross", {"-q", "*.bak"}, 0, {}, START_AFTER_BAK, {"c.bak", "sub/", "sub/d.bak"}, {}},
        // The overlay still holds keep.txt, so that its mount point stays is
        // no failure; the empty tmpfs cannot be removed, and that is one.
        MountCase{"QuietRemovingAcross",
                  {"-rq", "*.bak"},
                  1,
                  {"sweep: <P>/start/work/tmp: cannot remove: Device or resource busy"},
                  START_AFTER_BAK_R,
                  {"c.bak", "sub"},
                  {}}),
    [](const testing::TestParamInfo<MountCase> &info) { return info.param.name; });

// Where no overlay can be mounted, the empty tmpfs alone still shows that a
// mount point is left unsaid under -r: without -x its removal fails.
TEST(OneFileSystemTmpfs, AnEmptyMountPointStaysUnsaid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts in the run's namespace need root";
    MountedTree tree(false);
    RunResult r = tree.run({"-r", "-q", "-x", "*.bak"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without the overlay, start/work/ovl is an empty directory of the
    // start's own file system.
    EXPECT_EQ(below(tree.t.entries(), "start/"), (Names{"work/", "work/keep.txt", "work/tmp/"}));

    MountedTree across(false);
    r = across.run({"-r", "-q", "*.bak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "sweep: " + across.host("start/work/tmp") + ": cannot remove: Device or resource busy\n");
}

// A mount that the user may not enter (as another user's FUSE mount is to
// root) is not even opened under -x: nothing is said, and the run has done
// all it set out to do. Without -x it cannot be entered, and the run says so.
TEST(OneFileSystemTmpfs, AMountTheUserMayNotEnterIsPassedBySilently)
{
    std::string why = why_nobody_cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (bool one_file_system : {true, false}) {
        SCOPED_TRACE(one_file_system ? "-x" : "without -x");
        MountedTree tree(false);
        tree.t.give_to(65534, 65534);
        tree.options.as_nobody = true;
        tree.options.mounts.back().data = "mode=0700";
        std::vector<std::string> args{"-q", "*.bak"};
        if (one_file_system)
            args.push_back("-x");
        RunResult r = tree.run(args);
        EXPECT_EQ(r.status, one_file_system ? 0 : 1);
        EXPECT_EQ(r.err, one_file_system ? ""
                                         : "sweep: " + tree.host("start/work/tmp") +
                                               ": cannot enter: Permission denied\n");
        EXPECT_EQ(below(tree.t.entries(), "start/"),
                  (Names{"work/", "work/empty/", "work/keep.txt", "work/ovl/", "work/tmp/"}));
    }
}

} // namespace
