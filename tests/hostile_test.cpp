// Bad input and faults, each run on the built binary over a real tree: what
// must stay stays, the status says whether all was done, and the run ends by
// itself without a crash.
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
        ArgumentCase{"Empty", {""}, 0, true}, ArgumentCase{"EmptyQuiet", {"", "/q"}, 0, true},
        ArgumentCase{"EmptyQuietRemoving", {"/q", "", "/r"}, 0, true},
        // Too long to hold: never cut short to something that would match.
        ArgumentCase{"Letters5000", {std::string(5000, 'A'), "/q"}, 1, false},
        ArgumentCase{"Stars5000", {std::string(5000, '*'), "/q"}, 1, false},
        ArgumentCase{"Stars10000", {std::string(10000, '*'), "/q", "/r"}, 1, false},
        ArgumentCase{"PatternAfter10000", {std::string(10000, 'x').append("\\*.*"), "/q"}, 1, false},
        ArgumentCase{"Rooted10000", {std::string("{ROOT}\\").append(9999, '*'), "/q"}, 1, false},
        ArgumentCase{"Drive10000", {std::string("C:").append(9998, '*')}, 1, false},
        // Another drive names nothing on this host.
        ArgumentCase{"OtherDrive", {"D:*.*", "/q"}, 0, false},
        ArgumentCase{"OtherDriveRooted", {"Z:{ROOT}\\*.*", "/q", "/r"}, 0, false},
        // A name no entry has.
        ArgumentCase{"NoSuchDirectory", {"NOWHERE\\*.*", "/q", "/r"}, 0, false}),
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
    Outcome run(const std::vector<std::string> &args, const std::string &cwd) const
    {
        ExecOptions options;
        options.new_root = tree_.root();
        options.program_in_root = "/sweep";
        return run_sweep_bounded(args, cwd, options);
    }

  private:
    TempTree tree_;
};

// A switch typed twice leaves the second one as the path argument: taken as a
// path, its "/" would become "\" and sweep the drive from its root (deleting
// every file named R, and under "/r" every empty directory there is). It is
// no path: the usage line, and nothing is touched.
TEST(SwitchAsPath, IsTheUsageLineNotTheRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to confine the run with chroot";
    ConfinedRoot confined;
    const TempTree &root = confined.tree();
    root.file("R", "1");
    root.file("Q", "1");
    root.file("sub/r", "1");
    root.file("sub/x.bak", "1");
    root.dir("empty");
    root.file("work/keep.bak", "1");
    // Shows that the confinement works: a rooted path sweeps from its root.
    Outcome control = confined.run({"\\SUB\\*.BAK", "/q"}, "/work");
    ASSERT_EQ(control.status, 0) << control.out;
    ASSERT_FALSE(root.exists("sub/x.bak"));
    ASSERT_TRUE(root.exists("sub/r"));
    auto before = root.entries();
    for (const std::vector<std::string> &args : {
             std::vector<std::string>{"/r", "/r"},
             std::vector<std::string>{"x/r", "/q", "/r"}, // "x/r" holds "/r"
             std::vector<std::string>{"/q", "/r", "/R"},
             std::vector<std::string>{"/q", "/Q"},
             std::vector<std::string>{"/r/q", "/R/q"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome r = confined.run(args, "/work");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("usage: sweep <pathname> [/r] [/q] \n"), std::string::npos) << r.out;
        EXPECT_EQ(root.entries(), before);
    }
}

// --- Trees past the limits -------------------------------------------------

// Removes what dir_fd holds, to any depth and any path length, relative to
// open descriptors (the host's path limit does not bind them).
void remove_contents(int dir_fd)
{
    int fd = dup(dir_fd);
    DIR *d = fdopendir(fd);
    if (d == nullptr)
        return;
    std::vector<std::pair<std::string, bool>> names;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name, e->d_type == DT_DIR);
    }
    closedir(d);
    for (const auto &[name, is_dir] : names) {
        if (is_dir) {
            int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (child >= 0) {
                remove_contents(child);
                close(child);
            }
            unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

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

// The recursion stops at its bound: every level down to it is swept, none
// below it is entered, and the run says so.
TEST(HostileTree, DeeperThanTheDepthBound)
{
    TempTree tree;
    const int levels = SWEEP_DEPTH_MAX + 40;
    fs::path p = tree.root() / "start";
    std::vector<fs::path> dirs;
    for (int depth = 1; depth <= levels; ++depth) {
        dirs.push_back(p);
        p /= "d";
    }
    fs::create_directories(dirs.back());
    for (const fs::path &d : dirs)
        std::ofstream(d / "x.bak") << "1";
    Outcome r = run_sweep_bounded({"START\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 1) << r.out;
    for (int depth = 1; depth <= levels; ++depth)
        ASSERT_EQ(fs::exists(dirs[depth - 1] / "x.bak"), depth > static_cast<int>(SWEEP_DEPTH_MAX))
            << "depth " << depth;
}

// With too few open files for the depth, the levels that can be opened are
// swept and the rest passed over; nothing crashes.
TEST(HostileTree, TooFewOpenFilesForTheDepth)
{
    TempTree tree;
    std::vector<fs::path> dirs;
    fs::path p = tree.root() / "start";
    for (int depth = 1; depth <= 60; ++depth, p /= "d")
        dirs.push_back(p);
    fs::create_directories(dirs.back());
    for (const fs::path &d : dirs) {
        std::ofstream(d / "x.bak") << "1";
        std::ofstream(d / "keep") << "1";
    }
    ExecOptions options;
    options.open_files = 20;
    Outcome r = run_sweep_bounded({"START\\*.BAK", "/q", "/r"}, tree.root(), options);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(dirs.front() / "x.bak"));
    EXPECT_TRUE(fs::exists(dirs.back() / "x.bak"));
    bool kept_above = false;
    for (const fs::path &d : dirs) {
        bool kept = fs::exists(d / "x.bak");
        EXPECT_TRUE(kept || !kept_above) << d << ": swept below a level that was not";
        kept_above |= kept;
        EXPECT_TRUE(fs::exists(d / "keep")) << d;
    }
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
    bool entered = c.entry.find('\\') == std::string::npos;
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
                      // A name with a backslash would name another path: it is
                      // never listed, and the run says it passed it over.
                      NameCase{"Backslash", "a\\b.bak", "*.BAK", false, 1},
                      NameCase{"BackslashEveryName", "x\\..\\y", "*", false, 1}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.name; });

// A backslash name is not listed, so it can never be mistaken for the path
// it spells: "a\b.bak" must not lead to a\b.bak below a directory "a".
TEST(OddNames, BackslashNameDoesNotReachThePathItSpells)
{
    TempTree tree;
    tree.file("start/a\\b.bak", "1");
    tree.file("start/a/b.txt", "1");
    tree.file("start/a/keep.bak.txt", "1");
    auto before = tree.entries();
    Outcome r = run_sweep_bounded({"START\\*.BAK", "/q", "/r"}, tree.root());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(tree.entries(), before);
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

// A FIFO and a socket that match are files: deleted, never opened (a FIFO
// opened for reading would block the run).
TEST(OddKinds, FifoAndSocketAreDeletedAsFiles)
{
    TempTree tree;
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
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the sweep as another user";
    TempTree tree;
    tree.file("start/a.bak", "1");
    tree.file("start/open/b.bak", "1");
    tree.file("start/shut/c.bak", "1");
    tree.file("start/shut/inner/d.bak", "1");
    tree.file("start/zz/e.bak", "1");
    tree.file("start/zz/keep.txt", "1");
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(tree.root().c_str(), nobody, nobody), 0);
    for (auto &e : fs::recursive_directory_iterator(tree.root()))
        ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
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
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"*.BAK"}, std::vector<std::string>{"*.BAK", "/r"}}) {
        Outcome r = run_sweep_bounded(args, tree.root());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(tree.entries(), before);
        EXPECT_NE(r.out.find("Do you wish to continue? [Y/N] "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Deleted File"), std::string::npos) << r.out;
    }
}

} // namespace
