#!/bin/sh
# Usage: no_file_calls.sh NM FILE...
# Fails, naming each, where an object or archive given links a call that
# opens, creates, deletes, removes, renames or links a file or directory, or
# runs a program (which could do any of it): the fake platform and the
# fuzzers run unconfined, and must touch no file of the host. The list holds
# the 64-bit and fortified forms of each call, the C++ library's file
# streams and std::filesystem, and syscall, which could make any of them.
nm=$1
shift
forbidden='^(open|open64|__open|__open64|__open_2|__open64_2|__open_nocancel|openat|openat64|__openat_2|__openat64_2|openat2|creat|creat64|name_to_handle_at|open_by_handle_at|opendir|fopen|fopen64|freopen|freopen64|tmpfile|tmpfile64|tmpnam|tempnam|mkstemp|mkstemp64|mkostemp|mkostemp64|mkstemps|mkostemps|mkdtemp|unlink|unlinkat|rmdir|remove|rename|renameat|renameat2|mkdir|mkdirat|mknod|mknodat|__xmknod|__xmknodat|mkfifo|mkfifoat|link|linkat|symlink|symlinkat|truncate|truncate64|nftw|nftw64|ftw|ftw64|fts_open|syscall|system|popen|execl|execle|execlp|execv|execve|execvp|execvpe|fexecve|posix_spawn|posix_spawnp)(@.*)?$'
streams='St10filesystem|basic_filebuf|basic_[io]?fstream'
found=$("$nm" -A -u --format=posix "$@" | awk -v f="$forbidden" -v s="$streams" '
    $NF == "U" && ($(NF-1) ~ f || $(NF-1) ~ s) {
        where = $0
        sub(/:[^:]*$/, "", where)
        print where ": " $(NF-1)
    }') || exit 1
if [ -n "$found" ]; then
    echo "$found" | while read -r line; do
        echo "error: ${line%: *} links ${line##*: }, a call that touches the host's files;" \
            "the fake platform and the fuzzers run unconfined and may link none" >&2
    done
    exit 1
fi
