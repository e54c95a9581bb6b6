// How host names are compared with the texts of the program: name patterns
// and literal names, with ASCII letter case folded.
#pragma once

#include <cstddef>

// Given a name pattern (NUL-terminated) and a host name of name_length bytes:
// true when the name matches. '*' matches any run of bytes (dots included),
// '?' exactly one character of the name: a whole UTF-8 sequence, or one byte
// that is not part of a valid one (front/utf8.h), never a part of a
// character; any other byte matches itself with A-Z folded onto a-z; bytes
// 0x80-0xFF match only themselves. A pattern ending in ".*" also matches a
// name that ends where that dot stands ("*.*" matches every name).
bool name_matches(const char *pattern, const char *name, std::size_t name_length);

// The same, for a pattern of pattern_length bytes, for callers that match many
// names against one pattern.
bool pattern_matches(const char *pattern, std::size_t pattern_length, const char *name,
                     std::size_t name_length);

// True when the two names are equal with A-Z folded onto a-z.
bool same_name_folded(const char *a, std::size_t a_length, const char *b, std::size_t b_length);
