#include "support.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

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
        std::string rel = fs::relative(it->path(), root_).string();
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
