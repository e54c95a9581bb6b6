// The switch scan and the choice of the path argument.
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
