#include "support.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string BANNER = "sweep 1.0 - delete matching files throughout a directory tree\n\n";

const char *sweep_binary()
{
    return SWEEP_BINARY;
}

TempTree::TempTree()
{
    std::string tmpl = (fs::temp_directory_path() / "sweep-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
}

TempTree::~TempTree()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (ec) {
        // An immutable file left by a test: clear the flag and try again.
        std::string cmd = "chattr -R -i '" + root_.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0)
            fs::remove_all(root_, ec);
    }
}

fs::path TempTree::file(const std::string &relative, const std::string &contents) const
{
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p;
}

fs::path TempTree::dir(const std::string &relative) const
{
    fs::path p = root_ / relative;
    fs::create_directories(p);
    return p;
}

std::vector<std::string> TempTree::entries() const
{
    std::vector<std::string> out;
    if (!fs::exists(fs::symlink_status(root_)))
        return out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: fs::relative would resolve a link to where it points.
        std::string rel = it->path().lexically_relative(root_).string();
        if (it->is_directory() && !it->is_symlink())
            rel += '/';
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool TempTree::exists(const std::string &relative) const
{
    return fs::exists(fs::symlink_status(root_ / relative));
}

void exec_sweep(const std::vector<std::string> &args, const fs::path &cwd)
{
    // Start it as a shell starts a program in the foreground: a test run from
    // a background job would otherwise hand down SIGINT and SIGQUIT ignored.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("sweep"));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(sweep_binary(), argv.data());
    _exit(127);
}

static std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

RunResult run_sweep(const std::vector<std::string> &args, const fs::path &cwd)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid(); // no controlling terminal
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_sweep(args, cwd);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Standard error is small; read standard output to its end first.
    RunResult result;
    result.out = drain(out_pipe[0]);
    result.err = drain(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

PtySession::PtySession(const std::vector<std::string> &args, const fs::path &cwd, bool stdout_to_terminal,
                       const std::string &stdin_text)
{
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    tcgetattr(slave_, &initial_);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(in_pipe[0], 0);
        dup2(stdout_to_terminal ? slave_ : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd :
             {master_, slave_, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        exec_sweep(args, cwd);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The input pipe is small text; it stays open (never at its end) so that a
    // program wrongly reading standard input would find the bytes and block.
    if (!stdin_text.empty() && write(in_pipe[1], stdin_text.data(), stdin_text.size()) < 0)
        throw std::runtime_error("write to stdin failed");
    stdin_fd_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    for (int fd : {master_, out_, err_})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession()
{
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, out_, err_, stdin_fd_})
        if (fd >= 0)
            close(fd);
}

static void read_available(int fd, std::string *into)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        into->append(buf, static_cast<size_t>(n));
}

void PtySession::pump(int timeout_ms)
{
    struct pollfd fds[3] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 3, timeout_ms) > 0) {
        read_available(master_, &terminal);
        read_available(out_, &out);
        read_available(err_, &err);
    }
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

pid_t spawn_sweep(const std::vector<std::string> &args, const fs::path &cwd)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        exec_sweep(args, cwd);
    }
    return pid;
}

int wait_bounded(pid_t pid, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (now_ms() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(200);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PtySession::wait_for_key_mode(int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if ((terminal_mode().c_lflag & ICANON) == 0)
            return true;
        pump(5);
    }
    return false;
}

void PtySession::send(const std::string &bytes)
{
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to terminal failed");
}

bool PtySession::wait_for_output(const std::string &text, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        if (terminal.find(text) != std::string::npos || out.find(text) != std::string::npos)
            return true;
        if (now_ms() >= end)
            return false;
        pump(10);
    }
}

int PtySession::wait(int timeout_ms)
{
    if (status_ >= 0)
        return status_;
    long long end = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (now_ms() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
            pid_ = -1;
            return -1;
        }
        pump(10);
    }
    pump(0);
    read_available(master_, &terminal);
    read_available(out_, &out);
    read_available(err_, &err);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

struct termios PtySession::terminal_mode() const
{
    struct termios mode {
    };
    tcgetattr(slave_, &mode);
    return mode;
}
