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
