// --help and --version on the built binary: they and their short forms are
// options, so that a command line holding one anywhere before "--" is one
// of options, which answers them and does nothing else. Look-alikes that are
// no options (--HELP, --help=x, -H) are usage errors that name them.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::string USAGE_AS_SWEEP = "usage: sweep [-r] [-q] [-n [-0]] [-v] [-x] [-j N] [--] <pathname>\n"
                                   "   or: sweep [--dry-run] <pathname> [/r] [/q]\n";

const std::string HELP_AFTER_USAGE =
    "\n"
    "Deletes every file matching <pathname> in its directory and in all the\n"
    "subdirectories below it, after a y/N confirmation. The pattern matches\n"
    "names in any letter case.\n"
    "  -r, /r          also remove every directory left empty, the starting one too\n"
    "  -q, /q          quiet: no confirmation, no progress line, no totals\n"
    "  -n, --dry-run   delete nothing, list what would go\n"
    "                  (sweep -n -r '*.bak', then sweep -r '*.bak')\n"
    "  -0, --null      with -n: list only the paths, each ended by NUL, for xargs -0\n"
    "  -v, --verbose   a line for each file deleted and each directory removed\n"
    "  -x, --one-file-system\n"
    "                  do not enter directories on other file systems (mount points)\n"
    "  -j N, --jobs=N  threads, 1 to 256 (default: processors + 1, 1 on one, max 16)\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version\n"
    "Write the command line with options (-r, -rq; \"--\" ends them, and \"/\" only\n"
    "separates) or with switches (/r, /Q, /rq; --dry-run first), not both. With\n"
    "switches, a path that holds /r or /q (/tmp/queue) is refused: write it with\n"
    "\\ or relative, or use options. A pattern that begins with \"-\" goes after\n"
    "\"--\", or is written ./-x*.\n"
    "Quote the pattern ('*.bak') so the shell leaves it alone.\n"
    "See man sweep for patterns, paths and exit statuses.\n";

// Runs the binary with the given argument 0 and standard input from /dev/null.
RunResult run_with_name(const std::string &name, const std::vector<std::string> &args, const fs::path &cwd)
{
    ExecOptions options;
    options.argv0 = name;
    return run_sweep(args, cwd, options, 20000);
}

// A tree holding files named like the options, to show what an ordinary
// command line made of them deletes.
struct OptionNamedTree {
    TempTree tree;
    OptionNamedTree()
    {
        for (const char *name : {"--help", "--version", "-h", "-H", "sub/--HELP", "keep.txt"})
            tree.file(name, "x");
    }
};

// The help is for a terminal of 80 columns: no line is wider.
TEST(Help, AloneItPrintsTheUsageAndTheOptionsAndDeletesNothing)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    for (const char *help : {"--help", "-h"}) {
        RunResult r = run_sweep({help}, t.tree.root());
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out, USAGE_AS_SWEEP + HELP_AFTER_USAGE) << help;
        EXPECT_EQ(r.err, "") << help;
        EXPECT_EQ(t.tree.entries(), before) << help;
        for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
            EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
    }
}

// The usage lines name the program without its directory; an empty argument
// 0 is "sweep".
TEST(Help, UsageLinesNameTheProgramWithoutItsDirectory)
{
    TempTree tree;
    RunResult r = run_with_name("/opt/tools/sweep-1.0", {"--help"}, tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "usage: sweep-1.0 [-r] [-q] [-n [-0]] [-v] [-x] [-j N] [--] <pathname>\n"
                     "   or: sweep-1.0 [--dry-run] <pathname> [/r] [/q]\n" +
                         HELP_AFTER_USAGE);
    r = run_with_name("", {"-h"}, tree.root());
    EXPECT_EQ(r.out, USAGE_AS_SWEEP + HELP_AFTER_USAGE);
}

// Argument 0 is whatever the program was started with, and is shown as every
// name is: a printable one as it is, controls escaped. The help names the
// program without its directory, the usage line of switches as it was given.
TEST(Help, UsageLineShowsArgumentZeroSafely)
{
    TempTree tree;
    const std::string printable = "/opt/w\xc3\xa9rk/sw\xc3\xa9\xe4\xb8\xad";
    const std::string printable_name = "sw\xc3\xa9\xe4\xb8\xad";
    const std::string hostile = "/opt/\x1b]0;X\a/sw\xe2\x80\xae\x9b"
                                "eep\n";
    const std::string hostile_shown = "/opt/\\x1b]0;X\\x07/sw\\xe2\\x80\\xae\\x9beep\\n";
    const std::string hostile_name_shown = "sw\\xe2\\x80\\xae\\x9beep\\n";
    auto help_usage = [](const std::string &name) {
        return "usage: " + name + " [-r] [-q] [-n [-0]] [-v] [-x] [-j N] [--] <pathname>\n" +
               "   or: " + name + " [--dry-run] <pathname> [/r] [/q]\n";
    };
    RunResult r = run_with_name(printable, {"--help"}, tree.root());
    EXPECT_EQ(r.out, help_usage(printable_name) + HELP_AFTER_USAGE);
    r = run_with_name(hostile, {"--help"}, tree.root());
    EXPECT_EQ(r.out, help_usage(hostile_name_shown) + HELP_AFTER_USAGE);
    r = run_with_name(hostile, {}, tree.root());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, BANNER + "usage: " + hostile_shown + " <pathname> [/r] [/q] \n");
}

TEST(Version, AloneItPrintsTheVersionLineOnly)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    for (const char *version : {"--version", "-V"}) {
        RunResult r = run_sweep({version}, t.tree.root());
        EXPECT_EQ(r.status, 0) << version;
        EXPECT_EQ(r.out, "sweep 1.0\n") << version;
        EXPECT_EQ(r.err, "") << version;
        EXPECT_EQ(t.tree.entries(), before) << version;
    }
}

// Anywhere before "--", beside anything (a pattern, a switch, another
// option, a usage error), the help or the version is all a run does: never a
// sweep of the files named like them. The help wins over the version.
struct AnywhereCase {
    std::vector<std::string> args;
    bool help; // else the version
};

void PrintTo(const AnywhereCase &c, std::ostream *os)
{
    *os << testing::PrintToString(c.args);
}

class HelpOrVersionAnywhere : public testing::TestWithParam<AnywhereCase>
{
};

TEST_P(HelpOrVersionAnywhere, IsAllTheRunDoes)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    RunResult r = run_sweep(GetParam().args, t.tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetParam().help ? USAGE_AS_SWEEP + HELP_AFTER_USAGE : "sweep 1.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.tree.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HelpOrVersionAnywhere,
    testing::Values(AnywhereCase{{"--help", "/q"}, true}, AnywhereCase{{"/q", "--help"}, true},
                    AnywhereCase{{"-h", "/Q"}, true}, AnywhereCase{{"--help", "x"}, true},
                    AnywhereCase{{"--help", "--help"}, true}, AnywhereCase{{"--version", "--help"}, true},
                    AnywhereCase{{"-rqh", "*.*"}, true}, AnywhereCase{{"--dry-run", "-h"}, true},
                    AnywhereCase{{"-z", "--bogus", "a", "b", "-h"}, true},
                    AnywhereCase{{"--version", "/q"}, false}, AnywhereCase{{"x", "--version"}, false},
                    AnywhereCase{{"-qV", "*.*"}, false}));

// After "--", "-h" and "--help" are path arguments: here the one of a quiet
// run, which deletes the files of that name.
TEST(Help, AfterTheEndOfTheOptionsIsAPathArgument)
{
    OptionNamedTree t;
    RunResult r = run_sweep({"-q", "--", "--help"}, t.tree.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.tree.entries(), (std::vector<std::string>{"--version", "-H", "-h", "keep.txt", "sub/"}));
}

// Alone but no option: a usage error that names it, status 2, nothing
// deleted. Spelled like an option given a value (--help=x), it is on a
// command line of options, whose standard output stays empty; any other is
// on one of switches, which shows its banner and its usage line first.
struct LookAlikeCase {
    const char *argument;
    const char *message; // on standard error
};

void PrintTo(const LookAlikeCase &c, std::ostream *os)
{
    *os << '"' << c.argument << '"';
}

class LookAlikeAlone : public testing::TestWithParam<LookAlikeCase>
{
};

TEST_P(LookAlikeAlone, IsAUsageErrorThatNamesIt)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    RunResult r = run_sweep({GetParam().argument}, t.tree.root());
    EXPECT_EQ(r.status, 2);
    bool options = std::string(GetParam().argument).find('=') != std::string::npos;
    EXPECT_EQ(r.out, options ? "" : BANNER + "usage: sweep <pathname> [/r] [/q] \n");
    EXPECT_EQ(r.err, std::string("sweep: ") + GetParam().message + "; try 'sweep --help'\n");
    EXPECT_EQ(t.tree.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Options, LookAlikeAlone,
                         testing::Values(LookAlikeCase{"--HELP", "--HELP: unknown option"},
                                         LookAlikeCase{"--Version", "--Version: unknown option"},
                                         LookAlikeCase{"-H", "-H: unknown option"},
                                         LookAlikeCase{"-hH", "-H: unknown option"},
                                         LookAlikeCase{"--help=x", "--help=x: takes no value"},
                                         LookAlikeCase{"--version=", "--version=: takes no value"},
                                         LookAlikeCase{"--help ", "'--help ': unknown option"},
                                         LookAlikeCase{"--versio", "--versio: unknown option"}));

} // namespace
