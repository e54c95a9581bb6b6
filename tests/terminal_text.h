// Whether a text is safe to write to a terminal, judged here on its own, byte
// by byte, for the tests that show that no name can drive the terminal, and
// what a terminal shows of a text. The classes of characters come from the
// Unicode Character Database as the system has it (Debian's package
// unicode-data), read here, not from the program's table.
#pragma once

#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// The file of the database that gives each code point's general category.
inline const char UNICODE_CATEGORIES[] = "/usr/share/unicode/extracted/DerivedGeneralCategory.txt";

// The code points of the general categories that must never reach a
// terminal as themselves: Cc (C0, DEL, C1), Cf (format characters) and Zl
// and Zp (the separators), each with its category, as the database lists
// them (in ranges, in no particular order). Read at the first call; throws
// when the file cannot be read.
struct CategoryRange {
    char32_t first;
    char32_t last;
    std::string category;
};
inline const std::vector<CategoryRange> &unshowable_code_points()
{
    static const std::vector<CategoryRange> ranges = [] {
        std::ifstream in(UNICODE_CATEGORIES);
        if (!in)
            throw std::runtime_error(std::string("cannot read ") + UNICODE_CATEGORIES +
                                     " (Debian package unicode-data)");
        std::vector<CategoryRange> found;
        std::string line;
        while (std::getline(in, line)) {
            // "0600..0605    ; Cf # ..." or "00AD          ; Cf # ..."
            std::size_t semicolon = line.find(';');
            if (line.empty() || line[0] == '#' || semicolon == std::string::npos)
                continue;
            std::string category = line.substr(semicolon + 2, 2);
            if (category != "Cc" && category != "Cf" && category != "Zl" && category != "Zp")
                continue;
            std::size_t dots = line.find("..");
            char32_t first = static_cast<char32_t>(std::stoul(line.substr(0, semicolon), nullptr, 16));
            char32_t last = dots < semicolon
                                ? static_cast<char32_t>(std::stoul(line.substr(dots + 2), nullptr, 16))
                                : first;
            found.push_back({first, last, category});
        }
        if (found.empty())
            throw std::runtime_error(std::string("no category Cc, Cf, Zl or Zp in ") + UNICODE_CATEGORIES);
        return found;
    }();
    return ranges;
}

// The category of c among Cc, Cf, Zl and Zp; empty when it is in none.
inline std::string unshowable_category(char32_t c)
{
    for (const CategoryRange &r : unshowable_code_points())
        if (c >= r.first && c <= r.last)
            return r.category;
    return "";
}

// UTF-8 of a code point that is no surrogate, for the tests that build texts
// of chosen characters.
inline std::string utf8(char32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// Given a text and the C0 controls the writer sends of its own ("\r\n" for
// the program's line ends and progress lines): a description of the first
// thing in it that a terminal would act on, or that is no character at all:
// another C0 control (ESC and BEL among them), DEL, a C1 control
// (U+0080-U+009F), a format character (Cf: the bidirectional controls among
// them), a line or paragraph separator, a byte that is not part of valid
// UTF-8. Empty when there is none.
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
        // Printable ASCII is in none of the classes.
        if (std::string category = n > 1 ? unshowable_category(c) : ""; !category.empty())
            return "character of category " + category + at;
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
