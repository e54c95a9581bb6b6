// Names and paths as the run shows them, on standard output and in every
// message. A name is the user's to choose, and anyone who may write the tree
// chooses the names in it: shown as they are, their bytes could move the
// cursor, rewrite the line, set the window's title or reverse the text that
// follows. Every text that holds a name or a path goes through here.
#pragma once

#include <cstddef>

// The bytes display_text may need for a text of n bytes, terminator included:
// no byte is shown as more than four ("\x1b").
constexpr std::size_t display_size(std::size_t n)
{
    return 4 * n + 1;
}

// Given a text of length bytes and a buffer of size bytes: writes the text as
// it is shown, NUL-terminated, and returns its length. A character of valid
// UTF-8 (utf8.h) that a terminal prints keeps its bytes exactly. Each byte of
// a character of the Unicode 15.0 general categories Cc (C0 controls, DEL, C1
// controls U+0080-U+009F), Cf (format characters: the bidirectional controls
// and marks, the zero-width characters, the soft hyphen, ...), Zl and Zp (the
// line and paragraph separators), and every byte that is not part of a valid
// character, is written as "\xHH" in lower-case hex, but for newline, tab and
// carriage return, written "\n", "\t" and "\r". A backslash stays as it is:
// it is the separator of every path text. The result is thus valid UTF-8
// that holds no character of those classes.
// A buffer of display_size(length) bytes always holds the whole result; a
// smaller one gets a prefix of it that ends before the first character or
// escape that does not fit (nothing for size 0).
std::size_t display_text(const char *text, std::size_t length, char *out, std::size_t size);

// The same for a NUL-terminated text.
std::size_t display_text(const char *text, char *out, std::size_t size);
