// The switch scan and the choice of the path argument; which command line is
// one of options, how it reads, and the same command written with options.
#include "front/front.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

// Argument 0 holds both switches: it is the program's name and never scanned.
const char ARGV0[] = "C:/R/Q/SWEEP";

std::vector<const char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<const char *> argv{ARGV0};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    return argv;
}

struct OptionCase {
    std::vector<std::string> args; // after argument 0
    int remove_dirs_arg;           // find_option(..., "/r")
    int quiet_arg;                 // find_option(..., "/q")
};

void PrintTo(const OptionCase &c, std::ostream *os)
{
    for (const std::string &arg : c.args)
        *os << ::testing::PrintToString(arg) << ' ';
}

class FindOption : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(FindOption, FindsTheFirstArgumentHoldingEachSwitch)
{
    const OptionCase &c = GetParam();
    std::vector<const char *> argv = argv_of(c.args);
    int argc = static_cast<int>(c.args.size()) + 1;
    EXPECT_EQ(find_option(argc, argv.data(), "/r"), c.remove_dirs_arg);
    EXPECT_EQ(find_option(argc, argv.data(), "/q"), c.quiet_arg);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindOption,
                         ::testing::Values(
                             // Either letter case, anywhere in the argument.
                             OptionCase{{"/R"}, 1, 0}, OptionCase{{"/r"}, 1, 0}, OptionCase{{"/Q"}, 0, 1},
                             OptionCase{{"/q"}, 0, 1}, OptionCase{{"x/rq"}, 1, 0},
                             OptionCase{{"C:/REPORTS"}, 1, 0}, OptionCase{{"C:/QUERY/*.TXT"}, 0, 1},
                             OptionCase{{"*.TMP/r"}, 1, 0},
                             // One argument may hold both; "/rq" holds only "/r".
                             OptionCase{{"/r/q"}, 1, 1}, OptionCase{{"/Q/R"}, 1, 1},
                             OptionCase{{"/rq"}, 1, 0}, OptionCase{{"/qr"}, 0, 1},
                             // Too short to hold anything, or a "/" with nothing after it.
                             OptionCase{{""}, 0, 0}, OptionCase{{"/"}, 0, 0}, OptionCase{{"r"}, 0, 0},
                             OptionCase{{"AB/"}, 0, 0}, OptionCase{{"/", "r"}, 0, 0},
                             // Near misses: the other order, another lead character, a gap.
                             OptionCase{{"r/"}, 0, 0}, OptionCase{{"\\r"}, 0, 0}, OptionCase{{"-r"}, 0, 0},
                             OptionCase{{"/ r"}, 0, 0}, OptionCase{{"//"}, 0, 0},
                             // Only A-Z fold: bytes with the high bit set, or the punctuation next
                             // to the letters, are not taken for r or q.
                             OptionCase{{"/\xD2"}, 0, 0}, OptionCase{{"/\xF2"}, 0, 0},
                             OptionCase{{"/\xD1"}, 0, 0}, OptionCase{{"\xAFr"}, 0, 0},
                             OptionCase{{"/\x12"}, 0, 0}, OptionCase{{"\x0Fr"}, 0, 0},
                             OptionCase{{"\x0F\x12"}, 0, 0}, OptionCase{{"/\x52\x51"}, 1, 0},
                             // The first argument that holds the switch wins.
                             OptionCase{{"A", "/R", "/r"}, 2, 0}, OptionCase{{"/q", "x/r/q", "/r"}, 2, 1},
                             OptionCase{{"A", "B", "C", "D", "/q"}, 0, 5}, OptionCase{{}, 0, 0}));

struct PathCase {
    int argc;
    int remove_dirs_arg;
    int quiet_arg;
    int path_arg;
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << "n " << c.argc << ", /r " << c.remove_dirs_arg << ", /q " << c.quiet_arg;
}

class SelectPathArgument : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(SelectPathArgument, LeavesExactlyOneCandidateOrNone)
{
    const PathCase &c = GetParam();
    EXPECT_EQ(select_path_argument(c.argc, c.remove_dirs_arg, c.quiet_arg), c.path_arg);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectPathArgument,
                         ::testing::Values(
                             // n = 1: no argument at all.
                             PathCase{1, 0, 0, 0},
                             // n = 2.
                             PathCase{2, 0, 0, 1}, PathCase{2, 1, 0, 0}, PathCase{2, 0, 1, 0},
                             PathCase{2, 1, 1, 0},
                             // n = 3.
                             PathCase{3, 0, 0, 0}, PathCase{3, 1, 1, 2}, PathCase{3, 2, 2, 1},
                             PathCase{3, 1, 0, 2}, PathCase{3, 2, 0, 1}, PathCase{3, 0, 1, 2},
                             PathCase{3, 0, 2, 1}, PathCase{3, 1, 2, 0}, PathCase{3, 2, 1, 0},
                             // n = 4: two different switch arguments leave the third.
                             PathCase{4, 1, 2, 3}, PathCase{4, 2, 1, 3}, PathCase{4, 1, 3, 2},
                             PathCase{4, 3, 1, 2}, PathCase{4, 2, 3, 1}, PathCase{4, 3, 2, 1},
                             PathCase{4, 0, 0, 0}, PathCase{4, 1, 0, 0}, PathCase{4, 0, 2, 0},
                             PathCase{4, 3, 0, 0}, PathCase{4, 1, 1, 0}, PathCase{4, 2, 2, 0},
                             PathCase{4, 3, 3, 0},
                             // n = 5 and more: never a path argument.
                             PathCase{5, 0, 0, 0}, PathCase{5, 1, 2, 0}, PathCase{5, 3, 4, 0},
                             PathCase{5, 1, 1, 0}, PathCase{6, 1, 2, 0}, PathCase{9, 4, 7, 0}));

// The scan and the choice together, on whole command lines.
struct CommandLineCase {
    std::vector<std::string> args;
    int remove_dirs_arg;
    int quiet_arg;
    int path_arg;
};

void PrintTo(const CommandLineCase &c, std::ostream *os)
{
    for (const std::string &arg : c.args)
        *os << ::testing::PrintToString(arg) << ' ';
}

class CommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLine, ChoosesThePathArgument)
{
    const CommandLineCase &c = GetParam();
    std::vector<const char *> argv = argv_of(c.args);
    int argc = static_cast<int>(c.args.size()) + 1;
    int r = find_option(argc, argv.data(), "/r");
    int q = find_option(argc, argv.data(), "/q");
    EXPECT_EQ(r, c.remove_dirs_arg);
    EXPECT_EQ(q, c.quiet_arg);
    EXPECT_EQ(select_path_argument(argc, r, q), c.path_arg);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{{}, 0, 0, 0}, CommandLineCase{{"*.TMP"}, 0, 0, 1}, CommandLineCase{{"/r"}, 1, 0, 0},
        CommandLineCase{{"/Q"}, 0, 1, 0}, CommandLineCase{{"/q", "*.TMP"}, 0, 1, 2},
        CommandLineCase{{"*.TMP", "/r/q"}, 2, 2, 1}, CommandLineCase{{"/r", "/q"}, 1, 2, 0},
        CommandLineCase{{"A", "B"}, 0, 0, 0},
        // A repeated switch is an ordinary candidate.
        CommandLineCase{{"*.TMP", "/r", "/r"}, 2, 0, 0}, CommandLineCase{{"/r", "/r"}, 1, 0, 2},
        CommandLineCase{{"/r", "/r/q"}, 1, 2, 0}, CommandLineCase{{"/q", "/Q", "*.TMP"}, 0, 1, 0},
        // A path that happens to hold a switch.
        CommandLineCase{{"C:/REPORTS/*.TXT"}, 1, 0, 0}, CommandLineCase{{"/r", "C:/REPORTS/*.TXT"}, 1, 0, 2},
        CommandLineCase{{"*.TMP", "/r", "/q"}, 2, 3, 1}, CommandLineCase{{"/q", "/r", "*.TMP"}, 2, 1, 3},
        CommandLineCase{{"*.TMP", "/r", "/q", "X"}, 2, 3, 0},
        CommandLineCase{{"A", "B", "C", "D"}, 0, 0, 0}));

} // namespace

namespace
{

// --- Switches given twice ------------------------------------------------------

struct RepeatCase {
    std::vector<std::string> args;
    int repeated;     // find_repeated_switch
    const char *held; // the switch it names, when repeated
};

void PrintTo(const RepeatCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.args);
}

class RepeatedSwitch : public ::testing::TestWithParam<RepeatCase>
{
};

TEST_P(RepeatedSwitch, FindsTheFirstArgumentThatGivesASwitchAgain)
{
    const RepeatCase &c = GetParam();
    std::vector<const char *> argv = argv_of(c.args);
    const char *held = nullptr;
    EXPECT_EQ(find_repeated_switch(static_cast<int>(c.args.size()) + 1, argv.data(), &held), c.repeated);
    if (c.repeated != 0) {
        EXPECT_STREQ(held, c.held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedSwitch,
    ::testing::Values(RepeatCase{{"*.TMP", "/r", "/q"}, 0, nullptr}, RepeatCase{{"/r/q", "x"}, 0, nullptr},
                      RepeatCase{{"/rq", "/q"}, 0, nullptr}, RepeatCase{{"*.TMP", "/r", "/r"}, 3, "/r"},
                      RepeatCase{{"/r", "/r"}, 2, "/r"}, RepeatCase{{"/q", "x", "/Q"}, 3, "/q"},
                      RepeatCase{{"/r", "/r/q"}, 2, "/r"}, RepeatCase{{"/q", "/r/q"}, 2, "/q"},
                      RepeatCase{{"/r/q", "/R/Q"}, 2, "/r"}, RepeatCase{{"/q", "/r/", "/r"}, 3, "/r"},
                      // Argument 0 is never scanned.
                      RepeatCase{{"/r"}, 0, nullptr}));

// --- Which command line is which, and how one of options reads -------------------

struct LineCase {
    std::vector<std::string> args;
    bool options; // options_command_line
    // What read_options_line gives, for a command line of options.
    const char *flags = ""; // r q n x h V for the options in force
    unsigned jobs = 0;
    int path_arg = 0;
    UsageError error = UsageError::none;
    int error_arg = 0;
    char error_letter = 0;
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.args);
}

class OptionsLineRead : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(OptionsLineRead, TellsTheCommandLinesApartAndReadsTheOptions)
{
    const LineCase &c = GetParam();
    std::vector<const char *> argv = argv_of(c.args);
    int argc = static_cast<int>(c.args.size()) + 1;
    ASSERT_EQ(options_command_line(argc, argv.data()), c.options);
    if (!c.options)
        return;
    OptionsLine line;
    read_options_line(argc, argv.data(), &line);
    std::string flags;
    for (auto [on, letter] : {std::pair{line.remove_dirs, 'r'},
                              {line.quiet, 'q'},
                              {line.dry_run, 'n'},
                              {line.verbose, 'v'},
                              {line.null_paths, '0'},
                              {line.one_file_system, 'x'},
                              {line.help, 'h'},
                              {line.version, 'V'}})
        if (on)
            flags += letter;
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(line.jobs, c.jobs);
    EXPECT_EQ(line.path_arg, c.path_arg);
    EXPECT_EQ(line.error, c.error);
    EXPECT_EQ(line.error_arg, c.error_arg);
    EXPECT_EQ(line.error_letter, c.error_letter);
}

using E = UsageError;

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsLineRead,
    ::testing::Values(
        // Switches and patterns alone: the switch scan's command line, "-H",
        // "-x*", "-" and look-alikes of long options included.
        LineCase{{}, false}, LineCase{{"*.TMP", "/r"}, false}, LineCase{{"-H"}, false},
        LineCase{{"-x*", "/q"}, false}, LineCase{{"-"}, false}, LineCase{{"--HELP"}, false},
        LineCase{{"--dry-runs", "x"}, false}, LineCase{{"-j4x"}, false}, LineCase{{"-rz"}, false},
        LineCase{{"---"}, false},
        // A leading --dry-run alone does not make a command line of options.
        LineCase{{"--dry-run", "*.TMP", "/q"}, false}, LineCase{{"--dry-run"}, false},
        // A long option given a value makes a command line of options, on
        // which it is a usage error.
        LineCase{{"--help=x"}, true, "", 0, 0, E::takes_no_value, 1},
        LineCase{{"x", "--dry-run=yes"}, true, "", 0, 1, E::takes_no_value, 2},
        LineCase{{"--null=", "-n", "x"}, true, "n", 0, 3, E::takes_no_value, 1},
        // Every option, short and long.
        LineCase{{"-r", "x"}, true, "r", 0, 2}, LineCase{{"x", "-q"}, true, "q", 0, 1},
        LineCase{{"-n", "x"}, true, "n", 0, 2}, LineCase{{"x", "--dry-run"}, true, "n", 0, 1},
        LineCase{{"--dry-run", "--dry-run", "x"}, true, "n", 0, 3}, LineCase{{"-x", "x"}, true, "x", 0, 2},
        LineCase{{"--one-file-system", "x"}, true, "x", 0, 2}, LineCase{{"-v", "x"}, true, "v", 0, 2},
        LineCase{{"x", "--verbose"}, true, "v", 0, 1}, LineCase{{"-n", "-0", "x"}, true, "n0", 0, 3},
        LineCase{{"x", "--null", "--dry-run"}, true, "n0", 0, 1},
        LineCase{{"-rn0v", "x"}, true, "rnv0", 0, 2},
        // "-0" lists what a dry run would take: alone it is a usage error,
        // named by its letter in a combination.
        LineCase{{"-0", "x"}, true, "0", 0, 2, E::null_without_dry_run, 1},
        LineCase{{"x", "-rq0"}, true, "rq0", 0, 1, E::null_without_dry_run, 2, '0'},
        LineCase{{"--null", "x", "-0"}, true, "0", 0, 2, E::null_without_dry_run, 1},
        LineCase{{"-0", "-z", "x"}, true, "0", 0, 3, E::unknown_option, 2, 'z'},
        LineCase{{"-h"}, true, "h", 0, 0, E::no_path}, LineCase{{"--help"}, true, "h", 0, 0, E::no_path},
        LineCase{{"-V"}, true, "V", 0, 0, E::no_path}, LineCase{{"--version"}, true, "V", 0, 0, E::no_path},
        // Combined, and given twice.
        LineCase{{"-rq", "x"}, true, "rq", 0, 2}, LineCase{{"-rqnx", "x"}, true, "rqnx", 0, 2},
        LineCase{{"-r", "x", "-r"}, true, "r", 0, 2},
        // The number of jobs, in each spelling; -j takes what follows it.
        LineCase{{"-j4", "x"}, true, "", 4, 2}, LineCase{{"-j", "16", "x"}, true, "", 16, 3},
        LineCase{{"--jobs=256", "x"}, true, "", 256, 2}, LineCase{{"--jobs", "1", "x"}, true, "", 1, 3},
        LineCase{{"-rj4", "x"}, true, "r", 4, 2}, LineCase{{"-rj", "4", "x"}, true, "r", 4, 3},
        LineCase{{"-j", "2", "-j3", "x"}, true, "", 3, 4}, LineCase{{"-j007", "x"}, true, "", 7, 2},
        LineCase{{"-j0", "x"}, true, "", 0, 2, E::bad_jobs_value, 1},
        LineCase{{"-j257", "x"}, true, "", 0, 2, E::bad_jobs_value, 1},
        LineCase{{"--jobs=", "x"}, true, "", 0, 2, E::bad_jobs_value, 1},
        LineCase{{"--jobs=-1", "x"}, true, "", 0, 2, E::bad_jobs_value, 1},
        LineCase{{"--jobs=99999999999999999999", "x"}, true, "", 0, 2, E::bad_jobs_value, 1},
        LineCase{{"-jr", "x"}, true, "", 0, 2, E::bad_jobs_value, 1},
        LineCase{{"-j", "-r", "x"}, true, "", 0, 3, E::bad_jobs_value, 2},
        LineCase{{"x", "-j"}, true, "", 0, 1, E::no_jobs_value, 2},
        LineCase{{"x", "--jobs"}, true, "", 0, 1, E::no_jobs_value, 2},
        // "--" ends the options: after it every argument is a path, whatever
        // it looks like; the command line is one of options all the same.
        LineCase{{"--", "-h"}, true, "", 0, 2}, LineCase{{"-q", "--", "/r"}, true, "q", 0, 3},
        LineCase{{"--", "--"}, true, "", 0, 2}, LineCase{{"x", "--"}, true, "", 0, 1},
        LineCase{{"--", "x", "-q"}, true, "", 0, 2, E::extra_path, 3},
        // Usage errors: the first one, by the order of the arguments.
        // An unknown option is named by its letter when letters of options
        // come before it, and else as a whole.
        LineCase{{"-q", "-z", "x"}, true, "q", 0, 3, E::unknown_option, 2, 'z'},
        LineCase{{"-q", "-rZ", "x"}, true, "q", 0, 3, E::unknown_option, 2, 'Z'},
        LineCase{{"-q", "-rn7", "x"}, true, "q", 0, 3, E::unknown_option, 2, '7'},
        LineCase{{"-q", "-", "x"}, true, "q", 0, 3, E::unknown_option, 2},
        LineCase{{"-q", "--quiet", "x"}, true, "q", 0, 3, E::unknown_option, 2},
        LineCase{{"-q", "-x*", "x"}, true, "q", 0, 3, E::unknown_option, 2},
        LineCase{{"-q", "-j4x", "x"}, true, "q", 0, 3, E::unknown_option, 2},
        LineCase{{"-q", "-H", "x"}, true, "q", 0, 3, E::unknown_option, 2, 'H'},
        LineCase{{"-r", "/q", "x"}, true, "r", 0, 3, E::switch_in_options, 2},
        LineCase{{"-r", "/rq", "x"}, true, "r", 0, 3, E::switch_in_options, 2},
        LineCase{{"/Q", "--dry-run"}, true, "n", 0, 0, E::switch_in_options, 1},
        LineCase{{"-q", "x", "y", "-z"}, true, "q", 0, 2, E::extra_path, 3},
        LineCase{{"-rq"}, true, "rq", 0, 0, E::no_path}, LineCase{{"-q", ""}, true, "q", 0, 2, E::empty_path},
        LineCase{{"-z", "-q"}, true, "q", 0, 0, E::unknown_option, 1, 'z'},
        // "/" only separates: a path that holds "/r" or "/q" is a path, and
        // so are "/" and "//", which hold no switch.
        LineCase{{"-q", "/root/build/Release/*.o"}, true, "q", 0, 2}, LineCase{{"-q", "/"}, true, "q", 0, 2},
        LineCase{{"-q", "//"}, true, "q", 0, 2},
        // The help and the version are read beside anything.
        LineCase{{"/q", "-h", "a", "b"}, true, "h", 0, 3, E::switch_in_options, 1},
        LineCase{{"-rhV", "x"}, true, "rhV", 0, 2}));

// --- The same command, written with options -----------------------------------------

struct QuoteCase {
    std::string argument;
    std::string quoted;
};

void PrintTo(const QuoteCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.argument);
}

class ShellQuoted : public ::testing::TestWithParam<QuoteCase>
{
};

TEST_P(ShellQuoted, GivesWhatAShellReadsBackAsTheArgument)
{
    const QuoteCase &c = GetParam();
    std::vector<char> text(c.quoted.size() + 1);
    ASSERT_TRUE(shell_quoted(c.argument.c_str(), text.data(), text.size()));
    EXPECT_EQ(std::string(text.data()), c.quoted);
    // One byte less would not hold it.
    EXPECT_FALSE(shell_quoted(c.argument.c_str(), text.data(), text.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellQuoted,
    ::testing::Values(QuoteCase{"/tmp/queue/a.tmp", "/tmp/queue/a.tmp"},
                      QuoteCase{"C:/REPORTS", "C:/REPORTS"}, QuoteCase{"-x1,v=2%@+", "-x1,v=2%@+"},
                      QuoteCase{"", "''"}, QuoteCase{"*.bak", "'*.bak'"}, QuoteCase{"a b", "'a b'"},
                      QuoteCase{"C:\\WORK", "'C:\\WORK'"}, QuoteCase{"rob's", "'rob'\\''s'"},
                      QuoteCase{"'", "\\'"}, QuoteCase{"$HOME", "'$HOME'"}, QuoteCase{"~x", "'~x'"},
                      QuoteCase{"x~#", "x~#"}, QuoteCase{"#x", "'#x'"}, QuoteCase{"a\nb", "'a'$'\\x0a''b'"},
                      QuoteCase{"\x1b[31m", "$'\\x1b''[31m'"}, QuoteCase{"a\x01\x02", "'a'$'\\x01\\x02'"},
                      QuoteCase{"\xff\xfe.bak", "$'\\xff\\xfe''.bak'"},
                      QuoteCase{"\xe2\x80\xae"
                                "x",
                                "$'\\xe2\\x80\\xae''x'"},
                      QuoteCase{"\xC3\xA9", "\xC3\xA9"}, QuoteCase{"\xC3\xA9 b", "'\xC3\xA9 b'"}));

struct CommandCase {
    std::vector<std::string> args; // as the switch scan has them, --dry-run taken off
    bool dry_run;
    std::string command;
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.args);
}

class CommandWithOptions : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P(CommandWithOptions, WritesTheSwitchesAsOptionsAndThePathsAfterTheEnd)
{
    const CommandCase &c = GetParam();
    std::vector<const char *> argv = argv_of(c.args);
    int argc = static_cast<int>(c.args.size()) + 1;
    std::vector<char> text(c.command.size() + 1);
    ASSERT_TRUE(command_with_options(argc, argv.data(), c.dry_run, text.data(), text.size()));
    EXPECT_EQ(std::string(text.data()), c.command);
    EXPECT_FALSE(command_with_options(argc, argv.data(), c.dry_run, text.data(), text.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandWithOptions,
    ::testing::Values(
        CommandCase{{"/tmp/queue/*.tmp"}, false, "sweep -- '/tmp/queue/*.tmp'"},
        CommandCase{{"/q", "/root/x/*.bak", "/r"}, false, "sweep -r -q -- '/root/x/*.bak'"},
        CommandCase{{"/root/x/*.bak", "/R/Q"}, true, "sweep --dry-run -r -q -- '/root/x/*.bak'"},
        CommandCase{{"/rq", "x/rq"}, false, "sweep -r -- x/rq"},
        CommandCase{{"/tmp/queue/a", "/tmp/queue/b"}, false, "sweep -- /tmp/queue/a /tmp/queue/b"}));

TEST(ProgramName, IsArgumentZeroWithoutItsDirectory)
{
    EXPECT_STREQ(program_name("/usr/local/bin/sweep"), "sweep");
    EXPECT_STREQ(program_name("build/sweep-1.0"), "sweep-1.0");
    EXPECT_STREQ(program_name("sweep"), "sweep");
    EXPECT_STREQ(program_name("/opt/"), "sweep");
    EXPECT_STREQ(program_name(""), "sweep");
    EXPECT_STREQ(program_name(nullptr), "sweep");
}

} // namespace
