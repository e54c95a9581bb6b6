#include "front/front.h"

#include "text/fold.h"
#include "text/quote.h"

#include <cstring>
#include <initializer_list>

static bool holds_option(const char *argument, const char *option)
{
    std::size_t length = std::strlen(argument);
    for (std::size_t p = 0; p + 1 < length; ++p)
        if (ascii_lower(argument[p]) == option[0] && ascii_lower(argument[p + 1]) == option[1])
            return true;
    return false;
}

int find_option(int argc, const char *const *argv, const char *option)
{
    for (int i = 1; i < argc; ++i)
        if (holds_option(argv[i], option))
            return i;
    return 0;
}

const char *held_switch(const char *argument)
{
    if (holds_option(argument, "/r"))
        return "/r";
    if (holds_option(argument, "/q"))
        return "/q";
    return nullptr;
}

// Switch arguments are spelled with these alone: "/r", "/Q", "/r/q", "/rq".
static bool switch_letters_only(const char *argument)
{
    for (const char *c = argument; *c != '\0'; ++c)
        if (*c != '/' && ascii_lower(*c) != 'r' && ascii_lower(*c) != 'q')
            return false;
    return true;
}

int find_hidden_switch(int argc, const char *const *argv, const char **held)
{
    for (int i = 1; i < argc; ++i) {
        const char *option = held_switch(argv[i]);
        if (option != nullptr && !switch_letters_only(argv[i])) {
            *held = option;
            return i;
        }
    }
    return 0;
}

int select_path_argument(int argc, int remove_dirs_arg, int quiet_arg)
{
    if (path_candidate(argc, remove_dirs_arg, quiet_arg, 2) != 0)
        return 0;
    return path_candidate(argc, remove_dirs_arg, quiet_arg, 1);
}

int path_candidate(int argc, int remove_dirs_arg, int quiet_arg, int n)
{
    for (int i = 1; i < argc; ++i) {
        if (i == remove_dirs_arg || i == quiet_arg)
            continue;
        if (--n == 0)
            return i;
    }
    return 0;
}

bool switch_argument(const char *argument)
{
    return switch_letters_only(argument) && held_switch(argument) != nullptr;
}

int find_repeated_switch(int argc, const char *const *argv, const char **held)
{
    bool seen[2] = {false, false};
    const char *const switches[2] = {"/r", "/q"};
    for (int i = 1; i < argc; ++i)
        for (int s = 0; s < 2; ++s) {
            if (!holds_option(argv[i], switches[s]))
                continue;
            if (seen[s]) {
                *held = switches[s];
                return i;
            }
            seen[s] = true;
        }
    return 0;
}

// --- The command line with options -----------------------------------------

static const char short_letters[] = "rqnvx0hVj";

static bool short_letter(char c)
{
    return c != '\0' && std::strchr(short_letters, c) != nullptr;
}

static bool all_digits(const char *text)
{
    if (*text == '\0')
        return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

static bool short_cluster(const char *argument)
{
    if (argument[0] != '-' || argument[1] == '\0')
        return false;
    for (const char *c = argument + 1; *c != '\0'; ++c) {
        if (*c == 'j' && all_digits(c + 1))
            return true;
        if (!short_letter(*c))
            return false;
    }
    return true;
}

// Each long option and the short letter it stands for.
static const struct {
    const char *name;
    char letter;
} long_options[] = {{"--dry-run", 'n'}, {"--verbose", 'v'}, {"--null", '0'}, {"--one-file-system", 'x'},
                    {"--help", 'h'},    {"--version", 'V'}, {"--jobs", 'j'}};

static const char jobs_with_value[] = "--jobs=";

// The short letter of the long option spelled exactly so; 0 for none.
static char long_letter(const char *argument)
{
    for (const auto &option : long_options)
        if (std::strcmp(argument, option.name) == 0)
            return option.letter;
    return 0;
}

static bool long_option(const char *argument)
{
    return long_letter(argument) != 0 ||
           std::strncmp(argument, jobs_with_value, sizeof jobs_with_value - 1) == 0;
}

bool is_option(const char *argument)
{
    return long_option(argument) || short_cluster(argument);
}

bool option_with_value(const char *argument)
{
    for (const auto &option : long_options) {
        std::size_t n = std::strlen(option.name);
        if (option.letter != 'j' && std::strncmp(argument, option.name, n) == 0 && argument[n] == '=')
            return true;
    }
    return false;
}

bool options_command_line(int argc, const char *const *argv)
{
    int first = argc > 1 && std::strcmp(argv[1], "--dry-run") == 0 ? 2 : 1;
    for (int i = first; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0 || is_option(argv[i]) || option_with_value(argv[i]))
            return true;
    return false;
}

char unknown_letter(const char *argument)
{
    if (argument[0] != '-' || argument[1] == '-')
        return 0;
    for (const char *c = argument + 1; *c != '\0'; ++c) {
        if (short_letter(*c) && *c != 'j')
            continue;
        bool letter_or_digit =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        return letter_or_digit && *c != 'j' ? *c : 0;
    }
    return 0;
}

constexpr unsigned JOBS_MAX = 256;

// Given the text of a number of jobs: the number, or 0 when it is not one
// from 1 to JOBS_MAX in decimal digits alone.
static unsigned jobs_value(const char *text)
{
    if (!all_digits(text))
        return 0;
    unsigned value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        value = value * 10 + static_cast<unsigned>(*c - '0');
        if (value > JOBS_MAX)
            return 0;
    }
    return value;
}

// Records the usage error when it is the line's first.
static void note_error(OptionsLine *line, UsageError error, int argument)
{
    if (line->error != UsageError::none)
        return;
    line->error = error;
    line->error_arg = argument;
}

// Takes the number of jobs from value, the text of argument value_arg.
static void take_jobs(OptionsLine *line, const char *value, int value_arg)
{
    unsigned jobs = jobs_value(value);
    if (jobs == 0)
        note_error(line, UsageError::bad_jobs_value, value_arg);
    else
        line->jobs = jobs;
}

// Takes the number of jobs for the option at argument i from the argument
// after it; returns the index of the last argument taken.
static int take_next_jobs(int argc, const char *const *argv, int i, OptionsLine *line)
{
    if (i + 1 >= argc) {
        note_error(line, UsageError::no_jobs_value, i);
        return i;
    }
    take_jobs(line, argv[i + 1], i + 1);
    return i + 1;
}

// Sets what the short option letter (any but "j") asks for.
static void set_option(OptionsLine *line, char letter)
{
    switch (letter) {
    case 'r':
        line->remove_dirs = true;
        break;
    case 'q':
        line->quiet = true;
        break;
    case 'n':
        line->dry_run = true;
        break;
    case 'v':
        line->verbose = true;
        break;
    case '0':
        line->null_paths = true;
        break;
    case 'x':
        line->one_file_system = true;
        break;
    case 'h':
        line->help = true;
        break;
    default:
        line->version = true;
        break;
    }
}

// Reads the option at argument i, a long one as its short letter; returns
// the index of the last argument it took (i, or i + 1 for the number after
// "-j" or "--jobs").
static int read_option(int argc, const char *const *argv, int i, OptionsLine *line)
{
    const char *a = argv[i];
    if (std::strncmp(a, jobs_with_value, sizeof jobs_with_value - 1) == 0) {
        take_jobs(line, a + sizeof jobs_with_value - 1, i);
        return i;
    }
    const char letter[2] = {long_letter(a), '\0'};
    for (const char *c = letter[0] != 0 ? letter : a + 1; *c != '\0'; ++c) {
        if (*c != 'j') {
            set_option(line, *c);
            continue;
        }
        // The rest of the argument, or else the next one, is its number.
        if (c[1] == '\0')
            return take_next_jobs(argc, argv, i, line);
        take_jobs(line, c + 1, i);
        return i;
    }
    return i;
}

void read_options_line(int argc, const char *const *argv, OptionsLine *line)
{
    *line = {};
    bool options_end = false;
    int null_arg = 0; // the first argument that asked for "-0"
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!options_end) {
            if (std::strcmp(a, "--") == 0) {
                options_end = true;
                continue;
            }
            if (is_option(a)) {
                bool had_null = line->null_paths;
                int first = i;
                i = read_option(argc, argv, i, line);
                if (line->null_paths && !had_null)
                    null_arg = first;
                continue;
            }
            if (option_with_value(a)) {
                note_error(line, UsageError::takes_no_value, i);
                continue;
            }
            if (a[0] == '-') {
                note_error(line, UsageError::unknown_option, i);
                if (line->error == UsageError::unknown_option && line->error_arg == i)
                    line->error_letter = unknown_letter(a);
                continue;
            }
            // Here "/" only separates: "/rq" cannot be told from a switch
            // of the other command line, so it is neither.
            if (switch_argument(a)) {
                note_error(line, UsageError::switch_in_options, i);
                continue;
            }
        }
        if (line->path_arg == 0)
            line->path_arg = i;
        else
            note_error(line, UsageError::extra_path, i);
    }
    // "-0" lists what a dry run would take: without one it asks for nothing.
    if (line->null_paths && !line->dry_run) {
        note_error(line, UsageError::null_without_dry_run, null_arg);
        // In a combination ("-rq0") it is named by its letter.
        const char *a = argv[null_arg];
        if (line->error == UsageError::null_without_dry_run && a[1] != '-' && std::strcmp(a, "-0") != 0)
            line->error_letter = '0';
    }
    if (line->path_arg == 0)
        note_error(line, UsageError::no_path, 0);
    else if (argv[line->path_arg][0] == '\0')
        note_error(line, UsageError::empty_path, 0);
}

// Appends text to the text of *length bytes in a buffer of size bytes;
// false, with nothing appended, when it would not fit with its terminator.
static bool append_text(char *text, std::size_t size, std::size_t *length, const char *more, std::size_t n)
{
    if (*length + n >= size)
        return false;
    std::memcpy(text + *length, more, n);
    *length += n;
    text[*length] = '\0';
    return true;
}

// shell_quoted, appending.
static bool append_quoted(char *text, std::size_t size, std::size_t *length, const char *argument)
{
    std::size_t room = size - *length;
    std::size_t n = shell_quote(argument, text + *length, room);
    if (n >= room) {
        text[*length] = '\0';
        return false;
    }
    *length += n;
    return true;
}

bool shell_quoted(const char *argument, char *text, std::size_t size)
{
    std::size_t length = 0;
    if (size == 0)
        return false;
    text[0] = '\0';
    return append_quoted(text, size, &length, argument);
}

bool command_with_options(int argc, const char *const *argv, bool dry_run, char *text, std::size_t size)
{
    bool remove_dirs = false, quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (!switch_argument(argv[i]))
            continue;
        remove_dirs = remove_dirs || holds_option(argv[i], "/r");
        quiet = quiet || holds_option(argv[i], "/q");
    }
    std::size_t length = 0;
    if (size > 0)
        text[0] = '\0';
    auto word = [&](const char *w) { return append_text(text, size, &length, w, std::strlen(w)); };
    if (!word("sweep") || (dry_run && !word(" --dry-run")) || (remove_dirs && !word(" -r")) ||
        (quiet && !word(" -q")) || !word(" --"))
        return false;
    for (int i = 1; i < argc; ++i)
        if (!switch_argument(argv[i]) && (!word(" ") || !append_quoted(text, size, &length, argv[i])))
            return false;
    return true;
}

const char *program_name(const char *argv0)
{
    if (argv0 == nullptr)
        return "sweep";
    const char *slash = std::strrchr(argv0, '/');
    const char *name = slash != nullptr ? slash + 1 : argv0;
    return name[0] != '\0' ? name : "sweep";
}
