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
// fresh copy of the case's tree (building the copy is not timed), the order
// turning from round to round, and checks that all of them left the same
// entries. It prints the median ratios of sweep's time to the floor's and the
// peer's with their min and max, the peak resident memory of sweep and the
// peer, and, from one further run each under `perf stat` (or `strace -c -f`),
// system calls per deleted file. A scaling table then gives the time per
// entry of every program in one directory of 10,000 to 1,000,000 entries.
// Timings are printed, never judged: this is a measuring tool, not a test.
//
//     sweep_bench SWEEP_BINARY [--pairs N] [--case NAME]... [--tmpfs]
//                 [--limit SECONDS] [--strace] [--verbose]
//
// --pairs N: rounds per case (5; 3 at most for the million-entry tree).
// --case NAME: only the cases named ("scaling": every row of the scaling
// table). --tmpfs: run on a tmpfs mounted for the run. --limit SECONDS: kill
// a run after that long (600) and report its case as cut off. --strace:
// count system calls with strace even where perf could. --verbose: each
// run's time, and each case's, on standard error.
#include "confine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
fs::path work; // everything the benchmark writes lives below this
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

void clean_up()
{
    stop_launcher();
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
// its standard output goes, and whether it runs on a pseudo-terminal of its
// own with `keys` already typed on it.
struct Command {
    std::vector<std::string> argv;
    fs::path cwd;
    fs::path out = "/dev/null";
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

struct Outcome {
    double seconds;     // wall-clock
    double cpu_seconds; // user and system time
    long max_rss_kib;
    int status;
    bool over_limit; // killed at the run limit
};

constexpr int COULD_NOT_RUN = -1; // the status of a command that was never started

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
        // Typed ahead as raw bytes, so that the program finds the answer
        // waiting and no round trip to us is timed with it.
        struct termios mode;
        tcgetattr(slave, &mode);
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        tcsetattr(slave, TCSANOW, &mode);
        if (write(master, c.keys.data(), c.keys.size()) != static_cast<ssize_t>(c.keys.size()))
            return not_run;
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
        int err = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || err < 0 || chdir(c.cwd.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    timed_out = 0;
    running = pid;
    alarm(run_limit_seconds);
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
           write_all(fd, &terminal, 1) && write_text(fd, c.keys);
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
    std::string cwd, out;
    char terminal = 0;
    ok = ok && read_text(fd, &cwd) && read_text(fd, &out) && read_all(fd, &terminal, 1) &&
         read_text(fd, &c->keys);
    c->cwd = cwd;
    c->out = out;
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
};

struct Tree {
    std::string name;
    std::function<Counts(const fs::path &)> build;
    long entries; // about how many, files and directories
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

// How many copies of the tree may exist at once: as many as asked for, while
// they hold some 800,000 entries in all at most.
std::size_t copies_at_once(const Tree &t, std::size_t wanted)
{
    return std::clamp<std::size_t>(static_cast<std::size_t>(800000 / std::max(t.entries, 1L)), 1, wanted);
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
        fs::path dest = work / "run" / names[i];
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
    int run_dir = open((work / "run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_dir < 0)
        fail("cannot open " + (work / "run").string());
    remove_below(run_dir, name.c_str());
    close(run_dir);
}

// What is left of a copy: the number of entries and a sum of the hashes of
// their paths inside it, so that runs can be seen to have left the same.
struct Remains {
    long entries = 0;
    std::uint64_t hash_sum = 0;
    bool operator==(const Remains &) const = default;
};

Remains remains_of(const std::string &name)
{
    fs::path root = work / "run" / name;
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

// ---- Cases -------------------------------------------------------------

// The programs of a case. Sweep and the floors are given the same pattern as
// the peer; every program runs in the run directory and is given the copy by
// a relative name: an absolute one holding, say, "/run" would be taken by
// sweep for the switch /r.
enum Program { SWEEP, FLOOR, BARE, PEER, PROGRAMS };
const char *const program_names[PROGRAMS] = {"sweep", "floor", "bare", "peer"};

struct Case {
    std::string name;
    std::string peer_name;
    Tree *tree;
    std::string pattern; // as find -iname and the floors take it
    bool remove_dirs;    // sweep /r, the floors' -r
    // Given the copy's name: the commands of sweep and the peer.
    std::function<Command(const std::string &)> sweep, peer;
    enum { NONE, MATCHING, ALL } deletes; // which of the tree's files go
    // Its row in the scaling table, if any: the group the row belongs to and
    // the entries of the one directory its time is divided by.
    std::string scaling_group = "";
    long scaling_entries = 0;
    bool in_main_table = true;
};

Command floor_command(const Case &k, Program which, const std::string &copy)
{
    Command c;
    c.argv = {which == FLOOR ? floor_in_order_path : floor_bare_path};
    if (k.remove_dirs)
        c.argv.push_back("-r");
    c.argv.push_back(copy);
    c.argv.push_back(k.pattern);
    c.cwd = work / "run";
    return c;
}

Command command_for(const Case &k, Program which, const std::string &copy)
{
    switch (which) {
    case SWEEP:
        return k.sweep(copy);
    case PEER:
        return k.peer(copy);
    default:
        return floor_command(k, which, copy);
    }
}

// At most this many rounds for a tree of this many entries or more.
constexpr long BIG_TREE = 500000;
constexpr int BIG_TREE_ROUNDS = 3;

struct Result {
    bool run = false;
    std::string over_limit; // the program that was killed at the run limit
    std::vector<double> seconds[PROGRAMS], cpu[PROGRAMS];
    long rss_kib[PROGRAMS] = {};
    std::string calls[PROGRAMS] = {"-", "-", "-", "-"}; // per deleted file
};

double median(std::vector<double> v)
{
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
        // Turn the order from round to round, so that no program always
        // follows the same other one.
        std::vector<Program> order;
        for (int j = 0; j < PROGRAMS; ++j)
            order.push_back(static_cast<Program>((i + j) % PROGRAMS));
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
        for (std::size_t j = 1; j < order.size(); ++j) {
            if (left[j] == left[0])
                continue;
            auto name = [&](Program p) { return p == PEER ? k.peer_name : std::string(program_names[p]); };
            fail(k.name + ": " + name(order[0]) + " left " + std::to_string(left[0].entries) + " entries, " +
                 name(order[j]) + " left " + std::to_string(left[j].entries) +
                 (left[j].entries == left[0].entries ? ", not the same ones" : ""));
        }
    }
    if (counter != Counter::NONE && k.in_main_table) {
        show_progress(k.name + ": system calls");
        const std::vector<Program> counted = {SWEEP, FLOOR, PEER};
        long calls[PROGRAMS] = {-1, -1, -1, -1};
        std::vector<Remains> left;
        with_fresh_copies(
            t, counted.size(),
            [&](std::size_t j, const std::string &copy) {
                calls[counted[j]] = count_calls(command_for(k, counted[j], copy));
                return true;
            },
            &left);
        long deleted = k.deletes == Case::ALL        ? t.counts.files
                       : k.deletes == Case::MATCHING ? t.counts.matching
                                                     : 0;
        for (Program p : counted)
            r.calls[p] = per_file(calls[p], deleted);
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
        r.rss_kib[PEER], r.calls[SWEEP].c_str(), r.calls[FLOOR].c_str(), r.calls[PEER].c_str());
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
void print_scaling(const std::vector<Case> &cases, const std::vector<Result> &results)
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
    std::printf("\nscaling in one directory: median microseconds per entry (per subdirectory, or per file),\n"
                "and that against the same program's at the first row of the group\n\n");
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
        double per[PROGRAMS], growth[PROGRAMS];
        for (int p = 0; p < PROGRAMS; ++p) {
            per[p] = median(r.seconds[p]) / static_cast<double>(k.scaling_entries) * 1e6;
            growth[p] = per[p] / (median(r0.seconds[p]) / static_cast<double>(k0.scaling_entries) * 1e6);
        }
        std::printf("%-24s %8.3f %8.3f %8.3f %8.3f   %6.2f %6.2f %6.2f %6.2f   %8ld\n", label.c_str(),
                    per[SWEEP], per[FLOOR], per[BARE], per[PEER], growth[SWEEP], growth[FLOOR], growth[BARE],
                    growth[PEER], r.rss_kib[SWEEP]);
    }
    std::fflush(stdout);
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

const char *const usage = "usage: sweep_bench SWEEP_BINARY [--pairs N] [--case NAME]... [--tmpfs] "
                          "[--limit SECONDS] [--strace] [--verbose]\n";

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
    std::vector<std::string> only;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--case" && i + 1 < argc)
            only.push_back(argv[++i]);
        else if (a == "--tmpfs")
            tmpfs = true;
        else if (a == "--strace")
            strace_only = true;
        else if (a == "--limit" && i + 1 < argc)
            run_limit_seconds = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else
            fail("unknown argument " + a + "\n" + usage);
    }
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    if (!found_on_path("find"))
        fail("find is needed as the peer");

    std::string tmpl = (fs::temp_directory_path() / "sweep-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        fail("cannot make a temporary directory");
    work = fs::canonical(tmpl);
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

    Tree typical{"typical", build_typical(Content::MATCHING), 20400};
    // Where every file goes, every file has content.
    Tree typical_full{"typical-full", build_typical(Content::ALL), 20400};
    Tree wide{"wide", build_wide(5000), 10000};
    Tree large{"large", build_large, 200000};
    Tree flat{"flat", build_flat(100000, Content::MATCHING), 100000};
    Tree wide_20k{"wide-20k", build_wide(20000), 40000};
    Tree wide_100k{"wide-100k", build_wide(100000), 200000};
    Tree dirs_10k{"dirs-10k", build_wide(10000), 20000};
    Tree dirs_50k{"dirs-50k", build_wide(50000), 100000};
    Tree files_10k{"files-10k", build_flat(10000, Content::NONE), 10000};
    Tree files_100k{"files-100k", build_flat(100000, Content::NONE), 100000};
    Tree files_1m{"files-1m", build_flat(1000000, Content::NONE), 1000000};

    fs::path rundir = work / "run";
    auto sweep_cmd = [rundir](std::vector<std::string> args) {
        Command c;
        c.argv = {sweep_path};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.cwd = rundir;
        return c;
    };
    // sweep DIR/PATTERN [/r] /q
    auto sweep_quiet = [sweep_cmd](const std::string &pattern, bool remove_dirs) {
        return [sweep_cmd, pattern, remove_dirs](const std::string &copy) {
            return remove_dirs ? sweep_cmd({copy + "/" + pattern, "/r", "/q"})
                               : sweep_cmd({copy + "/" + pattern, "/q"});
        };
    };
    using Make = std::function<Command(const std::string &)>;
    auto find_files = [rundir](const std::string &pattern) -> Make {
        return [rundir, pattern](const std::string &copy) {
            Command c;
            c.argv = {"find", copy, "!", "-type", "d", "-iname", pattern, "-delete"};
            c.cwd = rundir;
            return c;
        };
    };
    auto find_files_and_dirs = [rundir](const std::string &pattern) -> Make {
        return [rundir, pattern](const std::string &copy) {
            Command c;
            c.argv = {"find",    copy, "-depth", "(", "!",     "-type", "d",      "-iname",  pattern,
                      "-delete", ")",  "-o",     "(", "-type", "d",     "-empty", "-delete", ")"};
            c.cwd = rundir;
            return c;
        };
    };
    auto remove_all = [rundir](const std::string &copy) {
        Command c;
        c.argv = {"rm", "-rf", copy};
        c.cwd = rundir;
        return c;
    };
    auto progress = [sweep_cmd](const std::string &copy, bool quiet) {
        Command c = sweep_cmd({copy + "/*.bak"});
        if (quiet)
            c.argv.push_back("/q");
        c.out = work / "progress.out";
        c.on_terminal = true;
        c.keys = "y\r";
        return c;
    };
    // A case of sweep /q against find, with or without /r.
    auto against_find = [&](const char *name, Tree *tree, bool remove_dirs) {
        return Case{name,
                    remove_dirs ? "find -empty" : "find",
                    tree,
                    "*.bak",
                    remove_dirs,
                    sweep_quiet("*.bak", remove_dirs),
                    remove_dirs ? find_files_and_dirs("*.bak") : find_files("*.bak"),
                    Case::MATCHING};
    };
    auto scaling_row = [](Case k, const char *group, long entries, bool in_main_table) {
        k.scaling_group = group;
        k.scaling_entries = entries;
        k.in_main_table = in_main_table;
        return k;
    };

    std::vector<Case> cases = {
        against_find("typical", &typical, false),
        {"no-match", "find", &typical, "*.nomatch", false, sweep_quiet("*.nomatch", false),
         find_files("*.nomatch"), Case::NONE},
        against_find("wide-r", &wide, true),
        against_find("large", &large, false),
        {"everything", "rm -rf", &typical_full, "*.*", true, sweep_quiet("*.*", true), remove_all, Case::ALL},
        {"progress", "sweep /q", &typical, "*.bak", false,
         [&](const std::string &d) { return progress(d, false); },
         [&](const std::string &d) { return progress(d, true); }, Case::MATCHING},
        against_find("flat", &flat, false),
        against_find("wide-20k", &wide_20k, false),
        against_find("wide-20k-r", &wide_20k, true),
        scaling_row(against_find("wide-100k", &wide_100k, false), "subdirs", 100000, true),
        scaling_row(against_find("wide-100k-r", &wide_100k, true), "subdirs /r", 100000, true),
        scaling_row(against_find("dirs-10k", &dirs_10k, false), "subdirs", 10000, false),
        scaling_row(against_find("dirs-10k-r", &dirs_10k, true), "subdirs /r", 10000, false),
        scaling_row(against_find("dirs-50k", &dirs_50k, false), "subdirs", 50000, false),
        scaling_row(against_find("dirs-50k-r", &dirs_50k, true), "subdirs /r", 50000, false),
        scaling_row(against_find("files-10k", &files_10k, false), "empty files", 10000, false),
        scaling_row(against_find("files-100k", &files_100k, false), "empty files", 100000, false),
        scaling_row(against_find("files-1m", &files_1m, false), "empty files", 1000000, false),
    };

    // --case picks cases by name; "scaling" picks every row of the scaling
    // table.
    std::vector<bool> chosen(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto picked = [&](const std::string &name) {
            return std::find(only.begin(), only.end(), name) != only.end();
        };
        chosen[i] =
            only.empty() || picked(cases[i].name) || (picked("scaling") && !cases[i].scaling_group.empty());
    }
    for (const std::string &name : only)
        if (name != "scaling" &&
            std::none_of(cases.begin(), cases.end(), [&](const Case &k) { return k.name == name; })) {
            std::string names;
            for (const Case &k : cases)
                names += " " + k.name;
            fail("no case " + name + "; the cases:" + names +
                 ", and scaling for all rows of the scaling table");
        }

    std::printf("sweep against its floors and peers: %d rounds per case on fresh copies, on %s, %ld cores\n",
                rounds, file_system_name(work), sysconf(_SC_NPROCESSORS_ONLN));
    const char *counted_by = counter == Counter::PERF     ? "perf stat -e raw_syscalls:sys_enter"
                             : counter == Counter::STRACE ? "strace -c -f"
                                                          : nullptr;
    if (counted_by == nullptr)
        std::printf("neither perf nor strace can count system calls here: those columns are left out\n");
    std::printf(
        "floor: the in-order floor (sweep's work in sweep's order); bare: the bare floor; peer: the\n"
        "tool named. Ratios are medians of sweep's wall-clock time over the other's, one per round\n"
        "(min, max); cpu: the same for user+system time; peak KiB from wait4; calls per deleted file\n"
        "from %s, \"(n)\" for n calls in all where nothing is deleted.\n\n",
        counted_by != nullptr ? counted_by : "-");
    std::fflush(stdout);
    bool head_printed = false;
    std::vector<Result> results(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!chosen[i])
            continue;
        auto start = std::chrono::steady_clock::now();
        // A tree of a million entries takes seconds to build each copy of.
        results[i] = run_case(cases[i],
                              cases[i].tree->entries < BIG_TREE ? rounds : std::min(rounds, BIG_TREE_ROUNDS));
        if (verbose)
            std::fprintf(stderr, "%s: %.0f s in all\n", cases[i].name.c_str(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (cases[i].in_main_table) {
            if (!head_printed)
                print_table_head();
            head_printed = true;
            print_table_line(cases[i], results[i]);
        }
    }
    end_progress();
    print_scaling(cases, results);
    clean_up();
    return 0;
}
