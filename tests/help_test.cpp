// --help and --version on the built binary: answered only when one of them is
// the whole command line, exactly as typed; every other command line that
// holds them is an ordinary one and sweeps or prints the usage line.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::string USAGE_AS_SWEEP = "usage: sweep <pathname> [/r] [/q] \n";

const std::string HELP_AFTER_USAGE =
    "\n"
    "Deletes every file matching <pathname> in its directory and in all the\n"
    "subdirectories below it, after a Y/N confirmation.\n"
    "  /r  also remove every directory left empty, the starting one included\n"
    "  /q  quiet: no confirmation, no progress lines, no totals\n"
    "  --dry-run, as the first argument: delete nothing, list what would go\n"
    "      (sweep --dry-run '*.bak' /r, then sweep '*.bak' /r)\n"
    "Switches are spelled with / and the letters alone (/r, /Q, /rq); a path\n"
    "that holds /r or /q (/tmp/queue) is refused: write it with \\ or relative.\n"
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
        for (const char *name : {"--help", "--version", "-h", "sub/--HELP", "keep.txt"})
            tree.file(name, "x");
    }
};

TEST(Help, AloneItPrintsBannerUsageAndTheSwitchesAndDeletesNothing)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    RunResult r = run_sweep({"--help"}, t.tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + USAGE_AS_SWEEP + HELP_AFTER_USAGE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.tree.entries(), before);
}

TEST(Help, UsageLineNamesArgumentZero)
{
    TempTree tree;
    RunResult r = run_with_name("/opt/tools/sweep", {"--help"}, tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + "usage: /opt/tools/sweep <pathname> [/r] [/q] \n" + HELP_AFTER_USAGE);
}

// Argument 0 is whatever the program was started with, and is shown as every
// name is: a printable one as it is, controls escaped.
TEST(Help, UsageLineShowsArgumentZeroSafely)
{
    TempTree tree;
    const std::string printable = "/opt/w\xc3\xa9rk/\xe4\xb8\xad/sweep";
    const std::string hostile = "/opt/\x1b]0;X\a/sw\xe2\x80\xae\x9b"
                                "eep\n";
    const std::string hostile_shown = "/opt/\\x1b]0;X\\x07/sw\\xe2\\x80\\xae\\x9beep\\n";
    RunResult r = run_with_name(printable, {"--help"}, tree.root());
    EXPECT_EQ(r.out, BANNER + "usage: " + printable + " <pathname> [/r] [/q] \n" + HELP_AFTER_USAGE);
    r = run_with_name(hostile, {"--help"}, tree.root());
    EXPECT_EQ(r.out, BANNER + "usage: " + hostile_shown + " <pathname> [/r] [/q] \n" + HELP_AFTER_USAGE);
    r = run_with_name(hostile, {}, tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + "usage: " + hostile_shown + " <pathname> [/r] [/q] \n");
}

TEST(Version, AloneItPrintsTheVersionLineOnly)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    RunResult r = run_sweep({"--version"}, t.tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sweep 1.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.tree.entries(), before);
}

// Beside "/q" the option text is the path argument of a quiet run: the files
// of that name go, at every depth and in any letter case, and only the banner
// is printed.
struct QuietCase {
    std::vector<std::string> args;
    std::vector<std::string> left;
};

void PrintTo(const QuietCase &c, std::ostream *os)
{
    *os << testing::PrintToString(c.args);
}

class HelpBesideQuiet : public testing::TestWithParam<QuietCase>
{
};

TEST_P(HelpBesideQuiet, IsAQuietSweepOfThatName)
{
    OptionNamedTree t;
    RunResult r = run_sweep(GetParam().args, t.tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(t.tree.entries(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HelpBesideQuiet,
    testing::Values(QuietCase{{"--help", "/q"}, {"--version", "-h", "keep.txt", "sub/"}},
                    QuietCase{{"/q", "--help"}, {"--version", "-h", "keep.txt", "sub/"}},
                    QuietCase{{"--version", "/q"}, {"--help", "-h", "keep.txt", "sub/", "sub/--HELP"}},
                    QuietCase{{"-h", "/Q"}, {"--help", "--version", "keep.txt", "sub/", "sub/--HELP"}}));

// Two candidates for the path argument leave none: the usage line alone.
class HelpWithAnotherArgument : public testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(HelpWithAnotherArgument, PrintsTheUsageLineOnly)
{
    OptionNamedTree t;
    const auto before = t.tree.entries();
    RunResult r = run_sweep(GetParam(), t.tree.root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + USAGE_AS_SWEEP);
    EXPECT_EQ(t.tree.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Options, HelpWithAnotherArgument,
                         testing::Values(std::vector<std::string>{"--help", "x"},
                                         std::vector<std::string>{"--help", "--help"},
                                         std::vector<std::string>{"--version", "--help"},
                                         std::vector<std::string>{"x", "--version"}));

// Alone but not exactly "--help" or "--version": an ordinary path argument.
// With no terminal to answer on, the run announces the sweep of that name,
// cannot read a key and ends with status 1, nothing deleted.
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
                                         LookAlikeCase{"--Version", "--VERSION"}, LookAlikeCase{"-h", "-H"},
                                         LookAlikeCase{"--help=x", "--HELP=X"},
                                         LookAlikeCase{"--help ", "--HELP "},
                                         LookAlikeCase{"--versio", "--VERSIO"}));

} // namespace
