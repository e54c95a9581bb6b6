// The work ahead of the sweep: a tree of records of the directories below
// the sweep's path, the work they call for offered to the pool, and the
// operations of the levels served from them.
//
// Records. A directory's record is made by whoever claims it: a thread that
// takes it from its parent's subdirectories still to claim, or the sweep
// when it enters it before any thread did. Its parent holds it in the slot
// of its place until the sweep is done with it or passes it by; the slot,
// every piece of work under way on it and every queue it stands in hold a
// reference, and the last one to let go frees it.
//
// Works. Each record has two: its files still to delete, in chunks, and its
// subdirectories still to claim. Both stand in the pool's queues in the
// sweep's order of what they lead to (see comes_before): the sweep reaches
// a directory's files before its subdirectories, and a subdirectory's whole
// tree before the next one, so the first work of the queues is always the
// work nearest to the sweep. Where opens are slow, a thread passes by a
// directory whose subdirectories enough others open already, for the next
// work in order (see OPENERS_PER_DIRECTORY).
//
// Claims. Every claim is one atomic step on the record: a chunk's state, a
// slot's pointer, and counters that only move forward. So the sweep, which
// takes no lock, claims what it reaches first itself; a thread that finds a
// claim taken goes on to the next.
//
// Changes. The removals ahead in one directory, and a resume's look at it,
// hold a mutex of its record: each removal takes the directory's time
// before and after, so that a look tells the work ahead's changes from
// those of others. The kernel removes one subdirectory of a directory at a
// time anyway, so a thread that empties one does not wait for the mutex:
// it queues the removal, and whoever holds the mutex for removals does the
// queued ones too (see remove_queued).
#include "platform/ahead.h"

#include "platform/blocks.h"
#include "platform/dirents.h"
#include "platform/failures.h"
#include "platform/pool.h"
#include "platform/spin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace
{

// Files of one directory given to one thread at a time, and the most
// threads deleting in one directory at once: every deletion in a directory
// takes its lock, so more than a few only wait for each other.
constexpr std::size_t CHUNK_FILES = 256;
constexpr unsigned THREADS_PER_DIRECTORY = 4;
// Where opens are slow, a thread that finds this many others opening
// subdirectories of one directory goes to another directory first: some
// file systems across a network (a FUSE client without parallel lookups)
// look up one name of a directory at a time, so that more only wait for
// each other. Where they are fast, the threads stay near the sweep.
constexpr unsigned OPENERS_PER_DIRECTORY = 2;
// An open that takes this long waited for the file system: on a local one
// it takes a few microseconds.
constexpr auto SLOW_OPEN = std::chrono::microseconds(50);
// What may be held ahead of the sweep at once: directories claimed and not
// yet entered, the entries of the listings they read, and files deleted
// that the sweep has not reached (what a run that ends early may have
// deleted beyond its last line).
constexpr std::size_t DIRECTORIES_AHEAD_MAX = 256;
constexpr std::size_t ENTRIES_AHEAD_MAX = 1 << 15;
constexpr std::size_t FILES_AHEAD_MAX = 8192;
// Of those, what the files of a directory other than the one the sweep
// deletes in leave free: where its directory is larger than the cap, the
// sweep's own is sure of room for as many threads as delete in it at once,
// however far ahead the others have gone.
constexpr std::size_t FILES_KEPT_FOR_THE_SWEEP = THREADS_PER_DIRECTORY * CHUNK_FILES;
// What given back wakes one more thread that a cap held back: about what
// it may then do before it is held back again. Mostly the sweep gives back,
// and each wake costs it a system call that waits on the processor woken
// (tens of microseconds where that processor idles in a virtual machine):
// few wakes that each give a thread a long run of work.
constexpr std::size_t DIRECTORIES_WAKE = 64;
constexpr std::size_t ENTRIES_WAKE = 8192;
constexpr std::size_t DESCRIPTORS_WAKE = 64;
// How long the sweep looks for a change it waits for before it does other
// work meanwhile: most pieces of work under way end within it.
constexpr auto SWEEP_LOOKS = std::chrono::microseconds(5);
// And for a directory's changes, which a removal under way holds for one
// removal and a look at the time.
constexpr auto SWEEP_LOOKS_FOR_CHANGES = std::chrono::microseconds(50);
// Entries a thread woken for subdirectories is to have to read: a wake-up
// costs about what reading a few small directories does.
constexpr std::size_t ENTRIES_PER_THREAD = 64;
// The two queues.
constexpr unsigned FILES_LANE = 0;
constexpr unsigned DIRECTORIES_LANE = 1;

// Where a directory's record stands. A thread that claimed it opens and
// reads it (opening), then makes it known (ready); the sweep takes it when
// it enters it (taken), once it is ready, or at once when it made the
// record itself. A thread that ran out of memory leaves it as nobody had
// opened it (abandoned): the sweep opens it itself. One the sweep will not
// enter is cancelled.
enum class RecordState : unsigned char { opening, ready, taken, abandoned, cancelled };

// A chunk of a directory's files: waiting, deleted by a thread (running,
// then done_ahead), or taken by the sweep when it got there first (own):
// the sweep then deletes each file as it asks for it, so that nothing it
// took goes before its line.
enum class ChunkState : unsigned char { waiting, running, done_ahead, own };

// Where the removal ahead of a subdirectory stands, besides done (the
// errno it ended with + 1). Not asked: its thread did not empty it (the
// sweep removes it itself). Queued: it waits for whoever holds the
// directory's changes. Running: being removed. The sweep's: the sweep got
// to it first, or passed it by, and no thread removes it any more.
enum Removal : int { not_asked = 0, queued = -1, running = -2, the_sweeps = -3 };

constexpr std::uint32_t NO_PLACE = UINT32_MAX;

// What a listing gives the work below it: the files the sweep's search for
// files will hand over, and the subdirectories it will enter, in order,
// their names back to back.
struct Plan {
    // The files the run's search admits, whether or not they are deleted
    // ahead; those that are, by name.
    std::size_t files_admitted = 0;
    BlockString file_names;
    BlockVector<std::uint32_t> file_at; // where each begins; one more at the end
    BlockString dir_names;
    BlockVector<std::uint32_t> dir_at;
};

// What became of one planned file.
struct FileOutcome {
    std::uint64_t size = 0;
    int error = 0; // of what failed
    enum : unsigned char {
        taken_out,  // its deletion went, or failed with error
        unexamined, // its status could not be had: error
        directory,  // it became a directory: not handed over
    } what = taken_out;
};

// A directory's time, which the sweep reads while a thread may write it:
// what it reads is whole where the writer's count tells it nothing was
// written meanwhile.
struct SharedTime {
    std::atomic<std::int64_t> sec{0};
    std::atomic<long> nsec{0};

    struct timespec load() const
    {
        return {.tv_sec = sec.load(std::memory_order_relaxed),
                .tv_nsec = nsec.load(std::memory_order_relaxed)};
    }
    void store(const struct timespec &t)
    {
        sec.store(t.tv_sec, std::memory_order_relaxed);
        nsec.store(t.tv_nsec, std::memory_order_relaxed);
    }
    bool is(const struct timespec &t) const
    {
        return sec.load(std::memory_order_relaxed) == t.tv_sec &&
               nsec.load(std::memory_order_relaxed) == t.tv_nsec;
    }
};

struct Record;

struct RecordWork : PoolWork {
    Record *record = nullptr;
};

struct RecordFreed : PoolFreed {
    Record *record = nullptr;
};

struct Record final : SourceRecord {
    // Where it stands, fixed from its making on.
    Record *parent = nullptr;
    std::size_t place = 0; // among the parent's subdirectories
    unsigned depth = 1;    // the start's is 1
    std::size_t text_length = 0;
    std::string name;

    // Held by its parent's slot (or, for the start, by its level), by each
    // piece of work under way on it, by each queue it stands in, and by each
    // of its subdirectories' records, which need their parents to know
    // where they stand.
    std::atomic<unsigned> refs{1};
    std::atomic<RecordState> state{RecordState::opening};
    // The sweep is done with it, or cancelled it: its slots take no record
    // any more.
    std::atomic<bool> closed{false};

    // What opening and reading it gave, written by whoever opens it before
    // its state says so.
    SourceDir dir; // as the base source holds it
    struct stat st = {};
    int open_error = 0;
    bool read = false;       // read ahead, and not taken yet
    bool read_tried = false; // a read went through its descriptor: another starts from the beginning
    KeptListing listing;
    std::size_t unlisted = 0;
    std::vector<ReadNote> notes;
    int read_error = 0;

    // What it holds of the caps, each given back once.
    std::atomic<bool> counted{false};    // as a directory claimed ahead
    std::atomic<bool> fd_counted{false}; // its descriptor
    std::atomic<std::size_t> entries_held{0};
    std::atomic<std::size_t> files_ahead{0}; // in chunks threads began that the sweep has not reached
    // Counted against the cap on files when a thread claimed it, for its
    // first chunks: a chunk takes its files from here first.
    std::atomic<std::size_t> files_kept{0};

    // Its plan, written once before anyone else looks.
    Plan plan;
    bool planned = false;
    bool planned_from_read = false; // from the listing read ahead, as it was kept
    // The sweep's: the listing it took last is the one the plan was made
    // from, so that what the plan admits is what a search of it admits.
    bool plan_is_levels = false;
    BlockVector<FileOutcome> files;
    std::unique_ptr<std::atomic<ChunkState>[]> chunks;
    std::size_t chunk_count = 0;
    std::atomic<std::size_t> next_chunk{0}; // chunks before it are claimed
    std::atomic<unsigned> chunks_running{0};
    std::size_t chunks_reached = 0; // the sweep's: it asked for files of the chunks before this one
    std::size_t own_next = 0;       // the sweep's: its own chunks' files before this one are done
    // Its subdirectories: null where nobody claimed one yet, gone where the
    // sweep is done with it or passed it by.
    std::unique_ptr<std::atomic<Record *>[]> children;
    std::size_t child_count = 0;
    std::atomic<std::size_t> next_child{0};    // those before it are claimed
    std::atomic<unsigned> children_opening{0}; // threads at one of them, from its claim to its plan
    // One of its subdirectories held more entries than may be held ahead:
    // the others are not claimed either, and the sweep reads them itself.
    std::atomic<bool> children_too_long{false};
    std::size_t sweep_next = 0; // the sweep's: the place it looks first for the next one it enters
    // Under "/r", where the removal ahead of each subdirectory stands: one
    // of the Removal values, or the errno of the removal done ahead + 1.
    // Queued by the thread that emptied it, before it makes the
    // subdirectory known; done under changes by whoever holds it then.
    std::unique_ptr<std::atomic<int>[]> removed;
    // The places queued and not yet taken for removal, each linked to the
    // one queued before it.
    std::atomic<std::uint32_t> removals{NO_PLACE};
    std::unique_ptr<std::uint32_t[]> removal_next;
    // The sweep wants or holds changes: removals let it have them.
    std::atomic<bool> sweep_holds{false};
    RecordWork files_work, dirs_work;

    // See "Changes" above: the time the last look or removal left, and
    // whether a removal found it changed since by somebody else. Written
    // under changes; removing is odd while a removal ahead writes them, so
    // that the sweep may look without the mutex where none was under way.
    std::mutex changes;
    SharedTime time_left;
    std::atomic<bool> changed_by_others{false};
    std::atomic<unsigned> removing{0};

    RecordFreed freed;
};

// The slot of a subdirectory the sweep is done with or passed by.
Record *const GONE = reinterpret_cast<Record *>(alignof(Record));

bool is_record(const Record *r)
{
    return r != nullptr && r != GONE;
}

class AheadSource final : public DirSource
{
  public:
    int open_subdirectory(const SourceDir &parent, const char *name, std::size_t length, SourceDir *child,
                          struct stat *st) override;
    int read_listing(SourceDir &dir, ListingRead *read) override;
    int directory_time(const SourceDir &dir, struct timespec *time) override;
    int look_again(SourceDir &dir, Look *look, ListingRead *read) override;
    bool plans_files(const SourceDir &dir, const std::string &pattern, USHORT mask) override;
    bool planned_no_files(const SourceDir &dir, const std::string &pattern, USHORT mask) override;
    int examine_file(SourceDir &dir, const FileAsk &file, FileLook *look) override;
    int delete_file(SourceDir &dir, const FileAsk &file) override;
    int remove_directory(SourceDir &parent, const char *name, std::size_t length, bool *time_kept) override;
    void close(SourceDir &dir) override;
};

AheadSource serving;

// The run's work ahead. The caps, and the counters every thread writes,
// each take a cache line of their own, apart from what the threads only
// read.
struct Ahead {
    DirSource *base = nullptr;
    AheadSettings settings;
    bool every_name = false;
    bool running = false;
    bool said = false; // the sweep said that the work ahead stopped
    PoolCap directories, entries, descriptors, files;
    alignas(CACHE_LINE_BYTES) std::atomic<std::size_t> records{0};
    // What the directory read ahead last held of the cap on entries (its
    // listing, and the files of its plan): what the next one is taken to
    // need of it.
    std::atomic<std::size_t> last_held{0};
    std::atomic<std::size_t> last_files{0}; // and the files planned in it
    // Whether the last open of a subdirectory ahead was slow: read by every
    // thread that looks for work, apart from the counts they write.
    alignas(CACHE_LINE_BYTES) std::atomic<bool> opens_slow{false};
    // The directory whose files the sweep asks for, where it last asked:
    // the sweep writes it, the threads read it.
    alignas(CACHE_LINE_BYTES) std::atomic<const Record *> sweep_files{nullptr};
    // The sweep's sleep until a thread moves the state it waits for: of a
    // record, a chunk or a removal.
    alignas(CACHE_LINE_BYTES) OneSleeper sweep_sleep;
};

Ahead ahead;

// Whether this thread is one of the pool's, which free what they let go of
// themselves; the sweep hands it over.
thread_local bool pool_thread = false;

Record *record_of(const SourceDir &dir)
{
    if (dir.record == nullptr || dir.record->owner != &serving)
        return nullptr;
    return static_cast<Record *>(dir.record);
}

// The directory as the base source holds it.
const SourceDir &base_dir(const SourceDir &dir)
{
    Record *r = record_of(dir);
    return r != nullptr ? r->dir : dir;
}

SourceDir &base_dir(SourceDir &dir)
{
    Record *r = record_of(dir);
    return r != nullptr ? r->dir : dir;
}

// --- Records -------------------------------------------------------------------

void destroy(Record *r);

void destroy_handed_over(PoolFreed *item)
{
    destroy(static_cast<RecordFreed *>(item)->record);
}

Record *make_record()
{
    auto *r = new Record;
    r->owner = &serving;
    r->files_work.lane = FILES_LANE;
    r->files_work.record = r;
    r->dirs_work.lane = DIRECTORIES_LANE;
    r->dirs_work.record = r;
    r->freed.record = r;
    r->freed.free = destroy_handed_over;
    ahead.records.fetch_add(1, std::memory_order_relaxed);
    return r;
}

void hold(Record &r)
{
    r.refs.fetch_add(1, std::memory_order_relaxed);
}

// The record of the subdirectory at place in its parent's plan, not yet in
// the parent's slot. Fails with std::bad_alloc.
Record *make_child(Record &parent, std::size_t place)
{
    std::size_t at = parent.plan.dir_at[place];
    std::size_t length = parent.plan.dir_at[place + 1] - at;
    std::unique_ptr<Record> r(make_record());
    r->parent = &parent;
    r->place = place;
    r->depth = parent.depth + 1;
    r->text_length = parent.text_length + length + 1;
    r->name.assign(parent.plan.dir_names.data() + at, length);
    hold(parent);
    return r.release();
}

void release(Record *r);

// Gives back what a record holds of the caps.
void give_back_counts(Record &r)
{
    if (r.counted.exchange(false))
        ahead.directories.give(1);
    if (r.fd_counted.exchange(false))
        ahead.descriptors.give(1);
    ahead.entries.give(r.entries_held.exchange(0));
    ahead.files.give(r.files_ahead.exchange(0));
    ahead.files.give(r.files_kept.exchange(0));
}

// Takes every subdirectory record out of a record's slots and lets it go,
// cancelled where it was not entered.
void cancel(Record &r);

void let_children_go(Record &r)
{
    for (std::size_t i = 0; r.children != nullptr && i < r.child_count; ++i) {
        Record *child = r.children[i].exchange(GONE, std::memory_order_acq_rel);
        if (!is_record(child))
            continue;
        cancel(*child);
        release(child);
    }
}

void cancel(Record &r)
{
    r.closed.store(true);
    RecordState state = r.state.exchange(RecordState::cancelled, std::memory_order_acq_rel);
    // One a thread still opens is that thread's until it would make it
    // known, and then finds it cancelled: what it planned goes when it is
    // freed.
    if (state != RecordState::opening)
        let_children_go(r);
}

// Frees a record nobody holds, and lets its parent go.
void destroy(Record *r)
{
    while (r != nullptr) {
        let_children_go(*r);
        give_back_counts(*r);
        ahead.base->close(r->dir);
        Record *parent = r->parent;
        delete r;
        ahead.records.fetch_sub(1, std::memory_order_relaxed);
        r = parent != nullptr && parent->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 ? parent : nullptr;
    }
}

// The sweep hands a record it let go of to the pool's threads to free:
// freeing closes a descriptor and gives back memory, which the sweep need
// not wait for. Its descriptor goes with it only while the cap on
// descriptors leaves room for it until it is freed: else the sweep closes it
// here, so that no descriptor waits for a thread that may not come.
void hand_over(Record *r)
{
    if (r->dir.fd.valid() && !r->fd_counted.load() && !ahead.descriptors.try_take(1)) {
        ahead.base->close(r->dir);
    } else if (r->dir.fd.valid()) {
        r->fd_counted.store(true);
    }
    pool_free_later(r->freed);
}

void release(Record *r)
{
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (pool_thread || pool_threads_started() == 0 || !ahead.running)
        destroy(r);
    else
        hand_over(r);
}

// --- Order ---------------------------------------------------------------------------

// Whether the work on record a (its files, or its subdirectories still to
// claim) leads where the sweep gets before the work on record b. The sweep
// reaches a directory's files before everything below it, and the
// subdirectories still to claim after everything below the ones claimed.
bool comes_before(const Record *a, bool a_files, const Record *b, bool b_files)
{
    if (a == b)
        return a_files && !b_files;
    const Record *x = a;
    const Record *y = b;
    while (x->depth > y->depth) {
        if (x->parent == y)
            return !b_files; // a lies below b
        x = x->parent;
    }
    while (y->depth > x->depth) {
        if (y->parent == x)
            return a_files; // b lies below a
        y = y->parent;
    }
    while (x->parent != y->parent) {
        x = x->parent;
        y = y->parent;
    }
    return x->place < y->place;
}

bool work_before(const PoolWork &a, const PoolWork &b)
{
    const Record *x = static_cast<const RecordWork &>(a).record;
    const Record *y = static_cast<const RecordWork &>(b).record;
    return comes_before(x, a.lane == FILES_LANE, y, b.lane == FILES_LANE);
}

// --- Plans -----------------------------------------------------------------------------

std::size_t entry_count(const BlockVector<std::uint32_t> &at)
{
    return at.empty() ? 0 : at.size() - 1;
}

bool same_name(const BlockString &names, const BlockVector<std::uint32_t> &at, std::size_t i,
               const char *name, std::size_t length)
{
    return at[i + 1] - at[i] == length && std::memcmp(names.data() + at[i], name, length) == 0;
}

void append_name(BlockString *names, BlockVector<std::uint32_t> *at, const ListingCursor &c)
{
    at->push_back(static_cast<std::uint32_t>(names->size()));
    names->append(c.name, c.length);
}

// What a plan takes of an entry: a file the run's search admits, and a
// subdirectory the sweep enters at this depth below a text this long.
struct Taken {
    bool file;
    bool dir;
};

Taken taken_by_plan(const ListingCursor &c, unsigned depth, std::size_t text_length)
{
    const AheadSettings &s = ahead.settings;
    return {search_admits(c.attr, s.mask, s.pattern, ahead.every_name, c.name, c.length),
            is_subdirectory_entry(c.attr & LISTED_ATTRS, c.name, c.length) &&
                enters_below(depth, s.depth_bound) &&
                child_search_path_fits(text_length, c.length, s.pattern.size())};
}

// What a listing plans below a directory at this depth whose text is this
// long: the same rules the sweep and its searches decide by. One walk
// counts, so that the names are kept in storage of their size, and a second
// copies them where there are any to keep.
Plan plan_of(const KeptListing &listing, unsigned depth, std::size_t text_length)
{
    Plan plan;
    std::size_t file_bytes = 0, dirs = 0, dir_bytes = 0;
    ListingCursor c;
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        Taken taken = taken_by_plan(c, depth, text_length);
        plan.files_admitted += taken.file;
        file_bytes += taken.file ? c.length : 0;
        dirs += taken.dir;
        dir_bytes += taken.dir ? c.length : 0;
    }
    bool keep_files = ahead.settings.delete_ahead && plan.files_admitted > 0;
    if (!keep_files && dirs == 0)
        return plan;
    if (keep_files) {
        plan.file_names.reserve(file_bytes);
        plan.file_at.reserve(plan.files_admitted + 1);
    }
    plan.dir_names.reserve(dir_bytes);
    plan.dir_at.reserve(dirs + (dirs > 0));
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        Taken taken = taken_by_plan(c, depth, text_length);
        if (keep_files && taken.file)
            append_name(&plan.file_names, &plan.file_at, c);
        if (taken.dir)
            append_name(&plan.dir_names, &plan.dir_at, c);
    }
    if (!plan.file_at.empty())
        plan.file_at.push_back(static_cast<std::uint32_t>(plan.file_names.size()));
    if (!plan.dir_at.empty())
        plan.dir_at.push_back(static_cast<std::uint32_t>(plan.dir_names.size()));
    return plan;
}

// n elements, value-initialised; none where n is 0: a new[] of no elements
// still allocates, and most directories plan no file or no subdirectory.
template <class T> std::unique_ptr<T[]> elements(std::size_t n)
{
    return n > 0 ? std::make_unique<T[]>(n) : nullptr;
}

// Gives a record its plan, before anyone else looks at it: the files in
// chunks, slots for its subdirectories. All of it or, where memory runs out
// (std::bad_alloc), nothing.
void give_plan(Record &r, Plan plan)
{
    std::size_t files = entry_count(plan.file_at);
    BlockVector<FileOutcome> outcomes(files);
    std::size_t chunk_count = (files + CHUNK_FILES - 1) / CHUNK_FILES;
    auto chunks = elements<std::atomic<ChunkState>>(chunk_count);
    for (std::size_t c = 0; c < chunk_count; ++c)
        chunks[c].store(ChunkState::waiting, std::memory_order_relaxed);
    std::size_t dirs = entry_count(plan.dir_at);
    auto children = elements<std::atomic<Record *>>(dirs);
    for (std::size_t i = 0; i < dirs; ++i)
        children[i].store(nullptr, std::memory_order_relaxed);
    std::unique_ptr<std::atomic<int>[]> removed;
    std::unique_ptr<std::uint32_t[]> removal_next;
    if (ahead.settings.remove_ahead) {
        removed = elements<std::atomic<int>>(dirs);
        removal_next = elements<std::uint32_t>(dirs);
    }
    r.plan = std::move(plan);
    r.files = std::move(outcomes);
    r.chunk_count = chunk_count;
    r.chunks = std::move(chunks);
    r.child_count = dirs;
    r.children = std::move(children);
    r.removed = std::move(removed);
    r.removal_next = std::move(removal_next);
    r.planned = true;
}

// Finds the place of a subdirectory in a record's plan: nearly always the
// one guessed, else by its name, as the plan holds them in byte order.
bool find_place(const Record &r, std::size_t guess, const char *name, std::size_t length, std::size_t *place)
{
    const Plan &plan = r.plan;
    if (guess < r.child_count && same_name(plan.dir_names, plan.dir_at, guess, name, length)) {
        *place = guess;
        return true;
    }
    std::size_t low = 0, high = r.child_count;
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

// --- Offering work ---------------------------------------------------------------------

// Offers a work of a record, for up to pieces threads; the queue holds the
// record while the work stands in it.
void offer(RecordWork &work, std::size_t pieces)
{
    Record &r = *work.record;
    hold(r);
    if (!pool_offer(work, pieces))
        release(&r);
}

std::size_t chunks_waiting(const Record &r)
{
    std::size_t n = 0;
    for (std::size_t c = r.next_chunk.load(); c < r.chunk_count; ++c)
        n += r.chunks[c].load(std::memory_order_relaxed) == ChunkState::waiting ? 1 : 0;
    return n;
}

std::size_t entries_expected();

// How many threads a record's subdirectories are offered for: few enough
// that each has about ENTRIES_PER_THREAD entries to read, so that small
// directories are not handed out one to a thread, and no more than the
// caps would wake for the room they have now: near a cap, the threads that
// run take what comes free, and a thread held back is woken as a cap gives
// back. At least one.
std::size_t threads_for_children(const Record &r)
{
    std::size_t next = std::min(r.next_child.load(), r.child_count);
    std::size_t expected = std::max<std::size_t>(entries_expected(), 1);
    std::size_t each = std::max<std::size_t>(ENTRIES_PER_THREAD / expected, 1);
    std::size_t n = (r.child_count - next + each - 1) / each;
    n = std::min(
        {n, ahead.directories.free_units(), ahead.descriptors.free_units(), ahead.entries.free() / expected});
    if (ahead.settings.delete_ahead)
        n = std::min(n, ahead.files.free_units());
    return std::max<std::size_t>(n, 1);
}

// Offers what a record's plan calls for: its chunks not taken, and its
// subdirectories.
void offer_plan(Record &r)
{
    std::size_t chunks = chunks_waiting(r);
    if (chunks > 0)
        offer(r.files_work, std::min<std::size_t>(chunks, THREADS_PER_DIRECTORY));
    if (r.child_count > 0)
        offer(r.dirs_work, threads_for_children(r));
}

// --- Files -----------------------------------------------------------------------------

std::size_t chunk_files(const Record &r, std::size_t chunk)
{
    return std::min((chunk + 1) * CHUNK_FILES, r.files.size()) - chunk * CHUNK_FILES;
}

// Counts n files of a record against the cap on files ahead, before any of
// them goes (see FILES_KEPT_FOR_THE_SWEEP): false, with nothing counted,
// where the cap holds them back.
bool count_files(Record &r, std::size_t n)
{
    std::size_t kept = r.files_kept.load();
    while (kept >= n)
        if (r.files_kept.compare_exchange_weak(kept, kept - n))
            return true;
    bool sweeps = &r == ahead.sweep_files.load(std::memory_order_relaxed);
    return ahead.files.try_take(n, sweeps ? 0 : FILES_KEPT_FOR_THE_SWEEP);
}

// Deletes one planned file of a record, as the sweep's search and DosDelete
// would: its status first where sizes are wanted, then the entry.
void delete_planned(Record &r, std::size_t i)
{
    FileOutcome &file = r.files[i];
    std::size_t at = r.plan.file_at[i];
    FileAsk ask{r.plan.file_names.data() + at, r.plan.file_at[i + 1] - at, NOT_PLANNED};
    if (ahead.settings.file_sizes) {
        FileLook look;
        if ((file.error = ahead.base->examine_file(r.dir, ask, &look)) != 0) {
            file.what = FileOutcome::unexamined;
            return;
        }
        if (look.directory) {
            file.what = FileOutcome::directory;
            return;
        }
        file.size = look.size;
    }
    file.error = ahead.base->delete_file(r.dir, ask);
}

void run_chunk(Record &r, std::size_t chunk)
{
    std::size_t end = std::min((chunk + 1) * CHUNK_FILES, r.files.size());
    for (std::size_t i = chunk * CHUNK_FILES; i < end; ++i)
        delete_planned(r, i);
}

// Takes the record's next chunk that nobody took, counted against the cap on
// files ahead before a file of it goes. Takes nothing where as many threads
// delete in the directory as may (the work leaves its queue, and is offered
// again when one of them is done) or the cap holds it back.
Take take_chunk(Record &r, PoolPiece *piece)
{
    if (pool_halted() || r.state.load(std::memory_order_acquire) == RecordState::cancelled)
        return Take::none_left;
    for (;;) {
        std::size_t c = r.next_chunk.load();
        if (c >= r.chunk_count)
            return Take::none_left;
        if (r.chunks[c].load(std::memory_order_acquire) != ChunkState::waiting) {
            r.next_chunk.compare_exchange_strong(c, c + 1);
            continue;
        }
        if (r.chunks_running.load() >= THREADS_PER_DIRECTORY)
            return Take::none_left;
        std::size_t files = chunk_files(r, c);
        if (!count_files(r, files))
            return Take::held_back;
        // Counted on the record before it is taken, so that the sweep, which
        // reaches it without a lock, never counts it off first.
        r.files_ahead.fetch_add(files);
        ChunkState waiting = ChunkState::waiting;
        if (!r.chunks[c].compare_exchange_strong(waiting, ChunkState::running)) {
            r.files_ahead.fetch_sub(files);
            ahead.files.untake(files);
            continue;
        }
        // Moves the next chunk on past this one, unless another thread
        // already did: a failed exchange writes what it found into its
        // first argument, so it is given a copy, and the piece keeps the
        // chunk this thread took.
        std::size_t seen = c;
        r.next_chunk.compare_exchange_strong(seen, c + 1);
        r.chunks_running.fetch_add(1);
        hold(r);
        *piece = {&r.files_work, c};
        return Take::piece;
    }
}

// Deletes a chunk taken, and offers the rest of the record's chunks again
// where it was held back for want of a thread to spare.
void run_chunk_piece(Record &r, std::size_t chunk)
{
    auto began = std::chrono::steady_clock::now();
    run_chunk(r, chunk);
    pool_note_time(began, chunk_files(r, chunk));
    r.chunks[chunk].store(ChunkState::done_ahead, std::memory_order_release);
    ahead.sweep_sleep.moved(&r.chunks[chunk]);
    r.chunks_running.fetch_sub(1);
    if (chunks_waiting(r) > 0)
        offer(r.files_work, 1);
}

// --- Subdirectories ------------------------------------------------------------------

// The files a directory claimed is taken to hold for deleting: as many as
// the one read ahead last held, or, where they were many, enough for the
// first chunks of them.
std::size_t files_expected()
{
    return std::clamp<std::size_t>(ahead.last_files.load(std::memory_order_relaxed), 1, FILES_AHEAD_MAX / 4);
}

// The entries a directory claimed is taken to hold until it is read: as many
// as the directory read ahead last held. Before any was read, the whole cap:
// the first is read alone, and tells the others.
std::size_t entries_expected()
{
    std::size_t last = ahead.last_held.load(std::memory_order_relaxed);
    return last == 0 ? ENTRIES_AHEAD_MAX : std::min(last, ENTRIES_AHEAD_MAX);
}

// What a directory claimed holds of the caps before it is opened: itself,
// its descriptor, the entries its listing is expected to hold and, where
// files are deleted ahead, the files it is expected to hold, so that a
// directory is never read ahead where its files could not be deleted.
struct Claim {
    std::size_t entries = 0;
    std::size_t files = 0;
};

void uncount_a_directory(const Claim &claim)
{
    ahead.entries.untake(claim.entries);
    ahead.files.untake(claim.files);
    ahead.directories.untake(1);
    ahead.descriptors.untake(1);
}

// Counts a directory's claim; false, with nothing counted, where a cap holds
// it back.
bool count_a_directory(const Claim &claim)
{
    if (!ahead.entries.try_take(claim.entries))
        return false;
    if (ahead.files.try_take(claim.files, FILES_KEPT_FOR_THE_SWEEP)) {
        if (ahead.directories.try_take(1)) {
            if (ahead.descriptors.try_take(1))
                return true;
            ahead.directories.untake(1);
        }
        ahead.files.untake(claim.files);
    }
    ahead.entries.untake(claim.entries);
    return false;
}

Take take_child(Record &r, PoolPiece *piece)
{
    if (pool_halted() || r.state.load(std::memory_order_acquire) == RecordState::cancelled ||
        r.next_child.load() >= r.child_count || r.children_too_long.load(std::memory_order_relaxed))
        return Take::none_left;
    Claim claim{.entries = entries_expected(), .files = ahead.settings.delete_ahead ? files_expected() : 0};
    if (!count_a_directory(claim))
        return Take::held_back;
    std::size_t place = r.next_child.fetch_add(1);
    if (place >= r.child_count) {
        uncount_a_directory(claim);
        return Take::none_left;
    }
    hold(r);
    *piece = {&r.dirs_work, place, {claim.entries, claim.files}};
    return Take::piece;
}

// Whether a record's directory held nothing but the files its chunk
// deleted: no subdirectory, nothing the pattern kept, nothing its listing
// left out, every deletion done.
bool emptied(const Record &r)
{
    if (r.child_count != 0)
        return false;
    for (const FileOutcome &file : r.files)
        if (file.what != FileOutcome::taken_out || file.error != 0)
            return false;
    return left_empty(r.listing, r.unlisted, r.files.size());
}

// Removes the subdirectory at place of a directory, relative to it, its
// removal taken (running), as the sweep will ask once it has been through
// it; the outcome waits in the slot for that. Holding its changes. The
// directory's time is taken before and after it, so that a look tells
// these changes from those of others (see unchanged_at_a_look): before it,
// unless the removal before it took it after itself, holding them still.
// True when it took the time after it.
bool remove_taken(Record &parent, std::size_t place, bool time_just_taken)
{
    parent.removing.fetch_add(1);
    struct timespec time;
    if (!time_just_taken &&
        (ahead.base->directory_time(parent.dir, &time) != 0 || !parent.time_left.is(time)))
        parent.changed_by_others.store(true, std::memory_order_relaxed);
    std::size_t at = parent.plan.dir_at[place];
    bool time_kept = false;
    int failure = ahead.base->remove_directory(parent.dir, parent.plan.dir_names.data() + at,
                                               parent.plan.dir_at[place + 1] - at, &time_kept);
    bool timed = false;
    if (failure == 0) {
        timed = ahead.base->directory_time(parent.dir, &time) == 0;
        if (timed)
            parent.time_left.store(time);
        else
            parent.changed_by_others.store(true, std::memory_order_relaxed);
    }
    parent.removing.fetch_add(1, std::memory_order_release);
    parent.removed[place].store(failure + 1, std::memory_order_release);
    ahead.sweep_sleep.moved(&parent.removed[place]);
    return timed;
}

// Queues the places linked from first, in their order, in front of those
// queued already.
void queue_places(Record &parent, std::uint32_t first)
{
    std::uint32_t last = first;
    while (parent.removal_next[last] != NO_PLACE)
        last = parent.removal_next[last];
    std::uint32_t top = parent.removals.load(std::memory_order_relaxed);
    do
        parent.removal_next[last] = top;
    while (!parent.removals.compare_exchange_weak(top, first, std::memory_order_acq_rel));
}

// Removes the queued subdirectories of a directory, holding its changes,
// the first queued first: the sweep reaches them in about that order. It
// stops where the sweep waits for the changes: the rest are queued again,
// for the next one who holds them, or for the sweep.
void remove_queued(Record &parent)
{
    std::uint32_t newest = parent.removals.exchange(NO_PLACE, std::memory_order_acq_rel);
    std::uint32_t oldest = NO_PLACE;
    while (newest != NO_PLACE) {
        std::uint32_t next = parent.removal_next[newest];
        parent.removal_next[newest] = oldest;
        oldest = newest;
        newest = next;
    }
    bool timed = false;
    while (oldest != NO_PLACE) {
        if (parent.sweep_holds.load()) {
            queue_places(parent, oldest);
            return;
        }
        std::uint32_t place = oldest;
        oldest = parent.removal_next[place];
        int queued = Removal::queued;
        if (parent.removed[place].compare_exchange_strong(queued, Removal::running))
            timed = remove_taken(parent, place, timed);
    }
}

// Under "/r", queues the removal of a directory the thread emptied, before
// the record is made known, unless the sweep passed it by.
void queue_removal(Record &r)
{
    Record &parent = *r.parent;
    int not_asked = Removal::not_asked;
    if (!ahead.settings.remove_ahead || parent.removed == nullptr || !emptied(r) ||
        !parent.removed[r.place].compare_exchange_strong(not_asked, Removal::queued))
        return;
    parent.removal_next[r.place] = NO_PLACE;
    queue_places(parent, static_cast<std::uint32_t>(r.place));
}

// Does the queued removals of a directory where nobody holds its changes.
// A thread that holds them looks for more once it lets them go; the sweep
// holds them for a moment, and is waited for.
void do_queued_removals(Record &parent)
{
    for (;;) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (parent.removals.load() == NO_PLACE)
            return;
        bool sweep_holds = parent.sweep_holds.load();
        std::unique_lock<std::mutex> hold_changes(parent.changes, std::defer_lock);
        if (!sweep_holds && hold_changes.try_lock()) {
            remove_queued(parent);
            continue;
        }
        // Another thread holds them, and does what was queued; or the
        // sweep does, for a moment. Where no processor is spare, looking
        // would take the sweep's turns: the removals queued then wait for
        // the next thread here, or for the sweep as it gets to them.
        if (!sweep_holds || !pool_processor_to_spare())
            return;
        ShortWhile looking(SWEEP_LOOKS_FOR_CHANGES);
        while (parent.sweep_holds.load())
            if (!looking.again())
                return;
    }
}

// Deletes a record's files at once where they make one chunk that the cap
// leaves room for: a directory of few files is then done in one piece. Then
// queues its removal where that emptied it.
void delete_at_once(Record &r)
{
    if (r.chunk_count != 1 || r.state.load() == RecordState::cancelled || !count_files(r, r.files.size()))
        return;
    r.files_ahead.store(r.files.size());
    r.chunks[0].store(ChunkState::running, std::memory_order_relaxed);
    run_chunk(r, 0);
    r.chunks[0].store(ChunkState::done_ahead, std::memory_order_relaxed);
    queue_removal(r);
}

// What a record's claim counted for its listing and its files goes back.
void let_claim_go(Record &r)
{
    ahead.entries.give(r.entries_held.exchange(0));
    ahead.files.give(r.files_kept.exchange(0));
}

// A listing read ahead is not kept: the sweep reads the directory again
// itself, from its beginning, and nothing is planned from it.
void drop_listing(Record &r)
{
    r.listing.clear();
    r.notes.clear();
    r.unlisted = 0;
    r.read = false;
    ahead.entries.give(r.entries_held.exchange(0));
}

// Reads a record's directory, within the entries counted for it and the
// room the cap has: one longer than the cap can ever hold (the read stops
// there) keeps its parent's other subdirectories from being claimed. True
// when the listing is kept, to be counted as it is planned.
bool read_counted(Record &r)
{
    std::size_t counted = r.entries_held.load();
    ListingRead read{.listing = &r.listing, .most = counted + ahead.entries.free()};
    r.read_tried = true;
    r.read_error = ahead.base->read_listing(r.dir, &read);
    r.unlisted = read.unlisted;
    r.notes = std::move(read.notes);
    r.read = true;
    if (r.read_error != 0 || read.cut) {
        if (read.cut) {
            ahead.last_held.store(ENTRIES_AHEAD_MAX, std::memory_order_relaxed);
            r.parent->children_too_long.store(true, std::memory_order_relaxed);
            r.read_error = 0;
            drop_listing(r);
        } else {
            ahead.entries.give(r.entries_held.exchange(0));
        }
        return false;
    }
    return true;
}

// Counts what a record read ahead holds of the cap on entries, before its
// plan is given to it: its listing, and the files of its plan, whose names
// the plan holds again until the sweep is done with the directory. False,
// with the listing dropped, where the cap has no room for it.
bool count_read(Record &r, std::size_t held)
{
    std::size_t counted = r.entries_held.load();
    ahead.last_held.store(held, std::memory_order_relaxed);
    if (held > counted && !ahead.entries.try_take(held - counted)) {
        drop_listing(r);
        return false;
    }
    if (held < counted)
        ahead.entries.give(counted - held);
    r.entries_held.store(held);
    return true;
}

// An open of a subdirectory that began then ended now. Written only when it
// changes: every thread reads it as it looks for work.
void note_open_time(std::chrono::steady_clock::time_point began)
{
    bool slow = std::chrono::steady_clock::now() - began >= SLOW_OPEN;
    if (ahead.opens_slow.load(std::memory_order_relaxed) != slow)
        ahead.opens_slow.store(slow, std::memory_order_relaxed);
}

// Opens, reads and plans a record claimed, relative to its parent, and
// deletes its files where they make one chunk. Where memory runs out
// (std::bad_alloc) it fails before anything is deleted.
void prepare(Record &r)
{
    const SourceDir &parent = r.parent->dir;
    auto began = std::chrono::steady_clock::now();
    r.open_error = ahead.base->open_subdirectory(parent, r.name.data(), r.name.size(), &r.dir, &r.st);
    note_open_time(began);
    if (r.open_error != 0) {
        if (r.fd_counted.exchange(false))
            ahead.descriptors.give(1);
        let_claim_go(r);
        return;
    }
    r.time_left.store(r.st.st_mtim);
    // A directory on another file system than the start's is not entered
    // under -x: there is nothing to read.
    if (ahead.settings.devices.keeps_out(r.st.st_dev) || r.state.load() == RecordState::cancelled) {
        let_claim_go(r);
        return;
    }
    Plan plan;
    bool listed = read_counted(r);
    if (listed)
        plan = plan_of(r.listing, r.depth, r.text_length);
    if (!listed || !count_read(r, r.listing.live() + entry_count(plan.file_at))) {
        ahead.files.give(r.files_kept.exchange(0));
        return;
    }
    give_plan(r, std::move(plan));
    r.planned_from_read = true;
    ahead.last_files.store(r.files.size(), std::memory_order_relaxed);
    // What it was expected to hold beyond the files it holds goes back.
    std::size_t kept = r.files_kept.load();
    if (kept > r.files.size()) {
        r.files_kept.store(r.files.size());
        ahead.files.give(kept - r.files.size());
    }
    delete_at_once(r);
}

// A record its thread could not prepare for want of memory goes back to
// being claimed only, for the sweep to open itself.
void abandon(Record &r)
{
    give_back_counts(r);
    ahead.base->close(r.dir);
    r.listing.clear();
    r.read = false;
    r.read_tried = false;
    r.planned_from_read = false;
    r.notes.clear();
    r.open_error = 0;
    r.read_error = 0;
    RecordState opening = RecordState::opening;
    if (r.state.compare_exchange_strong(opening, RecordState::abandoned))
        ahead.sweep_sleep.moved(&r.state);
}

// Makes what a thread prepared of a record known, and offers the work it
// still calls for; the sweep may take it from here on. One cancelled
// meanwhile gives back what it holds when it is freed. True when it left
// no work to offer.
bool publish(Record &r)
{
    RecordState opening = RecordState::opening;
    if (!r.state.compare_exchange_strong(opening, RecordState::ready, std::memory_order_acq_rel))
        return true;
    ahead.sweep_sleep.moved(&r.state);
    if (!r.planned || (r.child_count == 0 && chunks_waiting(r) == 0))
        return true;
    offer_plan(r);
    return false;
}

// Counts the calling thread among those opening subdirectories of a record
// while it lives.
class OpeningChild
{
  public:
    explicit OpeningChild(Record &parent) : count_(parent.children_opening)
    {
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    ~OpeningChild()
    {
        count_.fetch_sub(1, std::memory_order_relaxed);
    }
    OpeningChild(const OpeningChild &) = delete;
    OpeningChild &operator=(const OpeningChild &) = delete;

  private:
    std::atomic<unsigned> &count_;
};

// Claims the subdirectory at place of a record into its slot, then opens,
// reads and plans it. Nothing where the sweep got to the slot first. True
// when it left no work below it: then the parent's next subdirectory is
// still the work nearest the sweep of all this thread found.
bool run_child(Record &parent, std::size_t place, const Claim &claim)
{
    OpeningChild opening(parent);
    Record *r = nullptr;
    try {
        r = make_child(parent, place);
    } catch (const std::bad_alloc &) {
        ahead.entries.give(claim.entries);
        ahead.files.give(claim.files);
        ahead.directories.give(1);
        ahead.descriptors.give(1);
        throw;
    }
    // What was counted when it was claimed.
    r->counted.store(true);
    r->fd_counted.store(true);
    r->entries_held.store(claim.entries);
    r->files_kept.store(claim.files);
    // Held for this thread before the slot holds it: the sweep may take it
    // out of the slot, and let the slot's hold go, at once.
    hold(*r);
    Record *empty = nullptr;
    if (!parent.children[place].compare_exchange_strong(empty, r, std::memory_order_acq_rel)) {
        destroy(r);
        return true;
    }
    // A parent the sweep closed or cancelled meanwhile takes none: whoever
    // takes it out of the slot lets the slot's hold go.
    if (parent.closed.load()) {
        if (parent.children[place].exchange(GONE, std::memory_order_acq_rel) == r)
            release(r);
        release(r);
        return true;
    }
    auto began = std::chrono::steady_clock::now();
    try {
        prepare(*r);
    } catch (const std::bad_alloc &) {
        abandon(*r);
        release(r);
        throw;
    }
    pool_note_time(began, 1);
    bool nothing_left = publish(*r);
    // Made known first: the sweep may be waiting for it.
    if (parent.removed != nullptr)
        do_queued_removals(parent);
    release(r);
    return nothing_left;
}

// Whether opens are slow and as many threads as may then open
// subdirectories of a record at once do so.
bool crowded(const Record &r)
{
    return ahead.opens_slow.load(std::memory_order_relaxed) &&
           r.children_opening.load(std::memory_order_relaxed) >= OPENERS_PER_DIRECTORY;
}

bool work_crowded(const PoolWork &work)
{
    return work.lane == DIRECTORIES_LANE && crowded(*static_cast<const RecordWork &>(work).record);
}

// Runs the subdirectories of a record a thread of the pool claimed: while
// each leaves no work below it and the record is not crowded, the thread
// claims the next one itself, as the queue would hand it that one next, and
// spares the queue's lock and a wake-up for each small directory.
//
// The first of them tells what the others are likely to hold (before any
// directory was read ahead, the subdirectories were offered for one thread
// only): threads are woken for the rest as they call for.
void run_children(Record &r, const PoolPiece &first)
{
    bool more = run_child(r, first.index, {first.counted[0], first.counted[1]});
    if (r.next_child.load() < r.child_count)
        pool_want(threads_for_children(r));
    PoolPiece piece;
    while (more && !crowded(r) && take_child(r, &piece) == Take::piece) {
        release(&r); // the hold of the piece taken: the first one's holds it still
        pool_between_pieces();
        more = run_child(r, piece.index, {piece.counted[0], piece.counted[1]});
    }
}

// --- The pool's user --------------------------------------------------------------------

Take take_piece(PoolWork &work, PoolPiece *piece)
{
    Record &r = *static_cast<RecordWork &>(work).record;
    return work.lane == FILES_LANE ? take_chunk(r, piece) : take_child(r, piece);
}

void run_piece(const PoolPiece &piece)
{
    pool_thread = true;
    Record &r = *static_cast<RecordWork &>(*piece.work).record;
    if (piece.work->lane == FILES_LANE)
        run_chunk_piece(r, piece.index);
    else
        run_children(r, piece);
    release(&r);
}

// A work left its queue: the queue lets its record go. Chunks that wait only
// for a thread to spare in their directory are offered again once one is.
void work_left(PoolWork &work)
{
    Record &r = *static_cast<RecordWork &>(work).record;
    if (work.lane == FILES_LANE && r.chunks_running.load() < THREADS_PER_DIRECTORY && chunks_waiting(r) > 0 &&
        r.state.load() != RecordState::cancelled)
        offer(r.files_work, 1);
    release(&r);
}

void thread_resting()
{
    pool_thread = true;
    free_dirent_buffer();
}

const PoolUser pool_user = {work_before, take_piece, run_piece, work_left, thread_resting, work_crowded};

// --- The sweep's side ------------------------------------------------------------------

// Once the work ahead stopped for want of memory, the sweep says so, once.
void settle()
{
    if (ahead.said || !pool_halted())
        return;
    ahead.said = true;
    say_out_of_memory("cannot work ahead");
}

// Does one piece of the work the sweep waits near, on its own thread, as a
// thread of the pool would: true when there was one.
bool help(Record &r, bool files)
{
    PoolPiece piece;
    if ((files ? take_chunk(r, &piece) : take_child(r, &piece)) != Take::piece)
        return false;
    try {
        if (files)
            run_chunk_piece(r, piece.index);
        else
            run_child(r, piece.index, {piece.counted[0], piece.counted[1]});
    } catch (const std::bad_alloc &) {
        pool_halt();
    }
    release(&r);
    return true;
}

// The sweep waits without a lock until the value moves from seen: a short
// while looking, then doing the work that waits nearest (of the record near,
// its files or its subdirectories), then asleep until whoever moves it wakes
// it.
template <typename T> void wait_for_change(const std::atomic<T> &value, T seen, Record &near, bool files)
{
    ShortWhile looking(SWEEP_LOOKS);
    do
        if (value.load(std::memory_order_acquire) != seen)
            return;
    while (looking.again());
    while (value.load(std::memory_order_acquire) == seen)
        if (!help(near, files)) {
            ahead.sweep_sleep.wait(value, seen);
            return;
        }
}

// The sweep's hold of a directory's changes, to look at it or to remove a
// subdirectory. Removals under way let it have them once the one they are
// at is done, which takes less than sleeping on the mutex and being woken
// would: it looks a short while first. Threads that queue a removal
// meanwhile wait for it to let them go, and then do the queued ones.
class SweepHold
{
  public:
    explicit SweepHold(Record &r) : r_(r), hold_(r.changes, std::defer_lock)
    {
        r_.sweep_holds.store(true);
        if (hold_.try_lock())
            return;
        ShortWhile looking(SWEEP_LOOKS_FOR_CHANGES);
        while (!hold_.try_lock())
            if (!looking.again()) {
                hold_.lock();
                return;
            }
    }
    // Or only where nobody holds them now.
    SweepHold(Record &r, std::try_to_lock_t) : r_(r), hold_(r.changes, std::defer_lock)
    {
        r_.sweep_holds.store(true);
        if (!hold_.try_lock())
            r_.sweep_holds.store(false);
    }
    ~SweepHold()
    {
        if (!hold_.owns_lock())
            return;
        hold_.unlock();
        r_.sweep_holds.store(false);
    }
    bool owns_lock() const
    {
        return hold_.owns_lock();
    }
    SweepHold(const SweepHold &) = delete;
    SweepHold &operator=(const SweepHold &) = delete;

  private:
    Record &r_;
    std::unique_lock<std::mutex> hold_;
};

// Whether a look at a directory finds nobody else changed it, taken
// without its changes. Each removal ahead takes the time before it (the
// time after the one before, where it holds the changes still) and after
// it. While one goes on, a look under the mutex would wait for it to end
// and find the time it left: so this look takes no time of its own. What a
// removal's time before finds changed is told by the next look, as if the
// change had come just after this one. Otherwise it takes the time, and
// tells where no removal began or ended meanwhile. False where it cannot
// tell (the look under the mutex then tells, and says what failed).
bool unchanged_at_a_look(const Record &r, struct timespec *now)
{
    unsigned before = r.removing.load(std::memory_order_acquire);
    if (r.changed_by_others.load(std::memory_order_relaxed))
        return false;
    if (before % 2 != 0) {
        *now = r.time_left.load();
        return true;
    }
    if (ahead.base->directory_time(r.dir, now) != 0)
        return false;
    bool same = !r.changed_by_others.load(std::memory_order_relaxed) && r.time_left.is(*now);
    std::atomic_thread_fence(std::memory_order_acquire);
    return same && r.removing.load(std::memory_order_relaxed) == before;
}

// Opens a record the sweep made itself, or one a thread abandoned.
void open_here(Record &r)
{
    r.open_error = ahead.base->open_subdirectory(r.parent->dir, r.name.data(), r.name.size(), &r.dir, &r.st);
    r.time_left.store(r.st.st_mtim);
}

// The subdirectories from place from to place to that are not removed
// ahead yet never will be: the sweep passes them by, or is done with their
// parent.
void keep_from_removal(Record &parent, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; parent.removed != nullptr && i < to; ++i) {
        int state = parent.removed[i].load(std::memory_order_relaxed);
        while ((state == Removal::not_asked || state == Removal::queued) &&
               !parent.removed[i].compare_exchange_weak(state, Removal::the_sweeps)) {
        }
    }
}

// The places of the parent's subdirectories the sweep passes by before the
// one at place are gone: no thread claims them any more, and what was
// claimed of them is cancelled.
void pass_by(Record &parent, std::size_t place)
{
    keep_from_removal(parent, parent.sweep_next, place);
    for (std::size_t i = parent.sweep_next; i < place; ++i) {
        Record *r = parent.children[i].exchange(GONE, std::memory_order_acq_rel);
        if (is_record(r)) {
            cancel(*r);
            release(r);
        }
    }
    std::size_t next = parent.next_child.load();
    while (next < place + 1 && !parent.next_child.compare_exchange_weak(next, place + 1)) {
    }
    parent.sweep_next = place + 1;
}

// The sweep takes a record a thread claimed: once it is known, or as its
// own where the thread abandoned it. What it counted ahead is the sweep's
// now.
void take_claimed(Record &parent, Record &r)
{
    for (;;) {
        RecordState state = r.state.load(std::memory_order_acquire);
        if (state == RecordState::opening) {
            wait_for_change(r.state, state, parent, false);
            continue;
        }
        if (r.state.compare_exchange_strong(state, RecordState::taken, std::memory_order_acq_rel)) {
            if (r.counted.exchange(false))
                ahead.directories.give(1);
            if (r.fd_counted.exchange(false))
                ahead.descriptors.give(1);
            if (state == RecordState::abandoned)
                open_here(r);
            return;
        }
    }
}

// The record of the subdirectory at place that the sweep enters: the one a
// thread claimed, or one it makes itself where none did. Null where it
// cannot have one (the work ahead stopped): then it goes on without.
Record *enter_place(Record &parent, std::size_t place)
{
    pass_by(parent, place);
    Record *r = parent.children[place].load(std::memory_order_acquire);
    if (r == nullptr && !pool_halted()) {
        Record *own = nullptr;
        try {
            own = make_child(parent, place);
        } catch (const std::bad_alloc &) {
            pool_halt();
        }
        if (own != nullptr) {
            own->state.store(RecordState::taken, std::memory_order_relaxed);
            if (parent.children[place].compare_exchange_strong(r, own, std::memory_order_acq_rel)) {
                open_here(*own);
                return own;
            }
            destroy(own);
        }
    }
    if (r == nullptr) {
        r = parent.children[place].exchange(GONE, std::memory_order_acq_rel);
        if (!is_record(r))
            return nullptr;
        cancel(*r);
        release(r);
        return nullptr;
    }
    if (r == GONE)
        return nullptr;
    take_claimed(parent, *r);
    return r;
}

// The sweep is done with a record: it leaves its parent's slot, what it
// planned below and did not serve goes, and its works are over.
void close_record(Record *r)
{
    r->closed.store(true);
    const Record *sweeping = r;
    ahead.sweep_files.compare_exchange_strong(sweeping, nullptr, std::memory_order_relaxed);
    if (r->parent != nullptr) {
        Record *held = r;
        r->parent->children[r->place].compare_exchange_strong(held, GONE, std::memory_order_acq_rel);
    }
    let_children_go(*r);
    keep_from_removal(*r, 0, r->child_count);
    std::size_t end = r->child_count;
    r->next_child.store(end);
    r->next_chunk.store(r->chunk_count);
    ahead.entries.give(r->entries_held.exchange(0));
    ahead.files.give(r->files_ahead.exchange(0));
    release(r);
}

// This chunk and those before it are reached now: what threads did of them
// no longer counts as ahead. (Those a thread began: one the sweep does
// itself is not ahead.)
void reach_chunks(Record &r, std::size_t chunk)
{
    for (; r.chunks_reached <= chunk; ++r.chunks_reached) {
        ChunkState state = r.chunks[r.chunks_reached].load(std::memory_order_acquire);
        if (state == ChunkState::running || state == ChunkState::done_ahead) {
            std::size_t files = chunk_files(r, r.chunks_reached);
            r.files_ahead.fetch_sub(files);
            ahead.files.give(files);
        }
    }
}

// What the work ahead did with a file the levels ask for, waiting for work
// under way, doing it here when none has begun. Null when that file was not
// planned: the base source does it.
const FileOutcome *served_file(const SourceDir &dir, const FileAsk &file)
{
    Record *r = record_of(dir);
    if (r == nullptr || !r->planned || file.index == NOT_PLANNED || file.index >= r->files.size() ||
        !same_name(r->plan.file_names, r->plan.file_at, file.index, file.name, file.length))
        return nullptr;
    std::size_t chunk = file.index / CHUNK_FILES;
    ahead.sweep_files.store(r, std::memory_order_relaxed);
    // The sweep deletes here now: what the claim kept for the first chunks
    // goes back, and the chunks take from the cap as the sweep's own do.
    if (r->files_kept.load(std::memory_order_relaxed) != 0)
        ahead.files.give(r->files_kept.exchange(0));
    reach_chunks(*r, chunk);
    for (;;) {
        ChunkState state = r->chunks[chunk].load(std::memory_order_acquire);
        if (state == ChunkState::done_ahead)
            break;
        if (state == ChunkState::own) {
            // Asked for in order, each file once for its size and once to
            // be deleted: done the first time.
            if (file.index >= r->own_next) {
                delete_planned(*r, file.index);
                r->own_next = file.index + 1;
            }
            break;
        }
        if (state == ChunkState::running) {
            wait_for_change(r->chunks[chunk], state, *r, true);
            continue;
        }
        // No thread began it: the sweep takes it.
        r->chunks[chunk].compare_exchange_strong(state, ChunkState::own);
    }
    return &r->files[file.index];
}

// What the work ahead did with the removal of the subdirectory at place:
// done (its errno + 1), waiting for one under way. One still queued the
// sweep removes as the work ahead would, so that its time is accounted for;
// one never asked is the sweep's to do: 0.
int removal_served(Record &parent, std::size_t place)
{
    std::atomic<int> &slot = parent.removed[place];
    for (;;) {
        int state = slot.load(std::memory_order_acquire);
        if (state > 0)
            return state;
        if (state == Removal::running) {
            wait_for_change(slot, state, parent, false);
            continue;
        }
        if (state == Removal::queued) {
            // Whoever holds the changes does the queued removals, this one
            // too: where nobody does, the sweep removes it itself.
            SweepHold hold_changes(parent, std::try_to_lock);
            if (!hold_changes.owns_lock())
                wait_for_change(slot, state, parent, false);
            else if (slot.compare_exchange_strong(state, Removal::running))
                remove_taken(parent, place, false);
            continue;
        }
        if (state == Removal::the_sweeps || slot.compare_exchange_strong(state, Removal::the_sweeps))
            return 0;
    }
}

// The entries of the listing a level holds that are subdirectories the
// work ahead removed: the directory no longer holds them, but the sweep has
// not reached them, so that a read of the directory keeps them and the
// sweep still enters and reports each as it would had it removed it itself.
std::vector<KeptEntry> removed_entries(const Record &r, const KeptListing &listing)
{
    std::vector<KeptEntry> out;
    for (std::size_t place = 0; r.removed != nullptr && place < r.child_count; ++place) {
        ListingCursor c;
        std::size_t at = r.plan.dir_at[place];
        if (r.removed[place].load(std::memory_order_relaxed) == 1 &&
            listing.find(r.plan.dir_names.data() + at, r.plan.dir_at[place + 1] - at, &c))
            out.push_back({std::string(c.name, c.length), c.attr});
    }
    return out;
}

// The sweep plans below a directory it read itself: the files of its first
// chunk it deletes itself as it gets to them, the rest is offered. True
// when the plan is made from this listing.
bool plan_here(Record &r, const KeptListing &listing)
{
    if (r.planned || pool_halted())
        return false;
    try {
        give_plan(r, plan_of(listing, r.depth, r.text_length));
    } catch (const std::bad_alloc &) {
        pool_halt();
        return false;
    }
    if (r.chunk_count > 0)
        r.chunks[0].store(ChunkState::own, std::memory_order_relaxed);
    offer_plan(r);
    return true;
}

// The lines of a record the sweep reads as it takes it over: its state, its
// descriptor and status, its listing.
constexpr std::size_t RECORD_LINES_TAKEN = 6;

// The sweep enters r, at place in its parent: it asks for the record it
// will enter next, its first subdirectory's or else its next sibling's,
// which a thread prepared. A hint only: the slot is read, the record not,
// and it may be gone by the time the sweep gets there.
void prefetch_next_entered(const Record &parent, std::size_t place, const Record &r)
{
    const Record *next = nullptr;
    if (r.planned && r.child_count > 0)
        next = r.children[0].load(std::memory_order_relaxed);
    else if (place + 1 < parent.child_count)
        next = parent.children[place + 1].load(std::memory_order_relaxed);
    if (!is_record(next))
        return;
    for (std::size_t line = 0; line < RECORD_LINES_TAKEN; ++line)
        __builtin_prefetch(reinterpret_cast<const char *>(next) + line * CACHE_LINE_BYTES);
}

} // namespace

int AheadSource::open_subdirectory(const SourceDir &parent, const char *name, std::size_t length,
                                   SourceDir *child, struct stat *st)
{
    settle();
    Record *p = record_of(parent);
    std::size_t place = 0;
    Record *r = nullptr;
    if (p != nullptr && p->planned && find_place(*p, p->sweep_next, name, length, &place))
        r = enter_place(*p, place);
    settle();
    if (r == nullptr)
        return ahead.base->open_subdirectory(base_dir(parent), name, length, child, st);
    if (r->open_error != 0) {
        int failure = r->open_error;
        close_record(r);
        return failure;
    }
    *st = r->st;
    child->fd = r->dir.fd;
    child->record = r;
    // The listing read ahead is what the sweep reads next.
    if (r->read)
        r->listing.prefetch();
    prefetch_next_entered(*p, place, *r);
    return 0;
}

int AheadSource::read_listing(SourceDir &dir, ListingRead *read)
{
    settle();
    Record *r = record_of(dir);
    if (r == nullptr)
        return ahead.base->read_listing(dir, read);
    if (r->read) {
        r->read = false;
        read->listing->swap(r->listing);
        r->listing.clear();
        read->unlisted = r->unlisted;
        read->notes = std::move(r->notes);
        // The plan keeps its files' names until the sweep is done with the
        // directory: they stay counted until then.
        std::size_t planned = std::min(r->entries_held.load(), r->files.size());
        ahead.entries.give(r->entries_held.exchange(planned) - planned);
        r->plan_is_levels = r->planned_from_read && r->read_error == 0;
        return r->read_error;
    }
    read->again = r->read_tried;
    int failure = ahead.base->read_listing(r->dir, read);
    r->plan_is_levels = failure == 0 && plan_here(*r, *read->listing);
    settle();
    return failure;
}

int AheadSource::directory_time(const SourceDir &dir, struct timespec *time)
{
    return ahead.base->directory_time(base_dir(dir), time);
}

int AheadSource::look_again(SourceDir &dir, Look *look, ListingRead *read)
{
    Record *r = record_of(dir);
    if (r == nullptr)
        return ahead.base->look_again(dir, look, read);
    if (!look->changed_by_us && unchanged_at_a_look(*r, &look->now)) {
        look->changed = false;
        return 0;
    }
    // No removal ahead changes the directory while the look lasts, so that
    // a read of it made meanwhile and the removals ahead agree. Removals
    // under way stop between two for it.
    SweepHold hold_changes(*r);
    int failure = ahead.base->directory_time(r->dir, &look->now);
    if (failure != 0)
        return failure;
    look->changed = (r->changed_by_others.load() || !r->time_left.is(look->now)) && !look->changed_by_us;
    r->time_left.store(look->now);
    r->changed_by_others.store(false);
    if (!look->changed)
        return 0;
    r->plan_is_levels = false;
    std::vector<KeptEntry> kept = removed_entries(*r, *look->held);
    read->kept = &kept;
    read->again = true;
    failure = ahead.base->read_listing(r->dir, read);
    read->kept = nullptr;
    return failure;
}

bool AheadSource::plans_files(const SourceDir &dir, const std::string &pattern, USHORT mask)
{
    return record_of(dir) != nullptr && ahead.settings.delete_ahead && mask == ahead.settings.mask &&
           pattern == ahead.settings.pattern;
}

bool AheadSource::planned_no_files(const SourceDir &dir, const std::string &pattern, USHORT mask)
{
    const Record *r = record_of(dir);
    return r != nullptr && r->plan_is_levels && r->plan.files_admitted == 0 && mask == ahead.settings.mask &&
           pattern == ahead.settings.pattern;
}

int AheadSource::examine_file(SourceDir &dir, const FileAsk &file, FileLook *look)
{
    const FileOutcome *done = served_file(dir, file);
    if (done == nullptr)
        return ahead.base->examine_file(base_dir(dir), file, look);
    look->directory = done->what == FileOutcome::directory;
    look->size = done->size;
    return done->what == FileOutcome::unexamined ? done->error : 0;
}

int AheadSource::delete_file(SourceDir &dir, const FileAsk &file)
{
    const FileOutcome *done = served_file(dir, file);
    if (done == nullptr)
        return ahead.base->delete_file(base_dir(dir), file);
    return done->error;
}

int AheadSource::remove_directory(SourceDir &parent, const char *name, std::size_t length, bool *time_kept)
{
    Record *p = record_of(parent);
    std::size_t place = 0;
    if (p != nullptr && p->planned && p->removed != nullptr &&
        find_place(*p, p->sweep_next > 0 ? p->sweep_next - 1 : 0, name, length, &place)) {
        int done = removal_served(*p, place);
        if (done > 0) {
            *time_kept = true;
            return done - 1;
        }
    }
    return ahead.base->remove_directory(base_dir(parent), name, length, time_kept);
}

void AheadSource::close(SourceDir &dir)
{
    settle();
    Record *r = record_of(dir);
    if (r == nullptr) {
        ahead.base->close(dir);
        return;
    }
    // The holder lets its copy of the descriptor go first, so that it is
    // closed where the record is freed.
    dir.fd.reset();
    dir.record = nullptr;
    close_record(r);
}

DirSource &begin_ahead(DirSource &base, const AheadSettings &settings, SourceDir &start,
                       std::size_t text_length, const struct timespec &start_time)
{
    ahead.base = &base;
    ahead.settings = settings;
    ahead.every_name = every_name(settings.pattern);
    ahead.directories.reset(DIRECTORIES_AHEAD_MAX, DIRECTORIES_WAKE);
    ahead.entries.reset(ENTRIES_AHEAD_MAX, ENTRIES_WAKE);
    ahead.descriptors.reset(settings.descriptors, DESCRIPTORS_WAKE);
    ahead.files.reset(FILES_AHEAD_MAX, CHUNK_FILES);
    ahead.said = false;
    ahead.last_held.store(0);
    ahead.last_files.store(0);
    ahead.opens_slow.store(false);
    Record *r = make_record();
    r->state.store(RecordState::taken, std::memory_order_relaxed);
    r->text_length = text_length;
    r->time_left.store(start_time);
    r->dir = std::move(start);
    start.fd = r->dir.fd;
    start.record = r;
    // Every thread now reads and plans directories another frees.
    share_blocks(true);
    pool_start(pool_user, {.threads = settings.threads - 1, .processors = settings.processors, .lanes = 2});
    ahead.running = true;
    return serving;
}

void end_ahead()
{
    if (!ahead.running)
        return;
    pool_stop();
    share_blocks(false);
    ahead.running = false;
}

AheadHeld ahead_held()
{
    return {.records = ahead.records.load(),
            .entries_high_water = ahead.entries.high_water(),
            .entries_cap = ahead.entries.limit()};
}
