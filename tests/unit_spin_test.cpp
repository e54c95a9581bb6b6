// The lock that the pool's queues and the store of blocks take for short
// holds: one thread at a time holds it, whether the others find it free
// within their looks or wait long enough to sleep. And the sleep of one
// thread until another moves the word it waits for.
#include "platform/spin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// Each thread adds to a plain count under the lock, with pauses between its
// read and its write: a second holder at once would lose additions (and the
// thread sanitizer would see the race). Holds of a few instructions, and
// holds long enough that the waiters stop looking and sleep.
TEST(ShortLock, HoldsOneThreadAtATime)
{
    struct Holds {
        unsigned pauses, adds;
    };
    for (Holds holds : {Holds{0, 5000}, Holds{3000, 100}}) {
        ShortLock lock;
        unsigned long count = 0;
        constexpr unsigned THREADS = 8;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (unsigned i = 0; i < holds.adds; ++i) {
                    std::lock_guard<ShortLock> hold(lock);
                    unsigned long seen = count;
                    for (unsigned p = 0; p < holds.pauses; ++p)
                        pause_between_looks();
                    count = seen + 1;
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(count, static_cast<unsigned long>(THREADS) * holds.adds) << holds.pauses;
    }
}

// One thread waits for each of many words in turn while another moves
// them: some at once, in the window between the waiter's look and its
// sleep, some once it sleeps, each after a word the waiter does not wait
// for. A wake lost would leave the waiter asleep: the mover waits for each
// word's turn a bounded while, and where it ends, fails and wakes the
// waiter again so that the test ends. What the mover wrote before a
// word must be there when the waiter returns for it.
template <typename T> void wake_each_word_moved()
{
    constexpr unsigned WORDS = 3000;
    auto words = std::make_unique<std::atomic<T>[]>(WORDS);
    std::vector<unsigned> written(WORDS, 0);
    std::atomic<T> other{};
    std::atomic<unsigned> returned{0};
    OneSleeper sleeper;
    std::thread mover([&] {
        for (unsigned k = 0; k < WORDS; ++k) {
            if (k % 4 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            other.store(static_cast<T>(k % 2 + 1));
            sleeper.moved(&other);
            written[k] = k + 1;
            words[k].store(static_cast<T>(1), std::memory_order_release);
            sleeper.moved(&words[k]);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (returned.load() == k) {
                if (std::chrono::steady_clock::now() > until) {
                    ADD_FAILURE() << "the waiter slept on after word " << k << " moved";
                    words[k].store(static_cast<T>(2));
                    sleeper.moved(&words[k]);
                    return;
                }
                std::this_thread::yield();
            }
        }
    });
    for (unsigned k = 0; k < WORDS; ++k) {
        sleeper.wait(words[k], T{});
        EXPECT_NE(words[k].load(), T{});
        if (words[k].load() == static_cast<T>(2))
            break;
        EXPECT_EQ(written[k], k + 1);
        returned.store(k + 1);
    }
    mover.join();
}

TEST(OneSleeper, WakesTheWaiterForEachWordMoved)
{
    wake_each_word_moved<unsigned char>();
    wake_each_word_moved<int>();
    wake_each_word_moved<std::uint64_t>();
}

} // namespace
