// Memory and time of the kept listing for one large directory: COUNT names
// like f0000123.bak and f0000124.txt added in random order (as ext4 hands
// them over, in hash order), in reverse order (as tmpfs does) or sorted;
// then finish, a walk, a find of every name, and the sweep's pattern of
// taking the first entry and dropping it. Prints the times, the bytes the
// listing holds and the process's peak resident memory after the first read
// and after two more reads into the same listing (as a tree walk reads a
// directory again). Run one order per process: the peak is the process's own.
// Not a test; nothing runs it.
//
//     listing_probe [random|reverse|sorted] [COUNT]
#include "platform/listing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace
{

long peak_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// f0000122.bak for even numbers, f0000123.txt for odd ones: 12 bytes, written
// by hand, since snprintf would cost more than the listing's own work.
std::size_t name_of(std::uint32_t i, char *name)
{
    name[0] = 'f';
    for (std::uint32_t d = 7, n = i; d >= 1; --d, n /= 10)
        name[d] = static_cast<char>('0' + n % 10);
    std::memcpy(name + 8, i % 2 == 0 ? ".bak" : ".txt", 4);
    return 12;
}

// A permutation of 0..count-1 that needs no memory: a Feistel network on 20
// bits, walked until it lands below count.
struct Shuffle {
    std::uint32_t count;

    std::uint32_t round(std::uint32_t half, std::uint32_t key) const
    {
        std::uint32_t x = (half ^ key) * 0x9E3779B1u;
        return (x ^ (x >> 15)) & 0x3FF;
    }

    std::uint32_t feistel(std::uint32_t v) const
    {
        std::uint32_t left = v >> 10, right = v & 0x3FF;
        for (std::uint32_t key : {0x1234u, 0x5A5Au, 0x0F0Fu, 0x7777u}) {
            std::uint32_t next = left ^ round(right, key);
            left = right;
            right = next;
        }
        return left << 10 | right;
    }

    std::uint32_t operator()(std::uint32_t i) const
    {
        std::uint32_t v = feistel(i);
        while (v >= count)
            v = feistel(v);
        return v;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const char *order = argc > 1 ? argv[1] : "random";
    std::uint32_t count = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000000;
    if (count > (1u << 20) || (std::strcmp(order, "random") != 0 && std::strcmp(order, "reverse") != 0 &&
                               std::strcmp(order, "sorted") != 0)) {
        std::fprintf(stderr, "usage: listing_probe [random|reverse|sorted] [COUNT <= 1048576]\n");
        return 2;
    }
    long baseline = peak_kib();
    Shuffle shuffle{count};
    bool random = std::strcmp(order, "random") == 0, reverse = std::strcmp(order, "reverse") == 0;
    auto number = [&](std::uint32_t i) { return random ? shuffle(i) : reverse ? count - 1 - i : i; };
    char name[16];

    // Making the names alone, in this order, to be taken from the times below.
    auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < count; ++i) {
        name_of(number(i), name);
        volatile char keep = name[7]; // or the loop would be optimised away
        (void)keep;
    }
    double making = seconds_since(start);

    // The read, three times over (the machine may be busy): the best time.
    KeptListing listing;
    double read = 1e9;
    long first_peak = 0;
    for (int round = 0; round < 3; ++round) {
        listing.clear();
        start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < count; ++i)
            listing.add(name, name_of(number(i), name), 0);
        listing.finish();
        read = std::min(read, seconds_since(start));
        if (round == 0)
            first_peak = peak_kib();
    }
    std::size_t held = listing.bytes_held();

    // A plain walk, best of three; then one that checks that the names come
    // in the order of their numbers.
    ListingCursor c;
    std::uint32_t walked = 0;
    double walk = 1e9;
    for (int round = 0; round < 3; ++round) {
        start = std::chrono::steady_clock::now();
        walked = 0;
        for (bool more = listing.first(&c); more; more = listing.next(&c))
            ++walked;
        walk = std::min(walk, seconds_since(start));
    }
    bool wrong = walked != count;
    walked = 0;
    for (bool more = listing.first(&c); more; more = listing.next(&c)) {
        std::size_t length = name_of(walked, name);
        wrong |= length != c.length || std::memcmp(name, c.name, length) != 0;
        ++walked;
    }

    start = std::chrono::steady_clock::now();
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        found += listing.find(name, name_of(shuffle(i), name), &c);
    double finds = seconds_since(start);

    // first() and drop() of what it returns, to the end: each first() passes
    // over everything dropped before it, unless it keeps its place.
    start = std::chrono::steady_clock::now();
    std::uint32_t dropped = 0;
    while (listing.first(&c)) {
        listing.drop(c);
        ++dropped;
    }
    double sweep = seconds_since(start);

    auto mib = [](double kib) { return kib / 1024; };
    std::printf("%s order, %u names (making them alone takes %.1f ms):\n"
                "add+finish %.3f s, walk %.1f ms, %u finds %.1f ms, first+drop %.1f ms\n",
                order, count, making * 1e3, read, walk * 1e3, count, finds * 1e3, sweep * 1e3);
    std::printf("listing holds %.2f MiB (%.2f bytes a name); peak RSS %.2f MiB after one read, "
                "%.2f MiB after three (%.2f MiB at start)\n",
                static_cast<double>(held) / 1048576, static_cast<double>(held) / count, mib(first_peak),
                mib(peak_kib()), mib(baseline));
    if (wrong || walked != count || found != count || dropped != count || listing.live() != 0) {
        std::printf("WRONG: walked %u, found %u, dropped %u, live %zu%s\n", walked, found, dropped,
                    listing.live(), wrong ? ", a name out of place" : "");
        return 1;
    }
    return 0;
}
