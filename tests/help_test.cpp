// --help and --version on the built binary: they and their short forms are
// options, so that a command line holding one anywhere before "--" is one
// of options, which answers them and does nothing else. Look-alikes that are
// no options (--HELP, --help=x, -H) are ordinary path arguments.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::string USAGE_AS_SWEEP = "usage: sweep [-r] [-q] [-n | --dry-run] [-x] [-j N] [--] <pathname>\n"
                                   "   or: sweep [--dry-run] <pathname> [/r] [/q]\n";

const std::string HELP_AFTER_USAGE =
    "\n"
    "Deletes every file matching <pathname> in its directory and in all the\n"
    "subdirectories below it, after a Y/N confirmation.\n"
    "  -r, /r          also remove every directory left empty, the starting one too\n"
    "  -q, /q          quiet: no confirmation, no progress lines, no totals\n"
    "  -n, --dry-run   delete nothing, list what would go\n"
    "                  (sweep -n -r '*.bak', then sweep -r '*.bak')\n"
    "  -x, --one-file-system\n"
    "                  do not enter directories on other file systems (mount points)\n"
    "  -j N, --jobs=N  threads in all, 1 to 256 (default: one a processor, at most 16)\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version\n"
    "Write the command line with options (-r, -rq; \"--\" ends them, and \"/\" only\n"
    "separates) or with switches (/r, /Q, /rq; --dry-run first), not both. With\n"
    "switches, a path that holds /r or /q (/tmp/queue) is refused: write it with\n"
    "\\ or relative, or use options.\n"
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

TEST(Help, AloneItPrintsBannerUsageAndTheOptionsAndDeletesNothing)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    for (const char *help : {"--help", "-h"}) {
        RunResult r = run_sweep({help}, t.tree.root());
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out, BANNER + USAGE_AS_SWEEP + HELP_AFTER_USAGE) << help;
        EXPECT_EQ(r.err, "") << help;
        EXPECT_EQ(t.tree.entries(), before) << help;
    }
}

// The usage lines name the program without its directory; an empty argument
// 0 is "sweep".
TEST(Help, UsageLinesNameTheProgramWithoutItsDirectory)
{
    TempTree tree;
    RunResult r = run_with_name("/opt/tools/sweep-1.0", {"--help"}, tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER +
                         "usage: sweep-1.0 [-r] [-q] [-n | --dry-run] [-x] [-j N] [--] <pathname>\n"
                         "   or: sweep-1.0 [--dry-run] <pathname> [/r] [/q]\n" +
                         HELP_AFTER_USAGE);
    r = run_with_name("", {"-h"}, tree.root());
    EXPECT_EQ(r.out, BANNER + USAGE_AS_SWEEP + HELP_AFTER_USAGE);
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
        return "usage: " + name + " [-r] [-q] [-n | --dry-run] [-x] [-j N] [--] <pathname>\n" +
               "   or: " + name + " [--dry-run] <pathname> [/r] [/q]\n";
    };
    RunResult r = run_with_name(printable, {"--help"}, tree.root());
    EXPECT_EQ(r.out, BANNER + help_usage(printable_name) + HELP_AFTER_USAGE);
    r = run_with_name(hostile, {"--help"}, tree.root());
    EXPECT_EQ(r.out, BANNER + help_usage(hostile_name_shown) + HELP_AFTER_USAGE);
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
    EXPECT_EQ(r.out, GetParam().help ? BANNER + USAGE_AS_SWEEP + HELP_AFTER_USAGE : "sweep 1.0\n");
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
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(t.tree.entries(), (std::vector<std::string>{"--version", "-H", "-h", "keep.txt", "sub/"}));
}

// Alone but no option: an ordinary path argument. With no terminal to answer
// on, the run announces the sweep of that name, cannot read a key and ends
// with status 1, nothing deleted.
struct LookAlikeCase {
    const char *argument;
    const char *pattern; // as the announcement shows it
};

void PrintTo(const LookAlikeCase &c, std::ostream *os)
{
    *os << '"' << c.argument << '"';
}

class LookAlikeAlone : public testing::TestWithParam<LookAlikeCase>
{
};

TEST_P(LookAlikeAlone, IsAnOrdinaryPathArgument)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    RunResult r = run_sweep({GetParam().argument}, t.tree.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(BANNER + "\nThis function will DELETE all files matching " + GetParam().pattern +
                              " in all\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
    EXPECT_EQ(t.tree.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Options, LookAlikeAlone,
                         testing::Values(LookAlikeCase{"--HELP", "--HELP"},
                                         LookAlikeCase{"--Version", "--VERSION"}, LookAlikeCase{"-H", "-H"},
                                         LookAlikeCase{"--help=x", "--HELP=X"},
                                         LookAlikeCase{"--help ", "--HELP "},
                                         LookAlikeCase{"--versio", "--VERSIO"}));

} // namespace
