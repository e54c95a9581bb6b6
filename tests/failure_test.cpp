// Every failure speaks: what the run could not examine, delete, list, enter
// or remove is said on standard error by its host path, and the status is 1.
// What is only gone already, or a directory that still holds entries under
// /r, is no failure. Permissions are real ones, for a run made as an
// ordinary user (nobody).
#include "support.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const uid_t NOBODY = 65534;

// Hands the tree to nobody, so that a run as nobody may change it except
// where a test takes the right away again.
void give_to_nobody(const TempTree &tree)
{
    tree.give_to(NOBODY, NOBODY);
}

RunResult run_as_nobody(const std::vector<std::string> &args, const fs::path &cwd)
{
    ExecOptions options;
    options.as_nobody = true;
    return run_sweep(args, cwd, options);
}

// The lines of a text, sorted, for messages whose order is not the point.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

class AsNobody : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (std::string why = why_nobody_cannot_run(); !why.empty())
            GTEST_SKIP() << why;
    }
};

// A directory that can be listed but not searched (r--): its entries are
// seen, but none can be deleted, examined or entered. Each is said, and the
// run does not end as a success with totals of nothing.
TEST_F(AsNobody, ListedButNotSearchableDirectoryIsPassedOverAloud)
{
    TempTree tree;
    tree.file("start/shut/a.bak", "1");
    tree.file("start/shut/b.bak", "1");
    tree.file("start/shut/keep.txt", "1");
    tree.file("start/shut/inner/c.bak", "1");
    tree.file("start/open.bak", "1");
    give_to_nobody(tree);
    fs::path shut = tree.root() / "start/shut";
    fs::permissions(shut, fs::perms::owner_read);
    RunResult r = run_as_nobody({"START\\*.BAK", "/q"}, tree.root());
    fs::permissions(shut, fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_FALSE(tree.exists("start/open.bak"));
    for (const char *kept : {"start/shut/a.bak", "start/shut/b.bak", "start/shut/inner/c.bak"})
        EXPECT_TRUE(tree.exists(kept)) << kept;
    const std::string s = shut.string();
    EXPECT_EQ(lines(r.err), (std::vector<std::string>{
                                "sweep: " + s + "/a.bak: cannot delete: Permission denied",
                                "sweep: " + s + "/b.bak: cannot delete: Permission denied",
                                "sweep: " + s + "/inner: cannot enter: Permission denied",
                            }));
}

// With the totals to print, the sizes are examined first: there it is the
// examining that fails.
TEST_F(AsNobody, ListedButNotSearchableDirectoryOnATerminal)
{
    TempTree tree;
    tree.file("start/shut/a.bak", "1");
    give_to_nobody(tree);
    fs::path shut = tree.root() / "start/shut";
    fs::permissions(shut, fs::perms::owner_read);
    ExecOptions options;
    options.as_nobody = true;
    PtySession session({"START\\*.BAK"}, tree.root(), false, "", options);
    ASSERT_TRUE(session.wait_for_key_mode());
    session.send("y\r");
    int status = session.wait();
    fs::permissions(shut, fs::perms::owner_all);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(tree.exists("start/shut/a.bak"));
    EXPECT_EQ(session.err, "sweep: " + shut.string() + "/a.bak: cannot examine: Permission denied\n");
    EXPECT_NE(session.out.find("Total number of deleted files 0, Total of bytes deleted 0\n"),
              std::string::npos);
}

// The start is reached through directories that may be searched but not
// read, as home folders often are: only the start itself must be readable.
TEST_F(AsNobody, StartBehindSearchOnlyDirectories)
{
    TempTree tree;
    tree.file("home/rob/notes/x.bak", "1");
    tree.file("home/rob/notes/old/y.bak", "1");
    tree.file("home/rob/notes/keep.txt", "1");
    give_to_nobody(tree);
    for (const char *dir : {"home", "home/rob"}) {
        ASSERT_EQ(lchown((tree.root() / dir).c_str(), 0, 0), 0);
        fs::permissions(tree.root() / dir,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // Named from the root, and relative to a current directory inside.
    std::string rooted;
    for (char c : (tree.root() / "home/rob/notes").string())
        rooted += c == '/' ? '\\' : c;
    RunResult r = run_as_nobody({rooted + "\\*.BAK", "/q"}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(tree.exists("home/rob/notes/x.bak"));
    EXPECT_FALSE(tree.exists("home/rob/notes/old/y.bak"));
    EXPECT_TRUE(tree.exists("home/rob/notes/keep.txt"));
    tree.file("home/rob/notes/z.bak", "1");
    ASSERT_EQ(lchown((tree.root() / "home/rob/notes/z.bak").c_str(), NOBODY, NOBODY), 0);
    r = run_as_nobody({"*.BAK", "/q", "/r"}, tree.root() / "home/rob/notes");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(tree.exists("home/rob/notes/z.bak"));
    EXPECT_FALSE(tree.exists("home/rob/notes/old"));
}

// Under /r, directories that still hold something are no failure, whatever
// keeps them: here root's, which nobody may not remove at all, and the
// start, whose parent nobody may not write. The system refuses each of them
// for want of the right before it looks at what they hold.
TEST_F(AsNobody, DirectoriesThatHoldEntriesAreNoFailureWhateverTheError)
{
    TempTree tree;
    tree.file("home/notes/a.bak", "1");
    tree.file("home/notes/keep.txt", "1");
    tree.file("home/notes/roots/keep.txt", "1");
    tree.file("home/notes/roots/inner/keep.txt", "1");
    tree.file("home/notes/roots/inner/b.bak", "1");
    give_to_nobody(tree);
    for (const char *root_owned : {"home", "home/notes/roots", "home/notes/roots/keep.txt",
                                   "home/notes/roots/inner", "home/notes/roots/inner/keep.txt"})
        ASSERT_EQ(lchown((tree.root() / root_owned).c_str(), 0, 0), 0);
    fs::permissions(tree.root() / "home/notes/roots/inner", fs::perms::all);
    RunResult r = run_as_nobody({"*.BAK", "/q", "/r"}, tree.root() / "home/notes");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(tree.exists("home/notes/a.bak"));
    EXPECT_FALSE(tree.exists("home/notes/roots/inner/b.bak"));
    EXPECT_TRUE(tree.exists("home/notes/roots/inner/keep.txt"));
}

// Under /r, an empty directory that cannot be removed for want of the right
// is a failure; one that still holds files is not.
TEST_F(AsNobody, EmptyDirectoryThatCannotBeRemovedIsAFailure)
{
    TempTree tree;
    tree.dir("start/locked/empty");
    tree.file("start/full/keep.txt", "1");
    tree.dir("start/gone");
    give_to_nobody(tree);
    ASSERT_EQ(lchown((tree.root() / "start/locked").c_str(), 0, 0), 0);
    RunResult r = run_as_nobody({"START\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sweep: " + (tree.root() / "start/locked/empty").string() +
                         ": cannot remove: Permission denied\n");
    EXPECT_FALSE(tree.exists("start/gone"));
    EXPECT_TRUE(tree.exists("start/locked/empty"));
    EXPECT_TRUE(tree.exists("start/full/keep.txt"));
}

// A read-only file system (here: everything outside the test's trees, as the
// runs are confined) refuses the removal of an empty directory; the start,
// which still holds that directory, is no failure of its own.
TEST(Failures, EmptyDirectoryOnAReadOnlyFileSystem)
{
    TempTree tree;
    std::string tmpl = (fs::temp_directory_path() / "sweep-readonly-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path outside = fs::canonical(tmpl);
    fs::create_directories(outside / "start/empty");
    std::string rooted;
    for (char c : (outside / "start").string())
        rooted += c == '/' ? '\\' : c;
    RunResult r = run_sweep({rooted + "\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "sweep: " + (outside / "start/empty").string() + ": cannot remove: Read-only file system\n");
    EXPECT_TRUE(fs::exists(outside / "start/empty"));
    fs::remove_all(outside);
}

// A path text carries a backslash in a name as U+F05C, so a name that holds
// U+F05C itself cannot be carried: a file the pattern matches is left alone
// and said, and so is a directory, which the sweep would have entered; a
// file the pattern does not match is passed over as any such name is.
// Either way its directory stays under /r.
TEST(Failures, NamesThatCannotBeCarriedAreSaid)
{
    TempTree tree;
    tree.file("start/a\xef\x81\x9c"
              "b.bak",
              "1");
    tree.file("start/keep\xef\x81\x9c.txt", "1");
    tree.file("start/d\xef\x81\x9c/x.txt", "1");
    tree.file("start/c.bak", "1");
    tree.file("start/only/keep\xef\x81\x9c.txt", "1");
    RunResult r = run_sweep({"START\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 1);
    std::string start = (tree.root() / "start").string();
    EXPECT_EQ(r.err, "sweep: " + start +
                         "/a\xef\x81\x9c"
                         "b.bak: name holds U+F05C, which path texts use for a backslash\n"
                         "sweep: " +
                         start + "/d\xef\x81\x9c: name holds U+F05C, which path texts use for a backslash\n");
    EXPECT_FALSE(tree.exists("start/c.bak"));
    EXPECT_TRUE(tree.exists("start/a\xef\x81\x9c"
                            "b.bak"));
    EXPECT_TRUE(tree.exists("start/only/keep\xef\x81\x9c.txt"));
}

// Names in messages keep to one line and can be pasted back into a shell:
// quoted, control bytes written as $'\xHH' pieces.
TEST(Failures, ControlBytesInAMessageAreEscaped)
{
    TempTree tree;
    tree.file("start/a\nb\x1b[2J\xef\x81\x9c.bak", "1");
    RunResult r = run_sweep({"START\\*.BAK", "/q"}, tree.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "sweep: '" + (tree.root() / "start").string() +
                  "/a'$'\\x0a''b'$'\\x1b''[2J\xef\x81\x9c.bak': name holds U+F05C, which path texts use "
                  "for a backslash\n");
}

// A refusal names the argument and spells the path to write instead: both
// are shown escaped, as every name is.
TEST(Failures, ControlBytesInARefusalAreEscaped)
{
    TempTree tree;
    RunResult r = run_sweep({"q\x1b]0;HACKED\a/qx\xc2\x9b"}, tree.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(first_terminal_control(r.err, "\n"), "") << ::testing::PrintToString(r.err);
    std::size_t first = r.err.find("'q'$'\\x1b'']0;HACKED'$'\\x07''/qx'$'\\xc2\\x9b'");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'q'$'\\x1b'']0;HACKED'$'\\x07''\\qx'$'\\xc2\\x9b'", first + 1), std::string::npos)
        << "the spelling to write instead: " << r.err;
}

// Standard output that cannot be written is a failure, said on standard
// error; the sweep itself still does its work.
TEST(Failures, StandardOutputThatCannotBeWritten)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool close;
        const char *reason;
    };
    for (const Case &c :
         {Case{"help to a full device", {"--help"}, false, "No space left on device"},
          Case{"version to a full device", {"--version"}, false, "No space left on device"},
          Case{"quiet sweep to a full device", {"*.bak", "/q"}, false, "No space left on device"},
          Case{"quiet sweep with it closed", {"*.bak", "/q"}, true, "Bad file descriptor"},
          Case{"dry run's list to a full device", {"-n", "*.bak"}, false, "No space left on device"}}) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.file("a.bak", "1");
        tree.file("sub/b.bak", "1");
        ExecOptions options;
        if (c.close)
            options.close_stdout = true;
        else
            options.stdout_path = "/dev/full";
        RunResult r = run_sweep(c.args, tree.root(), options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("sweep: cannot write standard output: ") + c.reason + "\n");
        EXPECT_EQ(tree.exists("a.bak"), c.args[0] != "*.bak");
        EXPECT_EQ(tree.exists("sub/b.bak"), c.args[0] != "*.bak");
    }
}

} // namespace
