/*
 * Keeps a directory tree as nested Dir nodes in memory and answers open, list, status and removal
 * calls on it with errno values, for tests. A test shapes the tree by path; the layer walks it by
 * handle, from open_root or open_path through open_subdirectory to read_listing and the removals,
 * and ends each handle with close. A handle shares ownership of its Dir, so a directory taken out
 * of the tree outlives its removal until its last handle goes. The tree and the handle table are
 * guarded by lock_, which is not recursive: helpers that walk or change them expect the caller to
 * hold it.
 */
#include "memory_source.h"

#include "platform/reader.h"

#include <cerrno>
#include <chrono>

void MemorySource::add(const std::string &path, std::uint64_t size)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t slash = path.rfind('/');
    // A trailing slash means a directory: in "a/b/" the slash is at 3, which is size 4 minus 1. An
    // empty path lands here too, because size() - 1 wraps to npos, and it adds nothing.
    if (slash == path.size() - 1) {
        make_dir(path.substr(0, slash));
        return;
    }
    Dir *dir = slash == std::string::npos ? root_.get() : make_dir(path.substr(0, slash));
    dir->files[path.substr(slash == std::string::npos ? 0 : slash + 1)] = size;
    // Moves even when the file was there already and only its size was replaced.
    ++dir->time;
}

void MemorySource::set_dots(const std::string &path, bool dots)
{
    std::lock_guard<std::mutex> hold(lock_);
    make_dir(path)->dots = dots;
}

bool MemorySource::take_away(const std::string &path)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t slash = path.rfind('/');
    Dir *dir = slash == std::string::npos ? root_.get() : find_dir(path.substr(0, slash));
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (dir == nullptr)
        return false;
    if (auto it = dir->dirs.find(name); it != dir->dirs.end()) {
        // Must be set before the erase, which drops the tree's reference and may free the Dir.
        // Where a handle still holds it, the mark makes status, judge and read_listing answer
        // ENOENT, although its maps are still filled.
        it->second->gone = true;
        dir->dirs.erase(it);
    } else if (dir->files.erase(name) == 0) {
        return false;
    }
    ++dir->time;
    return true;
}

std::vector<std::string> MemorySource::left() const
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    list(*root_, &out);
    return out;
}

bool MemorySource::holds(const std::string &path, bool *directory) const
{
    std::lock_guard<std::mutex> hold(lock_);
    bool is_dir = find_dir(path) != nullptr;
    if (directory != nullptr)
        *directory = is_dir;
    if (is_dir)
        return true;
    std::size_t slash = path.rfind('/');
    Dir *dir = slash == std::string::npos ? root_.get() : find_dir(path.substr(0, slash));
    return dir != nullptr && dir->files.count(path.substr(slash == std::string::npos ? 0 : slash + 1)) != 0;
}

int MemorySource::open_now() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(handles_.size());
}

int MemorySource::opened_by_others() const
{
    return by_others_.load();
}

int MemorySource::most_looked_up_at_once() const
{
    return most_looking_up_.load();
}

bool MemorySource::wait_for_others(int seconds) const
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Polls without lock_, so the awaited opens can go through meanwhile. The steady clock keeps
    // the limit unaffected by changes to the system time.
    while (by_others_.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return by_others_.load() > 0;
}

SourceDir MemorySource::open_root()
{
    std::lock_guard<std::mutex> hold(lock_);
    return handle(root_);
}

int MemorySource::open_path(const std::string &path, SourceDir *dir, struct stat *st)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::shared_ptr<Dir> at = root_;
    // For "d1/d2", from goes 0, 3, 5 and the names are "d1" and "d2". An empty path skips the loop
    // and opens the root. On an error neither dir nor st is written.
    for (std::size_t from = 0; from < path.size();) {
        std::size_t slash = path.find('/', from);
        std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        auto it = at->dirs.find(name);
        if (it == at->dirs.end())
            return at->files.count(name) != 0 ? ENOTDIR : ENOENT;
        at = it->second;
        from = slash == std::string::npos ? path.size() : slash + 1;
    }
    fill_status(*at, st);
    *dir = handle(at);
    return 0;
}

std::string MemorySource::path_of(const SourceDir &dir) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return dir_of(dir).path;
}

int MemorySource::status(const SourceDir &dir, const std::string &name, struct stat *st) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const Dir &d = dir_of(dir);
    if (d.gone)
        return ENOENT;
    // The empty name is settled before the maps are searched, so it means the directory itself.
    if (name.empty()) {
        fill_status(d, st);
        return 0;
    }
    if (auto it = d.dirs.find(name); it != d.dirs.end()) {
        fill_status(*it->second, st);
        return 0;
    }
    auto file = d.files.find(name);
    if (file == d.files.end())
        return ENOENT;
    *st = {};
    st->st_dev = 1;
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(file->second);
    return 0;
}

int MemorySource::judge(const SourceDir &dir, const std::string &name, bool directory) const
{
    std::lock_guard<std::mutex> hold(lock_);
    // Runs the same checks the removals run first and changes nothing. It does not look at whether
    // a directory is empty, so remove_directory can still answer ENOTEMPTY after a 0 here.
    return take_out(dir_of(dir), name, directory);
}

int MemorySource::open_subdirectory(const SourceDir &parent, const char *name, std::size_t length,
                                    SourceDir *child, struct stat *st)
{
    Dir &p = dir_of(parent);
    // The wait happens before lock_ is taken. Sleeping under lock_ would hold up the whole tree,
    // and lookups in different directories could never overlap or be counted as doing so.
    if (lookup_wait.count() > 0) {
        // One lookup at a time in a directory: as many are under way as
        // directories are looked up in.
        std::lock_guard<std::mutex> one(p.lookups);
        int now = ++looking_up_;
        // Raises the maximum without a lock. A failed exchange reloads most: with now 3 and most
        // 2, if another thread stores 4 first, most becomes 4 and the loop ends without lowering
        // it.
        for (int most = most_looking_up_.load();
             now > most && !most_looking_up_.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(lookup_wait);
        --looking_up_;
    }
    std::lock_guard<std::mutex> hold(lock_);
    std::string wanted(name, length);
    auto it = p.dirs.find(wanted);
    if (it == p.dirs.end())
        return p.files.count(wanted) != 0 ? ENOTDIR : ENOENT;
    // Counted once the directory is found but before fail_open is asked, so an open made to fail
    // counts too, while a missing name does not.
    if (std::this_thread::get_id() != maker_)
        ++by_others_;
    if (auto f = fail_open.find(it->second->path); f != fail_open.end())
        return f->second;
    fill_status(*it->second, st);
    *child = handle(it->second);
    return 0;
}

// As a directory's descriptor reads it: once to its end, then nothing more
// unless from the beginning again.
int MemorySource::read_listing(SourceDir &dir, ListingRead *read)
{
    std::lock_guard<std::mutex> hold(lock_);
    Dir &d = dir_of(dir);
    if (d.gone)
        return ENOENT;
    // Returns before at_end is touched, so a read made to fail does not use up the handle's one
    // listing.
    if (auto f = fail_read.find(d.path); f != fail_read.end())
        return f->second;
    ListingReader reader(read);
    bool *at_end = &static_cast<Handle *>(dir.record)->at_end;
    // Entry by entry, as a read that may stop early stops once it met more
    // than it may.
    auto read_entry = [&](const char *name, std::size_t length, bool directory) {
        if (!reader.enough())
            reader.entry(name, length, directory);
    };
    // at_end belongs to the handle, not the directory: two handles on one directory each get a
    // full listing. It is set before the entries go out, so a listing cut short by enough() also
    // counts as read to its end.
    if (!*at_end || read->again) {
        *at_end = true;
        if (d.dots) {
            read_entry(".", 1, true);
            read_entry("..", 2, true);
        }
        for (const auto &[name, child] : d.dirs)
            read_entry(name.data(), name.size(), true);
        for (const auto &[name, size] : d.files)
            read_entry(name.data(), name.size(), false);
    }
    // read_entry asks only before an entry, so this is the one time it is asked after the last.
    reader.enough();
    reader.finish();
    return 0;
}

int MemorySource::directory_time(const SourceDir &dir, struct timespec *time)
{
    std::lock_guard<std::mutex> hold(lock_);
    *time = {};
    // A change counter starting at 1, not a clock time. Two changes in a row therefore always give
    // different values.
    time->tv_sec = dir_of(dir).time;
    return 0;
}

int MemorySource::examine_file(SourceDir &dir, const FileAsk &file, FileLook *look)
{
    std::lock_guard<std::mutex> hold(lock_);
    Dir &d = dir_of(dir);
    std::string name(file.name, file.length);
    look->directory = d.dirs.count(name) != 0;
    auto found = d.files.find(name);
    // look is filled in even when ENOENT is returned; the size is 0 for a directory or a missing
    // name.
    look->size = found != d.files.end() ? found->second : 0;
    return look->directory || found != d.files.end() ? 0 : ENOENT;
}

int MemorySource::delete_file(SourceDir &dir, const FileAsk &file)
{
    std::lock_guard<std::mutex> hold(lock_);
    Dir &d = dir_of(dir);
    std::string name(file.name, file.length);
    // Once this passes, name is known to be a file in d, and lock_ stays held, so the erase below
    // finds it.
    if (int refused = take_out(d, name, false); refused != 0)
        return refused;
    d.files.erase(name);
    ++d.time;
    return 0;
}

int MemorySource::remove_directory(SourceDir &parent, const char *name, std::size_t length, bool *time_kept)
{
    std::lock_guard<std::mutex> hold(lock_);
    *time_kept = false;
    Dir &p = dir_of(parent);
    std::string wanted(name, length);
    if (int refused = take_out(p, wanted, true); refused != 0)
        return refused;
    // Cannot be end(), since take_out found the directory under the same lock. Emptiness comes
    // second, so an errno set in fail_take_out wins over ENOTEMPTY.
    auto it = p.dirs.find(wanted);
    if (!it->second->dirs.empty() || !it->second->files.empty())
        return ENOTEMPTY;
    it->second->gone = true;
    p.dirs.erase(it);
    ++p.time;
    return 0;
}

void MemorySource::close(SourceDir &dir)
{
    // A closed SourceDir has a null record, so closing it again does nothing.
    if (dir.record == nullptr)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    // Destroys the Handle and its share of the Dir, which frees a directory already taken out if
    // this was the last handle on it.
    handles_.erase(static_cast<Handle *>(dir.record));
    dir.record = nullptr;
}

// In the order the kernel checks: what is not there, then what may not be
// taken out.
int MemorySource::take_out(Dir &d, const std::string &name, bool directory) const
{
    // Needed first because take_away leaves the maps of a removed directory filled, and its
    // entries would otherwise still be found.
    if (d.gone)
        return ENOENT;
    bool is_dir = d.dirs.count(name) != 0;
    if (!is_dir && d.files.count(name) == 0)
        return ENOENT;
    // The errno follows what the caller asked for: a file asked for as a directory gives ENOTDIR,
    // a directory asked for as a file EISDIR.
    if (is_dir != directory)
        return directory ? ENOTDIR : EISDIR;
    if (auto f = fail_take_out.find(join(d, name)); f != fail_take_out.end())
        return f->second;
    return 0;
}

MemorySource::Dir *MemorySource::find_dir(const std::string &path) const
{
    Dir *at = root_.get();
    for (std::size_t from = 0; from < path.size() && at != nullptr;) {
        std::size_t slash = path.find('/', from);
        auto it =
            at->dirs.find(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        at = it != at->dirs.end() ? it->second.get() : nullptr;
        from = slash == std::string::npos ? path.size() : slash + 1;
    }
    return at;
}

MemorySource::Dir *MemorySource::make_dir(const std::string &path)
{
    Dir *at = root_.get();
    // On an empty tree "d1/d2" gives d1 inode 2 and d2 inode 3, and moves the times of the root
    // and d1 from 1 to 2. Directories already there keep their inode and time.
    for (std::size_t from = 0; from < path.size();) {
        std::size_t slash = path.find('/', from);
        std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        auto &child = at->dirs[name];
        if (child == nullptr) {
            child = std::make_shared<Dir>();
            child->path = join(*at, name);
            child->ino = ++inodes_;
            ++at->time;
        }
        at = child.get();
        from = slash == std::string::npos ? path.size() : slash + 1;
    }
    return at;
}

SourceDir MemorySource::handle(const std::shared_ptr<Dir> &dir)
{
    auto h = std::make_unique<Handle>();
    h->owner = this;
    h->dir = dir;
    SourceDir out;
    out.record = h.get();
    // The table takes ownership, keyed by the same pointer that out.record carries, which is how
    // close finds it again.
    handles_.emplace(h.get(), std::move(h));
    return out;
}

MemorySource::Dir &MemorySource::dir_of(const SourceDir &dir)
{
    // Needs an open handle: a null record is not checked for. The reference holds as long as the
    // handle stays open or the tree keeps the Dir.
    return *static_cast<Handle *>(dir.record)->dir;
}

std::string MemorySource::join(const Dir &d, const std::string &name)
{
    // The root's path is empty, so its entries get no leading slash: "d1", then "d1/f". Keys in
    // the fail maps must have this form to match.
    return d.path.empty() ? name : d.path + "/" + name;
}

void MemorySource::fill_status(const Dir &d, struct stat *st)
{
    *st = {};
    st->st_dev = 1;
    st->st_ino = d.ino;
    st->st_mode = S_IFDIR | 0755;
    st->st_mtim.tv_sec = d.time;
}

void MemorySource::list(const Dir &d, std::vector<std::string> *out)
{
    for (const auto &[name, child] : d.dirs) {
        // Pushed before the recursion, so a directory precedes its contents: d1 holding d2 and f
        // gives "d1/", "d1/d2/", "d1/f".
        out->push_back(join(d, name) + "/");
        list(*child, out);
    }
    for (const auto &[name, size] : d.files)
        out->push_back(join(d, name));
}
