// The kept listing of a directory against a plain model of it: the entries as
// a sorted vector of strings, with the indices of those not gone in a set.
// Every walk, search and drop on the listing is repeated on the model and the
// answers compared byte for byte, on random reads of random names and on the
// cases at the edges: no entry, one entry, every entry gone, names of 255
// bytes, names that begin one another or differ only in their last byte.
//
// The random tests draw from fixed seeds; SWEEP_LISTING_SEED=N draws from
// others (a failure prints the seed it used).
#include "platform/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

std::uint64_t base_seed()
{
    const char *text = std::getenv("SWEEP_LISTING_SEED");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : 20250611;
}

// A name as a test message shows it: bytes outside printable ASCII escaped.
std::string shown(const char *name, std::size_t length)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out + "\" (" + std::to_string(length) + " bytes)";
}

std::string shown(const std::string &name)
{
    return shown(name.data(), name.size());
}

// A cursor filled with a pattern, so that a call that must leave it unchanged
// and writes to it anyway is seen, in any byte of it.
ListingCursor scribbled()
{
    ListingCursor c;
    c.at = 0x5A5A5A5A5A5A5A5Aull;
    c.attr = 0x5A5A;
    c.length = 0x5A;
    std::fill(std::begin(c.name), std::end(c.name), '\x5A');
    return c;
}

::testing::AssertionResult unchanged(const ListingCursor &before, const ListingCursor &after)
{
    if (before.at == after.at && before.attr == after.attr && before.length == after.length &&
        std::memcmp(before.name, after.name, sizeof before.name) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the cursor was changed by a call that found nothing";
}

struct ModelEntry {
    std::string name;
    USHORT attr = 0;
};

::testing::AssertionResult stands_on(const ListingCursor &c, const ModelEntry &e)
{
    if (c.length != e.name.size() || std::memcmp(c.name, e.name.data(), e.name.size()) != 0)
        return ::testing::AssertionFailure()
               << "cursor on " << shown(c.name, c.length) << ", expected " << shown(e.name);
    if (c.name[c.length] != '\0')
        return ::testing::AssertionFailure() << "name " << shown(e.name) << " not terminated";
    if (c.attr != e.attr)
        return ::testing::AssertionFailure()
               << "attributes " << c.attr << " on " << shown(e.name) << ", expected " << e.attr;
    return ::testing::AssertionSuccess();
}

// Draws names: bytes 0x01 to 0xFF but '/', lengths 1 to 255, with a bias to
// the shapes that front coding and a sorted store get wrong: long shared
// prefixes, names that begin others, neighbours that differ in the last byte.
class NameSource
{
  public:
    explicit NameSource(std::uint64_t seed) : rng_(seed)
    {
    }

    std::mt19937_64 &rng()
    {
        return rng_;
    }

    std::size_t below(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    char any_byte()
    {
        for (;;) {
            char b = static_cast<char>(1 + below(255));
            if (b != '/')
                return b;
        }
    }

    // Few distinct bytes, chosen to sit at both ends of the byte order and on
    // both sides of 0x80, where a signed comparison goes wrong.
    char narrow_byte()
    {
        static const char bytes[] = {'\x01', 'a', 'b', '\x7F', '\x80', '\xFF'};
        return bytes[below(sizeof bytes)];
    }

    std::string random_name(std::size_t length)
    {
        std::string s(length, ' ');
        for (char &b : s)
            b = any_byte();
        return s;
    }

    USHORT attr()
    {
        static const USHORT kinds[] = {0, FILE_HIDDEN, FILE_DIRECTORY, FILE_DIRECTORY | FILE_HIDDEN};
        return kinds[below(4)];
    }

    // One name of a mixed batch; `bases` holds a few long stems that many
    // names share.
    std::string mixed_name(const std::vector<std::string> &bases)
    {
        switch (below(9)) {
        case 0:
            return random_name(1 + below(255));
        case 7:
            return below(2) == 0 ? "." : "..";
        case 1: {
            std::string s(1 + below(12), ' ');
            for (char &b : s)
                b = narrow_byte();
            return s;
        }
        case 2:
        case 3: {
            const std::string &base = bases[below(bases.size())];
            std::string s = base.substr(0, below(base.size() + 1));
            for (std::size_t n = below(4); n > 0 && s.size() < NAME_MAX_LEN; --n)
                s += narrow_byte();
            return s.empty() ? std::string(1, narrow_byte()) : s;
        }
        case 4: {
            const std::string &base = bases[below(bases.size())];
            std::string s = base.substr(0, std::min<std::size_t>(base.size(), NAME_MAX_LEN - 1));
            return s + any_byte();
        }
        case 5: {
            char text[32];
            std::snprintf(text, sizeof text, "f%07zu.%s", below(10000000), below(2) == 0 ? "bak" : "txt");
            return text;
        }
        case 6:
            return random_name(NAME_MAX_LEN - below(3));
        default:
            return random_name(1 + below(4));
        }
    }

    std::vector<std::string> bases()
    {
        std::vector<std::string> out;
        for (std::size_t n = 1 + below(4); n > 0; --n)
            out.push_back(random_name(1 + below(NAME_MAX_LEN)));
        return out;
    }

    // `count` distinct names drawn from make(), with random attributes,
    // sorted. Names drawn twice are drawn again, and merged in rather than
    // sorted again with the rest, which would cost the large tests much.
    template <class Make> std::vector<ModelEntry> distinct(std::size_t count, Make make)
    {
        std::vector<std::string> names;
        while (names.size() < count) {
            std::size_t sorted = names.size();
            while (names.size() < count)
                names.push_back(make());
            std::sort(names.begin() + static_cast<std::ptrdiff_t>(sorted), names.end());
            std::inplace_merge(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(sorted),
                               names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
        }
        std::vector<ModelEntry> out;
        out.reserve(count);
        for (std::string &name : names)
            out.push_back({std::move(name), attr()});
        return out;
    }

    // `count` distinct mixed names.
    std::vector<ModelEntry> mixed_batch(std::size_t count)
    {
        std::vector<std::string> stems = bases();
        return distinct(count, [&] { return mixed_name(stems); });
    }

  private:
    std::mt19937_64 rng_;
};

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

enum class Arrival { Shuffled, Sorted, Reversed };

// A listing with its model, and the checks that hold the one to the other.
class Checked
{
  public:
    KeptListing listing;

    // A new read of a directory holding `entries`, handed over in `order`.
    void read(std::vector<ModelEntry> entries, Arrival order, std::mt19937_64 &rng)
    {
        // char_traits<char> compares as unsigned char: byte order.
        auto by_name = [](const ModelEntry &a, const ModelEntry &b) { return a.name < b.name; };
        if (!std::is_sorted(entries.begin(), entries.end(), by_name))
            std::sort(entries.begin(), entries.end(), by_name);
        model_ = std::move(entries);
        std::vector<std::size_t> arrival(model_.size());
        for (std::size_t i = 0; i < arrival.size(); ++i)
            arrival[i] = i;
        if (order == Arrival::Reversed)
            std::reverse(arrival.begin(), arrival.end());
        if (order == Arrival::Shuffled)
            std::shuffle(arrival.begin(), arrival.end(), rng);
        listing.clear();
        // As a read of the system hands them over: in batches, each told
        // first, by a count that may be above what is then added.
        for (std::size_t at = 0; at < arrival.size();) {
            std::size_t batch = std::min<std::size_t>(arrival.size() - at, 1 + rng() % 3000);
            std::size_t bytes = 0;
            for (std::size_t k = at; k < at + batch; ++k)
                bytes += model_[arrival[k]].name.size();
            listing.expect(batch + rng() % 3, bytes + rng() % 8);
            for (std::size_t end = at + batch; at < end; ++at)
                listing.add(model_[arrival[at]].name.data(), model_[arrival[at]].name.size(),
                            model_[arrival[at]].attr);
        }
        listing.finish();
        live_.clear();
        for (std::size_t i = 0; i < model_.size(); ++i)
            live_.insert(live_.end(), i);
        saved_.clear();
    }

    std::size_t size() const
    {
        return model_.size();
    }

    const ModelEntry &entry(std::size_t i) const
    {
        return model_[i];
    }

    bool is_live(std::size_t i) const
    {
        return live_.count(i) != 0;
    }

    std::size_t live_count() const
    {
        return live_.size();
    }

    // Of those, the entries "." and "..".
    std::size_t live_dots() const
    {
        std::size_t n = 0;
        for (const char *dot : {".", ".."}) {
            auto it =
                std::lower_bound(model_.begin(), model_.end(), std::string(dot),
                                 [](const ModelEntry &e, const std::string &name) { return e.name < name; });
            n += it != model_.end() && it->name == dot &&
                 is_live(static_cast<std::size_t>(it - model_.begin()));
        }
        return n;
    }

    // A whole walk, first() then next() to the end, and the answers at the end.
    ::testing::AssertionResult walk()
    {
        if (listing.dots() != live_dots())
            return ::testing::AssertionFailure()
                   << "dots() " << listing.dots() << ", expected " << live_dots();
        bool backslash = std::any_of(model_.begin(), model_.end(), [](const ModelEntry &e) {
            return e.name.find('\\') != std::string::npos;
        });
        if (listing.holds_backslash() != backslash)
            return ::testing::AssertionFailure() << "holds_backslash() " << listing.holds_backslash();
        ListingCursor c = scribbled();
        const ListingCursor before = c;
        if (!listing.first(&c)) {
            if (!live_.empty())
                return ::testing::AssertionFailure() << "first() found nothing, " << live_.size() << " live";
            return unchanged(before, c);
        }
        std::size_t walked = 0;
        for (auto it = live_.begin();; ++it) {
            if (it == live_.end())
                return ::testing::AssertionFailure()
                       << "walk returned more than the " << live_.size() << " live";
            if (auto r = stands_on(c, model_[*it]); !r)
                return r << " at step " << walked;
            if (walked++ % 16 == 0)
                save(c, *it);
            ListingCursor last = c;
            if (!listing.next(&c)) {
                if (std::next(it) != live_.end())
                    return ::testing::AssertionFailure()
                           << "walk ended after " << walked << " of " << live_.size();
                return unchanged(last, c);
            }
        }
    }

    // first() stands on the first entry not gone, or finds nothing and leaves
    // the cursor as it was.
    ::testing::AssertionResult first(ListingCursor *c, std::size_t *index)
    {
        const ListingCursor before = *c;
        bool found = listing.first(c);
        if (live_.empty())
            return found ? ::testing::AssertionFailure() << "first() found an entry with none live"
                         : unchanged(before, *c);
        if (!found)
            return ::testing::AssertionFailure() << "first() found nothing, " << live_.size() << " live";
        *index = *live_.begin();
        return stands_on(*c, model_[*index]);
    }

    // next() from a cursor on model entry `from`, gone or not; *index is the
    // entry it moved to, NONE when there was none.
    ::testing::AssertionResult next(ListingCursor *c, std::size_t from, std::size_t *index)
    {
        const ListingCursor before = *c;
        bool found = listing.next(c);
        auto it = live_.upper_bound(from);
        *index = NONE;
        if (it == live_.end())
            return found ? ::testing::AssertionFailure() << "next() after " << shown(model_[from].name)
                                                         << " found " << shown(c->name, c->length)
                         : unchanged(before, *c);
        if (!found)
            return ::testing::AssertionFailure() << "next() after " << shown(model_[from].name)
                                                 << " found nothing, expected " << shown(model_[*it].name);
        *index = *it;
        return stands_on(*c, model_[*index]);
    }

    // find() of a name, in the listing or not, gone or not.
    ::testing::AssertionResult find(const std::string &name)
    {
        ListingCursor c = scribbled();
        const ListingCursor before = c;
        bool found = listing.find(name.data(), name.size(), &c);
        auto it = std::lower_bound(model_.begin(), model_.end(), name,
                                   [](const ModelEntry &e, const std::string &n) { return e.name < n; });
        std::size_t i = static_cast<std::size_t>(it - model_.begin());
        bool expected = it != model_.end() && it->name == name && is_live(i);
        if (found != expected)
            return ::testing::AssertionFailure()
                   << "find(" << shown(name) << ") " << (found ? "found it" : "found nothing")
                   << (it != model_.end() && it->name == name ? (is_live(i) ? ", live" : ", gone")
                                                              : ", absent");
        if (!found)
            return unchanged(before, c);
        save(c, i);
        return stands_on(c, model_[i]);
    }

    // drop() through a cursor on model entry `i`, then next() from it.
    ::testing::AssertionResult drop_then_next(ListingCursor c, std::size_t i)
    {
        listing.drop(c);
        live_.erase(i);
        if (listing.live() != live_.size())
            return ::testing::AssertionFailure()
                   << "live() " << listing.live() << " after a drop, expected " << live_.size();
        if (listing.dots() != live_dots())
            return ::testing::AssertionFailure()
                   << "dots() " << listing.dots() << " after a drop, expected " << live_dots();
        std::size_t at = 0;
        return next(&c, i, &at);
    }

    // A name near one in the listing: one byte longer or shorter, or the last
    // byte one step up or down. Often absent, sometimes present.
    std::string neighbour(NameSource &src, std::size_t i)
    {
        std::string s = model_[i].name;
        switch (src.below(4)) {
        case 0:
            if (s.size() < NAME_MAX_LEN)
                s += src.narrow_byte();
            break;
        case 1:
            if (s.size() > 1)
                s.pop_back();
            break;
        default: {
            unsigned char b = static_cast<unsigned char>(s.back());
            unsigned char up = static_cast<unsigned char>(src.below(2) == 0 ? b + 1 : b - 1);
            if (up != 0 && up != '/')
                s.back() = static_cast<char>(up);
            break;
        }
        }
        return s;
    }

    // Cursors kept from earlier calls, each with the model entry it stood on.
    struct Saved {
        ListingCursor cursor;
        std::size_t index;
    };
    std::vector<Saved> saved_;

  private:
    void save(const ListingCursor &c, std::size_t i)
    {
        if (saved_.size() < 64)
            saved_.push_back({c, i});
        else
            saved_[(i * 7919 + saved_.size()) % saved_.size()] = {c, i};
    }

    std::vector<ModelEntry> model_;
    std::set<std::size_t> live_;
};

// Random calls on a read listing, each checked against the model. Whole
// walks are among them on listings of up to 5000 entries; the tests of larger
// ones walk where they choose, to stay quick.
::testing::AssertionResult exercise(Checked &t, NameSource &src, std::size_t calls)
{
    for (std::size_t n = 0; n < calls; ++n) {
        std::size_t what = src.below(100);
        if (what < 5 && t.size() <= 5000) {
            if (auto r = t.walk(); !r)
                return r << " (walk)";
        } else if (what < 35 && t.size() > 0) {
            if (auto r = t.find(t.entry(src.below(t.size())).name); !r)
                return r;
        } else if (what < 50 && t.size() > 0) {
            if (auto r = t.find(t.neighbour(src, src.below(t.size()))); !r)
                return r;
        } else if (what < 53) {
            if (auto r = t.find(src.random_name(1 + src.below(NAME_MAX_LEN))); !r)
                return r;
        } else if (what < 68 && t.size() > 0) {
            // Drop an entry that find() stands on, then move on from it.
            std::size_t i = src.below(t.size());
            ListingCursor c = scribbled();
            if (t.listing.find(t.entry(i).name.data(), t.entry(i).name.size(), &c) != t.is_live(i))
                return ::testing::AssertionFailure()
                       << "find() before a drop disagrees on " << shown(t.entry(i).name);
            if (t.is_live(i))
                if (auto r = t.drop_then_next(c, i); !r)
                    return r << " (drop after find)";
        } else if (what < 80 && !t.saved_.empty()) {
            // A cursor kept from earlier: move on from it, or drop through it
            // (again, perhaps: a second drop of a gone entry changes nothing).
            Checked::Saved s = t.saved_[src.below(t.saved_.size())];
            if (auto r = stands_on(s.cursor, t.entry(s.index)); !r)
                return r << " (kept cursor)";
            std::size_t at = 0;
            if (src.below(2) == 0) {
                if (auto r = t.next(&s.cursor, s.index, &at); !r)
                    return r << " (next from a kept cursor)";
            } else if (auto r = t.drop_then_next(s.cursor, s.index); !r) {
                return r << " (drop through a kept cursor)";
            }
        } else if (what < 90) {
            // The sweep's own pattern: first(), drop it, again, a few times.
            for (std::size_t k = src.below(20); k > 0; --k) {
                ListingCursor c = scribbled();
                std::size_t i = 0;
                if (auto r = t.first(&c, &i); !r)
                    return r << " (first)";
                if (t.live_count() == 0)
                    break;
                if (auto r = t.drop_then_next(c, i); !r)
                    return r << " (drop after first)";
            }
        } else {
            // A stretch of walk from a found entry, dropping some of what it
            // returns and moving on from the dropped entry.
            if (t.size() == 0)
                continue;
            std::size_t i = src.below(t.size());
            ListingCursor c = scribbled();
            if (!t.listing.find(t.entry(i).name.data(), t.entry(i).name.size(), &c))
                continue;
            for (std::size_t k = src.below(40); k > 0 && i != NONE; --k) {
                if (src.below(3) == 0)
                    if (auto r = t.drop_then_next(c, i); !r)
                        return r << " (drop during a walk)";
                if (auto r = t.next(&c, i, &i); !r)
                    return r << " (walk with drops)";
            }
        }
        if (t.listing.live() != t.live_count())
            return ::testing::AssertionFailure()
                   << "live() " << t.listing.live() << ", expected " << t.live_count();
    }
    return t.walk();
}

} // namespace

namespace
{

// `count` names of the shape a large directory has, f0000123.bak, with a
// share of mixed ones among them.
std::vector<ModelEntry> numbered_batch(NameSource &src, std::size_t count, std::size_t mixed_percent)
{
    std::vector<std::string> stems = src.bases();
    // Rising numbers, a random step apart: distinct and sorted as drawn.
    std::size_t next = 0;
    return src.distinct(count, [&]() -> std::string {
        if (src.below(100) < mixed_percent)
            return src.mixed_name(stems);
        next += 1 + src.below(49);
        char text[32];
        std::snprintf(text, sizeof text, "f%07zu.%s", next % 10000000, src.below(2) == 0 ? "bak" : "txt");
        return text;
    });
}

std::string seed_note(std::uint64_t seed)
{
    return "seed " + std::to_string(seed) + " (SWEEP_LISTING_SEED=" + std::to_string(base_seed()) + ")";
}

} // namespace

TEST(KeptListing, NoEntries)
{
    Checked t;
    std::mt19937_64 rng(1);
    // Finished without a single add, fresh and after a read of some entries.
    t.listing.finish();
    for (int round = 0; round < 2; ++round) {
        ListingCursor c = scribbled();
        const ListingCursor before = c;
        EXPECT_FALSE(t.listing.first(&c));
        EXPECT_FALSE(t.listing.find("a", 1, &c));
        EXPECT_FALSE(t.listing.find("", 0, &c));
        EXPECT_TRUE(unchanged(before, c));
        EXPECT_EQ(t.listing.live(), 0u);
        t.read({{"a", 0}, {"b", FILE_DIRECTORY}}, Arrival::Shuffled, rng);
        EXPECT_TRUE(t.walk());
        t.read({}, Arrival::Shuffled, rng);
        EXPECT_TRUE(t.walk());
    }
}

TEST(KeptListing, OneEntry)
{
    Checked t;
    std::mt19937_64 rng(2);
    t.read({{"x", FILE_HIDDEN}}, Arrival::Sorted, rng);
    ASSERT_TRUE(t.walk());
    ASSERT_TRUE(t.find("x"));
    ASSERT_TRUE(t.find("x\x01"));
    ASSERT_TRUE(t.find("w"));
    ASSERT_TRUE(t.find("y"));
    ListingCursor c = scribbled();
    ASSERT_TRUE(t.listing.find("x", 1, &c));
    ListingCursor copy = c;
    ASSERT_TRUE(t.drop_then_next(c, 0));
    ASSERT_TRUE(t.walk());
    ASSERT_TRUE(t.find("x"));
    // A second drop of the gone entry, through a copy of the cursor.
    t.listing.drop(copy);
    EXPECT_EQ(t.listing.live(), 0u);
    ListingCursor before = copy;
    EXPECT_FALSE(t.listing.next(&copy));
    EXPECT_TRUE(unchanged(before, copy));
}

// A cursor as constructed stands on no entry: next() finds nothing from it
// and drop() through it drops nothing (neither the first entry, whose place
// it holds, nor any other).
TEST(KeptListing, CursorOnNoEntry)
{
    Checked t;
    std::mt19937_64 rng(11);
    t.read({{"a", 0}, {"ab", 0}, {"abc", FILE_DIRECTORY}}, Arrival::Shuffled, rng);
    ListingCursor c;
    c.at = 0;
    c.length = 0;
    std::fill(std::begin(c.name), std::end(c.name), 'x');
    ListingCursor before = c;
    EXPECT_FALSE(t.listing.next(&c));
    EXPECT_TRUE(unchanged(before, c));
    t.listing.drop(c);
    EXPECT_EQ(t.listing.live(), 3u);
    EXPECT_TRUE(t.walk());
}

// The byte order, spelled out rather than taken from the model: bytes compare
// as unsigned, and a name comes right before the longer names it begins.
TEST(KeptListing, ByteOrder)
{
    const std::vector<std::string> order = {"\x01",
                                            "\x01\x01",
                                            "a",
                                            "a\x01",
                                            "a\x01\x01",
                                            "ab",
                                            "abcdefg",
                                            "abcdefgh",
                                            "abcdefgh\x01",
                                            "abcdefgh\x01\xFF",
                                            "abcdefgh\x02",
                                            "abcdefgi",
                                            "abcdefh",
                                            "a\x7F",
                                            "a\x80",
                                            "a\xFF",
                                            "a\xFF\x01",
                                            "b",
                                            "\x7F",
                                            "\x80",
                                            "\x80\x80\x80\x80\x80\x80\x80\x80\x80",
                                            "\xFF",
                                            "\xFF\xFF"};
    std::mt19937_64 rng(3);
    for (Arrival arrival : {Arrival::Shuffled, Arrival::Sorted, Arrival::Reversed}) {
        std::vector<ModelEntry> entries;
        for (const std::string &name : order)
            entries.push_back({name, 0});
        KeptListing listing;
        std::shuffle(entries.begin(), entries.end(), rng);
        if (arrival == Arrival::Sorted)
            std::sort(entries.begin(), entries.end(), [](auto &a, auto &b) { return a.name < b.name; });
        if (arrival == Arrival::Reversed)
            std::sort(entries.begin(), entries.end(), [](auto &a, auto &b) { return a.name > b.name; });
        for (const ModelEntry &e : entries)
            listing.add(e.name.data(), e.name.size(), e.attr);
        listing.finish();
        ListingCursor c = scribbled();
        ASSERT_TRUE(listing.first(&c));
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(std::string(c.name, c.length), order[i]) << "at " << i;
            ASSERT_EQ(listing.next(&c), i + 1 < order.size());
        }
    }
}

// Names at the length limit that differ only in their last byte, every
// prefix of one long name, and their neighbours.
TEST(KeptListing, LongNamesAndPrefixes)
{
    NameSource src(base_seed() + 4);
    SCOPED_TRACE(seed_note(base_seed() + 4));
    std::string stem = src.random_name(NAME_MAX_LEN);
    std::vector<ModelEntry> entries;
    for (std::size_t length = 1; length <= NAME_MAX_LEN; ++length)
        entries.push_back({stem.substr(0, length), src.attr()});
    for (int b = 1; b < 256; b += 3) {
        std::string s = stem.substr(0, NAME_MAX_LEN - 1) + static_cast<char>(b);
        if (b != '/' && s != stem)
            entries.push_back({s, src.attr()});
    }
    std::string other = src.random_name(NAME_MAX_LEN);
    for (int b : {0x01, 0x02, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF}) {
        other.back() = static_cast<char>(b);
        entries.push_back({other, src.attr()});
    }
    for (Arrival arrival : {Arrival::Shuffled, Arrival::Sorted, Arrival::Reversed}) {
        Checked t;
        t.read(entries, arrival, src.rng());
        ASSERT_TRUE(t.walk());
        for (std::size_t i = 0; i < t.size(); ++i) {
            ASSERT_TRUE(t.find(t.entry(i).name));
            ASSERT_TRUE(t.find(t.neighbour(src, i)));
        }
        ASSERT_TRUE(exercise(t, src, 3000));
    }
}

TEST(KeptListing, EveryEntryGone)
{
    NameSource src(base_seed() + 5);
    SCOPED_TRACE(seed_note(base_seed() + 5));
    for (std::size_t count : {1u, 15u, 16u, 17u, 1000u}) {
        Checked t;
        t.read(src.mixed_batch(count), Arrival::Shuffled, src.rng());
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), src.rng());
        std::vector<ListingCursor> cursors;
        for (std::size_t i : order) {
            ListingCursor c = scribbled();
            ASSERT_TRUE(t.listing.find(t.entry(i).name.data(), t.entry(i).name.size(), &c));
            cursors.push_back(c);
            ASSERT_TRUE(t.drop_then_next(c, i));
        }
        EXPECT_EQ(t.listing.live(), 0u);
        ASSERT_TRUE(t.walk());
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(t.find(t.entry(i).name));
        for (ListingCursor &c : cursors) {
            ListingCursor before = c;
            ASSERT_FALSE(t.listing.next(&c));
            ASSERT_TRUE(unchanged(before, c));
        }
    }
}

// Many reads of random sizes into one listing, around the restart interval
// and well past it, each followed by random calls.
TEST(KeptListing, RandomReads)
{
    const std::uint64_t seed = base_seed() + 6;
    SCOPED_TRACE(seed_note(seed));
    NameSource src(seed);
    Checked t;
    for (int round = 0; round < 300; ++round) {
        std::size_t count = 0;
        std::size_t kind = src.below(100);
        if (kind < 10)
            count = src.below(3);
        else if (kind < 30)
            count = 16 * (1 + src.below(3)) - 2 + src.below(5);
        else if (kind < 70)
            count = 3 + src.below(58);
        else if (kind < 95)
            count = 60 + src.below(1940);
        else
            count = 2000 + src.below(10000);
        auto arrival = static_cast<Arrival>(src.below(3));
        t.read(src.mixed_batch(count), arrival, src.rng());
        ASSERT_TRUE(t.walk()) << "round " << round << ", " << count << " entries";
        ASSERT_TRUE(exercise(t, src, 50 + src.below(350)))
            << "round " << round << ", " << count << " entries";
    }
}

// A read larger than one sorting chunk, so that sorted runs are merged, in the
// orders the file systems hand entries over: hash order (random) and the
// reverse of creation order; then the sweep's pattern of taking the first
// entry and dropping it, a hundred thousand times over.
TEST(KeptListing, LargeReads)
{
    const std::uint64_t seed = base_seed() + 7;
    SCOPED_TRACE(seed_note(seed));
    NameSource src(seed);
    Checked t;
    t.read(numbered_batch(src, 200000, 10), Arrival::Shuffled, src.rng());
    ASSERT_TRUE(t.walk());
    for (int n = 0; n < 2000; ++n) {
        ASSERT_TRUE(t.find(t.entry(src.below(t.size())).name));
        ASSERT_TRUE(t.find(t.neighbour(src, src.below(t.size()))));
    }
    for (int n = 0; n < 100000; ++n) {
        ListingCursor c = scribbled();
        std::size_t i = 0;
        ASSERT_TRUE(t.first(&c, &i));
        t.listing.drop(c);
        ASSERT_TRUE(t.drop_then_next(c, i)); // a second drop: nothing changes
    }
    ASSERT_TRUE(t.walk());
    ASSERT_TRUE(exercise(t, src, 300));

    // The first hundred thousand entries gone at once, by a walk that drops
    // what it passes; first() must find its way past them, and again.
    t.read(numbered_batch(src, 140000, 0), Arrival::Reversed, src.rng());
    ASSERT_TRUE(t.walk());
    {
        ListingCursor c = scribbled();
        std::size_t i = 0;
        ASSERT_TRUE(t.first(&c, &i));
        for (int n = 0; n < 100000; ++n) {
            t.listing.drop(c);
            ASSERT_TRUE(t.drop_then_next(c, i));
            ASSERT_TRUE(t.next(&c, i, &i));
        }
        for (int n = 0; n < 1000; ++n) {
            c = scribbled();
            ASSERT_TRUE(t.first(&c, &i));
        }
    }
    ASSERT_TRUE(exercise(t, src, 300));

    t.read(numbered_batch(src, 70000, 30), Arrival::Sorted, src.rng());
    ASSERT_TRUE(t.walk());
    ASSERT_TRUE(exercise(t, src, 300));

    // Then a small directory in the same listing.
    t.read(src.mixed_batch(7), Arrival::Shuffled, src.rng());
    ASSERT_TRUE(t.walk());
    ASSERT_TRUE(exercise(t, src, 100));
}

// Long names fill a sorting chunk by their bytes long before its count of
// entries.
TEST(KeptListing, LargeReadOfLongNames)
{
    const std::uint64_t seed = base_seed() + 8;
    SCOPED_TRACE(seed_note(seed));
    NameSource src(seed);
    std::vector<std::string> stems = src.bases();
    std::vector<ModelEntry> entries = src.distinct(24000, [&] {
        std::string name = src.random_name(200 + src.below(NAME_MAX_LEN - 199));
        if (src.below(2) == 0) {
            const std::string &stem = stems[src.below(stems.size())];
            std::size_t n = std::min(stem.size(), name.size() - 1);
            name.replace(0, n, stem, 0, n);
        }
        return name;
    });
    Checked t;
    t.read(entries, Arrival::Shuffled, src.rng());
    ASSERT_TRUE(t.walk());
    ASSERT_TRUE(exercise(t, src, 2000));
}

// Two listings in use at once, as two levels of a tree walk have them.
TEST(KeptListing, TwoListings)
{
    const std::uint64_t seed = base_seed() + 9;
    SCOPED_TRACE(seed_note(seed));
    NameSource src(seed);
    Checked outer;
    Checked inner;
    outer.read(src.mixed_batch(500), Arrival::Shuffled, src.rng());
    for (int round = 0; round < 20; ++round) {
        inner.read(src.mixed_batch(src.below(100)), Arrival::Shuffled, src.rng());
        ASSERT_TRUE(exercise(inner, src, 50));
        ASSERT_TRUE(exercise(outer, src, 20));
    }
}

// What the listing holds: a large directory's names compressed well below
// their own size once the read is finished (no scratch of the read kept), and
// a small directory little, also in a listing that held a large one before.
TEST(KeptListing, MemoryHeld)
{
    const std::uint64_t seed = base_seed() + 10;
    SCOPED_TRACE(seed_note(seed));
    std::mt19937_64 rng(seed);
    constexpr std::uint32_t COUNT = 200000;
    std::vector<std::uint32_t> order(COUNT);
    for (std::uint32_t i = 0; i < COUNT; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    auto name_of = [](std::uint32_t i, char *name) {
        std::snprintf(name, 16, "f%07u.%s", i, i % 2 == 0 ? "bak" : "txt");
    };
    KeptListing listing;
    char name[16];
    for (std::uint32_t i : order) {
        name_of(i, name);
        listing.add(name, 12, 0);
    }
    listing.finish();
    // 12 bytes a name uncompressed; the chunk's scratch alone would be 16
    // bytes a name more.
    EXPECT_LT(listing.bytes_held(), COUNT * std::size_t{10});
    ListingCursor c;
    std::uint32_t walked = 0;
    for (bool more = listing.first(&c); more; more = listing.next(&c), ++walked) {
        name_of(walked, name);
        ASSERT_EQ(std::string(c.name, c.length), name);
    }
    EXPECT_EQ(walked, COUNT);

    listing.clear();
    EXPECT_LT(listing.bytes_held(), 4096u);
    for (const char *small : {"a.bak", "b.txt", "c", "readme", "sub"})
        listing.add(small, std::strlen(small), 0);
    listing.finish();
    EXPECT_LT(listing.bytes_held(), 4096u);

    // A directory read in one go, told first, is held in storage of its
    // size (a key of 16 bytes and the name for each): grown by doubling,
    // 1,100 names would take room for 2,048 keys and 24 KiB of names.
    constexpr std::uint32_t TOLD = 1100;
    KeptListing told;
    told.expect(TOLD, TOLD * 12);
    for (std::uint32_t i = 0; i < TOLD; ++i) {
        name_of(i, name);
        told.add(name, 12, 0);
    }
    told.finish();
    EXPECT_LT(told.bytes_held(), TOLD * std::size_t{16 + 12} + 1024);
    EXPECT_EQ(told.live(), TOLD);

    KeptListing fresh;
    for (const char *small : {"a.bak", "b.txt", "c", "readme", "sub"})
        fresh.add(small, std::strlen(small), 0);
    fresh.finish();
    EXPECT_LT(fresh.bytes_held(), 1024u);
    EXPECT_EQ(fresh.live(), 5u);
}
