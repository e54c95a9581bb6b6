// The lock that the pool's queues and the store of blocks take for short
// holds: one thread at a time holds it, whether the others find it free
// within their looks or wait long enough to sleep.
#include "platform/spin.h"

#include <gtest/gtest.h>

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

} // namespace
