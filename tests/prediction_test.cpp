// The dry run predicts the real run: on two identical copies of a tree, what
// "--dry-run" lists is what the real run deletes and removes, and both end
// with the same status and say the same on standard error. The trees are
// the awkward ones a user meets: entries the user may not delete (a parent
// they may not write, the sticky bit, immutable and append-only flags, a
// read-only mount), empty directories that cannot be removed, names no path
// text can carry, mounts inside the tree, paths with "." and "..".
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <linux/fs.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const uid_t NOBODY = 65534;

using Names = std::set<std::string>;

// What a case made beside its tree: flags to clear again, mounts for the run.
struct Made {
    std::vector<std::unique_ptr<FileFlag>> flags;
    std::vector<std::unique_ptr<TempTree>> others; // trees a mount takes its source from
    ExecOptions options;
    // Sets a flag; false when the file system will not have it.
    bool flag(const fs::path &path, int which)
    {
        flags.push_back(std::make_unique<FileFlag>(path, which));
        return flags.back()->set();
    }
};

// Builds one copy of a case's tree in tree, beside it what the run needs.
// Returns why the case cannot be made here, or "".
using Build = std::string (*)(const TempTree &tree, Made *made);

struct PredictCase {
    const char *name;
    Build build;
    std::vector<std::string> args; // with /q; "--dry-run" is put in front for the dry run
    bool as_nobody;
    // Entries that only the real run removes: a directory that could not be
    // entered, whose emptiness only the removal itself can find out, and the
    // directories above it.
    Names real_only;
};

std::ostream &operator<<(std::ostream &os, const PredictCase &c)
{
    return os << c.name;
}

void chmod_path(const fs::path &path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path.string());
}

void chown_path(const fs::path &path, uid_t user)
{
    if (lchown(path.c_str(), user, user) != 0)
        throw std::runtime_error("cannot chown " + path.string());
}

// The entry paths of a tree, relative to its root, directories ending in "/".
Names entries_of(const TempTree &tree)
{
    std::vector<std::string> all = tree.entries();
    return Names(all.begin(), all.end());
}

// What the dry run listed, as entry paths relative to the root: "delete P"
// gives P, "remove P" gives P and "/".
Names listed_by(const std::string &out, const fs::path &root)
{
    Names listed;
    std::istringstream lines(out);
    std::string line;
    std::string prefix = root.string() + "/";
    while (std::getline(lines, line)) {
        bool file = line.rfind("delete ", 0) == 0;
        bool dir = line.rfind("remove ", 0) == 0;
        if (!file && !dir)
            continue;
        std::string path = line.substr(7);
        if (path.rfind(prefix, 0) != 0) {
            listed.insert("<outside> " + path);
            continue;
        }
        listed.insert(path.substr(prefix.size()) + (dir ? "/" : ""));
    }
    return listed;
}

// Standard error with each tree's root written as <root>, so that the lines
// of two copies compare.
std::string rooted(std::string text, const fs::path &root)
{
    for (std::size_t at; (at = text.find(root.string())) != std::string::npos;)
        text.replace(at, root.string().size(), "<root>");
    return text;
}

class Predicts : public ::testing::TestWithParam<PredictCase>
{
};

TEST_P(Predicts, WhatTheRealRunDoes)
{
    const PredictCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make these trees (flags, mounts, owners)";
    if (c.as_nobody)
        if (std::string why = why_nobody_cannot_run(); !why.empty())
            GTEST_SKIP() << why;
    TempTree dry, real;
    Made dry_made, real_made;
    for (auto [tree, made] : {std::pair{&dry, &dry_made}, std::pair{&real, &real_made}}) {
        std::string why = c.build(*tree, made);
        if (!why.empty())
            GTEST_SKIP() << why;
        made->options.as_nobody = c.as_nobody;
    }
    Names before = entries_of(real);
    ASSERT_EQ(entries_of(dry), before);

    std::vector<std::string> dry_args{"--dry-run"};
    dry_args.insert(dry_args.end(), c.args.begin(), c.args.end());
    RunResult d = run_sweep(dry_args, dry.root(), dry_made.options);
    RunResult r = run_sweep(c.args, real.root(), real_made.options);

    EXPECT_EQ(entries_of(dry), before) << "the dry run changed the tree";
    Names after = entries_of(real);
    Names removed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(removed, removed.end()));
    Names listed = listed_by(d.out, dry.root());
    Names predicted = listed;
    predicted.insert(c.real_only.begin(), c.real_only.end());
    EXPECT_EQ(predicted, removed) << "dry run:\n" << d.out << d.err << "real run:\n" << r.out << r.err;
    for (const std::string &only : c.real_only)
        EXPECT_EQ(listed.count(only), 0u) << only;
    EXPECT_EQ(d.status, r.status);
    EXPECT_EQ(rooted(d.err, dry.root()), rooted(r.err, real.root()));
}

// --- The trees ---------------------------------------------------------------

std::string unenterable_empty(const TempTree &t, Made *)
{
    t.file("t/a.bak");
    t.dir("t/locked");
    t.give_to(NOBODY, NOBODY);
    chmod_path(t.root() / "t/locked", 0);
    return "";
}

std::string parent_not_writable(const TempTree &t, Made *)
{
    t.file("t/ro/x.bak");
    t.dir("t/ro/e");
    t.file("t/ok.bak");
    t.give_to(NOBODY, NOBODY);
    chmod_path(t.root() / "t/ro", 0555);
    return "";
}

std::string sticky_directory(const TempTree &t, Made *)
{
    t.file("t/st/theirs.bak");
    t.file("t/st/mine.bak");
    t.file("t/st/in/mine.bak");
    t.give_to(NOBODY, NOBODY);
    // Root's directory, open to all and sticky, holding root's file: nobody
    // may delete only its own.
    chown_path(t.root() / "t/st", 0);
    chmod_path(t.root() / "t/st", 01777);
    chown_path(t.root() / "t/st/theirs.bak", 0);
    return "";
}

std::string owned_by_root_not_empty(const TempTree &t, Made *)
{
    t.file("t/mine.bak");
    t.file("t/roots/keep.txt");
    t.dir("t/roots/inner/deeper");
    t.dir("t/roots/empty");
    t.give_to(NOBODY, NOBODY);
    for (const char *dir : {"t/roots", "t/roots/inner", "t/roots/inner/deeper", "t/roots/empty"})
        chown_path(t.root() / dir, 0);
    chown_path(t.root() / "t/roots/keep.txt", 0);
    return "";
}

std::string backslash_name(const TempTree &t, Made *)
{
    t.file("t/sub/a\\b.txt");
    t.file("t/sub/x.bak");
    t.dir("t/e");
    return "";
}

std::string fixed_files(const TempTree &t, Made *made)
{
    t.file("t/s/locked.bak", "123");
    t.file("t/s/log.bak", "12");
    t.file("t/s/x.bak", "1");
    t.dir("t/e");
    if (!made->flag(t.root() / "t/s/locked.bak", FS_IMMUTABLE_FL) ||
        !made->flag(t.root() / "t/s/log.bak", FS_APPEND_FL))
        return "the file system here takes no immutable or append-only flag";
    return "";
}

std::string fixed_directories(const TempTree &t, Made *made)
{
    t.dir("t/empty_fixed");
    t.file("t/full_fixed/x.bak");
    t.file("t/append_dir/y.bak");
    t.file("t/z.bak");
    if (!made->flag(t.root() / "t/empty_fixed", FS_IMMUTABLE_FL) ||
        !made->flag(t.root() / "t/full_fixed", FS_IMMUTABLE_FL) ||
        !made->flag(t.root() / "t/append_dir", FS_APPEND_FL))
        return "the file system here takes no immutable or append-only flag";
    return "";
}

std::string read_only_mount(const TempTree &t, Made *made)
{
    t.file("t/rom/x.bak");
    t.dir("t/rom/e");
    t.file("t/a.bak");
    std::string rom = (t.root() / "t/rom").string();
    made->options.mounts = {{rom, rom, "", MS_BIND, ""}, {"", rom, "", MS_REMOUNT | MS_BIND | MS_RDONLY, ""}};
    return "";
}

std::string mount_points(const TempTree &t, Made *made)
{
    t.dir("t/empty_mount");
    t.dir("t/full_mount");
    t.file("t/a.bak");
    auto source = std::make_unique<TempTree>();
    source->file("keep.txt");
    made->options.mounts = {{"tmpfs", (t.root() / "t/empty_mount").string(), "tmpfs", 0, ""},
                            {source->root().string(), (t.root() / "t/full_mount").string(), "", MS_BIND, ""}};
    made->others.push_back(std::move(source));
    return "";
}

std::string bind_mount_inside(const TempTree &t, Made *made)
{
    t.file("t/a/x.bak");
    t.file("t/a/in/y.bak");
    // Enough directories entered after t/a that the run's table of those
    // entered has grown twice before t/b, the same directory, is reached.
    for (int i = 0; i < 300; ++i)
        t.dir("t/a/many/d" + std::to_string(i));
    t.dir("t/b");
    made->options.mounts = {{(t.root() / "t/a").string(), (t.root() / "t/b").string(), "", MS_BIND, ""}};
    return "";
}

std::string dotted(const TempTree &t, Made *)
{
    t.file("t/sub/a.bak");
    t.file("t/sub/in/b.bak");
    t.file("t/c.bak");
    return "";
}

std::string notes(const TempTree &t, Made *)
{
    for (const char *f :
         {"t/a.bak", "t/b.txt", "t/old/c.bak", "t/old/older/d.bak", "t/old/older/e.txt", "t/deep/x/y/z.bak",
          "t/.hidden.bak", "t/Caps/F.BAK", "t/ONLY/g.bak", "t/ONLY/in/i.bak"})
        t.file(f);
    for (const char *d : {"t/old/empty", "t/deep/x/w", "t/zz"})
        t.dir(d);
    return "";
}

std::string notes_for_nobody(const TempTree &t, Made *made)
{
    notes(t, made);
    t.give_to(NOBODY, NOBODY);
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Predicts,
    ::testing::Values(
        PredictCase{"UnenterableEmptyDirectory",
                    unenterable_empty,
                    {"t\\*.bak", "/q", "/r"},
                    true,
                    {"t/locked/", "t/"}},
        PredictCase{"ParentNotWritable", parent_not_writable, {"t\\*.bak", "/q", "/r"}, true, {}},
        PredictCase{"StickyDirectory", sticky_directory, {"t\\*.bak", "/q", "/r"}, true, {}},
        PredictCase{"RootsDirectoriesNotEmpty", owned_by_root_not_empty, {"t\\*.bak", "/q", "/r"}, true, {}},
        PredictCase{"NameHoldingABackslash", backslash_name, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"ImmutableAndAppendOnlyFiles", fixed_files, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{
            "ImmutableAndAppendOnlyDirectories", fixed_directories, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"ReadOnlyMount", read_only_mount, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"MountPoints", mount_points, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"BindMountInsideTheTree", bind_mount_inside, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"DotsInTheArgument", dotted, {"T\\SUB\\..\\sub\\.\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"StartInOtherLetterCase", dotted, {"T", "/q", "/r"}, false, {}},
        PredictCase{"Notes", notes, {"t\\*.bak", "/q", "/r"}, false, {}},
        PredictCase{"NotesEverything", notes, {"t\\*.*", "/q", "/r"}, false, {}},
        PredictCase{"NotesAsNobody", notes_for_nobody, {"t\\*.bak", "/q", "/r"}, true, {}},
        PredictCase{"NotesWithoutRemoving", notes, {"t\\*.bak", "/q"}, false, {}}),
    [](const ::testing::TestParamInfo<PredictCase> &info) { return info.param.name; });

} // namespace
