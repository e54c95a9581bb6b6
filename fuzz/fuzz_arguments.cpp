// Fuzzes the argument handling from the argument vector to the loaded search
// state: which command line it is (options or switches), the reading of the
// options or the switch scan, the refusals of a path holding a switch (with
// the same command written with options) and of a switch given twice, the
// choice of the path argument, its upper-casing and "/" to "\", its
// resolution against a current drive and directory that the tests' fake
// platform is given, and the split. Each step is checked against this file's
// own reckoning of what it must give; the full search path must be exactly
// that text, or refused when that text would not fit: never cut short.
//
// Input: a flags byte, then texts separated by NUL bytes: the current
// directory of drive C (as DosQCurDir gives it), then the arguments.
//   flags bit 0: the current directory of C cannot be had
//   flags bits 1-2: what DosQFileMode says: 0 fails, 1 a directory, 2 a file
#include "fake_platform.h"
#include "front/front.h"
#include "platform/host.h"
#include "platform/os2.h"
#include "sweep/sweep.h"
#include "text/display.h"
#include "text/fold.h"
#include "text/utf8.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// --- The platform: the tests' fake, which touches nothing ------------------

namespace
{

// What this input gives the fake: drive C's current directory, or that it
// cannot be had, and what DosQFileMode says of every path.
struct Given {
    std::string cwd;
    bool cwd_fails = false;
    int file_mode = 0; // 0 it fails, 1 a directory, 2 a file
} given;

[[noreturn]] void fail()
{
    std::abort();
}

void set_up_fake()
{
    fake::reset();
    fake::add_drive('C', given.cwd_fails ? nullptr : given.cwd.c_str());
    if (given.file_mode == 0)
        fake::answer_file_mode(ERROR_FILE_NOT_FOUND);
    else
        fake::answer_file_mode(NO_ERROR, given.file_mode == 1 ? FILE_DIRECTORY : 0);
}

} // namespace

// --- The reckoning -------------------------------------------------------------

namespace
{

int expected_option(const std::vector<std::string> &args, char letter)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        for (std::size_t p = 0; p + 1 < args[i].size(); ++p)
            if (args[i][p] == '/' && ascii_lower(args[i][p + 1]) == letter)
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
            if (a[p] == '/' && ascii_lower(a[p + 1]) == letter)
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

// The first argument that holds a switch an earlier one holds too, with the
// switch's letter.
int expected_repeated(const std::vector<std::string> &args, char *letter)
{
    bool seen[2] = {false, false};
    for (std::size_t i = 1; i < args.size(); ++i)
        for (int s = 0; s < 2; ++s) {
            char l = s == 0 ? 'r' : 'q';
            bool holds = false;
            for (std::size_t p = 0; p + 1 < args[i].size(); ++p)
                holds = holds || (args[i][p] == '/' && ascii_lower(args[i][p + 1]) == l);
            if (!holds)
                continue;
            if (seen[s]) {
                *letter = l;
                return static_cast<int>(i);
            }
            seen[s] = true;
        }
    return 0;
}

bool switch_letters(const std::string &a)
{
    return expected_held(a) != 0 && a.find_first_not_of("/rqRQ") == std::string::npos;
}

bool only_digits(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

const std::string SHORT_LETTERS = "rqnvx0hVj";
const char *const LONG_NAMES[] = {"--dry-run", "--verbose", "--null", "--one-file-system",
                                  "--help",    "--version", "--jobs"};

// An option: a long one exactly ("--jobs=" with anything after it), or "-"
// and short letters, where the letters may stop at digits right after a "j".
bool expected_is_option(const std::string &a)
{
    for (const char *name : LONG_NAMES)
        if (a == name)
            return true;
    if (a.compare(0, 7, "--jobs=") == 0)
        return true;
    if (a.size() < 2 || a[0] != '-')
        return false;
    // Letters up to a "j" whose digits end the argument ("0" is a letter
    // too, so "-j0" is a "j" with its digits).
    for (std::size_t p = 1; p < a.size(); ++p) {
        if (a[p] == 'j' && only_digits(a.substr(p + 1)))
            return true;
        if (SHORT_LETTERS.find(a[p]) == std::string::npos)
            return false;
    }
    return true;
}

// A long option other than --jobs, given a value: "--help=x".
bool expected_with_value(const std::string &a)
{
    for (const char *name : LONG_NAMES) {
        std::string n = name;
        if (n != "--jobs" && a.compare(0, n.size() + 1, n + "=") == 0)
            return true;
    }
    return false;
}

bool expected_options_line(const std::vector<std::string> &args)
{
    for (std::size_t i = args.size() > 1 && args[1] == "--dry-run" ? 2 : 1; i < args.size(); ++i)
        if (args[i] == "--" || expected_is_option(args[i]) || expected_with_value(args[i]))
            return true;
    return false;
}

// The letter a message names an unknown option by: the first one after
// option letters other than "j" alone, when it is a letter or a digit.
char expected_letter(const std::string &a)
{
    if (a.size() < 2 || a[0] != '-' || a[1] == '-')
        return 0;
    std::size_t stop = a.find_first_not_of("rqnvx0hV", 1);
    if (stop == std::string::npos)
        return 0;
    char c = a[stop];
    return std::isalnum(static_cast<unsigned char>(c)) && c != 'j' ? c : 0;
}

// A command line of options, read as getopt would read it: what it sets, and
// its first usage error, a missing or empty path last.
struct Reading {
    std::string flags; // in the order r q n v 0 x h V, each once
    unsigned jobs = 0;
    int path = 0;
    UsageError error = UsageError::none;
    int error_arg = 0;
    char error_letter = 0;
};

Reading expected_reading(const std::vector<std::string> &args)
{
    Reading r;
    std::string set;
    auto error = [&](UsageError e, int at) {
        if (r.error == UsageError::none) {
            r.error = e;
            r.error_arg = at;
        }
    };
    auto jobs = [&](const std::string &value, int at) {
        std::size_t first = value.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "" : value.substr(first);
        if (!only_digits(value) || digits.empty() || digits.size() > 3 || std::stoi(digits) > 256)
            error(UsageError::bad_jobs_value, at);
        else
            r.jobs = static_cast<unsigned>(std::stoi(digits));
    };
    bool ended = false;
    int null_arg = 0;
    int n = static_cast<int>(args.size());
    for (int i = 1; i < n; ++i) {
        const std::string &a = args[i];
        if (!ended && a == "--") {
            ended = true;
        } else if (!ended && expected_is_option(a)) {
            if (a == "--null" || (a[1] != '-' && a.find('0') < a.find('j')))
                null_arg = null_arg != 0 ? null_arg : i;
            if (a == "--dry-run")
                set += 'n';
            else if (a == "--verbose")
                set += 'v';
            else if (a == "--null")
                set += '0';
            else if (a == "--one-file-system")
                set += 'x';
            else if (a == "--help")
                set += 'h';
            else if (a == "--version")
                set += 'V';
            else if (a.compare(0, 7, "--jobs=") == 0)
                jobs(a.substr(7), i);
            else if (a == "--jobs" && i + 1 < n)
                jobs(args[i + 1], i + 1), ++i;
            else if (a == "--jobs")
                error(UsageError::no_jobs_value, i);
            else
                for (std::size_t p = 1; p < a.size(); ++p) {
                    if (a[p] != 'j') {
                        set += a[p];
                        continue;
                    }
                    if (p + 1 < a.size())
                        jobs(a.substr(p + 1), i);
                    else if (i + 1 < n)
                        jobs(args[i + 1], i + 1), ++i;
                    else
                        error(UsageError::no_jobs_value, i);
                    break;
                }
        } else if (!ended && expected_with_value(a)) {
            error(UsageError::takes_no_value, i);
        } else if (!ended && !a.empty() && a[0] == '-') {
            if (r.error == UsageError::none)
                r.error_letter = expected_letter(a);
            error(UsageError::unknown_option, i);
        } else if (!ended && switch_letters(a)) {
            error(UsageError::switch_in_options, i);
        } else if (r.path == 0) {
            r.path = i;
        } else {
            error(UsageError::extra_path, i);
        }
    }
    if (set.find('0') != std::string::npos && set.find('n') == std::string::npos) {
        if (r.error == UsageError::none && args[null_arg][1] != '-' && args[null_arg] != "-0")
            r.error_letter = '0';
        error(UsageError::null_without_dry_run, null_arg);
    }
    if (r.path == 0)
        error(UsageError::no_path, 0);
    else if (args[r.path].empty())
        error(UsageError::empty_path, 0);
    for (char letter : std::string("rqnv0xhV"))
        if (set.find(letter) != std::string::npos)
            r.flags += letter;
    return r;
}

// Whether display_text shows the unit of n bytes as its own bytes.
bool shown_as_is(const char *unit, unsigned n)
{
    char shown[32];
    return display_text(unit, n, shown, sizeof shown) == n && std::memcmp(shown, unit, n) == 0;
}

// An argument as a shell reads it back: as it is when no character in it is
// special to a shell (nor "#" or "~" first) and each is shown as itself;
// else in single quotes, a quote as \', a character shown otherwise as
// $'\xHH' escapes of its bytes.
std::string expected_quoted(const std::string &a)
{
    bool plain = !a.empty() && a[0] != '#' && a[0] != '~';
    std::vector<std::pair<std::string, bool>> units; // bytes, shown as is
    for (std::size_t at = 0; at < a.size();) {
        Utf8Unit u = utf8_unit(reinterpret_cast<const unsigned char *>(a.data()) + at, a.size() - at);
        std::string bytes = a.substr(at, u.bytes);
        bool as_is = shown_as_is(bytes.data(), u.bytes);
        plain = plain && as_is && (u.bytes > 1 || std::strchr(" !\"$&'()*;<>?[\\]^`|", bytes[0]) == nullptr);
        units.push_back({bytes, as_is});
        at += u.bytes;
    }
    if (plain)
        return a;
    if (a.empty())
        return "''";
    std::string q;
    char open = 0;
    for (const auto &[bytes, as_is] : units) {
        char want = !as_is ? '$' : bytes == "'" ? 0 : 'q';
        if (open != want) {
            if (open != 0)
                q += "'";
            q += want == '$' ? "$'" : want == 'q' ? "'" : "";
            open = want;
        }
        if (!as_is) {
            for (unsigned char c : bytes) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                q += hex;
            }
        } else {
            q += bytes == "'" ? "\\'" : bytes;
        }
    }
    if (open != 0)
        q += "'";
    return q;
}

// The command of switches args written with options.
std::string expected_command(const std::vector<std::string> &args, bool dry_run)
{
    bool r = false, q = false;
    std::string paths;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (switch_letters(args[i])) {
            r = r || args[i].find("/r") != std::string::npos || args[i].find("/R") != std::string::npos;
            q = q || args[i].find("/q") != std::string::npos || args[i].find("/Q") != std::string::npos;
        } else {
            paths += " " + expected_quoted(args[i]);
        }
    }
    return std::string("sweep") + (dry_run ? " --dry-run" : "") + (r ? " -r" : "") + (q ? " -q" : "") +
           " --" + paths;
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
    bool asks = true; // the directory test is made
};

Resolution expected_resolution(const std::string &a)
{
    Resolution r;
    bool has_drive = a.size() >= 2 && a[1] == ':';
    char letter = has_drive ? a[0] : 'C';
    bool drive_c = !has_drive || a[0] == 'C';
    // "@:" is drive 0, which the system takes for the current drive when
    // its current directory is asked: C's, though no drive is named "@".
    bool cwd_of_c = drive_c || a[0] == '@';
    std::string w = cwd_of_c && !given.cwd_fails && given.cwd.size() + 1 <= PATH_TEXT_MAX ? given.cwd : "";
    bool cwd_error = !cwd_of_c || given.cwd_fails || given.cwd.size() + 1 > PATH_TEXT_MAX;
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
    // A last component that holds a wildcard is a pattern: it is not asked
    // about, and never taken for a directory.
    std::size_t last = r.text.find_last_of("\\:");
    last = last == std::string::npos ? 0 : last + 1;
    r.asks = r.text.find_first_of("*?", last) == std::string::npos;
    if (r.asks && given.file_mode == 1 && r.final.back() != '\\')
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
    given = Given{};
    given.cwd_fails = (data[0] & 1) != 0;
    given.file_mode = (data[0] >> 1) & 3;
    if (given.file_mode == 3)
        given.file_mode = 0;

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
    given.cwd = texts[0];
    set_up_fake();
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

    int path_arg = 0;
    if (options_command_line(argc, argv.data()) != expected_options_line(args))
        fail();
    if (expected_options_line(args)) {
        OptionsLine line;
        read_options_line(argc, argv.data(), &line);
        Reading want = expected_reading(args);
        std::string flags;
        for (auto [on, letter] : {std::pair{line.remove_dirs, 'r'},
                                  {line.quiet, 'q'},
                                  {line.dry_run, 'n'},
                                  {line.verbose, 'v'},
                                  {line.null_paths, '0'},
                                  {line.one_file_system, 'x'},
                                  {line.help, 'h'},
                                  {line.version, 'V'}})
            if (on)
                flags += letter;
        if (flags != want.flags || line.jobs != want.jobs || line.path_arg != want.path ||
            line.error != want.error || line.error_arg != want.error_arg ||
            line.error_letter != want.error_letter)
            fail();
        if (line.help || line.version || line.error != UsageError::none)
            return 0;
        path_arg = line.path_arg;
    } else {
        // A leading "--dry-run" is taken off before the switch scan.
        bool dry_run = args.size() > 1 && args[1] == "--dry-run";
        if (dry_run) {
            args.erase(args.begin() + 1);
            argv.erase(argv.begin() + 1);
            --argc;
        }
        int r = find_option(argc, argv.data(), "/r");
        int q = find_option(argc, argv.data(), "/q");
        if (r != expected_option(args, 'r') || q != expected_option(args, 'q'))
            fail();
        path_arg = select_path_argument(argc, r, q);
        if (path_arg != expected_path_argument(argc, r, q))
            fail();
        // A path that the scan would take for a switch refuses the command
        // line, and the refusal writes the same command with options.
        const char *held = nullptr;
        int hidden = find_hidden_switch(argc, argv.data(), &held);
        if (hidden != expected_hidden(args) || (hidden != 0 && held[1] != expected_held(args[hidden])))
            fail();
        if (hidden != 0) {
            std::unique_ptr<char[]> command(new char[2 * PATH_TEXT_MAX]);
            std::string want = expected_command(args, dry_run);
            bool fits = command_with_options(argc, argv.data(), dry_run, command.get(), 2 * PATH_TEXT_MAX);
            if (fits != (want.size() < 2 * PATH_TEXT_MAX) || (fits && want != command.get()))
                fail();
            return 0;
        }
        // So does a switch given twice, beside a path argument or not.
        char letter = 0;
        int twice = find_repeated_switch(argc, argv.data(), &held);
        if (twice != expected_repeated(args, &letter) || (twice != 0 && held[1] != letter))
            fail();
        if (twice != 0)
            return 0;
        // An argument that begins with "-" is no option here, and refused.
        for (std::size_t i = 1; i < args.size(); ++i)
            if (!args[i].empty() && args[i][0] == '-')
                return 0;
        if (path_arg == 0 || args[path_arg].empty())
            return 0;
    }

    normalise_path_argument(argv[path_arg]);
    std::string a = expected_normalised(args[path_arg]);
    if (a != argv[path_arg])
        fail();

    Resolution want = expected_resolution(a);
    std::unique_ptr<char[]> full(new char[PATH_TEXT_MAX]);
    bool ok = resolve_target(argv[path_arg], full.get(), PATH_TEXT_MAX);
    if (fake::current_dir_calls().size() != 1)
        fail(); // asked once, for every form
    if (ok != (!want.refused && !want.too_long))
        fail();
    if (!ok)
        return 0;
    const std::vector<std::string> &modes = fake::file_mode_calls();
    if (modes.size() != (want.asks ? 1u : 0u) || (want.asks && modes[0] != want.text))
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
