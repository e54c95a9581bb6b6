// The brief lock that the threads' shared stores take for a few
// instructions at a time: one thread at a time holds it, whether the others
// wait a moment or long enough to give up their processors.
#include "platform/pool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace
{

// Each thread adds to a plain count under the lock, with a pause between
// its read and its write: a second holder at once would lose additions (and
// the thread sanitizer would see the race). Holds of a few instructions,
// and holds long enough that waiters give up their processors.
TEST(BriefLock, HoldsOneThreadAtATime)
{
    for (unsigned pauses : {0u, 200u}) {
        BriefLock lock;
        unsigned long count = 0;
        constexpr unsigned THREADS = 8, ADDS = 5000;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (unsigned i = 0; i < ADDS; ++i) {
                    std::lock_guard<BriefLock> hold(lock);
                    unsigned long seen = count;
                    for (unsigned p = 0; p < pauses; ++p)
                        pause_between_looks();
                    count = seen + 1;
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(count, static_cast<unsigned long>(THREADS) * ADDS) << pauses;
    }
}

} // namespace
