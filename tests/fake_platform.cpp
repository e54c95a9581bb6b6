/*
 * Lets the platform's search and delete code run inside a test process, on drives and a directory
 * tree that live in one global state. A test resets that state, adds drives and entries, arms
 * failures, changes or keys, then runs the logic and reads back what was recorded. The service
 * calls pass through wrappers that log them, check search calls and may answer in the platform's
 * place. Directory texts are turned into a drive and a list of names, then into a path of the
 * tree. Terminal output is collected as text, and the end of a run is an exception.
 */
#include "fake_platform.h"

#include "platform/dirstack.h"
#include "platform/failures.h"
#include "platform/host.h"
#include "platform/judge.h"
#include "platform/mounts.h"
#include "platform/names.h"
#include "platform/path_text.h"
#include "platform/reach.h"
#include "platform/serve.h"
#include "platform/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace
{

struct Drive {
    // No value makes DosQCurDir and texts relative to this drive fail, while an empty string
    // stands for the drive's root.
    std::optional<std::string> current_dir;
};

// A call of DosFindFirst that the test set something on: the (skip + 1)th
// with this pattern, or each from it on.
struct OnSearch {
    std::string pattern;
    int skip;
    // Counts the calls with this pattern that got as far as this entry. An earlier entry that
    // returns a failure code ends the loop, so such a call is not counted here.
    int seen = 0;
    USHORT code = NO_ERROR;            // a failure from that call on
    std::function<void()> change = {}; // or a change right before it
};

struct State {
    USHORT current_drive = 3;
    std::map<char, Drive> drives;
    std::unique_ptr<MemorySource> tree = std::make_unique<MemorySource>();
    std::vector<OnSearch> on_search;
    // While this has no value, DosQFileMode goes through to the platform. Otherwise it is the code
    // to return and the attributes to hand out.
    std::optional<std::pair<USHORT, USHORT>> file_mode_answer;
    std::vector<int> keys;
    std::size_t next_key = 0;
    std::string output;
    std::string errors;
    std::vector<std::string> find_first_calls, delete_calls, rmdir_calls, file_mode_calls;
    std::vector<USHORT> current_dir_calls;
    int contract_faults = 0;
    // True only while the last DosFindFirst, DosFindNext or seek succeeded and no close came after
    // it.
    bool listing_open = false;
};

State state;

// A directory text's drive and the names it stands for below the drive's
// root.
struct Place {
    char drive;
    std::vector<std::string> names;
};

// The tree's path of a place: "C:" and each name ("C:/A/B").
std::string tree_path(const Place &place)
{
    std::string path(1, place.drive);
    path += ':';
    for (const std::string &name : place.names)
        path += "/" + name;
    return path;
}

// The place of a full path text ("C:\A\NAME"): its names as host names.
Place place_of(const std::string &text)
{
    // The walk starts at index 3 whatever stands before it, so the text must begin with a drive
    // letter, a colon and a backslash.
    Place place{text[0], {}};
    walk_components(text.c_str(), 3, text.size(), [&](const char *name, std::size_t length, std::size_t) {
        place.names.push_back(HostName(name, length).str());
        return NO_ERROR;
    });
    return place;
}

// The tree's path of a full path text, its drive's root made as a root is.
std::string made_path(const std::string &text)
{
    // Only the tree learns of the root here, not state.drives. Entries can therefore be added to a
    // drive that add_drive never named, but DosQCurDisk does not report it and place_of_directory
    // refuses it.
    state.tree->set_dots(std::string(1, text[0]) + ":", false);
    return tree_path(place_of(text));
}

// Where a directory text leads, from its drive's root or current directory,
// "." and ".." taken as names that go nowhere and up.
USHORT place_of_directory(const char *t, std::size_t length, Place *place)
{
    // Index of the first character not yet used. With current directory "A\B" on C, "C:..\X" moves
    // it to 2, loads the names A and B, drops B for ".." and adds X, which leaves C with A and X.
    std::size_t at = 0;
    place->drive = static_cast<char>('A' + state.current_drive - 1);
    if (length >= 2 && t[1] == ':') {
        place->drive = t[0];
        at = 2;
    }
    // The letter is looked up exactly as typed, so "c:" does not find a drive added as 'C'.
    auto drive = state.drives.find(place->drive);
    if (drive == state.drives.end())
        return os2_failure(ERROR_PATH_NOT_FOUND, ENODEV);
    if (at < length && t[at] == '\\') {
        ++at;
    } else {
        // Checked only for texts without a root, so "X:\A" can still be reached on a drive that
        // has no current directory.
        if (!drive->second.current_dir)
            return os2_error(ENOENT);
        std::string cwd = *drive->second.current_dir;
        // These names are stored as the test gave them, while the names of the text itself go
        // through component_host_name, which can refuse one.
        walk_components(cwd.c_str(), 0, cwd.size(), [&](const char *name, std::size_t n, std::size_t) {
            place->names.emplace_back(name, n);
            return NO_ERROR;
        });
    }
    return walk_components(t, at, length, [&](const char *name, std::size_t n, std::size_t) -> USHORT {
        std::string host;
        if (USHORT refused = component_host_name(name, n, &host); refused != NO_ERROR)
            return refused;
        if (host == "..") {
            // At the drive's root ".." changes nothing, so "\..\A" leads to A.
            if (!place->names.empty())
                place->names.pop_back();
        } else if (host != ".") {
            place->names.push_back(std::move(host));
        }
        return NO_ERROR;
    });
}

// Broken calls are only counted and then go on, so a test sees them through contract_faults and
// not through a changed result. The count pointer must not be null.
void check_search_call(HDIR handle, USHORT record_length, const USHORT *count)
{
    if (handle != HDIR_SYSTEM || *count < 1 || record_length < sizeof(FILEFINDBUF))
        ++state.contract_faults;
}

} // namespace

namespace fake
{

void reset()
{
    // What the platform holds of the last run goes back to the last tree.
    forget_levels();
    forget_failures();
    // Destroys the old tree, so a reference kept from fake::tree() must not be used after a reset.
    state = State{};
    // The options live in the platform and not in State, so they have to be set back separately.
    configure_platform({.file_sizes = true, .dry_run = false});
}

void set_current_drive(USHORT drive)
{
    state.current_drive = drive;
}

void add_drive(char letter, const char *current_dir)
{
    // Adding a drive again with nullptr keeps the current directory it already had.
    Drive &drive = state.drives[letter];
    if (current_dir != nullptr)
        drive.current_dir = current_dir;
    state.tree->set_dots(std::string(1, letter) + ":", false);
}

void add_dir(const std::string &path)
{
    state.tree->add(made_path(path) + "/");
}

void add_file(const std::string &path, std::uint64_t size, bool locked)
{
    std::string in_tree = made_path(path);
    state.tree->add(in_tree, size);
    if (locked)
        state.tree->fail_take_out[in_tree] = EACCES;
}

void lock_dir(const std::string &path)
{
    add_dir(path);
    // The key is the path without the closing "/" that add_dir gives the tree for a directory.
    state.tree->fail_take_out[made_path(path)] = EACCES;
}

bool remove(const std::string &path)
{
    // Uses tree_path and not made_path, so that asking about a drive does not touch its root in
    // the tree.
    return state.tree->take_away(tree_path(place_of(path)));
}

std::vector<std::string> entries()
{
    std::vector<std::string> all;
    for (std::string path : state.tree->left()) {
        std::size_t slash = path.find('/');
        // "C:" has no slash and "C:/" ends at its first one, so both are skipped. "C:/A/" goes on
        // past index 2 and is kept as "C:\A\".
        if (slash == std::string::npos || slash + 1 == path.size())
            continue; // a drive's root
        for (char &c : path)
            c = c == '/' ? '\\' : c;
        all.push_back(path);
    }
    return all;
}

bool exists(const std::string &path)
{
    return state.tree->holds(tree_path(place_of(path)));
}

MemorySource &tree()
{
    return *state.tree;
}

void fail_find_first(const std::string &pattern, int skip, USHORT code)
{
    state.on_search.push_back({.pattern = pattern, .skip = skip, .code = code});
}

void before_find_first(const std::string &pattern, int skip, std::function<void()> change)
{
    state.on_search.push_back({.pattern = pattern, .skip = skip, .change = std::move(change)});
}

void answer_file_mode(USHORT code, USHORT attributes)
{
    state.file_mode_answer = {code, attributes};
}

void set_keys(const std::vector<int> &keys)
{
    state.keys = keys;
    state.next_key = 0;
}

std::size_t keys_left()
{
    // Cannot wrap below zero, since read_key advances next_key only while it is less than the
    // number of keys.
    return state.keys.size() - state.next_key;
}

const std::string &output()
{
    return state.output;
}

const std::vector<std::string> &find_first_calls()
{
    return state.find_first_calls;
}

const std::vector<std::string> &delete_calls()
{
    return state.delete_calls;
}

const std::vector<std::string> &rmdir_calls()
{
    return state.rmdir_calls;
}

const std::vector<std::string> &file_mode_calls()
{
    return state.file_mode_calls;
}

const std::vector<USHORT> &current_dir_calls()
{
    return state.current_dir_calls;
}

int contract_faults()
{
    return state.contract_faults;
}

const std::string &errors()
{
    return state.errors;
}

const PlatformOptions &options()
{
    return platform_options;
}

} // namespace fake

// --- The logic's calls, recorded on their way to the platform -------------
// The link puts these in place of the services the logic calls
// (--wrap=NAME), and __real_NAME reaches the platform's own.

extern "C" {

// These signatures must match the platform's own by hand: with C linkage the symbol carries no
// types, so the linker would accept a mismatch.
USHORT __real_DosFindFirst(const char *, HDIR *, USHORT, FILEFINDBUF *, USHORT, USHORT *, ULONG);
USHORT __real_DosFindNext(HDIR, FILEFINDBUF *, USHORT, USHORT *);
USHORT __real_DosFindClose(HDIR);
USHORT __real_seek_listing(HDIR, std::uint64_t, FILEFINDBUF *, USHORT, USHORT *);
USHORT __real_DosDelete(const char *, ULONG);
USHORT __real_DosRmDir(const char *, ULONG);
USHORT __real_DosQFileMode(const char *, USHORT *, ULONG);

USHORT __wrap_DosFindFirst(const char *pattern, HDIR *handle, USHORT attribute_mask, FILEFINDBUF *record,
                           USHORT record_length, USHORT *count, ULONG reserved)
{
    state.find_first_calls.push_back(pattern);
    check_search_call(*handle, record_length, count);
    // Cleared before the loop, so that an injected failure leaves no listing open and a
    // DosFindNext after it counts as a fault.
    state.listing_open = false;
    for (OnSearch &on : state.on_search) {
        // With skip 1, the first matching call compares 0 with 1 and passes by. The second
        // compares 1 with 1 and takes effect. Other patterns do not raise the count.
        if (on.pattern != pattern || on.seen++ < on.skip)
            continue;
        // The count is now one higher, so equality holds for a single call, while a failure code
        // below applies to that call and all later ones. The change must not arm further searches
        // or reset the state, as this loop is walking that vector.
        if (on.change && on.seen == on.skip + 1)
            on.change();
        if (on.code != NO_ERROR)
            return on.code;
    }
    USHORT rc = __real_DosFindFirst(pattern, handle, attribute_mask, record, record_length, count, reserved);
    state.listing_open = rc == NO_ERROR;
    return rc;
}

USHORT __wrap_DosFindNext(HDIR handle, FILEFINDBUF *record, USHORT record_length, USHORT *count)
{
    check_search_call(handle, record_length, count);
    // The platform is not asked. The answer looks like an ordinary end of the listing, so the run
    // goes on and only the fault count shows the misuse. A call with bad arguments as well counts
    // twice.
    if (!state.listing_open) {
        ++state.contract_faults;
        return ERROR_NO_MORE_FILES;
    }
    USHORT rc = __real_DosFindNext(handle, record, record_length, count);
    state.listing_open = rc == NO_ERROR;
    return rc;
}

USHORT __wrap_seek_listing(HDIR handle, std::uint64_t position, FILEFINDBUF *record, USHORT record_length,
                           USHORT *count)
{
    // Unlike DosFindNext, a seek without an open listing is counted but still passed on.
    if (!state.listing_open)
        ++state.contract_faults;
    USHORT rc = __real_seek_listing(handle, position, record, record_length, count);
    state.listing_open = rc == NO_ERROR;
    return rc;
}

USHORT __wrap_DosFindClose(HDIR handle)
{
    // Closing when no listing is open is not counted as a fault.
    state.listing_open = false;
    return __real_DosFindClose(handle);
}

USHORT __wrap_DosDelete(const char *path, ULONG reserved)
{
    state.delete_calls.push_back(path);
    return __real_DosDelete(path, reserved);
}

USHORT __wrap_DosRmDir(const char *path, ULONG reserved)
{
    state.rmdir_calls.push_back(path);
    return __real_DosRmDir(path, reserved);
}

USHORT __wrap_DosQFileMode(const char *path, USHORT *attributes, ULONG reserved)
{
    state.file_mode_calls.push_back(path);
    if (!state.file_mode_answer)
        return __real_DosQFileMode(path, attributes, reserved);
    // With a failure code the caller's attributes stay untouched.
    if (state.file_mode_answer->first == NO_ERROR)
        *attributes = state.file_mode_answer->second;
    return state.file_mode_answer->first;
}

} // extern "C"

// --- The current drive and directory ----------------------------------------

USHORT DosQCurDisk(USHORT *drive, ULONG *drive_map)
{
    *drive = state.current_drive;
    *drive_map = 0;
    // Bit 0 is A, so drives A and C give 1 | 4 = 5. Letters have to be 'A' to 'Z' for the shift to
    // stay in range.
    for (const auto &[letter, d] : state.drives)
        *drive_map |= 1u << (letter - 'A');
    return NO_ERROR;
}

USHORT DosQCurDir(USHORT drive, char *buffer, USHORT *length)
{
    // Recorded as passed, so a question about the current drive appears as 0 and not as its
    // number.
    state.current_dir_calls.push_back(drive);
    USHORT number = drive == 0 ? state.current_drive : drive;
    auto found = state.drives.find(static_cast<char>('A' + number - 1));
    // Emptied before the checks, so a failed call leaves an empty string wherever the buffer has
    // room for one.
    if (*length > 0)
        buffer[0] = '\0';
    if (number < 1 || number > 26 || found == state.drives.end() || !found->second.current_dir)
        return ERROR_PATH_NOT_FOUND;
    const std::string &dir = *found->second.current_dir;
    // The length includes the closing NUL: "A\B" needs 4, and a buffer of 3 is refused.
    if (dir.size() + 1 > *length)
        return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return NO_ERROR;
}

// --- What no source serves, in the tree -------------------------------------

DirSource &direct_source()
{
    // Read from the state at each call, because reset puts another tree there.
    return *state.tree;
}

Reached::~Reached()
{
    // These go to the tree of the moment, so a Reached must be gone before the next reset. The
    // parent is closed too when it was never opened, as after a reach other than Reach::start.
    direct_source().close(dir);
    direct_source().close(parent);
}

// Resolves the text to names, opens that directory in the tree and fills in its host path and its
// path text. Only a start below the drive's root also gets its own name and an open parent, which
// start_still_there later compares against.
USHORT reach_directory(const char *text, std::size_t length, Reach reach, Reached *out)
{
    Place place;
    if (USHORT error = place_of_directory(text, length, &place); error != NO_ERROR)
        return error;
    if (int failure = state.tree->open_path(tree_path(place), &out->dir, &out->st); failure != 0)
        return os2_error(failure);
    out->host = host_path_of(place.names);
    // A name the test gave the tree may be one that no path text can carry:
    // the real platform refuses such a start.
    if (!directory_text_of(place.drive, place.names, &out->real_text) && reach == Reach::start)
        return os2_failure(ERROR_PATH_NOT_FOUND, EINVAL);
    out->host_root = place.names.empty();
    if (reach != Reach::start || place.names.empty())
        return NO_ERROR;
    // Taken before the last name is dropped, as the shortened place is then the parent's path.
    out->name = place.names.back();
    place.names.pop_back();
    struct stat st;
    // A parent that cannot be opened does not fail the reach; the start is only left without a
    // name.
    if (state.tree->open_path(tree_path(place), &out->parent, &st) != 0)
        out->name.clear();
    return NO_ERROR;
}

int look_up_entry(const SourceDir &dir, const char *name, std::size_t length, const char *, struct stat *st,
                  std::string *used)
{
    // Set even when the lookup fails, and always to the name as given.
    used->assign(name, length);
    return state.tree->status(dir, *used, st);
}

bool start_still_there(const StartRecord &start)
{
    struct stat st;
    // The inode number is compared because a different directory may have taken the same name
    // since the start.
    return state.tree->status(start.parent, start.name, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_ino == start.ino;
}

int judge_removal(const SourceDir &dir, const char *name, bool directory)
{
    return state.tree->judge(dir, name, directory);
}

// The tree is one file system.
bool on_other_file_system(int, const char *, std::size_t)
{
    return false;
}

// The tree serves the levels itself: there is no work ahead.
void serve_levels(Level &, const std::string &, USHORT)
{
}

void end_serving_levels()
{
}

// --- The terminal and the end of the run --------------------------------------

int read_key()
{
    // Throws instead of returning -1, since -1 is a failed read that a test may script on purpose.
    if (state.next_key == state.keys.size())
        throw KeysExhausted{};
    return state.keys[state.next_key++];
}

void out_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up its argument list, so the second one needs a copy made
    // beforehand.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The measured length leaves out the NUL that vsnprintf writes: for "ab" it is 2, the buffer
    // gets 3, and pop_back takes the NUL off again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    state.output += text;
}

void error_message(const char *subject, const char *what, const char *detail)
{
    state.errors += message_line(subject, what, detail);
}

bool standard_output_is_terminal()
{
    return false;
}

unsigned console_columns()
{
    return 0;
}

void mirror_to_terminal(bool, bool)
{
}

void end_line_on_signal(bool)
{
}

// Adds nothing, so fake::output() holds only what went through out_printf.
void out_end_line()
{
}

void end_run(int status)
{
    // Unwinds the stack, so destructors such as Reached's still run. run_sweep_main catches this
    // and returns the status, but lets KeysExhausted through to the test.
    throw RunEnded{status};
}
