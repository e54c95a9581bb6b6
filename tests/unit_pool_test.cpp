// The pool's choice of the next work: the first of its queue, or, where the
// first is crowded, one that stands next to it and is not.
#include "platform/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A work of the test: its place in the order, the pieces it has, and
// whether it says it is crowded. The gate's one piece holds the pool's one
// thread until the test opens it, so that every other work is queued
// before the thread picks again.
struct TestWork : PoolWork {
    char name = '?';
    int order = 0;
    int pieces = 0;
    bool crowded = false;
    bool gate = false;
};

std::mutex log_lock;
std::string ran;
std::atomic<bool> gate_entered{false};
std::atomic<bool> gate_open{false};
std::atomic<int> pieces_left{0};

const TestWork &of(const PoolWork &w)
{
    return static_cast<const TestWork &>(w);
}

bool before(const PoolWork &a, const PoolWork &b)
{
    return of(a).order < of(b).order;
}

Take take(PoolWork &w, PoolPiece *piece)
{
    TestWork &t = static_cast<TestWork &>(w);
    if (t.pieces == 0)
        return Take::none_left;
    --t.pieces;
    piece->work = &w;
    return Take::piece;
}

void run(const PoolPiece &piece)
{
    const TestWork &t = of(*piece.work);
    if (t.gate) {
        gate_entered.store(true);
        while (!gate_open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    std::lock_guard<std::mutex> hold(log_lock);
    ran += t.name;
    --pieces_left;
}

void left(PoolWork &)
{
}

bool crowded(const PoolWork &w)
{
    return of(w).crowded;
}

struct Choice {
    const char *name;
    bool a_crowded, b_crowded;
    const char *ran; // the pieces in the order the thread ran them
};

class PoolChoice : public ::testing::TestWithParam<Choice>
{
};

// A is first with two pieces, B second with one.
TEST_P(PoolChoice, TakesTheFirstUnlessCrowded)
{
    const Choice &c = GetParam();
    ran.clear();
    gate_entered.store(false);
    gate_open.store(false);
    TestWork gate, a, b;
    gate.name = 'g';
    gate.pieces = 1;
    gate.gate = true;
    a.name = 'A';
    a.order = 1;
    a.pieces = 2;
    a.crowded = c.a_crowded;
    b.name = 'B';
    b.order = 2;
    b.pieces = 1;
    b.crowded = c.b_crowded;
    pieces_left.store(3);
    pool_start({before, take, run, left, nullptr, crowded}, {.threads = 1, .processors = 1, .lanes = 1});
    ASSERT_TRUE(pool_offer(gate, 1));
    for (int i = 0; i < 10000 && !gate_entered.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate_entered.load());
    ASSERT_TRUE(pool_offer(b, 1));
    ASSERT_TRUE(pool_offer(a, 2));
    gate_open.store(true);
    for (int i = 0; i < 10000 && pieces_left.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool_stop();
    EXPECT_EQ(ran, c.ran);
}

INSTANTIATE_TEST_SUITE_P(Choices, PoolChoice,
                         ::testing::Values(Choice{"FirstCrowded", true, false, "BAA"},
                                           Choice{"BothCrowded", true, true, "AAB"},
                                           Choice{"NoneCrowded", false, false, "AAB"},
                                           Choice{"SecondCrowded", false, true, "AAB"}),
                         [](const ::testing::TestParamInfo<Choice> &info) { return info.param.name; });

} // namespace
