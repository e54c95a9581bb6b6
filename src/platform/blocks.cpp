#include "platform/blocks.h"

#include "platform/spin.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace
{

constexpr std::size_t SMALLEST = 128; // blocks of this or fewer bytes go to the heap
constexpr std::size_t LARGEST = std::size_t{1} << 20;
constexpr unsigned STEPS = 4; // sizes per doubling
// (128, 256] goes in steps of 32 bytes, each doubling after in steps twice
// as large.
constexpr unsigned FIRST_SHIFT = std::bit_width(SMALLEST) - 3;
constexpr unsigned CLASSES = (std::bit_width(LARGEST) - std::bit_width(SMALLEST)) * STEPS;
constexpr std::size_t SLOTS = 256;          // blocks held unused of each size at most
constexpr std::size_t IDLE_BYTES = 2 << 20; // bytes held unused at most

// Each size has a lock of its own, on a line of its own: every thread takes
// and gives small blocks by the thousand, most of them of a few sizes, and
// one lock for all would have them wait for each other.
struct alignas(CACHE_LINE_BYTES) SizeClass {
    ShortLock lock;
    std::size_t count;
    void *idle[SLOTS];
};

struct Store {
    SizeClass classes[CLASSES];
    alignas(CACHE_LINE_BYTES) std::atomic<std::size_t> idle_bytes;
};

// Nothing to do at the exit: a block given back by a destructor that runs
// after this one is still kept or freed as before.
static_assert(std::is_trivially_destructible_v<Store>);

Store store;
std::atomic<bool> shared{false};

// Under the address sanitizer a block held unused is poisoned, so that a use
// of it after it was given back is caught as one after a free would be.
void mark_idle([[maybe_unused]] void *block, [[maybe_unused]] std::size_t size)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block, size);
#endif
}

void mark_taken([[maybe_unused]] void *block, [[maybe_unused]] std::size_t size)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
}

bool kept_here(std::size_t bytes)
{
    return bytes > SMALLEST && bytes <= LARGEST;
}

// The class of a block of bytes bytes, kept here, and the size it is
// rounded up to: in (4 << s, 8 << s], one of 5, 6, 7 or 8 << s.
unsigned class_of(std::size_t bytes, std::size_t *size)
{
    unsigned shift = static_cast<unsigned>(std::bit_width(bytes - 1)) - 3;
    std::size_t steps = (bytes + (std::size_t{1} << shift) - 1) >> shift;
    *size = steps << shift;
    return (shift - FIRST_SHIFT) * STEPS + static_cast<unsigned>(steps - 5);
}

std::size_t size_of_class(unsigned c)
{
    return std::size_t{c % STEPS + 5} << (c / STEPS + FIRST_SHIFT);
}

} // namespace

void *take_block(std::size_t bytes)
{
    if (!kept_here(bytes))
        return ::operator new(bytes);
    std::size_t size;
    unsigned c = class_of(bytes, &size);
    if (shared.load(std::memory_order_relaxed)) {
        SizeClass &k = store.classes[c];
        std::lock_guard<ShortLock> hold(k.lock);
        if (k.count > 0) {
            void *block = k.idle[--k.count];
            store.idle_bytes.fetch_sub(size, std::memory_order_relaxed);
            mark_taken(block, size);
            return block;
        }
    }
    // Of the rounded size even where none is kept, so that any block of
    // the class may be kept once sharing begins.
    return ::operator new(size);
}

void give_block(void *block, std::size_t bytes) noexcept
{
    if (block == nullptr)
        return;
    if (kept_here(bytes) && shared.load(std::memory_order_relaxed)) {
        std::size_t size;
        unsigned c = class_of(bytes, &size);
        SizeClass &k = store.classes[c];
        std::lock_guard<ShortLock> hold(k.lock);
        if (k.count < SLOTS) {
            // Counted before it is kept, so that threads keeping blocks of
            // other sizes at once stay within the bound together.
            if (store.idle_bytes.fetch_add(size, std::memory_order_relaxed) + size <= IDLE_BYTES) {
                mark_idle(block, size);
                k.idle[k.count++] = block;
                return;
            }
            store.idle_bytes.fetch_sub(size, std::memory_order_relaxed);
        }
    }
    ::operator delete(block);
}

void share_blocks(bool on) noexcept
{
    shared.store(on, std::memory_order_relaxed);
    if (on)
        return;
    for (unsigned c = 0; c < CLASSES; ++c) {
        SizeClass &k = store.classes[c];
        std::lock_guard<ShortLock> hold(k.lock);
        while (k.count > 0) {
            void *block = k.idle[--k.count];
            store.idle_bytes.fetch_sub(size_of_class(c), std::memory_order_relaxed);
            mark_taken(block, size_of_class(c));
            ::operator delete(block);
        }
    }
}

bool blocks_shared() noexcept
{
    return shared.load(std::memory_order_relaxed);
}

std::size_t blocks_idle_bytes() noexcept
{
    return store.idle_bytes.load(std::memory_order_relaxed);
}
