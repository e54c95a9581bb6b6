// The sweep on a small in-memory tree: what a real file system cannot be made
// to show on demand (a listing that cannot be re-opened, a drive root whose
// listing has no "." and ".."), and the listing position after removals.
#include "fake_platform.h"
#include "sweep/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace
{

std::string deleted(const std::string &path)
{
    char line[128];
    std::snprintf(line, sizeof line, "Deleted File %-65.65s\r", path.c_str());
    return line;
}

std::string removed(const std::string &path)
{
    char line[128];
    std::snprintf(line, sizeof line, "Removed Directory %-60.60s\r", path.c_str());
    return line;
}

std::string announcement(const std::string &pattern, const std::string &dir, bool remove_dirs)
{
    std::string text = "\nThis function will DELETE all files matching " + pattern + " in all\n";
    text += "subdirectories below " + dir + "\n";
    if (remove_dirs)
        text += "including all empty subdiretories below " + dir + "\n";
    return text + "\nDo you wish to continue? [Y/N] ";
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The delete-phase searches, one per directory visited, in order.
std::vector<std::string> visits(const std::string &pattern)
{
    std::vector<std::string> found;
    for (const std::string &call : fake::find_first_calls())
        if (call.size() >= pattern.size() &&
            call.compare(call.size() - pattern.size(), pattern.size(), pattern) == 0)
            found.push_back(call);
    return found;
}

class Sweep : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The banner, as a run without arguments prints it before the usage line.
        reset();
        ASSERT_EQ(run_sweep_main({}), 2);
        const std::string usage = "usage: SWEEP <pathname> [/r] [/q] \n";
        const std::string &out = fake::output();
        ASSERT_GT(out.size(), usage.size());
        ASSERT_EQ(out.substr(out.size() - usage.size()), usage);
        banner = out.substr(0, out.size() - usage.size());
        reset();
    }

    void TearDown() override
    {
        EXPECT_EQ(fake::contract_faults(), 0);
    }

    static void reset()
    {
        fake::reset();
        run_options = {};
        run_tally = {};
        search_context = {};
    }

    std::string banner;
};

// The tree of the re-opening cases, swept from C:\W with *.BAK.
void make_reopen_tree()
{
    fake::add_drive('C', "W");
    fake::add_file("C:\\W\\A.BAK", 1);
    fake::add_file("C:\\W\\SUB\\S.BAK", 2);
    fake::add_file("C:\\W\\SUB\\DEEP\\D.BAK", 3);
    fake::add_file("C:\\W\\SUB\\MORE\\M.BAK", 4);
    fake::add_file("C:\\W\\TAIL\\T.BAK", 5);
}

struct ReopenCase {
    std::string failing_pattern; // the listing that cannot be re-opened
    int reopenings_before;       // first-entry searches on it that still succeed
    USHORT code;
    bool remove_dirs;
    std::vector<std::string> lines;   // the progress lines, in order
    std::vector<std::string> entries; // what is left
};

void PrintTo(const ReopenCase &c, std::ostream *os)
{
    *os << c.failing_pattern << " after " << c.reopenings_before << ", code " << c.code
        << (c.remove_dirs ? ", /r" : "");
}

class ReopenFailure : public Sweep, public ::testing::WithParamInterface<ReopenCase>
{
};

// The run ends with exactly the code of the failed search, and prints nothing
// after the progress line before it: no further line, no totals.
TEST_P(ReopenFailure, EndsTheRunWithTheCodeAndNothingMore)
{
    const ReopenCase &c = GetParam();
    make_reopen_tree();
    fake::fail_find_first(c.failing_pattern, c.reopenings_before, c.code);
    fake::set_keys({'y', '\r'});
    std::vector<std::string> args{"*.bak"};
    if (c.remove_dirs)
        args.push_back("/r");
    EXPECT_EQ(run_sweep_main(args), c.code);

    std::string expected = banner + announcement("*.BAK", "C:\\W\\", c.remove_dirs) + "Y\n\n";
    for (const std::string &line : c.lines)
        expected += line;
    EXPECT_EQ(fake::output(), expected);
    EXPECT_EQ(fake::find_first_calls().back(), c.failing_pattern) << "searched on after the failure";
    EXPECT_EQ(sorted(fake::entries()), sorted(c.entries));
}

// On the command line of options the same failure ends the run with status
// 1, never the code, after the same work.
TEST_P(ReopenFailure, OnTheCommandLineOfOptionsEndsItWithStatusOne)
{
    const ReopenCase &c = GetParam();
    make_reopen_tree();
    fake::fail_find_first(c.failing_pattern, c.reopenings_before, c.code);
    std::vector<std::string> args{"-q", "*.bak"};
    if (c.remove_dirs)
        args.push_back("-r");
    EXPECT_EQ(run_sweep_main(args), 1);
    EXPECT_EQ(fake::output(), "");
    EXPECT_EQ(sorted(fake::entries()), sorted(c.entries));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReopenFailure,
    ::testing::Values(
        // The starting directory's listing, after its first child.
        ReopenCase{"C:\\W\\*.*",
                   1,
                   ERROR_NO_MORE_FILES,
                   false,
                   {deleted("C:\\W\\A.BAK"), deleted("C:\\W\\SUB\\S.BAK"), deleted("C:\\W\\SUB\\DEEP\\D.BAK"),
                    deleted("C:\\W\\SUB\\MORE\\M.BAK")},
                   {"C:\\W\\", "C:\\W\\SUB\\", "C:\\W\\SUB\\DEEP\\", "C:\\W\\SUB\\MORE\\", "C:\\W\\TAIL\\",
                    "C:\\W\\TAIL\\T.BAK"}},
        // The same under /r: the child whose resume failed is not removed.
        ReopenCase{"C:\\W\\*.*",
                   1,
                   ERROR_GEN_FAILURE,
                   true,
                   {deleted("C:\\W\\A.BAK"), deleted("C:\\W\\SUB\\S.BAK"), deleted("C:\\W\\SUB\\DEEP\\D.BAK"),
                    removed("C:\\W\\SUB\\DEEP"), deleted("C:\\W\\SUB\\MORE\\M.BAK"),
                    removed("C:\\W\\SUB\\MORE")},
                   {"C:\\W\\", "C:\\W\\SUB\\", "C:\\W\\TAIL\\", "C:\\W\\TAIL\\T.BAK"}},
        // A listing one level down: its later entries and all the parent's
        // are left alone.
        ReopenCase{
            "C:\\W\\SUB\\*.*",
            1,
            ERROR_NO_MORE_FILES,
            true,
            {deleted("C:\\W\\A.BAK"), deleted("C:\\W\\SUB\\S.BAK"), deleted("C:\\W\\SUB\\DEEP\\D.BAK")},
            {"C:\\W\\", "C:\\W\\SUB\\", "C:\\W\\SUB\\DEEP\\", "C:\\W\\SUB\\MORE\\", "C:\\W\\SUB\\MORE\\M.BAK",
             "C:\\W\\TAIL\\", "C:\\W\\TAIL\\T.BAK"}},
        ReopenCase{"C:\\W\\SUB\\*.*",
                   2,
                   ERROR_FILENAME_EXCED_RANGE,
                   false,
                   {deleted("C:\\W\\A.BAK"), deleted("C:\\W\\SUB\\S.BAK"), deleted("C:\\W\\SUB\\DEEP\\D.BAK"),
                    deleted("C:\\W\\SUB\\MORE\\M.BAK")},
                   {"C:\\W\\", "C:\\W\\SUB\\", "C:\\W\\SUB\\DEEP\\", "C:\\W\\SUB\\MORE\\", "C:\\W\\TAIL\\",
                    "C:\\W\\TAIL\\T.BAK"}},
        // The last resume of the starting directory: everything before it
        // done, the last child not removed, and no removal of the start.
        ReopenCase{"C:\\W\\*.*",
                   2,
                   ERROR_GEN_FAILURE,
                   true,
                   {deleted("C:\\W\\A.BAK"), deleted("C:\\W\\SUB\\S.BAK"), deleted("C:\\W\\SUB\\DEEP\\D.BAK"),
                    removed("C:\\W\\SUB\\DEEP"), deleted("C:\\W\\SUB\\MORE\\M.BAK"),
                    removed("C:\\W\\SUB\\MORE"), removed("C:\\W\\SUB"), deleted("C:\\W\\TAIL\\T.BAK")},
                   {"C:\\W\\", "C:\\W\\TAIL\\"}}));

// Without a failure the same tree is swept whole: the cases above differ from
// it only by the failure.
TEST_F(Sweep, ReopenTreeSweptWholeWithoutFailure)
{
    make_reopen_tree();
    fake::set_keys({'y', '\r'});
    EXPECT_EQ(run_sweep_main({"*.BAK", "/r"}), 0);
    EXPECT_EQ(fake::output(), banner + announcement("*.BAK", "C:\\W\\", true) + "Y\n\n" +
                                  deleted("C:\\W\\A.BAK") + deleted("C:\\W\\SUB\\S.BAK") +
                                  deleted("C:\\W\\SUB\\DEEP\\D.BAK") + removed("C:\\W\\SUB\\DEEP") +
                                  deleted("C:\\W\\SUB\\MORE\\M.BAK") + removed("C:\\W\\SUB\\MORE") +
                                  removed("C:\\W\\SUB") + deleted("C:\\W\\TAIL\\T.BAK") +
                                  removed("C:\\W\\TAIL") + removed("C:\\W") +
                                  "\n\nTotal number of deleted files 5, Total of bytes deleted 15\n"
                                  "Total Directories removed 5\n");
    EXPECT_EQ(fake::entries(), std::vector<std::string>{});
}

// Written with options, the same command line is the same run: the same
// calls in the same order, the question asked and the totals given in its
// own words; -x and -j reach the platform, which is told once, before the
// first search.
TEST_F(Sweep, OptionsAreTheSameRunAndReachThePlatform)
{
    make_reopen_tree();
    fake::set_keys({'y', '\r'});
    ASSERT_EQ(run_sweep_main({"*.BAK", "/r"}), 0);
    const std::vector<std::string> finds = fake::find_first_calls();
    const std::vector<std::string> deletes = fake::delete_calls();
    const std::vector<std::string> removals = fake::rmdir_calls();
    EXPECT_FALSE(fake::options().one_file_system);
    EXPECT_EQ(fake::options().jobs, 0u);

    reset();
    make_reopen_tree();
    fake::set_keys({'y', '\r'});
    EXPECT_EQ(run_sweep_main({"-rxj", "8", "*.BAK"}), 0);
    EXPECT_EQ(fake::find_first_calls(), finds);
    EXPECT_EQ(fake::delete_calls(), deletes);
    EXPECT_EQ(fake::rmdir_calls(), removals);
    const std::string &out = fake::output();
    EXPECT_EQ(out.rfind("Delete every file matching '*.BAK' (in any letter case)\n", 0), 0u) << out;
    EXPECT_NE(out.find("included? [y/N] Y\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDeleted 5 files, 15 bytes\nRemoved 5 directories\n"), std::string::npos) << out;
    EXPECT_EQ(fake::entries(), std::vector<std::string>{});
    EXPECT_TRUE(fake::options().one_file_system);
    EXPECT_EQ(fake::options().jobs, 8u);
    EXPECT_TRUE(fake::options().file_sizes);
    EXPECT_FALSE(fake::options().dry_run);
}

// Without /r nothing is removed, not even a starting directory left empty,
// and the totals have no directories line.
TEST_F(Sweep, ReopenTreeSweptWholeWithoutRemoval)
{
    make_reopen_tree();
    fake::set_keys({'y', '\r'});
    EXPECT_EQ(run_sweep_main({"*.BAK"}), 0);
    EXPECT_EQ(fake::output(), banner + announcement("*.BAK", "C:\\W\\", false) + "Y\n\n" +
                                  deleted("C:\\W\\A.BAK") + deleted("C:\\W\\SUB\\S.BAK") +
                                  deleted("C:\\W\\SUB\\DEEP\\D.BAK") + deleted("C:\\W\\SUB\\MORE\\M.BAK") +
                                  deleted("C:\\W\\TAIL\\T.BAK") +
                                  "\n\nTotal number of deleted files 5, Total of bytes deleted 15\n");
    EXPECT_TRUE(fake::rmdir_calls().empty());
    EXPECT_EQ(sorted(fake::entries()), sorted({"C:\\W\\", "C:\\W\\SUB\\", "C:\\W\\SUB\\DEEP\\",
                                               "C:\\W\\SUB\\MORE\\", "C:\\W\\TAIL\\"}));
}

// A drive root lists no "." and "..": it is swept like any other directory,
// and never removed itself.
void make_root_tree()
{
    fake::add_drive('C', "");
    fake::add_file("C:\\A.BAK", 5);
    fake::add_file("C:\\KEEP.TXT", 100);
    fake::add_dir("C:\\EMPTY");
    fake::add_dir("C:\\NEST\\INNER");
    fake::add_file("C:\\SUB\\B.BAK", 7);
    fake::add_file("C:\\ZED.BAK", 11);
    fake::add_file("C:\\ZZ\\Y.BAK", 13);
}

const std::vector<std::string> ROOT_VISITS = {"C:\\*.BAK",       "C:\\EMPTY\\*.BAK",
                                              "C:\\NEST\\*.BAK", "C:\\NEST\\INNER\\*.BAK",
                                              "C:\\SUB\\*.BAK",  "C:\\ZZ\\*.BAK"};

TEST_F(Sweep, DriveRootWithoutDotEntriesUnderRemoval)
{
    make_root_tree();
    fake::set_keys({'Y', '\r'});
    EXPECT_EQ(run_sweep_main({"\\*.BAK", "/r"}), 0);
    EXPECT_EQ(fake::output(), banner + announcement("*.BAK", "C:\\", true) + "Y\n\n" + deleted("C:\\A.BAK") +
                                  deleted("C:\\ZED.BAK") + removed("C:\\EMPTY") + removed("C:\\NEST\\INNER") +
                                  removed("C:\\NEST") + deleted("C:\\SUB\\B.BAK") + removed("C:\\SUB") +
                                  deleted("C:\\ZZ\\Y.BAK") + removed("C:\\ZZ") +
                                  "\n\nTotal number of deleted files 4, Total of bytes deleted 36\n"
                                  "Total Directories removed 5\n");
    EXPECT_EQ(visits("*.BAK"), ROOT_VISITS);
    EXPECT_EQ(fake::entries(), std::vector<std::string>{"C:\\KEEP.TXT"});
    EXPECT_EQ(fake::rmdir_calls(),
              (std::vector<std::string>{"C:\\EMPTY", "C:\\NEST\\INNER", "C:\\NEST", "C:\\SUB", "C:\\ZZ"}));
}

TEST_F(Sweep, DriveRootWithoutDotEntriesWithoutRemoval)
{
    make_root_tree();
    fake::set_keys({'y', '\r'});
    EXPECT_EQ(run_sweep_main({"C:\\*.BAK"}), 0);
    EXPECT_EQ(visits("*.BAK"), ROOT_VISITS);
    EXPECT_EQ(sorted(fake::entries()), sorted({"C:\\KEEP.TXT", "C:\\EMPTY\\", "C:\\NEST\\",
                                               "C:\\NEST\\INNER\\", "C:\\SUB\\", "C:\\ZZ\\"}));
    EXPECT_TRUE(fake::rmdir_calls().empty());
    EXPECT_EQ(run_tally.files_deleted, 4u);
    EXPECT_EQ(run_tally.bytes_deleted, 36u);
}

// The root left empty by the sweep is still not removed.
TEST_F(Sweep, EmptiedDriveRootIsNeverRemoved)
{
    fake::add_drive('C', "W");
    fake::add_file("C:\\ONLY.BAK", 1);
    fake::add_dir("C:\\W");
    fake::set_keys({'y', '\r'});
    EXPECT_EQ(run_sweep_main({"C:\\*.*", "/r"}), 0);
    EXPECT_EQ(fake::rmdir_calls(), std::vector<std::string>{"C:\\W"});
    EXPECT_EQ(fake::entries(), std::vector<std::string>{});
    EXPECT_EQ(run_tally.dirs_removed, 1u);
}

// Under /q the root is never swept, however it is named: the run ends before
// any search, with a message and status 1. Asked first, it goes ahead.
TEST_F(Sweep, RootUnderQuietIsRefused)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"\\*.BAK", "/q"}, std::vector<std::string>{"C:\\", "/q", "/r"},
          std::vector<std::string>{"/Q", "C:\\*.*"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        fake::reset();
        make_root_tree();
        EXPECT_EQ(run_sweep_main(args), 1);
        EXPECT_EQ(fake::output(), banner);
        EXPECT_TRUE(fake::find_first_calls().empty());
        EXPECT_NE(fake::errors().find("root directory"), std::string::npos) << fake::errors();
    }
}

// remove_start_dir on every form of a root, and on a directory below one.
TEST_F(Sweep, RemoveStartDirLeavesRootsAlone)
{
    fake::add_drive('C', "");
    fake::add_drive('D', "");
    for (const char *path : {"C:\\*.*", "C:\\*.BAK", "D:\\X", "C:*.BAK", "*.BAK"})
        remove_start_dir(path);
    EXPECT_TRUE(fake::rmdir_calls().empty());
    EXPECT_EQ(run_tally.dirs_removed, 0u);

    fake::add_dir("C:\\W");
    remove_start_dir("C:\\W\\*.BAK");
    EXPECT_EQ(fake::rmdir_calls(), std::vector<std::string>{"C:\\W"});
    EXPECT_EQ(run_tally.dirs_removed, 1u);
    EXPECT_EQ(fake::output(), removed("C:\\W"));
}

// Under /r, sibling subdirectories that can and cannot be removed, side by
// side: each removal takes one entry out of the listing, and the next entry
// visited is still the one that followed.
TEST_F(Sweep, PositionAfterRemovalsLandsOnTheNextEntry)
{
    fake::add_drive('C', "");
    fake::add_dir("C:\\W\\A");            // empty: removed
    fake::add_file("C:\\W\\B\\KEEP.TXT"); // still holds a file: kept
    fake::add_file("C:\\W\\B0.TXT");      // a file between directories
    fake::add_dir("C:\\W\\C");            // empty: removed
    fake::add_file("C:\\W\\D\\D.BAK", 4); // emptied: removed
    fake::add_dir("C:\\W\\E\\F");         // removed bottom-up
    fake::add_file("C:\\W\\G\\G.BAK", 8); // emptied, but refused
    fake::lock_dir("C:\\W\\G");
    fake::add_dir("C:\\W\\H"); // empty, last: removed
    // The refused removal is a failure of the run, said once, by the
    // directory's host path. The run shows its totals, so the sizes count.
    fake::set_keys({'Y', '\r'});
    EXPECT_EQ(run_sweep_main({"C:\\W\\*.BAK", "/r"}), 1);
    EXPECT_EQ(fake::errors(), "sweep: /W/G: cannot remove: Permission denied\n");

    EXPECT_EQ(visits("*.BAK"),
              (std::vector<std::string>{"C:\\W\\*.BAK", "C:\\W\\A\\*.BAK", "C:\\W\\B\\*.BAK",
                                        "C:\\W\\C\\*.BAK", "C:\\W\\D\\*.BAK", "C:\\W\\E\\*.BAK",
                                        "C:\\W\\E\\F\\*.BAK", "C:\\W\\G\\*.BAK", "C:\\W\\H\\*.BAK"}));
    EXPECT_EQ(fake::rmdir_calls(),
              (std::vector<std::string>{"C:\\W\\A", "C:\\W\\B", "C:\\W\\C", "C:\\W\\D", "C:\\W\\E\\F",
                                        "C:\\W\\E", "C:\\W\\G", "C:\\W\\H", "C:\\W"}));
    EXPECT_EQ(sorted(fake::entries()),
              sorted({"C:\\W\\", "C:\\W\\B\\", "C:\\W\\B\\KEEP.TXT", "C:\\W\\B0.TXT", "C:\\W\\G\\"}));
    EXPECT_EQ(run_tally.files_deleted, 2u);
    EXPECT_EQ(run_tally.bytes_deleted, 12u);
    EXPECT_EQ(run_tally.dirs_removed, 6u);
}

// Removable directories one after another, in a directory with many entries
// before them: every one is visited once and removed.
TEST_F(Sweep, RunOfRemovableSiblings)
{
    fake::add_drive('C', "");
    std::vector<std::string> expected_visits{"C:\\W\\*.BAK"};
    std::vector<std::string> expected_removals;
    for (char c = 'A'; c <= 'Z'; ++c) {
        std::string name = std::string("D") + c;
        fake::add_file("C:\\W\\" + name + ".TXT"); // sorts right after the directory
        fake::add_file("C:\\W\\" + name + "\\X.BAK", 1);
        expected_visits.push_back("C:\\W\\" + name + "\\*.BAK");
        expected_removals.push_back("C:\\W\\" + name);
    }
    expected_removals.push_back("C:\\W");
    EXPECT_EQ(run_sweep_main({"C:\\W\\*.BAK", "/r", "/q"}), 0);
    EXPECT_EQ(visits("*.BAK"), expected_visits);
    EXPECT_EQ(fake::rmdir_calls(), expected_removals);
    EXPECT_EQ(run_tally.files_deleted, 26u);
    EXPECT_EQ(run_tally.dirs_removed, 26u);
}

// Entries whose names begin with "." are hidden: both phases list them.
TEST_F(Sweep, HiddenEntriesAreSweptLikeOthers)
{
    fake::add_drive('C', "");
    fake::add_file("C:\\W\\.A.BAK", 2);
    fake::add_file("C:\\W\\.CACHE\\Z.BAK", 3);
    fake::set_keys({'Y', '\r'});
    EXPECT_EQ(run_sweep_main({"C:\\W\\*.BAK", "/r"}), 0);
    EXPECT_EQ(fake::delete_calls(), (std::vector<std::string>{"C:\\W\\.A.BAK", "C:\\W\\.CACHE\\Z.BAK"}));
    EXPECT_EQ(fake::rmdir_calls(), (std::vector<std::string>{"C:\\W\\.CACHE", "C:\\W"}));
    EXPECT_EQ(run_tally.bytes_deleted, 5u);
}

} // namespace
