// The kept listing, held compressed: a directory of a million entries must fit
// in a few megabytes, and every directory of a tree walk gets one, so a small
// one must cost little.
//
// Reading. add() appends each name to a chunk: the names back to back in an
// arena, and a key per entry that sorts by the name's first eight bytes before
// it compares any more of it. A full chunk (CHUNK_ENTRIES entries or about
// CHUNK_BYTES of names) is sorted and encoded as a run; finish() sorts the last
// chunk and merges the runs into the listing, freeing each run's blocks as the
// merge passes them, so that the peak is about one compressed copy. A
// directory that fits in one chunk, nearly every one, is only sorted: its
// chunk, kept as it is, is the listing ("plain"), which costs less to make
// and to walk than an encoding would, and a chunk is small.
//
// Encoding. Entries are front coded, in name order:
//     [flags] [shared] [suffix length] [suffix bytes]
// shared is the number of leading bytes the name has in common with the name
// before it, the suffix is the rest of the name. Every RESTART_INTERVAL-th
// entry is a restart point with shared = 0, whose place the restart table
// records: find() is a binary search over the restart points' names plus at
// most RESTART_INTERVAL - 1 decodes, and any entry's name can be had again
// from the restart point before it. The flags byte holds the attribute bits
// and the gone bit; drop() sets the bit in place.
//
// Storage. Entries are written into blocks of at most BLOCK_BYTES that no
// entry spans; a place is a block number and an offset in that block. No
// block is larger than what the entries still to be written can take, so a
// small directory takes one small block.
#include "platform/listing.h"

#include "platform/blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace
{

constexpr std::size_t HEADER = 3; // flags, shared, suffix length
constexpr unsigned char GONE = 0x80;
// Every OS/2 attribute bit is below the gone bit; the read hands over only
// FILE_DIRECTORY and FILE_HIDDEN.
constexpr USHORT ATTR_BITS = 0x7F;
constexpr std::size_t RESTART_INTERVAL = 16;
constexpr std::size_t BLOCK_BYTES = 64 * 1024;
constexpr std::size_t CHUNK_ENTRIES = 65536;
constexpr std::size_t CHUNK_BYTES = 2 * 1024 * 1024;
// Scratch up to this size is kept from one read for the next, so that the
// reads of small directories allocate little; more is given back.
constexpr std::size_t KEPT_SCRATCH_BYTES = 64 * 1024;

// Byte order: memcmp order, a name before the longer names it begins.
int compare(const char *a, std::size_t a_length, const char *b, std::size_t b_length)
{
    int c = std::memcmp(a, b, std::min(a_length, b_length));
    if (c != 0)
        return c;
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

struct Place {
    std::uint32_t block;
    std::uint32_t offset;
};

std::uint64_t pack(Place p)
{
    return std::uint64_t{p.block} << 32 | p.offset;
}

Place unpack(std::uint64_t at)
{
    return {static_cast<std::uint32_t>(at >> 32), static_cast<std::uint32_t>(at)};
}

struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::uint32_t capacity = 0;
    std::uint32_t used = 0;
};

// Front-coded entries in name order. Blocks are never empty, so a place
// after the last entry of a block is the start of the next block, and the
// end is block blocks.size().
struct Coded {
    std::vector<Block> blocks;
    std::vector<std::uint64_t> restarts; // packed places of the restart points; a run has none
    std::size_t count = 0;

    const unsigned char *entry(Place p) const
    {
        return blocks[p.block].bytes.get() + p.offset;
    }

    bool end(Place p) const
    {
        return p.block == blocks.size();
    }

    // Whether p lies inside the blocks. Every place this store hands out
    // does; a place from anywhere else is refused rather than read.
    bool holds(Place p) const
    {
        return p.block < blocks.size() && p.offset < blocks[p.block].used;
    }

    Place after(Place p) const
    {
        p.offset += static_cast<std::uint32_t>(HEADER + entry(p)[2]);
        if (p.offset == blocks[p.block].used) {
            ++p.block;
            p.offset = 0;
        }
        return p;
    }

    std::size_t bytes_held() const
    {
        std::size_t bytes = blocks.capacity() * sizeof(Block) + restarts.capacity() * sizeof(std::uint64_t);
        for (const Block &b : blocks)
            bytes += b.bytes ? b.capacity : 0;
        return bytes;
    }
};

// The name's first eight bytes as a big-endian number, zero-padded: heads
// compare as those bytes do.
std::uint64_t head_of(const char *name, std::size_t length)
{
    std::uint64_t head = 0;
    if (length >= 8) {
        std::memcpy(&head, name, 8);
        return std::endian::native == std::endian::little ? __builtin_bswap64(head) : head;
    }
    for (std::size_t i = 0; i < length; ++i)
        head |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    return head;
}

// Decodes entry e into name, whose first e[1] bytes hold the name of the
// entry before it; returns the name's length.
std::size_t decode(const unsigned char *e, char *name)
{
    std::memcpy(name + e[1], e + HEADER, e[2]);
    return std::size_t{e[1]} + e[2];
}

// The number of leading bytes that a and b, n bytes each, have in common;
// eight at a time, the first differing byte found from the lowest set bit of
// the difference (on a little-endian host the first byte is the lowest).
std::size_t common_prefix(const char *a, const char *b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            int bit = std::endian::native == std::endian::little ? std::countr_zero(x ^ y)
                                                                 : std::countl_zero(x ^ y);
            return i + static_cast<std::size_t>(bit / 8);
        }
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Appends entries, given in name order, to a Coded.
class Writer
{
  public:
    // bound: what the entries still to come can take at most (HEADER and the
    // name for each), which caps the size of a new block. restarts: whether to
    // record restart points; a run is only ever read from its start.
    Writer(Coded &out, std::size_t bound, bool restarts) : out_(out), bound_(bound), restarts_(restarts)
    {
    }

    void put(const char *name, std::size_t length, unsigned char flags)
    {
        bool restart = out_.count == 0 || (restarts_ && out_.count % RESTART_INTERVAL == 0);
        std::size_t shared = restart ? 0 : common_prefix(previous_, name, std::min(length, previous_length_));
        std::size_t suffix = length - shared;
        std::size_t size = HEADER + suffix;
        if (out_.blocks.empty() || out_.blocks.back().capacity - out_.blocks.back().used < size) {
            std::size_t capacity = std::max(size, std::min(bound_, BLOCK_BYTES));
            out_.blocks.push_back({std::unique_ptr<unsigned char[]>(new unsigned char[capacity]),
                                   static_cast<std::uint32_t>(capacity), 0});
        }
        Block &block = out_.blocks.back();
        if (restart && restarts_)
            out_.restarts.push_back(pack({static_cast<std::uint32_t>(out_.blocks.size() - 1), block.used}));
        unsigned char *e = block.bytes.get() + block.used;
        e[0] = flags;
        e[1] = static_cast<unsigned char>(shared);
        e[2] = static_cast<unsigned char>(suffix);
        std::memcpy(e + HEADER, name + shared, suffix);
        block.used += static_cast<std::uint32_t>(size);
        ++out_.count;
        std::memcpy(previous_ + shared, name + shared, suffix);
        previous_length_ = length;
        bound_ -= std::min(bound_, HEADER + length);
    }

  private:
    Coded &out_;
    std::size_t bound_;
    bool restarts_;
    char previous_[NAME_MAX_LEN];
    std::size_t previous_length_ = 0;
};

// Reads a run from its start for the merge, freeing each of its blocks once
// it has read past it.
class RunReader
{
  public:
    explicit RunReader(Coded *run) : run_(run)
    {
        load();
    }

    bool done() const
    {
        return run_->end(place_);
    }

    void advance()
    {
        Place next = run_->after(place_);
        if (next.block != place_.block)
            run_->blocks[place_.block].bytes.reset();
        place_ = next;
        load();
    }

    std::uint64_t head = 0; // head_of() the name, to compare most names without memcmp
    char name[NAME_MAX_LEN];
    std::size_t length = 0;
    unsigned char flags = 0;

  private:
    void load()
    {
        if (done())
            return;
        const unsigned char *e = run_->entry(place_);
        length = decode(e, name);
        head = head_of(name, length);
        flags = e[0];
    }

    Coded *run_;
    Place place_{0, 0};
};

bool reads_before(const RunReader *a, const RunReader *b)
{
    return a->head != b->head ? a->head < b->head : compare(a->name, a->length, b->name, b->length) < 0;
}

// Restores the merge's heap, the least reader on top, after the top one has
// moved on: it sinks to its place, one comparison or two a level.
void sink_top(std::vector<RunReader *> &heap)
{
    if (heap.empty())
        return;
    RunReader *top = heap.front();
    std::size_t i = 0;
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= heap.size())
            break;
        if (child + 1 < heap.size() && reads_before(heap[child + 1], heap[child]))
            ++child;
        if (!reads_before(heap[child], top))
            break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = top;
}

// An entry of the chunk being read, as the sort sees it.
struct Key {
    std::uint64_t head;   // head_of() the name
    std::uint32_t offset; // of the name in the arena
    std::uint8_t length;
    std::uint8_t flags;
};

// Heads compare as the names' first eight bytes do. Equal heads mean the
// first min(8, length) bytes are equal (whatever the padding hides), so the
// rest of the names decides, then their lengths.
bool tail_less(const Key &a, const Key &b, const char *arena)
{
    std::size_t n = std::min(a.length, b.length);
    if (n > 8) {
        int c = std::memcmp(arena + a.offset + 8, arena + b.offset + 8, n - 8);
        if (c != 0)
            return c < 0;
    }
    return a.length < b.length;
}

// Room for wanted elements: exactly that where the vector holds none, else
// at least twice what it holds, so that a listing read in many parts still
// grows by doubling.
template <class V> void make_room(V &v, std::size_t wanted)
{
    if (wanted > v.capacity())
        v.reserve(v.capacity() == 0 ? wanted : std::max(wanted, 2 * v.capacity()));
}

template <class V> void give_back_if_large(V &v)
{
    if (v.capacity() * sizeof(typename V::value_type) > KEPT_SCRATCH_BYTES)
        V().swap(v);
}

// 1 for ".", 2 for "..", else 0.
unsigned dot_bit(const char *name, std::size_t length)
{
    if (length == 0 || length > 2 || name[0] != '.')
        return 0;
    return length == 1 ? 1 : name[1] == '.' ? 2 : 0;
}

void place_cursor(ListingCursor *cursor, Place p, const unsigned char *e, std::size_t length)
{
    cursor->at = pack(p);
    cursor->attr = e[0] & ATTR_BITS;
    cursor->length = static_cast<std::uint8_t>(length);
    cursor->name[length] = '\0';
}

} // namespace

struct KeptListing::Store {
    // The read: the chunk being filled and the runs written so far.
    BlockVector<char> arena;
    BlockVector<Key> keys;
    std::vector<Coded> runs;
    std::size_t added = 0;      // entries of this read
    std::size_t name_bytes = 0; // bytes of their names
    bool finished = false;

    // The listing, from finish() on: the sorted chunk itself when the read
    // took one chunk (plain; a place is then an index into keys), else the
    // merged runs.
    bool plain = false;
    Coded listing;
    std::size_t gone = 0;
    // Which of "." and ".." it holds live (bit 1 and bit 2): a directory
    // lists each once.
    unsigned dots = 0;
    bool backslash = false; // some name added holds one
    // No entry before this restart point (in a plain listing: this key) is
    // live: first() starts there, so a long stretch of gone entries at the
    // start is passed over once, not at every call. Only a hint, hence
    // mutable in a const first(); a listing is used from one thread.
    mutable std::size_t first_restart = 0;

    void sort_chunk()
    {
        const char *names = arena.data();
        std::sort(keys.begin(), keys.end(), [names](const Key &a, const Key &b) {
            return a.head != b.head ? a.head < b.head : tail_less(a, b, names);
        });
    }

    [[gnu::noinline]] bool next_coded(ListingCursor *cursor) const;

    // Stands the cursor on key i of a plain listing.
    void stand_plain(ListingCursor *cursor, std::size_t i) const
    {
        const Key &k = keys[i];
        cursor->at = i;
        cursor->attr = k.flags & ATTR_BITS;
        cursor->length = k.length;
        std::memcpy(cursor->name, arena.data() + k.offset, k.length);
        cursor->name[k.length] = '\0';
    }

    // Sorts the chunk and writes it to out, and empties it.
    void write_chunk(Coded &out, bool restarts)
    {
        const char *names = arena.data();
        sort_chunk();
        Writer writer(out, arena.size() + HEADER * keys.size(), restarts);
        // In sorted order the names are read from all over the arena: ask for
        // each a few entries before it is needed.
        constexpr std::size_t AHEAD = 8;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i + AHEAD < keys.size())
                __builtin_prefetch(names + keys[i + AHEAD].offset);
            writer.put(names + keys[i].offset, keys[i].length, keys[i].flags);
        }
        keys.clear();
        arena.clear();
    }

    // Merges the runs into the listing: a small heap of the runs' current
    // entries, the least on top.
    void merge()
    {
        std::vector<RunReader> readers;
        readers.reserve(runs.size());
        for (Coded &run : runs)
            readers.emplace_back(&run);
        std::vector<RunReader *> heap;
        for (RunReader &r : readers)
            if (!r.done())
                heap.push_back(&r);
        std::sort(heap.begin(), heap.end(), reads_before); // a sorted array is a heap
        Writer writer(listing, name_bytes + HEADER * added, true);
        while (!heap.empty()) {
            RunReader *r = heap.front();
            writer.put(r->name, r->length, r->flags);
            r->advance();
            if (r->done()) {
                heap.front() = heap.back();
                heap.pop_back();
            }
            sink_top(heap);
        }
        runs.clear();
    }

    void give_back_scratch()
    {
        give_back_if_large(arena);
        give_back_if_large(keys);
    }
};

KeptListing::KeptListing() : store_(std::make_unique<Store>())
{
}

KeptListing::~KeptListing() = default;

void KeptListing::clear()
{
    Store &s = *store_;
    s.arena.clear();
    s.keys.clear();
    s.runs.clear();
    s.give_back_scratch();
    s.added = 0;
    s.name_bytes = 0;
    s.finished = false;
    s.listing.blocks.clear();
    s.listing.restarts.clear();
    give_back_if_large(s.listing.restarts);
    s.listing.count = 0;
    s.plain = false;
    s.gone = 0;
    s.dots = 0;
    s.backslash = false;
    s.first_restart = 0;
}

void KeptListing::add(const char *name, std::size_t length, USHORT attr)
{
    Store &s = *store_;
    // An add after finish() or a name no directory can hold is the caller's
    // mistake; the entry is left out rather than kept wrong.
    if (s.finished || length == 0 || length > NAME_MAX_LEN)
        return;
    s.keys.push_back({head_of(name, length), static_cast<std::uint32_t>(s.arena.size()),
                      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(attr & ATTR_BITS)});
    s.arena.insert(s.arena.end(), name, name + length);
    s.dots |= dot_bit(name, length);
    s.backslash = s.backslash || std::memchr(name, '\\', length) != nullptr;
    ++s.added;
    s.name_bytes += length;
    if (s.keys.size() == CHUNK_ENTRIES || s.arena.size() > CHUNK_BYTES - NAME_MAX_LEN) {
        s.runs.emplace_back();
        s.write_chunk(s.runs.back(), false);
    }
}

void KeptListing::expect(std::size_t entries, std::size_t name_bytes)
{
    Store &s = *store_;
    if (s.finished)
        return;
    // A chunk holds no more than its bounds: beyond them the entries go to
    // the next one, which reuses this storage.
    make_room(s.keys, std::min(s.keys.size() + entries, CHUNK_ENTRIES));
    make_room(s.arena, std::min(s.arena.size() + name_bytes, CHUNK_BYTES));
}

void KeptListing::finish()
{
    Store &s = *store_;
    if (s.finished)
        return;
    s.finished = true;
    if (s.runs.empty()) {
        s.sort_chunk();
        s.plain = true;
        s.listing.count = s.keys.size();
        return;
    }
    s.listing.restarts.reserve((s.added + RESTART_INTERVAL - 1) / RESTART_INTERVAL);
    if (!s.keys.empty()) {
        s.runs.emplace_back();
        s.write_chunk(s.runs.back(), false);
    }
    // The chunk's scratch is not needed for the merge: give it back first.
    BlockVector<char>().swap(s.arena);
    BlockVector<Key>().swap(s.keys);
    s.merge();
    s.give_back_scratch();
}

bool KeptListing::first(ListingCursor *cursor) const
{
    const Store &s = *store_;
    // With an entry live, one is found below: the cursor may be written to on
    // the way to it.
    if (live() == 0)
        return false;
    if (s.plain) {
        std::size_t i = s.first_restart;
        while ((s.keys[i].flags & GONE) != 0)
            ++i;
        s.first_restart = i;
        s.stand_plain(cursor, i);
        return true;
    }
    const Coded &l = s.listing;
    for (std::size_t r = s.first_restart; r < l.restarts.size(); ++r) {
        Place p = unpack(l.restarts[r]);
        for (std::size_t k = 0; k < RESTART_INTERVAL && !l.end(p); ++k, p = l.after(p)) {
            const unsigned char *e = l.entry(p);
            std::size_t length = decode(e, cursor->name);
            if ((e[0] & GONE) == 0) {
                s.first_restart = r;
                place_cursor(cursor, p, e, length);
                return true;
            }
        }
    }
    return false;
}

bool KeptListing::next(ListingCursor *cursor) const
{
    const Store &s = *store_;
    if (!s.plain)
        return s.next_coded(cursor);
    if (cursor->length == 0 || cursor->at >= s.keys.size())
        return false;
    for (std::size_t i = cursor->at + 1; i < s.keys.size(); ++i)
        if ((s.keys[i].flags & GONE) == 0) {
            s.stand_plain(cursor, i);
            return true;
        }
    return false;
}

// The walk of a listing of several chunks, apart from the plain one, which
// is the one nearly every walk takes and is kept small.
bool KeptListing::Store::next_coded(ListingCursor *cursor) const
{
    const Coded &l = listing;
    // A cursor that stands on no entry of this listing is the caller's
    // mistake. One that never stood on an entry (no name has length 0) would
    // lend the next name an unset prefix, and one from outside the blocks
    // would be read there: both are refused.
    Place p = unpack(cursor->at);
    if (cursor->length == 0 || !l.holds(p))
        return false;
    p = l.after(p);
    if (l.end(p))
        return false;
    const unsigned char *e = l.entry(p);
    if ((e[0] & GONE) == 0) {
        // The usual case: the name of the next entry is the cursor's own
        // with a new suffix.
        place_cursor(cursor, p, e, decode(e, cursor->name));
        return true;
    }
    // Gone entries are decoded on a copy of the name, so that the cursor is
    // left as it was when nothing live follows them.
    char name[NAME_MAX_LEN];
    std::memcpy(name, cursor->name, cursor->length);
    for (;;) {
        std::size_t length = decode(e, name);
        if ((e[0] & GONE) == 0) {
            std::memcpy(cursor->name, name, length);
            place_cursor(cursor, p, e, length);
            return true;
        }
        p = l.after(p);
        if (l.end(p))
            return false;
        e = l.entry(p);
    }
}

bool KeptListing::find(const char *name, std::size_t length, ListingCursor *cursor) const
{
    const Store &s = *store_;
    if (s.plain) {
        if (length == 0 || length > NAME_MAX_LEN)
            return false;
        Key sought{head_of(name, length), 0, static_cast<std::uint8_t>(length), 0};
        const char *names = s.arena.data();
        // Compares a key with the name sought, whose tail is at name.
        auto before = [&](const Key &k) {
            if (k.head != sought.head)
                return k.head < sought.head;
            std::size_t n = std::min<std::size_t>(k.length, length);
            if (n > 8) {
                int c = std::memcmp(names + k.offset + 8, name + 8, n - 8);
                if (c != 0)
                    return c < 0;
            }
            return k.length < length;
        };
        auto it = std::partition_point(s.keys.begin(), s.keys.end(), before);
        if (it == s.keys.end() || it->length != length || (it->flags & GONE) != 0 ||
            std::memcmp(names + it->offset, name, length) != 0)
            return false;
        s.stand_plain(cursor, static_cast<std::size_t>(it - s.keys.begin()));
        return true;
    }
    const Coded &l = s.listing;
    if (length == 0 || length > NAME_MAX_LEN || l.restarts.empty())
        return false;
    // The last restart point whose name is not after the one sought; a
    // restart point's name is whole in its suffix.
    auto above =
        std::upper_bound(l.restarts.begin(), l.restarts.end(), name, [&](const char *n, std::uint64_t at) {
            const unsigned char *e = l.entry(unpack(at));
            return compare(n, length, reinterpret_cast<const char *>(e + HEADER), e[2]) < 0;
        });
    if (above == l.restarts.begin())
        return false;
    Place p = unpack(*(above - 1));
    char decoded[NAME_MAX_LEN];
    for (std::size_t k = 0; k < RESTART_INTERVAL && !l.end(p); ++k, p = l.after(p)) {
        const unsigned char *e = l.entry(p);
        std::size_t n = decode(e, decoded);
        int c = compare(decoded, n, name, length);
        if (c > 0)
            return false;
        if (c == 0) {
            if ((e[0] & GONE) != 0)
                return false;
            std::memcpy(cursor->name, decoded, n);
            place_cursor(cursor, p, e, n);
            return true;
        }
    }
    return false;
}

void KeptListing::drop(const ListingCursor &cursor)
{
    unsigned char *flags = flags_of(cursor);
    if (flags != nullptr && (*flags & GONE) == 0) {
        *flags |= GONE;
        ++store_->gone;
        store_->dots &= ~dot_bit(cursor.name, cursor.length);
    }
}

void KeptListing::mark(const ListingCursor &cursor, USHORT bits)
{
    unsigned char *flags = flags_of(cursor);
    if (flags != nullptr)
        *flags |= static_cast<unsigned char>(bits & ATTR_BITS);
}

unsigned char *KeptListing::flags_of(const ListingCursor &cursor)
{
    Store &s = *store_;
    if (s.plain) {
        if (cursor.length == 0 || cursor.at >= s.keys.size())
            return nullptr;
        return &s.keys[cursor.at].flags;
    }
    // As in next(): a cursor that never stood on an entry names none.
    Place p = unpack(cursor.at);
    if (cursor.length == 0 || !s.listing.holds(p))
        return nullptr;
    return &s.listing.blocks[p.block].bytes[p.offset];
}

std::size_t KeptListing::live() const
{
    return store_->listing.count - store_->gone;
}

std::size_t KeptListing::dots() const
{
    return (store_->dots & 1) + (store_->dots >> 1);
}

bool KeptListing::holds_backslash() const
{
    return store_->backslash;
}

void KeptListing::prefetch() const
{
    static constexpr std::size_t LINE = 64, MOST = 16 * LINE;
    const Store &s = *store_;
    auto ask = [](const void *at, std::size_t bytes) {
        const char *p = static_cast<const char *>(at);
        for (std::size_t i = 0; i < std::min(bytes, MOST); i += LINE)
            __builtin_prefetch(p + i);
    };
    if (!s.plain)
        return;
    ask(s.keys.data(), s.keys.size() * sizeof(Key));
    ask(s.arena.data(), s.arena.size());
}

std::size_t KeptListing::bytes_held() const
{
    const Store &s = *store_;
    std::size_t bytes = s.arena.capacity() + s.keys.capacity() * sizeof(Key) + s.listing.bytes_held();
    for (const Coded &run : s.runs)
        bytes += run.bytes_held();
    return bytes + s.runs.capacity() * sizeof(Coded);
}
