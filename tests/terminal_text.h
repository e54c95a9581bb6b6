// Whether a text is safe to write to a terminal, judged here on its own, byte
// by byte, for the tests that show that no name can drive the terminal; and
// what a terminal shows of a text.
#pragma once

#include <cstddef>
#include <string>

// Given a text and the C0 controls the writer sends of its own ("\r\n" for
// the program's line ends and progress lines): a description of the first
// thing in it that a terminal would act on, or that is no character at all:
// another C0 control (ESC and BEL among them), DEL, a C1 control
// (U+0080-U+009F), a bidirectional control (U+202A-U+202E, U+2066-U+2069), a
// byte that is not part of valid UTF-8. Empty when there is none.
inline std::string first_terminal_control(const std::string &text, const std::string &allowed = "")
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        std::string at = " at byte " + std::to_string(i);
        if (b < 0x20 || b == 0x7F) {
            if (b < 0x20 && allowed.find(static_cast<char>(b)) != std::string::npos) {
                ++i;
                continue;
            }
            return "control byte " + std::to_string(b) + at;
        }
        std::size_t n = b < 0x80 ? 1 : b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > text.size())
            return "no character" + at;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80)
                return "no character" + at;
            c = c << 6 | (t & 0x3F);
        }
        static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return "no character" + at;
        if (c >= 0x80 && c <= 0x9F)
            return "C1 control" + at;
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            return "bidirectional control" + at;
        i += n;
    }
    return "";
}

// What a terminal with output post-processing shows for text: each "\n" as
// "\r\n".
inline std::string crlf(const std::string &text)
{
    std::string shown;
    for (char c : text) {
        if (c == '\n')
            shown += '\r';
        shown += c;
    }
    return shown;
}
