// A dry run lists what the same command line would delete and remove, in the
// order the real run takes them, and changes nothing. Each case runs the dry
// run on one tree and the real run on an identical copy, answered on a
// terminal, and compares the dry run's lines with the real run's progress
// lines one by one.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

namespace
{

using Names = std::vector<std::string>;

// One step of a run: a file deleted ("delete sub/x.bak") or a directory
// removed ("remove sub"), by its path relative to the tree's root ("." for
// the root itself).
using Steps = std::vector<std::string>;

std::string relative_to(const std::string &path, const std::string &root)
{
    if (path == root)
        return ".";
    if (path.compare(0, root.size() + 1, root + "/") == 0)
        return path.substr(root.size() + 1);
    return "<outside> " + path;
}

// The dry run's steps, from its lines "delete PATH" and "remove PATH"; the
// lines before them (banner) and after (totals) are returned apart.
Steps dry_steps(const std::string &out, const fs::path &root, std::string *rest)
{
    Steps steps;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        bool step = false;
        for (const char *verb : {"delete ", "remove "}) {
            if (!step && line.compare(0, 7, verb) == 0) {
                steps.push_back(std::string(verb) + relative_to(line.substr(7), root.string()));
                step = true;
            }
        }
        if (!step)
            *rest += line + "\n";
    }
    return steps;
}

// The real run's steps, from its progress lines: "Deleted File " and the text
// in 65 columns, or "Removed Directory " and 60, each ending in "\r". The
// texts begin with the root, the current directory, as the host names it;
// what the argument adds is upper-cased, so the trees name their starts in
// capitals, and the texts then spell every name as the disk does.
Steps real_steps(const std::string &out, const fs::path &root)
{
    std::string prefix = "C:";
    for (char c : root.string())
        prefix += c == '/' ? '\\' : c;
    Steps steps;
    // Each progress line ends in "\r"; what came before its label (the
    // question, the answer) is not part of it.
    for (std::size_t at = 0, end; (end = out.find('\r', at)) != std::string::npos; at = end + 1) {
        std::string chunk = out.substr(at, end - at);
        std::size_t file = chunk.rfind("Deleted File ");
        std::size_t dir = chunk.rfind("Removed Directory ");
        std::string verb, text;
        if (file != std::string::npos && (dir == std::string::npos || file > dir)) {
            verb = "delete ";
            text = chunk.substr(file + 13);
        } else if (dir != std::string::npos) {
            verb = "remove ";
            text = chunk.substr(dir + 18);
        } else {
            continue;
        }
        text.erase(text.find_last_not_of(' ') + 1);
        std::string rel;
        if (text.compare(0, prefix.size(), prefix) != 0) {
            rel = "<outside> " + text;
        } else if (text.size() == prefix.size()) {
            rel = ".";
        } else {
            rel = text.substr(prefix.size() + 1);
            std::replace(rel.begin(), rel.end(), '\\', '/');
        }
        steps.push_back(verb + rel);
    }
    return steps;
}

struct DryCase {
    const char *name;
    Names tree;
    std::vector<std::string> args; // relative to the root, which is the current directory
};

std::ostream &operator<<(std::ostream &os, const DryCase &c)
{
    return os << c.name;
}

// Runs the dry run on one tree and the real one on a copy, and compares.
// Both lie in a folder of a short path, so that each progress line names
// its entry whole.
void compare_runs(const Names &entries, const std::vector<std::string> &args)
{
    TempTree dry(short_temp_folder()), real(short_temp_folder());
    dry.make(entries, "12345");
    real.make(entries, "12345");
    Names before = dry.entries();
    std::vector<std::string> dry_args{"--dry-run"};
    dry_args.insert(dry_args.end(), args.begin(), args.end());
    RunResult d = run_sweep(dry_args, dry.root());
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(dry.entries(), before) << "the dry run changed the tree";
    std::string rest;
    Steps listed = dry_steps(d.out, dry.root(), &rest);

    PtySession session(args, real.root(), false);
    ASSERT_TRUE(session.wait_for_key_mode()) << session.out;
    session.send("y\r");
    EXPECT_EQ(session.wait(), 0) << session.err;
    Steps done = real_steps(session.out, real.root());
    EXPECT_EQ(listed, done);
    // And what the real run did is what it showed.
    Names after = real.entries();
    EXPECT_EQ(before.size() - after.size(), done.size());
    bool remove_dirs = std::find(args.begin(), args.end(), "/r") != args.end();
    std::string files = std::to_string(
        std::count_if(listed.begin(), listed.end(), [](const std::string &s) { return s[0] == 'd'; }));
    std::string expected_rest = BANNER + "\nTotal number of files that would be deleted " + files;
    EXPECT_EQ(rest.compare(0, expected_rest.size(), expected_rest), 0) << rest;
    EXPECT_EQ(rest.find("Total Directories that would be removed") != std::string::npos, remove_dirs) << rest;
}

class DryRun : public ::testing::TestWithParam<DryCase>
{
};

TEST_P(DryRun, ListsWhatTheRealRunThenDoes)
{
    compare_runs(GetParam().tree, GetParam().args);
}

const Names NOTES = {"a.bak",           "b.txt",      "old/c.bak",      "old/older/d.bak",
                     "old/older/e.txt", "old/empty/", "deep/x/y/z.bak", "deep/x/w/",
                     ".hidden.bak",     "Caps/F.BAK", "ONLY/g.bak",     "ONLY/h.bak",
                     "ONLY/in/i.bak",   "zz/"};

INSTANTIATE_TEST_SUITE_P(
    Table, DryRun,
    ::testing::Values(DryCase{"Pattern", NOTES, {"*.bak"}},
                      // Under /r: empty directories, those left empty by the
                      // sweep, those left empty only because their own
                      // subdirectories went (deep, only), bottom-up.
                      DryCase{"PatternRemoving", NOTES, {"*.bak", "/r"}},
                      DryCase{"DirectoryArgument", NOTES, {"only", "/r"}},
                      // Everything, the start included.
                      DryCase{"EverythingAndTheStart", {"S/a", "S/b/c", "S/b/d/", "S/.e"}, {"s", "/r"}},
                      DryCase{"NothingMatches", NOTES, {"*.none", "/r"}},
                      DryCase{"SingleName", NOTES, {"d.bak"}}),
    [](const ::testing::TestParamInfo<DryCase> &info) { return info.param.name; });

// Random trees: what the dry run lists is, step by step, what the real run
// does on a copy. SWEEP_DRY_SEED picks other trees.
TEST(DryRunRandom, PredictsTheRealRun)
{
    std::uint64_t seed = 20261223;
    if (const char *text = std::getenv("SWEEP_DRY_SEED"))
        seed = std::strtoull(text, nullptr, 10);
    std::mt19937_64 random(seed);
    const char *names[] = {"a", "B", "c.bak", "D.BAK", "e.txt", ".f", "g.b", "h"};
    const char *patterns[] = {"*.bak", "*", "?", "*.*", "C.BAK", "*.b*"};
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run));
        Names entries;
        // Directories to depth 3, each holding a few of the names, some of
        // them directories of their own.
        std::function<void(const std::string &, int)> fill = [&](const std::string &dir, int depth) {
            int n = static_cast<int>(random() % 5);
            std::vector<std::string> used;
            for (int i = 0; i < n; ++i) {
                std::string name = names[random() % 8];
                if (std::find(used.begin(), used.end(), name) != used.end())
                    continue;
                used.push_back(name);
                if (depth < 3 && random() % 3 == 0) {
                    entries.push_back(dir + name + "/");
                    fill(dir + name + "/", depth + 1);
                } else {
                    entries.push_back(dir + name);
                }
            }
        };
        fill("T/", 1);
        if (entries.empty())
            entries.push_back("T/");
        std::vector<std::string> args{std::string("t\\") + patterns[random() % 6]};
        if (random() % 2 == 0)
            args.push_back("/r");
        SCOPED_TRACE(::testing::PrintToString(args));
        compare_runs(entries, args);
        if (::testing::Test::HasFailure())
            return;
    }
}

// Under /q a dry run prints the banner and the lines for the entries, no
// totals; a name with a newline or other control bytes stays on its line.
TEST(DryRunQuiet, ListsTheEntriesAloneWithControlBytesEscaped)
{
    TempTree t;
    t.file("a.bak");
    t.file("n\nl\x1b.bak");
    t.dir("e");
    RunResult r = run_sweep({"--dry-run", "*.bak", "/q", "/r"}, t.root());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string root = t.root().string();
    EXPECT_EQ(r.out, BANNER + "delete " + root + "/a.bak\n" + "delete " + root + "/n\\nl\\x1b.bak\n" +
                         "remove " + root + "/e\n" + "remove " + root + "\n");
    EXPECT_TRUE(t.exists("a.bak"));
    EXPECT_TRUE(t.exists("e"));
}

// A dry run follows the rules of a real one: a refused command line is
// refused. Anywhere but first, "--dry-run" is an option, which makes the
// command line one of options, where a switch beside it is a usage error:
// never a quiet run that deletes the files called "--DRY-RUN".
TEST(DryRunRules, RefusalsAndThePlaceOfTheOption)
{
    TempTree t;
    t.file("a.bak");
    RunResult r = run_sweep({"--dry-run", "/r", "/r"}, t.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sweep: /r: \"/r\" is given twice; give each switch once\n");
    t.file("--dry-run");
    r = run_sweep({"/q", "--dry-run"}, t.root());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweep: /q: a switch beside options: write it as an option (-r, -q), or a path of that "
                     "name after --; try 'sweep --help'\n");
    EXPECT_TRUE(t.exists("--dry-run"));
    // After a pattern it is the dry run of that pattern.
    r = run_sweep({"*.bak", "--dry-run"}, t.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("delete " + t.root().string() + "/a.bak\n"), std::string::npos) << r.out;
    EXPECT_TRUE(t.exists("a.bak"));
}

} // namespace
