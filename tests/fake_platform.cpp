#include "fake_platform.h"
#include "platform/host.h"

#include "platform/names.h"
#include "text/display.h"
#include "text/quote.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace
{

struct Entry {
    bool dir = false;
    std::uint64_t size = 0;
    bool locked = false;
};

// A directory, keyed by its text with the trailing backslash ("C:\", "C:\A\").
struct Dir {
    bool dots = true;
    std::map<std::string, Entry> entries; // std::string orders bytes as unsigned
};

struct Drive {
    std::optional<std::string> current_dir;
};

struct Listing {
    bool open = false;
    std::string dir;
    std::string pattern;
    USHORT mask = 0;
    bool started = false; // false until the first entry has been returned
    std::string last;     // the name last returned
};

struct FailRule {
    std::string pattern;
    int skip;
    USHORT code;
    int seen;
};

struct State {
    USHORT current_drive = 3;
    std::map<char, Drive> drives;
    std::map<std::string, Dir> dirs;
    Listing listing;
    std::vector<FailRule> fail_rules;
    std::vector<int> keys;
    std::size_t next_key = 0;
    std::string output;
    std::vector<std::string> find_first_calls, delete_calls, rmdir_calls;
    int contract_faults = 0;
    bool passed_over = false;
    std::string errors;
    unsigned depth_bound = 256;
    PlatformOptions options = {true, false};
};

State state;

// "C:\A\NAME" -> "C:\A\" and "NAME"; false when the text holds no backslash.
bool split_last(const std::string &path, std::string *parent, std::string *name)
{
    std::size_t cut = path.rfind('\\');
    if (cut == std::string::npos)
        return false;
    *parent = path.substr(0, cut + 1);
    *name = path.substr(cut + 1);
    return true;
}

bool is_root(const std::string &key)
{
    return key.size() == 3 && key[1] == ':' && key[2] == '\\';
}

Dir &make_dir(const std::string &key)
{
    auto found = state.dirs.find(key);
    if (found != state.dirs.end())
        return found->second;
    if (!is_root(key)) {
        std::string parent, name;
        split_last(key.substr(0, key.size() - 1), &parent, &name);
        make_dir(parent).entries[name].dir = true;
    }
    Dir &dir = state.dirs[key];
    dir.dots = !is_root(key);
    return dir;
}

Entry *find_entry(const std::string &path)
{
    std::string parent, name;
    if (!split_last(path, &parent, &name))
        return nullptr;
    auto dir = state.dirs.find(parent);
    if (dir == state.dirs.end())
        return nullptr;
    auto entry = dir->second.entries.find(name);
    return entry == dir->second.entries.end() ? nullptr : &entry->second;
}

USHORT attributes_of(const std::string &name, const Entry &entry)
{
    USHORT attributes = entry.dir ? FILE_DIRECTORY : 0;
    if (name[0] == '.')
        attributes |= FILE_HIDDEN;
    return attributes;
}

// Fills the record with the listing's next entry after the one last returned.
USHORT next_entry(FILEFINDBUF *record, USHORT *count)
{
    Listing &l = state.listing;
    auto dir = state.dirs.find(l.dir);
    if (dir == state.dirs.end()) {
        l.open = false;
        return ERROR_NO_MORE_FILES;
    }
    std::map<std::string, Entry> listed = dir->second.entries;
    if (dir->second.dots) {
        listed["."].dir = true;
        listed[".."].dir = true;
    }
    auto it = l.started ? listed.upper_bound(l.last) : listed.begin();
    for (; it != listed.end(); ++it) {
        USHORT attributes = attributes_of(it->first, it->second);
        if ((attributes & FILE_DIRECTORY) != 0 && (l.mask & FILE_DIRECTORY) == 0)
            continue;
        if ((attributes & FILE_HIDDEN) != 0 && (l.mask & FILE_HIDDEN) == 0)
            continue;
        if (!name_matches(l.pattern.c_str(), it->first.c_str(), it->first.size()))
            continue;
        l.started = true;
        l.last = it->first;
        *record = {};
        record->cbFile = (l.mask & FILE_DIRECTORY) != 0 ? 0 : it->second.size;
        record->attrFile = attributes;
        record->cchName = static_cast<std::uint8_t>(it->first.size());
        std::snprintf(record->achName, sizeof record->achName, "%s", it->first.c_str());
        *count = 1;
        return NO_ERROR;
    }
    l.open = false;
    return ERROR_NO_MORE_FILES;
}

} // namespace

namespace fake
{

void reset()
{
    state = State{};
}

void set_current_drive(USHORT drive)
{
    state.current_drive = drive;
}

void add_drive(char letter, const char *current_dir)
{
    Drive &drive = state.drives[letter];
    if (current_dir != nullptr)
        drive.current_dir = current_dir;
    make_dir(std::string(1, letter) + ":\\");
}

void add_dir(const std::string &path)
{
    make_dir(path.back() == '\\' ? path : path + "\\");
}

void add_file(const std::string &path, std::uint64_t size, bool locked)
{
    std::string parent, name;
    split_last(path, &parent, &name);
    Entry &entry = make_dir(parent).entries[name];
    entry.size = size;
    entry.locked = locked;
}

void lock_dir(const std::string &path)
{
    add_dir(path);
    find_entry(path)->locked = true;
}

std::vector<std::string> entries()
{
    std::vector<std::string> all;
    for (const auto &[key, dir] : state.dirs)
        for (const auto &[name, entry] : dir.entries)
            all.push_back(key + name + (entry.dir ? "\\" : ""));
    return all;
}

bool exists(const std::string &path)
{
    return find_entry(path) != nullptr;
}

void fail_find_first(const std::string &pattern, int skip, USHORT code)
{
    state.fail_rules.push_back({pattern, skip, code, 0});
}

void set_keys(const std::vector<int> &keys)
{
    state.keys = keys;
    state.next_key = 0;
}

std::size_t keys_left()
{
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

int contract_faults()
{
    return state.contract_faults;
}

const std::string &errors()
{
    return state.errors;
}

void set_depth_bound(unsigned bound)
{
    state.depth_bound = bound;
}

const PlatformOptions &options()
{
    return state.options;
}

} // namespace fake

USHORT DosQCurDisk(USHORT *drive, ULONG *drive_map)
{
    *drive = state.current_drive;
    *drive_map = 0;
    for (const auto &[letter, d] : state.drives)
        *drive_map |= 1u << (letter - 'A');
    return NO_ERROR;
}

USHORT DosQCurDir(USHORT drive, char *buffer, USHORT *length)
{
    USHORT number = drive == 0 ? state.current_drive : drive;
    auto found = state.drives.find(static_cast<char>('A' + number - 1));
    buffer[0] = '\0';
    if (number < 1 || number > 26 || found == state.drives.end() || !found->second.current_dir)
        return ERROR_PATH_NOT_FOUND;
    const std::string &dir = *found->second.current_dir;
    if (dir.size() + 1 > *length)
        return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return NO_ERROR;
}

USHORT DosQFileMode(const char *path, USHORT *attributes, ULONG)
{
    std::string text = path;
    if (text.size() == 2 && text[1] == ':')
        text += '\\';
    if (!text.empty() && text.back() == '\\') {
        if (state.dirs.count(text) == 0)
            return ERROR_PATH_NOT_FOUND;
        *attributes = FILE_DIRECTORY;
        return NO_ERROR;
    }
    const Entry *entry = find_entry(text);
    if (entry == nullptr)
        return ERROR_FILE_NOT_FOUND;
    *attributes = entry->dir ? FILE_DIRECTORY : 0;
    return NO_ERROR;
}

USHORT DosFindFirst(const char *pattern, HDIR *handle, USHORT attribute_mask, FILEFINDBUF *record,
                    USHORT record_length, USHORT *count, ULONG)
{
    state.find_first_calls.push_back(pattern);
    if (*handle != HDIR_SYSTEM || *count < 1 || record_length < sizeof(FILEFINDBUF))
        ++state.contract_faults;
    state.listing = Listing{};
    for (FailRule &rule : state.fail_rules)
        if (rule.pattern == pattern && rule.seen++ >= rule.skip)
            return rule.code;
    std::string dir, name;
    if (!split_last(pattern, &dir, &name) || state.dirs.count(dir) == 0)
        return ERROR_PATH_NOT_FOUND;
    state.listing = Listing{true, dir, name, attribute_mask, false, ""};
    return next_entry(record, count);
}

USHORT DosFindNext(HDIR handle, FILEFINDBUF *record, USHORT record_length, USHORT *count)
{
    if (handle != HDIR_SYSTEM || !state.listing.open || *count < 1 || record_length < sizeof(FILEFINDBUF)) {
        ++state.contract_faults;
        return ERROR_NO_MORE_FILES;
    }
    return next_entry(record, count);
}

USHORT DosFindClose(HDIR)
{
    state.listing = Listing{};
    return NO_ERROR;
}

USHORT DosDelete(const char *path, ULONG)
{
    state.delete_calls.push_back(path);
    std::string parent, name;
    Entry *entry = find_entry(path);
    if (entry == nullptr)
        return ERROR_FILE_NOT_FOUND;
    if (entry->dir || entry->locked) {
        // As the real layer judges it: a file it cannot delete is passed over.
        if (entry->locked)
            pass_over(path, "cannot delete");
        return ERROR_ACCESS_DENIED;
    }
    split_last(path, &parent, &name);
    state.dirs[parent].entries.erase(name);
    return NO_ERROR;
}

USHORT DosRmDir(const char *path, ULONG)
{
    state.rmdir_calls.push_back(path);
    std::string parent, name;
    Entry *entry = find_entry(path);
    if (entry == nullptr)
        return ERROR_PATH_NOT_FOUND;
    if (entry->locked) {
        pass_over(path, "cannot remove");
        return ERROR_ACCESS_DENIED;
    }
    if (!entry->dir || !state.dirs[std::string(path) + "\\"].entries.empty())
        return ERROR_ACCESS_DENIED;
    split_last(path, &parent, &name);
    state.dirs.erase(std::string(path) + "\\");
    state.dirs[parent].entries.erase(name);
    return NO_ERROR;
}

int read_key()
{
    if (state.next_key == state.keys.size())
        throw KeysExhausted{};
    return state.keys[state.next_key++];
}

void out_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    state.output += text;
}

USHORT seek_listing(HDIR handle, std::uint64_t position, FILEFINDBUF *record, USHORT record_length,
                    USHORT *count)
{
    USHORT rc = NO_ERROR;
    for (std::uint64_t i = 1; i < position; ++i)
        rc = DosFindNext(handle, record, record_length, count);
    return rc;
}

USHORT open_start(const char *dir_text, char *real_text, std::size_t size, bool *is_host_root)
{
    std::string key = dir_text;
    if (key.size() == 2 && key[1] == ':')
        key += '\\';
    *is_host_root = is_root(key);
    if (state.dirs.count(key) == 0)
        return ERROR_PATH_NOT_FOUND;
    // The fake's texts are its real names.
    if (std::strlen(dir_text) >= size)
        return ERROR_FILENAME_EXCED_RANGE;
    std::strcpy(real_text, dir_text);
    return NO_ERROR;
}

// Names are shown as the real layer shows them.
static std::string shown(const char *text)
{
    std::vector<char> out(display_size(std::strlen(text)));
    display_text(text, out.data(), out.size());
    return out.data();
}

// The fake's texts are its host paths.
const char *host_path(const char *path_text)
{
    static std::string path;
    path = path_text;
    return path.c_str();
}

const char *real_path_text(const char *path_text)
{
    return path_text;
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

void out_end_line()
{
}

void typed_spelling(const char *)
{
}

void configure_platform(const PlatformOptions &options)
{
    state.options = options;
}

unsigned depth_bound()
{
    return state.depth_bound;
}

// A name in a message is quoted as the real layer quotes it.
static std::string quoted(const char *text)
{
    std::vector<char> out(quoted_size(std::strlen(text)));
    shell_quote(text, out.data(), out.size());
    return out.data();
}

void error_message(const char *subject, const char *what, const char *detail)
{
    state.errors += "sweep: " + (subject != nullptr ? quoted(subject) + ": " : std::string()) + shown(what);
    if (detail != nullptr)
        state.errors += ": " + shown(detail);
    state.errors += '\n';
}

const char *error_text(USHORT)
{
    return "failed";
}

void pass_over(const char *path_text, const char *what)
{
    state.passed_over = true;
    error_message(path_text, what);
}

bool passed_over()
{
    return state.passed_over;
}

void end_run(int status)
{
    throw RunEnded{status};
}
