// Bad input and faults, each run on the built binary over a real tree: what
// must stay stays, the status says whether all was done, and the run ends by
// itself without a crash.
#include "platform/host.h"
#include "support.h"
#include "sweep/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int RUN_TIMEOUT_MS = 20000;

struct Outcome {
    int status;      // exit status, 128 + signal, or -1 when it had to be killed
    std::string out; // standard output, then standard error
};

// Runs sweep with args in cwd, with no controlling terminal and standard input
// from /dev/null; kills it when it has not ended in time.
Outcome run_sweep_bounded(const std::vector<std::string> &args, const fs::path &cwd,
                          const ExecOptions &options = {})
{
    RunResult r = run_sweep(args, cwd, options, RUN_TIMEOUT_MS);
    return {r.status, r.out + r.err};
}

// --- Bad arguments ---------------------------------------------------------

struct ArgumentCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool usage; // the usage line is printed
};

std::ostream &operator<<(std::ostream &os, const ArgumentCase &c)
{
    return os << c.name;
}

class BadArgument : public ::testing::TestWithParam<ArgumentCase>
{
};

// Whatever the argument, a tree of matching files stays whole unless the
// argument plainly names them.
TEST_P(BadArgument, DeletesNothing)
{
    const ArgumentCase &c = GetParam();
    TempTree tree;
    tree.file("a.bak", "1");
    tree.file("b.txt", "2");
    tree.file("sub/c.bak", "3");
    tree.file(".hidden", "4");
    auto before = tree.entries();
    // Rooted arguments are rooted in the tree, so that a fault can harm
    // nothing but the tree.
    std::string root_text = tree.root().string();
    std::replace(root_text.begin(), root_text.end(), '/', '\\');
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
        if (std::size_t at = a.find("{ROOT}"); at != std::string::npos)
            a.replace(at, 6, root_text);
    Outcome r = run_sweep_bounded(args, tree.root());
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(tree.entries(), before);
    EXPECT_EQ(r.out.find("usage: sweep <pathname> [/r] [/q] \n") != std::string::npos, c.usage) << r.out;
    EXPECT_EQ(r.out.find("DELETE"), std::string::npos) << "a run that cannot hold its path asked to delete";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadArgument,
    ::testing::Values(
        // An unset shell variable must not mean every file here.
        ArgumentCase{"Empty", {""}, 2, true}, ArgumentCase{"EmptyQuiet", {"", "/q"}, 2, true},
        ArgumentCase{"EmptyQuietRemoving", {"/q", "", "/r"}, 2, true},
        // Too long to hold: never cut short to something that would match.
        ArgumentCase{"Letters5000", {std::string(5000, 'A'), "/q"}, 1, false},
        ArgumentCase{"Stars5000", {std::string(5000, '*'), "/q"}, 1, false},
        ArgumentCase{"Stars10000", {std::string(10000, '*'), "/q", "/r"}, 1, false},
        ArgumentCase{"PatternAfter10000", {std::string(10000, 'x').append("\\*.*"), "/q"}, 1, false},
        ArgumentCase{"Rooted10000", {std::string("{ROOT}\\").append(9999, '*'), "/q"}, 1, false},
        ArgumentCase{"Drive10000", {std::string("C:").append(9998, '*')}, 1, false},
        // Another drive names nothing on this host, and a directory that is
        // not there cannot be swept: failures, not empty successes.
        ArgumentCase{"OtherDrive", {"D:*.*", "/q"}, 1, false},
        ArgumentCase{"OtherDriveRooted", {"Z:{ROOT}\\*.*", "/q", "/r"}, 1, false},
        ArgumentCase{"NoSuchDirectory", {"NOWHERE\\*.*", "/q", "/r"}, 1, false}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return info.param.name; });

// Makes a chain of directories below root, each name `width` bytes long, until
// the host path of the deepest reaches `length` bytes; returns its path.
fs::path deep_directory(const fs::path &root, std::size_t width, std::size_t length)
{
    fs::path p = root;
    for (char c = 'a'; p.string().size() + 1 + width <= length; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
        p /= std::string(width, c);
    fs::create_directories(p);
    return p;
}

// The current directory and the argument fit the host, but their full search
// path would not fit its buffer: the run ends before anything is deleted.
TEST(HostileResolution, ResolutionThatWouldNotFitDeletesNothing)
{
    TempTree tree;
    // "C:" and the current directory in backslashes, then "\" and the argument.
    fs::path cwd = deep_directory(tree.root(), 200, PATH_TEXT_MAX - 40);
    std::ofstream(cwd / "x.bak") << "1";
    std::ofstream(cwd / "keep") << "2";
    auto before = tree.entries();
    std::size_t room = PATH_TEXT_MAX - 1 - (2 + cwd.string().size() + 1);
    for (const std::string &arg : {std::string(room - 4, '*') + ".BAK", std::string(room - 3, '*') + ".BAK",
                                   std::string("*.BAK") + std::string(room, ' ')}) {
        SCOPED_TRACE(arg.size());
        Outcome r = run_sweep_bounded({arg, "/q", "/r"}, cwd);
        if (arg.size() <= room) {
            // It just fits: the sweep runs.
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_FALSE(fs::exists(cwd / "x.bak"));
            std::ofstream(cwd / "x.bak") << "1";
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
        }
        EXPECT_EQ(tree.entries(), before);
    }
    // A directory argument whose "*.*" would not fit.
    fs::create_directory(cwd / std::string(room - 2, 'd'));
    std::ofstream(cwd / std::string(room - 2, 'd') / "y.bak") << "1";
    before = tree.entries();
    Outcome r = run_sweep_bounded({std::string(room - 2, 'D'), "/q"}, cwd);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(tree.entries(), before);
}

// --- Runs whose start is the drive's root ---------------------------------

// A root of its own: the binary and the libraries it loads are copied into a
// temporary tree, and the run is confined to it with chroot, so that "C:\"
// is that tree. Whatever a run there does, it can reach nothing else.
class ConfinedRoot
{
  public:
    ConfinedRoot()
    {
        fs::copy_file(sweep_binary(), tree_.root() / "sweep");
        std::string cmd = std::string("ldd '") + sweep_binary() + "' 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        char line[4096];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
            for (char *t = std::strtok(line, " \t\n"); t != nullptr; t = std::strtok(nullptr, " \t\n")) {
                if (t[0] != '/')
                    continue;
                fs::path target = tree_.root() / fs::path(t).relative_path();
                fs::create_directories(target.parent_path());
                std::error_code ec;
                fs::copy_file(t, target, fs::copy_options::overwrite_existing, ec);
            }
        }
        if (p != nullptr)
            pclose(p);
    }
    const TempTree &tree() const
    {
        return tree_;
    }
    // Runs the copied sweep confined to the tree, in cwd (a path inside it).
    RunResult run(const std::vector<std::string> &args, const std::string &cwd) const
    {
        ExecOptions options;
        options.new_root = tree_.root();
        options.program_in_root = "/sweep";
        return run_sweep(args, cwd, options, RUN_TIMEOUT_MS);
    }

  private:
    TempTree tree_;
};

// The lines of standard error that are the program's own: a sanitizer that
// cannot find /proc in a root of its own adds warnings of its own.
std::string own_lines(const std::string &err)
{
    std::string own;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 7, "sweep: ") == 0)
            own += err.substr(at, end - at);
        at = end;
    }
    return own;
}

// One table of command lines, of switches (/r) and of options (-r), each run
// in a root of its own, so that a fault can reach nothing else: what each
// prints, its status and the entries it leaves. Command lines that would
// sweep something the user did not name are refused before anything is
// deleted: the banner, one line on standard error that names the argument
// and says what to write instead, status 1. A usage error deletes nothing
// either: status 2 and one line on standard error, after the banner and the
// usage line on a command line of switches, with nothing on standard output
// on one of options. The command lines that are fine delete what they name.
enum class Out {
    banner,  // the banner alone
    usage,   // the banner and the usage line of switches
    nothing, // an empty standard output
    help,    // the help text
    version, // the version line
};

struct LineCase {
    const char *name;
    std::vector<std::string> args;
    const char *cwd;
    int status;
    std::string err;               // the whole of standard error; "" for none
    std::vector<std::string> gone; // entries the run deletes or removes
    Out out = Out::banner;
};

std::ostream &operator<<(std::ostream &os, const LineCase &c)
{
    return os << c.name;
}

class CommandLine : public ::testing::TestWithParam<LineCase>
{
};

const std::string WITH_BACKSLASHES = "\", which would be taken for a switch; write the path with \"\\\" (";

TEST_P(CommandLine, IsRefusedOrSweepsWhatItNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the run a root of its own";
    const LineCase &c = GetParam();
    ConfinedRoot confined;
    const TempTree &root = confined.tree();
    for (const char *name :
         {"R", "Q", "RQ", "tmp/queue/a.tmp", "tmp/queue/b.tmp", "tmp/keep.txt", "sub/r", "sub/x.bak",
          "work/keep.bak", "work/a.tmp", "work/src/m.o", "work/src/keep.c", "work/build/z.tmp",
          "work/build/release/y.o", "work/-h", "work/-x1", "work/--dry-run", "REPORTS/r.txt"})
        root.file(name, "1");
    root.dir("empty");
    fs::create_directory_symlink("/", root.root() / "to-root");
    auto before = root.entries();
    RunResult r = confined.run(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> expected;
    for (const std::string &e : before)
        if (std::find(c.gone.begin(), c.gone.end(), e) == c.gone.end())
            expected.push_back(e);
    EXPECT_EQ(root.entries(), expected);
    if (c.status == 1 && c.err.empty())
        return; // no terminal: the announcement went out, and no answer came
    switch (c.out) {
    case Out::banner:
        EXPECT_EQ(r.out, BANNER);
        break;
    case Out::usage:
        EXPECT_EQ(r.out, BANNER + "usage: sweep <pathname> [/r] [/q] \n");
        break;
    case Out::nothing:
        EXPECT_EQ(r.out, "");
        break;
    case Out::help:
        EXPECT_EQ(r.out.rfind("usage: sweep [-r] [-q] [-n [-0]]", 0), 0u) << r.out;
        break;
    case Out::version:
        EXPECT_EQ(r.out, "sweep 1.0\n");
        break;
    }
    EXPECT_EQ(own_lines(r.err), c.err);
}

std::string refused(const std::string &argument, const std::string &what)
{
    return "sweep: " + quoted_name(argument) + ": " + what + "\n";
}

// The refusal of a path that holds a switch: the path with backslashes, and
// the whole command with options.
std::string hidden(const std::string &argument, const char *held, const std::string &instead,
                   const std::string &with_options)
{
    return refused(argument, std::string("holds \"") + held + WITH_BACKSLASHES + quoted_name(instead) +
                                 ") or as a relative path, or the command with options: " + with_options);
}

std::string twice(const std::string &argument, const char *held)
{
    return refused(argument, std::string("\"") + held + "\" is given twice; give each switch once");
}

std::string usage_error(const std::string &what)
{
    return "sweep: " + what + "; try 'sweep --help'\n";
}

const std::string SWITCH_IN_OPTIONS =
    "a switch beside options: write it as an option (-r, -q), or a path of that name after --";

std::string root_quietly(const char *quiet)
{
    return std::string("names the root directory, and ") + quiet +
           " would sweep the whole machine without asking; name a directory below it, or leave out " + quiet +
           " to be asked";
}

const std::string ROOT_QUIETLY = root_quietly("/q");

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        // Switches: a path whose "/" the scan would take for a switch.
        LineCase{"QueueInAPath",
                 {"/tmp/queue/*.tmp"},
                 "/work",
                 1,
                 hidden("/tmp/queue/*.tmp", "/q", "\\tmp\\queue\\*.tmp", "sweep -- '/tmp/queue/*.tmp'"),
                 {}},
        LineCase{"ExpandedByTheShell",
                 {"/tmp/queue/a.tmp", "/tmp/queue/b.tmp"},
                 "/work",
                 1,
                 hidden("/tmp/queue/a.tmp", "/q", "\\tmp\\queue\\a.tmp",
                        "sweep -- /tmp/queue/a.tmp /tmp/queue/b.tmp"),
                 {}},
        LineCase{"ReportsFromTheDrive",
                 {"C:/REPORTS"},
                 "/work",
                 1,
                 hidden("C:/REPORTS", "/r", "C:\\REPORTS", "sweep -- C:/REPORTS"),
                 {}},
        LineCase{"AfterAnEarlierSwitch",
                 {"/r", "C:/REPORTS/*.TXT"},
                 "/work",
                 1,
                 hidden("C:/REPORTS/*.TXT", "/r", "C:\\REPORTS\\*.TXT", "sweep -r -- 'C:/REPORTS/*.TXT'"),
                 {}},
        LineCase{"ReleaseBuild",
                 {"build/release/*.o", "/q"},
                 "/work",
                 1,
                 hidden("build/release/*.o", "/r", "build\\release\\*.o", "sweep -q -- 'build/release/*.o'"),
                 {}},
        LineCase{"SwitchAfterAPattern",
                 {"*.bak/q"},
                 "/work",
                 1,
                 hidden("*.bak/q", "/q", "*.bak\\q", "sweep -- '*.bak/q'"),
                 {}},
        LineCase{"LettersBeforeTheSwitch",
                 {"x/rq", "/q"},
                 "/work",
                 1,
                 hidden("x/rq", "/r", "x\\rq", "sweep -q -- x/rq"),
                 {}},
        LineCase{"DryRunOfAQueue",
                 {"--dry-run", "/tmp/queue/*.tmp", "/R/Q"},
                 "/work",
                 1,
                 hidden("/tmp/queue/*.tmp", "/q", "\\tmp\\queue\\*.tmp",
                        "sweep --dry-run -r -q -- '/tmp/queue/*.tmp'"),
                 {}},
        LineCase{"QuoteInAPath",
                 {"/tmp/rob's/*.tmp"},
                 "/work",
                 1,
                 hidden("/tmp/rob's/*.tmp", "/r", "\\tmp\\rob's\\*.tmp", "sweep -- '/tmp/rob'\\''s/*.tmp'"),
                 {}},
        // A switch given twice, in any spelling, beside a path or not.
        LineCase{"RemoveTwice", {"/r", "/r"}, "/work", 1, twice("/r", "/r"), {}},
        LineCase{"RemoveTwiceJoined", {"/r", "/rq", "/q"}, "/work", 1, twice("/rq", "/r"), {}},
        LineCase{"RemoveTwiceTrailing", {"/q", "/r/", "/r"}, "/work", 1, twice("/r", "/r"), {}},
        LineCase{"QuietTwice", {"/q", "/Q"}, "/work", 1, twice("/Q", "/q"), {}},
        LineCase{"BothTwice", {"/r/q", "/R/q"}, "/work", 1, twice("/R/q", "/r"), {}},
        LineCase{"RemoveTwiceBesideAPath", {"*.tmp", "/r", "/r"}, "/work", 1, twice("/r", "/r"), {}},
        LineCase{"QuietTwiceBesideAPath", {"/q", "*.tmp", "/q"}, "/work", 1, twice("/q", "/q"), {}},
        LineCase{"TwiceInTheSecond", {"/r", "/r/q"}, "/work", 1, twice("/r/q", "/r"), {}},
        // Switches without a usable path argument: the usage line.
        LineCase{"NoArgument", {}, "/work", 2, usage_error("no path argument"), {}, Out::usage},
        LineCase{"TwoPaths",
                 {"*.tmp", "keep.bak", "/q"},
                 "/work",
                 2,
                 usage_error("keep.bak: a second path argument"),
                 {},
                 Out::usage},
        LineCase{"EmptyPath", {"", "/q"}, "/work", 2, usage_error("empty path argument"), {}, Out::usage},
        // Switches: an argument that starts with "-" is no option there, and
        // no pattern either, which would sweep the files named like the
        // option the user meant ("-H" deleted "-h"): the usage line, and a
        // usage error that names it. "./-x*" is the pattern.
        LineCase{"NotAnOptionBesideAPattern",
                 {"--quiet", "*.tmp"},
                 "/work",
                 2,
                 usage_error("--quiet: unknown option"),
                 {},
                 Out::usage},
        LineCase{"DashPattern", {"-H", "/q"}, "/work", 2, usage_error("-H: unknown option"), {}, Out::usage},
        LineCase{"DashPatternWithAStar",
                 {"-x*", "/q"},
                 "/work",
                 2,
                 usage_error("'-x*': unknown option"),
                 {},
                 Out::usage},
        LineCase{"DashLetterAfterOptionLetters",
                 {"*.tmp", "-rZ"},
                 "/work",
                 2,
                 usage_error("-Z: unknown option"),
                 {},
                 Out::usage},
        LineCase{"DashPatternWrittenRelative", {"./-x*", "/q"}, "/work", 0, "", {"work/-x1"}},
        // The root, however it is named, is never swept without asking.
        LineCase{"RootAlone", {"/", "/q"}, "/work", 1, refused("/", ROOT_QUIETLY), {}},
        LineCase{"RootPattern", {"\\*.tmp", "/q"}, "/work", 1, refused("\\*.tmp", ROOT_QUIETLY), {}},
        LineCase{"RootOfTheDrive", {"C:\\", "/q", "/r"}, "/work", 1, refused("C:\\", ROOT_QUIETLY), {}},
        LineCase{"RootByDotDot", {"\\tmp\\..", "/q"}, "/work", 1, refused("\\tmp\\..", ROOT_QUIETLY), {}},
        LineCase{"RootAsParent", {"..\\*.bak", "/q"}, "/work", 1, refused("..\\*.bak", ROOT_QUIETLY), {}},
        LineCase{"RootThroughALink",
                 {"to-root\\*.tmp", "/q"},
                 "/",
                 1,
                 refused("to-root\\*.tmp", ROOT_QUIETLY),
                 {}},
        // Asked first, the root may be swept; with no terminal no answer comes.
        LineCase{"RootWithoutQuietAsks", {"\\*.tmp"}, "/work", 1, "", {}},
        // A start that cannot be opened is a failure.
        LineCase{"MissingStart",
                 {"\\nope\\*.bak", "/q"},
                 "/work",
                 1,
                 refused("\\nope\\*.bak", "cannot open its directory: No such file or directory"),
                 {}},
        LineCase{"FileAsStart",
                 {"keep.bak\\*.bak", "/q"},
                 "/work",
                 1,
                 refused("keep.bak\\*.bak", "cannot open its directory: Not a directory"),
                 {}},
        // What is fine stays as it was.
        LineCase{"Pattern", {"*.tmp", "/q"}, "/work", 0, "", {"work/a.tmp", "work/build/z.tmp"}},
        LineCase{"PatternRemoving",
                 {"*.o", "/r", "/q"},
                 "/work",
                 0,
                 "",
                 {"work/src/m.o", "work/build/release/", "work/build/release/y.o"}},
        LineCase{"JoinedSwitchesFirst", {"/r/q", "src\\*.o"}, "/work", 0, "", {"work/src/m.o"}},
        LineCase{"RqHoldsOnlyRemove", {"/rq", "*.tmp"}, "/work", 1, "", {}},
        LineCase{"FullPath", {"C:\\work\\*.tmp", "/q"}, "/", 0, "", {"work/a.tmp", "work/build/z.tmp"}},
        LineCase{
            "DirectoryName", {"build", "/q"}, "/work", 0, "", {"work/build/z.tmp", "work/build/release/y.o"}},
        LineCase{"QuietRemovingADirectory",
                 {"src", "/q", "/r"},
                 "/work",
                 0,
                 "",
                 {"work/src/", "work/src/m.o", "work/src/keep.c"}},
        // Options: the same runs, in any order and combination.
        LineCase{
            "OptionQuiet", {"-q", "*.tmp"}, "/work", 0, "", {"work/a.tmp", "work/build/z.tmp"}, Out::nothing},
        LineCase{"OptionsCombined",
                 {"-rq", "*.o"},
                 "/work",
                 0,
                 "",
                 {"work/src/m.o", "work/build/release/", "work/build/release/y.o"},
                 Out::nothing},
        LineCase{"OptionsAfterThePattern",
                 {"*.o", "-r", "--one-file-system", "-q"},
                 "/work",
                 0,
                 "",
                 {"work/src/m.o", "work/build/release/", "work/build/release/y.o"},
                 Out::nothing},
        LineCase{"OptionsWithJobs",
                 {"-qj4", "*.tmp", "--jobs", "2"},
                 "/work",
                 0,
                 "",
                 {"work/a.tmp", "work/build/z.tmp"},
                 Out::nothing},
        LineCase{"OptionsWithoutQuietAsk", {"-r", "*.tmp"}, "/work", 1, "", {}, Out::nothing},
        // Options: "/" only separates, so a path may hold "/r" and "/q".
        LineCase{"OptionsAndAQueue",
                 {"-q", "/tmp/queue/*.tmp"},
                 "/work",
                 0,
                 "",
                 {"tmp/queue/a.tmp", "tmp/queue/b.tmp"},
                 Out::nothing},
        LineCase{"OptionsAndARelease",
                 {"-q", "/work/build/release/*.o"},
                 "/",
                 0,
                 "",
                 {"work/build/release/y.o"},
                 Out::nothing},
        LineCase{"OptionsAndReports", {"-q", "C:/REPORTS"}, "/work", 0, "", {"REPORTS/r.txt"}, Out::nothing},
        // Options: "--" ends them, and what follows is the path argument.
        LineCase{"DashDashThenADashName", {"-q", "--", "-h"}, "/work", 0, "", {"work/-h"}, Out::nothing},
        LineCase{"DashDashThenADashPattern",
                 {"--", "-x*", "-q"},
                 "/work",
                 2,
                 usage_error("-q: a second path argument"),
                 {},
                 Out::nothing},
        LineCase{"DashDashThenAStar", {"-q", "--", "-x*"}, "/work", 0, "", {"work/-x1"}, Out::nothing},
        LineCase{"DashDashThenAnOptionName",
                 {"-q", "--", "--dry-run"},
                 "/work",
                 0,
                 "",
                 {"work/--dry-run"},
                 Out::nothing},
        LineCase{"DashDashThenASwitchName",
                 {"-q", "--", "/r"},
                 "/work",
                 1,
                 refused("/r", root_quietly("-q")),
                 {},
                 Out::nothing},
        LineCase{
            "OptionsAtTheRoot", {"-q", "/"}, "/work", 1, refused("/", root_quietly("-q")), {}, Out::nothing},
        // Options: usage errors, with nothing on standard output.
        LineCase{"SwitchBesideOptions",
                 {"-r", "/q"},
                 "/work",
                 2,
                 usage_error("/q: " + SWITCH_IN_OPTIONS),
                 {},
                 Out::nothing},
        LineCase{"SwitchBeforeDryRun",
                 {"/q", "--dry-run"},
                 "/work",
                 2,
                 usage_error("/q: " + SWITCH_IN_OPTIONS),
                 {},
                 Out::nothing},
        LineCase{"MixedSpellings",
                 {"/r", "-q", "*.tmp"},
                 "/work",
                 2,
                 usage_error("/r: " + SWITCH_IN_OPTIONS),
                 {},
                 Out::nothing},
        LineCase{"UnknownShortOption",
                 {"-q", "-z", "*.tmp"},
                 "/work",
                 2,
                 usage_error("-z: unknown option"),
                 {},
                 Out::nothing},
        LineCase{"UnknownLongOption",
                 {"--quiet", "-r", "*.tmp"},
                 "/work",
                 2,
                 usage_error("--quiet: unknown option"),
                 {},
                 Out::nothing},
        LineCase{"DashPatternBesideOptions",
                 {"-q", "-x*"},
                 "/work",
                 2,
                 usage_error("'-x*': unknown option"),
                 {},
                 Out::nothing},
        LineCase{"OptionsWithTwoPaths",
                 {"-q", "*.tmp", "*.o"},
                 "/work",
                 2,
                 usage_error("'*.o': a second path argument"),
                 {},
                 Out::nothing},
        LineCase{
            "OptionsWithoutAPath", {"-rq"}, "/work", 2, usage_error("no path argument"), {}, Out::nothing},
        LineCase{"OptionsWithAnEmptyPath",
                 {"-q", "--", ""},
                 "/work",
                 2,
                 usage_error("empty path argument"),
                 {},
                 Out::nothing},
        LineCase{"NoJobs",
                 {"-q", "*.tmp", "-j"},
                 "/work",
                 2,
                 usage_error("-j: needs a number of jobs"),
                 {},
                 Out::nothing},
        LineCase{"NoughtJobs",
                 {"-j", "0", "-q", "*.tmp"},
                 "/work",
                 2,
                 usage_error("0: not a number of jobs from 1 to 256"),
                 {},
                 Out::nothing},
        LineCase{"HelpGivenAValue",
                 {"--help=x", "*.tmp"},
                 "/work",
                 2,
                 usage_error("--help=x: takes no value"),
                 {},
                 Out::nothing},
        LineCase{"UnknownLetterInACluster",
                 {"-q", "-rZ", "*.tmp"},
                 "/work",
                 2,
                 usage_error("-Z: unknown option"),
                 {},
                 Out::nothing},
        LineCase{"NullWithoutDryRun",
                 {"-q0", "*.tmp"},
                 "/work",
                 2,
                 usage_error("-0: only lists what a dry run would take: give -n too"),
                 {},
                 Out::nothing},
        LineCase{"TooManyJobs",
                 {"--jobs=257", "-q", "*.tmp"},
                 "/work",
                 2,
                 usage_error("--jobs=257: not a number of jobs from 1 to 256"),
                 {},
                 Out::nothing},
        LineCase{"JobsTakeTheNextArgument",
                 {"-rj", "-q", "*.tmp"},
                 "/work",
                 2,
                 usage_error("-q: not a number of jobs from 1 to 256"),
                 {},
                 Out::nothing},
        // Options: the help and the version, anywhere before "--", do nothing
        // else, not even beside a usage error.
        LineCase{"HelpInACluster", {"-rh", "*.tmp"}, "/work", 0, "", {}, Out::help},
        LineCase{"HelpBesideAUsageError", {"/q", "*.tmp", "--help"}, "/work", 0, "", {}, Out::help},
        LineCase{"VersionBesideAPattern", {"*.tmp", "-V", "-q"}, "/work", 0, "", {}, Out::version}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

// --- Trees past the limits -------------------------------------------------

// A tree whose host paths grow past the host's limit, built and inspected
// relative to open directories.
class LongTree
{
  public:
    explicit LongTree(const fs::path &start) : start_(start)
    {
        fs::create_directories(start);
    }
    ~LongTree()
    {
        int fd = open(start_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            remove_contents(fd);
            close(fd);
        }
    }
    // Builds levels directories, each name width bytes long, with a.bak and
    // keep.txt in the start and in each of them.
    void build(int levels, std::size_t width)
    {
        int fd = open(start_.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i <= levels && fd >= 0; ++i) {
            for (const char *name : {"a.bak", "keep.txt"})
                close(openat(fd, name, O_CREAT | O_WRONLY, 0644));
            if (i == levels)
                break;
            std::string dir(width, static_cast<char>('a' + i % 26));
            mkdirat(fd, dir.c_str(), 0755);
            int next = openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        if (fd >= 0)
            close(fd);
        width_ = width;
        levels_ = levels;
    }
    // For each level from the start down: whether a.bak and keep.txt are
    // still there, and that level's host path length.
    struct LevelState {
        std::size_t path_length;
        bool bak;
        bool keep;
        bool exists;
    };
    std::vector<LevelState> state() const
    {
        std::vector<LevelState> out;
        int fd = open(start_.c_str(), O_RDONLY | O_DIRECTORY);
        std::size_t length = start_.string().size();
        for (int i = 0; i <= levels_; ++i) {
            LevelState s{length, false, false, fd >= 0};
            if (fd >= 0) {
                s.bak = faccessat(fd, "a.bak", F_OK, AT_SYMLINK_NOFOLLOW) == 0;
                s.keep = faccessat(fd, "keep.txt", F_OK, AT_SYMLINK_NOFOLLOW) == 0;
                std::string dir(width_, static_cast<char>('a' + i % 26));
                int next = i < levels_ ? openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY) : -1;
                close(fd);
                fd = next;
            }
            out.push_back(s);
            length += 1 + width_;
        }
        if (fd >= 0)
            close(fd);
        return out;
    }

  private:
    fs::path start_;
    std::size_t width_ = 0;
    int levels_ = 0;
};

// A directory whose search path would not fit is not entered; all above it is
// swept, and the status says something was passed over.
TEST(HostileTree, PathTextsPastTheLimit)
{
    TempTree tree;
    LongTree start(tree.root() / "start");
    start.build(30, 200); // host paths pass 6,000 bytes
    for (bool remove_dirs : {false, true}) {
        SCOPED_TRACE(remove_dirs ? "/r" : "no /r");
        std::vector<std::string> args{"START\\*.BAK", "/q"};
        if (remove_dirs)
            args.push_back("/r");
        Outcome r = run_sweep_bounded(args, tree.root());
        EXPECT_EQ(r.status, 1) << r.out;
        auto levels = start.state();
        bool entered_once = false, skipped_once = false;
        for (const auto &level : levels) {
            // "C:" + the host path in backslashes + "\*.BAK" and its terminator.
            bool fits = 2 + level.path_length + 6 < PATH_TEXT_MAX;
            SCOPED_TRACE(level.path_length);
            ASSERT_TRUE(level.exists);
            EXPECT_TRUE(level.keep);
            EXPECT_EQ(level.bak, !fits);
            entered_once |= fits;
            skipped_once |= !fits;
        }
        EXPECT_TRUE(entered_once && skipped_once);
        start.build(30, 200); // put the files back
    }
}

// A chain of directories start/d/d/..., levels deep, each holding x.bak and
// keep; returns them from the start down.
std::vector<fs::path> deep_chain(const TempTree &tree, int levels)
{
    std::vector<fs::path> dirs;
    fs::path p = tree.root() / "start";
    for (int depth = 1; depth <= levels; ++depth, p /= "d")
        dirs.push_back(p);
    fs::create_directories(dirs.back());
    for (const fs::path &d : dirs) {
        std::ofstream(d / "x.bak") << "1";
        std::ofstream(d / "keep") << "1";
    }
    return dirs;
}

// How many levels from the start down were swept; fails the test when a
// level was swept below one that was not, or a file that did not match went.
int swept_from_the_top(const std::vector<fs::path> &dirs)
{
    int swept = 0;
    bool kept_above = false;
    for (const fs::path &d : dirs) {
        bool kept = fs::exists(d / "x.bak");
        EXPECT_TRUE(kept || !kept_above) << d << ": swept below a level that was not";
        EXPECT_TRUE(fs::exists(d / "keep")) << d;
        kept_above |= kept;
        swept += kept ? 0 : 1;
    }
    return swept;
}

// The bound follows the process's limits. With the usual ones a tree 300
// deep is swept whole; with a small stack the sweep stops in order where the
// stack would not hold another level, says so once, and does not crash.
TEST(HostileTree, DepthFollowsTheStackLimit)
{
    struct Case {
        const char *name;
        rlim_t stack_bytes;
        bool whole;
    };
    for (const Case &c : {Case{"8 MiB", rlim_t{8} << 20, true}, Case{"1 MiB", rlim_t{1} << 20, false},
                          Case{"256 KiB", rlim_t{256} << 10, false}}) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        std::vector<fs::path> dirs = deep_chain(tree, 300);
        ExecOptions options;
        options.stack_bytes = c.stack_bytes;
        options.open_files = 1024;
        RunResult r = run_sweep({"START\\*.BAK", "/q"}, tree.root(), options, RUN_TIMEOUT_MS);
        int swept = swept_from_the_top(dirs);
        if (c.whole) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(swept, 300);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_GE(swept, 1);
            EXPECT_LT(swept, 300);
            // One line, naming the first directory not entered.
            fs::path first_kept = dirs[static_cast<std::size_t>(swept)];
            EXPECT_EQ(r.err, "sweep: " + first_kept.string() + ": too deep\n");
        }
    }
}

// With too few open files for the depth, the levels that can be opened are
// swept and the rest passed over, with a message; nothing crashes.
TEST(HostileTree, TooFewOpenFilesForTheDepth)
{
    TempTree tree;
    std::vector<fs::path> dirs = deep_chain(tree, 60);
    ExecOptions options;
    options.open_files = 20;
    Outcome r = run_sweep_bounded({"START\\*.BAK", "/q", "/r"}, tree.root(), options);
    EXPECT_EQ(r.status, 1) << r.out;
    int swept = swept_from_the_top(dirs);
    EXPECT_GE(swept, 1);
    EXPECT_LT(swept, 60);
    EXPECT_NE(r.out.find("sweep: " + dirs[static_cast<std::size_t>(swept)].string() + ": too deep\n"),
              std::string::npos)
        << r.out;
}

// --- Odd names and kinds ---------------------------------------------------

struct NameCase {
    const char *name;
    std::string entry;   // the host name of a file
    std::string pattern; // as typed, before the program upper-cases it
    bool deleted;
    int status;
};

std::ostream &operator<<(std::ostream &os, const NameCase &c)
{
    return os << c.name;
}

class OddName : public ::testing::TestWithParam<NameCase>
{
};

// The odd name stands as a file in the start and as a directory holding a
// matching file: the file goes or stays as the pattern says, and the
// directory is entered unless its name cannot be carried by a path text.
TEST_P(OddName, IsMatchedByItsBytes)
{
    const NameCase &c = GetParam();
    TempTree tree;
    tree.file("start/" + c.entry, "12345");
    tree.file("start/" + c.entry + ".d/inner.bak", "1");
    tree.file("start/plain.txt", "1");
    Outcome r = run_sweep_bounded({"START\\" + c.pattern, "/q"}, tree.root());
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(tree.exists("start/" + c.entry), !c.deleted);
    EXPECT_EQ(tree.exists("start/plain.txt"), c.pattern != "*");
    bool entered = c.entry.find("\xef\x81\x9c") == std::string::npos;
    bool inner_matches = c.pattern == "*.BAK" || c.pattern == "*";
    EXPECT_EQ(tree.exists("start/" + c.entry + ".d/inner.bak"), !(entered && inner_matches));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddName,
    ::testing::Values(NameCase{"Newline", "a\nb.bak", "*.BAK", true, 0},
                      NameCase{"NewlineByQuestionMark", "a\nb.bak", "A?B.BAK", true, 0},
                      NameCase{"Spaces", " a b .bak", "*.BAK", true, 0},
                      NameCase{"SpacesLiteral", " a b .bak", " A B .BAK", true, 0},
                      NameCase{"Star", "a*b.bak", "*.BAK", true, 0},
                      NameCase{"StarLiteralIsStillAWildcard", "a*b.bak", "A*B.BAK", true, 0},
                      NameCase{"Question", "a?b.bak", "A?B.BAK", true, 0},
                      NameCase{"HighBytes", "\xe9t\xe9.bak", "\xe9T\xe9.BAK", true, 0},
                      NameCase{"HighBytesNotFolded", "\xe9t\xe9.bak", "\xc9T\xc9.BAK", false, 0},
                      NameCase{"HighBytesByStar", "\x80\xff.bak", "*.BAK", true, 0},
                      NameCase{"ControlBytes", "\x01\x1b[2J.bak", "*", true, 0},
                      // A name with a backslash is swept by its real name, and
                      // U+F05C in a pattern stands for its backslash. A name
                      // that holds U+F05C cannot be carried: a file the
                      // pattern matches, and a directory, are passed over and
                      // said; a file it does not match is passed over as any.
                      NameCase{"Backslash", "a\\b.bak", "*.BAK", true, 0},
                      NameCase{"BackslashEveryName", "x\\..\\y", "*", true, 0},
                      NameCase{"BackslashByItsStandIn", "a\\b.bak",
                               "A\xef\x81\x9c"
                               "B.BAK",
                               true, 0},
                      NameCase{"StandIn",
                               "a\xef\x81\x9c"
                               "b.bak",
                               "*.BAK", false, 1},
                      NameCase{"StandInNotMatching",
                               "a\xef\x81\x9c"
                               "b",
                               "*.BAK", false, 1}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.name; });

// A backslash name is swept by its real name, so it can never be mistaken
// for the path it spells: "a\b.bak" must not lead to b.bak in a directory
// "a", nor the directory "x\y" to y in "x".
TEST(OddNames, BackslashNameDoesNotReachThePathItSpells)
{
    TempTree tree;
    tree.file("start/a\\b.bak", "1");
    tree.file("start/a/b.bak", "1");
    tree.file("start/a/keep.bak.txt", "1");
    tree.file("start/x\\y/keep.txt", "1");
    tree.file("start/x/y/keep.txt", "1");
    Outcome r = run_sweep_bounded({"START\\A?B.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree.entries(), (std::vector<std::string>{
                                  "start/", "start/a/", "start/a/b.bak", "start/a/keep.bak.txt", "start/x/",
                                  "start/x/y/", "start/x/y/keep.txt", "start/x\\y/", "start/x\\y/keep.txt"}));
    r = run_sweep_bounded({"START\\X\xef\x81\x9cY\\*.TXT", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(tree.exists("start/x\\y"));
    EXPECT_TRUE(tree.exists("start/x/y/keep.txt"));
}

// A ':' in the name pattern would be taken by the split for a drive's colon,
// and the paths built from that split would name other entries than those
// the listing matched ("B:C" deleted "b:b:c" and swept "b:b:dir" for "C").
// Such a pattern is refused before anything is deleted; names holding ':'
// are swept like any other.
TEST(OddNames, ColonInThePatternIsRefused)
{
    TempTree tree;
    for (const char *name : {"start/sub/b:c", "start/sub/b:b:c", "start/sub/b:dir/c", "start/sub/b:b:dir/c",
                             "start/sub/c", "start/a:b/sub/x.bak", "start/a:b/y:z.bak"})
        tree.file(name, "1");
    auto before = tree.entries();
    for (const char *pattern :
         {"START\\SUB\\B:C", "START\\SUB\\*:C", "START\\SUB\\:", "START\\A:B\\SUB\\B:C"}) {
        SCOPED_TRACE(pattern);
        Outcome r = run_sweep_bounded({pattern, "/q", "/r"}, tree.root());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(tree.entries(), before);
    }
    Outcome r = run_sweep_bounded({"START\\A:B\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(tree.exists("start/a:b"));
    r = run_sweep_bounded({"START\\SUB\\B?C", "/q"}, tree.root());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(tree.exists("start/sub/b:c"));
    EXPECT_TRUE(tree.exists("start/sub/b:b:c"));
    EXPECT_TRUE(tree.exists("start/sub/b:b:dir/c"));
}

// A directory whose name is the pattern, in its own letter case or in
// capitals, is not what the pattern names: a last component holding "*" or
// "?" is always a pattern. "*.bak" sweeps the .bak files, and the directories
// keep what does not match.
TEST(OddNames, DirectoryNamedLikeThePatternIsNoDirectoryArgument)
{
    for (const char *dir : {"*.bak", "*.BAK", "?.bak"}) {
        SCOPED_TRACE(dir);
        TempTree tree;
        tree.file(std::string(dir) + "/keep.txt", "1");
        tree.file(std::string(dir) + "/n.bak", "1");
        tree.file("x.bak", "1");
        Outcome r = run_sweep_bounded({dir, "/q"}, tree.root());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(tree.entries(),
                  (std::vector<std::string>{std::string(dir) + "/", std::string(dir) + "/keep.txt"}));
    }
}

// A FIFO and a socket that match are files: deleted, never opened (a FIFO
// opened for reading would block the run).
TEST(OddKinds, FifoAndSocketAreDeletedAsFiles)
{
    // A socket's path has room for 107 bytes.
    TempTree tree(short_temp_folder());
    tree.dir("start/sub");
    ASSERT_EQ(mkfifo((tree.root() / "start/pipe.bak").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((tree.root() / "start/sub/keep.fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (tree.root() / "start/sub/sock.bak").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(sock);
    Outcome r = run_sweep_bounded({"START\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree.entries(), (std::vector<std::string>{"start/", "start/sub/", "start/sub/keep.fifo"}));
}

// --- Faults ----------------------------------------------------------------

// Swept as an ordinary user, a subdirectory the user may not read is passed
// over: everything else is swept, and the status says the run was not whole.
TEST(Faults, UnreadableSubdirectoryAsOrdinaryUser)
{
    if (std::string why = why_nobody_cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    TempTree tree;
    tree.file("start/a.bak", "1");
    tree.file("start/open/b.bak", "1");
    tree.file("start/shut/c.bak", "1");
    tree.file("start/shut/inner/d.bak", "1");
    tree.file("start/zz/e.bak", "1");
    tree.file("start/zz/keep.txt", "1");
    tree.give_to(65534, 65534);
    // Searchable but not readable: it can be entered by name, not listed.
    fs::permissions(tree.root() / "start/shut", fs::perms::owner_write | fs::perms::owner_exec);
    for (bool remove_dirs : {false, true}) {
        SCOPED_TRACE(remove_dirs ? "/r" : "no /r");
        std::vector<std::string> args{"START\\*.BAK", "/q"};
        if (remove_dirs)
            args.push_back("/r");
        ExecOptions options;
        options.as_nobody = true;
        Outcome r = run_sweep_bounded(args, tree.root(), options);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_FALSE(tree.exists("start/a.bak"));
        EXPECT_FALSE(tree.exists("start/open/b.bak"));
        EXPECT_FALSE(tree.exists("start/zz/e.bak"));
        EXPECT_TRUE(tree.exists("start/zz/keep.txt"));
        EXPECT_TRUE(tree.exists("start/shut/c.bak"));
        EXPECT_TRUE(tree.exists("start/shut/inner/d.bak"));
        EXPECT_EQ(tree.exists("start/open"), !remove_dirs);
    }
    fs::permissions(tree.root() / "start/shut", fs::perms::owner_all);
}

// Without "/q" the run must be answered on a terminal; with none, it ends by
// itself, deleting nothing, and says it did not do what it was asked.
TEST(Faults, NoTerminalAndNoQuietDeletesNothing)
{
    TempTree tree;
    tree.file("x.bak", "1");
    tree.file("sub/y.bak", "1");
    auto before = tree.entries();
    // The message names the quiet switch as the command line spells it.
    for (const auto &[args, quiet] : {std::pair{std::vector<std::string>{"*.BAK"}, "/q"},
                                      {std::vector<std::string>{"*.BAK", "/r"}, "/q"},
                                      {std::vector<std::string>{"-r", "*.BAK"}, "-q"}}) {
        Outcome r = run_sweep_bounded(args, tree.root());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(tree.entries(), before);
        // On the command line of options the question goes to the terminal
        // alone: with none, standard output stays empty.
        if (quiet[0] == '/')
            EXPECT_NE(r.out.find("Do you wish to continue? [Y/N] "), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Deleted File"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("sweep: terminal: no key can be read for the answer; use ") + quiet +
                             " to run without asking\n"),
                  std::string::npos)
            << r.out;
    }
}

} // namespace
