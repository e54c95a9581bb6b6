#include "sweep/columns.h"

#include "text/utf8.h"

#include <cstring>

// The widths are the program's own, not the C library's: the user's locale is
// often "C", in which wcwidth knows nothing past ASCII. The tables follow
// Unicode 13 and 14: the East Asian Width property (Wide and Fullwidth, the
// wide emoji included) and the combining and format characters. A code point
// in neither table takes one column.
//
// The two ways of being wrong are not alike. A wide character counted as one
// column makes the line longer on the screen than counted, and a line as wide
// as the terminal then wraps; a mark counted as one column only leaves the
// line a column short. So the wide table holds every wide character, with the
// unassigned code points of the wide blocks counted wide too, while the
// zero-width table holds the common marks and no more.
//
// The texts measured are the ones shown (display.h), in which a control or a
// format character already stands as its escape, plain ASCII of one column a
// byte: the format characters of the zero-width table count only in a text
// that was not shown first.

namespace
{

// clang-format off

// Zero columns: marks, which a terminal draws on the character before them,
// and the invisible format characters. Only non-spacing marks are here, but
// for Devanagari, whose vowel signs all count zero so that a syllable counts
// as one column. This table is searched first, so that the marks inside wide
// blocks (ideographic tone marks, kana voicing marks) stay zero.
constexpr CodePointRange ZERO_WIDTH[] = {
    {0x0300, 0x036F},                                                       // combining diacritical marks
    {0x0483, 0x0489},                                                       // Cyrillic
    {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, // Hebrew
    {0x05C7, 0x05C7},
    {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670}, // Arabic
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},
    {0x0711, 0x0711}, {0x0730, 0x074A},                                     // Syriac
    {0x07A6, 0x07B0},                                                       // Thaana
    {0x07EB, 0x07F3},                                                       // NKo
    {0x08D3, 0x08E1}, {0x08E3, 0x08FF},                                     // Arabic extended
    {0x0900, 0x0903}, {0x093A, 0x093C}, {0x093E, 0x094F}, {0x0951, 0x0957}, // Devanagari
    {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, // Bengali
    {0x09E2, 0x09E3}, {0x09FE, 0x09FE},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},                   // Thai
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD},                   // Lao
    {0x1160, 0x11FF},                                                       // Hangul medial vowels, finals
    {0x180B, 0x180E},                                                       // Mongolian variation selectors
    {0x1AB0, 0x1AFF},                                                       // diacritical marks extended
    {0x1DC0, 0x1DFF},                                                       // diacritical marks supplement
    {0x200B, 0x200F},                                                       // zero width space, joiners
    {0x2028, 0x202E},                                                       // separators, embeddings
    {0x2060, 0x2064}, {0x2066, 0x206F},                                     // word joiner, isolates
    {0x20D0, 0x20FF},                                                       // marks for symbols
    {0x302A, 0x302D},                                                       // ideographic tone marks
    {0x3099, 0x309A},                                                       // kana voicing marks
    {0xFE00, 0xFE0F},                                                       // variation selectors
    {0xFE20, 0xFE2F},                                                       // half marks
    {0xFEFF, 0xFEFF},                                                       // zero width no-break space
    {0xFFF9, 0xFFFB},                                                       // interlinear annotation
    {0x16FE4, 0x16FE4},                                                     // Khitan filler
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},                                 // tags
    {0xE0100, 0xE01EF},                                                     // variation selectors supplement
};

// Two columns.
constexpr CodePointRange WIDE[] = {
    {0x1100, 0x115F},                                                       // Hangul initial consonants
    {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, // emoji and symbols
    {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653},
    {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB},
    {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
    {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA},
    {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728},
    {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757},
    {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    {0x2E80, 0x303E},                                                       // CJK radicals, punctuation
    {0x3041, 0x33FF},                                                       // kana, bopomofo, compatibility
    {0x3400, 0x4DBF},                                                       // CJK extension A
    {0x4E00, 0x9FFF},                                                       // CJK unified ideographs
    {0xA000, 0xA4CF},                                                       // Yi
    {0xA960, 0xA97F},                                                       // Hangul initials extended
    {0xAC00, 0xD7A3},                                                       // Hangul syllables
    {0xF900, 0xFAFF},                                                       // CJK compatibility ideographs
    {0xFE10, 0xFE19},                                                       // vertical forms
    {0xFE30, 0xFE6F},                                                       // CJK compatibility, small forms
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},                                     // fullwidth forms
    {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1},                                 // ideographic symbols
    {0x17000, 0x18D7F},                                                     // Tangut, Khitan
    {0x1AFF0, 0x1B2FF},                                                     // kana extended, Nushu
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, // emoji
    {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0},
    {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DD, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD},                                                     // CJK extensions B to F
    {0x30000, 0x3FFFD},                                                     // CJK extension G
};

// clang-format on

static_assert(ranges_ascending(ZERO_WIDTH) && ranges_ascending(WIDE),
              "a width table must be sorted and not overlap");

unsigned code_point_columns(char32_t c)
{
    if (c < ZERO_WIDTH[0].first)
        return 1; // ASCII, C1 controls and Latin-1: one column each
    if (in_ranges(c, ZERO_WIDTH))
        return 0;
    return in_ranges(c, WIDE) ? 2 : 1;
}

// A character takes the columns the tables give it; a byte that is no part
// of one takes one, as snprintf's padding counts it.
unsigned unit_columns(const Utf8Unit &unit)
{
    return unit.valid ? code_point_columns(unit.code_point) : 1;
}

} // namespace

// The cut falls before the first unit that does not fit in the columns left,
// so zero-width characters right after the last kept one stay with it (as do
// any at the start), and those after a wide character that was left out go
// with it. When the buffer runs out, the output stops before the first unit
// or space that does not fit: a prefix of the whole result.
std::size_t fit_columns(const char *text, unsigned columns, char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t room = size - 1;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const std::size_t text_length = std::strlen(text);
    std::size_t at = 0, length = 0;
    unsigned left = columns;
    bool whole = true;
    while (at < text_length) {
        Utf8Unit unit = utf8_unit(p + at, text_length - at);
        unsigned unit_width = unit_columns(unit);
        if (unit_width > left)
            break;
        if (unit.bytes > room - length) {
            whole = false;
            break;
        }
        std::memcpy(out + length, p + at, unit.bytes);
        length += unit.bytes;
        at += unit.bytes;
        left -= unit_width;
    }
    if (whole)
        for (; left > 0 && length < room; --left)
            out[length++] = ' ';
    out[length] = '\0';
    return length;
}

std::size_t display_columns(const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const std::size_t length = std::strlen(text);
    std::size_t columns = 0;
    for (std::size_t at = 0; at < length;) {
        Utf8Unit unit = utf8_unit(p + at, length - at);
        columns += unit_columns(unit);
        at += unit.bytes;
    }
    return columns;
}

namespace
{

// A unit of a shown text for shorten_middle: a character, or a whole escape
// as display_host_path writes one ("\\x1b", "\\n", "\\\\"), which a cut
// inside would leave unreadable.
struct ShownUnit {
    unsigned bytes;
    unsigned columns;
};

ShownUnit shown_unit(const unsigned char *p, std::size_t length)
{
    if (p[0] == '\\' && length >= 2) {
        unsigned bytes = p[1] == 'x' && length >= 4 ? 4 : 2;
        return {bytes, bytes};
    }
    Utf8Unit unit = utf8_unit(p, length);
    return {unit.bytes, unit_columns(unit)};
}

unsigned columns_of(const unsigned char *p, std::size_t length)
{
    unsigned columns = 0;
    for (std::size_t at = 0; at < length;) {
        ShownUnit unit = shown_unit(p + at, length - at);
        columns += unit.columns;
        at += unit.bytes;
    }
    return columns;
}

// The bytes of the longest beginning of p, in whole units, that takes at
// most `columns` columns; its columns in *taken.
std::size_t head_bytes(const unsigned char *p, std::size_t length, unsigned columns, unsigned *taken)
{
    std::size_t at = 0;
    *taken = 0;
    while (at < length) {
        ShownUnit unit = shown_unit(p + at, length - at);
        if (*taken + unit.columns > columns)
            break;
        *taken += unit.columns;
        at += unit.bytes;
    }
    return at;
}

// Where the shortest end of p that starts a unit and takes at most
// `columns` columns begins.
std::size_t tail_start(const unsigned char *p, std::size_t length, unsigned columns)
{
    unsigned left = columns_of(p, length);
    std::size_t at = 0;
    while (at < length && left > columns) {
        ShownUnit unit = shown_unit(p + at, length - at);
        left -= unit.columns;
        at += unit.bytes;
    }
    return at;
}

struct Out {
    char *out;
    std::size_t size;
    std::size_t length = 0;
    bool whole = true;
    void put(const void *piece, std::size_t n)
    {
        if (!whole || n > size - 1 - length) {
            whole = false;
            return;
        }
        std::memcpy(out + length, piece, n);
        length += n;
        out[length] = '\0';
    }
};

const char ELLIPSIS[] = "...";
constexpr unsigned ELLIPSIS_COLUMNS = 3;

// p in at most `columns` columns: whole, or its beginning and its end with
// "..." between them (its beginning alone in fewer columns than "...").
void put_shortened(Out *out, const unsigned char *p, std::size_t length, unsigned columns)
{
    unsigned taken = 0;
    if (columns_of(p, length) <= columns) {
        out->put(p, length);
        return;
    }
    if (columns < ELLIPSIS_COLUMNS) {
        out->put(p, head_bytes(p, length, columns, &taken));
        return;
    }
    unsigned room = columns - ELLIPSIS_COLUMNS;
    std::size_t head = head_bytes(p, length, (room + 1) / 2, &taken);
    std::size_t tail = tail_start(p + head, length - head, room - taken) + head;
    out->put(p, head);
    out->put(ELLIPSIS, ELLIPSIS_COLUMNS);
    out->put(p + tail, length - tail);
}

} // namespace

std::size_t shorten_middle(const char *text, std::size_t name_at, unsigned columns, char *out,
                           std::size_t size)
{
    if (size == 0)
        return 0;
    out[0] = '\0';
    Out o{out, size};
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const std::size_t length = std::strlen(text);
    unsigned name_columns = columns_of(p + name_at, length - name_at);
    if (columns_of(p, length) <= columns) {
        o.put(p, length);
    } else if (name_columns + ELLIPSIS_COLUMNS <= columns) {
        put_shortened(&o, p, name_at, columns - name_columns);
        o.put(p + name_at, length - name_at);
    } else {
        put_shortened(&o, p + name_at, length - name_at, columns);
    }
    return o.length;
}
