// Standard output, standard error, the keyboard and the end of the run.
//
// Output goes through a buffer of our own rather than stdio, so that a signal
// handler can still write what is pending before the process dies: on a
// terminal each message is written at once, otherwise the buffer fills and is
// written when it is full, before a key is read and when the run ends. A
// signal that ends the run ends it at once, whatever standard output does:
// its handler writes only what goes without waiting, and never a byte that
// was written before.
#include "platform/failures.h"
#include "platform/host.h"
#include "platform/os2.h"
#include "platform/serve.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Pending output is out_buffer[out_start, out_end). A signal handler may
// read these at any moment, so each changes by one store, in an order that
// never shows it bytes that were already written.
static char out_buffer[1 << 16];
static volatile std::sig_atomic_t out_start;
static volatile std::sig_atomic_t out_end;
// Set while a write of standard output is under way. A handler that finds it
// set cannot know how much of that write went out, and so writes nothing.
static volatile std::sig_atomic_t out_writing;
static bool out_initialised;
static bool out_to_terminal;
static bool err_to_terminal;
// The last byte written to standard output was not a newline: a progress line
// (or a prompt) stands on the terminal.
static bool line_open;
// The first failure to write standard output, as an errno.
static int out_failure;

static int tty_fd = -1;
// Standard output is written to the terminal too, while the question is
// asked, as it goes elsewhere; or there alone, standard output muted.
static bool mirror_on;
static bool stdout_muted;
// An ending signal ends the line that stands on the terminal first.
static volatile std::sig_atomic_t end_line_on_end;
// The terminal's width, read again after it changes.
static unsigned columns_known;
static volatile std::sig_atomic_t columns_changed = 1;
static struct termios tty_saved;
static struct termios tty_keys;
static volatile std::sig_atomic_t tty_changed;

// Writes it all, or records why it could not. Returns false on failure.
static bool write_all(int fd, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes text[*from, to) to standard output, waiting as long as it takes, and
// moves *from past each part written before it marks the write as done, so
// that a handler never writes those bytes again. What cannot be written is
// dropped and the first failure remembered.
static void write_output(const char *text, volatile std::sig_atomic_t *from, std::size_t to)
{
    for (;;) {
        out_writing = 1;
        std::size_t start = static_cast<std::size_t>(*from);
        if (start >= to)
            break;
        ssize_t n = write(STDOUT_FILENO, text + start, to - start);
        if (n > 0) {
            *from = static_cast<std::sig_atomic_t>(start + static_cast<std::size_t>(n));
            line_open = text[start + static_cast<std::size_t>(n) - 1] != '\n';
        }
        out_writing = 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (out_failure == 0)
                out_failure = n < 0 && errno != 0 ? errno : EIO;
            *from = static_cast<std::sig_atomic_t>(to);
            break;
        }
    }
    out_writing = 0;
}

static void flush_output()
{
    write_output(out_buffer, &out_start, static_cast<std::size_t>(out_end));
    // The end first: between the two stores the buffer shows nothing pending.
    out_end = 0;
    out_start = 0;
}

// In a handler of an ending signal: writes what is pending as far as it goes
// without waiting, and drops the rest. Standard output is opened afresh,
// without waiting, where it can block (a pipe, a terminal), so that the
// description the program shares with others keeps its flags; a socket is
// sent to without waiting; a file or a disk is written as it is.
static void flush_without_waiting()
{
    if (out_writing)
        return;
    std::size_t start = static_cast<std::size_t>(out_start);
    std::size_t end = static_cast<std::size_t>(out_end);
    if (start >= end)
        return;
    out_writing = 1;
    const char *text = out_buffer + start;
    std::size_t length = end - start;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        write_all(STDOUT_FILENO, text, length);
    } else if (S_ISSOCK(st.st_mode)) {
        ssize_t n;
        do
            n = send(STDOUT_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
    } else {
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return;
        write_all(fd, text, length);
        close(fd);
    }
}

// Puts the terminal in the key mode and throws away what was typed before.
// The mode's own flush empties the terminal's line of input alone: keys
// still on their way into it (more than it holds, or typed a moment before)
// would come in after it and be read as keys, so those go first. The mode
// is set last: a key typed once it shows is kept. Safe in a signal handler.
static bool enter_key_mode()
{
    tcflush(tty_fd, TCIFLUSH);
    return tcsetattr(tty_fd, TCSAFLUSH, &tty_keys) == 0;
}

static void restore_terminal()
{
    if (tty_changed)
        tcsetattr(tty_fd, TCSANOW, &tty_saved);
}

// Every signal whose default action ends the process: the terminal gets its
// mode back and what is pending is written first. The faults among them come
// on a stack of their own, as the run's stack may be what failed.
static const int ENDING[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGALRM,
                             SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                             SIGABRT, SIGSEGV, SIGBUS,    SIGFPE,  SIGILL};

static void on_ending_signal(int sig)
{
    int saved = errno;
    restore_terminal();
    // Writing would raise these again, or write through what just failed.
    if (sig != SIGPIPE && sig != SIGXFSZ && sig != SIGSEGV && sig != SIGBUS)
        flush_without_waiting();
    if (end_line_on_end && tty_fd >= 0) {
        ssize_t ignored = write(tty_fd, "\n", 1);
        (void)ignored;
    }
    errno = saved;
    // The handler was reset on entry: the signal, raised again, ends the
    // process as it would have without us once this handler returns. A fault
    // comes back by itself when the instruction runs again.
    raise(sig);
}

// Ctrl-Z at the prompt: the terminal gets its own mode back while the process
// is stopped, and the key mode again once it goes on.
static void on_stop_signal(int sig)
{
    int saved = errno;
    restore_terminal();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    // Stopped here until SIGCONT.
    sigprocmask(SIG_BLOCK, &just, nullptr);
    struct sigaction again = {};
    again.sa_handler = on_stop_signal;
    sigemptyset(&again.sa_mask);
    again.sa_flags = SA_RESTART;
    sigaction(sig, &again, nullptr);
    // Back in the key mode, which takes none of what was typed meanwhile.
    if (tty_changed)
        enter_key_mode();
    errno = saved;
}

static void on_window_change(int)
{
    columns_changed = 1;
}

static void catch_signal(int sig, void (*handler)(int), int flags)
{
    struct sigaction old;
    // A signal the caller told us to ignore stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// A standard descriptor that is closed would be taken by the next file the
// run opens, and output meant for it would go there: each is held open on
// /dev/null instead, and a closed standard output counts as one that cannot
// be written.
static void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            out_failure = EBADF;
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// Called by the first output of the run, before anything is opened.
static void init_output()
{
    out_initialised = true;
    hold_standard_descriptors();
    out_to_terminal = isatty(STDOUT_FILENO) != 0;
    err_to_terminal = isatty(STDERR_FILENO) != 0;
    static char alternate_stack[1 << 16];
    stack_t alternate = {};
    alternate.ss_sp = alternate_stack;
    alternate.ss_size = sizeof alternate_stack;
    bool have_alternate = sigaltstack(&alternate, nullptr) == 0;
    if (out_to_terminal)
        catch_signal(SIGWINCH, on_window_change, SA_RESTART);
    for (int sig : ENDING) {
        bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
        catch_signal(sig, on_ending_signal, SA_RESETHAND | (fault && have_alternate ? SA_ONSTACK : 0));
    }
}

static void ensure_output()
{
    if (!out_initialised)
        init_output();
}

void out_printf(const char *format, ...)
{
    ensure_output();
    std::size_t used = static_cast<std::size_t>(out_end);
    std::size_t room = sizeof out_buffer - used;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out_buffer + used, room, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < room) {
        if (mirror_on)
            write_all(tty_fd, out_buffer + used, static_cast<std::size_t>(n));
        if (!stdout_muted)
            out_end = static_cast<std::sig_atomic_t>(used + static_cast<std::size_t>(n));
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
        if (mirror_on)
            write_all(tty_fd, text, static_cast<std::size_t>(n));
        if (stdout_muted) {
            if (text != out_buffer)
                std::free(text);
        } else if (text == out_buffer) {
            out_end = n;
        } else {
            volatile std::sig_atomic_t written = 0;
            write_output(text, &written, static_cast<std::size_t>(n));
            std::free(text);
        }
    }
    if (out_to_terminal)
        flush_output();
}

void error_message(const char *subject, const char *what, const char *detail)
{
    ensure_output();
    flush_output();
    std::string line;
    // Both on the terminal: the message must not overwrite the progress line
    // that stands there, and the next one starts below the message.
    if (out_to_terminal && err_to_terminal && line_open)
        line += '\n';
    line += message_line(subject, what, detail);
    write_all(STDERR_FILENO, line.data(), line.size());
    if (out_to_terminal && err_to_terminal)
        line_open = false;
}

// The terminal stays in non-canonical mode without echo from the first key
// until the run ends; signals keep working, so Ctrl-C still interrupts. What
// was typed before is thrown away as the mode is set: keys typed ahead, while
// the run started, were not typed as an answer to a question not yet asked.
static bool open_terminal()
{
    if (tty_fd >= 0)
        return true;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (tcgetattr(fd, &tty_saved) != 0) {
        close(fd);
        return false;
    }
    tty_keys = tty_saved;
    tty_keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    tty_keys.c_cc[VMIN] = 1;
    tty_keys.c_cc[VTIME] = 0;
    tty_fd = fd;
    ensure_output();
    catch_signal(SIGTSTP, on_stop_signal, SA_RESTART);
    tty_changed = 1;
    if (!enter_key_mode())
        tty_changed = 0;
    return true;
}

void mirror_to_terminal(bool on, bool only)
{
    mirror_on = false;
    stdout_muted = false;
    if (!on)
        return;
    if (!open_terminal()) {
        stdout_muted = only;
        return;
    }
    // /dev/tty is the controlling terminal, and only that terminal tells its
    // session to a process of it.
    pid_t session;
    bool same = isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGSID, &session) == 0;
    mirror_on = !same;
    stdout_muted = only && !same;
}

void end_line_on_signal(bool on)
{
    end_line_on_end = on ? 1 : 0;
}

void out_end_line()
{
    ensure_output();
    flush_output();
    if (out_to_terminal && line_open)
        out_printf("\n");
}

bool standard_output_is_terminal()
{
    ensure_output();
    return out_to_terminal;
}

unsigned console_columns()
{
    ensure_output();
    if (!out_to_terminal)
        return 0;
    if (columns_changed) {
        columns_changed = 0;
        struct winsize size;
        columns_known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return columns_known;
}

// One byte from the terminal, or -1 when none can be read.
static int read_terminal_byte()
{
    unsigned char c;
    ssize_t n;
    do
        n = read(tty_fd, &c, 1);
    while (n < 0 && errno == EINTR);
    return n == 1 ? c : -1;
}

// A key is a byte, but for the sequences a terminal sends in one piece: a
// cursor or function key, and a terminal's reply to a query, which may hold
// or end in any letter, "y" included. Each sequence is one key (ESC) from its
// opener to its terminator, however long:
// - a control sequence, opened by CSI (ESC "[" or the byte 0x9B) or by SS3
//   (ESC "O" or 0x8F, as cursor keys send it), ends at its first byte of
//   0x40-0x7E;
// - a control string, opened by DCS (ESC "P", 0x90), SOS (ESC "X", 0x98),
//   OSC (ESC "]", 0x9D), PM (ESC "^", 0x9E) or APC (ESC "_", 0x9F), ends at
//   ST (ESC "\" or 0x9C) or at BEL, with which terminals end OSC replies;
// - either ends at CAN or SUB, which cancel a sequence on a terminal, and an
//   ESC inside either (a string's ST aside) begins a new one in the same key;
// - ESC and any other byte are one key (Alt and a letter).
// A string that the Escape key began by hand thus ends at Ctrl-G (BEL).
//
// The 8-bit openers and ST are bytes of 0x80-0x9F, which are also the
// continuation bytes of many characters of UTF-8 (U+662F is E6 98 AF):
// typed at the prompt, such a character would open a string that takes
// every key after it. A continuation byte comes only right after the lead
// byte of its character or another of its continuation bytes, and a terminal
// sends a typed character in one piece; so a byte of 0x80-0x9F is taken as
// a continuation where it continues a character begun (in the range the lead
// byte allows for the byte after it, as in utf8.h) and as a C1 control
// everywhere else. After the lead byte C2, the bytes 0x80-0x9F make
// U+0080-U+009F, the C1 controls themselves, which is how a terminal that
// uses UTF-8 sends its 8-bit controls: those are taken as the controls. A
// control string is read the same way, so that a window title of UTF-8 in a
// reply does not end at a byte 9C inside a character. What this cannot tell
// apart is a terminal that does not use UTF-8 and sends 8-bit replies: there
// the opener of a reply that comes right after a typed byte of C2-F4 is
// taken for that character's continuation byte.

constexpr int ESC = 0x1B;
constexpr int BEL = 0x07;
constexpr int CAN = 0x18;
constexpr int SUB = 0x1A;
constexpr int ST = 0x9C;
// Not a key: the byte was part of a sequence that goes on.
constexpr int NO_KEY_YET = -2;

// Where the bytes read so far have left the key being read. It is kept from
// one call to the next: a read that fails inside a sequence returns -1 (the
// editor counts those, and ends the run after a few in a row), and the next
// call goes on inside the sequence, so that its tail is never taken for keys.
enum class KeyState {
    between_keys,
    escape,          // after ESC
    sequence,        // in a control sequence, up to its final byte
    string,          // in a control string, up to its terminator
    escape_in_string // after an ESC in a control string
};
static KeyState key_state = KeyState::between_keys;
// The continuation bytes still to come of the character of UTF-8 whose lead
// byte was read, and the range the next one must be in.
static unsigned utf8_left;
static unsigned char utf8_low, utf8_high;

// Given a byte read between keys or in a control string: true when it
// continues the character of UTF-8 begun before it. Otherwise that character
// is over, and the byte may begin one.
static bool continues_character(unsigned char c)
{
    if (utf8_left > 0 && c >= utf8_low && c <= utf8_high) {
        --utf8_left;
        utf8_low = 0x80;
        utf8_high = 0xBF;
        return true;
    }
    utf8_left = 0;
    utf8_low = 0x80;
    utf8_high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        utf8_left = 1;
    else if (c >= 0xE0 && c <= 0xEF)
        utf8_left = 2;
    else if (c >= 0xF0 && c <= 0xF4)
        utf8_left = 3;
    // As in utf8.h, but that after C2 the C1 controls stay controls.
    if (c == 0xC2 || c == 0xE0)
        utf8_low = 0xA0;
    else if (c == 0xED)
        utf8_high = 0x9F;
    else if (c == 0xF0)
        utf8_low = 0x90;
    else if (c == 0xF4)
        utf8_high = 0x8F;
    return false;
}

// Given a C1 control (0x80-0x9F): what it opens; between_keys for one that
// opens nothing.
static KeyState opened_by(int c1)
{
    switch (c1) {
    case 0x9B: // CSI
    case 0x8F: // SS3
        return KeyState::sequence;
    case 0x90: // DCS
    case 0x98: // SOS
    case 0x9D: // OSC
    case 0x9E: // PM
    case 0x9F: // APC
        return KeyState::string;
    default:
        return KeyState::between_keys;
    }
}

// Moves to state, within a sequence or out of it, on a byte of that
// sequence: returns ESC, the key the whole sequence is, when state is
// between keys, and NO_KEY_YET when the sequence goes on.
static int enter(KeyState state)
{
    key_state = state;
    return state == KeyState::between_keys ? ESC : NO_KEY_YET;
}

// Given the next byte from the terminal: the key it completes, or
// NO_KEY_YET when it begins or continues a sequence.
static int take_key_byte(unsigned char c)
{
    switch (key_state) {
    case KeyState::between_keys:
        if (continues_character(c))
            return c;
        if (c == ESC)
            return enter(KeyState::escape);
        if (opened_by(c) != KeyState::between_keys)
            return enter(opened_by(c));
        if (c == 0x7F || c == 0x08)
            return '\b';
        if (c == '\n')
            return '\r';
        return c;
    case KeyState::escape:
        // ESC and a byte of 0x40-0x5F are the 7-bit form of the C1 control
        // 0x40 above that byte.
        return enter(c >= 0x40 && c <= 0x5F ? opened_by(c + 0x40) : KeyState::between_keys);
    case KeyState::sequence:
        if (c == ESC)
            return enter(KeyState::escape);
        if ((c >= 0x40 && c <= 0x7E) || c == CAN || c == SUB)
            return enter(KeyState::between_keys);
        return NO_KEY_YET;
    case KeyState::string:
        if (continues_character(c))
            return NO_KEY_YET;
        if (c == ESC)
            return enter(KeyState::escape_in_string);
        if (c == ST || c == BEL || c == CAN || c == SUB)
            return enter(KeyState::between_keys);
        return NO_KEY_YET;
    case KeyState::escape_in_string:
        if (c == '\\')
            return enter(KeyState::between_keys);
        // Not ST: the string is over, and its ESC begins what comes next.
        key_state = KeyState::escape;
        return take_key_byte(c);
    }
    return NO_KEY_YET;
}

int read_key()
{
    flush_output();
    if (!open_terminal())
        return -1;
    for (;;) {
        int c = read_terminal_byte();
        if (c < 0)
            return -1;
        int key = take_key_byte(static_cast<unsigned char>(c));
        if (key != NO_KEY_YET)
            return key;
    }
}

void end_run(int status)
{
    end_serving_levels();
    flush_output();
    restore_terminal();
    if (out_failure != 0) {
        error_message(nullptr, "cannot write standard output", std::strerror(out_failure));
        if ((status & 0xFF) == 0)
            status = 1;
    }
    _exit(status & 0xFF);
}
