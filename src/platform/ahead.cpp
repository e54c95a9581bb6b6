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
// because the sweep will not enter it; one a worker is still busy with is
// buried, and freed when that worker is done.
//
// Threads. A worker starts when work waits that no other will take (see
// wake_workers), and lives until the process ends, or until the work ahead
// stops because it cannot get memory.
//
// One lock guards the tree, the queue and the counts. Workers let it go for
// every system call; the sweep waits on it only for work already under way.
// The removals ahead in one directory, and a resume's look at it, hold a
// mutex of that directory's node (see AheadLook).
#include "platform/ahead.h"
#include "platform/host.h"

#include "platform/dirents.h"
#include "platform/failures.h"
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
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Files of one directory given to one worker at a time, and the most
// workers on one directory at once: every deletion in a directory takes its
// lock, so more than a few only wait for each other.
constexpr std::size_t CHUNK_FILES = 256;
constexpr unsigned WORKERS_PER_DIRECTORY = 4;
// Subdirectories a worker plans and takes at once, one after the other,
// where the last one read was small: a small directory is less work than
// handing the next one to another thread.
constexpr std::size_t PLAN_BATCH = 8;
// What may be planned ahead of the sweep at once: directories planned and
// not yet entered, and the entries their listings hold.
constexpr std::size_t NODES_AHEAD_MAX = 256;
constexpr std::size_t ENTRIES_AHEAD_MAX = 1 << 15;
// Files in chunks that workers began ahead of the sweep and that it has not
// reached yet, at most: what a run that ends early (a signal) may have
// deleted beyond its last line. Every chunk is counted before its first
// file goes, so the count never passes the cap.
constexpr std::size_t FILES_AHEAD_MAX = 8192;
// Descriptors ahead at most, and kept free besides the sweep's own levels:
// those it may open for a moment, and the terminal.
constexpr std::size_t FDS_AHEAD_MAX = 256;
constexpr std::size_t FDS_RESERVE = 24;
// Descriptors beyond the start's that the sweep's own path is expected to
// take as it goes down: deeper than that, the table grows as it needs.
constexpr std::size_t DESCRIPTORS_DEEPER = 32;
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
    void notify_all()
    {
        pthread_cond_broadcast(&cond_);
    }

  private:
    pthread_cond_t cond_;
};

// How long a thread that finds nothing to do looks again before it sleeps:
// work nearly always comes within that, and a sleep costs more.
constexpr auto SPIN_TIME = std::chrono::microseconds(10);
constexpr unsigned SPINNING_WORKERS_MAX = 1;

void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits without the lock until the value moves from seen or the time is
// up; true when it moved.
template <typename T> bool spin_for_change(const std::atomic<T> &value, T seen)
{
    auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (unsigned i = 0;; ++i) {
        if (value.load(std::memory_order_acquire) != seen)
            return true;
        pause_a_moment();
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= until)
            return false;
    }
}

// Waits until the value moves from seen: a while looking, then asleep
// until whoever moves it wakes the waiters (atomic notify).
template <typename T> void wait_for_change(const std::atomic<T> &value, T seen)
{
    if (spin_for_change(value, seen))
        return;
    value.wait(seen, std::memory_order_acquire);
}

// A chunk of a directory's files: waiting, deleted by a worker (running,
// then done_ahead), or taken by the sweep when it got there first (own): the
// sweep then deletes each file as it asks for it, so that nothing it took
// goes before its line.
enum class ChunkState : unsigned char { waiting, running, done_ahead, own };

// Whether no worker will touch the chunk any more.
bool chunk_done(ChunkState state)
{
    return state == ChunkState::own || state == ChunkState::done_ahead;
}

// Where a directory the work ahead planned stands. A worker plans several
// at once (queued), then opens, reads and plans each of them alone
// (opening) and makes it known (ready); the sweep takes one (taken) when it
// enters it, before a worker came to it (the sweep then opens it itself) or
// once it is ready. Only the sweep takes, and only a worker publishes.
enum class NodeState : unsigned char { queued, opening, ready, taken };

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
    std::atomic<NodeState> state{NodeState::queued};
    bool cancelled = false;        // under the lock
    bool buried = false;           // under the lock: cancelled, and freed by the last worker at it
    std::atomic<unsigned> busy{0}; // workers that may still touch it

    // What opening and reading it gave, written by whoever opens it before
    // the state says so.
    SharedDescriptor fd;
    struct stat st = {};
    int open_error = 0;
    bool fd_counted = false; // counted against the cap on descriptors ahead
    bool fd_let_go = false;  // counted there as let go by the sweep, until it is freed
    bool read = false;       // read ahead, and not taken yet
    KeptListing listing;
    std::size_t unlisted = 0;
    std::vector<ReadNote> notes;
    int read_error = 0;
    std::size_t held = 0; // its entries, counted against the cap while it holds them

    // What its listing planned, written once before anyone else looks.
    Plan plan;
    bool planned = false;
    std::vector<AheadFile> files;
    // Each chunk's state: a worker or the sweep takes a waiting chunk, and
    // whoever waits for one that runs finds its outcomes written once it is
    // done.
    std::unique_ptr<std::atomic<ChunkState>[]> chunks;
    std::size_t chunk_count = 0;
    std::atomic<unsigned> chunks_running{0};
    std::size_t chunks_reached = 0;          // the sweep's: it asked for files of the chunks before this one
    std::size_t own_next = 0;                // the sweep's: its own chunks' files before this one are done
    std::atomic<std::size_t> files_ahead{0}; // in chunks workers began that the sweep has not reached

    // Its subdirectories, planned in order (under the lock) and owned here;
    // null where none is planned yet or it is gone.
    std::unique_ptr<std::atomic<AheadNode *>[]> children;
    std::size_t next_dir = 0;      // the next to plan, under the lock
    std::size_t next_dir_hint = 0; // the sweep's: the place it looks first for the next one it enters
    // Whether the last of its subdirectories read ahead held at most a
    // chunk: only then are its next ones planned in batches, since a worker
    // holds the listings of its batch before the cap on entries counts them.
    std::atomic<bool> small_children{false};
    // Under "/r", for each subdirectory a worker removed ahead, once it had
    // emptied it: its errno + 1 (0: not tried). Written by that worker,
    // under changes, before it publishes the subdirectory, so read by the
    // sweep after it entered it, or under changes.
    std::unique_ptr<int[]> removed;
    // The removals ahead in its directory, one at a time, and a resume's look
    // at the directory hold this. Each removal takes the directory's time
    // before it and after it: the time the last look or removal left it
    // with, and whether a removal found it changed since by somebody else.
    std::mutex changes;
    struct timespec time_left = {};
    bool changed_by_others = false;
    AheadNode *next_free = nullptr; // handed over to be freed

    ~AheadNode();
};

namespace
{

enum class TaskKind : unsigned char {
    chunk, // delete a chunk of the node's files
    plan,  // plan the node's next subdirectories
    batch, // open and read subdirectories of the node that are planned already
};

// A task's key is its node's key and a tail of its own: a chunk's 0 and
// number, a subdirectory's place + 1 (so that a plan or a batch stands where
// the first directory it opens does). The key is read through the node, so
// that making, finding and erasing a task takes no memory but the queue's
// own entry.
struct Task {
    AheadNode *node;
    TaskKind kind;
    std::size_t index;     // the chunk, or the first subdirectory's place
    std::size_t count = 0; // of a batch

    std::size_t key_length() const;
    std::uint32_t key_at(std::size_t i) const;
    bool operator<(const Task &other) const;
};

struct Room {
    RoomLock lock;
    // Workers wait for work: each is woken only when it sleeps, and before
    // they sleep they watch ready_count, which moves with every task queued.
    RoomSignal work_ready;
    unsigned idle_workers = 0;
    unsigned spinning_workers = 0;
    unsigned workers_started = 0;
    unsigned workers_wanted = 0; // the threads of the run less the sweep's
    unsigned processors = 1;     // the process may run on
    // Whether the last piece of work a worker timed took the system long
    // for each directory or file (see SLOW_ITEM).
    std::atomic<bool> items_slow{false};
    std::atomic<std::uint64_t> ready_count{0};
    // Workers sleep with work queued that a cap holds back: the sweep wakes
    // them once it has taken enough that they may go on for a while.
    std::atomic<bool> capped{false};
    bool running = false;
    bool delete_ahead = false;
    bool remove_ahead = false;
    std::string pattern;
    bool every_name = false;
    USHORT mask = 0;
    bool sizes = false;
    unsigned bound = 1;
    std::size_t fd_budget = 0;
    std::set<Task> tasks;
    std::atomic<std::size_t> nodes_ahead{0};
    std::atomic<std::size_t> fds_ahead{0};
    std::atomic<std::size_t> fds_let_go{0}; // of nodes the sweep let go of, not freed yet
    std::atomic<std::size_t> entries_ahead{0};
    std::atomic<std::size_t> files_ahead{0};
    AheadNode *start = nullptr;
    // The work ahead could not get memory (std::bad_alloc): from then on
    // nothing more is begun, and the sweep finishes alone. Set by any
    // thread; the queue is emptied once (drained, under the lock), and the
    // sweep says it once (said, its own).
    std::atomic<bool> out_of_memory{false};
    bool drained = false;
    bool said = false;
};

Room room;

// Any thread, where the work ahead could not get memory (std::bad_alloc).
void stop_for_memory()
{
    room.out_of_memory.store(true, std::memory_order_release);
}

// Whether the work ahead stopped: nothing more is begun.
bool stopped()
{
    return room.out_of_memory.load(std::memory_order_acquire);
}

bool start_worker();

// Beyond the processors the process may run on, more workers help only where
// the system keeps them waiting (a network file system, a disk that discards
// what is deleted) rather than busy, and there they are the point: each
// costs the others the lock they share. A worker past the processors is
// started only while the work takes at least this long for each directory
// or file.
constexpr auto SLOW_ITEM = std::chrono::microseconds(50);

// A worker tells how long a piece of work of this many directories or files
// took it, from its start.
void note_time_taken(std::chrono::steady_clock::time_point began, std::size_t items)
{
    auto taken = std::chrono::steady_clock::now() - began;
    room.items_slow.store(taken >= SLOW_ITEM * static_cast<long>(items), std::memory_order_relaxed);
}

// Under the lock: whether one more worker may start.
bool may_start_worker()
{
    return room.workers_started < room.workers_wanted &&
           (room.workers_started < room.processors || room.items_slow.load(std::memory_order_relaxed));
}

// Under the lock: wakes up to n idle workers, for n pieces of work just
// queued or just allowed, and starts new ones, as far as the run may have
// them, for those that neither a sleeping worker nor one that looks for work
// will take. A worker is started only for work that waits for it, so that
// threads the work never needs cost nothing.
void wake_workers(std::size_t n)
{
    room.ready_count.fetch_add(1, std::memory_order_release);
    std::size_t woken = std::min<std::size_t>(n, room.idle_workers);
    for (std::size_t i = 0; i < woken; ++i)
        room.work_ready.notify_one();
    for (std::size_t left = n - woken; left > room.spinning_workers && may_start_worker(); --left) {
        if (!start_worker()) {
            room.workers_wanted = room.workers_started; // the run goes on with those it has
            break;
        }
        ++room.workers_started;
    }
}

Key child_key(const AheadNode &parent, std::size_t place)
{
    Key key = parent.key;
    key.push_back(static_cast<std::uint32_t>(place + 1));
    return key;
}

std::size_t Task::key_length() const
{
    return node->key.size() + (kind == TaskKind::chunk ? 2 : 1);
}

std::uint32_t Task::key_at(std::size_t i) const
{
    const Key &base = node->key;
    if (i < base.size())
        return base[i];
    if (kind != TaskKind::chunk)
        return static_cast<std::uint32_t>(index + 1);
    return i == base.size() ? 0 : static_cast<std::uint32_t>(index);
}

// Keys compare element by element, a key before the longer ones it begins.
bool Task::operator<(const Task &other) const
{
    std::size_t n = key_length(), m = other.key_length();
    for (std::size_t i = 0; i < n && i < m; ++i) {
        std::uint32_t a = key_at(i), b = other.key_at(i);
        if (a != b)
            return a < b;
    }
    return n < m;
}

// Whether the task's key begins with this one: it is work on that node or
// below it.
bool task_below(const Task &task, const Key &key)
{
    if (task.key_length() < key.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (task.key_at(i) != key[i])
            return false;
    return true;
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

// Gives a node its plan, before anyone else looks at it: the files in
// chunks, room for its subdirectories. All of it or, where memory runs out
// (std::bad_alloc), nothing.
void give_plan(AheadNode &node, Plan plan)
{
    std::size_t files = entry_count(plan.file_at);
    std::vector<AheadFile> outcomes(files);
    std::size_t chunk_count = (files + CHUNK_FILES - 1) / CHUNK_FILES;
    auto chunks = std::make_unique<std::atomic<ChunkState>[]>(chunk_count);
    for (std::size_t c = 0; c < chunk_count; ++c)
        chunks[c].store(ChunkState::waiting, std::memory_order_relaxed);
    std::size_t dirs = entry_count(plan.dir_at);
    auto children = std::make_unique<std::atomic<AheadNode *>[]>(dirs);
    std::unique_ptr<int[]> removed = room.remove_ahead ? std::make_unique<int[]>(dirs) : nullptr;
    node.plan = std::move(plan);
    node.files = std::move(outcomes);
    node.chunk_count = chunk_count;
    node.chunks = std::move(chunks);
    node.children = std::move(children);
    node.removed = std::move(removed);
    node.planned = true;
}

// Under the lock: queues the work a node's plan calls for: its chunks not
// done yet, and the planning of its first subdirectories. Nothing once the
// work ahead stopped; where memory runs out, what is not queued is left to
// the sweep (see stop_for_memory).
void queue_plan(AheadNode &node)
{
    if (stopped())
        return;
    std::size_t chunks = 0;
    for (std::size_t c = 0; c < node.chunk_count; ++c)
        if (node.chunks[c].load(std::memory_order_relaxed) == ChunkState::waiting) {
            room.tasks.insert({&node, TaskKind::chunk, c});
            ++chunks;
        }
    bool plan = entry_count(node.plan.dir_at) > 0;
    if (plan)
        room.tasks.insert({&node, TaskKind::plan, 0});
    // No more workers than may delete in one directory at once.
    wake_workers(std::min<std::size_t>(chunks, WORKERS_PER_DIRECTORY) + (plan ? 1 : 0));
}

// The number of files in a chunk of a node.
std::size_t chunk_files(const AheadNode &node, std::size_t chunk)
{
    return std::min((chunk + 1) * CHUNK_FILES, node.files.size()) - chunk * CHUNK_FILES;
}

// Counts files against the cap on files deleted ahead, before any of them
// goes: false, with nothing counted, when they would pass it.
bool reserve_files(std::size_t files)
{
    std::size_t now = room.files_ahead.load(std::memory_order_relaxed);
    do {
        if (now + files > FILES_AHEAD_MAX)
            return false;
    } while (!room.files_ahead.compare_exchange_weak(now, now + files, std::memory_order_relaxed));
    return true;
}

// Deletes one planned file of a node, as the sweep's search and DosDelete
// would: the size first where sizes are wanted, then the entry.
void delete_planned(AheadNode &node, int fd, std::size_t i)
{
    AheadFile &file = node.files[i];
    char name[NAME_MAX_LEN + 1];
    std::size_t length = node.plan.file_at[i + 1] - node.plan.file_at[i];
    std::memcpy(name, node.plan.file_names.data() + node.plan.file_at[i], length);
    name[length] = '\0';
    if (room.sizes) {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            file.examine_error = errno;
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            file.became_directory = true;
            return;
        }
        file.size = static_cast<std::uint64_t>(st.st_size);
    }
    file.delete_error = unlinkat(fd, name, 0) == 0 ? 0 : errno;
}

// Deletes the files of one chunk of a node, counted ahead already.
void run_chunk(AheadNode &node, int fd, std::size_t chunk)
{
    std::size_t end = std::min((chunk + 1) * CHUNK_FILES, node.files.size());
    for (std::size_t i = chunk * CHUNK_FILES; i < end; ++i)
        delete_planned(node, fd, i);
}

// Nodes this thread let go of, freed once it holds the lock no more:
// freeing one closes its descriptor and gives back its listing, which no
// other thread need wait for. A list linked through the nodes, so that
// letting a node go takes no memory.
thread_local AheadNode *released = nullptr;

void release(AheadNode *node)
{
    node->next_free = released;
    released = node;
}

// This thread's list of nodes let go of, taken whole.
AheadNode *take_released()
{
    return std::exchange(released, nullptr);
}

// Frees what this thread let go of. Called without the lock.
void free_released()
{
    for (AheadNode *node = take_released(); node != nullptr;) {
        AheadNode *next = node->next_free;
        bool let_go = node->fd_let_go;
        delete node;
        if (let_go)
            room.fds_let_go.fetch_sub(1, std::memory_order_relaxed);
        node = next;
    }
}

// What the sweep let go of, for a worker to free: freeing closes a
// descriptor and gives back memory, which the sweep need not wait for. A
// stack linked through the nodes, pushed by the sweep without the lock.
std::atomic<AheadNode *> to_free{nullptr};
// Nodes on it, and a worker is woken to free them once there are this many.
std::atomic<std::size_t> to_free_count{0};
constexpr std::size_t TO_FREE_WAKE = 32;

// On the sweep's thread: hands a node it let go of to the workers. Its
// descriptor goes with it only while the budget of descriptors ahead has
// room for it until a worker frees it: else the sweep closes it here, so
// that no descriptor waits for a worker that may not come. True when a
// worker is to be woken to free what waits.
bool hand_over(AheadNode *node)
{
    if (node->fd.valid()) {
        if (room.fds_ahead.load(std::memory_order_relaxed) + room.fds_let_go.load(std::memory_order_relaxed) <
            room.fd_budget) {
            node->fd_let_go = true;
            room.fds_let_go.fetch_add(1, std::memory_order_relaxed);
        } else {
            node->fd.reset();
        }
    }
    node->next_free = to_free.load(std::memory_order_relaxed);
    while (!to_free.compare_exchange_weak(node->next_free, node, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    return to_free_count.fetch_add(1, std::memory_order_relaxed) + 1 == TO_FREE_WAKE;
}

// On the sweep's thread, under the lock: hands what it let go of to the
// workers.
void hand_released_over()
{
    bool wake = false;
    for (AheadNode *node = take_released(); node != nullptr;) {
        AheadNode *next = node->next_free;
        wake = hand_over(node) || wake;
        node = next;
    }
    if (wake)
        wake_workers(1);
}

// A worker takes what the sweep handed over, to free it.
void take_handed_over()
{
    to_free_count.store(0, std::memory_order_relaxed);
    for (AheadNode *node = to_free.exchange(nullptr, std::memory_order_acquire); node != nullptr;) {
        AheadNode *next = node->next_free;
        release(node);
        node = next;
    }
}

// Under the lock: a node nobody points to any more is freed, at once when no
// worker may still touch it, else (buried) by the last one that may.
void bury(AheadNode *node)
{
    if (node == nullptr)
        return;
    if (node->busy.load(std::memory_order_acquire) > 0)
        node->buried = true;
    else
        release(node);
}

// Under the lock: a worker, or a batch that goes, is done with a node.
void done_with(AheadNode &node)
{
    if (node.busy.fetch_sub(1, std::memory_order_acq_rel) == 1 && node.buried)
        release(&node);
}

// Under the lock: a task that goes without a worker. A batch lets go of its
// directories, each held for it since it was planned: the sweep opens them
// itself.
void let_batch_go(const Task &task)
{
    if (task.kind != TaskKind::batch)
        return;
    for (std::size_t place = task.index; place < task.index + task.count; ++place)
        if (AheadNode *child = task.node->children[place].load(std::memory_order_relaxed))
            done_with(*child);
}

// Under the lock, once the work ahead stopped: empties the queue, so that no
// worker begins anything more (a chunk queued waits for the sweep to delete
// it), and wakes the workers that sleep, to leave.
void drain_stopped()
{
    if (!stopped() || room.drained)
        return;
    room.drained = true;
    for (auto it = room.tasks.begin(); it != room.tasks.end(); it = room.tasks.erase(it))
        let_batch_go(*it);
    room.work_ready.notify_all();
}

// Under the lock: takes a node's queued work away and gives back what it
// holds of the caps, then does the same below it, and detaches its
// subdirectories to be freed. The node itself is detached by the caller.
void cancel(AheadNode &node)
{
    // Every task of the node and of what lies below it has a key that
    // begins with the node's: they stand together in the queue, from the
    // node's own key on (a batch of the parent's that begins with the node
    // has it). A batch that goes lets go of its directories.
    auto it = node.parent != nullptr ? room.tasks.lower_bound({node.parent, TaskKind::plan, node.place})
                                     : room.tasks.begin();
    while (it != room.tasks.end() && task_below(*it, node.key)) {
        let_batch_go(*it);
        it = room.tasks.erase(it);
    }
    // A node a worker still opens has no subdirectories planned yet, and its
    // plan is that worker's until it publishes, which it cannot do while the
    // lock is held here; the sweep plans the nodes it took on its own thread.
    NodeState state = node.state.load(std::memory_order_acquire);
    bool published = state == NodeState::ready || state == NodeState::taken;
    std::size_t dirs = published && node.planned ? entry_count(node.plan.dir_at) : 0;
    for (std::size_t i = 0; i < dirs; ++i) {
        AheadNode *child = node.children[i].exchange(nullptr, std::memory_order_acq_rel);
        if (child == nullptr)
            continue;
        cancel(*child);
        bury(child);
    }
    if (state != NodeState::taken) {
        room.nodes_ahead.fetch_sub(1, std::memory_order_relaxed);
        if (node.fd_counted)
            room.fds_ahead.fetch_sub(1, std::memory_order_relaxed);
        node.fd_counted = false;
    }
    room.entries_ahead.fetch_sub(node.held, std::memory_order_relaxed);
    node.held = 0;
    room.files_ahead.fetch_sub(node.files_ahead.exchange(0), std::memory_order_relaxed);
    node.cancelled = true;
}

// Under the lock: makes the parent's next subdirectory a node; the caller
// queues the planning of the ones after it, where there are. Where memory
// runs out (std::bad_alloc) nothing is planned.
AheadNode *plan_next(AheadNode &parent)
{
    std::size_t place = parent.next_dir;
    auto node = std::make_unique<AheadNode>();
    node->parent = &parent;
    node->place = place;
    node->name.assign(parent.plan.dir_names, parent.plan.dir_at[place],
                      parent.plan.dir_at[place + 1] - parent.plan.dir_at[place]);
    node->depth = parent.depth + 1;
    node->text_length = parent.text_length + node->name.size() + 1;
    node->key = child_key(parent, place);
    ++parent.next_dir;
    room.nodes_ahead.fetch_add(1, std::memory_order_relaxed);
    parent.children[place].store(node.get(), std::memory_order_release);
    return node.release();
}

// Under the lock: queues the planning of the parent's next subdirectories,
// where there are, unless the work ahead stopped.
void queue_next_plan(AheadNode &parent)
{
    if (!stopped() && parent.next_dir < entry_count(parent.plan.dir_at)) {
        room.tasks.insert({&parent, TaskKind::plan, parent.next_dir});
        wake_workers(1);
    }
}

// Opens a planned directory relative to its parent, without following a
// link.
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
    node.time_left = node.st.st_mtim;
    node.fd = SharedDescriptor(std::move(held));
}

bool caps_allow()
{
    return room.nodes_ahead.load(std::memory_order_relaxed) < NODES_AHEAD_MAX &&
           room.fds_ahead.load(std::memory_order_relaxed) + room.fds_let_go.load(std::memory_order_relaxed) <
               room.fd_budget &&
           room.entries_ahead.load(std::memory_order_relaxed) < ENTRIES_AHEAD_MAX;
}

// After the sweep took something: wakes the workers a cap held back, once
// everything is down to three quarters of its cap, so that they wake for a
// batch of work rather than for every single thing taken. Takes the lock
// only then.
void wake_capped()
{
    if (!room.capped.load(std::memory_order_acquire))
        return;
    if (room.nodes_ahead.load(std::memory_order_relaxed) * 4 > NODES_AHEAD_MAX * 3 ||
        room.fds_ahead.load(std::memory_order_relaxed) * 4 > room.fd_budget * 3 ||
        room.entries_ahead.load(std::memory_order_relaxed) * 4 > ENTRIES_AHEAD_MAX * 3 ||
        room.files_ahead.load(std::memory_order_relaxed) * 4 > FILES_AHEAD_MAX * 3)
        return;
    Hold hold(room.lock);
    // One is enough: it plans a batch for each of the others that sleep,
    // and wakes them itself.
    if (room.capped.exchange(false))
        wake_workers(1);
}

// Under the lock: the first task that may start now. A chunk it picks is
// counted against the cap on files ahead here, before it starts.
std::set<Task>::iterator pick()
{
    for (auto it = room.tasks.begin(); it != room.tasks.end(); ++it) {
        bool may = it->kind == TaskKind::batch ||
                   (it->kind == TaskKind::chunk
                        ? it->node->chunks_running.load(std::memory_order_relaxed) < WORKERS_PER_DIRECTORY &&
                              reserve_files(chunk_files(*it->node, it->index))
                        : caps_allow());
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

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Under "/r", removes a directory the worker emptied, relative to its parent,
// as the sweep will ask once it has been through it; the outcome waits in
// the parent for that. Before the node is published. The parent's time is
// taken before and after, so that a resume of the parent tells this change
// from those of others.
void remove_if_emptied(AheadNode &node, const SharedDescriptor &parent_fd)
{
    AheadNode &parent = *node.parent;
    if (!room.remove_ahead || parent.removed == nullptr || !emptied(node))
        return;
    std::lock_guard<std::mutex> hold(parent.changes);
    struct stat st;
    if (fstat(parent_fd.get(), &st) != 0 || !same_time(st.st_mtim, parent.time_left))
        parent.changed_by_others = true;
    int failure = unlinkat(parent_fd.get(), node.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    if (failure == 0) {
        if (fstat(parent_fd.get(), &st) == 0)
            parent.time_left = st.st_mtim;
        else
            parent.changed_by_others = true;
    }
    parent.removed[node.place] = failure + 1;
}

// Opens, reads and plans a node for its worker, without the lock, and
// deletes its files at once when they make one chunk that the cap leaves
// room for: a directory of few files is then done in one piece, with one
// hold of the lock at the end. Where memory runs out (std::bad_alloc) it
// fails before anything is deleted.
void prepare(AheadNode &node, const SharedDescriptor &parent_fd)
{
    open_node(node, parent_fd);
    // A directory on another file system than the start's is not entered
    // under -x: there is nothing to read.
    if (!node.fd.valid() || device_rule().keeps_out(node.st.st_dev))
        return;
    node.read_error = read_directory(node.fd.get(), &node.listing, &node.unlisted, &node.notes);
    node.read = true;
    if (node.read_error != 0)
        return;
    node.parent->small_children.store(node.listing.live() <= CHUNK_FILES, std::memory_order_relaxed);
    Plan plan;
    plan_listing(node.listing, node.depth, node.text_length, &plan);
    give_plan(node, std::move(plan));
    if (node.chunk_count != 1 || !reserve_files(node.files.size()))
        return;
    node.files_ahead.store(node.files.size(), std::memory_order_relaxed);
    run_chunk(node, node.fd.get(), 0);
    node.chunks[0].store(ChunkState::done_ahead, std::memory_order_relaxed);
    remove_if_emptied(node, parent_fd);
}

// Prepares a node for its worker; false when memory ran out, with the node
// left as nobody had opened it, and the work ahead stopped.
bool try_prepare(AheadNode &node, const SharedDescriptor &parent_fd)
{
    try {
        prepare(node, parent_fd);
        return true;
    } catch (const std::bad_alloc &) {
        node.fd.reset();
        node.open_error = 0;
        node.listing.clear();
        node.read = false;
        node.unlisted = 0;
        node.notes.clear();
        node.read_error = 0;
        stop_for_memory();
        return false;
    }
}

// Under the lock: makes what a worker prepared of a node known, and queues
// the work it still calls for; the sweep may take the node from here on. A
// node cancelled meanwhile gives back what its chunk counted ahead, unless
// the cancel did.
void publish(AheadNode &node)
{
    if (node.cancelled) {
        room.files_ahead.fetch_sub(node.files_ahead.exchange(0), std::memory_order_relaxed);
    } else {
        if (node.fd.valid()) {
            node.fd_counted = true;
            room.fds_ahead.fetch_add(1, std::memory_order_relaxed);
        }
        if (node.read) {
            node.held = node.listing.live();
            room.entries_ahead.fetch_add(node.held, std::memory_order_relaxed);
        }
        if (node.planned) {
            try {
                queue_plan(node);
            } catch (const std::bad_alloc &) {
                stop_for_memory();
            }
        }
    }
    node.state.store(NodeState::ready, std::memory_order_release);
    node.state.notify_all();
}

// Under the lock: a node its worker could not prepare goes back to being
// planned only, and the sweep, which may wait for it, opens it itself.
void unpublish(AheadNode &node)
{
    node.state.store(NodeState::queued, std::memory_order_release);
    node.state.notify_all();
}

// Under the lock: plans the next subdirectories of a node in batches, one
// for this worker (the count of them from *first on) and one for each that
// sleeps (woken for it), then lets another worker plan the ones after them.
// Where memory runs out the work ahead stops, and the directories of the
// batch under way are let go, for the sweep to open.
void plan_batches(AheadNode &on, std::size_t *first, std::size_t *count)
{
    std::size_t dirs = entry_count(on.plan.dir_at);
    std::size_t batches = 1 + room.idle_workers;
    std::size_t batch_size = on.small_children.load(std::memory_order_relaxed) ? PLAN_BATCH : 1;
    *first = on.next_dir;
    *count = 0;
    for (std::size_t b = 0; b < batches && on.next_dir < dirs && (b == 0 || caps_allow()); ++b) {
        Task batch{&on, TaskKind::batch, on.next_dir};
        try {
            do {
                plan_next(on)->busy.store(1, std::memory_order_relaxed);
                batch.count = on.next_dir - batch.index;
            } while (batch.count < batch_size && on.next_dir < dirs && caps_allow());
            if (b > 0)
                room.tasks.insert(batch);
        } catch (const std::bad_alloc &) {
            let_batch_go(batch);
            stop_for_memory();
            return;
        }
        if (b == 0)
            *count = batch.count;
        else
            wake_workers(1);
    }
    try {
        queue_next_plan(on);
    } catch (const std::bad_alloc &) {
        stop_for_memory();
    }
}

// Under the lock: a worker takes a chunk of a node's files (counted ahead by
// pick) and deletes it.
void run_chunk_task(Hold &hold, AheadNode &on, std::size_t chunk)
{
    // Counted ahead before it is taken, so that the sweep, which reaches it
    // without the lock, never counts it off first.
    std::size_t files = chunk_files(on, chunk);
    on.files_ahead.fetch_add(files, std::memory_order_relaxed);
    ChunkState waiting = ChunkState::waiting;
    if (!on.chunks[chunk].compare_exchange_strong(waiting, ChunkState::running)) {
        on.files_ahead.fetch_sub(files, std::memory_order_relaxed);
        room.files_ahead.fetch_sub(files, std::memory_order_relaxed);
        return; // the sweep took it
    }
    on.chunks_running.fetch_add(1, std::memory_order_relaxed);
    on.busy.fetch_add(1, std::memory_order_relaxed);
    SharedDescriptor fd = on.fd;
    hold.unlock();
    auto began = std::chrono::steady_clock::now();
    run_chunk(on, fd.get(), chunk);
    note_time_taken(began, files);
    on.chunks[chunk].store(ChunkState::done_ahead, std::memory_order_release);
    on.chunks[chunk].notify_all();
    hold.lock();
    on.chunks_running.fetch_sub(1, std::memory_order_relaxed);
    done_with(on);
}

// Under the lock: a worker opens, reads and plans the directories of a
// batch, each held (busy) for it since they were planned, and makes each
// known. Once the work ahead stopped it begins none of them.
void run_batch(Hold &hold, AheadNode &on, std::size_t first, std::size_t count)
{
    // Taken now, while the lock says they are there.
    AheadNode *batch[PLAN_BATCH];
    for (std::size_t i = 0; i < count; ++i)
        batch[i] = on.children[first + i].load(std::memory_order_relaxed);
    SharedDescriptor parent_fd = on.fd;
    for (std::size_t i = 0; i < count; ++i) {
        AheadNode &node = *batch[i];
        NodeState queued = NodeState::queued;
        if (node.cancelled || stopped() || !node.state.compare_exchange_strong(queued, NodeState::opening)) {
            done_with(node); // the sweep took it, or it went, or it is the sweep's
            continue;
        }
        hold.unlock();
        // Until it is published the node is this worker's alone.
        auto began = std::chrono::steady_clock::now();
        bool prepared = try_prepare(node, parent_fd);
        note_time_taken(began, 1);
        hold.lock();
        if (prepared)
            publish(node);
        else
            unpublish(node);
        done_with(node);
    }
}

// Under the lock: a worker waits for work: a while looking, then asleep. A
// few look again a while before they sleep; more would take the processors
// the sweep and the busy workers need.
void wait_for_work(Hold &hold)
{
    std::uint64_t seen = room.ready_count.load(std::memory_order_acquire);
    if (room.spinning_workers < SPINNING_WORKERS_MAX) {
        ++room.spinning_workers;
        hold.unlock();
        bool moved = spin_for_change(room.ready_count, seen);
        hold.lock();
        --room.spinning_workers;
        if (moved)
            return;
    }
    if (room.ready_count.load(std::memory_order_relaxed) != seen ||
        to_free.load(std::memory_order_relaxed) != nullptr || stopped())
        return;
    if (!room.tasks.empty())
        room.capped.store(true, std::memory_order_release);
    // Asleep it holds nothing of its own.
    free_dirent_buffer();
    ++room.idle_workers;
    room.work_ready.wait(hold);
    --room.idle_workers;
}

// A worker: plans, opens and reads directories, and deletes chunks of files,
// in the order of the keys, for as long as the process lives, or until the
// work ahead stops.
void work()
{
    Hold hold(room.lock);
    for (;;) {
        take_handed_over();
        if (released != nullptr) {
            hold.unlock();
            free_released();
            hold.lock();
        }
        if (stopped()) {
            drain_stopped();
            break;
        }
        auto it = pick();
        if (it == room.tasks.end()) {
            wait_for_work(hold);
            continue;
        }
        Task task = room.tasks.extract(it).value();
        if (task.kind == TaskKind::chunk) {
            run_chunk_task(hold, *task.node, task.index);
            continue;
        }
        std::size_t first = task.index;
        std::size_t count = task.count;
        if (task.kind == TaskKind::plan)
            plan_batches(*task.node, &first, &count);
        run_batch(hold, *task.node, first, count);
    }
    hold.unlock();
    free_released();
    free_dirent_buffer();
}

// The stack of a worker: what its calls take, with room to spare, far less
// than the process's own, which every thread would otherwise reserve.
constexpr std::size_t WORKER_STACK_BYTES = 256 * 1024;

void *worker_main(void *)
{
    work();
    return nullptr;
}

// Starts one more worker; false when the system gives no thread, or no
// stack, for it. The workers take no signal: the run's signals all reach
// the sweep's thread, whose handlers know its state.
bool start_worker()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, worker_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

// The processors the process may run on.
unsigned processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(static_cast<unsigned>(CPU_COUNT(&set)), 1u);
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

AheadNode::~AheadNode()
{
    std::size_t dirs = planned ? entry_count(plan.dir_at) : 0;
    for (std::size_t i = 0; i < dirs; ++i)
        delete children[i].load(std::memory_order_relaxed);
}

// Grows the process's descriptor table, while this thread is still its only
// user, to hold what the work ahead may open beside the sweep's own: once
// other threads share the table, every growth waits for the kernel's RCU
// grace period, milliseconds each, with every thread that opens held behind
// it. Nothing is lost where it cannot grow: it then grows later.
static void grow_descriptor_table(int open_fd, std::size_t ahead)
{
    int wanted = open_fd + static_cast<int>(ahead + FDS_RESERVE + DESCRIPTORS_DEEPER);
    int high = fcntl(open_fd, F_DUPFD_CLOEXEC, wanted);
    if (high >= 0)
        close(high);
}

// On the sweep's thread, once the work ahead stopped: empties its queue
// and says so, once.
static void settle_stop()
{
    if (!stopped() || room.said)
        return;
    room.said = true;
    {
        Hold hold(room.lock);
        drain_stopped();
    }
    say_out_of_memory("cannot work ahead");
}

// Sets the room up for a sweep below the start; fails with std::bad_alloc
// before anything is planned.
static void set_up_room(Level &start, const char *pattern, USHORT mask)
{
    room.pattern = pattern;
    room.every_name = every_name(room.pattern);
    room.mask = mask;
    room.sizes = platform_options.file_sizes;
    // Taken here, on the sweep's thread, so that every thread sees the
    // same bound the sweep uses.
    room.bound = depth_bound();
    room.fd_budget = fd_budget();
    grow_descriptor_table(start.fd.get(), room.fd_budget);
    room.delete_ahead = !platform_options.dry_run && !mounts_below(level_host_path(start));
    room.remove_ahead = room.delete_ahead && platform_options.remove_dirs;
    auto *node = new AheadNode;
    node->fd = start.fd;
    node->time_left = start.mtime;
    node->text_length = start.text_length;
    node->state.store(NodeState::taken, std::memory_order_relaxed);
    room.start = node;
    start.ahead = node;
}

void ahead_begin(Level &start, const char *pattern, USHORT mask)
{
    if (room.running || stopped())
        return;
    room.processors = processors();
    unsigned threads =
        platform_options.jobs != 0 ? platform_options.jobs : std::min(room.processors, THREADS_DEFAULT_MAX);
    if (threads <= 1)
        return;
    try {
        set_up_room(start, pattern, mask);
    } catch (const std::bad_alloc &) {
        stop_for_memory();
        settle_stop();
        return;
    }
    room.running = true;
    // Started as work waits for them (see wake_workers).
    room.workers_wanted = threads - 1;
}

bool ahead_plans(const Level &level, const std::string &pattern, USHORT mask)
{
    return level.ahead != nullptr && room.delete_ahead && mask == room.mask && pattern == room.pattern;
}

// Finds the place of a subdirectory in a node's plan: nearly always the next
// one, else by its name, as the plan holds them in byte order.
static bool find_place(const AheadNode &node, std::size_t guess, const char *name, std::size_t length,
                       std::size_t *place)
{
    const Plan &plan = node.plan;
    std::size_t count = entry_count(plan.dir_at);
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

// Under the lock: the node for the subdirectory at place, planned now when
// it is not yet, with those the sweep passes by before it gone. Null when
// it was planned and is gone.
static AheadNode *plan_up_to(AheadNode &from, std::size_t place)
{
    AheadNode *node = from.children[place].load(std::memory_order_acquire);
    if (node != nullptr || place < from.next_dir || stopped())
        return node;
    std::size_t dirs = entry_count(from.plan.dir_at);
    if (from.next_dir < dirs)
        room.tasks.erase({&from, TaskKind::plan, from.next_dir});
    // Those passed by are never planned: their places stand empty.
    from.next_dir = place;
    try {
        node = plan_next(from);
        queue_next_plan(from);
    } catch (const std::bad_alloc &) {
        stop_for_memory();
        drain_stopped();
    }
    return node;
}

bool ahead_enter(Level &parent, const char *name, std::size_t length, AheadOpened *out)
{
    settle_stop();
    AheadNode *from = parent.ahead;
    std::size_t place = 0;
    if (from == nullptr || !from->planned || !find_place(*from, from->next_dir_hint, name, length, &place))
        return false;
    from->next_dir_hint = place + 1;
    AheadNode *node = from->children[place].load(std::memory_order_acquire);
    if (node == nullptr) {
        {
            Hold hold(room.lock);
            node = plan_up_to(*from, place);
        }
        settle_stop();
        if (node == nullptr)
            return false;
    }
    // Taken as it stands: before a worker came to it, the sweep opens it
    // itself; under way, it waits for the worker; ready, it is the sweep's.
    bool open_here = false;
    for (;;) {
        NodeState state = node->state.load(std::memory_order_acquire);
        if (state == NodeState::queued) {
            if (node->state.compare_exchange_strong(state, NodeState::taken, std::memory_order_acq_rel)) {
                open_here = true;
                break;
            }
            continue;
        }
        if (state == NodeState::opening) {
            wait_for_change(node->state, state);
            continue;
        }
        node->state.store(NodeState::taken, std::memory_order_release);
        break;
    }
    room.nodes_ahead.fetch_sub(1, std::memory_order_relaxed);
    if (node->fd_counted) {
        node->fd_counted = false;
        room.fds_ahead.fetch_sub(1, std::memory_order_relaxed);
    }
    if (open_here)
        open_node(*node, from->fd.valid() ? from->fd : parent.fd);
    wake_capped();
    out->node = node;
    out->fd = node->fd;
    out->st = node->st;
    out->error = node->open_error;
    return true;
}

bool ahead_take_listing(Level &level, std::vector<ReadNote> *notes, int *failure)
{
    AheadNode *node = level.ahead;
    if (node == nullptr || !node->read)
        return false;
    node->read = false;
    level.listing.swap(node->listing);
    node->listing.clear();
    level.unlisted = node->unlisted;
    *notes = std::move(node->notes);
    *failure = node->read_error;
    room.entries_ahead.fetch_sub(node->held, std::memory_order_relaxed);
    node->held = 0;
    wake_capped();
    return true;
}

void ahead_listed(Level &level)
{
    settle_stop();
    AheadNode *node = level.ahead;
    if (node == nullptr || node->planned || stopped())
        return;
    try {
        Plan plan;
        plan_listing(level.listing, node->depth, node->text_length, &plan);
        give_plan(*node, std::move(plan));
        Hold hold(room.lock);
        queue_plan(*node);
    } catch (const std::bad_alloc &) {
        stop_for_memory();
    }
    settle_stop();
}

bool ahead_file(Level &level, std::size_t index, const char *name, std::size_t length, AheadFile *out)
{
    AheadNode *node = level.ahead;
    // The plan was made before the sweep took the node, so the sweep sees it;
    // only the chunks change meanwhile.
    if (node == nullptr || !room.delete_ahead || !node->planned || index >= node->files.size() ||
        !same_name(node->plan.file_names, node->plan.file_at, index, name, length))
        return false;
    std::size_t chunk = index / CHUNK_FILES;
    // This chunk and those before it are reached now: what workers did of
    // them no longer counts as ahead.
    // (Those a worker began: one the sweep does itself is not ahead.)
    for (; node->chunks_reached <= chunk; ++node->chunks_reached) {
        ChunkState state = node->chunks[node->chunks_reached].load(std::memory_order_acquire);
        if (state == ChunkState::running || state == ChunkState::done_ahead) {
            std::size_t files = chunk_files(*node, node->chunks_reached);
            node->files_ahead.fetch_sub(files, std::memory_order_relaxed);
            room.files_ahead.fetch_sub(files, std::memory_order_relaxed);
            wake_capped();
        }
    }
    for (;;) {
        ChunkState state = node->chunks[chunk].load(std::memory_order_acquire);
        if (state == ChunkState::done_ahead)
            break;
        if (state == ChunkState::own) {
            // Asked for in order, each file once for its size and once to
            // be deleted: done the first time.
            if (index >= node->own_next) {
                delete_planned(*node, (node->fd.valid() ? node->fd : level.fd).get(), index);
                node->own_next = index + 1;
            }
            break;
        }
        if (state == ChunkState::running) {
            wait_for_change(node->chunks[chunk], state);
            continue;
        }
        // No worker has begun it: the sweep takes it, and takes it off the
        // queue so that no worker looks at it again.
        if (!node->chunks[chunk].compare_exchange_strong(state, ChunkState::own))
            continue;
        Hold hold(room.lock);
        room.tasks.erase({node, TaskKind::chunk, chunk});
    }
    *out = node->files[index];
    return true;
}

// Whether the sweep may let a node it took go without the lock: nothing
// is queued for it (every chunk done, no subdirectory), and no worker may
// still touch it.
static bool settled(const AheadNode &node)
{
    if (!node.planned || entry_count(node.plan.dir_at) != 0 || node.busy.load(std::memory_order_acquire) != 0)
        return false;
    for (std::size_t c = 0; c < node.chunk_count; ++c)
        if (!chunk_done(node.chunks[c].load(std::memory_order_acquire)))
            return false;
    return true;
}

void ahead_close(AheadNode *node)
{
    settle_stop();
    if (node == nullptr)
        return;
    if (node->parent != nullptr && settled(*node)) {
        room.entries_ahead.fetch_sub(node->held, std::memory_order_relaxed);
        room.files_ahead.fetch_sub(node->files_ahead.exchange(0), std::memory_order_relaxed);
        node->parent->children[node->place].store(nullptr, std::memory_order_release);
        if (hand_over(node)) {
            Hold hold(room.lock);
            wake_workers(1);
        }
        wake_capped();
        return;
    }
    {
        Hold hold(room.lock);
        cancel(*node);
        if (node->parent == nullptr) {
            room.start = nullptr;
        } else {
            node->parent->children[node->place].store(nullptr, std::memory_order_release);
        }
        bury(node);
        hand_released_over();
    }
    wake_capped();
}

bool ahead_removed(const Level &parent, const char *name, std::size_t length, int *failure)
{
    const AheadNode *node = parent.ahead;
    std::size_t place = 0;
    if (node == nullptr || !room.remove_ahead || !node->planned || node->removed == nullptr ||
        !find_place(*node, node->next_dir_hint > 0 ? node->next_dir_hint - 1 : 0, name, length, &place) ||
        node->removed[place] == 0)
        return false;
    *failure = node->removed[place] - 1;
    return true;
}

AheadLook::AheadLook(const Level &level) : node_(level.ahead)
{
    if (node_ != nullptr)
        node_->changes.lock();
}

AheadLook::~AheadLook()
{
    if (node_ != nullptr)
        node_->changes.unlock();
}

bool AheadLook::others_changed(const struct timespec &now, const struct timespec &last_look)
{
    if (node_ == nullptr)
        return !same_time(now, last_look);
    bool changed = node_->changed_by_others || !same_time(now, node_->time_left);
    node_->time_left = now;
    node_->changed_by_others = false;
    return changed;
}

void AheadLook::removed_entries(const KeptListing &listing, std::vector<KeptEntry> *out) const
{
    out->clear();
    if (node_ == nullptr || node_->removed == nullptr)
        return;
    const Plan &plan = node_->plan;
    for (std::size_t place = 0; place < entry_count(plan.dir_at); ++place) {
        ListingCursor c;
        if (node_->removed[place] == 1 && listing.find(plan.dir_names.data() + plan.dir_at[place],
                                                       plan.dir_at[place + 1] - plan.dir_at[place], &c))
            out->push_back({std::string(c.name, c.length), c.attr});
    }
}
