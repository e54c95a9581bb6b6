// The built program on real directory trees: what it deletes and removes, in
// which order, what it shows for each, and what it leaves alone.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace
{

using Names = std::vector<std::string>;

// The path text the program writes for a host path: drive C and backslashes.
std::string dos_text(const fs::path &path)
{
    std::string text = "C:" + fs::canonical(path).string();
    for (char &c : text)
        if (c == '/')
            c = '\\';
    return text;
}

// The host path with "\" in place of "/", without the drive: a rooted argument.
std::string rooted_text(const fs::path &path)
{
    return dos_text(path).substr(2);
}

// True when the text holds one of the switches anywhere, as the program scans.
bool holds_switch(const std::string &text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '/' &&
            (text[i + 1] == 'r' || text[i + 1] == 'R' || text[i + 1] == 'q' || text[i + 1] == 'Q'))
            return true;
    return false;
}

std::string field(const std::string &text, std::size_t width)
{
    std::string cut = text.substr(0, width);
    cut.resize(width, ' ');
    return cut;
}

std::string deleted(const std::string &text)
{
    return "Deleted File " + field(text, 65) + "\r";
}

std::string removed(const std::string &text)
{
    return "Removed Directory " + field(text, 60) + "\r";
}

std::string totals(const std::string &files, const std::string &bytes)
{
    return "\n\nTotal number of deleted files " + files + ", Total of bytes deleted " + bytes + "\n";
}

std::string dirs_total(const std::string &dirs)
{
    return "Total Directories removed " + dirs + "\n";
}

// A run answered "y" on its terminal, standard output on a pipe.
struct Answered {
    int status = -1;
    std::string out;   // all of standard output
    std::string after; // what follows the echoed answer and its "\n\n"
};

// Runs sweep on a terminal, answers Y, and checks that standard error holds
// exactly expected_err.
Answered run_answered(const std::vector<std::string> &args, const fs::path &cwd,
                      const std::string &expected_err = "")
{
    Answered result;
    PtySession session(args, cwd, false);
    if (!session.wait_for_key_mode()) {
        ADD_FAILURE() << "no key was asked for; output so far: " << session.out;
        return result;
    }
    session.send("y\r");
    result.status = session.wait();
    result.out = session.out;
    EXPECT_EQ(session.err, expected_err);
    EXPECT_EQ(result.out.substr(0, BANNER.size()), BANNER);
    const std::string answer = "[Y/N] Y\n\n";
    std::size_t at = result.out.find(answer);
    if (at == std::string::npos)
        ADD_FAILURE() << "no confirmed answer in: " << result.out;
    else
        result.after = result.out.substr(at + answer.size());
    return result;
}

// The run's progress lines and totals, one to a line, for a readable failure.
std::string readable(const std::string &text)
{
    std::string shown;
    for (char c : text)
        shown += c == '\r' ? std::string("\\r\n") : std::string(1, c);
    return shown;
}

#define EXPECT_SAME_OUTPUT(expected, actual) EXPECT_EQ(readable(expected), readable(actual))

std::string sized(std::size_t bytes)
{
    return std::string(bytes, 'x');
}

// --- Order and progress lines -------------------------------------------

// Within a directory its matching files go first in byte order of their names
// (upper case before lower case), then each subdirectory in byte order, swept
// to its bottom before the next one is entered.
TEST(TreeOrder, FilesFirstThenSubdirectoriesDepthFirstInByteOrder)
{
    TempTree t;
    for (const char *name :
         {"b.bak", "a.bak", "B.bak", "zz.bak", "keep.txt", "adir/m.bak", "adir/k.bak", "adir/inner/n.bak",
          "adir/inner/keep.txt", "adir/z.bak", "bdir/o.bak", "Cdir/p.bak", "Cdir/deeper/q.bak"})
        t.file(name);
    std::string r = dos_text(t.root());

    Answered run = run_answered({"*.bak"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(
        deleted(r + "\\B.bak") + deleted(r + "\\a.bak") + deleted(r + "\\b.bak") + deleted(r + "\\zz.bak") +
            deleted(r + "\\Cdir\\p.bak") + deleted(r + "\\Cdir\\deeper\\q.bak") +
            deleted(r + "\\adir\\k.bak") + deleted(r + "\\adir\\m.bak") + deleted(r + "\\adir\\z.bak") +
            deleted(r + "\\adir\\inner\\n.bak") + deleted(r + "\\bdir\\o.bak") + totals("11", "0"),
        run.after);
    EXPECT_EQ(t.entries(), (Names{"Cdir/", "Cdir/deeper/", "adir/", "adir/inner/", "adir/inner/keep.txt",
                                  "bdir/", "keep.txt"}));
}

// A progress line is always 78 columns and a "\r": longer path texts show only
// their beginning.
TEST(TreeOrder, LongPathTextsAreCutToTheLineWidth)
{
    TempTree t;
    const std::string long_name(70, 'd');
    t.file(long_name + "/f.bak", "abc");
    std::string r = dos_text(t.root());

    Answered run = run_answered({"*.bak", "/r"}, t.root());

    EXPECT_EQ(run.status, 0);
    std::string file_line = "Deleted File " + (r + "\\" + long_name + "\\f.bak").substr(0, 65) + "\r";
    std::string dir_line = "Removed Directory " + (r + "\\" + long_name).substr(0, 60) + "\r";
    ASSERT_EQ(file_line.size(), 79u);
    ASSERT_EQ(dir_line.size(), 79u);
    // The starting directory is the temporary root itself, removed last.
    EXPECT_SAME_OUTPUT(file_line + dir_line + removed(r) + totals("1", "3") + dirs_total("2"), run.after);
    EXPECT_FALSE(fs::exists(t.root()));
}

// --- What matches --------------------------------------------------------

// Names beginning with "." are files like others; a directory whose name
// matches is not deleted but swept like any other.
TEST(TreeMatching, HiddenFilesGoAndMatchingDirectoriesAreEntered)
{
    TempTree t;
    t.file(".bak", "12");
    t.file(".x.bak", "1");
    t.file(".hid/f.bak", "1234");
    t.file(".hid/.g.bak");
    t.file("d.bak/e.bak", "1");
    t.file("d.bak/keep.txt");
    t.dir("empty.bak");
    std::string r = dos_text(t.root());

    Answered run = run_answered({"*.bak"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(deleted(r + "\\.bak") + deleted(r + "\\.x.bak") + deleted(r + "\\.hid\\.g.bak") +
                           deleted(r + "\\.hid\\f.bak") + deleted(r + "\\d.bak\\e.bak") + totals("5", "8"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{".hid/", "d.bak/", "d.bak/keep.txt", "empty.bak/"}));
}

// A name holding a backslash is swept by its real name, file or directory:
// never the path its backslash would spell ("a" and "b.bak" in it).
TEST(TreeMatching, NameHoldingABackslashIsSweptByItsRealName)
{
    TempTree t;
    t.file("a\\b.bak");
    t.file("x\\y/z.bak");
    t.file("c.bak");
    t.file("a/b.bak", "keep");
    t.file("a/b.txt");

    RunResult run = run_sweep({"a\\*.bak", "/q"}, t.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(t.entries(), (Names{"a/", "a/b.txt", "a\\b.bak", "c.bak", "x\\y/", "x\\y/z.bak"}));

    run = run_sweep({"*.bak", "/q", "/r"}, t.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(t.entries(), (Names{"a/", "a/b.txt"}));
}

// --- Removing emptied directories ------------------------------------------

// Each emptied directory goes right after its own sweep, the deepest first;
// every sibling after a removed one is still visited; the starting directory
// goes last, named as it is on disk.
TEST(TreeRemoveDirs, EmptiedDirectoriesGoBottomUpThenTheStartingOne)
{
    TempTree t;
    t.file("work/s/a.bak", "1");
    t.file("work/s/t/b.bak", "22");
    t.dir("work/s/t/u");
    t.dir("work/e1");
    t.dir("work/e2/inner");
    t.dir("work/e3");
    t.file("other/c.bak");
    std::string r = dos_text(t.root());
    std::string w = r + "\\work";

    Answered run = run_answered({"work\\*.bak", "/r"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(removed(w + "\\e1") + removed(w + "\\e2\\inner") + removed(w + "\\e2") +
                           removed(w + "\\e3") + deleted(w + "\\s\\a.bak") + deleted(w + "\\s\\t\\b.bak") +
                           removed(w + "\\s\\t\\u") + removed(w + "\\s\\t") + removed(w + "\\s") +
                           removed(w) + totals("2", "3") + dirs_total("8"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{"other/", "other/c.bak"}));
}

// A directory that still holds a file that did not match is kept, and so is
// every directory above it; its emptied siblings still go.
TEST(TreeRemoveDirs, DirectoryWithAnUnmatchedFileIsKeptWithItsParents)
{
    TempTree t;
    t.file("work/s/a.bak", "1");
    t.file("work/s/t/keep.txt");
    t.dir("work/w");
    std::string w = dos_text(t.root()) + "\\work";

    Answered run = run_answered({"work\\*.bak", "/r"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(deleted(w + "\\s\\a.bak") + removed(w + "\\w") + totals("1", "1") + dirs_total("1"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{"work/", "work/s/", "work/s/t/", "work/s/t/keep.txt"}));
}

// A matching file the system refuses to delete is neither shown nor counted,
// keeps its directories, and makes the status 1.
TEST(TreeRemoveDirs, UndeletableFileIsNotCountedAndKeepsItsDirectories)
{
    TempTree t;
    t.file("work/s/locked.bak", "123456");
    t.file("work/s/x.bak", "1234");
    t.dir("work/e");
    FileFlag locked(t.root() / "work/s/locked.bak", FS_IMMUTABLE_FL);
    if (!locked.set())
        GTEST_SKIP() << "cannot make a file immutable on this file system (needs root and ext4-like flags)";
    std::string w = dos_text(t.root()) + "\\work";

    // The run says which file it could not delete, by its host path.
    Answered run = run_answered({"work\\*.bak", "/r"}, t.root(),
                                "sweep: " + (t.root() / "work/s/locked.bak").string() +
                                    ": cannot delete: Operation not permitted\n");

    EXPECT_EQ(run.status, 1);
    EXPECT_SAME_OUTPUT(removed(w + "\\e") + deleted(w + "\\s\\x.bak") + totals("1", "4") + dirs_total("1"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{"work/", "work/s/", "work/s/locked.bak"}));
}

TEST(TreeRemoveDirs, UndeletableFileInTheStartingDirectoryKeepsIt)
{
    TempTree t;
    t.file("work/locked.bak", "1");
    t.dir("work/e");
    FileFlag locked(t.root() / "work/locked.bak", FS_IMMUTABLE_FL);
    if (!locked.set())
        GTEST_SKIP() << "cannot make a file immutable on this file system (needs root and ext4-like flags)";

    RunResult run = run_sweep({"work\\*.bak", "/r", "/q"}, t.root());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(t.entries(), (Names{"work/", "work/locked.bak"}));
}

// --- Links -----------------------------------------------------------------

// A link is a file: one whose name matches is deleted itself (its size is the
// link's own), its target is never touched, a dangling one goes too, and a
// link to a directory is never entered, with or without "/r".
TEST(TreeLinks, LinksAreDeletedAsThemselvesAndNeverEntered)
{
    TempTree outside;
    outside.file("a.bak", "12345");
    outside.file("in/b.bak", "1");
    TempTree t;
    t.file("work/real.bak", "123");
    fs::create_directory_symlink(outside.root(), t.root() / "work/door");
    fs::create_directory_symlink(outside.root() / "in", t.root() / "work/dl.bak");
    fs::create_symlink(outside.root() / "a.bak", t.root() / "work/fl.bak");
    fs::create_symlink(t.root() / "nothing-here", t.root() / "work/gone.bak");
    std::size_t link_bytes = (outside.root() / "in").string().size() +
                             (outside.root() / "a.bak").string().size() +
                             (t.root() / "nothing-here").string().size();
    std::string w = dos_text(t.root() / "work");

    Answered run = run_answered({"*.bak", "/r"}, t.root() / "work");

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(deleted(w + "\\dl.bak") + deleted(w + "\\fl.bak") + deleted(w + "\\gone.bak") +
                           deleted(w + "\\real.bak") + totals("4", std::to_string(link_bytes + 3)) +
                           dirs_total("0"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{"work/", "work/door"}));
    EXPECT_EQ(outside.entries(), (Names{"a.bak", "in/", "in/b.bak"}));
}

// Everything, "*.*", below a directory holding a link: only the link goes.
TEST(TreeLinks, EverythingBelowMeansTheLinkNotWhatItPointsAt)
{
    TempTree outside;
    outside.file("a.txt");
    outside.file("in/b.txt");
    TempTree t;
    t.file("work/sub/c.txt");
    fs::create_directory_symlink(outside.root(), t.root() / "work/sub/door");

    RunResult run = run_sweep({"work", "/q", "/r"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(t.entries(), Names{});
    EXPECT_EQ(outside.entries(), (Names{"a.txt", "in/", "in/b.txt"}));
}

// A starting point the user names through a link is honoured; "/r" then
// removes the directory that was swept, once it is empty, and never the link.
TEST(TreeLinks, StartingPointNamedThroughALinkIsSwept)
{
    TempTree t;
    t.file("real/a.bak");
    t.file("real/sub/b.bak");
    fs::create_directory_symlink(t.root() / "real", t.root() / "lnk");

    RunResult run = run_sweep({"lnk\\*.bak", "/q", "/r"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(t.entries(), (Names{"lnk"}));
}

// --- Letter case -------------------------------------------------------------

class TreeCase : public testing::TestWithParam<const char *>
{
};

TEST_P(TreeCase, PatternMatchesEveryLetterCase)
{
    TempTree t;
    for (const char *name : {"x.bak", "X.BAK", "x.Bak", "sub/Z.bAk", "y.bat", "x.bakk", "sub/x.ba"})
        t.file(name);

    RunResult run = run_sweep({GetParam(), "/q"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(t.entries(), (Names{"sub/", "sub/x.ba", "x.bakk", "y.bat"}));
}

INSTANTIATE_TEST_SUITE_P(Patterns, TreeCase, testing::Values("*.BAK", "*.bak", "*.Bak"));

// The directories of the argument are found whatever case they are typed in;
// the program names them as they are on disk.
TEST(TreeCaseOfPath, DirectoryTypedInAnotherCaseIsFound)
{
    TempTree t;
    t.file("sub/a.bak", "1");
    t.file("sub/Deep/b.bak", "1");
    t.file("sub/keep.txt");
    std::string r = dos_text(t.root());

    Answered run = run_answered({"Sub\\*.bak"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(deleted(r + "\\sub\\a.bak") + deleted(r + "\\sub\\Deep\\b.bak") + totals("2", "2"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{"sub/", "sub/Deep/", "sub/keep.txt"}));
}

struct PathCase {
    const char *name;
    const char *cwd; // below the root
    std::string arg; // "<ROOT>" stands for the root's own name
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

class TreeCaseOfPathForms : public testing::TestWithParam<PathCase>
{
};

TEST_P(TreeCaseOfPathForms, FindsTheDirectory)
{
    TempTree t;
    t.file("sub/a.bak");
    t.file("sub/x/b.bak");
    t.dir("other");
    std::string arg = GetParam().arg;
    std::string root_name = t.root().filename().string();
    for (std::size_t at; (at = arg.find("<ROOT>")) != std::string::npos;)
        arg.replace(at, 6, root_name);

    RunResult run = run_sweep({arg, "/q"}, t.root() / GetParam().cwd);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(t.entries(), (Names{"other/", "sub/", "sub/x/"}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TreeCaseOfPathForms,
    testing::Values(PathCase{"UpperSlash", ".", "SUB/*.bak"}, PathCase{"MixedBackslash", ".", "sUb\\*.BAK"},
                    PathCase{"DirectoryAlone", ".", "SUB"},
                    PathCase{"RootTypedUpperFromOutside", "other", "..\\..\\<ROOT>\\SUB\\*.bak"}),
    [](const testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// Only the last component is a pattern: "*" and "?" in a directory of the
// argument name that directory literally, never its look-alikes.
TEST(TreeCaseOfPath, WildcardsBeforeTheLastComponentAreLiteral)
{
    TempTree t;
    for (const char *name : {"a*/f.bak", "a?/h.bak", "ab/g.bak", "abc/i.bak"})
        t.file(name);

    RunResult star = run_sweep({"a*\\*.bak", "/q"}, t.root());
    EXPECT_EQ(star.status, 0);
    EXPECT_EQ(t.entries(), (Names{"a*/", "a?/", "a?/h.bak", "ab/", "ab/g.bak", "abc/", "abc/i.bak"}));

    RunResult mark = run_sweep({"a?\\*.bak", "/q"}, t.root());
    EXPECT_EQ(mark.status, 0);
    EXPECT_EQ(t.entries(), (Names{"a*/", "a?/", "ab/", "ab/g.bak", "abc/", "abc/i.bak"}));

    // "x*" names no directory: nothing to open, which the run says.
    RunResult none = run_sweep({"x*\\*.bak", "/q"}, t.root());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "sweep: 'x*\\*.bak': cannot open its directory: No such file or directory\n");
    EXPECT_EQ(t.entries(), (Names{"a*/", "a?/", "ab/", "ab/g.bak", "abc/", "abc/i.bak"}));
}

// Two directories whose names differ only in case: a name equal to neither
// exactly, as typed or upper-cased, names no directory at all, and nothing is
// deleted; a name typed as one of them names that one only.
TEST(TreeCaseOfPath, AmbiguousDirectoryDoesNotExist)
{
    TempTree t;
    t.file("sub/a.bak");
    t.file("Sub/b.bak");

    RunResult run = run_sweep({"sUb\\*.bak", "/q", "/r"}, t.root());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(run.err, "sweep: 'sUb\\*.bak': cannot open its directory: No such file or directory\n");
    EXPECT_EQ(t.entries(), (Names{"Sub/", "Sub/b.bak", "sub/", "sub/a.bak"}));
}

TEST(TreeCaseOfPath, ExactUpperCaseNameIsTakenOverItsCaseTwin)
{
    TempTree t;
    t.file("sub/a.bak");
    t.file("SUB/b.bak");

    RunResult run = run_sweep({"Sub\\*.bak", "/q"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(t.entries(), (Names{"SUB/", "sub/", "sub/a.bak"}));
}

// The spelling typed is looked up first: with two directories that differ
// only in case, the one typed is swept, whichever of them is in capitals.
TEST(TreeCaseOfPath, SpellingTypedIsTakenOverItsUpperCaseTwin)
{
    TempTree t;
    t.file("build/main.o");
    t.file("BUILD/main.o");
    t.file("src/i.o");
    t.file("SRC/i.o");

    RunResult run = run_sweep({"build", "/q"}, t.root());
    EXPECT_EQ(run.status, 0) << run.err;
    run = run_sweep({"src/*.o", "/q"}, t.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(t.entries(), (Names{"BUILD/", "BUILD/main.o", "SRC/", "SRC/i.o", "build/", "src/"}));
}

// Met during the sweep, names that differ only in case are distinct entries,
// and each file goes by its own name.
TEST(TreeCaseOfPath, CaseTwinsInsideTheTreeAreBothSwept)
{
    TempTree t;
    t.file("sub/a.bak", "1");
    t.file("Sub/a.bak", "22");
    t.file("Sub/A.BAK", "333");
    std::string r = dos_text(t.root());

    Answered run = run_answered({"*.BAK"}, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(deleted(r + "\\Sub\\A.BAK") + deleted(r + "\\Sub\\a.bak") +
                           deleted(r + "\\sub\\a.bak") + totals("3", "6"),
                       run.after);
    EXPECT_EQ(t.entries(), (Names{"Sub/", "sub/"}));
}

// --- Quiet runs and the usage line ---------------------------------------------

struct QuietCase {
    const char *name;
    std::vector<std::string> args;
    Names remaining;
};

void PrintTo(const QuietCase &c, std::ostream *os)
{
    *os << c.name;
}

class TreeQuiet : public testing::TestWithParam<QuietCase>
{
};

// A quiet run prints the banner and nothing more, needs no terminal, and
// does all the same.
TEST_P(TreeQuiet, PrintsOnlyTheBanner)
{
    TempTree t;
    t.file("work/a.bak", "1");
    t.file("work/s/b.bak", "1");
    t.dir("work/e");
    t.file("keep.bak");

    RunResult run = run_sweep(GetParam().args, t.root());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(t.entries(), GetParam().remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TreeQuiet,
    testing::Values(
        QuietCase{"QuietFirst", {"/q", "work\\*.bak"}, {"keep.bak", "work/", "work/e/", "work/s/"}},
        QuietCase{"QuietUpper", {"work\\*.bak", "/Q"}, {"keep.bak", "work/", "work/e/", "work/s/"}},
        QuietCase{"QuietRemoving", {"work\\*.bak", "/q", "/r"}, {"keep.bak"}},
        QuietCase{"BothInOne", {"/r/q", "work\\*.bak"}, {"keep.bak"}},
        QuietCase{"BothInOneAfter", {"work\\*.bak", "/R/Q"}, {"keep.bak"}}),
    [](const testing::TestParamInfo<QuietCase> &info) { return info.param.name; });

struct UsageCase {
    std::vector<std::string> args;
    std::string err; // the line on standard error
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << testing::PrintToString(c.args);
}

class TreeUsage : public testing::TestWithParam<UsageCase>
{
};

const std::string USAGE_LINE = "usage: sweep <pathname> [/r] [/q] \n";

std::string usage_error(const std::string &what)
{
    return "sweep: " + what + "; try 'sweep --help'\n";
}

// Without exactly one path argument the run prints the usage line, says what
// is wrong on standard error, ends with status 2 (a usage error), and the
// current directory, full of files, keeps every one.
TEST_P(TreeUsage, PrintsTheUsageLineAndDeletesNothing)
{
    TempTree t;
    t.file("a.bak");
    t.file("keep.txt");
    t.file("sub/b.bak");
    t.file("reports/c.bak");
    Names before = t.entries();

    RunResult run = run_sweep(GetParam().args, t.root());

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, BANNER + USAGE_LINE);
    EXPECT_EQ(run.err, GetParam().err);
    EXPECT_EQ(t.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, TreeUsage,
    testing::Values(UsageCase{{}, usage_error("no path argument")},
                    UsageCase{{"/r"}, usage_error("no path argument")},
                    UsageCase{{"/Q"}, usage_error("no path argument")},
                    UsageCase{{"/r", "/q"}, usage_error("no path argument")},
                    UsageCase{{"A", "B"}, usage_error("B: a second path argument")},
                    UsageCase{{"*.bak", "keep.txt"}, usage_error("keep.txt: a second path argument")},
                    UsageCase{{"*.bak", "/r", "/q", "x"}, usage_error("x: a second path argument")},
                    UsageCase{{"--dry-run"}, usage_error("no path argument")},
                    UsageCase{{""}, usage_error("empty path argument")},
                    UsageCase{{"", "/q"}, usage_error("empty path argument")},
                    UsageCase{{"/r", "", "/q"}, usage_error("empty path argument")}));

// An empty argument with a terminal attached asks nothing either.
TEST(TreeUsageOnTerminal, EmptyArgumentAsksNothing)
{
    TempTree t;
    t.file("a.bak");
    PtySession session({"", "/r"}, t.root(), false);

    EXPECT_EQ(session.wait(5000), 2);
    EXPECT_EQ(session.out, BANNER + USAGE_LINE);
    EXPECT_TRUE(t.exists("a.bak"));
}

// --- Path forms ------------------------------------------------------------------

struct FormCase {
    const char *name;
    const char *cwd;               // below the root
    std::vector<std::string> args; // "<C>" stands for the root as "C:\...", "<R>" as "\...",
                                   // "<P>" as the host's "/..."
    Names remaining;
    int status = 0; // 1: the start cannot be opened, and the run says so
    const char *reason = "";
};

void PrintTo(const FormCase &c, std::ostream *os)
{
    *os << c.name;
}

class TreeForms : public testing::TestWithParam<FormCase>
{
};

const Names kept_txt = {"other/",         "other/d.bak",      "work/", "work/keep.txt", "work/sub/",
                        "work/sub/c.txt", "work/sub/keep.txt"};
const Names untouched = {"other/",    "other/d.bak",    "work/",          "work/a.bak",       "work/keep.txt",
                         "work/sub/", "work/sub/b.bak", "work/sub/c.txt", "work/sub/keep.txt"};

TEST_P(TreeForms, SweepsWhatTheArgumentNames)
{
    TempTree t;
    for (const char *name : {"work/a.bak", "work/keep.txt", "work/sub/b.bak", "work/sub/c.txt",
                             "work/sub/keep.txt", "other/d.bak"})
        t.file(name);
    std::vector<std::string> args = GetParam().args;
    for (std::string &arg : args) {
        for (const auto &[mark, text] : {std::pair<std::string, std::string>{"<C>", dos_text(t.root())},
                                         {"<R>", rooted_text(t.root())},
                                         {"<P>", fs::canonical(t.root()).string()}})
            for (std::size_t at; (at = arg.find(mark)) != std::string::npos;)
                arg.replace(at, mark.size(), text);
    }
    if (holds_switch(args[0]))
        GTEST_SKIP() << "the temporary folder's path " << args[0] << " holds a switch";

    RunResult run = run_sweep(args, t.root() / GetParam().cwd);

    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(t.entries(), GetParam().remaining);
    if (GetParam().status == 0)
        EXPECT_EQ(run.err, "");
    else
        EXPECT_EQ(run.err,
                  "sweep: " + quoted_name(args[0]) + ": cannot open its directory: " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, TreeForms,
    testing::Values(
        FormCase{"Directory", ".", {"work", "/q"}, {"other/", "other/d.bak", "work/", "work/sub/"}},
        FormCase{
            "DirectoryWithSeparator", ".", {"work\\", "/q"}, {"other/", "other/d.bak", "work/", "work/sub/"}},
        FormCase{"DirectoryRemoved", ".", {"work", "/q", "/r"}, {"other/", "other/d.bak"}},
        FormCase{"Relative", ".", {"work\\*.bak", "/q"}, kept_txt},
        FormCase{"RelativeSlash", ".", {"work/*.bak", "/q"}, kept_txt},
        FormCase{"InCurrentDirectory", "work", {"*.bak", "/q"}, kept_txt},
        FormCase{"Parent", "work/sub", {"..\\*.bak", "/q"}, kept_txt},
        FormCase{"DriveRelative", ".", {"C:work\\*.bak", "/q"}, kept_txt},
        FormCase{"RootedBackslash", "other", {"<R>\\work\\*.bak", "/q"}, kept_txt},
        FormCase{"RootedSlash", "other", {"<P>/work/*.bak", "/q"}, kept_txt},
        FormCase{"FullBackslash", "other", {"<C>\\work\\*.bak", "/q"}, kept_txt},
        FormCase{"FullSlashLowerDrive", "other", {"c:<P>/work/*.bak", "/q"}, kept_txt},
        FormCase{"SingleFileName",
                 ".",
                 {"work\\keep.txt", "/q"},
                 {"other/", "other/d.bak", "work/", "work/a.bak", "work/sub/", "work/sub/b.bak",
                  "work/sub/c.txt"}},
        FormCase{
            "MissingDirectory", ".", {"nowhere\\*.bak", "/q"}, untouched, 1, "No such file or directory"},
        FormCase{"FileAsDirectory", ".", {"work\\keep.txt\\*.bak", "/q"}, untouched, 1, "Not a directory"},
        FormCase{"OtherDrive", ".", {"D:\\work\\*.bak", "/q"}, untouched, 1, "No such device"},
        FormCase{"OtherDriveRelative", "work", {"D:*.bak", "/q"}, untouched, 1, "No such device"}),
    [](const testing::TestParamInfo<FormCase> &info) { return info.param.name; });

// --- Totals ------------------------------------------------------------------------

// The bytes are the files' own listed sizes summed, grouped by thousands; a
// sparse file counts its full length, and totals pass 32 bits unharmed.
TEST(TreeTotals, BytesAreTheListedSizesSummed)
{
    TempTree t;
    t.file("a.bak", sized(1500));
    t.file("b.bak", sized(250));
    t.file("c.bak");
    t.file("sub/d.bak", sized(1234));
    t.file("sub/keep.txt", sized(7777));

    Answered run = run_answered({"*.bak"}, t.root());

    EXPECT_EQ(run.status, 0);
    ASSERT_NE(run.after.rfind("\r"), std::string::npos);
    EXPECT_EQ(run.after.substr(run.after.rfind('\r') + 1), totals("4", "2,984"));
}

TEST(TreeTotals, SparseFilesCountTheirLengthBeyondThirtyTwoBits)
{
    TempTree t;
    fs::resize_file(t.file("big.bak"), 5'000'000'000ull);
    fs::resize_file(t.file("sub/mid.bak"), 1'234'567);

    Answered run = run_answered({"*.bak", "/r"}, t.root());

    EXPECT_EQ(run.status, 0);
    ASSERT_NE(run.after.rfind("\r"), std::string::npos);
    EXPECT_EQ(run.after.substr(run.after.rfind('\r') + 1), totals("2", "5,001,234,567") + dirs_total("2"));
}

TEST(TreeTotals, NothingMatchedShowsZeros)
{
    TempTree t;
    t.file("keep.txt", "abc");
    t.file("sub/keep.txt");

    Answered plain = run_answered({"*.bak"}, t.root());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.after, totals("0", "0"));

    Answered removing = run_answered({"*.bak", "/r"}, t.root());
    EXPECT_EQ(removing.status, 0);
    EXPECT_EQ(removing.after, totals("0", "0") + dirs_total("0"));
    EXPECT_EQ(t.entries(), (Names{"keep.txt", "sub/", "sub/keep.txt"}));
}

} // namespace
