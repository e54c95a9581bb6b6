// Threads that work beside the sweep's own: they take work from ordered
// queues, within caps, and free what others hand them to free. The pool
// knows nothing of what the work is: its user says in which order work is
// wanted, what one piece of a work is, and does it, and may call a work
// crowded: a thread then takes one next to it in the queue first.
//
// Threads start as work waits that no other thread will take, never more
// than the settings allow, and sleep when there is none. A thread that finds
// nothing looks again a while first, where a processor is spare for it (the
// threads awake, the user's among them, are fewer than the processors), and
// at most a few do that at once. The pool's lock guards its queues alone;
// offering work, giving back what a cap counted and handing something over
// to be freed take no lock, so the sweep's own thread never waits for it.
#pragma once

#include "platform/spin.h"

#include <atomic>
#include <chrono>
#include <cstddef>

// Looking again and again for a short while, as the pool's threads do when
// they find nothing, and as its user may while it waits for a thread: a
// pause between two looks, the clock read once in 16.
class ShortWhile
{
  public:
    explicit ShortWhile(std::chrono::microseconds within) : until_(std::chrono::steady_clock::now() + within)
    {
    }
    // After a pause: whether to look again.
    bool again()
    {
        pause_between_looks();
        return ++looks_ % 16 != 0 || std::chrono::steady_clock::now() < until_;
    }

  private:
    std::chrono::steady_clock::time_point until_;
    unsigned looks_ = 0;
};

// Work as the pool queues it, a part of the user's own record. The fields
// are the pool's.
struct PoolWork {
    unsigned lane = 0;               // the queue it goes to: each is ordered alone
    std::atomic<bool> queued{false}; // it stands in a queue or is offered to one
    PoolWork *child = nullptr;       // its place in the queue
    PoolWork *sibling = nullptr;
    PoolWork *next_offered = nullptr;
};

// One piece of a work: what a thread does at once.
struct PoolPiece {
    PoolWork *work = nullptr;
    std::size_t index = 0;
    std::size_t counted[2] = {0, 0}; // what the user counted against its caps for it
};

// What taking a piece of a work gave.
enum class Take {
    piece,     // a piece, counted against the caps it needs
    none_left, // nothing: the work leaves its queue
    held_back, // nothing now: a cap holds it back, and it stays
};

// What the pool's user does. The first two are called under the pool's
// lock, so they wait for nothing and allocate nothing.
struct PoolUser {
    // Whether a is wanted before b (of the same lane or not); the order of
    // two works never changes while they are queued.
    bool (*before)(const PoolWork &a, const PoolWork &b);
    // Takes the next piece of a work for the calling thread.
    Take (*take)(PoolWork &work, PoolPiece *piece);
    // Does a piece.
    void (*run)(const PoolPiece &piece);
    // The work left its queue (none was left of it, or the pool halted):
    // the user may offer it again.
    void (*left)(PoolWork &work);
    // A thread is about to sleep, or to end: it gives back what it holds
    // for itself alone.
    void (*resting)();
    // Under the lock too: whether enough threads work at a work already
    // that another one next to it in the queue should go first. Null where
    // none ever is.
    bool (*crowded)(const PoolWork &work) = nullptr;
};

struct PoolSettings {
    unsigned threads = 0;    // at most
    unsigned processors = 1; // the process may run on: more threads start only for slow work
    unsigned lanes = 1;      // at most 2
};

// Starts taking work, with no thread yet: they start as work is offered.
void pool_start(const PoolUser &user, const PoolSettings &settings);

// Any thread, without waiting: queues a work that is in no queue (nothing
// when it stands in one already), and wakes or starts threads for up to
// pieces of it; a thread of the pool that offers it counts as one of them,
// as it looks for work next. False when it was queued already, or the pool
// halted.
bool pool_offer(PoolWork &work, std::size_t pieces);

// Any thread, without waiting: wakes or starts threads for up to pieces of
// work that stands queued already, where the caller learned since it was
// offered that it calls for more threads; a thread of the pool counts as
// one of them.
void pool_want(std::size_t pieces);

// A cap on what the pool's work holds at once: counted up before it is
// held, down when it is let go. Giving back wakes as many threads that it
// held back as what is free admits, a thread for each unit. Every thread
// counts on it: it takes a cache line of its own.
class alignas(CACHE_LINE_BYTES) PoolCap
{
  public:
    void reset(std::size_t limit, std::size_t unit);
    // Counts n, unless that would leave less than leave below the limit:
    // then nothing, and false.
    bool try_take(std::size_t n, std::size_t leave = 0);
    // Counts n whatever the limit (what was held before it was counted).
    void take(std::size_t n);
    void give(std::size_t n);
    // Gives back n just counted, waking nobody: for a taking undone under
    // the pool's lock.
    void untake(std::size_t n);
    // Whether n more fit under the limit now, and how many do.
    bool room(std::size_t n) const;
    std::size_t free() const;
    // The units that are free: as many threads as a giving back of them
    // would wake.
    std::size_t free_units() const;
    std::size_t held() const;
    std::size_t limit() const;
    // The most ever counted at once since the reset.
    std::size_t high_water() const;

  private:
    void note_high(std::size_t now);
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> high_{0};
    std::size_t limit_ = 0;
    std::size_t unit_ = 1;
};

// Something to free, handed over to the pool's threads: the one that takes
// it calls free(item).
struct PoolFreed {
    PoolFreed *next = nullptr;
    void (*free)(PoolFreed *item) = nullptr;
};

// Any thread, without waiting: hands an item over to be freed.
void pool_free_later(PoolFreed &item);

// A thread of the pool whose piece goes on to more work of its own, without
// going back to the queues, calls this between the parts of it: what was
// handed over to be freed meanwhile is freed. Nothing on other threads.
void pool_between_pieces();

// Any thread: nothing more is begun. The queues are emptied (left for each
// work), the threads leave once done with their pieces; what is handed over
// to be freed is still freed. For a user that cannot go on (its memory ran
// out).
void pool_halt();
bool pool_halted();

// Stops every thread and waits for it to end, frees what was handed over,
// and empties the queues (left for each work). The pool may be started
// again.
void pool_stop();

// A piece of work tells how long it took from began for this many items:
// where the system kept it waiting at least a while for each, threads past
// the processors may start (a network file system), else not.
void pool_note_time(std::chrono::steady_clock::time_point began, std::size_t items);

// The number of threads started since the pool was.
unsigned pool_threads_started();

// Any thread: whether a thread that would wait by looking again and again
// takes a processor no other thread needs (the threads awake, the user's
// among them, are fewer than the processors). Where not, looking takes the
// turns of the thread it waits for.
bool pool_processor_to_spare();
