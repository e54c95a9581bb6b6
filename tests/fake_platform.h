// The one fake platform of the unit tests and the fuzzers. The logic links
// against the platform's own core (the levels, the searches, the services
// that delete, the rules and the wording of failures), standing on a tree
// held in memory (memory_source.h) in place of the host's; the fake stands
// in only for what no source serves: the drives and their current
// directories, reaching a directory by its text, the terminal, and the end
// of the run, which throws instead of ending the process. It touches no file
// of the host: the build fails where it, or a fuzzer, links a call that
// opens, deletes or removes one.
//
// On top of that it records the logic's calls of the OS/2 services and can
// make them fail or change the tree between them: what a real file system
// cannot show on demand.
//
// How it stands in:
// - Drive X's root is the tree's directory "X:", which lists no "." and
//   "..". A path text names entries below it: "C:\A\B" is "C:/A/B" in the
//   tree, each name as a path text carries it (U+F05C for "\").
// - A directory text is reached from its drive's root, or, without a root,
//   from that drive's current directory; "." and ".." go nowhere and up.
//   Names are taken exactly as they stand: the host's other spellings (as
//   typed, folded) and its links are the host's own (platform/reach.h).
// - Host paths are "/" and the names below the drive's root, as the host
//   maps drive C ("C:\A\B" is "/A/B").
// - A dry run is judged by the tree: what is not there, or is of the other
//   kind, or is locked, could not be taken out.
#pragma once

#include "front/front.h"
#include "memory_source.h"
#include "platform/host.h"
#include "platform/os2.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Thrown by end_run: the status the run ended with.
struct RunEnded {
    int status;
};

// Thrown by read_key when the test's script of keys has run out: the logic
// read more keys than the test expected.
struct KeysExhausted {
};

namespace fake
{

// Forgets every drive, entry, key, output, injected failure and record of
// calls, and everything the platform held of an earlier run; the current
// drive is 3 (C) and no drive exists until add_drive is called.
void reset();

// The drive DosQCurDisk reports as current (1 for A).
void set_current_drive(USHORT drive);

// Makes the drive exist (its bit is set in the map of drives) with this
// current directory ("" at its root, no leading backslash); nullptr when the
// drive exists but DosQCurDir fails for it. Creates the drive's root.
void add_drive(char letter, const char *current_dir);

// Creates the directory "C:\A\B" and any missing parent below the root.
void add_dir(const std::string &path);

// Creates the file "C:\A\NAME" (parents included) with this size. A locked
// file cannot be deleted (EACCES), nor a locked directory removed.
void add_file(const std::string &path, std::uint64_t size = 0, bool locked = false);
void lock_dir(const std::string &path);

// Takes the entry "C:\A\NAME" away, with all below it, as somebody else
// would; false when there is none.
bool remove(const std::string &path);

// Every entry left below every drive's root, as "C:\A\NAME", directories
// ending in "\".
std::vector<std::string> entries();
bool exists(const std::string &path);

// The tree itself, for failures by its own paths ("C:/A/B").
MemorySource &tree();

// From the (skip + 1)th DosFindFirst given exactly this pattern on, that
// search fails with code.
void fail_find_first(const std::string &pattern, int skip, USHORT code);

// Right before the (skip + 1)th DosFindFirst given exactly this pattern,
// change is called: the tree changes between two calls of the logic.
void before_find_first(const std::string &pattern, int skip, std::function<void()> change);

// From here on DosQFileMode gives this code, and with 0 these attributes,
// for every path, whatever the tree holds.
void answer_file_mode(USHORT code, USHORT attributes = 0);

// The keys read_key returns, in order (-1 for a failed read).
void set_keys(const std::vector<int> &keys);
std::size_t keys_left();

// Everything out_printf wrote since the reset.
const std::string &output();

// The calls the logic made, in order: the pattern of each DosFindFirst, the
// path of each DosDelete, DosRmDir and DosQFileMode (refused ones included),
// the drive of each DosQCurDir.
const std::vector<std::string> &find_first_calls();
const std::vector<std::string> &delete_calls();
const std::vector<std::string> &rmdir_calls();
const std::vector<std::string> &file_mode_calls();
const std::vector<USHORT> &current_dir_calls();

// Calls that broke the contract of os2.h: a search on another handle than
// HDIR_SYSTEM, a count of 0 or a short record, a further search with no
// listing open (after its end, or after DosFindClose).
int contract_faults();

// Every line error_message said, "sweep: SUBJECT: WHAT[: DETAIL]\n" each.
const std::string &errors();

// What configure_platform was last given (the defaults after a reset).
const PlatformOptions &options();

} // namespace fake

// Runs sweep_main with these arguments after argument 0 ("SWEEP") and returns
// the status it ended with. The arguments are copied, as the logic changes
// the path argument in place.
inline int run_sweep_main(const std::vector<std::string> &args)
{
    std::vector<std::string> texts{"SWEEP"};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &text : texts) {
        storage.emplace_back(text.begin(), text.end());
        storage.back().push_back('\0');
    }
    for (std::vector<char> &text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    try {
        sweep_main(static_cast<int>(texts.size()), argv.data());
    } catch (const RunEnded &ended) {
        return ended.status;
    }
}
