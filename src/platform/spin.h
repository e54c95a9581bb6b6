// What threads that meet at words they share use: the size of a cache line,
// a pause between two looks at a word another thread writes, and a lock for
// short holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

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
