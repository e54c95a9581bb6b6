// How every source makes a ListingRead (source.h) of the entries it reads
// of a directory, in whatever order it reads them: what is listed, with
// which attributes, what is left out and noted, what is kept. The sources
// differ only in how they read.
#pragma once

#include "platform/source.h"

#include <cstddef>
#include <vector>

class ListingReader
{
  public:
    // Given the read to make: empties its listing and its notes.
    explicit ListingReader(ListingRead *read);

    // Whether the read has met more entries than read->most allows, which
    // it then says in read->cut: a read asked so stops before it reads on.
    bool enough();

    // At most this many entries, with names of this many bytes in all, are
    // about to be read: the listing makes room for them.
    void expect(std::size_t entries, std::size_t name_bytes);

    // An entry read, a directory or not: listed with its attributes
    // (listed_attributes, rules.h), or, when no path text can carry its
    // name (text_carries, names.h), left out and noted.
    void entry(const char *name, std::size_t length, bool directory);

    // An entry whose kind could not be had (errno error): left out and noted.
    void kind_unknown(const char *name, std::size_t length, int error);

    // The read reached the directory's end: the kept entries it did not
    // find are listed too, and the listing is finished.
    void finish();

  private:
    void note_found(const char *name, std::size_t length);

    ListingRead *read_;
    std::vector<bool> found_; // of read_->kept, by index
    std::size_t met_ = 0;     // entries read, listed or not
};
