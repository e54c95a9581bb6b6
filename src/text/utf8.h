// The one UTF-8 decoder of the program, for the texts it shows (display.h),
// the columns it fits them to (columns.h) and the names its patterns match
// (names.h), and the one lookup of a code point in a table of ranges. Header-
// only, so that the logic and the platform both use it without linking to
// each other.
//
// A text is read as a run of units: each unit is one character of valid UTF-8
// (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF, no
// sequence cut short) or one byte that is not part of a valid one.
#pragma once

#include <cstddef>

struct Utf8Unit {
    unsigned bytes;      // 1 to 4
    bool valid;          // a character; false for a lone byte
    char32_t code_point; // the character, when valid
};

// Given text at a unit's first byte and the bytes available from there (at
// least 1): the unit that starts there. Reads only those bytes; in a
// NUL-terminated text any bound past the terminator will do, as a terminator
// is never part of a longer unit and nothing after it is read.
constexpr Utf8Unit utf8_unit(const unsigned char *text, std::size_t available)
{
    const Utf8Unit lone = {1, false, text[0]};
    unsigned char lead = text[0];
    if (lead < 0x80)
        return {1, true, lead};
    unsigned length;
    char32_t c;
    // The second byte's range is narrower after some leads: that is what
    // keeps out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return lone; // a continuation byte, C0, C1 or F5-FF
    }
    // A continuation byte is read only after the ones before it were
    // continuations, so a terminator ends the reading.
    if (available < 2 || text[1] < low || text[1] > high)
        return lone;
    c = c << 6 | (text[1] & 0x3F);
    for (unsigned i = 2; i < length; ++i) {
        if (available <= i || (text[i] & 0xC0) != 0x80)
            return lone;
        c = c << 6 | (text[i] & 0x3F);
    }
    return {length, true, c};
}

// Given a text of length bytes and an offset at or below length: true when a
// unit starts there, that is, when the offset does not fall inside a
// character that began before it. Looks back at most three bytes.
constexpr bool utf8_unit_starts(const unsigned char *text, std::size_t length, std::size_t at)
{
    // A character's first byte is no continuation byte (0x80-0xBF), and a
    // character is at most four bytes long: only the nearest such byte
    // within three before can have begun one that reaches this far.
    if (at < length && (text[at] & 0xC0) != 0x80)
        return true;
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        std::size_t first = at - back;
        if ((text[first] & 0xC0) == 0x80)
            continue;
        Utf8Unit unit = utf8_unit(text + first, length - first);
        return !unit.valid || unit.bytes <= back;
    }
    return true;
}

// Code points first to last, both included. A table of them is sorted by
// code point, and no two of its ranges overlap.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Given a table: true when it is sorted and no two ranges overlap, so that
// in_ranges may search it (for a static_assert next to the table).
template <std::size_t N> constexpr bool ranges_ascending(const CodePointRange (&table)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].first > table[i].last || (i > 0 && table[i - 1].last >= table[i].first))
            return false;
    return true;
}

// Given a code point and a table that ranges_ascending accepts: true when a
// range of the table holds the code point.
template <std::size_t N> constexpr bool in_ranges(char32_t c, const CodePointRange (&table)[N])
{
    std::size_t low = 0, high = N;
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        if (c < table[mid].first)
            high = mid;
        else if (c > table[mid].last)
            low = mid + 1;
        else
            return true;
    }
    return false;
}
