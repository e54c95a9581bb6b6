// The seam between the directory stack and what serves its directories: the
// few things the levels ask of the directories they hold open (open a
// subdirectory, read a listing, delete a file, remove a directory, and tell
// at a resume whether a change was the run's own), asked of one source.
//
// The direct source does each with the host's own calls, relative to the
// open parent, never through a link. The work ahead (ahead.h) serves the
// same operations from what its threads did before the sweep got there, and
// does its own calls through another source: the direct one, or, in the
// tests, one that holds a tree in memory. Whichever serves, the levels are
// handed the same outcomes.
#pragma once

#include "platform/fd.h"
#include "platform/listing.h"
#include "platform/os2.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

class DirSource;

// What a source keeps of one directory it opened, beside its descriptor:
// the source's own business, opaque to whoever holds the directory. It
// names the source it belongs to, so that a source that serves from
// another tells its own records from that one's.
struct SourceRecord {
    const DirSource *owner = nullptr;
};

// One directory a source opened, as its holder keeps it: the host's
// descriptor of it (none where the source has no host behind it), for the
// holder's own calls that no source serves, and the source's record. It
// goes back to the source that opened it, through close.
struct SourceDir {
    SharedDescriptor fd;
    SourceRecord *record = nullptr;

    SourceDir() = default;
    explicit SourceDir(SharedDescriptor descriptor) : fd(std::move(descriptor))
    {
    }
    SourceDir(SourceDir &&other) noexcept
        : fd(std::move(other.fd)), record(std::exchange(other.record, nullptr))
    {
    }
    SourceDir &operator=(SourceDir &&other) noexcept
    {
        fd = std::move(other.fd);
        record = std::exchange(other.record, nullptr);
        return *this;
    }
    SourceDir(const SourceDir &) = delete;
    SourceDir &operator=(const SourceDir &) = delete;
};

// What a read of a directory met that the run must say, in the order the
// read met it: an entry whose name no path text can carry (error 0; see
// text_carries in names.h), or one whose kind could not be had (its errno).
struct ReadNote {
    std::string name;
    int error;
    bool directory = false; // an entry not carried is a directory
};

// An entry that a read of a directory keeps in its listing although the
// directory no longer holds it, with its attributes and marks.
struct KeptEntry {
    std::string name;
    USHORT attr;
};

// A read of a directory's listing: what it is given and what it gives.
struct ListingRead {
    KeptListing *listing = nullptr; // emptied first, then every entry read, finished
    bool again = false;             // read from the directory's beginning, not from where its offset stands
    // Entries to keep, in name order, where the read does not find their names.
    const std::vector<KeptEntry> *kept = nullptr;
    // The read stops once it met more entries than this, and says so in cut:
    // the listing then holds some of the directory's entries, not all.
    std::size_t most = SIZE_MAX;
    bool cut = false;
    // Left out of the listing, and counted here: names no path text can
    // carry, entries whose kind could not be had; each noted.
    std::size_t unlisted = 0;
    std::vector<ReadNote> notes = {};
};

// One file that a search for files stands on, as the levels ask for it.
struct FileAsk {
    const char *name;
    std::size_t length;
    // Its place among the entries that search admitted (counting from 0),
    // where plans_files said the source plans that search; else NOT_PLANNED.
    std::size_t index;
};
constexpr std::size_t NOT_PLANNED = SIZE_MAX;

// What an examination of a file found.
struct FileLook {
    bool directory = false; // it is a directory by now
    std::uint64_t size = 0; // its own size
};

// A resume's look at a directory whose listing its level holds.
struct Look {
    struct timespec last = {};         // its time at the last look, or when it was opened
    bool changed_by_us = false;        // the run changed it since, and its time tells nothing
    const KeptListing *held = nullptr; // the listing the level holds
    bool others_known = false;         // a source's own: somebody else is known to have changed it
    bool changed = false;              // out: somebody else changed it, and it was read again
    struct timespec now = {};          // out: its time now, which the next look starts from
};

// Every operation that fails returns the errno of the host call that failed,
// else 0. Names are given with their length and need no terminator.
class DirSource
{
  public:
    virtual ~DirSource() = default;

    // Given an open directory and the name of a subdirectory in it: opens
    // that subdirectory for reading, relative to its parent and never
    // through a link, into *child with its status in *st.
    virtual int open_subdirectory(const SourceDir &parent, const char *name, std::size_t length,
                                  SourceDir *child, struct stat *st) = 0;

    // Reads the listing of a directory it opened, as read says, leaving out
    // and noting what it says.
    virtual int read_listing(SourceDir &dir, ListingRead *read) = 0;

    // The directory's modification time now.
    virtual int directory_time(const SourceDir &dir, struct timespec *time) = 0;

    // A resume's look: whether somebody else changed the directory since
    // the last look (its time moved, or others_known, and the run did not
    // change it itself meanwhile), and then its listing read again into
    // read->listing (from the beginning). look->now is its time now either
    // way.
    virtual int look_again(SourceDir &dir, Look *look, ListingRead *read);

    // Whether the files of the directory's search with this pattern and
    // mask are those the source planned (see FileAsk::index).
    virtual bool plans_files(const SourceDir &dir, const std::string &pattern, USHORT mask);

    // Whether a search for files with this pattern and mask, over the
    // listing the source handed over last for the directory and as it was
    // handed, would admit nothing: the source planned that very listing by
    // the same rule (search_admits, rules.h) and found no file. False where
    // it cannot tell; a caller that is told true may leave the walk out.
    virtual bool planned_no_files(const SourceDir &dir, const std::string &pattern, USHORT mask);

    // A file the search for files of the directory hands over: its status,
    // as the search needs it for the size it counts, taken without
    // following a link.
    virtual int examine_file(SourceDir &dir, const FileAsk &file, FileLook *look) = 0;

    // Deletes that file (a link itself, never its target).
    virtual int delete_file(SourceDir &dir, const FileAsk &file) = 0;

    // Removes the subdirectory name of the directory parent, once it is
    // empty. *time_kept: the source took the parent's time before and after,
    // so that its next look tells this change from others'; else the time
    // tells nothing until then.
    virtual int remove_directory(SourceDir &parent, const char *name, std::size_t length,
                                 bool *time_kept) = 0;

    // Takes back a directory it opened: whoever held it holds nothing.
    virtual void close(SourceDir &dir) = 0;
};

// The host's calls.
DirSource &direct_source();

// The source that serves the levels of the sweep: the direct one, until
// serve_levels (serve.h) made it the work ahead.
DirSource &level_source();
void set_level_source(DirSource *source);
