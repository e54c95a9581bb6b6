// Benchmark of the built sweep against two floors and against the tools a
// user would reach for instead: GNU find with -delete, and rm -rf for a whole
// tree.
//
// The floors (floor_bare.cpp, floor_in_order.cpp) delete exactly what sweep
// deletes with the least work there is: the bare one reads each directory once
// and unlinks as it reads; the in-order one keeps sweep's order, reading each
// directory whole and deleting in byte order of the names. The in-order floor
// is the true floor for what sweep does; the bare one shows what that order
// costs.
//
// For each case the driver runs, in rounds, each program once on its own
// fresh copy of the case's tree (building the copy is not timed), sweep first
// in one round and last in the next, the others turning, and checks that all
// of them left the same entries. It prints the median ratios of sweep's time
// to the floor's and the peer's with their min and max, the peak resident
// memory of sweep and the peer, and, from one further run each under `perf
// stat` (or `strace -c -f`), system calls per deleted file. A scaling table
// then gives the time per entry of every program in one directory of 10,000
// to 1,000,000 entries. With --jobs, sweep runs at -j N (N: its default, one
// more than the CPUs this process may run on, at most 16, and 1 on one CPU)
// and, as one more program of every round,
// at -j 1; a table of threads then gives its speed-up over -j 1 and over the
// peer, its user and system time, system calls and peak memory against -j 1,
// and each against its target. Nothing fails on a target missed: this is a
// measuring tool, not a test.
//
// The real trees are cases of the main table like the others, copied as they
// are for every run: the node_modules of an npm install of a pinned list of
// packages (bench/node-tree), four times, and this machine's /usr/include,
// each with a pattern that matches a few percent of its files, about half,
// and none.
//
// The grid (--grid) runs sweep at its threads against -j 1 alone, on
// shapes of tree that span files per directory, directories, depth, what
// matches and /r, on both sides of every size the work ahead decides by; a
// table gives each cell's speed-up and costs against their targets, and a
// summary how the cells of each size stand.
//
// With --latency, the programs run on the latency file system
// (latency_fs.cpp), mounted over the work folder's tree, where every metadata
// operation waits the time given, as across a network. With --cpus, every
// program runs on the CPUs listed alone, as on a machine that has no more.
//
//     sweep_bench SWEEP_BINARY [--pairs N] [--case NAME]... [--grid]
//                 [--tmpfs] [--jobs[=N]] [--cpus LIST] [--latency TIME]
//                 [--limit SECONDS] [--strace] [--verbose]
//
// --pairs N: rounds per case (5; 3 at most for a row of the scaling table
// alone of a million entries). --case NAME: only the cases named, on any file
// system ("scaling": every row of the scaling table; "real": the real trees;
// "grid": the grid, as --grid; a cell by its name in the grid's table);
// without it, every case that runs on this file system but the grid:
// `million` on a tmpfs only, the real trees not on the latency file system,
// and there only `typical`, `no-match`, `progress`, `flat` and `wide-20k-r`.
// --grid: the grid alone, with -j as --jobs gives it. --cpus LIST (0,1 or
// 0-3): every program on those CPUs, sweep's default threads as many.
// --tmpfs: run on a tmpfs mounted for the run.
// --jobs: sweep at its default threads and at -j 1 (a sweep without -j,
// whose --help does not mention --jobs, runs at its default alone, with a
// note); --jobs=N: at -j N instead of the default. --latency TIME (0.5ms,
// 500us): run on the latency file system, over the tmpfs with --tmpfs.
// --limit SECONDS: kill a run after that long (600) and report its case as
// cut off. --strace: count system calls with strace even where perf could.
// --verbose: each run's time, and each case's, on standard error.
#include "confine.h"
#include "platform/serve.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

std::string sweep_path;
const std::string floor_bare_path = SWEEP_FLOOR_BARE;
const std::string floor_in_order_path = SWEEP_FLOOR_IN_ORDER;
const std::string latency_fs_path = SWEEP_LATENCY_FS; // empty where it is not built
fs::path work;                                        // everything the benchmark writes lives below this
fs::path trees; // where the copies of the trees are built, looked at and removed
fs::path runs;  // where the programs run on them: trees, or a view of it
bool on_tmpfs = false;
bool verbose = false; // print each run's time on standard error

// The work folder itself lies on a mount that confinement made read-only, so
// it cannot be removed from inside. A helper forked before confinement waits
// for the end of this process (its pipe closing) and then removes the folder,
// which by then is empty unless an interrupted run left its trees in it.
int remover_pipe = -1;
pid_t remover = 0;

void start_remover()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[1]);
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        char c;
        for (;;) {
            ssize_t n = read(p[0], &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        rmdir(work.c_str()); // only ever an empty directory
        _exit(0);
    }
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return;
    }
    remover_pipe = p[1];
    remover = pid;
}

void stop_launcher();
void stop_latency_fs();

void clean_up()
{
    stop_launcher();
    stop_latency_fs();
    if (work.empty())
        return;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(work, ec))
        fs::remove_all(e.path(), ec);
    if (remover > 0) {
        close(remover_pipe);
        waitpid(remover, nullptr, 0);
        remover = 0;
    }
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "sweep_bench: %s\n", what.c_str());
    clean_up();
    std::exit(2);
}

// How a program is started: its arguments, the directory it runs in, where
// its standard output and error go, and whether it runs on a pseudo-terminal
// of its own with `keys` already typed on it.
struct Command {
    std::vector<std::string> argv;
    fs::path cwd;
    fs::path out = "/dev/null";
    fs::path err = "/dev/null";
    bool on_terminal = false;
    std::string keys;
};

// A run that has not ended after this long is killed: a program waiting for
// a key that never comes must not hang the benchmark, nor a slow one hold it
// for good. --limit changes it.
unsigned run_limit_seconds = 600;
volatile pid_t running = 0;
volatile sig_atomic_t timed_out = 0;

void on_alarm(int)
{
    if (running > 0) {
        timed_out = 1;
        kill(running, SIGKILL);
    }
}

// --cpus: the processors every program runs on, set as its affinity in the
// child before it starts. The benchmark keeps its own for building and
// removing the trees, which are not timed.
bool cpus_given = false;
cpu_set_t run_cpus;

struct Outcome {
    double seconds;     // wall-clock
    double cpu_seconds; // user and system time
    long max_rss_kib;
    int status;
    bool over_limit; // killed at the run limit
};

constexpr int COULD_NOT_RUN = -1; // the status of a command that was never started

// Types keys on the terminal once the program pid has taken it out of line
// mode (it asks then, having thrown away anything typed before), watching
// the terminal's mode a few microseconds apart; the time that takes is
// timed with the run, as a user's answer would be. False when the keys could
// not be typed; true too when the program ended without asking.
bool type_when_asked(pid_t pid, int master, int slave, const std::string &keys)
{
    for (;;) {
        struct termios mode;
        if (tcgetattr(slave, &mode) != 0)
            return false;
        if ((mode.c_lflag & ICANON) == 0)
            break;
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
            return false;
        if (info.si_pid == pid)
            return true;
        struct timespec pause = {0, 20 * 1000};
        nanosleep(&pause, nullptr);
    }
    return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

// Runs the command to its end. The clock runs from just before the fork to
// the end of the wait; setting up the terminal is outside it.
Outcome run_here(const Command &c)
{
    const Outcome not_run = {0, 0, 0, COULD_NOT_RUN, false};
    int master = -1, slave = -1;
    std::string slave_name;
    if (c.on_terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return not_run;
        slave_name = ptsname(master);
        slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return not_run;
        // A line-mode terminal: sweep throws away what was typed before it
        // asks, so the keys are typed once it has taken its key mode.
        struct termios mode;
        tcgetattr(slave, &mode);
        mode.c_lflag |= ICANON | ECHO;
        tcsetattr(slave, TCSANOW, &mode);
    }
    std::vector<char *> argv;
    for (const std::string &a : c.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        return not_run;
    if (pid == 0) {
        if (c.on_terminal) {
            setsid();
            int tty = open(slave_name.c_str(), O_RDWR);
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
                _exit(126);
            close(tty);
            close(master);
            close(slave);
        }
        int in = open("/dev/null", O_RDONLY);
        int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(c.cwd.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (cpus_given && sched_setaffinity(0, sizeof run_cpus, &run_cpus) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    timed_out = 0;
    running = pid;
    alarm(run_limit_seconds);
    if (c.on_terminal && !type_when_asked(pid, master, slave, c.keys))
        kill(pid, SIGKILL);
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            return not_run;
    auto stop = std::chrono::steady_clock::now();
    alarm(0);
    running = 0;
    if (c.on_terminal) {
        close(master);
        close(slave);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto cpu = [](const struct timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(stop - start).count(), cpu(usage.ru_utime) + cpu(usage.ru_stime),
            usage.ru_maxrss, code, timed_out != 0};
}

// The runs are started by a launcher: a process forked at the start, while
// the benchmark is still small. A child's peak resident memory, as wait4
// reports it, counts what the child held between fork and exec, which is the
// forking process's memory; forked from the benchmark itself, once it has
// built and read trees in threads, every program would seem to need
// megabytes more than it does.
int launcher_requests = -1, launcher_replies = -1;
pid_t launcher = 0;

bool write_all(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, std::size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_text(int fd, const std::string &text)
{
    std::uint32_t n = static_cast<std::uint32_t>(text.size());
    return write_all(fd, &n, sizeof n) && write_all(fd, text.data(), n);
}

bool read_text(int fd, std::string *text)
{
    std::uint32_t n = 0;
    if (!read_all(fd, &n, sizeof n))
        return false;
    text->resize(n);
    return read_all(fd, text->data(), n);
}

bool send_command(int fd, const Command &c)
{
    std::uint32_t n = static_cast<std::uint32_t>(c.argv.size());
    bool ok = write_all(fd, &n, sizeof n);
    for (const std::string &a : c.argv)
        ok = ok && write_text(fd, a);
    char terminal = c.on_terminal ? 1 : 0;
    return ok && write_text(fd, c.cwd.string()) && write_text(fd, c.out.string()) &&
           write_text(fd, c.err.string()) && write_all(fd, &terminal, 1) && write_text(fd, c.keys);
}

bool receive_command(int fd, Command *c)
{
    std::uint32_t n = 0;
    if (!read_all(fd, &n, sizeof n))
        return false;
    c->argv.assign(n, "");
    bool ok = true;
    for (std::string &a : c->argv)
        ok = ok && read_text(fd, &a);
    std::string cwd, out, err;
    char terminal = 0;
    ok = ok && read_text(fd, &cwd) && read_text(fd, &out) && read_text(fd, &err) &&
         read_all(fd, &terminal, 1) && read_text(fd, &c->keys);
    c->cwd = cwd;
    c->out = out;
    c->err = err;
    c->on_terminal = terminal != 0;
    return ok;
}

void start_launcher()
{
    int requests[2], replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)
        fail("cannot make the launcher's pipes");
    pid_t pid = fork();
    if (pid < 0)
        fail("cannot fork the launcher");
    if (pid == 0) {
        close(requests[1]);
        close(replies[0]);
        if (remover_pipe >= 0)
            close(remover_pipe);
        Command c;
        while (receive_command(requests[0], &c)) {
            Outcome o = run_here(c);
            if (!write_all(replies[1], &o, sizeof o))
                break;
        }
        _exit(0);
    }
    close(requests[0]);
    close(replies[1]);
    launcher_requests = requests[1];
    launcher_replies = replies[0];
    launcher = pid;
}

void stop_launcher()
{
    if (launcher <= 0)
        return;
    close(launcher_requests);
    close(launcher_replies);
    waitpid(launcher, nullptr, 0);
    launcher = 0;
}

Outcome run(const Command &c)
{
    Outcome o;
    if (!send_command(launcher_requests, c) || !read_all(launcher_replies, &o, sizeof o))
        fail("the launcher has gone");
    if (o.status == COULD_NOT_RUN)
        fail("cannot run " + c.argv[0]);
    return o;
}

// ---- Trees -------------------------------------------------------------

// A file with a little content, so that deleting it frees a block as deleting
// a real file does; or an empty one.
void make_file(const fs::path &p, bool content = true)
{
    static const std::string text(100, 'x');
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (content && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())))
        fail("cannot write " + p.string());
    close(fd);
}

// The name prefix, n in decimal, suffix; n with leading zeros to as many
// digits as the largest of the run needs, and at least `least`.
std::string numbered_name(const char *prefix, long n, long largest, int least, const char *suffix = "")
{
    int width = std::max(least, static_cast<int>(std::to_string(largest).size()));
    char name[64];
    std::snprintf(name, sizeof name, "%.8s%0*ld%.8s", prefix, std::min(width, 20), n, suffix);
    return name;
}

// Which files of a tree have content. A file that no case deletes needs none:
// it is only listed, and an empty one is quicker to build and to clear away
// after the run, above all on a disk, where freeing a block can cost a wait.
enum class Content { NONE, MATCHING, ALL };

// Fills dir with `files` files named f000.txt, f001.txt, ... (at least three
// digits, as many as the largest number needs) of which one in `every`, from
// the first, ends in .bak instead. Returns how many end in .bak.
long fill(const fs::path &dir, long files, int every, Content content)
{
    long matching = 0;
    for (long i = 0; i < files; ++i) {
        bool match = every > 0 && i % every == 0;
        make_file(dir / numbered_name("f", i, files - 1, 3, match ? ".bak" : ".txt"),
                  content == Content::ALL || (match && content == Content::MATCHING));
        matching += match;
    }
    return matching;
}

std::string numbered(const char *prefix, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
}

// What a tree holds, as its builder reports it.
struct Counts {
    long files = 0;    // every file in it
    long matching = 0; // those ending in .bak
    long entries = 0;  // every entry, its root included, where the builder counted them
};

struct Tree {
    std::string name;
    std::function<Counts(const fs::path &)> build;
    long entries;          // about how many, files and directories
    long long bytes = 0;   // about how much content a copy holds, where that is much
    bool few_dirs = false; // fewer than 200 directories
    Counts counts = {};
};

// 400 directories in three levels (8, 56, 336), 50 files in each, one in
// five matching.
std::function<Counts(const fs::path &)> build_typical(Content content)
{
    return [content](const fs::path &root) {
        Counts n;
        for (int a = 0; a < 8; ++a) {
            fs::path da = root / numbered("dir", a);
            fs::create_directories(da);
            n.matching += fill(da, 50, 5, content);
            for (int b = 0; b < 7; ++b) {
                fs::path db = da / numbered("sub", b);
                fs::create_directories(db);
                n.matching += fill(db, 50, 5, content);
                for (int c = 0; c < 6; ++c) {
                    fs::path dc = db / numbered("leaf", c);
                    fs::create_directories(dc);
                    n.matching += fill(dc, 50, 5, content);
                }
            }
        }
        n.files = 400 * 50;
        return n;
    };
}

// One directory holding `subdirs` subdirectories, d0000, d0001, ... each with
// one matching file.
std::function<Counts(const fs::path &)> build_wide(long subdirs)
{
    return [subdirs](const fs::path &root) {
        for (long i = 0; i < subdirs; ++i) {
            fs::path dir = root / numbered_name("d", i, subdirs - 1, 4);
            fs::create_directory(dir);
            make_file(dir / "old.bak");
        }
        return Counts{subdirs, subdirs};
    };
}

// One directory holding `files` files, every other one matching.
std::function<Counts(const fs::path &)> build_flat(long files, Content content)
{
    return [files, content](const fs::path &root) { return Counts{files, fill(root, files, 2, content)}; };
}

// 200,000 entries in 2,000 directories (20 holding 99 each) and 99 files in
// each directory: 198,000 files, of which 20,000 (one entry in ten) match.
Counts build_large(const fs::path &root)
{
    Counts n;
    for (int a = 0; a < 20; ++a) {
        fs::path da = root / numbered("top", a);
        fs::create_directories(da);
        n.matching += fill(da, 99, 10, Content::MATCHING);
        for (int b = 0; b < 99; ++b) {
            fs::path db = da / numbered("d", b);
            fs::create_directories(db);
            n.matching += fill(db, 99, 10, Content::MATCHING);
        }
    }
    n.files = 2000 * 99;
    return n;
}

// Calls job(i) for i in [0, n), each in a thread of its own. The jobs here
// build, read or remove trees in separate directories, so they seldom wait
// for each other; no program is timed while they run.
void in_parallel(std::size_t n, const std::function<void(std::size_t)> &job)
{
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back(job, i);
    for (std::thread &t : threads)
        t.join();
}

// 1,000,000 files in 1,000 directories below the start, 1,000 in each, every
// one with content, as `everything` has. Built by several threads: alone,
// one would take long over each copy.
Counts build_million(const fs::path &root)
{
    constexpr int DIRS = 1000;
    constexpr long FILES = 1000;
    constexpr int BUILDERS = 16;
    for (int d = 0; d < DIRS; ++d)
        fs::create_directory(root / numbered_name("d", d, DIRS - 1, 3));
    in_parallel(BUILDERS, [&](std::size_t b) {
        for (int d = static_cast<int>(b); d < DIRS; d += BUILDERS)
            fill(root / numbered_name("d", d, DIRS - 1, 3), FILES, 0, Content::ALL);
    });
    return Counts{DIRS * FILES, 0};
}

// A shape of the grid: `dirs` directories in `depth` levels below the start,
// each holding `files` files of which all, one in ten or none match; swept
// with or without /r; the files empty or with a little content.
struct Shape {
    long dirs;
    long files;
    int depth;
    enum Match { ALL, TENTH, NONE } match;
    bool remove_dirs;
    bool content = false;
};

// "200x250-all-r", "1000x50-d3-tenth", "400x250-all-r-c": what --case takes.
std::string shape_name(const Shape &s)
{
    std::string name = std::to_string(s.dirs) + "x" + std::to_string(s.files);
    if (s.depth > 1)
        name += "-d" + std::to_string(s.depth);
    name += s.match == Shape::ALL ? "-all" : s.match == Shape::TENTH ? "-tenth" : "-none";
    if (s.remove_dirs)
        name += "-r";
    if (s.content)
        name += "-c";
    return name;
}

// How many of `dirs` directories each of `depth` levels holds: growing by
// one ratio from level to level (8, 64, 512 for 584 in three), the deepest
// taking what is left, every level at least one.
std::vector<long> level_sizes(long dirs, int depth)
{
    auto total = [depth](double ratio) {
        double sum = 0, level = 1;
        for (int k = 0; k < depth; ++k)
            sum += level *= ratio;
        return sum;
    };
    double low = 1, high = static_cast<double>(dirs);
    for (int i = 0; i < 100; ++i) {
        double mid = (low + high) / 2;
        (total(mid) < static_cast<double>(dirs) ? low : high) = mid;
    }
    std::vector<long> sizes;
    long left = dirs;
    double level = 1;
    for (int k = 0; k < depth; ++k) {
        level *= high;
        long least_after = depth - 1 - k;
        long n = k + 1 == depth ? left : std::clamp(std::lround(level), 1L, std::max(1L, left - least_after));
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

// The tree of a shape: each level's directories shared out in turn among
// those of the level above, then filled, by several threads where the tree
// is large.
Counts build_shape(const fs::path &root, const Shape &s)
{
    std::vector<fs::path> above = {root}, every;
    for (long n : level_sizes(s.dirs, s.depth)) {
        long parents = static_cast<long>(above.size());
        long most = (n + parents - 1) / parents;
        std::vector<fs::path> level;
        for (long j = 0; j < n; ++j) {
            level.push_back(above[static_cast<std::size_t>(j % parents)] /
                            numbered_name("d", j / parents, most - 1, 3));
            fs::create_directory(level.back());
        }
        every.insert(every.end(), level.begin(), level.end());
        above = std::move(level);
    }
    constexpr long MANY = 100000;
    std::size_t builders = s.dirs * s.files >= MANY ? 8 : 1;
    std::vector<long> matching(builders);
    in_parallel(builders, [&](std::size_t b) {
        for (std::size_t i = b; i < every.size(); i += builders)
            matching[b] += fill(every[i], s.files, s.match == Shape::TENTH ? 10 : 0,
                                s.content ? Content::ALL : Content::NONE);
    });
    Counts n;
    n.files = s.dirs * s.files;
    for (long m : matching)
        n.matching += m;
    n.entries = 1 + s.dirs * (1 + s.files);
    return n;
}

// On a disk the copies are written out before they are run, so that no run
// pays for the writeback of its own tree; a tmpfs has nothing to write.
void settle()
{
    if (on_tmpfs)
        return;
    int fd = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// How many copies of the tree may exist at once: as many as asked for, while
// they hold some 800,000 entries and 1 GiB of content in all at most.
std::size_t copies_at_once(const Tree &t, std::size_t wanted)
{
    constexpr long long MOST_BYTES = 1LL << 30;
    std::size_t by_entries = static_cast<std::size_t>(800000 / std::max(t.entries, 1L));
    std::size_t by_bytes = static_cast<std::size_t>(MOST_BYTES / std::max(t.bytes, 1LL));
    return std::clamp<std::size_t>(std::min(by_entries, by_bytes), 1, wanted);
}

// n fresh copies of the tree in run/, built at once, and their names. Each copy
// is built anew, the same way every time: quicker than copying a master tree,
// and nothing but the copies is held in memory on a tmpfs.
std::vector<std::string> fresh_copies(Tree &t, std::size_t n)
{
    static int serial = 0;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i)
        names.push_back(numbered("t", serial++));
    std::vector<Counts> counts(n);
    in_parallel(n, [&](std::size_t i) {
        fs::path dest = trees / names[i];
        fs::create_directories(dest);
        counts[i] = t.build(dest);
    });
    t.counts = counts[0];
    settle();
    return names;
}

// Removes a tree below its open parent, never following a link.
void remove_below(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR *dir = fdopendir(fd);
        std::vector<std::string> names;
        while (struct dirent *d = readdir(dir))
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.push_back(d->d_name);
        for (const std::string &n : names)
            remove_below(dirfd(dir), n.c_str());
        closedir(dir);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_copy(const std::string &name)
{
    int trees_fd = open(trees.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (trees_fd < 0)
        fail("cannot open " + trees.string());
    remove_below(trees_fd, name.c_str());
    close(trees_fd);
}

// What is left of a copy: the number of entries and a sum of the hashes of
// their paths inside it, so that runs can be seen to have left the same.
struct Remains {
    long entries = 0;
    std::uint64_t hash_sum = 0;
    bool operator==(const Remains &) const = default;
};

Remains remains_at(const fs::path &root)
{
    Remains r;
    if (!fs::exists(fs::symlink_status(root)))
        return r;
    r.entries = 1;
    std::size_t cut = root.native().size();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        ++r.entries;
        r.hash_sum += std::hash<std::string>{}(it->path().native().substr(cut));
    }
    return r;
}

Remains remains_of(const std::string &name)
{
    return remains_at(trees / name);
}

// ---- Cases -------------------------------------------------------------

// The programs of a case. Sweep and the floors are given the same pattern as
// the peer; every program runs in the run directory and is given the copy by
// a relative name: an absolute one holding, say, "/run" would be taken by
// sweep for the switch /r. ONE_THREAD is the same sweep at -j 1, run only
// with --jobs; sweep is then run at -j threads.
enum Program { SWEEP, ONE_THREAD, FLOOR, BARE, PEER, PROGRAMS };
const char *const program_names[PROGRAMS] = {"sweep", "sweep -j 1", "floor", "bare", "peer"};

// With --jobs: sweep's threads (the default count unless --jobs=N gives
// another); 0 runs sweep with its own default and the command line it has
// always taken, without -j.
int threads = 0;

// The file systems a case can run on, as bits: the cases that would take an
// hour somewhere run there only when named.
enum Where : unsigned { TMPFS = 1, DISK = 2, LATENCY = 4, ANYWHERE = TMPFS | DISK | LATENCY };

struct Case {
    std::string name;
    std::string peer_name;
    Tree *tree;
    std::string pattern; // as find -iname and the floors take it
    bool remove_dirs;    // sweep /r, the floors' -r
    // Given the copy's name and sweep's threads (as the global): the
    // commands of sweep and the peer.
    std::function<Command(const std::string &, int)> sweep;
    std::function<Command(const std::string &)> peer;
    // Which of the tree's files go; COUNTED: those the runs took away, for a
    // tree copied as it is, where nobody named them.
    enum { NONE, MATCHING, ALL, COUNTED } deletes;
    // Its row in the scaling table, if any: the group the row belongs to and
    // the entries of the one directory its time is divided by.
    std::string scaling_group = "";
    long scaling_entries = 0;
    bool in_main_table = true;
    unsigned runs_on = ANYWHERE; // where it runs unless named
    // A cell of the grid: sweep at its threads and at -j 1 alone, with no
    // floor and no peer, in a table of its own.
    const Shape *shape = nullptr;
    std::string group = ""; // what --case also picks it by: "real" for the real trees
};

Command floor_command(const Case &k, Program which, const std::string &copy)
{
    Command c;
    c.argv = {which == FLOOR ? floor_in_order_path : floor_bare_path};
    if (k.remove_dirs)
        c.argv.push_back("-r");
    c.argv.push_back(copy);
    c.argv.push_back(k.pattern);
    c.cwd = runs;
    return c;
}

Command command_for(const Case &k, Program which, const std::string &copy)
{
    switch (which) {
    case SWEEP:
        return k.sweep(copy, threads);
    case ONE_THREAD:
        return k.sweep(copy, 1);
    case PEER:
        return k.peer(copy);
    default:
        return floor_command(k, which, copy);
    }
}

// The programs of round i (ONE_THREAD with --jobs only, and alone beside
// sweep for a cell of the grid), in the order they run: sweep first in one
// round and last in the next, so that each other program's time pairs with
// sweep's in alternating order, and the others turning from round to round,
// so that none always follows the same one.
std::vector<Program> round_order(const Case &k, int i)
{
    std::vector<Program> others;
    for (int p = SWEEP + 1; p < PROGRAMS; ++p)
        if (p == ONE_THREAD ? threads > 0 : k.shape == nullptr)
            others.push_back(static_cast<Program>(p));
    std::rotate(others.begin(), others.begin() + (i / 2) % static_cast<int>(others.size()), others.end());
    if (i % 2 == 0)
        others.insert(others.begin(), SWEEP);
    else
        others.push_back(SWEEP);
    return others;
}

// At most this many rounds for a row of the scaling table alone whose tree
// has this many entries or more.
constexpr long BIG_TREE = 500000;
constexpr int BIG_TREE_ROUNDS = 3;

struct Result {
    bool run = false;
    std::string over_limit; // the program that was killed at the run limit
    std::vector<double> seconds[PROGRAMS], cpu[PROGRAMS];
    long rss_kib[PROGRAMS] = {};
    long calls[PROGRAMS] = {-1, -1, -1, -1, -1}; // in all; -1 where not counted
    long deleted = 0;                            // files each run deletes
    long left_entries = 0;                       // entries each run left
};

// The median; NaN for no values (a program that was not run).
double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool found_on_path(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// How system calls are counted. perf counts them at the kernel's tracepoint
// and costs the run next to nothing; strace stops the program at every call,
// which in a large tree makes its run minutes long. Both count the same calls.
enum class Counter { NONE, PERF, STRACE };
Counter counter = Counter::NONE;

// The system calls of the command and its children, or -1 when they cannot
// be had.
long count_calls(Command c)
{
    fs::path report = work / "calls.txt";
    std::vector<std::string> argv;
    if (counter == Counter::PERF)
        argv = {"perf", "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "-o", report.string(), "--"};
    else if (counter == Counter::STRACE)
        argv = {"strace", "-c", "-f", "-o", report.string(), "--"};
    else
        return -1;
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    c.argv = argv;
    if (run(c).status != 0)
        return -1;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // perf: "20130,,raw_syscalls:sys_enter,46742708,100.00,,", the count first.
        if (counter == Counter::PERF && line.find(",raw_syscalls:sys_enter,") != std::string::npos)
            return std::isdigit(static_cast<unsigned char>(line[0])) ? std::atol(line.c_str()) : -1;
        // strace: "100.00  0.001234  1  5678  12  total", the calls fourth.
        if (counter == Counter::STRACE && line.find(" total") != std::string::npos) {
            std::istringstream fields(line);
            std::string f[4];
            for (std::string &x : f)
                fields >> x;
            return f[3].empty() ? -1 : std::atol(f[3].c_str());
        }
    }
    return -1;
}

// Takes perf where it counts here (it needs the tracepoint, and so root or a
// lenient perf_event_paranoid), else strace where it is installed; strace
// alone when asked to.
void choose_counter(bool strace_only)
{
    counter = found_on_path("strace") ? Counter::STRACE : Counter::NONE;
    if (strace_only)
        return;
    Command probe;
    probe.argv = {"true"};
    probe.cwd = work;
    Counter fallback = counter;
    counter = Counter::PERF;
    if (count_calls(probe) <= 0)
        counter = fallback;
}

std::string per_file(long calls, long deleted)
{
    if (calls < 0)
        return "-";
    char text[32];
    if (deleted > 0)
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(calls) / static_cast<double>(deleted));
    else
        std::snprintf(text, sizeof text, "(%ld)", calls);
    return text;
}

// On a terminal, what the benchmark is doing, on one line that the next
// message or the next line of the table overwrites; elsewhere nothing.
void show_progress(const std::string &what)
{
    static const bool shown = isatty(2) != 0;
    if (shown)
        std::fprintf(stderr, "\r\033[K%s...", what.c_str());
}

void end_progress()
{
    static const bool shown = isatty(2) != 0;
    if (shown)
        std::fprintf(stderr, "\r\033[K");
}

// ---- Real trees ----------------------------------------------------------

// A tree as a machine has it, copied as it is `copies` times below the root
// (copy0/NAME, copy1/NAME, ...): directories, files with their content, links
// as links.
std::function<Counts(const fs::path &)> build_copies(const fs::path &master, int copies)
{
    return [master, copies](const fs::path &root) {
        for (int c = 0; c < copies; ++c) {
            fs::path into = root / numbered("copy", c);
            fs::create_directory(into);
            fs::copy(master, into / master.filename(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        Counts n;
        n.entries = remains_at(root).entries;
        return n;
    };
}

// What a master tree holds: its files and links, its directories, and the
// bytes of its files.
struct TreeSize {
    long files = 0, dirs = 0;
    long long bytes = 0;
};

TreeSize size_of(const fs::path &master)
{
    TreeSize size;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(master, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ++size.dirs;
        } else {
            ++size.files;
            if (it->is_regular_file(ec) && !it->is_symlink(ec))
                size.bytes += static_cast<long long>(it->file_size(ec));
        }
    }
    return size;
}

// The node_modules tree that npm installs from the list in bench/node-tree
// (package.json, and package-lock.json with every version pinned), kept in
// the user's cache folder ($XDG_CACHE_HOME, else ~/.cache) below
// sweep-bench/, one folder for each lock file, so that it is installed once.
// Installed with --ignore-scripts: no package's own script runs. Empty, with
// the reason in *why, where npm or its registry cannot be reached.
fs::path node_modules_master(std::string *why)
{
    const fs::path list = fs::path(SWEEP_BENCH_SOURCE) / "node-tree";
    std::ifstream lock_file(list / "package-lock.json");
    std::stringstream lock;
    lock << lock_file.rdbuf();
    if (!lock_file || lock.str().empty()) {
        *why = "cannot read " + (list / "package-lock.json").string();
        return {};
    }
    const char *xdg = std::getenv("XDG_CACHE_HOME"), *home = std::getenv("HOME");
    fs::path cache = xdg != nullptr && *xdg == '/'     ? fs::path(xdg)
                     : home != nullptr && *home == '/' ? fs::path(home) / ".cache"
                                                       : fs::path();
    if (cache.empty()) {
        *why = "neither $XDG_CACHE_HOME nor $HOME names a folder to keep it in";
        return {};
    }
    char key[32];
    std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(lock.str()));
    fs::path kept = cache / "sweep-bench" / (std::string("node-tree-") + key);
    if (fs::is_directory(kept / "node_modules"))
        return kept / "node_modules";
    if (!found_on_path("npm")) {
        *why = "npm is not installed (Debian package npm)";
        return {};
    }
    fs::path part = kept.string() + ".part";
    std::error_code ec;
    fs::remove_all(part, ec);
    fs::create_directories(part, ec);
    for (const char *name : {"package.json", "package-lock.json"})
        if (!ec)
            fs::copy_file(list / name, part / name, ec);
    if (ec) {
        *why = "cannot prepare " + part.string() + ": " + ec.message();
        return {};
    }
    show_progress("installing node_modules with npm into " + kept.string());
    Command c;
    c.argv = {"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"};
    c.cwd = part;
    c.out = part / "npm-output.txt";
    c.err = part / "npm-errors.txt";
    Outcome o = run_here(c);
    end_progress();
    if (o.status != 0 || !fs::is_directory(part / "node_modules")) {
        // Its first line names the failure ("npm error code ECONNREFUSED").
        std::ifstream errors(c.err);
        std::string first;
        while (first.empty() && std::getline(errors, first)) {
        }
        *why = "npm ci ended with status " + std::to_string(o.status) + (first.empty() ? "" : ": " + first) +
               " (all it said: " + c.err.string() + ")";
        return {};
    }
    fs::rename(part, kept, ec);
    if (ec) {
        *why = "cannot keep it in " + kept.string() + ": " + ec.message();
        return {};
    }
    return kept / "node_modules";
}

// Gives each of n runs a fresh copy of the tree: builds the copies a batch at
// a time, hands them to use(j, copy) one after the other, then takes what each
// left into (*left)[j] and removes them. Stops, with false, after the first
// use that returns false.
bool with_fresh_copies(Tree &t, std::size_t n,
                       const std::function<bool(std::size_t, const std::string &)> &use,
                       std::vector<Remains> *left)
{
    left->assign(n, Remains{});
    std::size_t batch = copies_at_once(t, n);
    for (std::size_t from = 0; from < n; from += batch) {
        std::size_t size = std::min(batch, n - from);
        std::vector<std::string> copies = fresh_copies(t, size);
        bool going = true;
        for (std::size_t j = 0; j < size && going; ++j)
            going = use(from + j, copies[j]);
        in_parallel(size, [&](std::size_t j) {
            (*left)[from + j] = remains_of(copies[j]);
            remove_copy(copies[j]);
        });
        if (!going)
            return false;
    }
    return true;
}

Result run_case(const Case &k, int rounds)
{
    Tree &t = *k.tree;
    Result r;
    r.run = true;
    for (int i = 0; i < rounds; ++i) {
        show_progress(k.name + ": round " + std::to_string(i + 1) + " of " + std::to_string(rounds));
        std::vector<Program> order = round_order(k, i);
        std::vector<Remains> left;
        bool whole = with_fresh_copies(
            t, order.size(),
            [&](std::size_t j, const std::string &copy) {
                Program which = order[j];
                Command c = command_for(k, which, copy);
                Outcome o = run(c);
                if (o.over_limit) {
                    r.over_limit = program_names[which];
                    return false;
                }
                if (o.status != 0)
                    fail(k.name + ": " + c.argv[0] + " ended with status " + std::to_string(o.status));
                if (verbose)
                    std::fprintf(stderr, "%s: %s %.4f s\n", k.name.c_str(), program_names[which], o.seconds);
                r.seconds[which].push_back(o.seconds);
                r.cpu[which].push_back(o.cpu_seconds);
                r.rss_kib[which] = std::max(r.rss_kib[which], o.max_rss_kib);
                return true;
            },
            &left);
        if (!whole)
            return r;
        r.left_entries = left[0].entries;
        for (std::size_t j = 1; j < order.size(); ++j) {
            if (left[j] == left[0])
                continue;
            auto name = [&](Program p) { return p == PEER ? k.peer_name : std::string(program_names[p]); };
            fail(k.name + ": " + name(order[0]) + " left " + std::to_string(left[0].entries) + " entries, " +
                 name(order[j]) + " left " + std::to_string(left[j].entries) +
                 (left[j].entries == left[0].entries ? ", not the same ones" : ""));
        }
    }
    r.deleted = k.deletes == Case::ALL        ? t.counts.files
                : k.deletes == Case::MATCHING ? t.counts.matching
                : k.deletes == Case::COUNTED  ? t.counts.entries - r.left_entries
                                              : 0;
    if (counter != Counter::NONE && (k.in_main_table || k.shape != nullptr)) {
        show_progress(k.name + ": system calls");
        std::vector<Program> counted = {SWEEP};
        if (k.shape == nullptr)
            counted.insert(counted.end(), {FLOOR, PEER});
        if (threads > 0)
            counted.push_back(ONE_THREAD);
        std::vector<Remains> left;
        with_fresh_copies(
            t, counted.size(),
            [&](std::size_t j, const std::string &copy) {
                r.calls[counted[j]] = count_calls(command_for(k, counted[j], copy));
                return true;
            },
            &left);
    }
    return r;
}

// Per round: one program's time over another's.
std::vector<double> ratios(const Result &r, Program a, Program b, bool cpu = false)
{
    const std::vector<double> *x = cpu ? r.cpu : r.seconds;
    std::vector<double> v;
    for (std::size_t i = 0; i < x[a].size(); ++i)
        v.push_back(x[a][i] / std::max(x[b][i], 1e-6));
    return v;
}

void print_table_head()
{
    std::printf("%-11s %-11s %7s  %-17s  %-17s  %5s  %5s  %5s  %-15s  %s\n", "", "", "sweep",
                "-- sweep/floor --", "-- sweep/peer ---", "sweep", "cpu", "cpu", "--- peak KiB --",
                "- calls per deleted file -");
    std::printf("%-11s %-11s %7s  %5s %5s %5s  %5s %5s %5s  %5s  %5s  %5s  %7s %7s  %8s %8s %8s\n", "case",
                "peer", "ms", "med", "min", "max", "med", "min", "max", "/bare", "/flr", "/peer", "sweep",
                "peer", "sweep", "floor", "peer");
}

void print_table_line(const Case &k, const Result &r)
{
    end_progress();
    if (!r.over_limit.empty()) {
        std::printf("%-11s %-11s  %s killed at the run limit of %u s\n", k.name.c_str(), k.peer_name.c_str(),
                    r.over_limit.c_str(), run_limit_seconds);
        std::fflush(stdout);
        return;
    }
    std::vector<double> to_floor = ratios(r, SWEEP, FLOOR), to_peer = ratios(r, SWEEP, PEER);
    auto [floor_min, floor_max] = std::minmax_element(to_floor.begin(), to_floor.end());
    auto [peer_min, peer_max] = std::minmax_element(to_peer.begin(), to_peer.end());
    std::printf(
        "%-11s %-11s %7.1f  %5.2f %5.2f %5.2f  %5.2f %5.2f %5.2f  %5.2f  %5.2f  %5.2f  %7ld %7ld  %8s %8s "
        "%8s\n",
        k.name.c_str(), k.peer_name.c_str(), median(r.seconds[SWEEP]) * 1e3, median(to_floor), *floor_min,
        *floor_max, median(to_peer), *peer_min, *peer_max, median(ratios(r, SWEEP, BARE)),
        median(ratios(r, SWEEP, FLOOR, true)), median(ratios(r, SWEEP, PEER, true)), r.rss_kib[SWEEP],
        r.rss_kib[PEER], per_file(r.calls[SWEEP], r.deleted).c_str(),
        per_file(r.calls[FLOOR], r.deleted).c_str(), per_file(r.calls[PEER], r.deleted).c_str());
    std::fflush(stdout);
}

// "1,000,000"
std::string grouped(long n)
{
    std::string digits_text = std::to_string(n), out;
    for (std::size_t i = 0; i < digits_text.size(); ++i) {
        if (i > 0 && (digits_text.size() - i) % 3 == 0)
            out += ',';
        out += digits_text[i];
    }
    return out;
}

// The scaling table: for each row, the median time per entry of each
// program, and that time against the same program's in the first row of its
// group, so that growth per entry (a cost that is not linear) can be read off.
void print_scaling(const std::vector<Case> &cases, const std::vector<Result> &results, int cores)
{
    std::vector<std::string> groups; // in the order they first appear
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string &g = cases[i].scaling_group;
        if (g.empty())
            continue;
        if (std::find(groups.begin(), groups.end(), g) == groups.end())
            groups.push_back(g);
        if (results[i].run)
            rows.push_back(i);
    }
    if (rows.empty())
        return;
    auto rank = [&](std::size_t i) {
        auto g = std::find(groups.begin(), groups.end(), cases[i].scaling_group) - groups.begin();
        return std::make_pair(g, cases[i].scaling_entries);
    };
    std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    std::printf(
        "\nscaling in one directory, %d cores: median microseconds per entry (per subdirectory, or per\n"
        "file), and that against the same program's at the first row of the group\n\n",
        cores);
    std::printf("%-24s %8s %8s %8s %8s   %6s %6s %6s %6s   %8s\n", "", "sweep", "floor", "bare", "find",
                "sweep", "floor", "bare", "find", "sweep");
    std::printf("%-24s %8s %8s %8s %8s   %6s %6s %6s %6s   %8s\n", "entries", "us", "us", "us", "us", "x1st",
                "x1st", "x1st", "x1st", "peak KiB");
    std::map<std::string, std::size_t> first; // group -> its first row run
    std::string last_group;
    for (std::size_t i : rows) {
        const Case &k = cases[i];
        const Result &r = results[i];
        if (!last_group.empty() && k.scaling_group != last_group)
            std::printf("\n");
        last_group = k.scaling_group;
        std::string label = grouped(k.scaling_entries) + " " + k.scaling_group;
        if (!r.over_limit.empty()) {
            std::printf("%-24s %s killed at the run limit of %u s\n", label.c_str(), r.over_limit.c_str(),
                        run_limit_seconds);
            continue;
        }
        first.try_emplace(k.scaling_group, i);
        const Case &k0 = cases[first[k.scaling_group]];
        const Result &r0 = results[first[k.scaling_group]];
        double per[PROGRAMS] = {}, growth[PROGRAMS] = {};
        for (Program p : {SWEEP, FLOOR, BARE, PEER}) {
            per[p] = median(r.seconds[p]) / static_cast<double>(k.scaling_entries) * 1e6;
            growth[p] = per[p] / (median(r0.seconds[p]) / static_cast<double>(k0.scaling_entries) * 1e6);
        }
        std::printf("%-24s %8.3f %8.3f %8.3f %8.3f   %6.2f %6.2f %6.2f %6.2f   %8ld\n", label.c_str(),
                    per[SWEEP], per[FLOOR], per[BARE], per[PEER], growth[SWEEP], growth[FLOOR], growth[BARE],
                    growth[PEER], r.rss_kib[SWEEP]);
    }
    std::fflush(stdout);
}

// ---- Threads ------------------------------------------------------------

// How many CPUs this process may run on (its affinity), from which sweep's
// default threads follow.
int cpus_allowed()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}
// sweep's threads by default on this many cores, by the program's own rule.
int default_jobs(int cores)
{
    return static_cast<int>(default_threads(static_cast<unsigned>(std::max(cores, 1))));
}

// The speed-up a case must show at sweep's default threads against -j 1 of
// the same build (and, where against_peer says so, against its peer), on
// each file system, for a machine of TARGET_CORES cores. 0: none set there,
// and the case need only be no slower than -j 1.
struct Target {
    const char *name;
    double tmpfs, disk, latency;
    bool against_peer;
};
const Target targets[] = {
    {"typical", 4, 1.6, 10, true},   {"everything", 7, 1.6, 0, true}, {"large", 10, 0, 0, true},
    {"million", 10, 0, 0, true},     {"flat", 1.8, 1.6, 1, true},     {"wide-20k-r", 2.5, 1.3, 2.5, true},
    {"no-match", 1, 0, 0, false},    {"progress", 1, 0, 0, false},    {"node-md", 3, 0, 8, false},
    {"node-none", 2.5, 0, 8, false},
};
constexpr int TARGET_CORES = 15;
// On every case, against -j 1: at most these ratios of user and system time,
// of system calls and of peak memory.
constexpr double MOST_CPU = 1.5, MOST_CALLS = 1.05, MOST_MEMORY = 1.5;
// A target applies only where -j 1 takes this long at least: below it the
// start of the threads and the noise of a few milliseconds decide.
constexpr double LEAST_TIMED_SECONDS = 0.05;
// Two processors have targets of their own, not scaled from 15: at least
// this for a tree of 200 directories or more, and for every other no slower
// than -j 1.
constexpr double TWO_CPUS_MANY_DIRS = 1.4;
constexpr long MANY_DIRS = 200;

// On fewer cores each speed-up sought shrinks in proportion, never below
// "no slower".
double scaled(double target, int cores)
{
    return std::max(1.0, target * std::min(cores, TARGET_CORES) / TARGET_CORES);
}

// The target of the case on this file system, and whether it holds against
// the peer too; 1 and false where none is set.
std::pair<double, bool> target_of(const std::string &name, unsigned where)
{
    for (const Target &t : targets) {
        double x = where == TMPFS ? t.tmpfs : where == DISK ? t.disk : t.latency;
        if (name == t.name && x > 0)
            return {x, t.against_peer};
    }
    return {1, false};
}

// The speed-up a cell of the grid must show, by how many directories it
// has: on a tmpfs 4 times from 200 on, 2 times from 20, and on the latency
// file system twice that; scaled to the cores here, and on two processors
// their own.
double grid_target(const Shape &s, unsigned where, int cores)
{
    if (cores <= 2)
        return s.dirs >= MANY_DIRS ? TWO_CPUS_MANY_DIRS : 1;
    double x = s.dirs >= MANY_DIRS ? 4 : s.dirs >= 20 ? 2 : 1;
    if (where == LATENCY)
        x *= 2;
    else if (where == DISK)
        x = 1;
    return scaled(x, cores);
}

// Counts and names how a measure stands against its bound: met, near (a
// speed-up within 10% below its target, which the reference machine
// allows), or not.
struct Tally {
    int met = 0, near = 0, missed = 0;
    const char *at_least(double measured, double target)
    {
        if (measured >= target)
            return ++met, "yes";
        if (measured >= 0.9 * target)
            return ++near, "near";
        return ++missed, "no";
    }
    const char *at_most(double measured, double bound)
    {
        if (measured <= bound)
            return ++met, "yes";
        return ++missed, "no";
    }
};

// What a row of a table of threads says of sweep at its threads against -j 1.
struct AgainstOne {
    double speed_up, least, most; // median, min and max of the rounds
    bool short_run;               // -j 1 took less than LEAST_TIMED_SECONDS: no target applies
    double cpu, calls, memory;    // -j N's over -j 1's; calls NaN where not counted
};

AgainstOne against_one(const Result &r)
{
    AgainstOne a;
    std::vector<double> one = ratios(r, ONE_THREAD, SWEEP);
    auto [least, most] = std::minmax_element(one.begin(), one.end());
    a.speed_up = median(one);
    a.least = *least;
    a.most = *most;
    a.short_run = median(r.seconds[ONE_THREAD]) < LEAST_TIMED_SECONDS;
    a.cpu = median(ratios(r, SWEEP, ONE_THREAD, true));
    a.calls = r.calls[SWEEP] >= 0 && r.calls[ONE_THREAD] > 0
                  ? static_cast<double>(r.calls[SWEEP]) / static_cast<double>(r.calls[ONE_THREAD])
                  : std::nan("");
    a.memory =
        static_cast<double>(r.rss_kib[SWEEP]) / static_cast<double>(std::max(r.rss_kib[ONE_THREAD], 1L));
    return a;
}

// The times and the speed-up of a row: "ms ms med min max want met", the
// want "-" and the met "<50ms" for a short run, which no target binds.
void print_speed_up(const Result &r, const AgainstOne &a, double want, Tally *tally)
{
    std::printf("%8.1f %8.1f  %5.2f %5.2f %5.2f ", median(r.seconds[SWEEP]) * 1e3,
                median(r.seconds[ONE_THREAD]) * 1e3, a.speed_up, a.least, a.most);
    if (a.short_run)
        std::printf("%5s %-5s  ", "-", "<50ms");
    else
        std::printf("%5.2f %-5s  ", want, tally->at_least(a.speed_up, want));
}

// The costs of a row against their bounds: "cpu met calls met peak met".
void print_costs(const AgainstOne &a, Tally *tally)
{
    std::printf("%5.2f %-4s  ", a.cpu, tally->at_most(a.cpu, MOST_CPU));
    if (std::isnan(a.calls))
        std::printf("%5s %-4s  ", "-", "");
    else
        std::printf("%5.2f %-4s  ", a.calls, tally->at_most(a.calls, MOST_CALLS));
    std::printf("%5.2f %s\n", a.memory, tally->at_most(a.memory, MOST_MEMORY));
}

// The lines above a table of threads: what is compared, on how many cores,
// and where the targets were set otherwise.
void print_threads_preamble(const char *what, unsigned where, int cores, int rounds)
{
    const char *column = where == TMPFS ? "tmpfs" : where == DISK ? "a disk" : "the latency file system";
    std::printf("\n%s: sweep -j %d against sweep -j 1 of the same build, %d cores%s\n", what, threads, cores,
                cpus_given ? " (--cpus)" : "");
    std::printf(
        "x: a speed-up, the time of -j 1 over that of -j %d, median of the rounds (min, max);\n"
        "want: the target for %s, set for %d cores and scaled to the %d here (on 2, their own);\n"
        "met: yes, near (within 10%% below) or no; <50ms: -j 1 took less, no target applies.\n"
        "cpu (user+system), calls and peak memory: -j %d's over -j 1's, at most %.2f, %.2f and %.2f.\n",
        threads, column, TARGET_CORES, cores, threads, MOST_CPU, MOST_CALLS, MOST_MEMORY);
    if (threads != default_jobs(cores))
        std::printf("The targets are set for the default threads, -j %d here, not for -j %d.\n",
                    default_jobs(cores), threads);
    if (rounds < 5)
        std::printf("The targets are set for medians of at least 5 rounds, not of %d.\n", rounds);
    std::printf("\n");
}

// Whether a case's row is to be printed; prints the line of a case that was
// killed at the run limit instead.
bool has_row(const Case &k, const Result &r, int width)
{
    if (!r.run)
        return false;
    if (r.over_limit.empty())
        return true;
    std::printf("%-*s  %s killed at the run limit of %u s\n", width, k.name.c_str(), r.over_limit.c_str(),
                run_limit_seconds);
    return false;
}

// The table of threads: for each case of the main table, sweep at its
// threads against -j 1 and against the peer, and the measures that go with
// it, each against its target.
void print_threads(const std::vector<Case> &cases, const std::vector<Result> &results, unsigned where,
                   int cores, int rounds)
{
    print_threads_preamble("threads", where, cores, rounds);
    char jn[16];
    std::snprintf(jn, sizeof jn, "-j %d", threads);
    std::printf("%-12s %8s %8s  %-29s  %-27s  %-10s  %-10s  %-10s\n", "", jn, "-j 1",
                "----------- x -j 1 ----------", "---------- x peer ---------", "--- cpu --", "-- calls -",
                "-- peak --");
    std::printf("%-12s %8s %8s  %5s %5s %5s %5s %-5s  %5s %5s %5s %5s %-4s  %5s %-4s  %5s %-4s  %5s %s\n",
                "case", "ms", "ms", "med", "min", "max", "want", "met", "med", "min", "max", "want", "met",
                "ratio", "met", "ratio", "met", "ratio", "met");
    Tally tally;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &k = cases[i];
        const Result &r = results[i];
        if (!k.in_main_table || !has_row(k, r, 12))
            continue;
        auto [target, against_peer] = target_of(k.name, where);
        double want = cores > 2 ? scaled(target, cores) : k.tree->few_dirs ? 1 : TWO_CPUS_MANY_DIRS;
        AgainstOne a = against_one(r);
        std::printf("%-12s ", k.name.c_str());
        print_speed_up(r, a, want, &tally);
        std::vector<double> peer = ratios(r, PEER, SWEEP);
        auto [peer_min, peer_max] = std::minmax_element(peer.begin(), peer.end());
        std::printf("%5.2f %5.2f %5.2f ", median(peer), *peer_min, *peer_max);
        if (against_peer && !a.short_run)
            std::printf("%5.2f %-4s  ", want, tally.at_least(median(peer), want));
        else
            std::printf("%5s %-4s  ", "-", "");
        print_costs(a, &tally);
    }
    std::printf("\ntargets: %d met, %d near, %d not met\n", tally.met, tally.near, tally.missed);
    std::fflush(stdout);
}

// The grid's summary: for each class of cells by their directories, how
// their speed-ups stand and the least of them; then each cost's count within
// its bound and the worst.
void print_grid_summary(const std::vector<Case> &cases, const std::vector<Result> &results, unsigned where,
                        int cores)
{
    struct Class {
        const char *name;
        long least_dirs, most_dirs;
        Tally tally = {};
        double least = INFINITY;
        std::string least_at = "";
    };
    Class classes[] = {{"200 directories or more", MANY_DIRS, LONG_MAX},
                       {"20 to 199 directories", 20, 199},
                       {"fewer than 20 directories", 0, 19}};
    struct Cost {
        const char *name;
        double bound;
        int within = 0, of = 0;
        double worst = 0;
        std::string worst_at = "";
    };
    Cost costs[] = {{"cpu", MOST_CPU}, {"calls", MOST_CALLS}, {"peak", MOST_MEMORY}};
    int short_runs = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &k = cases[i];
        const Result &r = results[i];
        if (k.shape == nullptr || !r.run || !r.over_limit.empty())
            continue;
        AgainstOne a = against_one(r);
        double measured[] = {a.cpu, a.calls, a.memory};
        for (std::size_t c = 0; c < 3; ++c) {
            if (std::isnan(measured[c]))
                continue;
            ++costs[c].of;
            costs[c].within += measured[c] <= costs[c].bound;
            if (measured[c] > costs[c].worst)
                costs[c].worst = measured[c], costs[c].worst_at = k.name;
        }
        if (a.short_run) {
            ++short_runs;
            continue;
        }
        for (Class &c : classes) {
            if (k.shape->dirs < c.least_dirs || k.shape->dirs > c.most_dirs)
                continue;
            c.tally.at_least(a.speed_up, grid_target(*k.shape, where, cores));
            if (a.speed_up < c.least)
                c.least = a.speed_up, c.least_at = k.name;
        }
    }
    std::printf("\ngrid summary, %d cores%s: speed-ups of the cells where -j 1 took 50 ms or more\n", cores,
                cpus_given ? " (--cpus)" : "");
    for (const Class &c : classes) {
        int n = c.tally.met + c.tally.near + c.tally.missed;
        if (n == 0)
            continue;
        Shape sample = {c.least_dirs, 1, 1, Shape::ALL, false};
        std::printf("  %-26s %2d cells, want %.2f: %d met, %d near, %d not; least %.2f (%s)\n", c.name, n,
                    grid_target(sample, where, cores), c.tally.met, c.tally.near, c.tally.missed, c.least,
                    c.least_at.c_str());
    }
    if (short_runs > 0)
        std::printf("  %-26s %2d cells, no target\n", "-j 1 under 50 ms", short_runs);
    for (const Cost &c : costs)
        if (c.of > 0)
            std::printf("  %-5s at most %.2f in %d of %d cells; most %.2f (%s)\n", c.name, c.bound, c.within,
                        c.of, c.worst, c.worst_at.c_str());
    std::fflush(stdout);
}

// The head of the grid's table: what is compared and the columns.
void print_grid_head(unsigned where, int cores, int rounds)
{
    print_threads_preamble("grid", where, cores, rounds);
    std::printf("cell: directories x files in each, -dN: in N levels, which files match (all, a tenth, "
                "none),\n-r: with /r, -c: files with content; entries in all.\n\n");
    char jn[16];
    std::snprintf(jn, sizeof jn, "-j %d", threads);
    std::printf("%-20s %9s %8s %8s  %-29s  %-10s  %-10s  %-10s\n", "", "", jn, "-j 1",
                "----------- x -j 1 ----------", "--- cpu --", "-- calls -", "-- peak --");
    std::printf("%-20s %9s %8s %8s  %5s %5s %5s %5s %-5s  %5s %-4s  %5s %-4s  %5s %s\n", "cell", "entries",
                "ms", "ms", "med", "min", "max", "want", "met", "ratio", "met", "ratio", "met", "ratio",
                "met");
    std::fflush(stdout);
}

// A cell's row of the grid's table, once it has run.
void print_grid_row(const Case &k, const Result &r, unsigned where, int cores)
{
    end_progress();
    if (has_row(k, r, 20)) {
        Tally tally; // the summary counts them all at the end
        AgainstOne a = against_one(r);
        std::printf("%-20s %9s ", k.name.c_str(), grouped(k.tree->counts.entries).c_str());
        print_speed_up(r, a, grid_target(*k.shape, where, cores), &tally);
        print_costs(a, &tally);
    }
    std::fflush(stdout);
}

// Whether the binary takes -j: its --help, run confined as every run is,
// names --jobs.
bool sweep_takes_jobs()
{
    Command c;
    c.argv = {sweep_path, "--help"};
    c.cwd = work;
    c.out = work / "help.txt";
    run(c);
    std::ifstream in(c.out);
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(c.out);
    return text.str().find("--jobs") != std::string::npos;
}

const char *file_system_name(const fs::path &dir)
{
    struct statfs st;
    if (statfs(dir.c_str(), &st) != 0)
        return "unknown";
    switch (st.f_type) {
    case 0x01021994:
        return "tmpfs";
    case 0xEF53:
        return "ext2/3/4";
    case 0x9123683E:
        return "btrfs";
    case 0x58465342:
        return "xfs";
    default:
        return "other";
    }
}

// Puts a tmpfs of our own on the work folder: in this process's mount
// namespace only, so that it goes with the process. Without root, the
// temporary folder ($TMPDIR) must be on a tmpfs already.
void use_tmpfs()
{
    if (geteuid() == 0) {
        if (mount("tmpfs", work.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
            fail("cannot mount a tmpfs on " + work.string() + ": " + std::strerror(errno));
    } else if (std::strcmp(file_system_name(work), "tmpfs") != 0) {
        fail("--tmpfs without root needs $TMPDIR on a tmpfs");
    }
    on_tmpfs = true;
}

// ---- The latency file system ---------------------------------------------

long long latency_ns = -1; // --latency; -1 without it
pid_t latency_server = 0;

void stop_latency_fs()
{
    if (latency_server <= 0)
        return;
    kill(latency_server, SIGTERM);
    waitpid(latency_server, nullptr, 0);
    latency_server = 0;
}

// Mounts the latency file system on run/ as a view of base/: the copies are
// then built, looked at and removed in base/, at full speed, and the programs
// run on them in run/, where every metadata operation waits latency_ns. The
// server is a child of this process, in its mount namespace, so the mount is
// never seen outside it. Returns false, with the reason in *why, where it
// cannot be made.
bool mount_latency_fs(std::string *why)
{
    fs::path base = work / "base", view = work / "run";
    fs::create_directories(base);
    fs::create_directories(view);
    fs::path log = work / "latency-fs.txt";
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(p[1], 1);
        dup2(err, 2);
        std::string ns = std::to_string(latency_ns);
        execl(latency_fs_path.c_str(), latency_fs_path.c_str(), ns.c_str(), base.c_str(), view.c_str(),
              static_cast<char *>(nullptr));
        std::fprintf(stderr, "cannot run %s: %s\n", latency_fs_path.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        *why = std::string("cannot fork: ") + std::strerror(errno);
        return false;
    }
    latency_server = pid;
    // The server says "mounted" once the mount stands; where it cannot be
    // made, it ends with the reason on standard error.
    char line[16] = {};
    struct pollfd ready = {p[0], POLLIN, 0};
    ssize_t n = poll(&ready, 1, 30000) > 0 ? read(p[0], line, sizeof line - 1) : -1;
    close(p[0]);
    if (n > 0 && std::strncmp(line, "mounted", 7) == 0) {
        trees = base;
        runs = view;
        return true;
    }
    stop_latency_fs();
    std::ifstream in(log);
    std::string text;
    for (std::string l; std::getline(in, l);)
        text += (text.empty() ? "" : "; ") + l;
    *why = text.empty() ? "the server ended without a word" : text;
    return false;
}

// "0.5ms", "500us", "1s": the time in nanoseconds; -1 for a text that is no
// time, or one above a second.
long long parse_duration(const std::string &text)
{
    char *end = nullptr;
    double x = std::strtod(text.c_str(), &end);
    const std::string unit = end;
    double scale = unit == "s"                    ? 1e9
                   : unit == "ms"                 ? 1e6
                   : unit == "us" || unit == "µs" ? 1e3
                   : unit == "ns"                 ? 1
                                                  : -1;
    if (end == text.c_str() || scale < 0 || !(x >= 0) || x * scale > 1e9)
        return -1;
    return std::llround(x * scale);
}

// "0,1", "0-3,8": the CPUs into *set; false for a text that is no such
// list, or names a CPU this process may not run on.
bool parse_cpus(const std::string &text, cpu_set_t *set)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    CPU_ZERO(set);
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        int first = -1, last = -1;
        char tail = 0;
        int fields = std::sscanf(part.c_str(), "%d-%d%c", &first, &last, &tail);
        if (fields == 1 && part.find('-') == std::string::npos)
            last = first;
        else if (fields != 2)
            return false;
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (int cpu = first; cpu <= last; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed))
                return false;
            CPU_SET(cpu, set);
        }
    }
    return CPU_COUNT(set) > 0;
}

const char *const usage = "usage: sweep_bench SWEEP_BINARY [--pairs N] [--case NAME]... [--grid] [--tmpfs] "
                          "[--jobs[=N]] [--cpus LIST] [--latency TIME] [--limit SECONDS] [--strace] "
                          "[--verbose]\n";

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    sweep_path = fs::absolute(argv[1]).string();
    int rounds = 5;
    bool tmpfs = false;
    bool strace_only = false;
    bool jobs = false;
    int jobs_threads = 0; // --jobs=N; else the default
    std::string cpus_text;
    bool grid = false;
    std::vector<std::string> only;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--case" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (a == "--tmpfs") {
            tmpfs = true;
        } else if (a == "--grid") {
            grid = true;
            jobs = true;
        } else if (a == "--cpus" && i + 1 < argc) {
            cpus_text = argv[++i];
            cpus_given = parse_cpus(cpus_text, &run_cpus);
            if (!cpus_given)
                fail("--cpus takes a list of the CPUs this process may run on, such as 0,1 or 0-3\n" +
                     std::string(usage));
        } else if (a == "--strace") {
            strace_only = true;
        } else if (a == "--limit" && i + 1 < argc) {
            run_limit_seconds = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--jobs") {
            jobs = true;
        } else if (a.starts_with("--jobs=")) {
            jobs = true;
            jobs_threads = std::atoi(a.c_str() + 7);
            if (jobs_threads < 1 || jobs_threads > 256 ||
                a.find_first_not_of("0123456789", 7) != std::string::npos)
                fail("--jobs=N takes N from 1 to 256\n" + std::string(usage));
        } else if (a == "--latency" && i + 1 < argc) {
            latency_ns = parse_duration(argv[++i]);
            if (latency_ns < 0)
                fail("--latency takes a time of at most a second, such as 0.5ms or 500us\n" +
                     std::string(usage));
        } else {
            fail("unknown argument " + a + "\n" + usage);
        }
    }
    const int cores = cpus_given ? CPU_COUNT(&run_cpus) : cpus_allowed();
    if (jobs_threads == 0)
        jobs_threads = default_jobs(cores);
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    if (!found_on_path("find"))
        fail("find is needed as the peer");
    if (latency_ns >= 0 && latency_fs_path.empty()) {
        std::printf("the latency file system is not built here: %s; the latency cases are skipped\n",
                    SWEEP_LATENCY_FS_MISSING);
        return 0;
    }

    // The node_modules tree is installed, where it is not kept yet, before
    // the benchmark confines itself: npm writes to the user's cache folder.
    const char *const node_names[] = {"node-md", "node-js", "node-none"};
    auto named = [&](const std::string &name) {
        return std::find(only.begin(), only.end(), name) != only.end();
    };
    bool node_wanted = named("real") || std::any_of(std::begin(node_names), std::end(node_names), named) ||
                       (only.empty() && !grid && latency_ns < 0);
    std::string node_why;
    fs::path node_master = node_wanted ? node_modules_master(&node_why) : fs::path();

    std::string tmpl = (fs::temp_directory_path() / "sweep-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        fail("cannot make a temporary directory");
    work = fs::canonical(tmpl);
    trees = runs = work / "run";
    start_remover();
    // Every program the benchmark starts deletes: sweep, the floors and the
    // peers alike can reach nothing but the work folder.
    std::string why;
    if (!confine_mounts({work.string()}, &why))
        fail("cannot confine the runs to " + work.string() + " (" + why + "): not run");
    if (tmpfs)
        use_tmpfs();
    on_tmpfs = std::strcmp(file_system_name(work), "tmpfs") == 0;
    start_launcher();
    choose_counter(strace_only);
    if (jobs && !sweep_takes_jobs()) {
        std::printf("%s takes no -j (its --help does not mention --jobs): sweep runs at its own default\n"
                    "alone, without -j 1 beside it, and the table of threads is left out\n",
                    sweep_path.c_str());
        jobs = false;
    }
    if (grid && !jobs) {
        std::printf("the grid compares sweep at its threads with -j 1: not run\n");
        clean_up();
        return 0;
    }
    threads = jobs ? jobs_threads : 0;
    std::string file_system = file_system_name(work);
    unsigned where = on_tmpfs ? TMPFS : DISK;
    if (latency_ns >= 0) {
        // The server is started after the launcher, which never needs it.
        if (!mount_latency_fs(&why)) {
            std::printf("cannot mount the latency file system on %s: %s (it needs root and /dev/fuse); the "
                        "latency cases are skipped\n",
                        runs.string().c_str(), why.c_str());
            clean_up();
            return 0;
        }
        char text[96];
        std::snprintf(text, sizeof text, "the latency file system (%g ms per metadata operation) over %s",
                      static_cast<double>(latency_ns) / 1e6, file_system.c_str());
        file_system = text;
        where = LATENCY;
    }

    Tree typical{"typical", build_typical(Content::MATCHING), 20400};
    // Where every file goes, every file has content.
    Tree typical_full{"typical-full", build_typical(Content::ALL), 20400};
    Tree wide{"wide", build_wide(5000), 10000};
    Tree large{"large", build_large, 200000};
    Tree million{"million", build_million, 1001001};
    Tree flat{"flat", build_flat(100000, Content::MATCHING), 100000};
    Tree wide_20k{"wide-20k", build_wide(20000), 40000};
    Tree wide_100k{"wide-100k", build_wide(100000), 200000};
    Tree dirs_10k{"dirs-10k", build_wide(10000), 20000};
    Tree dirs_50k{"dirs-50k", build_wide(50000), 100000};
    Tree files_10k{"files-10k", build_flat(10000, Content::NONE), 10000};
    Tree files_100k{"files-100k", build_flat(100000, Content::NONE), 100000};
    Tree files_1m{"files-1m", build_flat(1000000, Content::NONE), 1000000};
    flat.few_dirs = files_10k.few_dirs = files_100k.few_dirs = files_1m.few_dirs = true;
    // The real trees: the node_modules of an npm install, four times, and
    // this machine's /usr/include, each copied as it is.
    const fs::path include_master = "/usr/include";
    TreeSize node_size = node_master.empty() ? TreeSize{} : size_of(node_master);
    TreeSize include_size = size_of(include_master);
    constexpr int NODE_COPIES = 4;
    Tree node{"node_modules", build_copies(node_master, NODE_COPIES),
              NODE_COPIES * (node_size.files + node_size.dirs + 2) + 1, NODE_COPIES * node_size.bytes};
    Tree include{"include", build_copies(include_master, 1), include_size.files + include_size.dirs + 3,
                 include_size.bytes};

    // sweep DIR/PATTERN [/r] [/q], the command line it has always taken; or,
    // given threads, the Unix one that -j makes: -j N [-r] [-q] -- DIR/PATTERN.
    auto sweep_line = [](const std::string &path, bool remove_dirs, bool quiet, int with_threads) {
        Command c;
        c.argv = {sweep_path};
        if (with_threads > 0) {
            c.argv.insert(c.argv.end(), {"-j", std::to_string(with_threads)});
            if (remove_dirs)
                c.argv.push_back("-r");
            if (quiet)
                c.argv.push_back("-q");
            c.argv.insert(c.argv.end(), {"--", path});
        } else {
            c.argv.push_back(path);
            if (remove_dirs)
                c.argv.push_back("/r");
            if (quiet)
                c.argv.push_back("/q");
        }
        c.cwd = runs;
        return c;
    };
    using Sweep = std::function<Command(const std::string &, int)>;
    auto sweep_quiet = [sweep_line](const std::string &pattern, bool remove_dirs) -> Sweep {
        return [sweep_line, pattern, remove_dirs](const std::string &copy, int with_threads) {
            return sweep_line(copy + "/" + pattern, remove_dirs, true, with_threads);
        };
    };
    using Make = std::function<Command(const std::string &)>;
    auto find_files = [](const std::string &pattern) -> Make {
        return [pattern](const std::string &copy) {
            Command c;
            c.argv = {"find", copy, "!", "-type", "d", "-iname", pattern, "-delete"};
            c.cwd = runs;
            return c;
        };
    };
    auto find_files_and_dirs = [](const std::string &pattern) -> Make {
        return [pattern](const std::string &copy) {
            Command c;
            c.argv = {"find",    copy, "-depth", "(", "!",     "-type", "d",      "-iname",  pattern,
                      "-delete", ")",  "-o",     "(", "-type", "d",     "-empty", "-delete", ")"};
            c.cwd = runs;
            return c;
        };
    };
    auto remove_all = [](const std::string &copy) {
        Command c;
        c.argv = {"rm", "-rf", copy};
        c.cwd = runs;
        return c;
    };
    // sweep *.bak answered on a terminal, or with /q, at the threads given.
    auto progress = [sweep_line](const std::string &copy, bool quiet, int with_threads) {
        Command c = sweep_line(copy + "/*.bak", false, quiet, with_threads);
        c.out = work / "progress.out";
        c.on_terminal = true;
        c.keys = "y\r";
        return c;
    };
    // A case of sweep /q against find, with or without /r.
    auto against_find = [&](const char *name, Tree *tree, bool remove_dirs, unsigned runs_on = ANYWHERE) {
        Case k{name,
               remove_dirs ? "find -empty" : "find",
               tree,
               "*.bak",
               remove_dirs,
               sweep_quiet("*.bak", remove_dirs),
               remove_dirs ? find_files_and_dirs("*.bak") : find_files("*.bak"),
               Case::MATCHING};
        k.runs_on = runs_on;
        return k;
    };
    // A case of sweep *.* /r /q against rm -rf.
    auto against_rm = [&](const char *name, Tree *tree, unsigned runs_on) {
        Case k{name, "rm -rf", tree, "*.*", true, sweep_quiet("*.*", true), remove_all, Case::ALL};
        k.runs_on = runs_on;
        return k;
    };
    // A case of sweep /q on a real tree against find, with no /r.
    auto real_tree = [&](const char *name, Tree *tree, const char *pattern) {
        Case k{name,         "find", tree, pattern, false, sweep_quiet(pattern, false), find_files(pattern),
               Case::COUNTED};
        k.runs_on = TMPFS | DISK;
        k.group = "real";
        return k;
    };
    auto scaling_row = [](Case k, const char *group, long entries, bool in_main_table) {
        k.scaling_group = group;
        k.scaling_entries = entries;
        k.in_main_table = in_main_table;
        return k;
    };

    // On the latency file system every program but sweep at its threads
    // waits for one operation after the other, some minutes a run for most
    // cases: there only those with a target of their own there and the small
    // no-match and progress run unless named. The million files would take
    // an hour on a disk: they run on a tmpfs only unless named.
    const unsigned NOT_LATENCY = TMPFS | DISK;
    std::vector<Case> cases = {
        against_find("typical", &typical, false),
        {"no-match", "find", &typical, "*.nomatch", false, sweep_quiet("*.nomatch", false),
         find_files("*.nomatch"), Case::NONE},
        against_find("wide-r", &wide, true, NOT_LATENCY),
        against_find("large", &large, false, NOT_LATENCY),
        against_rm("everything", &typical_full, NOT_LATENCY),
        against_rm("million", &million, TMPFS),
        {"progress", "sweep /q", &typical, "*.bak", false,
         [&](const std::string &d, int with_threads) { return progress(d, false, with_threads); },
         [&](const std::string &d) { return progress(d, true, threads); }, Case::MATCHING},
        against_find("flat", &flat, false),
        against_find("wide-20k", &wide_20k, false, NOT_LATENCY),
        against_find("wide-20k-r", &wide_20k, true),
        scaling_row(against_find("wide-100k", &wide_100k, false, NOT_LATENCY), "subdirs", 100000, true),
        scaling_row(against_find("wide-100k-r", &wide_100k, true, NOT_LATENCY), "subdirs /r", 100000, true),
        scaling_row(against_find("dirs-10k", &dirs_10k, false, NOT_LATENCY), "subdirs", 10000, false),
        scaling_row(against_find("dirs-10k-r", &dirs_10k, true, NOT_LATENCY), "subdirs /r", 10000, false),
        scaling_row(against_find("dirs-50k", &dirs_50k, false, NOT_LATENCY), "subdirs", 50000, false),
        scaling_row(against_find("dirs-50k-r", &dirs_50k, true, NOT_LATENCY), "subdirs /r", 50000, false),
        scaling_row(against_find("files-10k", &files_10k, false, NOT_LATENCY), "empty files", 10000, false),
        scaling_row(against_find("files-100k", &files_100k, false, NOT_LATENCY), "empty files", 100000,
                    false),
        scaling_row(against_find("files-1m", &files_1m, false, NOT_LATENCY), "empty files", 1000000, false),
    };
    // Cases that cannot run here, with the reason: --case may name them.
    std::vector<std::pair<std::string, std::string>> skipped;
    if (!node_master.empty()) {
        cases.push_back(real_tree("node-md", &node, "*.md"));
        cases.push_back(real_tree("node-js", &node, "*.js"));
        cases.push_back(real_tree("node-none", &node, "*.nomatch"));
    } else if (node_wanted) {
        for (const char *name : node_names)
            skipped.emplace_back(name, node_why);
    }
    if (include_size.files > 0) {
        cases.push_back(real_tree("inc-hpp", &include, "*.hpp"));
        cases.push_back(real_tree("inc-e", &include, "*e*"));
        cases.push_back(real_tree("inc-none", &include, "*.nomatch"));
    } else {
        for (const char *name : {"inc-hpp", "inc-e", "inc-none"})
            skipped.emplace_back(name, include_master.string() + " holds no file here");
    }

    // The grid: the shapes that the work ahead meets, on both sides of each
    // size it decides by (a chunk of 256 files, a batch of 8 subdirectories,
    // a small directory of at most 256 entries with "." and "..", the caps
    // of 256 directories, 32,768 entries and 8,192 files ahead, 4 workers
    // on one directory, the kept listing's chunk of 65,536 entries).
    const Shape::Match ALL = Shape::ALL, TENTH = Shape::TENTH, NONE = Shape::NONE;
    std::vector<Shape> shapes;
    // Files per directory, in 200 directories, all deleted with /r.
    for (long files :
         {1L, 4L, 16L, 64L, 100L, 128L, 200L, 250L, 254L, 255L, 256L, 257L, 512L, 1024L, 1025L, 2500L})
        shapes.push_back({200, files, 1, ALL, true});
    shapes.push_back({20, 10000, 1, ALL, true});
    // Directories, of 50 files each.
    for (long dirs : {10L, 20L, 100L, 199L, 256L, 257L, 1000L, 10000L})
        shapes.push_back({dirs, 50, 1, ALL, true});
    // Depth: 1,000 directories in 2 to 8 levels; 8 and 9 subdirectories to
    // a directory in 3 levels.
    for (int depth : {2, 3, 4, 6, 8})
        shapes.push_back({1000, 50, depth, ALL, true});
    shapes.push_back({584, 50, 3, ALL, true});
    shapes.push_back({819, 50, 3, ALL, true});
    // What matches, with and without /r.
    for (Shape s :
         {Shape{200, 250, 1, ALL, false}, Shape{200, 250, 1, TENTH, true}, Shape{200, 250, 1, TENTH, false},
          Shape{200, 250, 1, NONE, false}, Shape{200, 256, 1, ALL, false}, Shape{200, 256, 1, TENTH, false},
          Shape{200, 256, 1, NONE, false}, Shape{1000, 50, 3, ALL, false}, Shape{1000, 50, 3, TENTH, false},
          Shape{1000, 50, 3, NONE, false}, Shape{2000, 100, 2, ALL, true}, Shape{2000, 100, 2, TENTH, false},
          Shape{2000, 100, 2, NONE, false}, Shape{20, 1000, 1, TENTH, false}, Shape{20, 1000, 1, NONE, false},
          Shape{10000, 10, 4, TENTH, false}, Shape{10000, 10, 4, NONE, false}})
        shapes.push_back(s);
    // The caps: entries ahead (200 listings of 162 and 172 entries), files
    // ahead (directories of 8,000 and 8,500 files), and the kept listing's
    // chunk (65,000 and 66,000 entries).
    for (Shape s : {Shape{200, 160, 1, TENTH, false}, Shape{200, 170, 1, TENTH, false},
                    Shape{10, 8000, 1, ALL, false}, Shape{10, 8500, 1, ALL, false},
                    Shape{10, 65000, 1, TENTH, false}, Shape{10, 66000, 1, TENTH, false}})
        shapes.push_back(s);
    // Files with content.
    shapes.push_back({400, 250, 1, ALL, true, true});
    shapes.push_back({200, 256, 1, ALL, true, true});
    shapes.push_back({400, 100, 1, ALL, true});
    std::deque<Tree> shape_trees; // where each stays while the cases point to it
    for (const Shape &s : shapes) {
        shape_trees.push_back({shape_name(s), [&s](const fs::path &root) { return build_shape(root, s); },
                               1 + s.dirs * (1 + s.files), s.content ? s.dirs * s.files * 100 : 0});
        const char *pattern = s.match == ALL ? "*.*" : "*.bak";
        Case k{shape_name(s),
               "",
               &shape_trees.back(),
               pattern,
               s.remove_dirs,
               sweep_quiet(pattern, s.remove_dirs),
               nullptr,
               s.match == ALL     ? Case::ALL
               : s.match == TENTH ? Case::MATCHING
                                  : Case::NONE};
        k.in_main_table = false;
        k.runs_on = 0;
        k.shape = &s;
        k.group = "grid";
        cases.push_back(k);
    }
    if (grid)
        only.push_back("grid");

    // --case picks cases by name, wherever they are run; "scaling" picks
    // every row of the scaling table, "real" the real trees, "grid" (as
    // --grid does) every cell of the grid. Without it, every case that runs
    // on this file system but the grid.
    std::vector<bool> chosen(cases.size());
    std::string left_out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &k = cases[i];
        chosen[i] = only.empty() ? (k.runs_on & where) != 0
                                 : named(k.name) || (named("scaling") && !k.scaling_group.empty()) ||
                                       (!k.group.empty() && named(k.group));
        if (only.empty() && !chosen[i] && k.shape == nullptr)
            left_out += " " + k.name;
    }
    for (const std::string &name : only) {
        auto is = [&](const auto &k) { return k.name == name || k.group == name; };
        auto skip =
            std::find_if(skipped.begin(), skipped.end(), [&](const auto &n) { return n.first == name; });
        if (name == "scaling" || std::any_of(cases.begin(), cases.end(), is) || skip != skipped.end())
            continue;
        std::string names;
        for (const Case &k : cases)
            if (k.shape == nullptr)
                names += " " + k.name;
        fail("no case " + name + "; the cases:" + names +
             "; scaling for all rows of the scaling table, real for the real trees, grid (or --grid) for "
             "the grid, whose cells are named as its table shows them");
    }
    // Cases skipped for one reason are named together.
    for (std::size_t i = 0; i < skipped.size();) {
        std::string names = skipped[i].first;
        std::size_t j = i + 1;
        for (; j < skipped.size() && skipped[j].second == skipped[i].second; ++j)
            names += ", " + skipped[j].first;
        std::printf("skipped: %s: %s\n", names.c_str(), skipped[i].second.c_str());
        i = j;
    }

    bool main_chosen = false, real_chosen = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        main_chosen = main_chosen || (chosen[i] && cases[i].in_main_table);
        real_chosen = real_chosen || (chosen[i] && cases[i].group == "real");
    }
    std::printf("sweep against its floors and peers: %d rounds per case on fresh copies, on %s, %d cores\n",
                rounds, file_system.c_str(), cores);
    if (cpus_given)
        std::printf("every program runs on CPUs %s alone (--cpus)\n", cpus_text.c_str());
    if (real_chosen && !node_master.empty())
        std::printf(
            "node_modules: npm ci of the packages pinned in bench/node-tree, %s files and links in %s "
            "directories, %lld MB, %d copies\n",
            grouped(node_size.files).c_str(), grouped(node_size.dirs).c_str(), node_size.bytes >> 20,
            NODE_COPIES);
    if (real_chosen && include_size.files > 0)
        std::printf("include: a copy of %s, %s files and links in %s directories, %lld MB\n",
                    include_master.c_str(), grouped(include_size.files).c_str(),
                    grouped(include_size.dirs).c_str(), include_size.bytes >> 20);
    if (threads > 0)
        std::printf("sweep at -j %d, and at -j 1 beside it\n", threads);
    if (!left_out.empty())
        std::printf("not run on this file system unless named with --case:%s\n", left_out.c_str());
    const char *counted_by = counter == Counter::PERF     ? "perf stat -e raw_syscalls:sys_enter"
                             : counter == Counter::STRACE ? "strace -c -f"
                                                          : nullptr;
    if (counted_by == nullptr)
        std::printf("neither perf nor strace can count system calls here: those columns are left out\n");
    if (main_chosen)
        std::printf(
            "floor: the in-order floor (sweep's work in sweep's order); bare: the bare floor; peer: the\n"
            "tool named. Ratios are medians of sweep's wall-clock time over the other's, one per round\n"
            "(min, max); cpu: the same for user+system time; peak KiB from wait4; calls per deleted file\n"
            "from %s, \"(n)\" for n calls in all where nothing is deleted.\n\n",
            counted_by != nullptr ? counted_by : "-");
    std::fflush(stdout);
    bool head_printed = false;
    bool grid_chosen = false;
    std::vector<Result> results(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!chosen[i])
            continue;
        if (cases[i].shape != nullptr && !grid_chosen)
            print_grid_head(where, cores, rounds);
        grid_chosen = grid_chosen || cases[i].shape != nullptr;
        auto start = std::chrono::steady_clock::now();
        // A tree of a million entries takes seconds to build each copy of:
        // a row of the scaling table alone gets fewer rounds.
        bool few_rounds =
            !cases[i].scaling_group.empty() && !cases[i].in_main_table && cases[i].tree->entries >= BIG_TREE;
        results[i] = run_case(cases[i], few_rounds ? std::min(rounds, BIG_TREE_ROUNDS) : rounds);
        if (verbose)
            std::fprintf(stderr, "%s: %.0f s in all\n", cases[i].name.c_str(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (cases[i].in_main_table) {
            if (!head_printed)
                print_table_head();
            head_printed = true;
            print_table_line(cases[i], results[i]);
        } else if (cases[i].shape != nullptr) {
            print_grid_row(cases[i], results[i], where, cores);
        }
    }
    end_progress();
    if (grid_chosen)
        print_grid_summary(cases, results, where, cores);
    print_scaling(cases, results, cores);
    if (threads > 0 && head_printed)
        print_threads(cases, results, where, cores, rounds);
    clean_up();
    return 0;
}
