// The command line of options as a Unix user meets it, on real trees: no
// banner, silence under -q, the question that names the start by its host
// path, a progress line that fits the terminal, a line for each entry where
// standard output is no terminal, -v and -0, exit statuses of 0, 1 and 2,
// names quoted in messages, and names that hold a backslash.
#include "support.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace
{

using Names = std::vector<std::string>;

// The tree most cases sweep, and the sizes of its .bak files: 1, 3, 4, 5.
struct BakTree {
    TempTree t;
    std::string root; // its host path, as the run names it
    BakTree()
    {
        t.file("a.bak", "1");
        t.file("keep.txt", "22");
        t.file("sub/b.bak", "333");
        t.file("sub/c.BAK", "4444");
        t.file("sub/deep/d.bak", "55555");
        t.dir("empty");
        root = fs::canonical(t.root()).string();
    }
};

// Paths each ended by a NUL, as -0 lists them.
std::string nul_list(const std::vector<std::string> &paths)
{
    std::string list;
    for (const std::string &path : paths)
        list += path + '\0';
    return list;
}

// What sweeping it for *.bak does, in its order, as "deleted"/"removed" lines.
std::string bak_log(const std::string &root, bool remove_dirs, const char *deleted = "deleted",
                    const char *removed = "removed")
{
    std::string d = std::string(deleted) + " " + root;
    std::string r = std::string(removed) + " " + root;
    std::string log = d + "/a.bak\n";
    if (remove_dirs)
        log += r + "/empty\n";
    log += d + "/sub/b.bak\n" + d + "/sub/c.BAK\n" + d + "/sub/deep/d.bak\n";
    if (remove_dirs)
        log += r + "/sub/deep\n" + r + "/sub\n";
    return log;
}

const Names BAK_LEFT = {"empty/", "keep.txt", "sub/", "sub/deep/"};
const Names BAK_LEFT_R = {"keep.txt"};

// Replaces each "<R>" in text with root.
std::string with_root(std::string text, const std::string &root)
{
    for (std::size_t at; (at = text.find("<R>")) != std::string::npos;)
        text.replace(at, 3, root);
    return text;
}

// --- What each run prints, with no terminal -----------------------------------

struct LogCase {
    const char *name;
    std::vector<std::string> args;
    std::string out; // standard output, byte for byte, "<R>" for the tree's host path
    Names left;      // the tree after the run
};

std::ostream &operator<<(std::ostream &os, const LogCase &c)
{
    return os << c.name;
}

class LineLog : public ::testing::TestWithParam<LogCase>
{
};

TEST_P(LineLog, PrintsWhatWasAskedForAndNothingElse)
{
    const LogCase &c = GetParam();
    BakTree tree;
    RunResult r = run_sweep(c.args, tree.t.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, with_root(c.out, tree.root));
    EXPECT_EQ(tree.t.entries(), c.left);
}

const std::string DRY_TOTALS = "Would delete 4 files, 13 bytes\n";

INSTANTIATE_TEST_SUITE_P(
    Table, LineLog,
    ::testing::Values(
        // -q: nothing at all on standard output.
        LogCase{"Quiet", {"-q", "*.bak"}, "", BAK_LEFT},
        LogCase{"QuietRemoving", {"-qr", "--", "*.bak"}, "", BAK_LEFT_R},
        // -qv: the lines alone, for a log; no question, no totals.
        LogCase{"QuietVerbose", {"-qv", "*.bak"}, bak_log("<R>", false), BAK_LEFT},
        LogCase{"QuietVerboseRemoving", {"-q", "--verbose", "-r", "*.bak"}, bak_log("<R>", true), BAK_LEFT_R},
        LogCase{"QuietVerboseDirectory",
                {"-qv", "sub"},
                "deleted <R>/sub/b.bak\ndeleted <R>/sub/c.BAK\ndeleted <R>/sub/deep/d.bak\n",
                {"a.bak", "empty/", "keep.txt", "sub/", "sub/deep/"}},
        // -n: a line for each entry, then the totals; -v changes nothing.
        LogCase{
            "DryRun",
            {"-n", "*.bak"},
            bak_log("<R>", false, "delete", "remove") + DRY_TOTALS,
            {"a.bak", "empty/", "keep.txt", "sub/", "sub/b.bak", "sub/c.BAK", "sub/deep/", "sub/deep/d.bak"}},
        LogCase{
            "DryRunRemoving",
            {"-nrv", "*.bak"},
            bak_log("<R>", true, "delete", "remove") + DRY_TOTALS + "Would remove 3 directories\n",
            {"a.bak", "empty/", "keep.txt", "sub/", "sub/b.bak", "sub/c.BAK", "sub/deep/", "sub/deep/d.bak"}},
        LogCase{
            "DryRunQuiet",
            {"--dry-run", "-q", "*.bak"},
            bak_log("<R>", false, "delete", "remove"),
            {"a.bak", "empty/", "keep.txt", "sub/", "sub/b.bak", "sub/c.BAK", "sub/deep/", "sub/deep/d.bak"}},
        LogCase{
            "DryRunOfOneFile",
            {"-n", "keep.txt"},
            "delete <R>/keep.txt\nWould delete 1 file, 2 bytes\n",
            {"a.bak", "empty/", "keep.txt", "sub/", "sub/b.bak", "sub/c.BAK", "sub/deep/", "sub/deep/d.bak"}},
        // -0: the raw paths alone, each ended by NUL, directories included.
        LogCase{
            "NullPaths",
            {"-n0r", "*.bak"},
            nul_list({"<R>/a.bak", "<R>/empty", "<R>/sub/b.bak", "<R>/sub/c.BAK", "<R>/sub/deep/d.bak",
                      "<R>/sub/deep", "<R>/sub"}),
            {"a.bak", "empty/", "keep.txt", "sub/", "sub/b.bak", "sub/c.BAK", "sub/deep/", "sub/deep/d.bak"}},
        LogCase{"NullPathsQuietVerbose",
                {"-qv", "--null", "--dry-run", "--", "*.bak"},
                nul_list({"<R>/a.bak", "<R>/sub/b.bak", "<R>/sub/c.BAK", "<R>/sub/deep/d.bak"}),
                {"a.bak", "empty/", "keep.txt", "sub/", "sub/b.bak", "sub/c.BAK", "sub/deep/",
                 "sub/deep/d.bak"}}),
    [](const ::testing::TestParamInfo<LogCase> &info) { return info.param.name; });

// --- Asked on a terminal -----------------------------------------------------

// The question for a pattern, with -r or not, as the terminal shows it.
std::string question(const std::string &pattern, const std::string &root, bool remove_dirs)
{
    std::string start = quoted_name(root);
    std::string text = pattern.empty()
                           ? "Delete every file in " + start + " and in every directory below it"
                           : "Delete every file matching " + pattern + " (in any letter case)\nin " + start +
                                 " and in every directory below it";
    if (remove_dirs)
        text += ",\nthen remove every directory left empty, " + start + " included";
    return crlf(text + "? [y/N] ");
}

void start_at_question(PtySession &session)
{
    ASSERT_TRUE(session.wait_for_key_mode()) << "never read a key; showed: " << session.terminal;
    ASSERT_TRUE(session.wait_for_output("[y/N] ")) << "no question; showed: " << session.terminal;
}

// The question names the start by its host path and the pattern as typed,
// says that letter case is ignored, "every file" for a directory or "*.*",
// and what -r removes; nothing stands before it. The answer ends its line.
TEST(Question, NamesTheStartAndThePatternAsTyped)
{
    struct Case {
        std::vector<std::string> args;
        const char *cwd;
        std::string pattern; // as shown, quoted; empty for every file
        std::string start;   // below the tree's root
        bool remove_dirs;
    };
    for (const Case &c :
         {Case{{"--", "*.d.TS"}, ".", "'*.d.TS'", "", false},
          Case{{"-r", "sub/*.BAK"}, ".", "'*.BAK'", "/sub", true},
          Case{{"--", "SUB/deep/D.bak"}, ".", "D.bak", "/sub/deep", false},
          Case{{"sub", "-r"}, ".", "", "/sub", true}, Case{{"-r", "../*.*"}, "sub", "", "", true},
          Case{{"-j2", "*"}, ".", "", "", false}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        BakTree tree;
        const Names before = tree.t.entries();
        PtySession session(c.args, tree.t.root() / c.cwd);
        ASSERT_NO_FATAL_FAILURE(start_at_question(session));
        EXPECT_EQ(session.terminal, question(c.pattern, tree.root + c.start, c.remove_dirs));
        session.send("\r");
        EXPECT_EQ(session.wait(), 0);
        EXPECT_EQ(session.terminal, question(c.pattern, tree.root + c.start, c.remove_dirs) + "\r\n");
        EXPECT_EQ(tree.t.entries(), before);
    }
}

// Declined, with N or Enter alone: the answer shown, the line ended, status
// 0 and nothing deleted. Interrupted: the line ended all the same, and the
// signal's status.
TEST(Question, DeclinedOrInterruptedEndsItsLine)
{
    for (const auto &[keys, echo, status] : {std::tuple<std::string, std::string, int>{"n\r", "N", 0},
                                             {"\r", "", 0},
                                             {"y\b\r", "Y\b \b", 0},
                                             {"\x03", "", 128 + SIGINT}}) {
        SCOPED_TRACE(testing::PrintToString(keys));
        BakTree tree;
        const Names before = tree.t.entries();
        PtySession session({"-r", "*.bak"}, tree.t.root());
        ASSERT_NO_FATAL_FAILURE(start_at_question(session));
        session.send(keys);
        EXPECT_EQ(session.wait(), status);
        EXPECT_EQ(session.terminal, question("'*.bak'", tree.root, true) + echo + "\r\n");
        EXPECT_EQ(tree.t.entries(), before);
    }
}

// The chunks of a terminal's text between carriage returns and line ends.
std::vector<std::string> chunks(const std::string &text)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// Columns of a text of characters one column wide each.
std::size_t columns(const std::string &text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A tree whose paths are longer than a narrow terminal: a long directory, a
// file named with a backslash, one whose name alone is long.
struct LongTree {
    TempTree t{short_temp_folder()};
    std::string root;
    const std::string dir = "a-directory-of-some-length/and-another-one-below-it";
    const std::string long_name = std::string(60, 'n') + ".bak";
    LongTree()
    {
        t.file("a\\b.bak", "1");
        t.file(dir + "/report.bak", "22");
        t.file(dir + "/" + long_name, "333");
        t.file("keep.txt");
        root = fs::canonical(t.root()).string();
    }
};

// On a terminal of each width: one line rewritten in place, never wider than
// the width less one; each shows the count of files deleted so far and the
// entry, a long path shortened in its middle so that the file's name stays
// whole where it fits, a backslash in a name shown doubled. Then the totals
// on a line of their own.
TEST(Progress, FitsTheTerminalAndKeepsTheName)
{
    for (unsigned short width : {40, 80, 200}) {
        SCOPED_TRACE("width " + std::to_string(width));
        LongTree tree;
        PtySession session({"-r", "*.bak"}, tree.t.root());
        ASSERT_NO_FATAL_FAILURE(start_at_question(session));
        session.set_width(width);
        session.send("y\r");
        ASSERT_EQ(session.wait(), 0) << session.err;
        EXPECT_EQ(tree.t.entries(), (Names{"keep.txt"}));
        std::string shown = session.terminal;
        std::size_t answer = shown.find("[y/N] Y\r\n");
        ASSERT_NE(answer, std::string::npos) << shown;
        std::string after = shown.substr(answer + 9);
        const std::string totals = "\r\nDeleted 3 files, 6 bytes\r\nRemoved 2 directories\r\n";
        ASSERT_GE(after.size(), totals.size());
        EXPECT_EQ(after.substr(after.size() - totals.size()), totals) << after;
        EXPECT_EQ(after.find('\n'), after.size() - totals.size() + 1) << "a progress line ended its line";
        std::vector<std::string> lines = chunks(after.substr(0, after.size() - totals.size()));
        ASSERT_EQ(lines.size(), 5u) << after;
        const std::string d = tree.root + "/" + tree.dir;
        const std::string whole[] = {"[1] deleted " + tree.root + "/a\\\\b.bak",
                                     "[2] deleted " + d + "/" + tree.long_name,
                                     "[3] deleted " + d + "/report.bak", "[3] removed " + d,
                                     "[3] removed " + tree.root + "/a-directory-of-some-length"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            line.erase(line.find_last_not_of(' ') + 1); // the spaces that cover a longer line
            SCOPED_TRACE(line);
            EXPECT_LE(columns(lines[i]), width - 1u);
            if (whole[i].size() <= width - 1u) {
                EXPECT_EQ(line, whole[i]);
                continue;
            }
            // Shortened: the count and what was done, then the path's own
            // start and end with "..." between them, the name whole where it
            // fits beside "..."; else the name alone, or where it does not
            // fit either, the name's own start and end.
            std::size_t prefix = whole[i].find(' ', 4) + 1;
            ASSERT_EQ(line.compare(0, prefix, whole[i], 0, prefix), 0);
            std::string text = line.substr(prefix), path = whole[i].substr(prefix);
            std::string name = path.substr(path.rfind('/') + 1);
            std::size_t mark = text.find("...");
            if (mark == std::string::npos) {
                EXPECT_EQ(text, name);
                EXPECT_GT(prefix + name.size() + 3, width - 1u);
                continue;
            }
            std::string head = text.substr(0, mark), tail = text.substr(mark + 3);
            const std::string &kept = prefix + name.size() + 3 <= width - 1u ? path : name;
            EXPECT_EQ(kept.compare(0, head.size(), head), 0);
            EXPECT_EQ(kept.compare(kept.size() - tail.size(), tail.size(), tail), 0);
            if (&kept == &path) {
                EXPECT_GE(tail.size(), name.size()) << "the name is cut";
            }
        }
    }
}

// The width is read again when the terminal says it changed: a run that
// began on a wide terminal fits the narrow one from then on.
TEST(Progress, FollowsTheTerminalsWidth)
{
    TempTree t(short_temp_folder());
    const std::string dir = "a-directory-whose-name-is-rather-long/and-below-it-another-one";
    for (int i = 0; i < 3000; ++i)
        t.file(dir + "/file-number-" + std::to_string(i) + ".bak", "1");
    PtySession session({"-j1", "*.bak"}, t.root());
    ASSERT_NO_FATAL_FAILURE(start_at_question(session));
    session.set_width(200);
    session.send("y\r");
    // Nothing more is read until the width changed, so the run soon waits
    // for the terminal with most of its lines still to come.
    ASSERT_TRUE(session.wait_for_output("[1] deleted ")) << session.terminal;
    session.set_width(40);
    ASSERT_EQ(session.wait(30000), 0) << session.err;
    std::string shown = session.terminal;
    std::size_t end = shown.rfind("\r\nDeleted 3,000 files, 3,000 bytes\r\n");
    ASSERT_NE(end, std::string::npos) << shown.substr(shown.size() > 400 ? shown.size() - 400 : 0);
    std::vector<std::string> lines = chunks(shown.substr(0, end));
    ASSERT_GT(lines.size(), 100u);
    std::size_t wide = 0;
    for (const std::string &line : lines)
        wide += columns(line) > 39 ? 1 : 0;
    EXPECT_GT(wide, 0u) << "no line was wider than the narrow terminal before it changed";
    // The last hundred lines came long after the change.
    for (std::size_t i = lines.size() - 100; i < lines.size(); ++i)
        EXPECT_LE(columns(lines[i]), 39u) << lines[i];
    EXPECT_EQ(lines.back().rfind("[3000] deleted ", 0), 0u) << lines.back();
}

// -v on a terminal: a line for each entry in place of the progress line.
TEST(Progress, VerboseGivesALineForEachEntry)
{
    BakTree tree;
    PtySession session({"-rv", "*.bak"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(start_at_question(session));
    session.send("y\r");
    ASSERT_EQ(session.wait(), 0) << session.err;
    EXPECT_EQ(session.terminal, question("'*.bak'", tree.root, true) + "Y\r\n" +
                                    crlf(bak_log(tree.root, true) + "Deleted 4 files, 13 bytes\n"
                                                                    "Removed 3 directories\n"));
    EXPECT_EQ(tree.t.entries(), BAK_LEFT_R);
}

// Answered on the terminal, with standard output a pipe or a file: the
// question and the answer on the terminal alone, and on standard output a
// line for each entry, then the totals: a log of what was done.
TEST(LineLogOfAConfirmedRun, ToAPipeAndToAFile)
{
    for (bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "to a file" : "to a pipe");
        BakTree tree;
        TempTree logs;
        fs::path log = logs.file("log");
        ExecOptions options;
        if (to_file)
            options.stdout_path = log.string();
        PtySession session({"-r", "*.bak"}, tree.t.root(), to_file, "", options);
        ASSERT_NO_FATAL_FAILURE(start_at_question(session));
        session.send("y\r");
        ASSERT_EQ(session.wait(), 0) << session.err;
        EXPECT_EQ(session.terminal, question("'*.bak'", tree.root, true) + "Y\r\n");
        std::string out = session.out;
        if (to_file) {
            std::ifstream in(log);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(out, bak_log(tree.root, true) + "Deleted 4 files, 13 bytes\nRemoved 3 directories\n");
        EXPECT_EQ(tree.t.entries(), BAK_LEFT_R);
    }
}

// --- -n0 and the real run ----------------------------------------------------

// Names of every kind a tree may hold.
const Names ODD_TREE = {"plain.bak",
                        "a b.bak",
                        "rob's.bak",
                        "new\nline.bak",
                        "esc\x1b[2J.bak",
                        "bad\xff.bak",
                        "back\\slash.bak",
                        "keep.txt",
                        "dir with space/x.bak",
                        "dir with space/inner/y.BAK",
                        "dir\\x2dback/z.bak",
                        "dir\\x2dback/keep.txt",
                        "emptied/only.bak",
                        "empty/"};

// What -n0 lists, as paths relative to root.
std::set<std::string> listed(const std::string &out, const std::string &root)
{
    std::set<std::string> paths;
    for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
        std::string path = out.substr(at, end - at);
        paths.insert(path == root                                        ? "."
                     : path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1)
                                                                         : "<outside> " + path);
    }
    return paths;
}

// The dry run's raw paths are, as a set, what the real run on an identical
// copy takes away: the very bytes of each name, the directories under -r
// included, the start too when it is left empty.
TEST(NullPaths, AreWhatTheRealRunDeletes)
{
    for (const char *pattern : {"*.bak", "*", "dir*"}) {
        for (bool remove_dirs : {false, true}) {
            SCOPED_TRACE(std::string(pattern) + (remove_dirs ? " -r" : ""));
            TempTree dry, real;
            dry.make(ODD_TREE, "12");
            real.make(ODD_TREE, "12");
            std::vector<std::string> args{remove_dirs ? "-n0r" : "-n0", "--", pattern};
            RunResult d = run_sweep(args, dry.root());
            ASSERT_EQ(d.status, 0) << d.err;
            EXPECT_EQ(d.err, "");
            Names before = real.entries();
            RunResult r = run_sweep({remove_dirs ? "-qr" : "-q", "--", pattern}, real.root());
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            Names after = real.entries();
            std::set<std::string> gone;
            for (const std::string &e : before)
                if (std::find(after.begin(), after.end(), e) == after.end())
                    gone.insert(e.back() == '/' ? e.substr(0, e.size() - 1) : e);
            if (!fs::exists(real.root()))
                gone.insert(".");
            EXPECT_EQ(listed(d.out, fs::canonical(dry.root()).string()), gone);
            EXPECT_EQ(dry.entries(), before) << "the dry run changed its tree";
        }
    }
}

// And in the real run's order: the order of the dry run's lines.
TEST(NullPaths, ComeInTheRealRunsOrder)
{
    BakTree tree;
    RunResult lines = run_sweep({"-nqr", "*.bak"}, tree.t.root());
    RunResult nul = run_sweep({"-n0r", "*.bak"}, tree.t.root());
    std::string expected;
    std::istringstream in(lines.out);
    for (std::string line; std::getline(in, line);)
        expected += line.substr(7) + '\0';
    EXPECT_EQ(nul.out, expected);
}

// --- Exit statuses and messages ------------------------------------------------

// 0 when all went, 1 when something was passed over, the run refused or no
// answer could be read, 2 for a usage error; each failure said on standard
// error with its name quoted, as the user would paste it back.
TEST(ExitStatus, ZeroOneOrTwo)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err; // "<R>" for the tree's host path
    };
    for (const Case &c :
         {Case{"all done", {"-q", "*.bak"}, 0, ""},
          Case{"a name that cannot be carried",
               {"-q", "*.tmp"},
               1,
               "sweep: '<R>/it'\\''s a \xef\x81\x9c.tmp': name holds U+F05C, which path texts use for a "
               "backslash\n"},
          Case{"no directory to start in",
               {"-q", "nowhere/*.bak"},
               1,
               "sweep: 'nowhere/*.bak': cannot open its directory: No such file or directory\n"},
          Case{"no terminal to answer on",
               {"-r", "*.bak"},
               1,
               "sweep: terminal: no key can be read for the answer; use -q to run without asking\n"},
          Case{"unknown option", {"-Z", "*.bak", "-q"}, 2, "sweep: -Z: unknown option; try 'sweep --help'\n"},
          Case{"unknown option on the command line of switches",
               {"*.bak", "/q", "-N"},
               2,
               "sweep: -N: unknown option; try 'sweep --help'\n"}}) {
        SCOPED_TRACE(c.name);
        BakTree tree;
        tree.t.file("it's a \xef\x81\x9c.tmp");
        RunResult r = run_sweep(c.args, tree.t.root());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, with_root(c.err, tree.root));
        bool switches = c.args[1] == "/q";
        EXPECT_EQ(r.out, switches ? BANNER + "usage: sweep <pathname> [/r] [/q] \n" : "");
        EXPECT_EQ(tree.t.exists("a.bak"), c.status != 0 || c.args[1] != "*.bak");
    }
}

// Files that cannot be deleted are named in the messages quoted: spaces,
// quotes and controls alike; status 1, and the rest is swept.
TEST(ExitStatus, UndeletableFilesAreNamedQuoted)
{
    TempTree t;
    const Names names = {"a b.bak", "rob's.bak", "esc\x1b[2J.bak", "tab\t.bak"};
    for (const std::string &name : names)
        t.file("locked/" + name, "1");
    t.file("free.bak", "1");
    FileFlag lock(t.root() / "locked", FS_IMMUTABLE_FL);
    if (!lock.set())
        GTEST_SKIP() << "cannot make a directory immutable here";
    RunResult r = run_sweep({"-q", "*.bak"}, t.root());
    EXPECT_EQ(r.status, 1);
    std::string dir = fs::canonical(t.root()).string() + "/locked/";
    EXPECT_EQ(r.err, "sweep: '" + dir + "a b.bak': cannot delete: Operation not permitted\n" + "sweep: '" +
                         dir + "esc'$'\\x1b''[2J.bak': cannot delete: Operation not permitted\n" +
                         "sweep: '" + dir + "rob'\\''s.bak': cannot delete: Operation not permitted\n" +
                         "sweep: '" + dir + "tab'$'\\x09''.bak': cannot delete: Operation not permitted\n");
    EXPECT_FALSE(t.exists("free.bak"));
}

// --- Names that hold a backslash -----------------------------------------------

// A name that holds a backslash is swept by its real name when the pattern
// matches it, shown with the backslash doubled and listed by -0 as its raw
// bytes; one that does not match is passed over like any other name, no
// failure, and keeps its directory under -r.
TEST(BackslashNames, MatchingOrNot)
{
    TempTree t;
    for (const char *name : {"a\\b.bak", "x\\y/c.bak", "keep\\x2d.slice", "only/keep\\x2d.slice"})
        t.file(name, "1");
    const Names before = t.entries();
    std::string root = fs::canonical(t.root()).string();

    RunResult nul = run_sweep({"-n0r", "*.bak"}, t.root());
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(nul.out, nul_list({root + "/a\\b.bak", root + "/x\\y/c.bak", root + "/x\\y"}));
    RunResult dry = run_sweep({"-nr", "*.bak"}, t.root());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "delete " + root + "/a\\\\b.bak\ndelete " + root + "/x\\\\y/c.bak\nremove " + root +
                           "/x\\\\y\nWould delete 2 files, 2 bytes\nWould remove 1 directory\n");
    EXPECT_EQ(t.entries(), before);

    RunResult r = run_sweep({"-qvr", "*.bak"}, t.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "deleted " + root + "/a\\\\b.bak\ndeleted " + root + "/x\\\\y/c.bak\nremoved " + root +
                         "/x\\\\y\n");
    EXPECT_EQ(t.entries(), (Names{"keep\\x2d.slice", "only/", "only/keep\\x2d.slice"}));

    // Swept for what they are, with no failure either.
    r = run_sweep({"-q", "*.slice"}, t.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.entries(), (Names{"only/"}));
}

} // namespace
