// What threads that meet at words they share use: the size of a cache line,
// a pause between two looks at a word another thread writes, a lock for
// short holds, and sleeps on a word until another thread moves it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

// The size of a cache line. Words that different threads write often each
// take a line of their own, or every write to one costs the readers of the
// others a miss.
constexpr std::size_t CACHE_LINE_BYTES = 64;

// Between two looks at a word another thread writes: tells the processor
// that this one spins, so that it spends less on the look.
inline void pause_between_looks()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A lock that any thread holds for a short while: a few instructions, or a
// few microseconds. One that finds it held looks again a while, since the
// hold nearly always ends within that, and only then sleeps until it is let
// go, so that a holder that lost its processor costs the others nothing. A
// mutex alone sleeps at once: two calls of the system each time two threads
// meet at it, where the hold itself costs far less. Any thread may take it;
// it is not taken again by its holder.
class ShortLock
{
  public:
    void lock()
    {
        for (unsigned looks = 0; looks < LOOKS_BEFORE_SLEEP; ++looks) {
            if (!held_.load(std::memory_order_relaxed) && mutex_.try_lock()) {
                held_.store(true, std::memory_order_relaxed);
                return;
            }
            pause_between_looks();
        }
        mutex_.lock();
        held_.store(true, std::memory_order_relaxed);
    }
    void unlock()
    {
        held_.store(false, std::memory_order_relaxed);
        mutex_.unlock();
    }

  private:
    // Several microseconds of looks, a few hundred nanoseconds where a
    // pause is short.
    static constexpr unsigned LOOKS_BEFORE_SLEEP = 200;
    // Whether a thread holds the mutex, for looks that leave its line
    // unwritten: a try to lock writes it at every look.
    std::atomic<bool> held_{false};
    std::mutex mutex_;
};

// Sleeps while word holds value. Returns once a thread wakes it, at once
// where the word holds another value by then, and now and then for no
// reason: the caller looks at the word again.
inline void sleep_on_word(std::atomic<std::uint32_t> &word, std::uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
            0);
}

// Wakes one thread asleep on word.
inline void wake_word(std::atomic<std::uint32_t> &word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The sleep of one thread until another moves the word it waits for, one
// of many words of any size. The sleeper says which word it waits for;
// whoever moves a word wakes it only where it is that one, and otherwise
// costs one look at a word the sleeper writes only when it sleeps. The
// sleeper sleeps on a word of this one's own, so that the words waited for
// need no size the kernel sleeps on, and no table of waiters shared by
// words that hash alike. One thread at a time waits; any thread moves.
class OneSleeper
{
  public:
    // The waiter: returns once value holds another value than seen, with
    // what the thread that stored it wrote before visible.
    template <typename T> void wait(const std::atomic<T> &value, T seen)
    {
        for (;;) {
            std::uint32_t wakes = wakes_.load(std::memory_order_acquire);
            waits_for_.store(&value);
            // Either this look sees the new value or its mover sees what
            // this thread waits for, and wakes it: both store before they
            // look, in one order for all threads.
            if (value.load() != seen)
                break;
            sleep_on_word(wakes_, wakes);
        }
        waits_for_.store(nullptr, std::memory_order_relaxed);
    }

    // Any thread, once it stored a new value to value: wakes the waiter
    // where it waits for that word.
    void moved(const void *value)
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waits_for_.load(std::memory_order_relaxed) != value)
            return;
        wakes_.fetch_add(1, std::memory_order_release);
        wake_word(wakes_);
    }

  private:
    std::atomic<const void *> waits_for_{nullptr};
    std::atomic<std::uint32_t> wakes_{0};
};
