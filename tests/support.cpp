/*
 * Builds temporary directory trees, starts the program under test on them in a confined child
 * process, and gathers its exit status and output. A TempTree enters its holder folder in a fixed
 * table, which exec_sweep reads after the fork to decide what stays writable, so a tree must exist
 * before the run that uses it starts. The functions that start a run call prepare in the parent,
 * fork, wire up descriptors in the child and finish in exec_sweep. The parent then reads pipes or
 * a pseudo-terminal against deadlines taken from now_ms. A child waited for past its deadline is
 * killed and reported as -1.
 */
#include "support.h"
#include "confine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/fs.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string BANNER = "sweep 1.0 - delete matching files throughout a directory tree\n\n";

// Walks the bytes once and keeps in open which kind of quote is current, so neighbours of the same
// kind share one piece. For example a'b becomes 'a'\''b', and the letter a followed by a newline
// becomes 'a'$'\x0a'.
std::string quoted_name(const std::string &name)
{
    static const std::string plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789%+,-./:=@_{}#~";
    // "#" and "~" are in the plain set yet matter in first place: a#b comes back bare, while #a
    // comes back as '#a'.
    if (!name.empty() && name.find_first_not_of(plain) == std::string::npos && name[0] != '#' &&
        name[0] != '~')
        return name;
    if (name.empty())
        return "''";
    std::string q;
    char open = 0; // '\'' inside quotes, '$' inside $'...', 0 outside
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool escaped = c < 0x20 || c >= 0x7F;
        // A quote character wants no quoting around it (0), because it is written as a backslash
        // and a quote, which has to stand outside both kinds of piece.
        char want = escaped ? '$' : c == '\'' ? 0 : '\'';
        // The old piece is closed before a new one is opened. When open already equals want, none
        // of the three tests fires and the piece simply goes on.
        if (open != want && open != 0)
            q += '\'';
        if (open != want && want == '$')
            q += "$'";
        if (open != want && want == '\'')
            q += '\'';
        open = want;
        if (escaped) {
            static const char hex[] = "0123456789abcdef";
            // The index must come from the unsigned byte: 0x8F gives digits 8 and f, where a
            // signed char would shift to a negative index.
            q += std::string("\\x") + hex[c >> 4] + hex[c & 0x0F];
        } else if (c == '\'') {
            q += "\\'";
        } else {
            q += ch;
        }
    }
    if (open != 0)
        q += '\'';
    return q;
}

const char *sweep_binary()
{
    return SWEEP_BINARY;
}

namespace
{

// The roots of the live temporary trees. A child reads them between fork and
// exec, where no lock may be taken, so they live in fixed storage and a slot
// is filled before it is counted.
constexpr int LIVE_TREES_MAX = 64;
char live_trees[LIVE_TREES_MAX][PATH_MAX];
// Slots 0 to live_tree_count - 1 are in use. Writers change the table under live_trees_mutex.
volatile int live_tree_count;
std::mutex live_trees_mutex;

void add_live_tree(const std::string &root)
{
    std::lock_guard<std::mutex> lock(live_trees_mutex);
    // A slot holds PATH_MAX bytes including the terminating NUL, so a path of PATH_MAX - 1
    // characters is the longest that fits.
    if (live_tree_count == LIVE_TREES_MAX || root.size() >= PATH_MAX)
        throw std::runtime_error("too many temporary trees at once");
    std::memcpy(live_trees[live_tree_count], root.c_str(), root.size() + 1);
    live_tree_count = live_tree_count + 1;
}

// Moves the last slot into the gap, so the slots in use stay contiguous but not in order: with
// three trees, dropping slot 0 copies slot 2 there and leaves a count of 2. A root that is not in
// the table changes nothing.
void drop_live_tree(const std::string &root)
{
    std::lock_guard<std::mutex> lock(live_trees_mutex);
    for (int i = 0; i < live_tree_count; ++i) {
        if (root != live_trees[i])
            continue;
        std::memcpy(live_trees[i], live_trees[live_tree_count - 1], PATH_MAX);
        live_tree_count = live_tree_count - 1;
        return;
    }
}

// Every test of a binary that links this file starts the program under test,
// so none runs where the program cannot be confined.
class ConfinementCheck : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        std::string why;
        if (!confinement_available(&why))
            GTEST_SKIP() << "the program cannot be confined to its test tree here, so it is not run: " << why;
    }
};

// Registered during static initialization, so a test program needs no call in its main. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment *const confinement_check =
    ::testing::AddGlobalTestEnvironment(new ConfinementCheck);

} // namespace

fs::path short_temp_folder()
{
    fs::path temp = fs::temp_directory_path();
    // Eight characters or fewer count as short, so /tmp itself is returned here. Creating an entry
    // in a folder takes both write and search permission, hence the two access bits.
    if (temp.string().size() <= 8 || access("/tmp", W_OK | X_OK) != 0)
        return temp;
    return "/tmp";
}

TempTree::TempTree() : TempTree(fs::temp_directory_path())
{
}

TempTree::TempTree(const fs::path &parent)
{
    std::string tmpl = (parent / "sweep-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so from here on tmpl names the new
    // folder. It is created with mode 0700, which is why the permissions are widened below.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // The folder as the kernel names it, so that the mount table can match
    // it. It is the mount a run may write to; the tree lies inside it, so
    // that a run may remove the tree's root as well.
    holder_ = fs::canonical(tmpl);
    // Searchable by all but readable by its owner only, as home folders
    // often are: a run made as another user reaches the tree through it.
    fs::permissions(holder_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    root_ = holder_ / "tree";
    fs::create_directory(root_);
    // Registered as the last step, so only a tree whose holder and root both exist is ever
    // counted.
    add_live_tree(holder_.string());
}

TempTree::~TempTree()
{
    // Taken off the table before anything is deleted, so that a run started meanwhile by another
    // thread is not told to keep a vanishing folder writable.
    drop_live_tree(holder_.string());
    // Relative to descriptors first, as a tree may hold paths longer than
    // the host's limit.
    int fd = open(holder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        remove_contents(fd);
        close(fd);
    }
    // The error_code form reports failure without throwing, which a destructor must not do. This
    // call also removes the holder itself, which remove_contents leaves in place.
    std::error_code ec;
    fs::remove_all(holder_, ec);
    if (ec) {
        // An immutable file left by a test: clear the flag and try again.
        std::string cmd = "chattr -R -i -a '" + holder_.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0)
            fs::remove_all(holder_, ec);
    }
}

FileFlag::FileFlag(const fs::path &path, int flag) : path_(path), flag_(flag)
{
    // The result is kept so that the destructor clears the flag only if setting it succeeded.
    set_ = change(true);
}

FileFlag::~FileFlag()
{
    if (set_)
        change(false);
}

bool FileFlag::change(bool on) const
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOFOLLOW
    // makes it fail on a symbolic link instead of flagging the link's target.
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The present flags are read first and only the wanted bit is changed, so the others
        // survive: with flag_ 0x10, flags 0x80000 become 0x80010 when turned on and 0x80000 again
        // when turned off.
        flags = on ? flags | flag_ : flags & ~flag_;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

fs::path TempTree::file(const std::string &relative, const std::string &contents) const
{
    // The relative path must not begin with "/", because joining an absolute path would replace
    // root_ and lead out of the tree.
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    // An existing file is truncated and gets the new contents.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
}

fs::path TempTree::dir(const std::string &relative) const
{
    fs::path p = root_ / relative;
    fs::create_directories(p);
    return p;
}

void TempTree::make(const std::vector<std::string> &entries, const std::string &contents) const
{
    for (const std::string &e : entries) {
        if (!e.empty() && e.back() == '/')
            dir(e);
        else
            file(e, contents);
    }
}

// The entries of the directory open on dir_fd, "." and ".." aside, each
// with whether it is a directory (a link is not).
static std::vector<std::pair<std::string, bool>> entries_in(int dir_fd)
{
    std::vector<std::pair<std::string, bool>> names;
    // closedir closes the descriptor it was given, so a duplicate goes to fdopendir and dir_fd
    // stays open for the caller. The duplicate shares its read position with dir_fd, so each
    // descriptor can be listed only once: a second listing would start at the end.
    int fd = dup(dir_fd);
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        // An entry that vanishes between readdir and here fails fstatat and is still listed, as
        // something other than a directory.
        bool is_dir = fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        names.emplace_back(e->d_name, is_dir);
    }
    closedir(d);
    return names;
}

// Lists what dir_fd holds below prefix into out, relative to open
// descriptors.
static void list_below(int dir_fd, const std::string &prefix, std::vector<std::string> *out)
{
    // entries_in has closed its own descriptor before the descent starts, so the recursion holds
    // one open directory per level of depth.
    for (const auto &[name, is_dir] : entries_in(dir_fd)) {
        // With prefix "a/" and a directory named b this adds "a/b/", and the same text becomes the
        // prefix for what b holds.
        out->push_back(prefix + name + (is_dir ? "/" : ""));
        if (!is_dir)
            continue;
        int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            list_below(child, prefix + name + "/", out);
            close(child);
        }
    }
}

std::vector<std::string> TempTree::entries() const
{
    std::vector<std::string> out;
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    list_below(fd, "", &out);
    close(fd);
    // readdir gives no particular order. Sorting makes two listings of an unchanged tree equal,
    // which wait_until_still depends on.
    std::sort(out.begin(), out.end());
    return out;
}

// Compares listings taken 50 ms apart and stops after six equal ones in a row, about 300 ms of
// quiet. It sees entries appear and disappear, not changes to file contents. Running into the 5
// second limit is not reported to the caller.
void TempTree::wait_until_still() const
{
    std::vector<std::string> last = entries();
    int still = 0;
    for (long long end = now_ms() + 5000; still < 6 && now_ms() < end; ++still) {
        usleep(50000);
        std::vector<std::string> now = entries();
        // The loop's own increment turns -1 into 0, so a change at any look starts the full count
        // of six again.
        if (now != last)
            still = -1;
        last = std::move(now);
    }
}

void remove_contents(int dir_fd)
{
    // The whole listing is taken before the first removal, so deleting entries cannot disturb the
    // reading of the directory. Failed removals are passed over, and the caller sees what is left.
    std::vector<std::pair<std::string, bool>> names = entries_in(dir_fd);
    for (const auto &[name, is_dir] : names) {
        if (is_dir) {
            int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                remove_contents(child);
                close(child);
            }
            // Comes after the descent, as only an empty directory can be removed. It is tried even
            // when the child could not be opened, since an empty one may still go.
            unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

void TempTree::give_to(uid_t user, gid_t group) const
{
    if (lchown(root_.c_str(), user, group) != 0)
        throw std::runtime_error("cannot chown " + root_.string());
    // The iterator does not follow links to directories by default, and lchown changes a link
    // itself, so nothing a link points to changes owner.
    for (auto &e : fs::recursive_directory_iterator(root_))
        if (lchown(e.path().c_str(), user, group) != 0)
            throw std::runtime_error("cannot chown " + e.path().string());
}

namespace
{

// Whether uid 65534 may run the file: others may execute it and search every
// directory above it.
bool others_can_run(const fs::path &binary)
{
    struct stat st;
    if (stat(binary.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        return false;
    // The test for the end comes after the check, so the root directory is checked too: /a/b/sweep
    // looks at /a/b, /a and /. The parent of / is / itself, so without that test the loop would
    // not end. A relative path arrives at an empty parent, where stat fails and the answer is
    // false.
    for (fs::path dir = binary.parent_path();; dir = dir.parent_path()) {
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (dir == dir.root_path() || dir.empty())
            return true;
    }
}

// The binary as nobody runs it, and the folder of the copy when one was made.
struct NobodyBinary {
    std::once_flag made;
    std::string path;
    std::string why;
    fs::path folder;
    // Runs when the test program exits normally. A forked child leaves through exec or _exit,
    // which skip static destructors, so it does not delete the copy under its parent.
    ~NobodyBinary()
    {
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }
};
NobodyBinary nobody_copy;

// Leaves either path set, or path empty and why filled in. nobody_binary relies on that to report
// the outcome.
void make_nobody_binary()
{
    fs::path binary = fs::canonical(sweep_binary());
    if (others_can_run(binary)) {
        nobody_copy.path = binary.string();
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "sweep-binary-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        nobody_copy.why = "the binary cannot be reached by uid 65534, and no folder for a copy can be made";
        return;
    }
    // Stored before the copy is tried, so the folder is removed at exit even when a later step
    // fails.
    nobody_copy.folder = tmpl;
    fs::path copy = nobody_copy.folder / "sweep";
    std::error_code ec;
    fs::copy_file(binary, copy, ec);
    if (!ec)
        fs::permissions(nobody_copy.folder,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        ec);
    if (!ec)
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    // The whole path is checked again, because a directory above the new folder may still bar
    // other users, whatever the folder's own mode.
    if (ec || !others_can_run(copy)) {
        nobody_copy.why = "the binary cannot be reached by uid 65534, nor a copy made where it can: " +
                          (ec ? ec.message() : nobody_copy.folder.string() + " is not searchable by others");
        return;
    }
    nobody_copy.path = copy.string();
}

// Called before a fork whose child runs the binary: the copy is made in the
// parent, never between fork and exec.
void prepare(const ExecOptions &options)
{
    if (options.as_nobody)
        nobody_binary();
}

} // namespace

// The first call does the work and later ones, from any thread, get the same result. The returned
// reference is to a static string, and *why is overwritten with an empty text on success.
const std::string &nobody_binary(std::string *why)
{
    std::call_once(nobody_copy.made, make_nobody_binary);
    if (why != nullptr)
        *why = nobody_copy.why;
    return nobody_copy.path;
}

std::string why_nobody_cannot_run()
{
    // Checked first, so that no copy of the binary is made for a user who could not switch to
    // another uid anyway.
    if (geteuid() != 0)
        return "needs root to run the sweep as another user";
    std::string why;
    if (nobody_binary(&why).empty())
        return why;
    return "";
}

bool TempTree::exists(const std::string &relative) const
{
    // Asks about the entry itself, so a link whose target is missing still exists.
    return fs::exists(fs::symlink_status(root_ / relative));
}

// The order of the steps matters. Mounts, chroot and limits need rights that are given up with the
// user id, so they come first. The working directory is entered last, so it is looked up inside
// the new root and with the final user's permissions.
void exec_sweep(const std::vector<std::string> &args, const fs::path &cwd, const ExecOptions &options)
{
    std::vector<std::string> writable;
    for (int i = 0; i < live_tree_count; ++i)
        writable.emplace_back(live_trees[i]);
    std::string why;
    if (!confine_mounts(writable, &why)) {
        std::string text = "exec_sweep: not confined, not run: " + why + "\n";
        if (write(STDERR_FILENO, text.data(), text.size()) < 0)
            _exit(125);
        _exit(125);
    }
    // Done before the chroot below, so a target inside new_root is named by its full path outside
    // it.
    for (const TestMount &m : options.mounts) {
        // An empty text is passed as a null pointer, since a bind mount or a remount needs no type
        // or data.
        if (mount(m.source.empty() ? nullptr : m.source.c_str(), m.target.c_str(),
                  m.type.empty() ? nullptr : m.type.c_str(), m.flags,
                  m.data.empty() ? nullptr : m.data.c_str()) != 0) {
            std::string text = "exec_sweep: cannot mount " + m.target + ": " + std::strerror(errno) + "\n";
            if (write(STDERR_FILENO, text.data(), text.size()) < 0)
                _exit(125);
            _exit(125);
        }
    }
    if (options.processors != 0) {
        cpu_set_t allowed, chosen;
        CPU_ZERO(&chosen);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            _exit(126);
        // Takes the lowest-numbered processors that are allowed: from 2, 3 and 6 with processors
        // at 2, the run gets 2 and 3. If fewer are allowed than asked for, it gets them all.
        unsigned taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < options.processors; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        if (sched_setaffinity(0, sizeof chosen, &chosen) != 0)
            _exit(126);
    }
    // Start it as a shell starts a program in the foreground: a test run from
    // a background job would otherwise hand down SIGINT and SIGQUIT ignored.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        signal(sig, SIG_DFL);
    // Must follow the loop, which puts SIGHUP back to its default. An ignored signal stays ignored
    // across exec.
    if (options.ignore_hangup)
        signal(SIGHUP, SIG_IGN);
    // The signal mask is inherited through fork and exec, so a signal blocked in the test program
    // would otherwise stay blocked in the run.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No test wants a core file in its tree.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!options.stdout_path.empty()) {
        // The file must already exist, as O_CREAT is not given. It is opened before the root and
        // the user change, so the path is the test's own and so are the permissions used.
        int fd = open(options.stdout_path.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(126);
        close(fd);
    }
    if (options.close_stdout)
        close(STDOUT_FILENO);
    std::string program = sweep_binary();
    if (options.as_nobody) {
        // Made before the fork (see prepare); empty when it could not be.
        program = nobody_copy.path;
        if (program.empty())
            _exit(127);
    }
    if (!options.new_root.empty()) {
        // chroot alone leaves the working directory where it was, outside the new root, so the
        // change to "/" belongs to it. From here on cwd and the program's path are paths inside
        // new_root.
        if (chroot(options.new_root.c_str()) != 0 || chdir("/") != 0)
            _exit(126);
        program = options.program_in_root;
    }
    // A value of 0 leaves the inherited limit alone. This precedes the change of user because
    // raising a hard limit needs privilege.
    for (auto [resource, value] :
         {std::pair{RLIMIT_STACK, options.stack_bytes}, std::pair{RLIMIT_NOFILE, options.open_files},
          std::pair{RLIMIT_AS, options.address_space}}) {
        struct rlimit limit = {value, value};
        if (value != 0 && setrlimit(resource, &limit) != 0)
            _exit(126);
    }
    if (options.as_nobody) {
        const gid_t nobody_group = 65534;
        const uid_t nobody = 65534;
        // The groups go before the user, since without root's uid they could no longer be changed.
        // Setting the real, effective and saved ids together leaves no saved root id to return to.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody_group, nobody_group, nobody_group) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(126);
    }
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    // Holds pointers into options and args, not copies, so both must stay unchanged until execv.
    // Arguments a and b with the default argv0 give sweep, a, b and the closing null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(options.argv0.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the static destructors and stdio buffers
    // inherited from the parent, which exit would run and flush a second time.
    _exit(127);
}

namespace
{

// Starts sweep as run_sweep does, standard output and error each on a pipe
// whose reading end it stores; traced, the child asks to be traced first, so
// that it stops as the binary starts.
pid_t start_on_pipes(const std::vector<std::string> &args, const fs::path &cwd, const ExecOptions &options,
                     bool traced, int *out_fd, int *err_fd)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    prepare(options);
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
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        exec_sweep(args, cwd, options);
    }
    // The parent must give up its writing ends, or reading the pipes would not come to an end when
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    *out_fd = out_pipe[0];
    *err_fd = err_pipe[0];
    return pid;
}

// Collects both pipes to their ends and waits for the child, all by the
// time end (now_ms()); closes the pipes. A child already waited for gives
// its status in ended (>= 0).
RunResult collect(pid_t pid, int out_fd, int err_fd, long long end, int ended = -1)
{
    RunResult result{-1, "", ""};
    // Both pipes are watched at once, because a child blocked on a full standard error would not
    // go on writing standard output, and the reverse.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0 && now_ms() < end) {
        // The wait is kept at 1 ms or more, since a negative time-out would make poll wait without
        // limit if the deadline passed just after the loop's test.
        if (poll(fds, 2, static_cast<int>(std::max(1LL, end - now_ms()))) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            // A hang-up without data also gets here through revents. The read then returns 0 and
            // the pipe counts as finished.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the finished pipe stays in its place and
                // fds and into keep matching indexes.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const struct pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // A child that was already reaped must not be waited for again, as its process id may by then
    // belong to another process, which wait_bounded would kill at the deadline.
    result.status = ended >= 0 ? ended : wait_bounded(pid, static_cast<int>(std::max(1LL, end - now_ms())));
    return result;
}

// The NUL-terminated text at address in the traced process, at most 4096
// bytes; empty where it cannot be read.
std::string text_at(pid_t pid, std::uint64_t address)
{
    std::string text;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[256];
    while (text.size() < 4096) {
        // The offset in the process's mem file is the address itself. A text of 300 bytes takes
        // two reads: 256 bytes, then one from address + 256 that finds the NUL at index 44.
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(address + text.size()));
        if (n <= 0)
            break;
        const char *end = static_cast<const char *>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
        if (end != nullptr) {
            text.append(buf, static_cast<std::size_t>(end - buf));
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace

RunResult run_sweep(const std::vector<std::string> &args, const fs::path &cwd, const ExecOptions &options,
                    int timeout_ms)
{
    int out_fd, err_fd;
    pid_t pid = start_on_pipes(args, cwd, options, false, &out_fd, &err_fd);
    return collect(pid, out_fd, err_fd, now_ms() + timeout_ms);
}

HeldRun run_sweep_held(const std::vector<std::string> &args, const fs::path &cwd, const HoldAt &at,
                       const std::function<void()> &then, const ExecOptions &options, int timeout_ms)
{
    // The deadline is set before the start, so time spent held counts against what collect has
    // left.
    long long end = now_ms() + timeout_ms;
    int out_fd, err_fd;
    pid_t pid = start_on_pipes(args, cwd, options, true, &out_fd, &err_fd);
    HeldRun held;
    int status = 0;
    int ended = -1; // the status, when the child ended while traced
    // The first stop is the binary's start; a child that ended before it
    // (not confined) is collected as it is.
    if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        // TRACESYSGOOD sets bit 0x80 in the stop signal of a system call, which tells it from a
        // real SIGTRAP. EXITKILL makes the kernel kill the child if the test program dies while
        // tracing.
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        int deliver = 0;
        for (;;) {
            // Runs the child to its next system call entry or exit, or to its next signal. The
            // last argument is the signal to hand over, 0 for none.
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver))) !=
                    0 ||
                waitpid(pid, &status, 0) != pid)
                break;
            if (!WIFSTOPPED(status)) {
                ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            deliver = 0;
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                deliver = WSTOPSIG(status); // a signal for the program: passed on
                continue;
            }
            struct __ptrace_syscall_info info = {};
            // Each call can stop the child on entry and again on return. Only the entry counts, as
            // the call has not yet taken effect there.
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_ENTRY)
                continue;
            // The second argument may be a plain number, not an address. text_at then normally
            // finds nothing readable and gives an empty text.
            if (!at(static_cast<long>(info.entry.nr), text_at(pid, info.entry.args[1])))
                continue;
            held.held = true;
            then();
            // The call that was held is carried out only after this, so it meets the tree as then
            // left it.
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            break;
        }
    }
    held.run = collect(pid, out_fd, err_fd, end, ended);
    return held;
}

PtySession::PtySession(const std::vector<std::string> &args, const fs::path &cwd, bool stdout_to_terminal,
                       const std::string &stdin_text, const ExecOptions &options, bool stderr_to_terminal,
                       const std::string &typed_ahead)
{
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Taken before the program starts, so that a test can compare it with terminal_mode
    // afterwards.
    tcgetattr(slave_, &initial_);
    // Held by the terminal, in its line of input, until something reads it.
    if (!typed_ahead.empty() &&
        write(master_, typed_ahead.data(), typed_ahead.size()) != static_cast<ssize_t>(typed_ahead.size()))
        throw std::runtime_error("write to terminal failed");
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    prepare(options);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setsid();
        // Only a session leader without a terminal can take one, so setsid has to come first.
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(in_pipe[0], 0);
        dup2(stdout_to_terminal ? slave_ : out_pipe[1], 1);
        dup2(stderr_to_terminal ? slave_ : err_pipe[1], 2);
        for (int fd :
             {master_, slave_, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        exec_sweep(args, cwd, options);
    }
    // slave_ stays open in the parent on purpose of use: terminal_mode and wait_for_input_taken
    // query it, and while it is open the master can still be read after the program has ended.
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
    // read_available reads until nothing is left, which would block on a descriptor that waits for
    // more.
    for (int fd : {master_, out_, err_})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession()
{
    // pid_ is -1 once a child was killed on time-out or ended by end_by. The test for a positive
    // id matters, as kill with -1 would signal every process this user may signal.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, out_, err_, stdin_fd_})
        if (fd >= 0)
            close(fd);
}

// Stops when the descriptor is drained, at its end or on an error, all treated alike. Expects a
// non-blocking descriptor. After hang_up the terminal's is -1, and the read fails without adding
// anything.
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
    // One ready descriptor is enough to drain all three, since reading an empty one returns at
    // once.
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
    // 12 s and 345678901 ns give 12345, the fraction of a millisecond being cut off.
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A failed fork comes back as -1 and does not throw, unlike in run_sweep. The caller has to wait
// for the child, for example with wait_bounded.
pid_t spawn_sweep(const std::vector<std::string> &args, const fs::path &cwd, const ExecOptions &options)
{
    prepare(options);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        exec_sweep(args, cwd, options);
    }
    return pid;
}

int wait_bounded(pid_t pid, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        // Looked at only after waitpid found no end, so a child that has already finished gets its
        // real status even with a time-out of 0. After the kill the second waitpid reaps the
        // child, so no zombie remains.
        if (now_ms() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(200);
    }
    // A run ended by SIGINT, signal 2, is reported as 130, as shells do.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PtySession::wait_for_key_mode(int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if ((terminal_mode().c_lflag & ICANON) == 0)
            return true;
        // Collecting output while waiting keeps the program from stalling on a full pipe or
        // terminal before it gets to its question.
        pump(5);
    }
    return false;
}

void PtySession::send(const std::string &bytes)
{
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to terminal failed");
}

bool PtySession::wait_for_input_taken(int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        int pending = 0;
        // Counts unread input on the program's side of the terminal. It is asked before the
        // deadline is looked at, so even a time-out of 0 makes one check.
        if (ioctl(slave_, TIOCINQ, &pending) == 0 && pending == 0)
            return true;
        if (now_ms() >= end)
            return false;
        pump(5);
    }
}

void PtySession::hang_up()
{
    close(master_);
    // With -1 here poll passes the terminal over, and the destructor does not close a number that
    // may have been given to another file since.
    master_ = -1;
}

void PtySession::set_width(unsigned short columns)
{
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    // The kernel also sends SIGWINCH to the terminal's foreground processes when the size changes.
    if (ioctl(master_, TIOCSWINSZ, &size) != 0)
        throw std::runtime_error("cannot set the terminal's size");
}

bool PtySession::wait_for_output(const std::string &text, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // Searches everything collected so far, so a text split over two reads is found, and one
        // that appeared before the call returns true at once.
        if (terminal.find(text) != std::string::npos || out.find(text) != std::string::npos)
            return true;
        if (now_ms() >= end)
            return false;
        pump(10);
    }
}

void PtySession::hold_output()
{
    // The size belongs to the pipe, not to one end, so setting it on the reading end limits the
    // program's writes. The system refuses when the pipe already holds more than the new size.
    if (fcntl(out_, F_SETPIPE_SZ, 4096) < 0)
        throw std::runtime_error("cannot make the output pipe small");
}

// The length of the write to standard output the program's first thread is
// in; 0 when it is in none.
static std::size_t writing_output(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    std::string fd, buffer, length;
    // The line holds the call's number and then its arguments in hexadecimal. For a process that
    // is running it is a word instead, so reading the number fails and the result is 0. A third
    // argument of 0x1000 gives a length of 4096.
    if (!(in >> call >> fd >> buffer >> length) || call != SYS_write || fd != "0x1")
        return 0;
    return std::stoul(length, nullptr, 16);
}

// Whether the program's first thread sleeps.
static bool sleeping(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name stands in parentheses and may itself contain spaces or parentheses, so the state is
    // looked for after the last one: "12 (a) b) S" still yields S.
    std::size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.compare(after_name, 3, ") S") == 0;
}

// Does not call pump, since reading the pipe would make room and let the write go on. The length
// seen last stays in held_write_ for release_output.
bool PtySession::wait_until_output_blocks(int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    // Asleep in the write for a few looks in a row: it waits for the reader.
    for (int asleep = 0; asleep < 5 && now_ms() < end;) {
        held_write_ = writing_output(pid_);
        asleep = held_write_ > 0 && sleeping(pid_) ? asleep + 1 : 0;
        usleep(1000);
    }
    return now_ms() < end;
}

void PtySession::release_output(int timeout_ms)
{
    // What the pipe held besides that write was written before it, and
    // comes out first.
    std::size_t wanted = out.size() + held_write_;
    long long end = now_ms() + timeout_ms;
    char buf[4096];
    while (out.size() < wanted && now_ms() < end) {
        // Asks for no more than is still wanted, because reading further would make room for the
        // program's next write.
        ssize_t n = read(out_, buf, std::min(sizeof buf, wanted - out.size()));
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else
            usleep(200);
    }
    held_write_ = 0;
}

int PtySession::wait(int timeout_ms)
{
    // The child can be reaped only once, so a status already known is returned again.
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
    // The program may have written more between the last pump and its end, so what is left is
    // drained after it was reaped.
    pump(0);
    read_available(master_, &terminal);
    read_available(out_, &out);
    read_available(err_, &err);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

int PtySession::end_by(int sig, int timeout_ms)
{
    kill(pid_, sig);
    int status = wait_bounded(pid_, timeout_ms);
    // wait_bounded has reaped the child, so its id must not be used again. The output is still
    // there to read, as the pipes and the terminal outlast the program.
    pid_ = -1;
    status_ = status;
    read_available(master_, &terminal);
    read_available(out_, &out);
    read_available(err_, &err);
    return status;
}

struct termios PtySession::terminal_mode() const
{
    struct termios mode {
    };
    // Asked through the session's own slave descriptor, so it works after the program has ended as
    // well.
    tcgetattr(slave_, &mode);
    return mode;
}
