// Names and paths as the run shows them: what a terminal would take as a
// command, and what is no character at all, is written as an escape; every
// printable character keeps its bytes.
#include "exact_buffer.h"
#include "terminal_text.h"
#include "text/display.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{

// display_text on a copy of text of exactly its length, into a block of
// exactly size bytes (see written_exactly). Checks that the length returned
// is that of the output.
std::string shown(const std::string &text, std::size_t size)
{
    std::size_t length = 0;
    std::string out = written_exactly([](const char *in, std::size_t n, char *to,
                                         std::size_t room) { return display_text(in, n, to, room); },
                                      text, size, false, &length);
    EXPECT_EQ(length, out.size());
    return out;
}

std::string shown(const std::string &text)
{
    return shown(text, display_size(text.size()));
}

struct DisplayCase {
    const char *name;
    std::string text;
    std::string shown;
};

void PrintTo(const DisplayCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<DisplayCase> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class Display : public ::testing::TestWithParam<DisplayCase>
{
};

TEST_P(Display, Table)
{
    const DisplayCase &c = GetParam();
    EXPECT_EQ(shown(c.text), c.shown) << ::testing::PrintToString(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Printable, Display,
    ::testing::Values(
        DisplayCase{"plain path", "C:\\WORK\\a b.bak", "C:\\WORK\\a b.bak"}, DisplayCase{"empty", "", ""},
        // A backslash is the path texts' separator: never escaped,
        // so the text of an escape in a name stays as it is.
        DisplayCase{"backslash and escape text", "a\\x1b\\n", "a\\x1b\\n"},
        DisplayCase{"two bytes", "\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        DisplayCase{"three bytes", "\xe4\xb8\xad\xe6\x96\x87.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"},
        DisplayCase{"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        DisplayCase{"no-break space after the C1 block", "\xc2\xa0", "\xc2\xa0"},
        // Next to the format characters and separators, characters that
        // print: spaces, hyphens, letters and signs.
        DisplayCase{"not sign before the soft hyphen", "\xc2\xac", "\xc2\xac"},
        DisplayCase{"registered sign after it", "\xc2\xae", "\xc2\xae"},
        DisplayCase{"Arabic signs' neighbours", "\xd8\x86\xd8\x9b\xd8\x9d", "\xd8\x86\xd8\x9b\xd8\x9d"},
        DisplayCase{"hair space before the zero width space", "\xe2\x80\x8a", "\xe2\x80\x8a"},
        DisplayCase{"hyphen after the marks", "\xe2\x80\x90", "\xe2\x80\x90"},
        DisplayCase{"hyphenation point before the separators", "\xe2\x80\xa7", "\xe2\x80\xa7"},
        DisplayCase{"narrow no-break space after the embeddings", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        DisplayCase{"math space before the word joiner", "\xe2\x81\x9f", "\xe2\x81\x9f"},
        DisplayCase{"superscript zero after the format run", "\xe2\x81\xb0", "\xe2\x81\xb0"},
        DisplayCase{"Arabic ligature before the byte order mark", "\xef\xbb\xbc", "\xef\xbb\xbc"},
        DisplayCase{"replacement character after the annotations", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        DisplayCase{"musical symbol before the beams", "\xf0\x9d\x85\xb2", "\xf0\x9d\x85\xb2"},
        DisplayCase{"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        DisplayCase{"tilde before DEL", "~", "~"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Controls, Display,
    ::testing::Values(
        DisplayCase{"newline tab return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        DisplayCase{"window title", "x\x1b]0;PWNED\a.bak", "x\\x1b]0;PWNED\\x07.bak"},
        DisplayCase{"clear and hide", "\x1b[2J\x1b[H\x1b[8m.bak", "\\x1b[2J\\x1b[H\\x1b[8m.bak"},
        DisplayCase{"false total", "\rTotal number of deleted files 0", "\\rTotal number of deleted files 0"},
        DisplayCase{"NUL inside the length", std::string("a\0b", 3), "a\\x00b"},
        DisplayCase{"every other C0", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        DisplayCase{"DEL", "\x7f", "\\x7f"},
        DisplayCase{"C1 CSI as a character",
                    "a\xc2\x9b"
                    "2J",
                    "a\\xc2\\x9b2J"},
        DisplayCase{"first and last C1", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        DisplayCase{"right-to-left override",
                    "txt.\xe2\x80\xae"
                    "exe",
                    "txt.\\xe2\\x80\\xaeexe"},
        DisplayCase{"first and last embedding", "\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        DisplayCase{"first and last isolate", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        DisplayCase{"next line, a C1 control", "a\xc2\x85z", "a\\xc2\\x85z"}),
    case_name);

// Every format character (Cf), not only the bidirectional controls: the
// marks that reorder the text as the overrides do, the invisible characters
// that make two names look the same, the tags; and the line and paragraph
// separators (Zl, Zp), which break the line.
INSTANTIATE_TEST_SUITE_P(
    FormatAndSeparators, Display,
    ::testing::Values(DisplayCase{"left-to-right mark", "a\xe2\x80\x8ez", "a\\xe2\\x80\\x8ez"},
                      DisplayCase{"right-to-left mark",
                                  "txt.\xe2\x80\x8f"
                                  "exe",
                                  "txt.\\xe2\\x80\\x8f"
                                  "exe"},
                      DisplayCase{"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
                      DisplayCase{"soft hyphen", "re\xc2\xadport", "re\\xc2\\xadport"},
                      DisplayCase{"Arabic number sign", "\xd8\x80", "\\xd8\\x80"},
                      DisplayCase{"zero width space and joiners", "\xe2\x80\x8b\xe2\x80\x8d",
                                  "\\xe2\\x80\\x8b\\xe2\\x80\\x8d"},
                      DisplayCase{"line separator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
                      DisplayCase{"paragraph separator", "a\xe2\x80\xa9z", "a\\xe2\\x80\\xa9z"},
                      DisplayCase{"word joiner and invisible plus", "\xe2\x81\xa0\xe2\x81\xa4",
                                  "\\xe2\\x81\\xa0\\xe2\\x81\\xa4"},
                      DisplayCase{"inhibit swapping and nominal digits", "\xe2\x81\xaa\xe2\x81\xaf",
                                  "\\xe2\\x81\\xaa\\xe2\\x81\\xaf"},
                      DisplayCase{"byte order mark", "\xef\xbb\xbf.bak", "\\xef\\xbb\\xbf.bak"},
                      DisplayCase{"interlinear annotation", "\xef\xbf\xb9\xef\xbf\xbb",
                                  "\\xef\\xbf\\xb9\\xef\\xbf\\xbb"},
                      DisplayCase{"musical beam of four bytes", "\xf0\x9d\x85\xb3", "\\xf0\\x9d\\x85\\xb3"},
                      DisplayCase{"language tag and cancel tag", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf",
                                  "\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xbf"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    NotUtf8, Display,
    ::testing::Values(DisplayCase{"C1 CSI as a byte",
                                  "\x9b"
                                  "2J",
                                  "\\x9b2J"},
                      DisplayCase{"Latin-1 byte", "caf\xe9", "caf\\xe9"},
                      DisplayCase{"lone continuation", "\x80z", "\\x80z"},
                      DisplayCase{"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
                      DisplayCase{"overlong of three", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      DisplayCase{"overlong of four", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
                      DisplayCase{"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
                      DisplayCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      DisplayCase{"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      DisplayCase{"lead past F4", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
                      DisplayCase{"FE and FF", "\xfe\xff", "\\xfe\\xff"},
                      DisplayCase{"cut short at the end", "a\xe4\xb8", "a\\xe4\\xb8"},
                      // The byte that cut the sequence short is a character of
                      // its own again.
                      DisplayCase{"cut short by a letter", "\xe4\xb8x", "\\xe4\\xb8x"},
                      DisplayCase{"cut short by a character", "\xe4\xc3\xa9", "\\xe4\xc3\xa9"},
                      DisplayCase{"cut short by ESC", "\xe2\x80\x1b[m", "\\xe2\\x80\\x1b[m"}),
    case_name);

// Too small a buffer gets a prefix of the result that ends before the first
// character or escape that does not fit.
TEST(DisplayBuffer, ShortBufferGetsWholePieces)
{
    EXPECT_EQ(shown("ab\x1b", 0), "");
    EXPECT_EQ(shown("ab\x1b", 1), "");
    EXPECT_EQ(shown("ab\x1b", 3), "ab");
    EXPECT_EQ(shown("ab\x1b", 6), "ab");
    EXPECT_EQ(shown("ab\x1b", 7), "ab\\x1b");
    EXPECT_EQ(shown("a\xe4\xb8\xad", 4), "a");
    EXPECT_EQ(shown("a\xe4\xb8\xad", 5), "a\xe4\xb8\xad");
    EXPECT_EQ(shown("a\n", 3), "a");
    EXPECT_EQ(shown("a\n", 4), "a\\n");
    // The worst case, every byte an escape of four, fits display_size.
    std::string worst(300, '\x1b');
    EXPECT_EQ(shown(worst).size(), 4 * worst.size());
}

TEST(DisplayBuffer, TerminatedTextStopsAtItsTerminator)
{
    char out[display_size(8)];
    EXPECT_EQ(display_text("a\x1b\0zz", out, sizeof out), 5u);
    EXPECT_STREQ(out, "a\\x1b");
}

// Every code point, against the categories of the Unicode Character
// Database itself: one of Cc, Cf, Zl or Zp is written as the escapes of its
// bytes, any other is shown as it is. (A code point that a later version of
// Unicode puts in one of those classes fails here once the system has that
// version's database: the program's table is then to be made again.)
TEST(DisplayClasses, EveryCodePointOfTheClassesIsEscapedAndNoOther)
{
    std::vector<bool> escaped(0x110000);
    for (const CategoryRange &r : unshowable_code_points())
        for (char32_t c = r.first; c <= r.last; ++c)
            escaped[c] = true;
    char out[display_size(4)];
    int wrong = 0;
    for (char32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string text = utf8(c);
        std::size_t length = display_text(text.data(), text.size(), out, sizeof out);
        std::string expected;
        if (!escaped[c]) {
            expected = text;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            expected = c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else {
            for (unsigned char b : text) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02x", b);
                expected += escape;
            }
        }
        if (std::string(out, length) != expected) {
            ++wrong;
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
            ADD_FAILURE() << name << " (category " << (escaped[c] ? unshowable_category(c) : "other")
                          << ") shown as " << ::testing::PrintToString(std::string(out, length)) << ", by "
                          << UNICODE_CATEGORIES;
        }
    }
}

// Undoes the escapes of a text that held no backslash.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char kind = text[++i];
        if (kind == 'n' || kind == 't' || kind == 'r') {
            out += kind == 'n' ? '\n' : kind == 't' ? '\t' : '\r';
        } else if (kind == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += "<bad escape>";
        }
    }
    return out;
}

// Random texts made of the pieces that matter (controls, lead and
// continuation bytes, whole characters, format characters and separators,
// and their bytes alone): whatever
// they hold, what is shown is safe, and it gives back the text.
TEST(DisplayRandom, ShownTextIsSafeAndGivesBackTheText)
{
    static const char *const pieces[] = {"a",
                                         "\x1b",
                                         "[",
                                         "\x07",
                                         "\n",
                                         "\r",
                                         "\x7f",
                                         "\x80",
                                         "\xbf",
                                         "\xc2",
                                         "\xc3",
                                         "\xe2",
                                         "\xe4",
                                         "\xed",
                                         "\xf0",
                                         "\xf4",
                                         "\xff",
                                         "\x9b",
                                         "\xa0",
                                         "\xaa",
                                         "\xae",
                                         "\x81",
                                         "\xa6",
                                         "\xc3\xa9",
                                         "\xe4\xb8\xad",
                                         "\xe2\x80\xae",
                                         "\xf0\x9f\x98\x80",
                                         "\xc2\x9b",
                                         "\xc2\x85",
                                         "\xc2\xad",
                                         "\xe2\x80\x8e",
                                         "\xe2\x80\xa8",
                                         "\xe2\x80\xa9",
                                         "\xef\xbb\xbf",
                                         "\xd8\x9c",
                                         "\xf3\xa0\x80\x81",
                                         "\x8e",
                                         "\xa8",
                                         "\xad",
                                         "\xbb",
                                         "\xd8",
                                         "\xef",
                                         "\xf3"};
    std::mt19937 rng(20260514);
    for (int run = 0; run < 20000; ++run) {
        std::string text;
        int parts = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < parts; ++i)
            text += pieces[rng() % std::size(pieces)];
        std::string out = shown(text);
        std::string why = first_terminal_control(out);
        ASSERT_EQ(why, "") << "in " << ::testing::PrintToString(out) << " for "
                           << ::testing::PrintToString(text);
        ASSERT_EQ(unescaped(out), text) << ::testing::PrintToString(out);
        // A text that was safe to show already is shown as it is.
        if (first_terminal_control(text).empty()) {
            ASSERT_EQ(out, text);
        }
    }
}

} // namespace
