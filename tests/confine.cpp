/*
 * Confines the calling process by changing its mounts, with no way back, so the trial runs in a
 * forked child. The confining step first splits off a private namespace, then binds the writable
 * directories onto themselves, and only then lists the mounts and turns the others read-only. That
 * order matters: the list must already contain the new binds for them to be told apart from the
 * file systems around them.
 */
#include "confine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The mount points of this namespace, from /proc/self/mounts, with the octal
// escapes of spaces, tabs, newlines and backslashes undone.
std::vector<std::string> mount_points()
{
    std::vector<std::string> points;
    FILE *f = std::fopen("/proc/self/mounts", "re");
    if (f == nullptr)
        return points;
    char line[8192];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The mount point is the second field; a space inside a name is escaped, so the next plain
        // space ends it.
        const char *field = std::strchr(line, ' ');
        if (field == nullptr)
            continue;
        ++field;
        std::string point;
        for (const char *c = field; *c != '\0' && *c != ' ' && *c != '\n'; ++c) {
            if (c[0] == '\\' && c[1] >= '0' && c[1] <= '7' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' &&
                c[3] <= '7') {
                // For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
                point += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
                c += 3;
            } else {
                point += *c;
            }
        }
        points.push_back(point);
    }
    std::fclose(f);
    // Mounts stacked on one point repeat its path; sorting brings the repeats together for unique
    // to drop.
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// The per-mount flags a bind remount must carry over, or the kernel refuses
// it (or quietly drops them).
unsigned long kept_flags(const std::string &point)
{
    struct statvfs st;
    // A point that cannot be queried yields no flags, and its remount is still tried.
    if (statvfs(point.c_str(), &st) != 0)
        return 0;
    unsigned long flags = 0;
    if (st.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    return flags;
}

bool fail(std::string *why, const std::string &what)
{
    *why = what + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool confine_mounts(const std::vector<std::string> &writable, std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0)
        return fail(why, "unshare(CLONE_NEWNS)");
    // Nothing done here may reach the namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, "making / private");
    // Binding a directory onto itself makes it a mount of its own, which stays writable when the
    // mount holding it becomes read-only.
    for (const std::string &dir : writable)
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return fail(why, "binding " + dir);
    // Points are compared as exact text, so the directories must be given as the kernel lists
    // them: absolute, with links resolved and no trailing slash. A mount nested below one is not
    // in this list and becomes read-only.
    std::vector<std::string> keep = writable;
    keep.push_back("/dev/pts");
    for (const std::string &point : mount_points()) {
        if (std::find(keep.begin(), keep.end(), point) != keep.end())
            continue;
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(point);
        // A mount hidden under another cannot be reached, so a failure to
        // remount it is no leak; "/" itself is checked below.
        mount(nullptr, point.c_str(), nullptr, flags, nullptr);
    }
    struct statvfs root;
    if (statvfs("/", &root) != 0)
        return fail(why, "statvfs /");
    if ((root.f_flag & ST_RDONLY) == 0) {
        *why = "/ is still writable";
        return false;
    }
    return true;
}

bool confinement_available(std::string *why)
{
    // -1 means not tried yet, 0 unavailable, 1 available. A failed pipe leaves it at -1, so the
    // next call tries again.
    static int known = -1;
    static std::string reason;
    if (known < 0) {
        int report[2];
        if (pipe(report) != 0) {
            *why = "pipe failed";
            return false;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            std::string r;
            bool ok = confine_mounts({}, &r);
            if (!ok && write(report[1], r.data(), r.size()) < 0)
                _exit(2);
            _exit(ok ? 0 : 1);
        }
        // Without this the parent would hold a write end itself, and the read loop would never see
        // the end of the pipe.
        close(report[1]);
        char buf[512];
        ssize_t n;
        while ((n = read(report[0], buf, sizeof buf)) > 0)
            reason.append(buf, static_cast<std::size_t>(n));
        close(report[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        known = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
        if (known == 0 && reason.empty())
            reason = "the trial child failed";
        if (known == 0 && geteuid() != 0)
            reason += " (confinement needs root)";
    }
    *why = reason;
    return known == 1;
}
