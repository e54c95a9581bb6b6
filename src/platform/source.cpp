// What every source shares: the reading of a listing entry by entry, the
// look a resume takes, and which source serves the levels.
#include "platform/source.h"
#include "platform/reader.h"

#include "platform/names.h"
#include "platform/rules.h"

#include <algorithm>
#include <string_view>

// Resets every result of the read, so nothing from an earlier use of the same ListingRead remains;
// found_ holds one flag for each kept entry, none when nothing is kept.
ListingReader::ListingReader(ListingRead *read)
    : read_(read), found_(read->kept != nullptr ? read->kept->size() : 0)
{
    read_->listing->clear();
    read_->unlisted = 0;
    read_->notes.clear();
    read_->cut = false;
}

bool ListingReader::enough()
{
    // Strictly more: with most at 2, the third entry met sets cut. Entries left out of the listing
    // count too.
    read_->cut = met_ > read_->most;
    return read_->cut;
}

// A kept entry whose name the read finds is not added again at its end.
void ListingReader::note_found(const char *name, std::size_t length)
{
    if (found_.empty())
        return;
    const std::vector<KeptEntry> &kept = *read_->kept;
    std::string_view wanted(name, length);
    // The binary search relies on kept being in byte order of name; out of order, a name could be
    // missed and finish would list it twice.
    auto at = std::lower_bound(kept.begin(), kept.end(), wanted, [](const KeptEntry &e, std::string_view n) {
        return std::string_view(e.name) < n;
    });
    if (at != kept.end() && at->name == wanted)
        found_[static_cast<std::size_t>(at - kept.begin())] = true;
}

void ListingReader::expect(std::size_t entries, std::size_t name_bytes)
{
    read_->listing->expect(entries, name_bytes);
}

void ListingReader::entry(const char *name, std::size_t length, bool directory)
{
    ++met_;
    note_found(name, length);
    if (!text_carries(name, length)) {
        ++read_->unlisted;
        read_->notes.push_back({std::string(name, length), 0, directory});
        return;
    }
    read_->listing->add(name, length, listed_attributes(directory, name));
}

void ListingReader::kind_unknown(const char *name, std::size_t length, int error)
{
    ++met_;
    note_found(name, length);
    ++read_->unlisted;
    read_->notes.push_back({std::string(name, length), error});
}

void ListingReader::finish()
{
    // Kept entries whose flag is still unset go in after those read, with their stored attributes,
    // before the listing is finished.
    for (std::size_t i = 0; i < found_.size(); ++i)
        if (!found_[i]) {
            const KeptEntry &kept = (*read_->kept)[i];
            read_->listing->add(kept.name.data(), kept.name.size(), kept.attr);
        }
    read_->listing->finish();
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
    // Compared for equality, not order, so a time that moved backwards counts as a change as well.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int DirSource::look_again(SourceDir &dir, Look *look, ListingRead *read)
{
    int failure = directory_time(dir, &look->now);
    if (failure != 0)
        return failure;
    // The run's own change outweighs both other signs: with changed_by_us set, even others_known
    // leads to no new read.
    look->changed = (look->others_known || !same_time(look->now, look->last)) && !look->changed_by_us;
    if (!look->changed)
        return 0;
    read->again = true;
    return read_listing(dir, read);
}

bool DirSource::plans_files(const SourceDir &, const std::string &, USHORT)
{
    return false;
}

// False only means that it cannot tell, so the caller walks the listing.
bool DirSource::planned_no_files(const SourceDir &, const std::string &, USHORT)
{
    return false;
}

// Null while the direct source serves.
static DirSource *serving = nullptr;

DirSource &level_source()
{
    return serving != nullptr ? *serving : direct_source();
}

// Only the pointer is kept, so the source must outlive its use here; null brings back the direct
// source.
void set_level_source(DirSource *source)
{
    serving = source;
}
