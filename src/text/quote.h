// Names as a Unix user reads them back: quoted for the shell in messages and
// in the question, and host paths on the lines of the command line of
// options, where a backslash is no separator. Both build on display_text
// (text/display.h), which alone decides which characters are not shown as
// themselves.
#pragma once

#include <cstddef>

// The bytes shell_quote may need for a text of n bytes, terminator included.
constexpr std::size_t quoted_size(std::size_t n)
{
    return 10 * n + 3;
}

// Given a text of length bytes and a buffer of size bytes: writes the text as
// a shell reads it back to the same bytes, NUL-terminated, as coreutils
// quotes a name for a terminal. A text of characters that no shell treats
// specially stands as it is ("/tmp/x/a.bak", "été.txt"); any other goes in
// single quotes ("'a b'", "'*.bak'", "''" for the empty text), a quote
// written as \', and every character that display_text would not show as
// itself (a control or format character, a byte of no valid character) as
// a $'\xHH' piece, one escape for each byte ("'a'$'\x1b''b'"). Returns the
// length of the whole result; when that is size or more, the buffer holds a
// prefix of it (nothing for size 0). quoted_size(length) always holds it.
std::size_t shell_quote(const char *text, std::size_t length, char *out, std::size_t size);

// The same for a NUL-terminated text.
std::size_t shell_quote(const char *text, char *out, std::size_t size);

// The bytes display_host_path may need for a path of n bytes.
constexpr std::size_t host_shown_size(std::size_t n)
{
    return 4 * n + 1;
}

// Given a host path ("/tmp/a b/c.bak") of length bytes and a buffer of size
// bytes: writes it as display_text shows it, but for each backslash, which is
// written "\\", so that a name cannot pass for an escape ("a\x1b" is a name
// of five characters, "a\\x1b" its display). Returns the length; a buffer of
// host_shown_size(length) always holds the whole result, a smaller one a
// prefix of it that ends before the first character or escape that does not
// fit.
std::size_t display_host_path(const char *path, std::size_t length, char *out, std::size_t size);
