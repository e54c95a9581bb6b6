#include "text/quote.h"

#include "text/display.h"
#include "text/utf8.h"

#include <cstring>

namespace
{

// Output that keeps the length of the whole result while it writes only
// what fits, terminated.
struct Writer {
    char *out;
    std::size_t size;
    std::size_t length = 0;
    bool whole = true; // every piece so far was written

    void put(const char *piece, std::size_t n)
    {
        if (whole && size > 0 && n <= size - 1 - length) {
            std::memcpy(out + length, piece, n);
            out[length + n] = '\0';
        } else {
            whole = false;
        }
        length += n;
    }
    void put(const char *piece)
    {
        put(piece, std::strlen(piece));
    }
};

// One unit of a text as display_text shows it: true when that is the unit's
// own bytes.
bool shown_as_is(const unsigned char *unit, unsigned bytes)
{
    char piece[4 * 4 + 1];
    std::size_t n = display_text(reinterpret_cast<const char *>(unit), bytes, piece, sizeof piece);
    return n == bytes && std::memcmp(piece, unit, bytes) == 0;
}

// The characters a shell reads as more than themselves anywhere in a word
// ("#" and "~" only at its start, see needs_quotes). An "=" is one only in
// a command's first word, which a name in a message never is.
bool shell_special(unsigned char c)
{
    return c == ' ' || std::strchr("!\"$&'()*;<>?[\\]^`|", c) != nullptr;
}

bool needs_quotes(const unsigned char *text, std::size_t length)
{
    if (length == 0 || text[0] == '#' || text[0] == '~')
        return true;
    for (std::size_t at = 0; at < length;) {
        Utf8Unit unit = utf8_unit(text + at, length - at);
        if ((unit.bytes == 1 && shell_special(text[at])) || !shown_as_is(text + at, unit.bytes))
            return true;
        at += unit.bytes;
    }
    return false;
}

} // namespace

std::size_t shell_quote(const char *text, std::size_t length, char *out, std::size_t size)
{
    if (size > 0)
        out[0] = '\0';
    Writer w{out, size};
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    if (!needs_quotes(bytes, length)) {
        w.put(text, length);
        return w.length;
    }
    if (length == 0) {
        w.put("''");
        return w.length;
    }
    // What stands open: nothing, a quoted part ('...') or an escaped one ($'...').
    enum { none, quoted, escaped } open = none;
    auto close = [&] {
        if (open != none)
            w.put("'");
        open = none;
    };
    for (std::size_t at = 0; at < length;) {
        Utf8Unit unit = utf8_unit(bytes + at, length - at);
        if (!shown_as_is(bytes + at, unit.bytes)) {
            if (open != escaped) {
                close();
                w.put("$'");
                open = escaped;
            }
            static const char hex[] = "0123456789abcdef";
            for (unsigned i = 0; i < unit.bytes; ++i) {
                const char escape[4] = {'\\', 'x', hex[bytes[at + i] >> 4], hex[bytes[at + i] & 0x0F]};
                w.put(escape, sizeof escape);
            }
        } else if (text[at] == '\'') {
            close();
            w.put("\\'");
        } else {
            if (open != quoted) {
                close();
                w.put("'");
                open = quoted;
            }
            w.put(text + at, unit.bytes);
        }
        at += unit.bytes;
    }
    close();
    return w.length;
}

std::size_t shell_quote(const char *text, char *out, std::size_t size)
{
    return shell_quote(text, std::strlen(text), out, size);
}

std::size_t display_host_path(const char *path, std::size_t length, char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    out[0] = '\0';
    Writer w{out, size};
    const auto *bytes = reinterpret_cast<const unsigned char *>(path);
    for (std::size_t at = 0; at < length && w.whole;) {
        Utf8Unit unit = utf8_unit(bytes + at, length - at);
        if (path[at] == '\\') {
            w.put("\\\\", 2);
        } else {
            char piece[4 * 4 + 1];
            w.put(piece, display_text(path + at, unit.bytes, piece, sizeof piece));
        }
        at += unit.bytes;
    }
    // A prefix ends before the first piece that did not fit.
    return w.whole ? w.length : std::strlen(out);
}
