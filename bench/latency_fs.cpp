// The benchmark's latency file system: one directory (BASE) shown at a mount
// point through FUSE, every metadata operation on it (a lookup, a read of a
// directory, an open, an unlink, ...) done only after a set wait, as a file
// system across a network waits for its server. Reads and writes of file
// data are not held up. Requests are served in threads of their own, many at
// once, so that callers working in parallel overlap their waits as they would
// with a server that has the capacity.
//
//     sweep_latency_fs DELAY_NANOSECONDS BASE MOUNTPOINT
//
// It stays in the foreground, prints "mounted" on standard output once the
// mount stands and serves it until it is unmounted or told to end (SIGTERM,
// SIGINT), then takes the mount down. The exit status is 0 after a clean end,
// 1 when it cannot mount (libfuse gives the reason on standard error), 2 for a
// bad command line or a refusal to run. Never installed, never run by the
// tests: the benchmark mounts it over its own work folder.
#define FUSE_USE_VERSION 312

#include "confined.h"

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{

int base_fd = -1;
struct timespec delay = {};

// The wait of one round trip to the server.
void round_trip()
{
    struct timespec left = delay;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// FUSE names a file by its path from the mount's root, "/" for the root
// itself; the same file below BASE, relative to it.
const char *inside(const char *path)
{
    return path[1] == '\0' ? "." : path + 1;
}

// What a handler returns for a call that gave r: 0, or the error negated.
int outcome(long r)
{
    return r < 0 ? -errno : 0;
}

// A directory being read: its stream, and the entry a full reply could not
// take, handed over first on the next read.
struct OpenDir {
    DIR *stream;
    off_t offset;        // where the next read starts
    struct dirent *held; // read, not yet handed over
};

OpenDir *open_dir(const struct fuse_file_info *fi)
{
    return reinterpret_cast<OpenDir *>(static_cast<uintptr_t>(fi->fh));
}

void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    // The inode numbers of BASE, so that a program that tells directories
    // apart by them sees what it would see there.
    cfg->use_ino = 1;
    // An unlinked file goes at once even while it is open, as on a local file
    // system, instead of being renamed aside until it is closed.
    cfg->hard_remove = 1;
    // Every entry of a listing is looked up on its own, with its own wait.
    conn->want &= ~FUSE_CAP_READDIRPLUS;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    round_trip();
    // The kernel hands a file handle here for regular files only.
    return outcome(fi != nullptr ? fstat(static_cast<int>(fi->fh), st)
                                 : fstatat(base_fd, inside(path), st, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char *path, char *buf, size_t size)
{
    round_trip();
    ssize_t n = readlinkat(base_fd, inside(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_mkdir(const char *path, mode_t mode)
{
    round_trip();
    return outcome(mkdirat(base_fd, inside(path), mode));
}

int fs_unlink(const char *path)
{
    round_trip();
    return outcome(unlinkat(base_fd, inside(path), 0));
}

int fs_rmdir(const char *path)
{
    round_trip();
    return outcome(unlinkat(base_fd, inside(path), AT_REMOVEDIR));
}

int fs_symlink(const char *target, const char *path)
{
    round_trip();
    return outcome(symlinkat(target, base_fd, inside(path)));
}

int fs_rename(const char *from, const char *to, unsigned int flags)
{
    round_trip();
    return outcome(renameat2(base_fd, inside(from), base_fd, inside(to), flags));
}

int fs_link(const char *from, const char *to)
{
    round_trip();
    return outcome(linkat(base_fd, inside(from), base_fd, inside(to), 0));
}

int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    round_trip();
    return outcome(fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode)
                                 : fchmodat(base_fd, inside(path), mode, 0));
}

int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    round_trip();
    return outcome(fi != nullptr ? fchown(static_cast<int>(fi->fh), uid, gid)
                                 : fchownat(base_fd, inside(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    round_trip();
    if (fi != nullptr)
        return outcome(ftruncate(static_cast<int>(fi->fh), size));
    int fd = openat(base_fd, inside(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int r = outcome(ftruncate(fd, size));
    close(fd);
    return r;
}

int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    round_trip();
    return outcome(fi != nullptr ? futimens(static_cast<int>(fi->fh), tv)
                                 : utimensat(base_fd, inside(path), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
    round_trip();
    int fd = openat(base_fd, inside(path), fi->flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    round_trip();
    int fd = openat(base_fd, inside(path), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char *, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_statfs(const char *, struct statvfs *st)
{
    round_trip();
    return outcome(fstatvfs(base_fd, st));
}

int fs_release(const char *, struct fuse_file_info *fi)
{
    round_trip();
    close(static_cast<int>(fi->fh));
    return 0;
}

int fs_opendir(const char *path, struct fuse_file_info *fi)
{
    round_trip();
    int fd = openat(base_fd, inside(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(new OpenDir{stream, 0, nullptr}));
    return 0;
}

// Hands over entries from offset until the reply is full. Each entry carries
// the offset of the one after it, which is where a later read resumes.
int fs_readdir(const char *, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
               enum fuse_readdir_flags)
{
    round_trip();
    OpenDir *d = open_dir(fi);
    if (offset != d->offset) {
        seekdir(d->stream, offset);
        d->held = nullptr;
        d->offset = offset;
    }
    for (;;) {
        if (d->held == nullptr) {
            errno = 0;
            d->held = readdir(d->stream);
            if (d->held == nullptr)
                return -errno;
        }
        struct stat st = {};
        st.st_ino = d->held->d_ino;
        st.st_mode = DTTOIF(d->held->d_type);
        off_t next = telldir(d->stream);
        if (fill(buf, d->held->d_name, &st, next, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return 0;
        d->held = nullptr;
        d->offset = next;
    }
}

int fs_releasedir(const char *, struct fuse_file_info *fi)
{
    round_trip();
    OpenDir *d = open_dir(fi);
    closedir(d->stream);
    delete d;
    return 0;
}

int fs_access(const char *path, int mask)
{
    round_trip();
    return outcome(faccessat(base_fd, inside(path), mask, AT_SYMLINK_NOFOLLOW));
}

struct fuse_operations operations()
{
    struct fuse_operations ops = {};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.release = fs_release;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.access = fs_access;
    return ops;
}

// Serves the mount until it ends; false when the loop failed.
bool serve(struct fuse *fs)
{
    struct fuse_loop_config *config = fuse_loop_cfg_create();
    if (config == nullptr)
        return false;
    // A descriptor per thread, and threads enough that every caller waits
    // alongside the others: the benchmark runs up to 16 threads of sweep.
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, 64);
    fuse_loop_cfg_set_idle_threads(config, 64);
    int r = fuse_loop_mt(fs, config);
    fuse_loop_cfg_destroy(config);
    return r == 0;
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    unsigned long long ns = argc == 4 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc != 4 || end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "usage: %s DELAY_NANOSECONDS BASE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    if (!confined_or_refused())
        return 2;
    delay.tv_sec = static_cast<time_t>(ns / 1000000000);
    delay.tv_nsec = static_cast<long>(ns % 1000000000);
    base_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    // The waits end when they are due, not up to the default 50 µs later;
    // the serving threads inherit this.
    prctl(PR_SET_TIMERSLACK, 1UL);

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    if (fuse_opt_add_arg(&args, argv[0]) != 0 ||
        fuse_opt_add_arg(&args, "-ofsname=sweep-latency,subtype=latency") != 0)
        return 1;
    struct fuse_operations ops = operations();
    struct fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (fs == nullptr)
        return 1;
    if (fuse_mount(fs, argv[3]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    std::printf("mounted\n");
    std::fflush(stdout);
    bool served = serve(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return served ? 0 : 1;
}
