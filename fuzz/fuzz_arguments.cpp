// Fuzzes the argument handling from the argument vector to the loaded search
// state: the switch scan, the choice of the path argument, its upper-casing and
// "/" to "\", its resolution against a fake current drive and directory, and
// the split. Each step is checked against this file's own reckoning of what
// it must give; the full search path must be exactly that text, or refused
// when that text would not fit: never cut short.
//
// Input: a flags byte, then texts separated by NUL bytes: the current
// directory of drive C (as DosQCurDir gives it), then the arguments.
//   flags bit 0: the current directory of C cannot be had
//   flags bits 1-2: what DosQFileMode says: 0 fails, 1 a directory, 2 a file
#include "front/front.h"
#include "platform/os2.h"
#include "sweep/sweep.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// --- A platform that touches nothing -----------------------------------------

namespace
{

struct Fake {
    std::string cwd;
    bool cwd_fails = false;
    int file_mode = 0;
    int cwd_queries = 0;
    USHORT cwd_drive = 0;
    int mode_queries = 0;
    std::string mode_path;
} fake;

[[noreturn]] void fail()
{
    std::abort();
}

} // namespace

USHORT DosQCurDisk(USHORT *drive, ULONG *drive_map)
{
    *drive = 3;
    *drive_map = 1u << 2;
    return NO_ERROR;
}

USHORT DosQCurDir(USHORT drive, char *buffer, USHORT *length)
{
    ++fake.cwd_queries;
    fake.cwd_drive = drive;
    if (*length > 0)
        buffer[0] = '\0';
    if (drive != 3 || fake.cwd_fails)
        return ERROR_PATH_NOT_FOUND;
    if (fake.cwd.size() + 1 > *length)
        return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(buffer, fake.cwd.c_str(), fake.cwd.size() + 1);
    return NO_ERROR;
}

USHORT DosQFileMode(const char *path, USHORT *attributes, ULONG)
{
    ++fake.mode_queries;
    fake.mode_path = path;
    if (fake.file_mode == 0)
        return ERROR_FILE_NOT_FOUND;
    *attributes = fake.file_mode == 1 ? FILE_DIRECTORY : 0;
    return NO_ERROR;
}

// The rest of the platform is not reached by the argument handling.
USHORT DosFindFirst(const char *, HDIR *, USHORT, FILEFINDBUF *, USHORT, USHORT *, ULONG)
{
    fail();
}
USHORT DosFindNext(HDIR, FILEFINDBUF *, USHORT, USHORT *)
{
    fail();
}
USHORT DosFindClose(HDIR)
{
    fail();
}
USHORT DosDelete(const char *, ULONG)
{
    fail();
}
USHORT DosRmDir(const char *, ULONG)
{
    fail();
}
int read_key()
{
    fail();
}
void out_printf(const char *, ...)
{
}
USHORT seek_listing(HDIR, std::uint64_t, FILEFINDBUF *, USHORT, USHORT *)
{
    fail();
}
USHORT open_start(const char *, char *, std::size_t, bool *)
{
    fail();
}
const char *shown_host_path(const char *path_text)
{
    return path_text;
}
unsigned console_columns()
{
    return 0;
}
void mirror_to_terminal(bool)
{
}
void typed_spelling(const char *)
{
}

void configure_platform(const PlatformOptions &)
{
}
unsigned depth_bound()
{
    fail();
}
void error_message(const char *, const char *, const char *)
{
}
const char *error_text(USHORT)
{
    return "";
}
void pass_over(const char *, const char *)
{
}
bool passed_over()
{
    return false;
}
void end_run(int)
{
    fail();
}

// --- The reckoning -------------------------------------------------------------

namespace
{

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

int expected_option(const std::vector<std::string> &args, char letter)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        for (std::size_t p = 0; p + 1 < args[i].size(); ++p)
            if (args[i][p] == '/' && fold(args[i][p + 1]) == letter)
                return static_cast<int>(i);
    return 0;
}

int expected_path_argument(int argc, int r, int q)
{
    std::vector<int> candidates;
    for (int i = 1; i < argc; ++i)
        if (i != r && i != q)
            candidates.push_back(i);
    return candidates.size() == 1 ? candidates[0] : 0;
}

// The first switch the argument holds, '/r' before '/q'; 0 for none.
char expected_held(const std::string &a)
{
    for (char letter : {'r', 'q'})
        for (std::size_t p = 0; p + 1 < a.size(); ++p)
            if (a[p] == '/' && fold(a[p + 1]) == letter)
                return letter;
    return 0;
}

// The first argument that holds a switch and is not spelled with switch
// letters alone.
int expected_hidden(const std::vector<std::string> &args)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        if (expected_held(args[i]) != 0 && args[i].find_first_not_of("/rqRQ") != std::string::npos)
            return static_cast<int>(i);
    return 0;
}

std::string expected_normalised(std::string a)
{
    for (char &c : a) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        if (c == '/')
            c = '\\';
    }
    return a;
}

// The full search path the resolution must build for the argument a, before
// any limit; refused is set when it must refuse whatever the length.
struct Resolution {
    std::string text;  // as built before the directory test
    std::string final; // with "\" and "*.*" added
    bool refused = false;
    bool too_long = false;
};

Resolution expected_resolution(const std::string &a)
{
    Resolution r;
    bool has_drive = a.size() >= 2 && a[1] == ':';
    char letter = has_drive ? a[0] : 'C';
    bool drive_c = !has_drive || a[0] == 'C';
    std::string w = drive_c && !fake.cwd_fails && fake.cwd.size() + 1 <= PATH_TEXT_MAX ? fake.cwd : "";
    bool cwd_error = !drive_c || fake.cwd_fails || fake.cwd.size() + 1 > PATH_TEXT_MAX;
    std::string l(1, letter);
    bool uses_cwd = true;
    if (!has_drive && (a.empty() || a[0] != '\\')) {
        r.text = w.empty() ? l + ":\\" + a : l + ":\\" + w + "\\" + a;
    } else if (!a.empty() && a[0] == '\\') {
        r.text = l + ":" + a;
        uses_cwd = false;
    } else if (a.size() >= 3 && a[2] == '\\') {
        r.text = a;
        uses_cwd = false;
    } else {
        std::string rest = a.substr(2);
        r.text = w.empty() ? l + ":\\" + rest : l + ":\\" + w + "\\" + rest;
    }
    // A relative path on drive C whose current directory is not known.
    r.refused = uses_cwd && cwd_error && drive_c;
    r.final = r.text;
    if (fake.file_mode == 1 && r.final.back() != '\\')
        r.final += '\\';
    if (r.final.back() == ':' || r.final.back() == '\\')
        r.final += "*.*";
    r.too_long = r.text.size() >= PATH_TEXT_MAX || r.final.size() >= PATH_TEXT_MAX;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    fake = Fake{};
    fake.cwd_fails = (data[0] & 1) != 0;
    fake.file_mode = (data[0] >> 1) & 3;
    if (fake.file_mode == 3)
        fake.file_mode = 0;

    std::vector<std::string> texts;
    std::string current;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    texts.push_back(current);
    fake.cwd = texts[0];
    std::vector<std::string> args{"sweep"};
    for (std::size_t i = 1; i < texts.size() && args.size() < 7; ++i)
        args.push_back(texts[i]);

    // Each argument in a buffer of its own exact size, as the system gives
    // them, so that a read past its end is caught.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char *> argv;
    for (const std::string &a : args) {
        storage.emplace_back(new char[a.size() + 1]);
        std::memcpy(storage.back().get(), a.c_str(), a.size() + 1);
        argv.push_back(storage.back().get());
    }
    int argc = static_cast<int>(argv.size());

    int r = find_option(argc, argv.data(), "/r");
    int q = find_option(argc, argv.data(), "/q");
    if (r != expected_option(args, 'r') || q != expected_option(args, 'q'))
        fail();
    int path_arg = select_path_argument(argc, r, q);
    if (path_arg != expected_path_argument(argc, r, q))
        fail();
    // A path that the scan would take for a switch, or a switch given twice,
    // refuses the command line.
    const char *held = nullptr;
    int hidden = find_hidden_switch(argc, argv.data(), &held);
    if (hidden != expected_hidden(args) || (hidden != 0 && held[1] != expected_held(args[hidden])))
        fail();
    if (hidden != 0)
        return 0;
    if (path_arg == 0 || args[path_arg].empty())
        return 0;
    const char *twice = held_switch(argv[path_arg]);
    char expected_twice = expected_held(args[path_arg]);
    if ((twice == nullptr) != (expected_twice == 0) || (twice != nullptr && twice[1] != expected_twice))
        fail();
    if (twice != nullptr)
        return 0;

    normalise_path_argument(argv[path_arg]);
    std::string a = expected_normalised(args[path_arg]);
    if (a != argv[path_arg])
        fail();

    Resolution want = expected_resolution(a);
    std::unique_ptr<char[]> full(new char[PATH_TEXT_MAX]);
    bool ok = resolve_target(argv[path_arg], full.get(), PATH_TEXT_MAX);
    if (fake.cwd_queries != 1)
        fail(); // asked once, for every form
    if (ok != (!want.refused && !want.too_long))
        fail();
    if (!ok)
        return 0;
    if (fake.mode_queries != 1 || fake.mode_path != want.text)
        fail();
    std::size_t length = std::strlen(full.get());
    if (length >= PATH_TEXT_MAX || want.final != full.get())
        fail(); // a different text, or one cut short

    split_search_path(full.get());
    const SearchContext &sc = search_context;
    std::string dir = sc.dir_part, pattern = sc.name_pattern;
    if (dir + pattern != want.final)
        fail(); // the parts join back to the path
    if (!dir.empty() && dir.back() != '\\' && dir.back() != ':')
        fail();
    if (pattern.find_first_of("\\:") != std::string::npos)
        fail();
    if (std::string(sc.listing_pattern) != dir + "*.*" || sc.search_count != 1)
        fail();
    return 0;
}
