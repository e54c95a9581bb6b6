#include "front/display.h"

#include "front/utf8.h"

#include <cstring>

// The characters that are not shown as themselves: those that a terminal
// takes as a command (C0, DEL, C1; ESC and CSI begin its sequences) and those
// that reorder the text after them on the screen.
static bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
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
        bool shown_as_is = unit.valid && !is_control(unit.code_point);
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
