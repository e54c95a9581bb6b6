// Benchmark of the built sweep against the tools a user would reach for
// instead: GNU find with -delete, and rm -rf for a whole tree.
//
// Each tree is built once. For each case the driver then times sweep and its
// peer alternately, each on its own fresh copy of the tree (the copy is not
// timed), and prints the median ratio sweep/peer with its min and max, the
// peak resident memory of both, and, from one further run of each under
// `strace -c -f`, their system calls per deleted file. Timings are printed,
// never judged: this is a measuring tool, not a test.
//
//     sweep_bench SWEEP_BINARY [--pairs N] [--case NAME]... [--verbose]
#include "confine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

std::string sweep_path;
fs::path work; // everything the benchmark writes lives below this
bool have_strace = false;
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
// a key that never comes must not hang the benchmark.
constexpr unsigned RUN_LIMIT_SECONDS = 600;
volatile pid_t running = 0;

void on_alarm(int)
{
    if (running > 0)
        kill(running, SIGKILL);
}

struct Outcome {
    double seconds;     // wall-clock
    double cpu_seconds; // user and system time
    long max_rss_kib;
    int status;
};

constexpr int COULD_NOT_RUN = -1; // the status of a command that was never started

// Runs the command to its end. The clock runs from just before the fork to
// the end of the wait; setting up the terminal is outside it.
Outcome run_here(const Command &c)
{
    const Outcome not_run = {0, 0, 0, COULD_NOT_RUN};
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
    running = pid;
    alarm(RUN_LIMIT_SECONDS);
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
            usage.ru_maxrss, code};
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

void run_quietly(const std::vector<std::string> &argv)
{
    Command c;
    c.argv = argv;
    c.cwd = work;
    if (run(c).status != 0)
        fail("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
}

// ---- Trees -------------------------------------------------------------

void make_file(const fs::path &p)
{
    // A little content, so that a deletion frees a block as real files do.
    static const std::string text(100, 'x');
    std::ofstream(p, std::ios::binary) << text;
}

// Fills dir with `files` files named f000.txt, f001.txt, ... of which one in
// `every`, from the first, ends in .bak instead. Returns how many end in .bak.
long fill(const fs::path &dir, int files, int every)
{
    long matching = 0;
    for (int i = 0; i < files; ++i) {
        char name[32];
        bool match = every > 0 && i % every == 0;
        std::snprintf(name, sizeof name, "f%03d.%s", i, match ? "bak" : "txt");
        make_file(dir / name);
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

struct Tree {
    std::string name;
    long files = 0;    // every file in it
    long matching = 0; // those ending in .bak
    bool built = false;
    std::function<void(Tree &, const fs::path &)> build;
};

// 400 directories in three levels (8, 56, 336), 50 files in each, one in
// five matching.
void build_typical(Tree &t, const fs::path &root)
{
    for (int a = 0; a < 8; ++a) {
        fs::path da = root / numbered("dir", a);
        fs::create_directories(da);
        t.matching += fill(da, 50, 5);
        for (int b = 0; b < 7; ++b) {
            fs::path db = da / numbered("sub", b);
            fs::create_directories(db);
            t.matching += fill(db, 50, 5);
            for (int c = 0; c < 6; ++c) {
                fs::path dc = db / numbered("leaf", c);
                fs::create_directories(dc);
                t.matching += fill(dc, 50, 5);
            }
        }
    }
    t.files = 400 * 50;
}

// One directory holding 5,000 subdirectories, each with one matching file.
void build_wide(Tree &t, const fs::path &root)
{
    for (int i = 0; i < 5000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%04d", i);
        fs::create_directories(root / name);
        make_file(root / name / "old.bak");
    }
    t.files = t.matching = 5000;
}

// 200,000 entries in 2,000 directories (20 holding 99 each) and 99 files in
// each directory: 198,000 files, of which 20,000 (one entry in ten) match.
void build_large(Tree &t, const fs::path &root)
{
    for (int a = 0; a < 20; ++a) {
        fs::path da = root / numbered("top", a);
        fs::create_directories(da);
        t.matching += fill(da, 99, 10);
        for (int b = 0; b < 99; ++b) {
            fs::path db = da / numbered("d", b);
            fs::create_directories(db);
            t.matching += fill(db, 99, 10);
        }
    }
    t.files = 2000 * 99;
}

// ---- Cases -------------------------------------------------------------

struct Case {
    const char *name;
    const char *peer_name;
    Tree *tree;
    // Given the copy's name (relative to the run directory): the commands.
    std::function<Command(const std::string &)> sweep, peer;
    enum { NONE, MATCHING, ALL } deletes; // which of the tree's files go
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

fs::path master_of(const Tree &t)
{
    return work / "trees" / t.name;
}

void ensure_built(Tree &t)
{
    if (t.built)
        return;
    std::fprintf(stderr, "building the %s tree...\n", t.name.c_str());
    fs::path root = master_of(t);
    fs::create_directories(root);
    t.build(t, root);
    t.built = true;
}

// A fresh copy of the tree at run/<copy>, and the copy's name.
std::string fresh_copy(const Tree &t)
{
    static int serial = 0;
    std::string name = numbered("t", serial++);
    fs::path dest = work / "run" / name;
    fs::create_directories(work / "run");
    run_quietly({"cp", "-a", master_of(t).string(), dest.string()});
    sync();
    return name;
}

void remove_copy(const std::string &name)
{
    run_quietly({"rm", "-rf", (work / "run" / name).string()});
}

// Counts what is left of a copy, so that the two programs can be seen to
// have done the same work.
long entries_left(const std::string &name)
{
    fs::path root = work / "run" / name;
    if (!fs::exists(fs::symlink_status(root)))
        return 0;
    long n = 1;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

// The system calls of one run under strace -c -f, or -1 when it cannot tell.
long count_calls(const Tree &t, const std::function<Command(const std::string &)> &make)
{
    std::string copy = fresh_copy(t);
    Command c = make(copy);
    fs::path report = work / "strace.txt";
    std::vector<std::string> argv = {"strace", "-c", "-f", "-o", report.string(), "--"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    c.argv = argv;
    Outcome o = run(c);
    remove_copy(copy);
    if (o.status != 0)
        return -1;
    std::ifstream in(report);
    std::string line, total;
    while (std::getline(in, line))
        if (line.find(" total") != std::string::npos)
            total = line;
    // "100.00  0.001234  1  5678  12  total": the calls are the fourth field.
    std::istringstream fields(total);
    std::string f[4];
    for (std::string &x : f)
        fields >> x;
    return f[3].empty() ? -1 : std::atol(f[3].c_str());
}

std::string per_file(long calls, long deleted)
{
    if (calls < 0)
        return "-";
    char text[32];
    if (deleted > 0)
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(calls) / static_cast<double>(deleted));
    else
        std::snprintf(text, sizeof text, "(%ld in all)", calls);
    return text;
}

void run_case(const Case &k, int pairs)
{
    Tree &t = *k.tree;
    ensure_built(t);
    std::vector<double> ratios, cpu_ratios;
    long rss_sweep = 0, rss_peer = 0;
    for (int i = 0; i < pairs; ++i) {
        // Alternate which goes first, so that neither always follows the
        // other's clean-up.
        Outcome o[2];
        long left[2];
        for (int j = 0; j < 2; ++j) {
            int which = (i + j) % 2; // 0 sweep, 1 peer
            std::string copy = fresh_copy(t);
            Command c = which == 0 ? k.sweep(copy) : k.peer(copy);
            o[which] = run(c);
            if (o[which].status != 0)
                fail(std::string(k.name) + ": " + c.argv[0] + " ended with status " +
                     std::to_string(o[which].status));
            left[which] = entries_left(copy);
            remove_copy(copy);
        }
        if (left[0] != left[1])
            fail(std::string(k.name) + ": sweep left " + std::to_string(left[0]) + " entries, " +
                 k.peer_name + " left " + std::to_string(left[1]));
        if (verbose)
            std::fprintf(stderr, "%s: sweep %.4f s, %s %.4f s\n", k.name, o[0].seconds, k.peer_name,
                         o[1].seconds);
        ratios.push_back(o[0].seconds / o[1].seconds);
        cpu_ratios.push_back(o[0].cpu_seconds / std::max(o[1].cpu_seconds, 1e-6));
        rss_sweep = std::max(rss_sweep, o[0].max_rss_kib);
        rss_peer = std::max(rss_peer, o[1].max_rss_kib);
    }
    long deleted = k.deletes == Case::ALL ? t.files : k.deletes == Case::MATCHING ? t.matching : 0;
    std::string calls_sweep = "-", calls_peer = "-";
    if (have_strace) {
        calls_sweep = per_file(count_calls(t, k.sweep), deleted);
        calls_peer = per_file(count_calls(t, k.peer), deleted);
    }
    std::printf("%-11s %-12s %5.2f  %5.2f  %5.2f  %5.2f  %7ld  %7ld  %12s  %12s\n", k.name, k.peer_name,
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(cpu_ratios), rss_sweep, rss_peer,
                calls_sweep.c_str(), calls_peer.c_str());
    std::fflush(stdout);
}

bool found_on_path(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sweep_bench SWEEP_BINARY [--pairs N] [--case NAME]... [--verbose]\n");
        return 2;
    }
    sweep_path = fs::absolute(argv[1]).string();
    int pairs = 5;
    std::vector<std::string> only;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--case" && i + 1 < argc)
            only.push_back(argv[++i]);
        else
            fail("unknown argument " + a);
    }
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    if (!found_on_path("find"))
        fail("find is needed as the peer");
    have_strace = found_on_path("strace");

    std::string tmpl = (fs::temp_directory_path() / "sweep-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        fail("cannot make a temporary directory");
    work = fs::canonical(tmpl);
    start_remover();
    // Every program the benchmark starts deletes: sweep and its peers alike
    // can reach nothing but the work folder.
    std::string why;
    if (!confine_mounts({work.string()}, &why))
        fail("cannot confine the runs to " + work.string() + " (" + why + "): not run");
    start_launcher();

    Tree typical{"typical", 0, 0, false, build_typical};
    Tree wide{"wide", 0, 0, false, build_wide};
    Tree large{"large", 0, 0, false, build_large};

    // Every program runs in the run directory and is given the copy by a
    // relative name: an absolute one holding, say, "/run" would be taken for
    // the switch /r.
    fs::path rundir = work / "run";
    auto sweep_cmd = [rundir](std::vector<std::string> args) {
        Command c;
        c.argv = {sweep_path};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.cwd = rundir;
        return c;
    };
    auto find_files = [rundir](const std::string &copy) {
        Command c;
        c.argv = {"find", copy, "!", "-type", "d", "-iname", "*.bak", "-delete"};
        c.cwd = rundir;
        return c;
    };
    auto find_files_and_dirs = [rundir](const std::string &copy) {
        Command c;
        c.argv = {"find",    copy, "-depth", "(", "!",     "-type", "d",      "-iname",  "*.bak",
                  "-delete", ")",  "-o",     "(", "-type", "d",     "-empty", "-delete", ")"};
        c.cwd = rundir;
        return c;
    };
    auto find_nothing = [rundir](const std::string &copy) {
        Command c;
        c.argv = {"find", copy, "!", "-type", "d", "-iname", "*.nomatch", "-delete"};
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

    std::vector<Case> cases = {
        {"typical", "find", &typical,
         [&](const std::string &d) {
             return sweep_cmd({d + "/*.bak", "/q"});
         },
         find_files, Case::MATCHING},
        {"no-match", "find", &typical,
         [&](const std::string &d) {
             return sweep_cmd({d + "/*.nomatch", "/q"});
         },
         find_nothing, Case::NONE},
        {"wide-r", "find -empty", &wide,
         [&](const std::string &d) {
             return sweep_cmd({d + "/*.bak", "/r", "/q"});
         },
         find_files_and_dirs, Case::MATCHING},
        {"large", "find", &large,
         [&](const std::string &d) {
             return sweep_cmd({d + "/*.bak", "/q"});
         },
         find_files, Case::MATCHING},
        {"everything", "rm -rf", &typical,
         [&](const std::string &d) {
             return sweep_cmd({d + "/*.*", "/r", "/q"});
         },
         [rundir](const std::string &d) {
             Command c;
             c.argv = {"rm", "-rf", d};
             c.cwd = rundir;
             return c;
         },
         Case::ALL},
        {"progress", "sweep /q", &typical, [&](const std::string &d) { return progress(d, false); },
         [&](const std::string &d) { return progress(d, true); }, Case::MATCHING},
    };

    std::printf("sweep against its peers: %d pairs per case on fresh copies, %ld cores\n", pairs,
                sysconf(_SC_NPROCESSORS_ONLN));
    if (!have_strace)
        std::printf("strace not found: the system call columns are left out\n");
    std::printf("ratio: median of sweep/peer wall-clock time (min, max); cpu: median of sweep/peer\n"
                "user+system time; KiB: peak resident memory; calls/file: system calls per deleted file\n\n");
    std::printf("%-11s %-12s %5s  %5s  %5s  %5s  %7s  %7s  %12s  %12s\n", "case", "peer", "ratio", "min",
                "max", "cpu", "KiB", "KiB", "calls/file", "calls/file");
    std::printf("%-11s %-12s %5s  %5s  %5s  %5s  %7s  %7s  %12s  %12s\n", "", "", "", "", "", "", "sweep",
                "peer", "sweep", "peer");
    bool any = false;
    for (const Case &k : cases) {
        if (!only.empty() && std::find(only.begin(), only.end(), k.name) == only.end())
            continue;
        any = true;
        run_case(k, pairs);
    }
    if (!any)
        fail("no such case");
    clean_up();
    return 0;
}
