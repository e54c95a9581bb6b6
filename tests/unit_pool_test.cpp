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
    int ran = 0;  // its pieces run
    int left = 0; // the times it left its queue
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
    TestWork &t = static_cast<TestWork &>(*piece.work);
    if (t.gate) {
        gate_entered.store(true);
        while (!gate_open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    std::lock_guard<std::mutex> hold(log_lock);
    ran += t.name;
    ++t.ran;
    --pieces_left;
}

void left(PoolWork &w)
{
    ++static_cast<TestWork &>(w).left;
}

bool crowded(const PoolWork &w)
{
    return of(w).crowded;
}

// Starts the pool with one thread and holds it in the gate's piece.
void start_held(TestWork *gate)
{
    ran.clear();
    gate_entered.store(false);
    gate_open.store(false);
    gate->name = 'g';
    gate->pieces = 1;
    gate->gate = true;
    pool_start({before, take, run, left, nullptr, crowded}, {.threads = 1, .processors = 1, .lanes = 1});
    ASSERT_TRUE(pool_offer(*gate, 1));
    for (int i = 0; i < 10000 && !gate_entered.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate_entered.load());
}

// Lets the thread go on, waits until it ran that many pieces, and stops the
// pool.
void release_and_stop(int pieces)
{
    pieces_left.store(pieces);
    gate_open.store(true);
    for (int i = 0; i < 10000 && pieces_left.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool_stop();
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
    TestWork gate, a, b;
    start_held(&gate);
    a.name = 'A';
    a.order = 1;
    a.pieces = 2;
    a.crowded = c.a_crowded;
    b.name = 'B';
    b.order = 2;
    b.pieces = 1;
    b.crowded = c.b_crowded;
    ASSERT_TRUE(pool_offer(b, 1));
    ASSERT_TRUE(pool_offer(a, 2));
    release_and_stop(3);
    EXPECT_EQ(ran, c.ran);
}

INSTANTIATE_TEST_SUITE_P(Choices, PoolChoice,
                         ::testing::Values(Choice{"FirstCrowded", true, false, "BAA"},
                                           Choice{"BothCrowded", true, true, "AAB"},
                                           Choice{"NoneCrowded", false, false, "AAB"},
                                           Choice{"SecondCrowded", false, true, "AAB"}),
                         [](const ::testing::TestParamInfo<Choice> &info) { return info.param.name; });

// Many works queued at once, every third crowded: the thread passes the
// crowded ones by and takes others from within the queue, and still every
// piece of every work runs once, and each work leaves its queue once.
TEST(PoolPassingBy, RunsEveryPieceOnce)
{
    constexpr int WORKS = 300;
    TestWork gate;
    std::vector<TestWork> works(WORKS);
    start_held(&gate);
    int pieces = 0;
    for (int i = 0; i < WORKS; ++i) {
        TestWork &w = works[static_cast<std::size_t>(i)];
        w.name = 'w';
        w.order = (i * 7919) % WORKS + 1; // offered out of order
        w.pieces = i % 3 + 1;
        w.crowded = i % 3 == 0;
        pieces += w.pieces;
        ASSERT_TRUE(pool_offer(w, 1));
    }
    release_and_stop(pieces);
    EXPECT_EQ(static_cast<int>(ran.size()), pieces);
    for (const TestWork &w : works) {
        EXPECT_EQ(w.ran, (&w - works.data()) % 3 + 1) << "work " << w.order;
        EXPECT_EQ(w.left, 1) << "work " << w.order;
    }
}

} // namespace
