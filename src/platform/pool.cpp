// The pool's threads, its queues, its caps and what it frees for others.
//
// Each queue is a pairing heap of the works offered to it, ordered by the
// user: a work is linked into it through its own fields, so that queueing
// takes no memory. Work offered goes first onto a stack that takes no lock,
// and the thread that next takes the lock moves it into the queues.
//
// A thread sleeps on a word of its own, so that whoever wakes threads wakes
// exactly as many as there is work for, and the ones it means: those that
// found nothing at all for new work, those a cap held back for what a cap
// gave back.
#include "platform/pool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <new>
#include <pthread.h>

// The C library gives a thread its first signal mask as an attribute of its
// start from glibc 2.32 on.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#define SWEEP_THREAD_SIGMASK_ATTR 1
#else
#define SWEEP_THREAD_SIGMASK_ATTR 0
#endif

namespace
{

// Threads at most: the run's threads less the sweep's own.
constexpr unsigned SLOTS = 256;
// The stack of a thread: what its calls take, with room to spare, far less
// than the process's own, which every thread would otherwise reserve.
constexpr std::size_t THREAD_STACK_BYTES = 256 * 1024;
// How long a thread that finds nothing looks again before it sleeps, and how
// many look at once: work nearly always comes within that, and a sleep and
// a wake-up cost more, but more lookers would take the processors the busy
// threads need.
constexpr auto LOOK_AGAIN = std::chrono::microseconds(20);
constexpr unsigned LOOKERS_MAX = 1;
// The works next to a crowded first that a thread looks at for one that is
// not: the queue's lock is held meanwhile.
constexpr unsigned SPREAD_LOOKS = 8;
// Items handed over to be freed that wake a thread to free them.
constexpr std::size_t FREE_WAKE = 32;
// Beyond the processors, a thread starts only while the work takes at least
// this long for each item (see pool_note_time).
constexpr auto SLOW_ITEM = std::chrono::microseconds(50);

// Where a thread stands, in the word it sleeps on.
enum : std::uint32_t {
    RUNNING,
    IDLE, // asleep: it found no work
    HELD, // asleep: a cap held back the work it found
    WOKEN,
};

// A thread's word is written by the thread and by those that wake it: each
// takes a line of its own.
struct alignas(CACHE_LINE_BYTES) Slot {
    std::atomic<std::uint32_t> state{RUNNING};
    pthread_t thread;
};

// What the threads write often stands apart from what they only read, and
// from each other: the lock and its queues, the offers, the moves and the
// lookers, and the hand-overs to free each take a line of their own.
struct Pool {
    // Read by every thread, written seldom: at the start, as each thread
    // starts, at a halt or the stop, and as the work turns slow or not.
    PoolUser user = {};
    PoolSettings settings;
    std::atomic<bool> slow{false};
    std::atomic<bool> halted{false};
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> started{0};
    std::mutex starting; // for starting threads, and for started
    alignas(CACHE_LINE_BYTES) ShortLock lock;
    PoolWork *queues[2] = {nullptr, nullptr}; // under the lock
    alignas(CACHE_LINE_BYTES) std::atomic<PoolWork *> offered{nullptr};
    // Moves with every offer, every cap given back, every hand-over that
    // wakes, and a halt or a stop: a thread that looked for work watches it
    // before it sleeps.
    alignas(CACHE_LINE_BYTES) std::atomic<std::uint32_t> moves{0};
    std::atomic<unsigned> lookers{0};
    std::atomic<unsigned> asleep{0}; // threads in rest() that sleep or are about to
    alignas(CACHE_LINE_BYTES) std::atomic<PoolFreed *> to_free{nullptr};
    std::atomic<std::size_t> to_free_count{0};
    Slot slots[SLOTS];
};

Pool pool;
// Whether this thread is one of the pool's.
thread_local bool pool_thread = false;

// --- The queues, under the lock --------------------------------------------

PoolWork *meld(PoolWork *a, PoolWork *b)
{
    if (a == nullptr)
        return b;
    if (b == nullptr)
        return a;
    if (pool.user.before(*b, *a))
        std::swap(a, b);
    b->sibling = a->child;
    a->child = b;
    return a;
}

// Melds works linked through sibling into one queue: in pairs, and the
// pairs into one.
PoolWork *meld_siblings(PoolWork *rest)
{
    PoolWork *pairs = nullptr;
    while (rest != nullptr) {
        PoolWork *a = rest;
        PoolWork *b = a->sibling;
        rest = b != nullptr ? b->sibling : nullptr;
        a->sibling = nullptr;
        if (b != nullptr)
            b->sibling = nullptr;
        PoolWork *pair = meld(a, b);
        pair->sibling = pairs;
        pairs = pair;
    }
    PoolWork *root = nullptr;
    while (pairs != nullptr) {
        PoolWork *next = pairs->sibling;
        pairs->sibling = nullptr;
        root = meld(pairs, root);
        pairs = next;
    }
    return root;
}

// Takes the first work off its queue.
void pop_first(unsigned lane)
{
    PoolWork *first = pool.queues[lane];
    PoolWork *rest = first->child;
    first->child = nullptr;
    pool.queues[lane] = meld_siblings(rest);
}

// Takes a work off its queue: the first, or one that stands next to it (a
// child of the first). What stood below it goes back below the first.
void take_off(unsigned lane, PoolWork *w)
{
    PoolWork *first = pool.queues[lane];
    if (w == first) {
        pop_first(lane);
        return;
    }
    PoolWork **link = &first->child;
    while (*link != w)
        link = &(*link)->sibling;
    *link = w->sibling;
    w->sibling = nullptr;
    PoolWork *below = meld_siblings(w->child);
    w->child = nullptr;
    pool.queues[lane] = meld(first, below);
}

// Moves what was offered into the queues.
void take_offered()
{
    for (PoolWork *w = pool.offered.exchange(nullptr, std::memory_order_acquire); w != nullptr;) {
        PoolWork *next = w->next_offered;
        w->child = nullptr;
        w->sibling = nullptr;
        pool.queues[w->lane] = meld(pool.queues[w->lane], w);
        w = next;
    }
}

// The lanes whose first work is wanted first, then the other: the number of
// them written to order.
unsigned lanes_in_order(unsigned order[2])
{
    unsigned n = 0;
    for (unsigned lane = 0; lane < pool.settings.lanes; ++lane)
        if (pool.queues[lane] != nullptr)
            order[n++] = lane;
    if (n == 2 && pool.user.before(*pool.queues[order[1]], *pool.queues[order[0]]))
        std::swap(order[0], order[1]);
    return n;
}

// Takes every work off the queues, into a list linked through next_offered.
PoolWork *empty_queues()
{
    take_offered();
    PoolWork *list = nullptr;
    for (unsigned lane = 0; lane < 2; ++lane)
        while (pool.queues[lane] != nullptr) {
            PoolWork *w = pool.queues[lane];
            pop_first(lane);
            w->next_offered = list;
            list = w;
        }
    return list;
}

// Tells the user that each work of the list left its queue; it may be
// offered again from here on.
void tell_left(PoolWork *list)
{
    while (list != nullptr) {
        PoolWork *next = list->next_offered;
        list->queued.store(false);
        pool.user.left(*list);
        list = next;
    }
}

// The work of a lane to take from: its first; but where the first is
// crowded, the first in order of the few that stand next to it (among them
// the second of the queue) that is not, if one is not. Threads then spread
// over several works where more at one would only wait for each other.
PoolWork *spread(unsigned lane)
{
    PoolWork *first = pool.queues[lane];
    if (pool.user.crowded == nullptr || !pool.user.crowded(*first))
        return first;
    PoolWork *best = first;
    unsigned looked = 0;
    for (PoolWork *w = first->child; w != nullptr && looked < SPREAD_LOOKS; w = w->sibling, ++looked)
        if (!pool.user.crowded(*w) && (best == first || pool.user.before(*w, *best)))
            best = w;
    return best;
}

// Takes the first piece of work the caps let go: of the work wanted first
// of all (or one next to it, see spread), else of the first of the other
// lane. Works with nothing left leave their queues on the way.
Take pick(PoolPiece *piece)
{
    PoolWork *gone = nullptr;
    Take got = Take::none_left;
    pool.lock.lock();
    take_offered();
    for (bool looking = true; looking;) {
        unsigned order[2];
        unsigned n = lanes_in_order(order);
        looking = false;
        got = n == 0 ? Take::none_left : Take::held_back;
        for (unsigned i = 0; i < n && got == Take::held_back; ++i) {
            PoolWork *w = spread(order[i]);
            Take t = pool.user.take(*w, piece);
            if (t == Take::piece) {
                got = t;
            } else if (t == Take::none_left) {
                take_off(order[i], w);
                w->next_offered = gone;
                gone = w;
                looking = true;
                break;
            }
        }
    }
    pool.lock.unlock();
    tell_left(gone);
    return got;
}

// --- Waking and sleeping -----------------------------------------------------

bool may_start()
{
    unsigned n = pool.started.load(std::memory_order_relaxed);
    return n < pool.settings.threads && n < SLOTS &&
           (n < pool.settings.processors || pool.slow.load(std::memory_order_relaxed));
}

bool start_thread();

// Which sleeping threads a wake is for: those that found no work, those a
// cap held back, or either.
enum Sleepers : unsigned { FOUND_NONE = 1, HELD_BACK = 2, EITHER = 3 };

bool sleeps_for(std::uint32_t state, unsigned sleepers)
{
    return (state == IDLE && (sleepers & FOUND_NONE) != 0) || (state == HELD && (sleepers & HELD_BACK) != 0);
}

// Wakes up to n sleeping threads of those sleepers; then, with start,
// starts threads for what is left, as far as the settings allow. Threads
// that look for work take some of it first.
void wake(std::size_t n, unsigned sleepers, bool start)
{
    pool.moves.fetch_add(1);
    unsigned looking = pool.lookers.load();
    n = n > looking ? n - looking : 0;
    unsigned threads = pool.started.load(std::memory_order_acquire);
    for (unsigned i = 0; i < threads && n > 0; ++i) {
        Slot &slot = pool.slots[i];
        std::uint32_t state = slot.state.load(std::memory_order_relaxed);
        if (sleeps_for(state, sleepers) && slot.state.compare_exchange_strong(state, WOKEN)) {
            wake_word(slot.state);
            --n;
        }
    }
    if (!start || n == 0 || !may_start())
        return;
    std::lock_guard<std::mutex> hold(pool.starting);
    while (n-- > 0 && may_start() && !pool.halted.load() && !pool.stopping.load() && start_thread()) {
    }
}

// Wakes every thread, whatever it sleeps for.
void wake_all()
{
    pool.moves.fetch_add(1);
    unsigned threads = pool.started.load(std::memory_order_acquire);
    for (unsigned i = 0; i < threads; ++i) {
        Slot &slot = pool.slots[i];
        std::uint32_t state = slot.state.exchange(WOKEN);
        if (state == IDLE || state == HELD)
            wake_word(slot.state);
    }
}

// Looks again for a while, unless enough threads do already: true when
// something moved meanwhile.
bool look_again(std::uint32_t seen)
{
    if (!pool_processor_to_spare())
        return false;
    if (pool.lookers.fetch_add(1) >= LOOKERS_MAX) {
        pool.lookers.fetch_sub(1);
        return false;
    }
    ShortWhile looking(LOOK_AGAIN);
    bool moved = false;
    do
        moved = pool.moves.load(std::memory_order_acquire) != seen;
    while (!moved && looking.again());
    pool.lookers.fetch_sub(1);
    return moved;
}

bool something_to_free()
{
    return pool.to_free.load(std::memory_order_relaxed) != nullptr &&
           pool.to_free_count.load(std::memory_order_relaxed) >= FREE_WAKE;
}

// A thread found nothing it may do (held: a cap held back what it found):
// it looks again a while, then sleeps until woken.
void rest(Slot &slot, bool held, std::uint32_t seen)
{
    if (look_again(seen))
        return;
    if (pool.user.resting != nullptr)
        pool.user.resting();
    std::uint32_t sleeping = held ? HELD : IDLE;
    pool.asleep.fetch_add(1, std::memory_order_relaxed);
    slot.state.store(sleeping);
    if (pool.moves.load() == seen && !pool.stopping.load() && !pool.halted.load() && !something_to_free()) {
        while (slot.state.load() == sleeping)
            sleep_on_word(slot.state, sleeping);
    }
    slot.state.store(RUNNING);
    pool.asleep.fetch_sub(1, std::memory_order_relaxed);
}

// --- Freeing -------------------------------------------------------------------

void free_handed_over()
{
    if (pool.to_free.load(std::memory_order_relaxed) == nullptr)
        return;
    pool.to_free_count.store(0, std::memory_order_relaxed);
    for (PoolFreed *item = pool.to_free.exchange(nullptr, std::memory_order_acquire); item != nullptr;) {
        PoolFreed *next = item->next;
        item->free(item);
        item = next;
    }
}

// --- The threads -----------------------------------------------------------------

void run_piece(const PoolPiece &piece)
{
    try {
        pool.user.run(piece);
    } catch (const std::bad_alloc &) {
        pool_halt();
    }
}

// Once the pool halted: the first thread that gets here empties the queues.
void leave_halted()
{
    pool.lock.lock();
    PoolWork *list = empty_queues();
    pool.lock.unlock();
    tell_left(list);
}

void work(Slot &slot)
{
    for (;;) {
        free_handed_over();
        if (pool.stopping.load(std::memory_order_acquire))
            break;
        if (pool.halted.load(std::memory_order_acquire)) {
            leave_halted();
            break;
        }
        std::uint32_t seen = pool.moves.load(std::memory_order_acquire);
        PoolPiece piece;
        Take got = pick(&piece);
        if (got == Take::piece)
            run_piece(piece);
        else
            rest(slot, got == Take::held_back, seen);
    }
    free_handed_over();
    if (pool.user.resting != nullptr)
        pool.user.resting();
}

void *thread_main(void *argument)
{
    pool_thread = true;
    work(*static_cast<Slot *>(argument));
    return nullptr;
}

// Starts one more thread, under starting; false when the system gives no
// thread, or no stack, for it. The threads take no signal: the run's
// signals all reach the sweep's thread, whose handlers know its state.
bool start_thread()
{
    unsigned n = pool.started.load(std::memory_order_relaxed);
    Slot &slot = pool.slots[n];
    slot.state.store(RUNNING);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES);
    sigset_t all;
    sigfillset(&all);
#if SWEEP_THREAD_SIGMASK_ATTR
    // The thread starts with the mask given: two calls of the system fewer
    // for each thread than blocking them around its start.
    bool started = pthread_attr_setsigmask_np(&attributes, &all) == 0 &&
                   pthread_create(&slot.thread, &attributes, thread_main, &slot) == 0;
#else
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = pthread_create(&slot.thread, &attributes, thread_main, &slot) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    pthread_attr_destroy(&attributes);
    if (started)
        pool.started.store(n + 1, std::memory_order_release);
    else
        pool.settings.threads = n; // the run goes on with those it has
    return started;
}

} // namespace

void pool_start(const PoolUser &user, const PoolSettings &settings)
{
    pool.user = user;
    pool.settings = settings;
    pool.settings.lanes = std::min(settings.lanes, 2u);
    pool.slow.store(false);
    pool.halted.store(false);
    pool.stopping.store(false);
}

bool pool_offer(PoolWork &work, std::size_t pieces)
{
    if (pool.halted.load(std::memory_order_acquire) || pool.stopping.load(std::memory_order_acquire) ||
        work.queued.exchange(true))
        return false;
    work.next_offered = pool.offered.load(std::memory_order_relaxed);
    while (!pool.offered.compare_exchange_weak(work.next_offered, &work, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    pool_want(pieces);
    return true;
}

void pool_want(std::size_t pieces)
{
    // A thread of the pool takes the next piece itself.
    if (pool_thread && pieces > 0)
        --pieces;
    if (pieces > 0 && !pool.halted.load(std::memory_order_acquire))
        wake(pieces, EITHER, true);
}

void PoolCap::reset(std::size_t limit, std::size_t unit)
{
    held_.store(0);
    high_.store(0);
    limit_ = limit;
    // A unit larger than a quarter of the cap would seldom come free whole.
    unit_ = std::clamp<std::size_t>(unit, 1, std::max<std::size_t>(limit / 4, 1));
}

void PoolCap::note_high(std::size_t now)
{
    std::size_t high = high_.load(std::memory_order_relaxed);
    while (now > high && !high_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}

bool PoolCap::try_take(std::size_t n, std::size_t leave)
{
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        if (now + n + leave > limit_)
            return false;
    } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    note_high(now + n);
    return true;
}

void PoolCap::take(std::size_t n)
{
    note_high(held_.fetch_add(n, std::memory_order_relaxed) + n);
}

void PoolCap::give(std::size_t n)
{
    if (n == 0)
        return;
    std::size_t before = held_.fetch_sub(n, std::memory_order_relaxed);
    std::size_t after = before - n;
    // One thread for each unit that came free.
    std::size_t free_before = before < limit_ ? limit_ - before : 0;
    std::size_t free_after = after < limit_ ? limit_ - after : 0;
    // Only those a cap held back: what comes free gives no work to a thread
    // that found none.
    std::size_t units = free_after / unit_ - free_before / unit_;
    if (units > 0)
        wake(units, HELD_BACK, false);
}

void PoolCap::untake(std::size_t n)
{
    held_.fetch_sub(n, std::memory_order_relaxed);
}

bool PoolCap::room(std::size_t n) const
{
    return held_.load(std::memory_order_relaxed) + n <= limit_;
}

std::size_t PoolCap::free() const
{
    std::size_t now = held_.load(std::memory_order_relaxed);
    return now < limit_ ? limit_ - now : 0;
}

std::size_t PoolCap::free_units() const
{
    return free() / unit_;
}

std::size_t PoolCap::held() const
{
    return held_.load(std::memory_order_relaxed);
}

std::size_t PoolCap::limit() const
{
    return limit_;
}

std::size_t PoolCap::high_water() const
{
    return high_.load(std::memory_order_relaxed);
}

void pool_free_later(PoolFreed &item)
{
    item.next = pool.to_free.load(std::memory_order_relaxed);
    while (!pool.to_free.compare_exchange_weak(item.next, &item, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    if (pool.to_free_count.fetch_add(1, std::memory_order_relaxed) + 1 == FREE_WAKE)
        wake(1, EITHER, false);
}

void pool_between_pieces()
{
    if (pool_thread)
        free_handed_over();
}

void pool_halt()
{
    if (pool.halted.exchange(true))
        return;
    wake_all();
}

bool pool_halted()
{
    return pool.halted.load(std::memory_order_acquire);
}

void pool_stop()
{
    unsigned threads;
    {
        // No thread starts from here on.
        std::lock_guard<std::mutex> hold(pool.starting);
        pool.stopping.store(true);
        threads = pool.started.load(std::memory_order_acquire);
    }
    wake_all();
    for (unsigned i = 0; i < threads; ++i)
        pthread_join(pool.slots[i].thread, nullptr);
    pool.started.store(0);
    pool.lookers.store(0);
    free_handed_over();
    pool.lock.lock();
    PoolWork *list = empty_queues();
    pool.lock.unlock();
    tell_left(list);
    free_handed_over();
}

void pool_note_time(std::chrono::steady_clock::time_point began, std::size_t items)
{
    auto taken = std::chrono::steady_clock::now() - began;
    bool slow = taken >= SLOW_ITEM * static_cast<long>(items);
    // Written only when it changes: every thread reads the line it stands
    // on, with the halt and the stop, and a write would take it from them
    // after each piece.
    if (pool.slow.load(std::memory_order_relaxed) != slow)
        pool.slow.store(slow, std::memory_order_relaxed);
}

unsigned pool_threads_started()
{
    return pool.started.load(std::memory_order_acquire);
}

// Where the threads awake are as many as the processors, one that looks
// again and again takes the turns of one that works (on two processors, a
// third of them), and a sleep costs less.
bool pool_processor_to_spare()
{
    unsigned started = pool.started.load(std::memory_order_relaxed);
    unsigned asleep = pool.asleep.load(std::memory_order_relaxed);
    unsigned awake = started > asleep ? started - asleep : 0;
    return awake + 1 <= pool.settings.processors;
}
