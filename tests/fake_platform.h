// An in-memory stand-in for the OS/2 services of platform/os2.h, for unit
// tests of the front end and the sweep: drives and current directories chosen
// by the test, a small file tree that keeps the listing contract of os2.h,
// scripted keys, captured output, and an end of the run that throws instead
// of ending the process.
#pragma once

#include "front/front.h"
#include "platform/host.h"
#include "platform/os2.h"

#include <cstdint>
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

// Forgets every drive, entry, key, output and record of calls; the current
// drive is 3 (C) and no drive exists until add_drive is called.
void reset();

// The drive DosQCurDisk reports as current (1 for A).
void set_current_drive(USHORT drive);

// Makes the drive exist (its bit is set in the map of drives) with this
// current directory ("" at its root, no leading backslash); nullptr when the
// drive exists but DosQCurDir fails for it. Creates the drive's root.
void add_drive(char letter, const char *current_dir);

// Creates the directory "C:\A\B" and any missing parent below the root. A
// drive's root lists no "." and ".." entries; every other directory does.
void add_dir(const std::string &path);

// Creates the file "C:\A\NAME" (parents included) with this listed size. A
// locked file is refused by DosDelete, a locked directory by DosRmDir.
void add_file(const std::string &path, std::uint64_t size = 0, bool locked = false);
void lock_dir(const std::string &path);

// Every entry left below every root, as "C:\A\NAME", directories ending in "\".
std::vector<std::string> entries();
bool exists(const std::string &path);

// From the (skip + 1)th DosFindFirst given exactly this pattern on, that
// search fails with code.
void fail_find_first(const std::string &pattern, int skip, USHORT code);

// The keys read_key returns, in order (-1 for a failed read).
void set_keys(const std::vector<int> &keys);
std::size_t keys_left();

// Everything out_printf wrote since the reset.
const std::string &output();

// The calls the logic made, in order: the pattern of each DosFindFirst, the
// path of each DosDelete and of each DosRmDir (refused ones included).
const std::vector<std::string> &find_first_calls();
const std::vector<std::string> &delete_calls();
const std::vector<std::string> &rmdir_calls();

// Calls that broke the contract of os2.h: a first-entry search on another
// handle than HDIR_SYSTEM, a count of 0 or a short record, a further search
// with no listing open.
int contract_faults();

// Every line error_message and pass_over said, "sweep: SUBJECT: WHAT\n" each.
const std::string &errors();

// The bound depth_bound() reports (256 after a reset).
void set_depth_bound(unsigned bound);

// What configure_platform was last given.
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
