// The confirmation prompt, answered on a real pseudo-terminal that is the
// program's controlling terminal, as at a shell prompt. Standard output goes
// to that terminal unless a test says otherwise, so what the tests compare is
// what a user sees, after the terminal's own "\n" -> "\r\n" translation.
#include "support.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <set>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::string PROMPT = "\nDo you wish to continue? [Y/N] ";

// The directory text the program prints for a run whose current directory is
// dir and whose argument names no directory: C:\ and the host path.
std::string dir_text(const fs::path &dir)
{
    std::string text = "C:";
    for (char c : fs::canonical(dir).string())
        text += c == '/' ? '\\' : c;
    return text + "\\";
}

std::string announcement(const std::string &pattern, const fs::path &dir, bool remove_dirs)
{
    std::string text = "\nThis function will DELETE all files matching " + pattern + " in all\n";
    text += "subdirectories below " + dir_text(dir) + "\n";
    if (remove_dirs)
        text += "including all empty subdiretories below " + dir_text(dir) + "\n";
    return text + PROMPT;
}

// What the terminal showed after the prompt; the whole text when the prompt
// never showed, so that a failure shows what did.
std::string after_prompt(const std::string &shown)
{
    std::string prompt = crlf(PROMPT);
    std::size_t at = shown.find(prompt);
    return at == std::string::npos ? "<no prompt> " + shown : shown.substr(at + prompt.size());
}

// The terminal's mode as the program found it and as it must leave it: the
// modes and the read settings it changes to read single keys.
void expect_mode_restored(const PtySession &session)
{
    struct termios now = session.terminal_mode();
    const struct termios &before = session.initial_mode();
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], before.c_cc[VTIME]);
}

// A small tree with matching files at two levels and others beside them.
struct SmallTree {
    TempTree t;
    std::vector<std::string> all;
    SmallTree()
    {
        t.file("a.tmp", "12345");
        t.file("keep.txt", "k");
        t.file("sub/B.TMP", "xy");
        t.file("sub/keep.tmpx", "k");
        all = t.entries();
    }
    std::vector<std::string> after_sweep() const
    {
        return {"keep.txt", "sub/", "sub/keep.tmpx"};
    }
};

// Starts sweep on the terminal and waits until it reads its first key with
// the prompt on the screen.
void start_at_prompt(PtySession &session)
{
    ASSERT_TRUE(session.wait_for_key_mode()) << "never read a key; showed: " << session.terminal;
    ASSERT_TRUE(session.wait_for_output(crlf(PROMPT))) << "prompt not shown; showed: " << session.terminal;
}

TEST(PromptAnnouncement, ExactTextIsOnTheTerminalBeforeAnyKey)
{
    for (bool remove_dirs : {false, true}) {
        SCOPED_TRACE(remove_dirs ? "with /r" : "without /r");
        SmallTree tree;
        std::vector<std::string> args = {"*.tmp"};
        if (remove_dirs)
            args.push_back("/r");
        PtySession session(args, tree.t.root());
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
        // Nothing has been typed: all of this stands while the program waits.
        EXPECT_EQ(session.terminal, crlf(BANNER + announcement("*.TMP", tree.t.root(), remove_dirs)));
        EXPECT_EQ(tree.t.entries(), tree.all);
        session.send("\r");
        EXPECT_EQ(session.wait(), 0);
        EXPECT_EQ(after_prompt(session.terminal), "");
        EXPECT_EQ(tree.t.entries(), tree.all);
    }
}

// However the root is named (".." up to it, a link to it, /proc's view of
// it), the question names it as the root: C:\.
TEST(PromptAnnouncement, TheRootIsNamedAsTheRoot)
{
    SmallTree tree;
    tree.t.dir("s");
    fs::create_directory_symlink("/", tree.t.root() / "rootlink");
    std::string up = "s";
    for (const auto &part : fs::canonical(tree.t.root()))
        if (part != "/")
            up += "\\..";
    for (const std::string &argument :
         {up + "\\..\\*.tmp", std::string("rootlink\\*.tmp"), std::string("\\proc\\self\\root\\*.tmp")}) {
        SCOPED_TRACE(argument);
        PtySession session({argument}, tree.t.root());
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
        EXPECT_EQ(session.terminal,
                  crlf(BANNER + "\nThis function will DELETE all files matching *.TMP in all\n" +
                       "subdirectories below C:\\\n" + PROMPT));
        session.send("n\r");
        EXPECT_EQ(session.wait(), 0);
        EXPECT_EQ(tree.t.entries().size(), tree.all.size() + 2);
    }
}

TEST(PromptAnnouncement, DirectoryArgumentNamesItsDirectoryAndAllFiles)
{
    SmallTree tree;
    PtySession session({"sub"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    // The directory is named as it is on disk, whatever case it was typed in.
    std::string asked = BANNER + announcement("*.*", tree.t.root(), false);
    std::string dir = dir_text(tree.t.root());
    asked.replace(asked.find(dir), dir.size(), dir + "sub\\");
    EXPECT_EQ(session.terminal, crlf(asked));
    session.send("n\r");
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(tree.t.entries(), tree.all);
}

struct KeyCase {
    const char *name;
    std::string keys; // typed at the prompt, Enter included
    const char *echo; // what the terminal shows after the prompt
    bool confirmed;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class PromptKeys : public testing::TestWithParam<KeyCase>
{
};

// An OSC reply far longer than any buffer of a few hundred bytes, its "y"
// deep inside.
const std::string LONG_STRING = "\x1b]l" + std::string(1500, 'a') + "y" + std::string(500, 'a');

TEST_P(PromptKeys, EditsTheAnswerAndActsOnIt)
{
    const KeyCase &c = GetParam();
    SmallTree tree;
    PtySession session({"*.tmp"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    session.send(c.keys);
    ASSERT_EQ(session.wait(), 0) << "showed: " << session.terminal;
    std::string shown = after_prompt(session.terminal);
    if (c.confirmed) {
        std::string echo = std::string(c.echo) + "\r\n\r\n";
        EXPECT_EQ(shown.substr(0, echo.size()), echo) << "showed: " << shown;
        EXPECT_NE(shown.find("Deleted File"), std::string::npos) << "showed: " << shown;
        EXPECT_EQ(tree.t.entries(), tree.after_sweep());
    } else {
        EXPECT_EQ(shown, c.echo);
        EXPECT_EQ(tree.t.entries(), tree.all);
    }
    expect_mode_restored(session);
}

// The keys as the terminal delivers them: DEL is what the Backspace key
// sends, Ctrl-H the other Backspace; an arrow key is ESC [ A, or ESC O A in
// the terminal's application mode. A terminal answers queries with escape
// sequences too (ESC [ 2 y, OSC and DCS strings, in 7 or 8 bits), and a
// reply may end in, or hold, a "y": a whole sequence is one refused key, up
// to its end however long.
INSTANTIATE_TEST_SUITE_P(
    Keys, PromptKeys,
    testing::Values(KeyCase{"EnterAtOnce", "\r", "", false}, KeyCase{"LowerY", "y\r", "Y", true},
                    KeyCase{"UpperY", "Y\r", "Y", true}, KeyCase{"LowerN", "n\r", "N", false},
                    KeyCase{"UpperN", "N\r", "N", false}, KeyCase{"NewlineIsEnter", "y\n", "Y", true},
                    KeyCase{"SecondAnswerAfterYRings", "YN\r", "Y\a", true},
                    KeyCase{"SecondAnswerAfterNRings", "Ny\r", "N\a", false},
                    KeyCase{"RepeatedYRings", "YY\r", "Y\a", true},
                    KeyCase{"OtherKeyAfterYRings", "Yx\r", "Y\a", true},
                    KeyCase{"DelErasesTheAnswer", "Y\x7f\r", "Y\b \b", false},
                    KeyCase{"CtrlHErasesTheAnswer", "Y\b\r", "Y\b \b", false},
                    KeyCase{"ErasedAnswerTypedAgain", "Y\x7fy\r", "Y\b \bY", true},
                    KeyCase{"NErasedThenY", "N\x7fY\r", "N\b \bY", true},
                    KeyCase{"SecondBackspaceRings", "Y\x7f\x7f\r", "Y\b \b\a", false},
                    KeyCase{"BackspaceFirstRings", "\x7f\r", "\a", false},
                    KeyCase{"CtrlHFirstRings", "\b\r", "\a", false},
                    KeyCase{"BackspaceFirstThenY", "\x7fY\r", "\aY", true},
                    KeyCase{"LetterRings", "X\r", "\a", false}, KeyCase{"DigitRings", "7\r", "\a", false},
                    KeyCase{"RefusedKeyLeavesRoomForTheAnswer", "7y\r", "\aY", true},
                    KeyCase{"CtrlDIsAnOrdinaryRefusedKey", "\x04y\r", "\aY", true},
                    KeyCase{"ArrowIsOneRefusedKey", "\x1b[A\r", "\a", false},
                    KeyCase{"ArrowThenY", "\x1b[By\r", "\aY", true},
                    KeyCase{"ApplicationArrowThenY", "\x1bOAy\r", "\aY", true},
                    KeyCase{"ArrowAfterYRingsOnce", "Y\x1b[D\r", "Y\a", true},
                    KeyCase{"ModifiedArrowThenY", "\x1b[1;5Cy\r", "\aY", true},
                    KeyCase{"ReplyEndingInYDoesNotAnswer", "\x1b[2y\r", "\a", false},
                    KeyCase{"ReplyWithParametersEndingInY", "\x1b[?2026;2$y\r", "\a", false},
                    KeyCase{"OscReplyEndedByBel", "\x1b]11;rgb:yyyy/yyyy/yyyy\x07\r", "\a", false},
                    KeyCase{"OscReplyEndedByStThenY", "\x1b]0;y\x1b\\y\r", "\aY", true},
                    KeyCase{"DcsReplyHoldingY", "\x1bP1$r0;y\x1b\\\r", "\a", false},
                    KeyCase{"ApcAndPmStrings", "\x1b_y\x07\x1b^y\x07\r", "\a\a", false},
                    KeyCase{"SosStringHoldingY", "\x1bXy\x1b\\\r", "\a", false},
                    KeyCase{"EscAndALetterAreOneKey", "\x1by\r", "\a", false},
                    KeyCase{"EscAndALetterThenY", "\x1bxy\r", "\aY", true},
                    // However long a string, it is one key up to its end.
                    KeyCase{"LongStringHoldingY", LONG_STRING + "\x1b\\\r", "\a", false},
                    KeyCase{"LongStringThenY", LONG_STRING + "\x07y\r", "\aY", true},
                    // The 8-bit forms: CSI 0x9B, OSC 0x9D, DCS 0x90, APC 0x9F,
                    // PM 0x9E, SOS 0x98, ST 0x9C; and as a terminal that uses
                    // UTF-8 sends them, U+009B after its lead byte C2, which
                    // rings on its own.
                    KeyCase{"EightBitReplyEndingInY",
                            "\x9b"
                            "2y\r",
                            "\a", false},
                    KeyCase{"EightBitReplyInUtf8EndingInY",
                            "\xc2\x9b"
                            "2y\r",
                            "\a\a", false},
                    KeyCase{"EightBitOscEndedByEightBitStThenY",
                            "\x9d"
                            "0;y\x9cy\r",
                            "\aY", true},
                    KeyCase{"EightBitOscEndedByBel",
                            "\x9d"
                            "11;rgb:yyyy/yyyy/yyyy\x07\r",
                            "\a", false},
                    KeyCase{"EightBitDcsHoldingY",
                            "\x90"
                            "1$r0;y\x1b\\\r",
                            "\a", false},
                    KeyCase{"EightBitApcPmAndSosStrings", "\x9fy\x9c\x9ey\x9c\x98y\x9c\r", "\a\a\a", false},
                    KeyCase{"EightBitStInUtf8EndsAString", "\x1b]0;y\xc2\x9cy\r", "\aY", true},
                    // A character of UTF-8 whose continuation byte is also an
                    // opener is that character, each byte refused; a byte 9C
                    // inside a character of a reply does not end it.
                    KeyCase{"CharacterHoldingTheSosByteThenY", "\xe6\x98\xafy\r", "\a\a\aY", true},
                    KeyCase{"CharacterHoldingTheCsiByteThenY", "\xc5\x9by\r", "\a\aY", true},
                    KeyCase{"TitleHoldingTheStByteWithinACharacter", "\x1b]l\xc5\x9cy\x1b\\\r", "\a", false},
                    // CAN cancels a string; an ESC in one begins the next
                    // sequence, both one key.
                    KeyCase{"CancelledStringThenY", "\x1b]0;y\x18y\r", "\aY", true},
                    KeyCase{"StringCutByAReplyEndingInY", "\x1b]0;\x1b[2y\r", "\a", false}),
    [](const testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

TEST(PromptKeys, EachKeyIsAnsweredBeforeTheNextIsTyped)
{
    // Key by key, as a person types: each echo must be on the screen while
    // the program waits for the next key.
    SmallTree tree;
    PtySession session({"*.tmp"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    const char *steps[][2] = {
        {"x", "\a"}, {"Y", "\aY"}, {"N", "\aY\a"}, {"\x7f", "\aY\a\b \b"}, {"n", "\aY\a\b \bN"}};
    for (const auto &step : steps) {
        session.send(step[0]);
        ASSERT_TRUE(session.wait_for_output(crlf(PROMPT) + step[1]))
            << "after " << testing::PrintToString(std::string(step[0]))
            << ", showed: " << testing::PrintToString(after_prompt(session.terminal));
    }
    session.send("\r");
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(after_prompt(session.terminal), "\aY\a\b \bN");
    EXPECT_EQ(tree.t.entries(), tree.all);
}

TEST(PromptInput, StandardInputIsNeverTakenForTheAnswer)
{
    SmallTree tree;
    PtySession session({"*.tmp"}, tree.t.root(), true, "y\n");
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    session.send("\r");
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(after_prompt(session.terminal), "");
    EXPECT_EQ(tree.t.entries(), tree.all);
}

// More lines than the terminal's line of input holds (4,096 bytes): the
// rest waits in the terminal on its way in while the program sets the key
// mode, and comes in after it unless that is thrown away too.
std::string lines_beyond_the_line_of_input()
{
    std::string lines;
    while (lines.size() < 6000)
        lines += "yarn install\n";
    return lines;
}

// Keys typed while the program starts, before it asks, never answer: the
// line "yarn install" typed ahead (its "y" and its Enter would have
// confirmed) is thrown away, and the keys typed after the question count.
TEST(PromptInput, KeysTypedBeforeTheQuestionDoNotAnswerIt)
{
    for (const std::string &ahead :
         {std::string("yarn install\n"), std::string("yarn install"), std::string("y\r"), std::string("y"),
          lines_beyond_the_line_of_input() + "y\r"}) {
        SCOPED_TRACE(testing::PrintToString(ahead.substr(0, 20)) + ", " + std::to_string(ahead.size()) +
                     " bytes");
        SmallTree tree;
        PtySession session({"*.tmp"}, tree.t.root(), true, "", {}, false, ahead);
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
        session.send("\r");
        EXPECT_EQ(session.wait(), 0);
        EXPECT_EQ(after_prompt(session.terminal), "");
        EXPECT_EQ(tree.t.entries(), tree.all);
    }
    SmallTree tree;
    PtySession session({"*.tmp"}, tree.t.root(), true, "", {}, false, "yarn install\n");
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    session.send("y\r");
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(after_prompt(session.terminal).substr(0, 5), "Y\r\n\r\n");
    EXPECT_EQ(tree.t.entries(), tree.after_sweep());
}

// Kills, after the time-out, any sweep that a test started and still waits
// for, so that a program that never ends fails the test instead of hanging it.
class Watchdog
{
  public:
    explicit Watchdog(std::chrono::milliseconds timeout) : thread_([this, timeout] { watch(timeout); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    bool fired() const
    {
        return fired_;
    }

  private:
    void watch(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, timeout, [this] { return done_; }))
            return;
        fired_ = true;
        std::string binary = fs::canonical(sweep_binary()).string();
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return;
        while (struct dirent *e = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The parent pid is the second field after the parenthesised name.
            std::size_t close = line.rfind(')');
            int parent = 0;
            char state = 0;
            if (close == std::string::npos ||
                std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != getpid())
                continue;
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec).string() == binary)
                kill(pid, SIGKILL);
        }
        closedir(proc);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

TEST(PromptInput, NoTerminalEndsTheRunWithNothingDeleted)
{
    SmallTree tree;
    RunResult r;
    {
        Watchdog watchdog(std::chrono::seconds(10));
        r = run_sweep({"*.tmp"}, tree.t.root());
        ASSERT_FALSE(watchdog.fired()) << "the run waited for a key that cannot come";
    }
    EXPECT_EQ(r.status, 1);
    // The question was asked, on standard output, before the keyboard was
    // found missing.
    std::string asked = BANNER + announcement("*.TMP", tree.t.root(), false);
    EXPECT_EQ(r.out.substr(0, asked.size()), asked);
    EXPECT_EQ(r.out.find("Deleted File"), std::string::npos);
    EXPECT_EQ(tree.t.entries(), tree.all);
}

// A terminal that hangs up inside a reply, under nohup: every read fails
// from then on, inside the string as outside it, and the run ends as with no
// terminal, having deleted nothing.
TEST(PromptInput, TerminalGoneInsideAStringEndsTheRun)
{
    SmallTree tree;
    ExecOptions options;
    options.ignore_hangup = true;
    PtySession session({"*.tmp"}, tree.t.root(), true, "", options);
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    // The bell for x shows that the string behind it has reached the
    // terminal too; once read, the run waits inside the string.
    session.send("x\x1b]0;y");
    ASSERT_TRUE(session.wait_for_output(crlf(PROMPT) + "\a")) << session.terminal;
    ASSERT_TRUE(session.wait_for_input_taken());
    session.hang_up();
    EXPECT_EQ(session.wait(), 1) << session.err;
    EXPECT_NE(session.err.find("sweep: terminal: no key can be read for the answer"), std::string::npos)
        << session.err;
    EXPECT_EQ(tree.t.entries(), tree.all);
}

TEST(PromptInterrupt, CtrlCAtThePromptKillsTheRunAndRestoresTheTerminal)
{
    // The interrupt flushes what the terminal holds unread, so each answer is
    // seen echoed before Ctrl-C is typed.
    const char *cases[][2] = {{"", ""}, {"Y", "Y"}, {"Y\x7fn", "Y\b \bN"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c[0])));
        SmallTree tree;
        PtySession session({"*.tmp", "/r"}, tree.t.root());
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
        session.send(c[0]);
        ASSERT_TRUE(session.wait_for_output(crlf(PROMPT) + c[1]));
        session.send("\x03");
        EXPECT_EQ(session.wait(), 128 + SIGINT);
        EXPECT_EQ(after_prompt(session.terminal), c[1]);
        expect_mode_restored(session);
        EXPECT_EQ(tree.t.entries(), tree.all);
    }
}

TEST(PromptInterrupt, OtherEndingSignalsAtThePromptRestoreTheTerminal)
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                    SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(sig);
        SmallTree tree;
        PtySession session({"*.tmp"}, tree.t.root());
        ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
        kill(session.pid(), sig);
        EXPECT_EQ(session.wait(), 128 + sig);
        expect_mode_restored(session);
        EXPECT_EQ(tree.t.entries(), tree.all);
    }
}

// The state letter of a process, from /proc ('S' asleep, 'T' stopped).
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The program as a shell with job control starts it: in a process group of
// its own, in the foreground of the terminal, below a parent in the same
// session, so that Ctrl-Z stops it (a group with no such parent would not
// be stopped by the terminal at all).
class JobOnTerminal
{
  public:
    JobOnTerminal(const std::vector<std::string> &args, const fs::path &cwd)
    {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        int report[2];
        if (pipe(report) != 0)
            throw std::runtime_error("pipe failed");
        shell_ = fork();
        if (shell_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(slave_, getpid());
                for (int fd = 0; fd <= 2; ++fd)
                    dup2(slave_, fd);
                for (int fd : {master_, slave_, report[0], report[1]})
                    close(fd);
                exec_sweep(args, cwd);
            }
            if (write(report[1], &job, sizeof job) != sizeof job)
                _exit(125);
            int status = 0;
            while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        close(report[1]);
        if (read(report[0], &job_, sizeof job_) != sizeof job_)
            job_ = -1;
        close(report[0]);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~JobOnTerminal()
    {
        if (job_ > 0)
            kill(job_, SIGKILL);
        if (shell_ > 0)
            waitpid(shell_, nullptr, 0);
        close(master_);
        close(slave_);
    }
    // Until the terminal is in the key mode (or back out of it): false on
    // time-out. Reads what the terminal shows meanwhile.
    bool wait_for_key_mode(bool wanted, int timeout_ms = 5000)
    {
        long long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            struct termios mode;
            tcgetattr(slave_, &mode);
            if (((mode.c_lflag & ICANON) == 0) == wanted)
                return true;
            pump(5);
        }
        return false;
    }
    // The job's state letter ('T' when stopped).
    char state() const
    {
        return process_state(job_);
    }
    bool wait_for_state(char wanted, int timeout_ms = 5000)
    {
        long long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (state() == wanted)
                return true;
            pump(5);
        }
        return false;
    }
    void send(const std::string &bytes)
    {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write to terminal failed");
    }
    int wait(int timeout_ms = 10000)
    {
        int status = wait_bounded(shell_, timeout_ms);
        shell_ = -1;
        job_ = -1;
        pump(0);
        return status;
    }
    pid_t job() const
    {
        return job_;
    }
    std::string terminal;

  private:
    void pump(int timeout_ms)
    {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) > 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0)
                terminal.append(buf, static_cast<std::size_t>(n));
        }
    }
    int master_ = -1, slave_ = -1;
    pid_t shell_ = -1, job_ = -1;
};

// Stops the job at its prompt with Ctrl-Z, types these keys while it is
// stopped, and lets it go on: it must give the terminal its own mode while
// stopped and take the key mode again once it goes on.
void stop_and_go_on(JobOnTerminal &job, const std::string &typed_while_stopped)
{
    ASSERT_GT(job.job(), 0);
    ASSERT_TRUE(job.wait_for_key_mode(true)) << job.terminal;
    job.send("\x1a");
    ASSERT_TRUE(job.wait_for_state('T')) << "not stopped by Ctrl-Z; state " << job.state();
    EXPECT_TRUE(job.wait_for_key_mode(false, 1000)) << "the terminal stayed in the key mode while stopped";
    if (!typed_while_stopped.empty())
        job.send(typed_while_stopped);
    kill(job.job(), SIGCONT);
    ASSERT_TRUE(job.wait_for_key_mode(true)) << "the key mode did not come back after SIGCONT";
}

// Ctrl-Z at the prompt stops the run with the terminal in its own mode, as a
// shell needs it; once the run goes on, keys are read one by one again.
TEST(PromptStop, CtrlZGivesTheTerminalBackUntilTheRunGoesOn)
{
    if (UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "under ThreadSanitizer the stop signal waits for the key read, restarted, to return";
    SmallTree tree;
    JobOnTerminal job({"*.tmp"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(stop_and_go_on(job, ""));
    job.send("y\r");
    EXPECT_EQ(job.wait(), 0) << job.terminal;
    EXPECT_EQ(tree.t.entries(), tree.after_sweep());
}

// Keys typed while the run is stopped were typed for the shell, not as the
// answer: more lines than the terminal's line of input holds, and a "y", are
// all thrown away once the run goes on.
TEST(PromptStop, KeysTypedWhileStoppedDoNotAnswer)
{
    if (UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "under ThreadSanitizer the stop signal waits for the key read, restarted, to return";
    SmallTree tree;
    JobOnTerminal job({"*.tmp"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(stop_and_go_on(job, lines_beyond_the_line_of_input() + "y\r"));
    job.send("n\r");
    EXPECT_EQ(job.wait(), 0);
    EXPECT_EQ(tree.t.entries(), tree.all);
}

// With standard output and standard error on one terminal, a message starts
// on a line of its own below the progress line that stands there, and the
// next progress line goes on below the message.
TEST(PromptMessages, AMessageStartsOnALineOfItsOwn)
{
    TempTree t;
    t.file("a.bak", "1");
    t.file("b.bak", "1");
    t.file("c.bak", "1");
    fs::path locked = t.root() / "b.bak";
    if (std::system(("chattr +i '" + locked.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make a file immutable here";
    PtySession session({"*.bak"}, t.root(), true, "", {}, true);
    ASSERT_TRUE(session.wait_for_key_mode());
    session.send("y\r");
    EXPECT_EQ(session.wait(), 1);
    EXPECT_EQ(std::system(("chattr -i '" + locked.string() + "'").c_str()), 0);
    std::string dir = dir_text(t.root());
    auto line = [](const std::string &path) {
        std::string text = "Deleted File " + path;
        text.resize(13 + 65, ' ');
        return text + "\r";
    };
    std::string message = "sweep: " + locked.string() + ": cannot delete: Operation not permitted";
    EXPECT_NE(session.terminal.find(line(dir + "a.bak") + "\r\n" + message + "\r\n" + line(dir + "c.bak")),
              std::string::npos)
        << session.terminal;
}

// --- Names that would drive the terminal -----------------------------------

// Names that anyone who may write the tree can give, each meant to take over
// the terminal of whoever sweeps it, and how the program shows them: set the
// window's title, clear the screen and hide what follows, swallow the rest
// in a string never ended, print a false total over the real one, reverse
// the text after it, a C1 CSI as a character and as a byte, bytes that are
// no UTF-8, format characters and separators.
struct ShownName {
    std::string name;
    std::string shown;
};
const std::vector<ShownName> HOSTILE_NAMES = {
    {"x\x1b]0;PWNED\a.bak", "x\\x1b]0;PWNED\\x07.bak"},
    {"\x1b[2J\x1b[H\x1b[8m.bak", "\\x1b[2J\\x1b[H\\x1b[8m.bak"},
    {"\x1b]2;open.bak", "\\x1b]2;open.bak"},
    {"\rTotal number of deleted files 0.bak", "\\rTotal number of deleted files 0.bak"},
    {"\xe2\x80\xaekab.bak", "\\xe2\\x80\\xaekab.bak"},
    {"\xc2\x9b"
     "2J.bak",
     "\\xc2\\x9b2J.bak"},
    {"\x9b"
     "31m.bak",
     "\\x9b31m.bak"},
    {"\xff\xc0\xaf.bak", "\\xff\\xc0\\xaf.bak"},
    // Format characters and separators: marks that reorder the text as the
    // overrides do, invisible characters that make one name look like
    // another, a break of the line, the C1 next line.
    {"lrm\xe2\x80\x8e"
     "rlm\xe2\x80\x8f"
     "alm\xd8\x9c.bak",
     "lrm\\xe2\\x80\\x8erlm\\xe2\\x80\\x8falm\\xd8\\x9c.bak"},
    {"\xef\xbb\xbf"
     "bom\xc2\xad"
     "shy\xe2\x80\x8b.bak",
     "\\xef\\xbb\\xbfbom\\xc2\\xadshy\\xe2\\x80\\x8b.bak"},
    {"line\xe2\x80\xa8"
     "para\xe2\x80\xa9.bak",
     "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9.bak"},
    {"nel\xc2\x85.bak", "nel\\xc2\\x85.bak"},
};
// Printable names keep their bytes; a backslash in a name is its own.
const std::vector<ShownName> PRINTABLE_NAMES = {
    {"\xc3\xa9.bak", "\xc3\xa9.bak"},
    {"\xe4\xb8\xad\xe6\x96\x87.bak", "\xe4\xb8\xad\xe6\x96\x87.bak"},
    {"b\\s.bak", "b\\s.bak"}};
// The start and a subdirectory that "/r" removes, named to drive the terminal
// too, and a name that is said on standard error (no path text can carry a
// name that holds U+F05C, which stands for a backslash in path texts).
const ShownName HOSTILE_START = {"d\x1b]0;TITLE\a", "d\\x1b]0;TITLE\\x07"};
const ShownName HOSTILE_SUBDIR = {"s\x1b[2J\x9b", "s\\x1b[2J\\x9b"};
const ShownName HOSTILE_MESSAGE = {"m\x1b]0;MSG\a\xef\x81\x9c.bak",
                                   "m'$'\\x1b'']0;MSG'$'\\x07''\xef\x81\x9c.bak'"};

// Said for HOSTILE_MESSAGE: the end of its path as the message quotes it.
const std::string CANNOT_CARRY =
    "/" + HOSTILE_MESSAGE.shown + ": name holds U+F05C, which path texts use for a backslash\r\n";

struct HostileTree {
    TempTree t;
    fs::path start;
    // In a folder of a short path, so that the progress lines show whole
    // names, whatever the length of TMPDIR.
    HostileTree() : t(short_temp_folder())
    {
        start = t.dir(HOSTILE_START.name);
        for (const ShownName &n : HOSTILE_NAMES)
            t.file(HOSTILE_START.name + "/" + n.name, "1");
        for (const ShownName &n : PRINTABLE_NAMES)
            t.file(HOSTILE_START.name + "/" + n.name, "1");
        t.file(HOSTILE_START.name + "/" + HOSTILE_SUBDIR.name + "/in.bak", "1");
        t.file(HOSTILE_START.name + "/" + HOSTILE_MESSAGE.name, "1");
    }
};

void expect_nothing_drives_the_terminal(const std::string &shown)
{
    // The program's own line ends and progress lines are all the controls
    // it may send; a name's carriage return must not make a line of its own.
    EXPECT_EQ(first_terminal_control(shown, "\r\n"), "") << testing::PrintToString(shown);
    EXPECT_EQ(shown.find("\rTotal"), std::string::npos) << testing::PrintToString(shown);
}

// Everything a run without /q shows on the terminal, standard error
// included: the announcement of a start so named, the progress lines of
// every file and of the removed subdirectory, the message, the totals.
TEST(TerminalNames, NoNameDrivesTheTerminalOfAConfirmedRun)
{
    HostileTree tree;
    std::string dir = dir_text(tree.t.root());
    ASSERT_LT(dir.size(), 40u) << "no temporary folder of a path short enough for this test";
    PtySession session({"*.bak", "/r"}, tree.start, true, "", {}, true);
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    session.send("y\r");
    EXPECT_EQ(session.wait(), 1) << session.terminal;
    EXPECT_EQ(tree.t.entries(), (std::vector<std::string>{HOSTILE_START.name + "/",
                                                          HOSTILE_START.name + "/" + HOSTILE_MESSAGE.name}));
    expect_nothing_drives_the_terminal(session.terminal);
    std::string start = dir + HOSTILE_START.shown + "\\";
    EXPECT_NE(session.terminal.find("subdirectories below " + start + "\r\n"), std::string::npos)
        << session.terminal;
    for (const ShownName &n : PRINTABLE_NAMES)
        EXPECT_NE(session.terminal.find("Deleted File " + start + n.shown + " "), std::string::npos)
            << session.terminal;
    // The hostile names are shown in ASCII alone, so their lines are cut at
    // the byte where their columns end.
    for (const ShownName &n : HOSTILE_NAMES)
        EXPECT_NE(session.terminal.find(("Deleted File " + start + n.shown).substr(0, 13 + 65)),
                  std::string::npos)
            << testing::PrintToString(n.name) << " in " << session.terminal;
    EXPECT_NE(session.terminal.find(("Removed Directory " + start + HOSTILE_SUBDIR.shown).substr(0, 18 + 60)),
              std::string::npos)
        << session.terminal;
    EXPECT_NE(session.terminal.find(CANNOT_CARRY), std::string::npos) << session.terminal;
    std::string total = std::to_string(HOSTILE_NAMES.size() + PRINTABLE_NAMES.size() + 1);
    EXPECT_NE(session.terminal.find("\r\n\r\nTotal number of deleted files " + total + ", "),
              std::string::npos)
        << session.terminal;
}

// The pattern as typed is shown in the announcement too.
TEST(TerminalNames, NoPatternDrivesTheTerminalOfTheQuestion)
{
    HostileTree tree;
    PtySession session({"\x1b]0;PAT\a*.bak\xe2\x80\xae"}, tree.start);
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    session.send("\r");
    EXPECT_EQ(session.wait(), 0);
    expect_nothing_drives_the_terminal(session.terminal);
    EXPECT_NE(session.terminal.find("matching \\x1b]0;PAT\\x07*.BAK\\xe2\\x80\\xae in all"),
              std::string::npos)
        << session.terminal;
}

// A dry run on the terminal: each line names the entry by its host path,
// shown; the message on standard error too.
TEST(TerminalNames, NoNameDrivesTheTerminalOfADryRun)
{
    HostileTree tree;
    PtySession session({"--dry-run", "*.bak", "/r"}, tree.start, true, "", {}, true);
    EXPECT_EQ(session.wait(), 1) << session.terminal;
    expect_nothing_drives_the_terminal(session.terminal);
    std::string start = tree.t.root().string() + "/" + HOSTILE_START.shown;
    for (const auto *names : {&HOSTILE_NAMES, &PRINTABLE_NAMES})
        for (const ShownName &n : *names)
            EXPECT_NE(session.terminal.find("\r\ndelete " + start + "/" + n.shown + "\r\n"),
                      std::string::npos)
                << testing::PrintToString(n.name) << " in " << session.terminal;
    EXPECT_NE(session.terminal.find("\r\nremove " + start + "/" + HOSTILE_SUBDIR.shown + "\r\n"),
              std::string::npos)
        << session.terminal;
    EXPECT_NE(session.terminal.find(CANNOT_CARRY), std::string::npos) << session.terminal;
    EXPECT_EQ(tree.t.entries().size(), HOSTILE_NAMES.size() + PRINTABLE_NAMES.size() + 4);
}

// The progress line keeps its columns by whole characters: a character of
// two bytes at the cut stays whole, a wide one that would cross it is left
// out and padded for, and a terminal narrower than the line gets the line cut
// to its width less one.
TEST(ProgressLine, WholeCharactersAtTheCut)
{
    TempTree t(short_temp_folder());
    std::string prefix = dir_text(t.root());
    ASSERT_LT(prefix.size(), 60u) << "no temporary folder of a path short enough for this test";
    std::string fill(64 - prefix.size(), 'a');
    struct Case {
        const char *name;
        std::string character;
        std::string shown; // what stands in the 65th column
    };
    for (const Case &c :
         {Case{"two bytes", "\xc3\xa9", "\xc3\xa9"}, Case{"three bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
          Case{"wide", "\xe4\xb8\xad", " "}}) {
        SCOPED_TRACE(c.name);
        t.file(fill + c.character + "x.bak", "1");
        PtySession session({"*.bak", "/q"}, t.root(), false);
        ASSERT_EQ(session.wait(), 0);
        // Quiet: no line. Asked, on a pipe: the line, exactly.
        PtySession asked({"*.bak"}, t.root(), false);
        t.file(fill + c.character + "x.bak", "1");
        ASSERT_TRUE(asked.wait_for_key_mode());
        asked.send("y\r");
        ASSERT_EQ(asked.wait(), 0);
        EXPECT_NE(asked.out.find("Deleted File " + prefix + fill + c.shown + "\r"), std::string::npos)
            << testing::PrintToString(asked.out);
    }
}

TEST(ProgressLine, NarrowTerminalGetsTheLineCutToItsWidth)
{
    SmallTree tree;
    PtySession session({"*.tmp"}, tree.t.root());
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(session));
    session.set_width(40);
    session.send("y\r");
    ASSERT_EQ(session.wait(), 0);
    std::string line = "Deleted File " + dir_text(tree.t.root()) + "a.tmp";
    line.resize(39);
    EXPECT_NE(session.terminal.find("\r\n\r\n" + line + "\r"), std::string::npos) << session.terminal;
    EXPECT_EQ(session.terminal.find(line + " "), std::string::npos) << "a line longer than 39 columns";
}

// A tree large enough that its sweep on a terminal takes a good while: many
// small matching files in several directories, beside files that do not
// match.
constexpr int BIG_DIRS = 30;
constexpr int BIG_FILES_PER_DIR = 1000;

void make_file(const fs::path &path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string());
    if (write(fd, "x", 1) != 1) {
        close(fd);
        throw std::runtime_error("cannot write " + path.string());
    }
    close(fd);
}

bool matches_tmp(const std::string &relative)
{
    std::string name = fs::path(relative).filename().string();
    if (name.size() < 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".tmp";
}

// The paths named by the progress lines in text, relative to root; a line
// that is not a whole progress line is returned as it stands, marked.
std::vector<std::string> deleted_lines(const std::string &text, const fs::path &root)
{
    const std::string tag = "Deleted File ";
    const std::size_t line_size = tag.size() + 65 + 1;
    std::string root_text = dir_text(root);
    std::vector<std::string> named;
    std::size_t at = 0;
    while ((at = text.find(tag, at)) != std::string::npos) {
        std::string line = text.substr(at, line_size);
        at += tag.size();
        if (line.size() != line_size || line.back() != '\r') {
            named.push_back("<cut line> " + line);
            continue;
        }
        std::string path = line.substr(tag.size(), 65);
        while (!path.empty() && path.back() == ' ')
            path.pop_back();
        std::string relative = path.substr(0, root_text.size()) == root_text ? path.substr(root_text.size())
                                                                             : "<outside> " + path;
        for (char &c : relative)
            if (c == '\\')
                c = '/';
        named.push_back(relative);
    }
    return named;
}

// Answers Y, types Ctrl-C once the first progress lines show (after a pause in
// which nothing reads the output, when stall_ms is given) and checks what the
// interrupted run left.
void interrupt_big_sweep(bool to_terminal, int stall_ms)
{
    // Short paths, so that each progress line names its file whole.
    TempTree t(short_temp_folder());
    std::set<std::string> keep;
    std::size_t matching = 0;
    for (int d = 0; d < BIG_DIRS; ++d) {
        char dir[32];
        std::snprintf(dir, sizeof dir, "d%02d", d);
        fs::create_directories(t.root() / dir);
        for (int i = 0; i < BIG_FILES_PER_DIR; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/f%04d.%s", dir, i, i % 2 ? "TMP" : "tmp");
            make_file(t.root() / name);
            ++matching;
            if (i % 100 == 0) {
                for (const char *other : {"k%04d.txt", "k%04d.tmpx", "k%04dtmp"}) {
                    char base[32];
                    std::snprintf(base, sizeof base, other, i);
                    make_file(t.root() / dir / base);
                    keep.insert(std::string(dir) + "/" + base);
                }
            }
        }
    }
    std::vector<std::string> before = t.entries();

    PtySession session({"*.tmp"}, t.root(), to_terminal);
    ASSERT_TRUE(session.wait_for_key_mode());
    session.send("y\r");
    ASSERT_TRUE(session.wait_for_output("Deleted File", 10000)) << session.terminal << session.out;
    if (stall_ms > 0)
        usleep(static_cast<useconds_t>(stall_ms) * 1000);
    session.send("\x03");
    ASSERT_EQ(session.wait(5000), 128 + SIGINT) << "the run did not die of the interrupt";
    expect_mode_restored(session);

    std::vector<std::string> after = t.entries();
    std::set<std::string> left(after.begin(), after.end());
    std::set<std::string> gone;
    for (const std::string &e : before) {
        if (left.count(e) != 0)
            continue;
        EXPECT_TRUE(matches_tmp(e)) << e << " did not match, yet it is gone";
        gone.insert(e);
    }
    for (const std::string &k : keep)
        EXPECT_EQ(left.count(k), 1u) << k;
    EXPECT_GT(gone.size(), 0u);
    // Stopped at once: most of the tree is still there.
    EXPECT_LT(gone.size(), matching / 2) << gone.size() << " of " << matching << " were deleted";

    // Every file shown as deleted is gone, each shown once, in the order of
    // the sweep (which is the order of the names: directories and files are
    // listed sorted). The interrupt ends the run at once: what standard
    // output would not take without waiting is dropped, so the last line may
    // be cut short and the last deletions not shown. A terminal also drops
    // what it holds unshown when Ctrl-C is typed; a pipe loses nothing
    // before the end, so there the lines name the first files gone, in order.
    std::vector<std::string> named = deleted_lines(to_terminal ? session.terminal : session.out, t.root());
    if (!named.empty() && named.back().rfind("<cut line>", 0) == 0)
        named.pop_back();
    for (const std::string &n : named)
        EXPECT_EQ(gone.count(n), 1u) << n << " was shown as deleted but is not gone";
    for (std::size_t i = 1; i < named.size(); ++i)
        EXPECT_LT(named[i - 1], named[i]) << "shown twice or out of order";
    if (!to_terminal) {
        std::vector<std::string> first(
            gone.begin(),
            std::next(gone.begin(), static_cast<std::ptrdiff_t>(std::min(named.size(), gone.size()))));
        EXPECT_EQ(named, first) << "the lines are not the deletions from the first on";
    }
}

class PromptInterruptSweep : public testing::TestWithParam<bool>
{
};

TEST_P(PromptInterruptSweep, CtrlCStopsItAtOnceAndOnlyMatchingFilesAreGone)
{
    interrupt_big_sweep(GetParam(), 0);
}

// Ctrl-C while a write to a full pipe is blocked: the run ends at once, and
// no line is written twice, neither one of the write under way nor one
// after it.
TEST(PromptInterruptSlowReader, CtrlCWhileThePipeIsFullEndsItAndWritesNoLineTwice)
{
    interrupt_big_sweep(false, 300);
}

// Each signal that ends the run, sent while standard output is a pipe that
// nobody reads and that is full: the run ends by the signal at once, not
// once somebody reads, and what it wrote is what it had to write from the
// first byte on, with no byte written twice.
TEST(EndingSignals, EndTheRunWhileStandardOutputIsStalled)
{
    TempTree t;
    // Dry-run lines of more than a hundred bytes each, many times what a pipe
    // and the program's own buffer hold.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back(std::string(60, 'p') + std::to_string(10000 + i) + ".bak");
    std::string all = BANNER;
    for (const std::string &name : names) {
        make_file(t.root() / name);
        all += "delete " + t.root().string() + "/" + name + "\n";
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 2);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            exec_sweep({"--dry-run", "*.bak"}, t.root());
        }
        close(out[1]);
        // Full: less than a page of room left (the pipe holds whole pages),
        // and the program asleep, waiting for room.
        int capacity = fcntl(out[0], F_GETPIPE_SZ);
        int held = 0;
        bool stalled = false;
        for (long long end = now_ms() + 10000; !stalled && now_ms() < end; usleep(1000))
            stalled =
                ioctl(out[0], FIONREAD, &held) == 0 && held > capacity - 4096 && process_state(pid) == 'S';
        EXPECT_TRUE(stalled) << "the pipe holds " << held << " of " << capacity << " bytes";
        kill(pid, sig);
        int status = wait_bounded(pid, 10000);
        std::string written;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            written.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        EXPECT_EQ(status, 128 + sig) << (status == -1 ? "still running after 10 s" : "");
        ASSERT_LT(written.size(), all.size());
        EXPECT_EQ(written, all.substr(0, written.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Output, PromptInterruptSweep, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "OnTheTerminal" : "ToAPipe");
                         });

TEST(PromptPipe, PromptAndEchoReachThePipeBeforeEachKeyIsRead)
{
    SmallTree tree;
    PtySession session({"*.tmp"}, tree.t.root(), false);
    ASSERT_TRUE(session.wait_for_key_mode());
    std::string asked = BANNER + announcement("*.TMP", tree.t.root(), false);
    ASSERT_TRUE(session.wait_for_output(asked)) << "on the pipe: " << testing::PrintToString(session.out);
    EXPECT_EQ(session.out, asked);
    session.send("x");
    ASSERT_TRUE(session.wait_for_output(asked + "\a")) << testing::PrintToString(session.out);
    session.send("y");
    ASSERT_TRUE(session.wait_for_output(asked + "\aY")) << testing::PrintToString(session.out);
    EXPECT_EQ(tree.t.entries(), tree.all);
    session.send("\r");
    ASSERT_EQ(session.wait(), 0);

    // The whole output, unchanged by any terminal; the terminal shows the
    // question and the echo of the answer, where the answer is typed, and
    // nothing else.
    std::string dir = dir_text(tree.t.root());
    char line_a[128], line_b[128];
    std::snprintf(line_a, sizeof line_a, "Deleted File %-65.65s\r", (dir + "a.tmp").c_str());
    std::snprintf(line_b, sizeof line_b, "Deleted File %-65.65s\r", (dir + "sub\\B.TMP").c_str());
    EXPECT_EQ(session.out, asked + "\aY\n\n" + line_a + line_b +
                               "\n\nTotal number of deleted files 2, Total of bytes deleted 7\n");
    EXPECT_EQ(session.terminal, crlf(announcement("*.TMP", tree.t.root(), false) + "\aY\n\n"));
    EXPECT_EQ(tree.t.entries(), tree.after_sweep());
    expect_mode_restored(session);
}

TEST(PromptPipe, RefusalAndInterruptAtThePromptDeliverTheOutput)
{
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl-C" : "N Enter");
        SmallTree tree;
        PtySession session({"*.tmp"}, tree.t.root(), false);
        ASSERT_TRUE(session.wait_for_key_mode());
        std::string asked = BANNER + announcement("*.TMP", tree.t.root(), false);
        session.send(interrupt ? "Y" : "N");
        ASSERT_TRUE(session.wait_for_output(asked + (interrupt ? "Y" : "N")));
        session.send(interrupt ? "\x03" : "\r");
        EXPECT_EQ(session.wait(), interrupt ? 128 + SIGINT : 0);
        EXPECT_EQ(session.out, asked + (interrupt ? "Y" : "N"));
        EXPECT_EQ(tree.t.entries(), tree.all);
        expect_mode_restored(session);
    }
}

} // namespace
