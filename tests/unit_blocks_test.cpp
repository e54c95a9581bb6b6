// The store of blocks that every thread of the work ahead takes from
// and gives back to: that a block given back by one thread serves the next
// thread that asks for one of about its size, that every block is as large
// as asked for and never handed to two takers at once, whatever the history,
// and that what it holds unused stays bounded; and that a thread's buffer
// for reading directories goes back to it after a read of a large one.
#include "platform/blocks.h"
#include "platform/dirents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Sharing on for the test, and off (every idle block given back) after it.
class Sharing
{
  public:
    Sharing()
    {
        share_blocks(true);
    }
    ~Sharing()
    {
        share_blocks(false);
    }
};

struct Taken {
    void *block;
    std::size_t bytes;
    unsigned char mark;
};

void fill(const Taken &t)
{
    std::memset(t.block, t.mark, t.bytes);
}

// Every byte asked for still holds the taker's mark: no other taker was
// handed the same storage meanwhile.
bool intact(const Taken &t)
{
    const auto *p = static_cast<const unsigned char *>(t.block);
    return std::all_of(p, p + t.bytes, [&](unsigned char b) { return b == t.mark; });
}

// Small blocks as well as large: a small directory's listing read ahead by
// one thread and freed by another serves the next thread's read.
TEST(Blocks, AGivenBackBlockServesAnotherThreadOfAboutItsSize)
{
    struct Sizes {
        std::size_t given, taken;
    };
    for (Sizes sizes : {Sizes{220, 200}, Sizes{1632, 1600}, Sizes{16000, 15900}}) {
        Sharing sharing;
        constexpr int COUNT = 8;
        std::vector<void *> first;
        std::thread([&] {
            for (int i = 0; i < COUNT; ++i)
                first.push_back(take_block(sizes.given));
        }).join();
        std::thread([&] {
            for (void *p : first)
                give_block(p, sizes.given);
        }).join();
        std::vector<void *> second;
        std::thread([&] {
            for (int i = 0; i < COUNT; ++i) {
                second.push_back(take_block(sizes.taken));
                std::memset(second.back(), 0xA5, sizes.taken);
            }
        }).join();
        EXPECT_EQ(std::set<void *>(first.begin(), first.end()),
                  std::set<void *>(second.begin(), second.end()))
            << sizes.given;
        EXPECT_EQ(blocks_idle_bytes(), 0u) << sizes.given;
        for (void *p : second)
            give_block(p, sizes.taken);
    }
}

// Threads that take and give blocks of the same few sizes at once, as the
// threads reading ahead do: no block is handed to two takers, and what is
// held unused stays within the bound.
TEST(Blocks, ThreadsTakingAndGivingAtOnceNeverShareABlock)
{
    Sharing sharing;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t + 1);
            const std::size_t sizes[] = {129, 200, 1003, 1632, 4096, 40000};
            std::vector<Taken> live;
            for (int step = 0; step < 4000; ++step) {
                if (live.size() < 16 && random() % 2 == 0) {
                    std::size_t bytes = sizes[random() % std::size(sizes)];
                    Taken taken{take_block(bytes), bytes, static_cast<unsigned char>(t * 40 + step % 40 + 1)};
                    fill(taken);
                    live.push_back(taken);
                } else if (!live.empty()) {
                    std::size_t i = random() % live.size();
                    if (!intact(live[i]))
                        torn = true;
                    give_block(live[i].block, live[i].bytes);
                    live[i] = live.back();
                    live.pop_back();
                }
            }
            for (const Taken &taken : live) {
                if (!intact(taken))
                    torn = true;
                give_block(taken.block, taken.bytes);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
    EXPECT_LE(blocks_idle_bytes(), std::size_t{2} << 20);
}

TEST(Blocks, NothingIsKeptWhereNoThreadsShare)
{
    for (std::size_t bytes : {129u, 1003u, 2049u, 4096u, 16000u, 131072u}) {
        void *p = take_block(bytes);
        std::memset(p, 1, bytes);
        give_block(p, bytes);
        EXPECT_EQ(blocks_idle_bytes(), 0u) << bytes;
    }
}

// Blocks too small or too large to keep go to the heap as they are; those
// between are kept up to the bound, and all of them given back when sharing
// ends.
TEST(Blocks, WhatIsHeldUnusedStaysBounded)
{
    {
        Sharing sharing;
        for (std::size_t bytes : {1u, 100u, 128u, (1u << 20) + 1, 4u << 20}) {
            void *p = take_block(bytes);
            std::memset(p, 1, bytes);
            give_block(p, bytes);
            EXPECT_EQ(blocks_idle_bytes(), 0u) << bytes;
        }
        std::vector<void *> many;
        for (int i = 0; i < 40; ++i)
            many.push_back(take_block(100 * 1024));
        for (void *p : many)
            give_block(p, 100 * 1024);
        EXPECT_GT(blocks_idle_bytes(), 0u);
        EXPECT_LE(blocks_idle_bytes(), std::size_t{2} << 20);
    }
    EXPECT_EQ(blocks_idle_bytes(), 0u);
}

// A random history of takes and gives of every size around the bounds, on
// sharing that goes on and off: each block taken is at least as large as
// asked for, as the heap reports it, and keeps its taker's bytes until it is
// given back.
TEST(Blocks, EveryBlockIsAsLargeAsAskedAndItsTakersAlone)
{
    std::mt19937_64 random(20261226);
    std::vector<std::size_t> sizes = {1,     127,    128,    129,    160,     161,     2047,   2048,  2049,
                                      2560,  2561,   4095,   4096,   4097,    5120,    5121,   65535, 65536,
                                      65537, 131071, 131072, 131073, 1048575, 1048576, 1048577};
    std::uniform_int_distribution<std::size_t> any(1, 140000);
    std::vector<Taken> live;
    unsigned char mark = 0;
    for (int step = 0; step < 12000; ++step) {
        if (step % 3000 == 0)
            share_blocks(step % 6000 == 0);
        if (live.empty() || random() % 3 != 0) {
            std::size_t bytes = random() % 2 == 0 ? sizes[random() % sizes.size()] : any(random);
            Taken t{take_block(bytes), bytes, ++mark};
            ASSERT_GE(malloc_usable_size(t.block), bytes);
            fill(t);
            live.push_back(t);
        } else {
            std::size_t i = random() % live.size();
            ASSERT_TRUE(intact(live[i])) << live[i].bytes;
            give_block(live[i].block, live[i].bytes);
            live[i] = live.back();
            live.pop_back();
        }
        if (live.size() > 64) {
            ASSERT_TRUE(intact(live.front()));
            give_block(live.front().block, live.front().bytes);
            live.erase(live.begin());
        }
    }
    for (const Taken &t : live) {
        EXPECT_TRUE(intact(t)) << t.bytes;
        give_block(t.block, t.bytes);
    }
    share_blocks(false);
    EXPECT_EQ(blocks_idle_bytes(), 0u);
}

TEST(Blocks, ContainersTakeTheirStorageHere)
{
    Sharing sharing;
    BlockVector<std::uint32_t> numbers(10000, 7);
    const void *held = numbers.data();
    BlockVector<std::uint32_t>().swap(numbers);
    EXPECT_GT(blocks_idle_bytes(), 0u);
    BlockString names(39000, 'x');
    EXPECT_EQ(static_cast<const void *>(names.data()), held);
    EXPECT_EQ(blocks_idle_bytes(), 0u);
}

// A directory of its own under the temporary folder, holding count empty
// files of names of 40 bytes, removed when the object goes.
class NamesDirectory
{
  public:
    explicit NamesDirectory(int count)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sweep-dirents-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        for (int i = 0; i < count && !path_.empty(); ++i)
            std::ofstream(path_ / (std::string(36, 'n') + std::to_string(1000 + i)));
    }
    ~NamesDirectory()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // Reads it through as every directory is read; the entries it held.
    int read() const
    {
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int entries = 0;
        if (fd >= 0 && read_dirents(fd, [&](const char *, std::size_t, unsigned char) { ++entries; }) != 0)
            entries = -1;
        if (fd >= 0)
            close(fd);
        return entries;
    }

  private:
    std::filesystem::path path_;
};

// A read that fills more than the first page of a thread's buffer gives the
// buffer back where threads share blocks, and the next thread to read takes
// that one; a small read leaves the thread its buffer.
TEST(Blocks, AReadOfALargeDirectoryGivesItsBufferBackWhereThreadsShare)
{
    NamesDirectory small(3), large(400);
    ASSERT_EQ(small.read(), 5);
    ASSERT_EQ(large.read(), 402);
    Sharing sharing;
    std::size_t idle = blocks_idle_bytes();
    char *given_back = nullptr;
    std::thread([&] {
        given_back = dirent_buffer();
        small.read();
        EXPECT_EQ(blocks_idle_bytes(), idle) << "kept after a small read";
        large.read();
        EXPECT_EQ(blocks_idle_bytes(), idle + DIRENT_BUFFER_SIZE) << "given back after a large one";
    }).join();
    std::thread([&] {
        EXPECT_EQ(dirent_buffer(), given_back);
        EXPECT_EQ(blocks_idle_bytes(), idle);
        free_dirent_buffer();
    }).join();
}

} // namespace
