// What the tests of the built program share: a temporary tree to sweep and a
// way to run the binary on it with no terminal attached.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with all it
// holds (immutable files included) when the object goes. While it lives, it
// is one of the directories a run of the binary may write to.
class TempTree
{
  public:
    TempTree();
    // The same below another folder (see short_temp_folder).
    explicit TempTree(const fs::path &parent);
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const fs::path &root() const
    {
        return root_;
    }
    // Creates the file (and its parent directories) with the given contents.
    fs::path file(const std::string &relative, const std::string &contents = "") const;
    // Creates the directory and its parents.
    fs::path dir(const std::string &relative) const;
    // Creates each entry: a directory for one that ends in "/", else a file
    // that holds contents.
    void make(const std::vector<std::string> &entries, const std::string &contents) const;
    // Every entry below the root, relative, sorted; directories end in '/'.
    // Links are listed, never followed. Paths of any length are listed.
    std::vector<std::string> entries() const;
    bool exists(const std::string &relative) const;
    // Makes the root and all below it, links themselves, owned by this user
    // and group.
    void give_to(uid_t user, gid_t group) const;
    // Waits until nothing below the root changes any more for a while, at
    // most a few seconds: the threads of a run that stands still have done
    // what they may meanwhile.
    void wait_until_still() const;

  private:
    fs::path holder_; // the folder that holds the tree
    fs::path root_;
};

// A folder for a tree whose paths must be short, whatever the length of
// TMPDIR: the system's temporary folder when its path is short, else /tmp
// when this user may write there, else the temporary folder all the same.
fs::path short_temp_folder();

// Removes what dir_fd holds, to any depth and any path length, relative to
// open descriptors (the host's path limit does not bind them).
void remove_contents(int dir_fd);

// A flag of the file system (FS_IMMUTABLE_FL, FS_APPEND_FL from
// <linux/fs.h>) set on an entry, a file or a directory, for as long as the
// object lives: the system then refuses to delete the entry, or anything in
// an immutable directory, even to root. set() tells whether the file system
// took the flag (it needs root and ext4-like flags); the flag is cleared
// when the object goes.
class FileFlag
{
  public:
    FileFlag(const fs::path &path, int flag);
    ~FileFlag();
    FileFlag(const FileFlag &) = delete;
    FileFlag &operator=(const FileFlag &) = delete;
    bool set() const
    {
        return set_;
    }

  private:
    bool change(bool on) const;
    fs::path path_;
    int flag_;
    bool set_ = false;
};

struct RunResult {
    int status;      // exit status, or 128 + the signal that ended it
    std::string out; // standard output
    std::string err; // standard error
};

// The path of the built sweep binary.
const char *sweep_binary();

// Whether this build is under ThreadSanitizer; the binary the tests run is
// then built so too. It holds a signal that arrives in a system call back
// until the call returns, so a handler cannot act while the binary waits in
// a read that the kernel restarts.
#if defined(__has_feature)
#define SWEEP_TEST_HAS_FEATURE(feature) __has_feature(feature)
#else
#define SWEEP_TEST_HAS_FEATURE(feature) 0
#endif
#if defined(__SANITIZE_THREAD__) || SWEEP_TEST_HAS_FEATURE(thread_sanitizer)
constexpr bool UNDER_THREAD_SANITIZER = true;
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

// Whether this build (and so the binary the tests run) is under a sanitizer
// of any kind: its shadow memory cannot be had under a limit of the address
// space.
#if defined(__SANITIZE_ADDRESS__) || SWEEP_TEST_HAS_FEATURE(address_sanitizer)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = UNDER_THREAD_SANITIZER;
#endif

// A mount that exec_sweep makes in the child's own namespace, after the
// confinement and before the binary starts, as mount(2) takes it: a file
// system inside a test's tree (a tmpfs, a bind mount, a remount read-only)
// that lives and dies with the one run.
struct TestMount {
    std::string source;
    std::string target;
    std::string type;
    unsigned long flags = 0;
    std::string data; // the file system's own options ("mode=0755", "lowerdir=...")
};

// How exec_sweep starts the binary, beyond its arguments and directory.
struct ExecOptions {
    std::string argv0 = "sweep";
    // When set: the run's root (chroot), and the binary's path inside it.
    fs::path new_root;
    std::string program_in_root;
    // When set: the run's user and group (no supplementary groups): uid and
    // gid 65534. The binary is then the one nobody_binary() gives.
    bool as_nobody = false;
    // When not 0: the soft and hard limits of the run.
    rlim_t stack_bytes = 0;
    rlim_t open_files = 0;
    rlim_t address_space = 0; // bytes
    // When set: standard output goes to this file instead ("/dev/full"), or
    // is closed.
    std::string stdout_path;
    bool close_stdout = false;
    // Made in this order in the child's namespace.
    std::vector<TestMount> mounts;
    // When not 0: the run may use only this many of the processors the test
    // may (the first of them), so that its default number of threads is
    // that.
    unsigned processors = 0;
    // When set: the run starts with SIGHUP ignored, as under nohup, so that
    // a terminal that hangs up leaves it reading a terminal that is gone.
    bool ignore_hangup = false;
};

// The path of a sweep binary that uid 65534 can execute: the build's own when
// every directory above it lets others search and the file lets them run it
// (a checkout under a 0700 home does not), else a copy in a folder of the
// system's temporary folder, made once per test program and removed when it
// ends. Empty, with the reason in *why, when neither can be had; a test that
// runs the binary as nobody skips with that reason.
const std::string &nobody_binary(std::string *why = nullptr);

// Why this test program cannot run the binary as uid 65534 (not root, or no
// binary nobody can execute); empty when it can. For GTEST_SKIP.
std::string why_nobody_cannot_run();

// In a child just forked: confines the child to the live temporary trees (a
// mount namespace in which every other mount is read-only), enters cwd and
// becomes sweep with these arguments (argument 0 is added), the ending
// signals at their defaults (SIGHUP ignored where the options say) and none
// blocked. This is the one place from
// which the tests start the binary. Ends the child with 125 when it cannot be
// confined, 126 or 127 when it cannot start the binary.
[[noreturn]] void exec_sweep(const std::vector<std::string> &args, const fs::path &cwd,
                             const ExecOptions &options = {});

// Milliseconds on a monotonic clock.
long long now_ms();

// Starts sweep with these arguments in cwd, with no terminal and standard
// input, output and error on /dev/null; returns its process id.
pid_t spawn_sweep(const std::vector<std::string> &args, const fs::path &cwd, const ExecOptions &options = {});

// Waits for the child, killing it after the time-out. Returns its exit status,
// 128 + the signal that ended it, or -1 when it had to be killed.
int wait_bounded(pid_t pid, int timeout_ms);

// Runs sweep with these arguments (argument 0 is added) in cwd, standard
// input from /dev/null and no controlling terminal, so no key can be read.
// A run that has not ended after timeout_ms is killed (status -1).
RunResult run_sweep(const std::vector<std::string> &args, const fs::path &cwd,
                    const ExecOptions &options = {}, int timeout_ms = 60000);

// A run held once at a known point, for a test that changes the tree while
// the program stands still: the program runs traced until it is about to
// make the first system call that `at` accepts (given the call's number and
// the text its second argument points to, as openat's and unlinkat's path;
// empty where that is no text), then `then` runs while it waits, and the
// program goes on untraced to its end. Nothing is added to the binary for it.
// Only the program's first thread is traced: a run held at a call of the
// sweep's own makes it with -j 1.
using HoldAt = std::function<bool(long call, const std::string &second_argument)>;
struct HeldRun {
    bool held = false; // the call was met and `then` ran
    RunResult run;
};
HeldRun run_sweep_held(const std::vector<std::string> &args, const fs::path &cwd, const HoldAt &at,
                       const std::function<void()> &then, const ExecOptions &options = {},
                       int timeout_ms = 60000);

// The banner and the empty line after it, as every run on the command line
// of switches starts.
extern const std::string BANNER;

// A name as the program's messages quote it, reckoned here on its own: as it
// is when every byte is a letter, a digit or one of "%+,-./:=@_{}#~" and it
// does not begin with "#" or "~", else in single quotes, each quote as \'
// and each C0 control, DEL and byte 0x80-0xFF as a $'\xHH' piece. (Valid
// UTF-8 beyond ASCII is not reckoned here: a test that needs it writes the
// quoted text out.)
std::string quoted_name(const std::string &name);

// sweep running with a pseudo-terminal as its controlling terminal, as at a
// shell prompt: keys are typed on the terminal, and standard output goes to
// the terminal or, when asked, to a pipe (a file). Standard input is a pipe
// holding stdin_text, which the program must never read as keys. Keys
// typed_ahead are typed on the terminal before the program starts, as a
// user types while a command is still starting; the terminal echoes them.
class PtySession
{
  public:
    PtySession(const std::vector<std::string> &args, const fs::path &cwd, bool stdout_to_terminal = true,
               const std::string &stdin_text = "", const ExecOptions &options = {},
               bool stderr_to_terminal = false, const std::string &typed_ahead = "");
    ~PtySession(); // kills the program if it still runs
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    // Waits until the program has put the terminal in non-canonical mode to
    // read a key; false when it has not within the time.
    bool wait_for_key_mode(int timeout_ms = 5000);
    // Types bytes on the terminal.
    void send(const std::string &bytes);
    // Waits until the program has read every byte typed that reached the
    // terminal's line of input; false when it has not within the time.
    bool wait_for_input_taken(int timeout_ms = 5000);
    // Closes the terminal's other end, as a terminal window that is closed
    // does: the terminal hangs up, and its reads fail from then on. What it
    // showed after this is lost.
    void hang_up();
    // Makes the terminal this many columns wide.
    void set_width(unsigned short columns);
    // Collects output until text has appeared in what the terminal showed
    // (or on standard output, when that is a pipe); false on time-out.
    bool wait_for_output(const std::string &text, int timeout_ms = 5000);
    // With standard output a pipe: makes it the smallest pipe the system
    // has, so that the program's first write of a full buffer of output
    // waits until the test reads. Call it while the pipe holds less than a
    // page (before the answer to the question).
    void hold_output();
    // Reads nothing of standard output until the program's first thread
    // waits in a write to it with the pipe full: the program stands still
    // there, its threads aside. False when it does not within the time.
    bool wait_until_output_blocks(int timeout_ms = 20000);
    // Collects standard output up to the end of that write, and then reads
    // no more: the program goes on until its next write of a full buffer.
    void release_output(int timeout_ms = 20000);
    // Waits for the program to end, collecting its output. Returns its exit
    // status or 128 + signal; -1 when it had to be killed after the time-out.
    int wait(int timeout_ms = 10000);
    // Sends the program the signal and waits for it to end as wait does,
    // but reads nothing until it has ended: a write it waits in is not let
    // go on meanwhile.
    int end_by(int sig, int timeout_ms = 10000);
    // The terminal's current mode, as the program has left it.
    struct termios terminal_mode() const;
    // The terminal's mode when the session started.
    const struct termios &initial_mode() const
    {
        return initial_;
    }
    pid_t pid() const
    {
        return pid_;
    }

    std::string terminal; // all the terminal showed so far
    std::string out;      // standard output, when it goes to a pipe
    std::string err;      // standard error

  private:
    void pump(int timeout_ms);
    int master_ = -1, slave_ = -1, out_ = -1, err_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::size_t held_write_ = 0; // the length of the write the program waits in
    struct termios initial_ {
    };
    int stdin_fd_ = -1;
};
