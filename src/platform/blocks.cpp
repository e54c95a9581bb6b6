#include "platform/blocks.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace
{

constexpr std::size_t SMALLEST = 2048;  // blocks of this or fewer bytes go to the heap
constexpr unsigned STEPS = 4;           // sizes per doubling
constexpr unsigned FIRST_SHIFT = 9;     // (2 KB, 4 KB] goes in steps of 512 bytes
constexpr unsigned CLASSES = 9 * STEPS; // (2 KB, 1 MB]: nine doublings
constexpr std::size_t LARGEST = std::size_t{1} << 20;
constexpr std::size_t SLOTS = 64;           // blocks held unused of each size at most
constexpr std::size_t IDLE_BYTES = 2 << 20; // bytes held unused at most

struct SizeClass {
    void *idle[SLOTS];
    std::size_t count;
};

struct Store {
    std::mutex lock;
    SizeClass classes[CLASSES];
    std::size_t idle_bytes;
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
        std::lock_guard<std::mutex> hold(store.lock);
        SizeClass &k = store.classes[c];
        if (k.count > 0) {
            void *block = k.idle[--k.count];
            store.idle_bytes -= size;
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
        std::lock_guard<std::mutex> hold(store.lock);
        SizeClass &k = store.classes[c];
        if (k.count < SLOTS && store.idle_bytes + size <= IDLE_BYTES) {
            mark_idle(block, size);
            k.idle[k.count++] = block;
            store.idle_bytes += size;
            return;
        }
    }
    ::operator delete(block);
}

void share_blocks(bool on) noexcept
{
    shared.store(on, std::memory_order_relaxed);
    if (on)
        return;
    std::lock_guard<std::mutex> hold(store.lock);
    for (unsigned c = 0; c < CLASSES; ++c) {
        SizeClass &k = store.classes[c];
        while (k.count > 0) {
            void *block = k.idle[--k.count];
            mark_taken(block, size_of_class(c));
            ::operator delete(block);
        }
    }
    store.idle_bytes = 0;
}

bool blocks_shared() noexcept
{
    return shared.load(std::memory_order_relaxed);
}

std::size_t blocks_idle_bytes() noexcept
{
    std::lock_guard<std::mutex> hold(store.lock);
    return store.idle_bytes;
}
