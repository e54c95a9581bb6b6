// The kept listing of one directory: every entry the directory held when it
// was read, sorted by name in byte order, with those deleted or removed since
// marked as gone. The layer reads a directory once per visit into one of these
// and serves every search of that visit from it.
#pragma once

#include "platform/os2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Where a walk over a listing stands, and the entry it stands on. A copy of a
// cursor is as good as the original, for as long as the listing is not
// cleared.
struct ListingCursor {
    std::uint64_t at = 0;        // the entry's place, the listing's own business
    USHORT attr = 0;             // FILE_DIRECTORY and FILE_HIDDEN, as they were read
    std::uint8_t length = 0;     // of name, without the terminator
    char name[NAME_MAX_LEN + 1]; // the entry's name, NUL-terminated
};

// Copies a cursor: what stands in its name past the terminator is not copied,
// and a copy made so is as good as one made whole.
inline void copy_cursor(ListingCursor *to, const ListingCursor &from)
{
    to->at = from.at;
    to->attr = from.attr;
    to->length = from.length;
    std::memcpy(to->name, from.name, from.length + 1u);
}

class KeptListing
{
  public:
    KeptListing();
    ~KeptListing();
    KeptListing(const KeptListing &) = delete;
    KeptListing &operator=(const KeptListing &) = delete;

    // Empties the listing for a new read of the directory.
    void clear();

    // Trades contents with another listing.
    void swap(KeptListing &other) noexcept
    {
        store_.swap(other.store_);
    }

    // Given one entry as the directory read hands it over, in any order: a
    // name of 1 to NAME_MAX_LEN bytes (not terminated) and its attributes.
    // Names are unique within one read.
    void add(const char *name, std::size_t length, USHORT attr);

    // Given how many more entries a read may add at most and the bytes of
    // their names: makes room for them at once, so that a directory read in
    // one go is held in storage of its size, not in storage grown by
    // doubling (up to twice that, after a copy at each step). Only room:
    // what add() keeps does not change.
    void expect(std::size_t entries, std::size_t name_bytes);

    // Ends the read: from here on the entries come sorted by name in byte
    // order, shorter names before longer ones that they begin.
    void finish();

    // Sets *cursor to the first entry that is not gone; false when there is
    // none (the cursor is then unchanged).
    bool first(ListingCursor *cursor) const;

    // Moves *cursor to the next entry after the one it stands on that is not
    // gone; false when there is none (the cursor is then unchanged). The entry
    // it stands on may be gone.
    bool next(ListingCursor *cursor) const;

    // Sets *cursor to the entry with exactly this name when it is there and
    // not gone; false otherwise (the cursor is then unchanged).
    bool find(const char *name, std::size_t length, ListingCursor *cursor) const;

    // Marks the entry the cursor stands on as gone: no walk returns it again,
    // and a cursor standing on it still moves on from it.
    void drop(const ListingCursor &cursor);

    // Adds attribute bits (below 0x80) to the entry the cursor stands on, in
    // place: walks and finds from here on hand them over with it. The
    // cursor's own copy of the bits is not changed.
    void mark(const ListingCursor &cursor, USHORT bits);

    // Entries that are not gone.
    std::size_t live() const;

    // How many of "." and ".." are among them.
    std::size_t dots() const;

    // Whether the name of some entry added since the last clear() holds a
    // backslash; false tells that none does.
    bool holds_backslash() const;

    // Asks for the memory a walk of a small listing reads first, all at
    // once: a listing another thread wrote is read from its cache line by
    // line otherwise. Changes nothing.
    void prefetch() const;

    // Bytes of memory the listing holds: its entries, its tables and what is
    // left of the scratch of a read. For tests and measurements.
    std::size_t bytes_held() const;

  private:
    struct Store;
    // The flags byte of the entry a cursor stands on; nullptr when the cursor
    // never stood on one.
    unsigned char *flags_of(const ListingCursor &cursor);
    std::unique_ptr<Store> store_;
};
