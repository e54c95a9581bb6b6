// Storage for the blocks of a directory's read and plan (its listing's
// keys and names, the names it plans, the outcomes of its files, a thread's
// buffer of raw entries), shared by every thread.
//
// The heap gives each thread an arena of its own, and an arena keeps the
// most it ever held: blocks one thread allocates for a directory and another
// frees go back to the first thread's arena, where only it takes them again.
// Where every thread reads ahead, the memory held is then the sum of each
// thread's own high-water, several times what is held at once. A block given
// back here is taken again by whichever thread asks next for one of its size,
// so what is held stays near what is held at once.
//
// That holds for small blocks too: the listings of the hundreds of small
// directories read ahead at once add up in each arena as a few large ones
// do. Blocks of 128 bytes or less (listings of a few entries, which hold
// little) go to the heap as they are, and so do those over 1 MB (the heap
// maps each on its own and returns it to the system when freed). Between, a
// block is rounded up to one of four sizes per doubling, so that blocks of
// nearly the same size serve each other, and at most 2 MB are held unused:
// beyond, a block given back goes to the heap. A block kept here that the
// heap mapped is taken again without being mapped and faulted in anew.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

// A block of at least bytes bytes, aligned as operator new aligns one;
// std::bad_alloc where none can be had. bytes > 0. Any thread.
void *take_block(std::size_t bytes);

// Gives back a block that take_block(bytes) returned, with the same bytes;
// nothing for nullptr. Any thread, not necessarily the one that took it.
void give_block(void *block, std::size_t bytes) noexcept;

// Whether blocks given back are kept for any thread to take again (only
// worth it where several threads take them; one thread's own arena serves it
// as well). Off by default; turned off, every block held unused goes back
// to the heap. Blocks taken meanwhile stay valid either way. Called where
// no other thread takes or gives blocks.
void share_blocks(bool on) noexcept;

// Whether blocks given back are kept for any thread (share_blocks). Any
// thread.
bool blocks_shared() noexcept;

// Bytes of the blocks held unused. For tests.
std::size_t blocks_idle_bytes() noexcept;

// An allocator for the standard containers that takes its storage from the
// blocks above. Stateless: any two compare equal.
template <class T> struct BlockAllocator {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "a block is aligned as operator new aligns one");

    BlockAllocator() noexcept = default;
    template <class U> BlockAllocator(const BlockAllocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T *>(take_block(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept
    {
        give_block(p, n * sizeof(T));
    }

    template <class U> bool operator==(const BlockAllocator<U> &) const noexcept
    {
        return true;
    }
};

template <class T> using BlockVector = std::vector<T, BlockAllocator<T>>;
using BlockString = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;
