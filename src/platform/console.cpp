// Standard output, the keyboard and the end of the run.
//
// Output goes through a buffer of our own rather than stdio, so that a signal
// handler can still write what is pending before the process dies: on a
// terminal each message is written at once, otherwise the buffer fills and is
// written when it is full, before a key is read and when the run ends.
#include "platform/os2.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <termios.h>
#include <unistd.h>

static char out_buffer[1 << 16];
static volatile std::sig_atomic_t out_pending;
static bool out_initialised;
static bool out_to_terminal;

static int tty_fd = -1;
static struct termios tty_saved;
static volatile std::sig_atomic_t tty_changed;

static bool run_passed_over;

static void write_all(int fd, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to report it: the output is lost either way
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The signals that end the run through on_fatal_signal, which writes what is
// pending. They are held back while a flush writes, so that the handler never
// finds a write half done: what it writes was never written before, and
// nothing that was pending is lost.
static sigset_t fatal_signals;

static void flush_output()
{
    sigset_t old;
    sigprocmask(SIG_BLOCK, &fatal_signals, &old);
    write_all(STDOUT_FILENO, out_buffer, static_cast<std::size_t>(out_pending));
    out_pending = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

static void restore_terminal()
{
    if (tty_changed) {
        tcsetattr(tty_fd, TCSANOW, &tty_saved);
        tty_changed = 0;
    }
}

static void on_fatal_signal(int sig)
{
    restore_terminal();
    if (sig != SIGPIPE)
        flush_output();
    // The handler was reset on entry: the signal, raised again, ends the
    // process as it would have without us once this handler returns.
    raise(sig);
}

static void init_output()
{
    out_initialised = true;
    out_to_terminal = isatty(STDOUT_FILENO) != 0;
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigemptyset(&fatal_signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        struct sigaction old;
        // A signal the caller told us to ignore stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
        sigaddset(&fatal_signals, sig);
    }
}

void out_printf(const char *format, ...)
{
    if (!out_initialised)
        init_output();
    std::size_t used = static_cast<std::size_t>(out_pending);
    std::size_t room = sizeof out_buffer - used;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out_buffer + used, room, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < room) {
        out_pending = static_cast<std::sig_atomic_t>(used + static_cast<std::size_t>(n));
    } else {
        // The message did not fit after what was pending: write that, then
        // format the message again, on its own.
        flush_output();
        std::size_t size = static_cast<std::size_t>(n) + 1;
        char *text = size <= sizeof out_buffer ? out_buffer : static_cast<char *>(std::malloc(size));
        if (text == nullptr)
            return;
        va_start(args, format);
        std::vsnprintf(text, size, format, args);
        va_end(args);
        if (text == out_buffer) {
            out_pending = n;
        } else {
            write_all(STDOUT_FILENO, text, static_cast<std::size_t>(n));
            std::free(text);
        }
    }
    if (out_to_terminal)
        flush_output();
}

// The terminal stays in non-canonical mode without echo from the first key
// until the run ends; signals keep working, so Ctrl-C still interrupts.
static bool open_terminal()
{
    if (tty_fd >= 0)
        return true;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct termios raw;
    if (tcgetattr(fd, &tty_saved) != 0) {
        close(fd);
        return false;
    }
    raw = tty_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tty_fd = fd;
    if (!out_initialised)
        init_output();
    tty_changed = 1;
    if (tcsetattr(fd, TCSANOW, &raw) != 0)
        tty_changed = 0;
    return true;
}

int read_key()
{
    flush_output();
    if (!open_terminal())
        return -1;
    unsigned char c;
    ssize_t n;
    do
        n = read(tty_fd, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        return -1;
    if (c == 0x7F || c == 0x08)
        return '\b';
    if (c == '\n')
        return '\r';
    return c;
}

void note_passed_over()
{
    run_passed_over = true;
}

bool passed_over()
{
    return run_passed_over;
}

void end_run(int status)
{
    flush_output();
    restore_terminal();
    _exit(status & 0xFF);
}
