#include "text/display.h"

#include "text/utf8.h"

#include <cstring>

// The characters that are not shown as themselves: every code point of the
// general categories Cc (C0, DEL and C1: what a terminal takes as a command,
// ESC and CSI beginning its sequences), Cf (format characters, the
// bidirectional controls that reorder the text after them among them, and
// the invisible ones that make two names look alike) and Zl and Zp (the line
// and paragraph separators, which break the line). Whole classes, so that no
// member of one is left out by a list of those known to do harm.
//
// Generated once from UnicodeData.txt of Unicode 15.0.0 (the Unicode
// Character Database as Debian's unicode-data package installs it), joining
// the code points that follow each other into ranges:
//   python3 -c 'import sys; r = []
//   for f in (l.split(";") for l in open(sys.argv[1])):
//       c = int(f[0], 16)
//       if f[2] not in ("Cc", "Cf", "Zl", "Zp"): continue
//       if r and r[-1][1] + 1 == c: r[-1][1] = c
//       else: r.append([c, c])
//   print("\n".join("{0x%04X, 0x%04X}," % (a, b) for a, b in r))' UnicodeData.txt
// (No range of the file given by a First and a Last line is of these
// classes.) The table is the program's own, not the C library's: the locale
// plays no part, and a run in the "C" locale shows what any other shows.
// clang-format off
constexpr CodePointRange NOT_SHOWN[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};
// clang-format on
static_assert(ranges_ascending(NOT_SHOWN), "the table must be sorted and not overlap");

static bool is_escaped(char32_t c)
{
    // Most text is printable ASCII, which needs no search.
    if (c >= 0x20 && c < 0x7F)
        return false;
    return in_ranges(c, NOT_SHOWN);
}

// Writes the escape of one byte into escape, which has room for four bytes;
// returns its length.
static std::size_t escape_byte(unsigned char byte, char *escape)
{
    static const char hex[] = "0123456789abcdef";
    escape[0] = '\\';
    switch (byte) {
    case '\n':
        escape[1] = 'n';
        return 2;
    case '\t':
        escape[1] = 't';
        return 2;
    case '\r':
        escape[1] = 'r';
        return 2;
    default:
        escape[1] = 'x';
        escape[2] = hex[byte >> 4];
        escape[3] = hex[byte & 0x0F];
        return 4;
    }
}

std::size_t display_text(const char *text, std::size_t length, char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t room = size - 1;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::size_t used = 0;
    for (std::size_t at = 0; at < length;) {
        Utf8Unit unit = utf8_unit(bytes + at, length - at);
        bool shown_as_is = unit.valid && !is_escaped(unit.code_point);
        char piece[4 * 4];
        std::size_t piece_length = 0;
        if (shown_as_is) {
            std::memcpy(piece, bytes + at, unit.bytes);
            piece_length = unit.bytes;
        } else {
            for (unsigned i = 0; i < unit.bytes; ++i)
                piece_length += escape_byte(bytes[at + i], piece + piece_length);
        }
        if (piece_length > room - used)
            break;
        std::memcpy(out + used, piece, piece_length);
        used += piece_length;
        at += unit.bytes;
    }
    out[used] = '\0';
    return used;
}

std::size_t display_text(const char *text, char *out, std::size_t size)
{
    return display_text(text, std::strlen(text), out, size);
}
