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
#include <atomic>
#include <cerrno>
#include <chrono>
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
// Subdirectories a worker plans and takes at once, one after the other: a
// small directory is less work than handing the next one to another thread.
constexpr std::size_t PLAN_BATCH = 8;
// What may be planned ahead of the sweep at once: directories planned and
// not yet entered, and the entries their listings hold.
constexpr std::size_t NODES_AHEAD_MAX = 256;
constexpr std::size_t ENTRIES_AHEAD_MAX = 1 << 17;
// Files in chunks that workers began ahead of the sweep and that it has not
// reached yet, at most: what a run that ends early (a signal) may have
// deleted beyond its last line. A chunk is begun whole, so the count may pass
// the cap by a chunk's worth for each thread.
constexpr std::size_t FILES_AHEAD_MAX = 8192;
// Descriptors ahead at most, and kept free besides the sweep's own levels:
// those it may open for a moment, and the terminal.
constexpr std::size_t FDS_AHEAD_MAX = 256;
constexpr std::size_t FDS_RESERVE = 24;
constexpr unsigned THREADS_DEFAULT_MAX = 16;

using Key = std::vector<std::uint32_t>;

// The room's lock: every hold of it is short, and a sleep and a wake-up
// cost more than the work between them, so it spins a while before it
// sleeps.
class RoomLock
{
  public:
    RoomLock()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    RoomLock(const RoomLock &) = delete;
    RoomLock &operator=(const RoomLock &) = delete;
    void lock()
    {
        pthread_mutex_lock(&mutex_);
    }
    void unlock()
    {
        pthread_mutex_unlock(&mutex_);
    }
    pthread_mutex_t *native()
    {
        return &mutex_;
    }

  private:
    pthread_mutex_t mutex_;
};

using Hold = std::unique_lock<RoomLock>;

// Something to wait for under the room's lock.
class RoomSignal
{
  public:
    RoomSignal()
    {
        pthread_cond_init(&cond_, nullptr);
    }
    RoomSignal(const RoomSignal &) = delete;
    RoomSignal &operator=(const RoomSignal &) = delete;
    void wait(Hold &hold)
    {
        pthread_cond_wait(&cond_, hold.mutex()->native());
    }
    void notify_one()
    {
        pthread_cond_signal(&cond_);
    }

  private:
    pthread_cond_t cond_;
};

// How long a thread that finds nothing to do looks again before it sleeps:
// work nearly always comes within that, and a sleep costs more.
constexpr auto SPIN_TIME = std::chrono::microseconds(10);
constexpr unsigned SPINNING_WORKERS_MAX = 2;

// Waits without the lock until the counter moves or the time is up; true
// when it moved.
bool spin_for_change(const std::atomic<std::uint64_t> &counter, std::uint64_t seen)
{
    auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (unsigned i = 0;; ++i) {
        if (counter.load(std::memory_order_acquire) != seen)
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= until)
            return false;
    }
}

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

    // The open. A node a worker planned in a batch waits (queued) until the
    // worker comes to it; the sweep may take it before.
    bool queued = false;
    bool opening = false;
    bool opened = false;
    SharedDescriptor fd;
    struct stat st = {};
    int open_error = 0;

    // The read, by the worker that opened it, as part of the same work.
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
    // Each chunk's state: changed under the lock, and read without it by the
    // sweep, which then finds a chunk's outcomes written when it is done.
    std::unique_ptr<std::atomic<ChunkState>[]> chunks;
    std::size_t chunk_count = 0;
    unsigned chunks_running = 0;
    std::size_t chunks_reached = 0; // the sweep has asked for files of the chunks before this one
    std::size_t files_ahead = 0;    // in chunks workers began that the sweep has not reached
    std::size_t next_dir = 0;       // the next subdirectory to plan
    std::vector<std::unique_ptr<AheadNode>> children; // planned, by place; null once gone
    // Under "/r", for each subdirectory a worker removed ahead, once it had
    // emptied it: its errno + 1 (0: not tried). Written by that worker before
    // it publishes the subdirectory, so read by the sweep after it entered it.
    std::vector<int> removed;
    // Removals of its subdirectories the workers began and ended: a resume
    // of the directory tells from them whether a change of its time may be
    // the work ahead's.
    std::atomic<std::uint64_t> removals_begun{0};
    std::atomic<std::uint64_t> removals_ended{0};
    std::atomic<bool> removing{false}; // a worker removes one of them now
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
    RoomLock lock;
    // Workers wait for work, the sweep for work under way: each is woken
    // only for what it waits for, and only when it sleeps. Before they sleep
    // they watch the counters, which move with every change of either kind.
    RoomSignal work_ready;
    RoomSignal work_done;
    unsigned idle_workers = 0;
    unsigned spinning_workers = 0;
    // Workers sleep with work queued that a cap holds back: the sweep wakes
    // them once it has taken enough that they may go on for a while.
    bool capped = false;
    bool sweep_waiting = false;
    std::atomic<std::uint64_t> ready_count{0};
    std::atomic<std::uint64_t> done_count{0};
    bool running = false;
    bool delete_ahead = false;
    std::string pattern;
    bool every_name = false;
    USHORT mask = 0;
    bool sizes = false;
    bool remove_ahead = false;
    unsigned bound = 1;
    std::size_t fd_budget = 0;
    dev_t start_device = 0;
    std::set<Task> tasks;
    std::size_t nodes_ahead = 0;
    std::size_t fds_ahead = 0;
    std::size_t entries_ahead = 0;
    // Read without the lock by a worker that may delete a small
    // directory's files at once; changed under it.
    std::atomic<std::size_t> files_ahead{0};
    std::unique_ptr<AheadNode> start;
    std::vector<std::unique_ptr<AheadNode>> graveyard;
};

Room room;

// Under the lock: wakes up to n idle workers, for work just queued or
// just allowed.
void wake_workers(std::size_t n)
{
    room.ready_count.fetch_add(1, std::memory_order_release);
    for (std::size_t i = 0; i < n && i < room.idle_workers; ++i)
        room.work_ready.notify_one();
}

// Under the lock: wakes the sweep when it waits for work under way.
void wake_sweep()
{
    room.done_count.fetch_add(1, std::memory_order_release);
    if (room.sweep_waiting)
        room.work_done.notify_one();
}

// Under the lock: the sweep waits until ready() holds.
template <typename Ready> void sweep_wait(Hold &hold, Ready ready)
{
    while (!ready()) {
        std::uint64_t seen = room.done_count.load(std::memory_order_acquire);
        hold.unlock();
        bool moved = spin_for_change(room.done_count, seen);
        hold.lock();
        if (moved || ready())
            continue;
        room.sweep_waiting = true;
        room.work_done.wait(hold);
        room.sweep_waiting = false;
    }
}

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

// Under the lock: queues the work a node's plan calls for: its chunks not
// done yet, and the planning of its first subdirectory.
void queue_plan(AheadNode &node)
{
    if (room.remove_ahead)
        node.removed.assign(entry_count(node.plan.dir_at), 0);
    std::size_t queued = 0;
    for (std::size_t c = 0; c < node.chunk_count; ++c)
        if (node.chunks[c].load(std::memory_order_relaxed) == ChunkState::waiting) {
            room.tasks.insert({chunk_key(node, c), &node, true, c});
            ++queued;
        }
    if (entry_count(node.plan.dir_at) > 0) {
        room.tasks.insert({child_key(node, 0), &node, false, 0});
        ++queued;
    }
    wake_workers(queued);
}

// Under the lock: gives a node the sweep read itself its plan, and queues
// the work it calls for.
void install_plan(AheadNode &node, Plan plan)
{
    node.plan = std::move(plan);
    node.planned = true;
    std::size_t files = entry_count(node.plan.file_at);
    node.files.assign(files, AheadFile{});
    node.chunk_count = (files + CHUNK_FILES - 1) / CHUNK_FILES;
    node.chunks = std::make_unique<std::atomic<ChunkState>[]>(node.chunk_count);
    for (std::size_t c = 0; c < node.chunk_count; ++c)
        node.chunks[c].store(ChunkState::waiting, std::memory_order_relaxed);
    queue_plan(node);
}

// The number of files in a chunk of a node.
std::size_t chunk_files(const AheadNode &node, std::size_t chunk)
{
    return std::min((chunk + 1) * CHUNK_FILES, node.files.size()) - chunk * CHUNK_FILES;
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
// Nodes this thread let go of under the lock, freed once it has let the lock
// go: freeing one closes its descriptor and gives back its listing, which
// no other thread need wait for.
thread_local std::vector<std::unique_ptr<AheadNode>> released;

// Frees what this thread let go of. Called without the lock.
void free_released()
{
    released.clear();
}

void bury(std::unique_ptr<AheadNode> node)
{
    if (node == nullptr)
        return;
    if (node->busy > 0)
        room.graveyard.push_back(std::move(node));
    else
        released.push_back(std::move(node));
}

// Under the lock: a worker or the sweep is done with a node.
void done_with(AheadNode &node)
{
    --node.busy;
    if (!node.cancelled || node.busy > 0)
        return;
    auto grave = std::find_if(room.graveyard.begin(), room.graveyard.end(),
                              [&](const std::unique_ptr<AheadNode> &n) { return n.get() == &node; });
    if (grave != room.graveyard.end()) {
        released.push_back(std::move(*grave));
        room.graveyard.erase(grave);
    }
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
        for (std::size_t c = 0; c < node.chunk_count; ++c)
            if (node.chunks[c].load(std::memory_order_relaxed) == ChunkState::waiting)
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
    room.files_ahead.fetch_sub(node.files_ahead, std::memory_order_relaxed);
    node.files_ahead = 0;
    node.queued = false;
    node.cancelled = true;
}

// Under the lock: makes the parent's next subdirectory a node; the caller
// queues the planning of the one after it, where there is one.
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
    parent.children.resize(place + 1);
    parent.children[place] = std::move(node);
    return parent.children[place].get();
}

// Under the lock: queues the planning of the parent's next subdirectory,
// where there is one.
void queue_next_plan(AheadNode &parent)
{
    if (parent.next_dir < entry_count(parent.plan.dir_at)) {
        room.tasks.insert({child_key(parent, parent.next_dir), &parent, false, parent.next_dir});
        wake_workers(1);
    }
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

// Under the lock, after the sweep took something: wakes the workers a cap
// held back, once everything is down to three quarters of its cap, so that
// they wake for a batch of work rather than for every single thing taken.
void wake_capped()
{
    if (!room.capped)
        return;
    if (room.nodes_ahead * 4 > NODES_AHEAD_MAX * 3 || room.fds_ahead * 4 > room.fd_budget * 3 ||
        room.entries_ahead * 4 > ENTRIES_AHEAD_MAX * 3 ||
        room.files_ahead.load(std::memory_order_relaxed) * 4 > FILES_AHEAD_MAX * 3)
        return;
    room.capped = false;
    wake_workers(room.idle_workers);
}

// Under the lock: the first task that may start now.
std::set<Task>::iterator pick()
{
    for (auto it = room.tasks.begin(); it != room.tasks.end(); ++it) {
        bool may = it->chunk ? it->node->chunks_running < WORKERS_PER_DIRECTORY &&
                                   room.files_ahead.load(std::memory_order_relaxed) < FILES_AHEAD_MAX
                             : caps_allow();
        if (may)
            return it;
    }
    return room.tasks.end();
}

// Whether a node's directory held nothing but the files its chunk deleted:
// no subdirectory, nothing the pattern kept, nothing its listing left out,
// every deletion done.
bool emptied(const AheadNode &node)
{
    if (node.unlisted != 0 || entry_count(node.plan.dir_at) != 0)
        return false;
    for (const AheadFile &file : node.files)
        if (file.examine_error != 0 || file.became_directory || file.delete_error != 0)
            return false;
    ListingCursor c;
    std::size_t dots = (node.listing.find(".", 1, &c) ? 1 : 0) + (node.listing.find("..", 2, &c) ? 1 : 0);
    return node.listing.live() == node.files.size() + dots;
}

// Under "/r", removes a directory the worker emptied, relative to its parent,
// as the sweep will ask once it has been through it; the outcome waits in
// the parent for that. Without the lock, before the node is published.
void remove_if_emptied(AheadNode &node, const SharedDescriptor &parent_fd)
{
    AheadNode &parent = *node.parent;
    if (!room.remove_ahead || node.place >= parent.removed.size() || !emptied(node))
        return;
    // Every removal in a directory takes that directory's lock: one worker
    // at a time removes there, and the sweep removes what they pass.
    if (parent.removing.exchange(true, std::memory_order_acquire))
        return;
    parent.removals_begun.fetch_add(1, std::memory_order_acq_rel);
    int failure = unlinkat(parent_fd.get(), node.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    parent.removals_ended.fetch_add(1, std::memory_order_acq_rel);
    parent.removing.store(false, std::memory_order_release);
    parent.removed[node.place] = failure + 1;
}

// Opens, reads and plans a node for its worker, without the lock, and
// deletes its files at once when they make one chunk: a directory of few
// files is then done in one piece, with one hold of the lock at the end.
// True when that chunk was deleted.
bool prepare(AheadNode &node, const SharedDescriptor &parent_fd)
{
    open_node(node, parent_fd);
    // A directory on another file system than the start's is not entered
    // under -x: there is nothing to read.
    if (!node.fd.valid() || (platform_options.one_file_system && node.st.st_dev != room.start_device))
        return false;
    node.read_error = read_directory(node.fd.get(), &node.listing, &node.unlisted, &node.notes);
    node.read = true;
    if (node.read_error != 0)
        return false;
    plan_listing(node.listing, node.depth, node.text_length, &node.plan);
    std::size_t files = entry_count(node.plan.file_at);
    node.files.assign(files, AheadFile{});
    node.chunk_count = (files + CHUNK_FILES - 1) / CHUNK_FILES;
    node.chunks = std::make_unique<std::atomic<ChunkState>[]>(node.chunk_count);
    for (std::size_t c = 0; c < node.chunk_count; ++c)
        node.chunks[c].store(ChunkState::waiting, std::memory_order_relaxed);
    if (node.chunk_count != 1 || room.files_ahead.load(std::memory_order_relaxed) >= FILES_AHEAD_MAX)
        return false;
    run_chunk(node, node.fd.get(), 0);
    node.chunks[0].store(ChunkState::done, std::memory_order_relaxed);
    remove_if_emptied(node, parent_fd);
    return true;
}

// Under the lock: makes what a worker prepared of a node known, and queues
// the work it still calls for.
void publish(AheadNode &node, bool inline_chunk)
{
    node.opening = false;
    node.opened = true;
    wake_sweep();
    if (node.cancelled) {
        node.fd.reset();
        return;
    }
    if (node.fd.valid() && !node.taken)
        ++room.fds_ahead;
    if (!node.read)
        return;
    node.held = node.listing.live();
    room.entries_ahead += node.held;
    if (node.read_error != 0)
        return;
    node.planned = true;
    if (inline_chunk) {
        node.files_ahead = node.files.size();
        room.files_ahead.fetch_add(node.files.size(), std::memory_order_relaxed);
    }
    queue_plan(node);
}

// A worker: plans, opens and reads directories, and deletes chunks of files,
// in the order of the keys, for as long as the process lives.
void work()
{
    Hold hold(room.lock);
    for (;;) {
        auto it = pick();
        if (it == room.tasks.end()) {
            // A few look again a while before they sleep; more would take
            // the processors the sweep and the busy workers need.
            std::uint64_t seen = room.ready_count.load(std::memory_order_acquire);
            if (room.spinning_workers < SPINNING_WORKERS_MAX) {
                ++room.spinning_workers;
                hold.unlock();
                free_released();
                bool moved = spin_for_change(room.ready_count, seen);
                hold.lock();
                --room.spinning_workers;
                if (moved)
                    continue;
            }
            if (room.ready_count.load(std::memory_order_relaxed) != seen)
                continue;
            if (!released.empty()) {
                hold.unlock();
                free_released();
                hold.lock();
                continue;
            }
            if (!room.tasks.empty())
                room.capped = true;
            ++room.idle_workers;
            room.work_ready.wait(hold);
            --room.idle_workers;
            continue;
        }
        Task task = *it;
        room.tasks.erase(it);
        AheadNode &on = *task.node;
        if (task.chunk) {
            on.chunks[task.index].store(ChunkState::running, std::memory_order_relaxed);
            ++on.chunks_running;
            ++on.busy;
            std::size_t files = chunk_files(on, task.index);
            on.files_ahead += files;
            room.files_ahead.fetch_add(files, std::memory_order_relaxed);
            SharedDescriptor fd = on.fd;
            hold.unlock();
            free_released();
            run_chunk(on, fd.get(), task.index);
            hold.lock();
            on.chunks[task.index].store(ChunkState::done, std::memory_order_release);
            --on.chunks_running;
            done_with(on);
            wake_sweep();
            continue;
        }
        // Plans the next few subdirectories and takes them all, then lets
        // another worker plan the ones after them.
        AheadNode *batch[PLAN_BATCH];
        std::size_t taken = 0;
        do {
            batch[taken] = plan_next(on);
            batch[taken]->queued = true;
            ++batch[taken]->busy;
            ++taken;
        } while (taken < PLAN_BATCH && on.next_dir < entry_count(on.plan.dir_at) && caps_allow());
        queue_next_plan(on);
        SharedDescriptor parent_fd = on.fd;
        for (std::size_t i = 0; i < taken; ++i) {
            AheadNode &node = *batch[i];
            if (!node.queued) { // the sweep took it, or it went
                done_with(node);
                continue;
            }
            node.queued = false;
            node.opening = true;
            hold.unlock();
            free_released();
            // Until it is marked opened the node is this worker's alone: the
            // sweep waits for that mark before it looks at the node.
            bool inline_chunk = prepare(node, parent_fd);
            hold.lock();
            publish(node, inline_chunk);
            done_with(node);
        }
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
    room.start_device = start.dev;
    room.delete_ahead = !platform_options.dry_run && !mounts_below(level_host_path(start));
    room.remove_ahead = room.delete_ahead && platform_options.remove_dirs;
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
    Hold hold(room.lock);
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
            cancel(*skipped);
            bury(std::move(from->children[skipped->place]));
        }
        node = plan_next(*from);
        queue_next_plan(*from);
        open_here = true;
    } else if (node->queued) {
        // A worker took it with others and has not come to it yet: the
        // sweep opens it itself rather than wait, and the worker passes it.
        node->queued = false;
        open_here = true;
    }
    sweep_wait(hold, [&] { return !node->opening; });
    node->taken = true;
    --room.nodes_ahead;
    if (node->fd.valid())
        --room.fds_ahead;
    wake_capped();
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
    Hold hold(room.lock);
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
    wake_capped();
    return true;
}

void ahead_listed(Level &level)
{
    AheadNode *node = level.ahead;
    if (node == nullptr)
        return;
    Plan plan;
    plan_listing(level.listing, node->depth, node->text_length, &plan);
    Hold hold(room.lock);
    if (node->planned)
        return;
    install_plan(*node, std::move(plan));
}

bool ahead_file(Level &level, std::size_t index, const char *name, std::size_t length, AheadFile *out)
{
    AheadNode *node = level.ahead;
    // The plan was made before the sweep took the node's listing, under the
    // lock, so the sweep sees it; only the chunks change meanwhile.
    if (node == nullptr || !room.delete_ahead || !node->planned || index >= node->files.size() ||
        !same_name(node->plan.file_names, node->plan.file_at, index, name, length))
        return false;
    std::size_t chunk = index / CHUNK_FILES;
    if (chunk < node->chunks_reached &&
        node->chunks[chunk].load(std::memory_order_acquire) == ChunkState::done) {
        *out = node->files[index];
        return true;
    }
    Hold hold(room.lock);
    // This chunk and those before it are reached now: what workers did of
    // them no longer counts as ahead.
    for (; node->chunks_reached <= chunk; ++node->chunks_reached)
        if (node->chunks[node->chunks_reached].load(std::memory_order_relaxed) != ChunkState::waiting) {
            std::size_t files = chunk_files(*node, node->chunks_reached);
            node->files_ahead -= files;
            room.files_ahead.fetch_sub(files, std::memory_order_relaxed);
            wake_capped();
        }
    sweep_wait(hold,
               [&] { return node->chunks[chunk].load(std::memory_order_relaxed) != ChunkState::running; });
    if (node->chunks[chunk].load(std::memory_order_relaxed) == ChunkState::waiting) {
        // No worker has begun it: the sweep does it itself, now.
        room.tasks.erase({chunk_key(*node, chunk), node, true, chunk});
        node->chunks[chunk].store(ChunkState::running, std::memory_order_relaxed);
        ++node->busy;
        SharedDescriptor fd = node->fd.valid() ? node->fd : level.fd;
        hold.unlock();
        run_chunk(*node, fd.get(), chunk);
        hold.lock();
        node->chunks[chunk].store(ChunkState::done, std::memory_order_relaxed);
        done_with(*node);
    }
    *out = node->files[index];
    return true;
}

void ahead_close(AheadNode *node)
{
    if (node == nullptr)
        return;
    {
        Hold hold(room.lock);
        cancel(*node);
        if (node->parent == nullptr) {
            bury(std::move(room.start));
        } else if (node->place < node->parent->children.size()) {
            bury(std::move(node->parent->children[node->place]));
        }
        wake_capped();
    }
    free_released();
}

bool ahead_removed(const Level &parent, const char *name, std::size_t length, int *failure)
{
    const AheadNode *node = parent.ahead;
    if (node == nullptr || !room.remove_ahead || !node->planned)
        return false;
    std::size_t place = 0;
    if (!find_place(*node, name, length, &place) || place >= node->removed.size() || node->removed[place] == 0)
        return false;
    *failure = node->removed[place] - 1;
    return true;
}

std::uint64_t ahead_removals_ended(const Level &level)
{
    return level.ahead != nullptr ? level.ahead->removals_ended.load(std::memory_order_acquire) : 0;
}

bool ahead_changed_it(Level &level, std::uint64_t ended_before)
{
    AheadNode *node = level.ahead;
    if (node == nullptr)
        return false;
    // Any removal whose change of the time this look or the last one may
    // have seen has ended since the last, or had begun by now and not yet
    // ended, now or then.
    std::uint64_t begun = node->removals_begun.load(std::memory_order_acquire);
    bool ours = ended_before != level.ahead_removals_seen || begun != ended_before || !level.ahead_settled;
    level.ahead_removals_seen = begun;
    level.ahead_settled = begun == ended_before;
    return ours;
}
