#include "platform/listing.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

struct Entry {
    std::uint32_t name_offset; // into Store::names
    std::uint8_t length;
    std::uint8_t gone;
    USHORT attr;
};

} // namespace

struct KeptListing::Store {
    std::vector<Entry> entries;
    std::vector<char> names;
    std::size_t gone = 0;
};

KeptListing::KeptListing() : store_(std::make_unique<Store>())
{
}

KeptListing::~KeptListing() = default;

void KeptListing::clear()
{
    store_->entries.clear();
    store_->names.clear();
    store_->gone = 0;
}

void KeptListing::add(const char *name, std::size_t length, USHORT attr)
{
    Store &s = *store_;
    s.entries.push_back(
        {static_cast<std::uint32_t>(s.names.size()), static_cast<std::uint8_t>(length), 0, attr});
    s.names.insert(s.names.end(), name, name + length);
}

void KeptListing::finish()
{
    Store &s = *store_;
    const char *names = s.names.data();
    std::sort(s.entries.begin(), s.entries.end(), [names](const Entry &a, const Entry &b) {
        int c = std::memcmp(names + a.name_offset, names + b.name_offset, std::min(a.length, b.length));
        return c != 0 ? c < 0 : a.length < b.length;
    });
}

static void stand_on(const std::vector<Entry> &entries, const std::vector<char> &names, std::size_t i,
                     ListingCursor *cursor)
{
    const Entry &e = entries[i];
    cursor->at = i;
    cursor->attr = e.attr;
    cursor->length = e.length;
    std::memcpy(cursor->name, names.data() + e.name_offset, e.length);
    cursor->name[e.length] = '\0';
}

bool KeptListing::first(ListingCursor *cursor) const
{
    for (std::size_t i = 0; i < store_->entries.size(); ++i)
        if (!store_->entries[i].gone) {
            stand_on(store_->entries, store_->names, i, cursor);
            return true;
        }
    return false;
}

bool KeptListing::next(ListingCursor *cursor) const
{
    for (std::size_t i = cursor->at + 1; i < store_->entries.size(); ++i)
        if (!store_->entries[i].gone) {
            stand_on(store_->entries, store_->names, i, cursor);
            return true;
        }
    return false;
}

bool KeptListing::find(const char *name, std::size_t length, ListingCursor *cursor) const
{
    const Store &s = *store_;
    const char *names = s.names.data();
    auto it = std::lower_bound(s.entries.begin(), s.entries.end(), 0, [&](const Entry &e, int) {
        int c = std::memcmp(names + e.name_offset, name, std::min<std::size_t>(e.length, length));
        return c != 0 ? c < 0 : e.length < length;
    });
    if (it == s.entries.end() || it->gone || it->length != length ||
        std::memcmp(names + it->name_offset, name, length) != 0)
        return false;
    stand_on(s.entries, s.names, static_cast<std::size_t>(it - s.entries.begin()), cursor);
    return true;
}

void KeptListing::drop(const ListingCursor &cursor)
{
    Entry &e = store_->entries[cursor.at];
    if (!e.gone) {
        e.gone = 1;
        ++store_->gone;
    }
}

std::size_t KeptListing::live() const
{
    return store_->entries.size() - store_->gone;
}
