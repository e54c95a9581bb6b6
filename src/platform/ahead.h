// Work ahead of the sweep. With more than one thread, worker threads open,
// read and sort the directories the sweep will enter, in the order it will
// enter them, and delete the files it will ask to delete, so that its
// searches find each listing ready and its deletions find each file gone (or
// the reason it is not) when the sweep gets there. The sweep's own thread
// still makes every decision and every output: what a worker met is said
// when the sweep meets it, so that the run says what it would say alone.
//
// The work ahead starts with the sweep's first search, so after the
// question and the refusals. It is capped: directories planned and not yet
// entered, the entries their listings hold, and their descriptors. It
// deletes nothing in a dry run, nor below a start that has a mount point
// below it, where a directory may be reached twice and only the sweep's own
// order tells which visit sweeps it; there it only reads ahead.
//
// Where the work ahead cannot get memory (std::bad_alloc in a worker, or in
// what it plans for the sweep), it stops: it begins nothing more, what it
// did is still served as it was done, and the sweep does the rest itself,
// as it would alone. The sweep says once, on standard error, "sweep: cannot
// work ahead: out of memory"; nothing else of the run changes.
//
// Which subdirectories the sweep will enter and which files its searches
// will hand over are decided by the functions the sweep and the searches
// use themselves (is_subdirectory_entry, child_search_path_fits,
// depth_bound, search_admits). The layer relies on the sweep's order: the
// files a directory's search for files hands over are deleted in turn, and
// then its subdirectories are entered in listing order. Everything the sweep
// calls for is served from here only when it is what was planned; anything
// else the callers do themselves.
#pragma once

#include "platform/dirstack.h"
#include "platform/host.h"
#include "platform/search.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <vector>

struct AheadNode;

// Given the start's level as the sweep's first search takes it, the pattern
// and mask of that search for files: starts the work ahead below it, with
// platform_options.jobs threads in all (the sweep's own included; 0 for as
// many as the process may run on, at most 16). With one thread it does
// nothing, and nothing of this room is used.
void ahead_begin(Level &start, const char *pattern, USHORT mask);

// What the work ahead found when it opened a directory the sweep enters.
struct AheadOpened {
    AheadNode *node = nullptr;
    SharedDescriptor fd; // the directory, open for reading, when it opened
    struct stat st = {};
    int error = 0; // the errno of the open that failed
};

// Given the deepest level and the name of a subdirectory the sweep enters
// from it: the directory as the work ahead opened it (waiting for an open
// under way, or opening it here when none has begun). False when nothing was
// planned under that name: the caller opens it itself, and nothing is
// planned below it.
bool ahead_enter(Level &parent, const char *name, std::size_t length, AheadOpened *out);

// Given a level whose listing is not read: the listing a worker read for it
// (waiting for a read under way), put in the level's listing, with the
// read's notes and its errno (0). False when none was read: the caller reads
// it itself, then calls ahead_listed.
bool ahead_take_listing(Level &level, std::vector<ReadNote> *notes, int *failure);

// After the sweep read a level's listing itself: plans the work below it.
void ahead_listed(Level &level);

// The work ahead on one file of a level's search for files.
struct AheadFile {
    int examine_error = 0;         // the errno of the lstat, when sizes are wanted
    bool became_directory = false; // found a directory by then: not handed over
    std::uint64_t size = 0;
    int delete_error = 0; // the errno of its unlinkat; 0 when it is gone
};

// Given a level, the place of a file among those its search for files
// admitted (counting from 0, by search_admits), and its name: what the work
// ahead did with it, waiting for work under way, doing it here when none has
// begun. False when that file was not planned: the caller does it itself.
bool ahead_file(Level &level, std::size_t index, const char *name, std::size_t length, AheadFile *out);

// Given a level and the name of a subdirectory of it that the sweep now
// removes: true, with the errno of the removal (0 when it went) in *failure,
// when a worker removed it ahead, having emptied it. Under "/r" only.
bool ahead_removed(const Level &parent, const char *name, std::size_t length, int *failure);

// A resume's look at a level's directory, to tell whether somebody else
// changed it since the last look: while it lasts, no removal ahead changes
// the directory, so that a read of it made meanwhile and the removals ahead
// agree.
class AheadLook
{
  public:
    explicit AheadLook(const Level &level);
    ~AheadLook();
    AheadLook(const AheadLook &) = delete;
    AheadLook &operator=(const AheadLook &) = delete;

    // Given the modification time the directory has now and the one the
    // level's last look took: true when something other than the removals
    // ahead changed the directory since that look, as the times the
    // removals found before and left after them tell. From here on the time
    // given is the one the look left.
    bool others_changed(const struct timespec &now, const struct timespec &last_look);

    // Given the level's kept listing: the entries of it, in its order, that
    // are subdirectories the work ahead removed. The directory no longer
    // holds them, but the sweep has not reached them: a read of the
    // directory keeps them (see read_directory), so that the sweep still
    // enters and reports each as it would had it removed it itself.
    void removed_entries(const KeptListing &listing, std::vector<KeptEntry> *out) const;

  private:
    AheadNode *node_;
};

// Whether the work ahead plans the files of this level's searches with this
// pattern and mask: those ahead_file serves.
bool ahead_plans(const Level &level, const std::string &pattern, USHORT mask);

// Given the node of a level that closes, or of a directory the sweep took
// but will not enter (kept out): it goes, with what was planned below it.
void ahead_close(AheadNode *node);
