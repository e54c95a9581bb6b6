// Text cut and padded to a number of terminal columns, for the progress lines.
#pragma once

#include <cstddef>

// Given a NUL-terminated text, a column count and an output buffer of `size` bytes:
// writes the text cut to at most `columns` terminal columns, never inside a
// character, then padded with spaces to exactly `columns`, and NUL-terminated.
// Returns the length written; the output is cut short (a prefix of the whole
// result, still whole characters, still terminated; nothing for size 0) only
// when `size` cannot hold it, as strlen(text) + columns + 1 always can. Valid
// UTF-8 counts as a terminal shows it: wide characters two columns, zero-width
// ones none, kept with the character before them. Any other byte counts one
// column and is copied as it is, so a text with no byte >= 0x80 comes out as
// from snprintf's "%-*.*s".
std::size_t fit_columns(const char *text, unsigned columns, char *out, std::size_t size);

// Given a NUL-terminated text: the columns it takes, counted as fit_columns counts.
std::size_t display_columns(const char *text);

// Given a NUL-terminated text, the offset name_at at which its last part (a
// file's own name) begins, a column count and an output buffer of `size`
// bytes: writes the text in at most `columns` columns, NUL-terminated, and
// returns its length. A text that fits stands whole. Else the part before
// name_at is shortened in its middle, "..." standing for what is left out
// ("/home/rob/...c/d/name.bak"), so that the name stays whole; when the name
// does not fit beside "...", the name stands alone, itself shortened in its
// middle so where it does not fit either.
// Cuts fall between whole characters, counted as fit_columns counts them,
// and never inside an escape as display_host_path (text/quote.h) writes
// one: a backslash and the character after it, or "\\x" and two more.
// strlen(text) + 4 bytes always hold the result; a smaller buffer gets a
// prefix of it.
std::size_t shorten_middle(const char *text, std::size_t name_at, unsigned columns, char *out,
                           std::size_t size);
