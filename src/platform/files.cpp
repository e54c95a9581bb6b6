// The file-system services other than the searches and the current drive
// and directory: attributes, the start, deleting files and removing
// directories.
//
// Every deletion and removal is made relative to the open parent directory
// (a level, see dirstack.h), so a directory swapped for a link while the run
// goes on never leads it out of the tree.
#include "platform/dirstack.h"
#include "platform/failures.h"
#include "platform/host.h"
#include "platform/judge.h"
#include "platform/names.h"
#include "platform/os2.h"
#include "platform/path_text.h"
#include "platform/reach.h"
#include "platform/search.h"
#include "platform/settings.h"
#include "platform/source.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

USHORT DosQFileMode(const char *path, USHORT *attributes, ULONG)
{
    std::size_t dir_length = directory_length(path);
    std::size_t text_length = std::strlen(path + dir_length);
    HostName host(path + dir_length, text_length);
    const char *name = host.data();
    std::size_t length = host.size();
    if (length > NAME_MAX_LEN)
        return os2_error(ENAMETOOLONG);
    DirRef dir;
    USHORT error = open_directory(path, dir_length, &dir);
    if (error != NO_ERROR)
        return error;
    if (std::memchr(name, '/', length) != nullptr)
        return os2_error(ENOENT);
    // An empty name: the text names the directory itself. The typed
    // spelling differs from the text in letter case alone, so its host name
    // is as long.
    const char *typed = length != 0 ? typed_component(path, dir_length, text_length) : nullptr;
    std::string typed_host = typed != nullptr ? HostName(typed, text_length).str() : "";
    struct stat st;
    std::string used(name, length);
    if (int failure = look_up_entry(source_dir(dir), name, length,
                                    typed != nullptr ? typed_host.c_str() : nullptr, &st, &used);
        failure != 0)
        return os2_error(failure);
    USHORT attr = listed_attributes(S_ISDIR(st.st_mode), used.c_str());
    if ((st.st_mode & S_IWUSR) == 0)
        attr |= FILE_READONLY;
    *attributes = attr;
    return NO_ERROR;
}

USHORT open_start(const char *dir_text, char *real_text, std::size_t size, bool *is_host_root)
{
    *is_host_root = false;
    std::string real;
    USHORT error = open_start_level(dir_text, std::strlen(dir_text), &real);
    if (error != NO_ERROR)
        return error;
    if (real.size() >= size)
        return os2_error(ENAMETOOLONG);
    std::memcpy(real_text, real.c_str(), real.size() + 1);
    const StartRecord &start = start_record();
    *is_host_root = start.host_root;
    note_start_device(start.dev);
    return NO_ERROR;
}

PlatformOptions platform_options = {true, false};

void configure_platform(const PlatformOptions &options)
{
    platform_options = options;
    set_one_file_system(options.one_file_system);
    // The depth bound is read from the stack room below the frame that
    // first asks for it: asked here, before the sweep, it is the same
    // whoever asks later and from how deep, the work ahead included.
    depth_bound();
}

// What the directory named in a kept listing held, when that listing is
// there to tell.
static Content listed_content(const DirRef &dir, const char *name, std::size_t length)
{
    ListingCursor cursor;
    if (dir.level == nullptr || !dir.level->loaded || !dir.level->listing.find(name, length, &cursor))
        return Content::unknown;
    return content_of(cursor.attr);
}

// In a dry run: whether the entry name could be taken out of its directory,
// as the system would judge it: 0 or the errno it would fail with. A
// directory counts as removable only when the sweep saw it left empty.
static int judge_take_out(const SourceDir &dir, const char *name, bool directory, Content content)
{
    if (directory && content != Content::empty)
        return ENOTEMPTY;
    return judge_removal(dir, name, directory);
}

// Given what failed when an entry was taken out: says it and counts it as
// passed over when it is a failure (see removal_fails and attempt_failed).
static USHORT take_out_failed(const std::string &host, bool directory, int failure, Content content)
{
    if (directory && !removal_fails(failure, content))
        return os2_error(failure);
    return attempt_failed(directory ? Attempt::remove_dir : Attempt::remove_file, host, failure);
}

// Removes the starting directory, by the name it had in the directory it was
// found in and only while that name still stands for it: never by a fresh
// look-up of its text.
static USHORT remove_start()
{
    const StartRecord &start = start_record();
    if (start.name.empty())
        return os2_error(EBUSY); // the root, or a start whose parent is not known
    const Level *level = start_level();
    Content content = level == nullptr || !level->loaded ? Content::unknown
                      : level_left_empty(*level)         ? Content::empty
                                                         : Content::holds;
    if (!start_still_there(start))
        return os2_error(ENOENT); // it is not there any more
    bool time_kept = false;
    int failure = platform_options.dry_run
                      ? judge_take_out(start.parent, start.name.c_str(), true, content)
                      : direct_source().remove_directory(start_parent(), start.name.data(), start.name.size(),
                                                         &time_kept);
    if (failure != 0) {
        return take_out_failed(host_path_of(start.text.data(), start.text.size()), true, failure, content);
    }
    return NO_ERROR;
}

// Takes the entry out of its directory, through the source that serves it,
// or, in a dry run, judges whether it could be: 0 or the errno. A directory
// kept out by design stays. *time_kept: the source kept the directory's time
// across the change (see DirSource::remove_directory).
static int take_out(DirRef &dir, const HostName &host, bool directory, Content content, bool *time_kept)
{
    *time_kept = false;
    if (content == Content::not_entered)
        return EBUSY;
    if (platform_options.dry_run)
        return judge_take_out(source_dir(dir), host.str().c_str(), directory, content);
    DirSource &source = source_of(dir);
    if (directory)
        return source.remove_directory(source_dir(dir), host.data(), host.size(), time_kept);
    std::size_t index = NOT_PLANNED;
    if (dir.level == nullptr || !planned_file(*dir.level, host.data(), host.size(), &index))
        index = NOT_PLANNED;
    return source.delete_file(source_dir(dir), FileAsk{host.data(), host.size(), index});
}

// Deletes (or removes, for a directory) the entry that path names literally,
// through its open directory. On success the kept listing of that directory
// drops the entry; a failure is said where it is one.
static USHORT remove_named(const char *path, bool directory)
{
    std::size_t dir_length = directory_length(path);
    HostName host(path + dir_length, std::strlen(path + dir_length));
    const char *name = host.data();
    std::size_t length = host.size();
    if (length > NAME_MAX_LEN)
        return os2_error(ENAMETOOLONG);
    if (!plain_component(name, length))
        return os2_error(ENOENT);
    DirRef dir;
    USHORT error = open_directory(path, dir_length, &dir);
    if (error != NO_ERROR)
        return error;
    Content content = directory ? listed_content(dir, name, length) : Content::unknown;
    bool time_kept = false;
    if (int failure = take_out(dir, host, directory, content, &time_kept); failure != 0) {
        std::string host_path = dir.level != nullptr ? level_host_path(*dir.level) : dir.host;
        append_host(&host_path, name, length);
        return take_out_failed(host_path, directory, failure, content);
    }
    if (dir.level != nullptr && dir.level->loaded) {
        drop_entry(*dir.level, name, length);
        // A source that kept the directory's time across the change left it
        // for a resume to know; every other change leaves it telling nothing.
        if (!time_kept)
            dir.level->changed_by_us = true;
    }
    return NO_ERROR;
}

USHORT DosDelete(const char *path, ULONG)
{
    return remove_named(path, false);
}

USHORT DosRmDir(const char *path, ULONG)
{
    std::size_t length = std::strlen(path);
    const StartRecord &start = start_record();
    bool is_start =
        start.valid && start.text.size() == length + 1 && std::memcmp(start.text.data(), path, length) == 0;
    USHORT error = is_start ? remove_start() : remove_named(path, true);
    if (error != NO_ERROR)
        return error;
    // The removed directory may still be held open as a level: drop it and
    // everything below it.
    std::size_t dir_length = directory_length(path);
    forget_directory(path, dir_length, path + dir_length, std::strlen(path + dir_length));
    return NO_ERROR;
}

const char *real_path_text(const char *path_text)
{
    static std::string text;
    text = HostName(path_text, std::strlen(path_text)).str();
    return text.c_str();
}

const char *host_path(const char *path_text)
{
    static std::string path;
    path = host_path_of(path_text, std::strlen(path_text));
    return path.c_str();
}

void pass_over(const char *path_text, const char *what)
{
    pass_over_host(host_path_of(path_text, std::strlen(path_text)), what);
}
