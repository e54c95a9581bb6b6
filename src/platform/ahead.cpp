// The work ahead of the sweep: a tree of the directories planned below the
// sweep's path, in the sweep's order, a queue of the work they need, and the
// worker threads that take it.
//
// Order. Every piece of work has a key: a directory's is its parent's key
// and its place among the parent's subdirectories (counting from 1); a
// chunk of a directory's files has the directory's key and 0 and the chunk's
// number. Keys compare element by element, a key before the longer ones it
// begins, so the queue hands out work in the order the sweep will want it: a
// directory's files before its subdirectories, each subdirectory's whole
// tree before the next subdirectory.
//
// Lifetime. A directory is planned (made a node) when a worker takes the
// planning of its parent's next subdirectory, and then opened and read by
// that worker; the sweep later takes the node over for the level it enters.
// A node is freed when the sweep closes its level, or when it is cancelled
// because the sweep will not enter it; one a worker is still busy with
// waits in the graveyard until that worker is done.
//
// One lock guards the tree, the queue and the counts. Workers let it go for
// every system call; the sweep waits on it only for work already under way.
#include "platform/ahead.h"

#include "platform/names.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Files of one directory given to one worker at a time, and the most
// workers on one directory at once: every deletion in a directory takes its
// lock, so more than a few only wait for each other.
constexpr std::size_t CHUNK_FILES = 256;
constexpr unsigned WORKERS_PER_DIRECTORY = 4;
// What may be planned ahead of the sweep at once: directories planned and
// not yet entered, and the entries their listings hold.
constexpr std::size_t NODES_AHEAD_MAX = 256;
constexpr std::size_t ENTRIES_AHEAD_MAX = 1 << 17;
// Chunks of files deleted ahead of the sweep and not yet reached by it, at
// most this many for each thread: what a run that ends early (a signal) may
// have deleted beyond its last line.
constexpr std::size_t CHUNKS_AHEAD_PER_THREAD = 2;
// Descriptors ahead at most, and kept free besides the sweep's own levels:
// those it may open for a moment, and the terminal.
constexpr std::size_t FDS_AHEAD_MAX = 256;
constexpr std::size_t FDS_RESERVE = 24;
constexpr unsigned THREADS_DEFAULT_MAX = 16;

using Key = std::vector<std::uint32_t>;

enum class ChunkState : unsigned char { waiting, running, done };

// What a listing gives the work below it: the files the sweep's search for
// files will hand over, and the subdirectories it will enter, in order,
// their names back to back.
struct Plan {
    std::string file_names;
    std::vector<std::uint32_t> file_at; // where each begins; one more at the end
    std::string dir_names;
    std::vector<std::uint32_t> dir_at;
};

} // namespace

struct AheadNode {
    AheadNode *parent = nullptr;
    std::size_t place = 0; // among the parent's subdirectories
    std::string name;
    unsigned depth = 1;          // the start's is 1
    std::size_t text_length = 0; // of its directory text
    Key key;
    bool cancelled = false;
    bool taken = false; // the sweep entered it
    unsigned busy = 0;  // workers at it, and the sweep doing its work here

    // The open.
    bool opening = false;
    bool opened = false;
    SharedDescriptor fd;
    struct stat st = {};
    int open_error = 0;

    // The read, by the worker that opened it.
    bool reading = false;
    bool read = false; // and not taken yet
    KeptListing listing;
    std::size_t unlisted = 0;
    std::vector<ReadNote> notes;
    int read_error = 0;
    std::size_t held = 0; // its entries, counted against the cap while it holds them

    // What its listing planned, and the files' outcomes.
    Plan plan;
    bool planned = false;
    std::vector<AheadFile> files;
    std::vector<ChunkState> chunks;
    unsigned chunks_running = 0;
    std::size_t chunks_reached = 0; // the sweep has asked for files of the chunks before this one
    std::size_t chunks_ahead = 0;   // chunks workers began that the sweep has not reached
    std::size_t next_dir = 0;       // the next subdirectory to plan
    std::vector<std::unique_ptr<AheadNode>> children; // planned, by place; null once gone
};

namespace
{

struct Task {
    Key key;
    AheadNode *node;
    bool chunk;        // else: plan the node's next subdirectory
    std::size_t index; // the chunk, or the subdirectory's place
    bool operator<(const Task &other) const
    {
        return key < other.key;
    }
};

struct Room {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    bool delete_ahead = false;
    std::string pattern;
    bool every_name = false;
    USHORT mask = 0;
    bool sizes = false;
    unsigned bound = 1;
    std::size_t fd_budget = 0;
    dev_t start_device = 0;
    std::set<Task> tasks;
    std::size_t nodes_ahead = 0;
    std::size_t fds_ahead = 0;
    std::size_t entries_ahead = 0;
    std::size_t chunks_ahead = 0;
    std::size_t chunks_ahead_max = 0;
    std::unique_ptr<AheadNode> start;
    std::vector<std::unique_ptr<AheadNode>> graveyard;
};

Room room;

Key child_key(const AheadNode &parent, std::size_t place)
{
    Key key = parent.key;
    key.push_back(static_cast<std::uint32_t>(place + 1));
    return key;
}

Key chunk_key(const AheadNode &node, std::size_t chunk)
{
    Key key = node.key;
    key.push_back(0);
    key.push_back(static_cast<std::uint32_t>(chunk));
    return key;
}

std::size_t entry_count(const std::vector<std::uint32_t> &at)
{
    return at.empty() ? 0 : at.size() - 1;
}

bool same_name(const std::string &names, const std::vector<std::uint32_t> &at, std::size_t i,
               const char *name, std::size_t length)
{
    return at[i + 1] - at[i] == length && std::memcmp(names.data() + at[i], name, length) == 0;
}

// What a listing plans below a directory at this depth whose text is this
// long: the same tests the sweep and its searches make.
void plan_listing(const KeptListing &listing, unsigned depth, std::size_t text_length, Plan *plan)
{
    ListingCursor c;
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        if (room.delete_ahead &&
            search_admits(c.attr, room.mask, room.pattern, room.every_name, c.name, c.length)) {
            plan->file_at.push_back(static_cast<std::uint32_t>(plan->file_names.size()));
            plan->file_names.append(c.name, c.length);
        }
        if (is_subdirectory_entry(c.attr & LISTED_ATTRS, c.name, c.length) && depth < room.bound &&
            child_search_path_fits(text_length, c.length, room.pattern.size())) {
            plan->dir_at.push_back(static_cast<std::uint32_t>(plan->dir_names.size()));
            plan->dir_names.append(c.name, c.length);
        }
    }
    if (!plan->file_at.empty())
        plan->file_at.push_back(static_cast<std::uint32_t>(plan->file_names.size()));
    if (!plan->dir_at.empty())
        plan->dir_at.push_back(static_cast<std::uint32_t>(plan->dir_names.size()));
}

// Under the lock: gives a node its plan and queues the work it calls for.
void install_plan(AheadNode &node, Plan plan)
{
    node.plan = std::move(plan);
    node.planned = true;
    std::size_t files = entry_count(node.plan.file_at);
    node.files.assign(files, AheadFile{});
    node.chunks.assign((files + CHUNK_FILES - 1) / CHUNK_FILES, ChunkState::waiting);
    for (std::size_t c = 0; c < node.chunks.size(); ++c)
        room.tasks.insert({chunk_key(node, c), &node, true, c});
    if (entry_count(node.plan.dir_at) > 0)
        room.tasks.insert({child_key(node, 0), &node, false, 0});
}

// Deletes the files of one chunk of a node, as the sweep's search and
// DosDelete would: the size first where sizes are wanted, then the entry.
void run_chunk(AheadNode &node, int fd, std::size_t chunk)
{
    std::size_t end = std::min((chunk + 1) * CHUNK_FILES, node.files.size());
    std::string name;
    for (std::size_t i = chunk * CHUNK_FILES; i < end; ++i) {
        AheadFile &file = node.files[i];
        name.assign(node.plan.file_names, node.plan.file_at[i],
                    node.plan.file_at[i + 1] - node.plan.file_at[i]);
        if (room.sizes) {
            struct stat st;
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                file.examine_error = errno;
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                file.became_directory = true;
                continue;
            }
            file.size = static_cast<std::uint64_t>(st.st_size);
        }
        file.delete_error = unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno;
    }
}

// Under the lock: frees a node nobody is busy with, or keeps it in the
// graveyard until the last worker at it is done.
void bury(std::unique_ptr<AheadNode> node)
{
    if (node == nullptr)
        return;
    if (node->busy > 0)
        room.graveyard.push_back(std::move(node));
}

// Under the lock: a worker or the sweep is done with a node.
void done_with(AheadNode &node)
{
    --node.busy;
    if (!node.cancelled || node.busy > 0)
        return;
    auto grave = std::find_if(room.graveyard.begin(), room.graveyard.end(),
                              [&](const std::unique_ptr<AheadNode> &n) { return n.get() == &node; });
    if (grave != room.graveyard.end())
        room.graveyard.erase(grave);
}

// Under the lock: takes a node's queued work away and gives back what it
// held, then does the same below it. The node is detached by the caller.
void cancel(AheadNode &node)
{
    for (std::unique_ptr<AheadNode> &child : node.children) {
        if (child == nullptr)
            continue;
        cancel(*child);
        bury(std::move(child));
    }
    node.children.clear();
    if (node.planned) {
        for (std::size_t c = 0; c < node.chunks.size(); ++c)
            if (node.chunks[c] == ChunkState::waiting)
                room.tasks.erase({chunk_key(node, c), &node, true, c});
        if (node.next_dir < entry_count(node.plan.dir_at))
            room.tasks.erase({child_key(node, node.next_dir), &node, false, node.next_dir});
    }
    if (!node.taken) {
        --room.nodes_ahead;
        if (node.fd.valid())
            --room.fds_ahead;
    }
    room.entries_ahead -= node.held;
    node.held = 0;
    room.chunks_ahead -= node.chunks_ahead;
    node.chunks_ahead = 0;
    node.fd.reset();
    node.cancelled = true;
}

// Under the lock: makes the parent's next subdirectory a node, and queues
// the planning of the one after it.
AheadNode *plan_next(AheadNode &parent)
{
    std::size_t place = parent.next_dir++;
    auto node = std::make_unique<AheadNode>();
    node->parent = &parent;
    node->place = place;
    node->name.assign(parent.plan.dir_names, parent.plan.dir_at[place],
                      parent.plan.dir_at[place + 1] - parent.plan.dir_at[place]);
    node->depth = parent.depth + 1;
    node->text_length = parent.text_length + node->name.size() + 1;
    node->key = child_key(parent, place);
    ++room.nodes_ahead;
    if (parent.next_dir < entry_count(parent.plan.dir_at))
        room.tasks.insert({child_key(parent, parent.next_dir), &parent, false, parent.next_dir});
    parent.children.resize(place + 1);
    parent.children[place] = std::move(node);
    return parent.children[place].get();
}

// Opens a planned directory relative to its parent, without following a
// link; the lock is not held.
void open_node(AheadNode &node, const SharedDescriptor &parent_fd)
{
    int fd = openat(parent_fd.get(), node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        node.open_error = errno;
        return;
    }
    Descriptor held(fd);
    if (fstat(fd, &node.st) != 0) {
        node.open_error = errno;
        return;
    }
    node.fd = SharedDescriptor(std::move(held));
}

bool caps_allow()
{
    return room.nodes_ahead < NODES_AHEAD_MAX && room.fds_ahead < room.fd_budget &&
           room.entries_ahead < ENTRIES_AHEAD_MAX;
}

// Under the lock: the first task that may start now.
std::set<Task>::iterator pick()
{
    for (auto it = room.tasks.begin(); it != room.tasks.end(); ++it) {
        bool may = it->chunk ? it->node->chunks_running < WORKERS_PER_DIRECTORY &&
                                   room.chunks_ahead < room.chunks_ahead_max
                             : caps_allow();
        if (may)
            return it;
    }
    return room.tasks.end();
}

// A worker: plans, opens and reads directories, and deletes chunks of files,
// in the order of the keys, for as long as the process lives.
void work()
{
    std::unique_lock<std::mutex> hold(room.lock);
    for (;;) {
        auto it = pick();
        if (it == room.tasks.end()) {
            room.changed.wait(hold);
            continue;
        }
        Task task = *it;
        room.tasks.erase(it);
        AheadNode &on = *task.node;
        if (task.chunk) {
            on.chunks[task.index] = ChunkState::running;
            ++on.chunks_running;
            ++on.busy;
            ++on.chunks_ahead;
            ++room.chunks_ahead;
            SharedDescriptor fd = on.fd;
            hold.unlock();
            run_chunk(on, fd.get(), task.index);
            hold.lock();
            on.chunks[task.index] = ChunkState::done;
            --on.chunks_running;
            done_with(on);
            room.changed.notify_all();
            continue;
        }
        AheadNode &node = *plan_next(on);
        node.opening = true;
        ++node.busy;
        SharedDescriptor parent_fd = on.fd;
        hold.unlock();
        open_node(node, parent_fd);
        parent_fd.reset();
        hold.lock();
        node.opening = false;
        node.opened = true;
        // A directory on another file system than the start's is not
        // entered under -x: there is nothing to read.
        bool readable = node.fd.valid() && !node.cancelled &&
                        !(platform_options.one_file_system && node.st.st_dev != room.start_device);
        if (node.fd.valid() && !node.cancelled && !node.taken)
            ++room.fds_ahead;
        if (node.cancelled)
            node.fd.reset();
        room.changed.notify_all();
        if (readable) {
            node.reading = true;
            SharedDescriptor fd = node.fd;
            hold.unlock();
            node.read_error = read_directory(fd.get(), &node.listing, &node.unlisted, &node.notes);
            Plan plan;
            if (node.read_error == 0)
                plan_listing(node.listing, node.depth, node.text_length, &plan);
            hold.lock();
            node.reading = false;
            node.read = true;
            if (!node.cancelled) {
                node.held = node.listing.live();
                room.entries_ahead += node.held;
                if (node.read_error == 0)
                    install_plan(node, std::move(plan));
            }
            room.changed.notify_all();
        }
        done_with(node);
    }
}

// The threads the process may run on, at most the default's cap.
unsigned default_threads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::clamp<unsigned>(static_cast<unsigned>(CPU_COUNT(&set)), 1, THREADS_DEFAULT_MAX);
}

// Descriptors the work ahead may hold: what the open-file limit leaves
// beside the deepest path the sweep may hold open.
std::size_t fd_budget()
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    if (files.rlim_cur == RLIM_INFINITY)
        return FDS_AHEAD_MAX;
    std::size_t used = static_cast<std::size_t>(depth_bound()) + FDS_RESERVE;
    std::size_t limit = static_cast<std::size_t>(files.rlim_cur);
    return limit > used ? std::min(limit - used, FDS_AHEAD_MAX) : 0;
}

// Decodes the octal escapes of a path in /proc/self/mountinfo ("\\040").
std::string unescape_mount_path(const std::string &field)
{
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        bool octal = field[i] == '\\' && i + 3 < field.size();
        for (std::size_t k = 1; k <= 3 && octal; ++k)
            octal = field[i + k] >= '0' && field[i + k] <= '7';
        if (!octal) {
            path += field[i];
            continue;
        }
        int value = 0;
        for (std::size_t k = 1; k <= 3; ++k)
            value = value * 8 + (field[i + k] - '0');
        path += static_cast<char>(value);
        i += 3;
    }
    return path;
}

// Whether a file system is mounted somewhere below the start: then one
// directory may be reached by two paths, and only the sweep's order tells
// which of them sweeps it. Yes, when the table cannot be read.
bool mounts_below(const std::string &start_host)
{
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return true;
    std::string prefix = start_host == "/" ? "/" : start_host + "/";
    bool found = false;
    char *line = nullptr;
    std::size_t size = 0;
    while (!found && getline(&line, &size, table) > 0) {
        // The fifth field is the mount point.
        const char *field = line;
        for (int i = 0; i < 4 && field != nullptr; ++i) {
            field = std::strchr(field, ' ');
            if (field != nullptr)
                ++field;
        }
        if (field == nullptr)
            continue;
        const char *end = std::strchr(field, ' ');
        std::string point =
            unescape_mount_path(std::string(field, end != nullptr ? end - field : std::strlen(field)));
        found = point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

} // namespace

void ahead_begin(Level &start, const char *pattern, USHORT mask)
{
    if (room.running)
        return;
    unsigned threads = platform_options.jobs != 0 ? platform_options.jobs : default_threads();
    if (threads <= 1)
        return;
    room.pattern = pattern;
    room.every_name = every_name(room.pattern);
    room.mask = mask;
    room.sizes = platform_options.file_sizes;
    // Taken here, on the sweep's thread, so that every thread sees the
    // same bound the sweep uses.
    room.bound = depth_bound();
    room.fd_budget = fd_budget();
    room.chunks_ahead_max = CHUNKS_AHEAD_PER_THREAD * threads;
    room.start_device = start.dev;
    room.delete_ahead = !platform_options.dry_run && !mounts_below(level_host_path(start));
    auto node = std::make_unique<AheadNode>();
    node->fd = start.fd;
    node->opened = true;
    node->taken = true;
    node->text_length = start.text_length;
    room.start = std::move(node);
    start.ahead = room.start.get();
    room.running = true;
    // The workers take no signal: the run's signals all reach the sweep's
    // thread, whose handlers know its state.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (unsigned i = 1; i < threads; ++i) {
        try {
            std::thread(work).detach();
        } catch (const std::system_error &) {
            break; // the run goes on with the threads it has
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool ahead_plans(const Level &level, const std::string &pattern, USHORT mask)
{
    return level.ahead != nullptr && room.delete_ahead && mask == room.mask && pattern == room.pattern;
}

// Finds the place of a subdirectory in a node's plan: nearly always the next
// one, else by its name, as the plan holds them in byte order.
static bool find_place(const AheadNode &node, const char *name, std::size_t length, std::size_t *place)
{
    const Plan &plan = node.plan;
    std::size_t count = entry_count(plan.dir_at);
    for (std::size_t guess : {node.next_dir, node.next_dir > 0 ? node.next_dir - 1 : 0})
        if (guess < count && same_name(plan.dir_names, plan.dir_at, guess, name, length)) {
            *place = guess;
            return true;
        }
    std::size_t low = 0, high = count;
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        const char *at = plan.dir_names.data() + plan.dir_at[mid];
        std::size_t n = plan.dir_at[mid + 1] - plan.dir_at[mid];
        int c = std::memcmp(at, name, std::min(n, length));
        if (c == 0 && n == length) {
            *place = mid;
            return true;
        }
        if (c < 0 || (c == 0 && n < length))
            low = mid + 1;
        else
            high = mid;
    }
    return false;
}

bool ahead_enter(Level &parent, const char *name, std::size_t length, AheadOpened *out)
{
    AheadNode *from = parent.ahead;
    if (from == nullptr)
        return false;
    std::unique_lock<std::mutex> hold(room.lock);
    std::size_t place = 0;
    if (!from->planned || !find_place(*from, name, length, &place))
        return false;
    AheadNode *node = place < from->children.size() ? from->children[place].get() : nullptr;
    bool open_here = false;
    if (node == nullptr) {
        if (place < from->next_dir)
            return false; // planned, and gone
        // Not planned yet: the ones the sweep passes by go, and this one is
        // planned and opened here.
        if (from->next_dir < entry_count(from->plan.dir_at))
            room.tasks.erase({child_key(*from, from->next_dir), from, false, from->next_dir});
        while (from->next_dir < place) {
            AheadNode *skipped = plan_next(*from);
            room.tasks.erase({child_key(*from, from->next_dir), from, false, from->next_dir});
            cancel(*skipped);
            bury(std::move(from->children[skipped->place]));
        }
        node = plan_next(*from);
        open_here = true;
    }
    room.changed.wait(hold, [&] { return !node->opening; });
    node->taken = true;
    --room.nodes_ahead;
    if (node->fd.valid())
        --room.fds_ahead;
    if (open_here) {
        ++node->busy;
        SharedDescriptor parent_fd = from->fd.valid() ? from->fd : parent.fd;
        hold.unlock();
        open_node(*node, parent_fd);
        hold.lock();
        node->opened = true;
        done_with(*node);
    }
    out->node = node;
    out->fd = node->fd;
    out->st = node->st;
    out->error = node->open_error;
    return true;
}

bool ahead_take_listing(Level &level, std::vector<ReadNote> *notes, int *failure)
{
    AheadNode *node = level.ahead;
    if (node == nullptr)
        return false;
    std::unique_lock<std::mutex> hold(room.lock);
    room.changed.wait(hold, [&] { return !node->reading; });
    if (!node->read)
        return false;
    node->read = false;
    level.listing.swap(node->listing);
    node->listing.clear();
    level.unlisted = node->unlisted;
    *notes = std::move(node->notes);
    *failure = node->read_error;
    room.entries_ahead -= node->held;
    node->held = 0;
    room.changed.notify_all();
    return true;
}

void ahead_listed(Level &level)
{
    AheadNode *node = level.ahead;
    if (node == nullptr)
        return;
    Plan plan;
    plan_listing(level.listing, node->depth, node->text_length, &plan);
    std::lock_guard<std::mutex> hold(room.lock);
    if (node->planned)
        return;
    install_plan(*node, std::move(plan));
    room.changed.notify_all();
}

bool ahead_file(Level &level, std::size_t index, const char *name, std::size_t length, AheadFile *out)
{
    AheadNode *node = level.ahead;
    if (node == nullptr || !room.delete_ahead)
        return false;
    std::unique_lock<std::mutex> hold(room.lock);
    if (!node->planned || index >= node->files.size() ||
        !same_name(node->plan.file_names, node->plan.file_at, index, name, length))
        return false;
    std::size_t chunk = index / CHUNK_FILES;
    // The chunks before this one are behind the sweep now: what workers did
    // of them no longer counts as ahead.
    for (; node->chunks_reached < chunk; ++node->chunks_reached)
        if (node->chunks[node->chunks_reached] != ChunkState::waiting && node->chunks_ahead > 0) {
            --node->chunks_ahead;
            --room.chunks_ahead;
            room.changed.notify_all();
        }
    room.changed.wait(hold, [&] { return node->chunks[chunk] != ChunkState::running; });
    if (node->chunks[chunk] == ChunkState::waiting) {
        // No worker has begun it: the sweep does it itself, now.
        room.tasks.erase({chunk_key(*node, chunk), node, true, chunk});
        node->chunks[chunk] = ChunkState::running;
        ++node->busy;
        SharedDescriptor fd = node->fd.valid() ? node->fd : level.fd;
        hold.unlock();
        run_chunk(*node, fd.get(), chunk);
        hold.lock();
        node->chunks[chunk] = ChunkState::done;
        done_with(*node);
        room.changed.notify_all();
    }
    *out = node->files[index];
    return true;
}

void ahead_close(AheadNode *node)
{
    if (node == nullptr)
        return;
    std::lock_guard<std::mutex> hold(room.lock);
    cancel(*node);
    if (node->parent == nullptr) {
        bury(std::move(room.start));
    } else if (node->place < node->parent->children.size()) {
        bury(std::move(node->parent->children[node->place]));
    }
    room.changed.notify_all();
}
