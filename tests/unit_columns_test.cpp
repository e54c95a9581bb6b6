// Text cut and padded to terminal columns, for the progress lines.
#include "sweep/columns.h"
#include "terminal_text.h"

#include "exact_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{

// fit_columns on a copy of text of exactly its size, into a block of
// exactly size bytes (see written_exactly). Checks that the length returned
// is that of the output.
std::string fit(const std::string &text, unsigned columns, std::size_t size)
{
    std::size_t length = 0;
    // The lambda drops the input length because fit_columns takes none: the text ends at its first
    // NUL. A text with a NUL inside would be read only up to there, so the tests here make none.
    std::string out = written_exactly(
        [&](const char *in, std::size_t, char *to, std::size_t n) { return fit_columns(in, columns, to, n); },
        text, size, true, &length);
    // EXPECT and not ASSERT: the fatal macros return without a value and compile only in functions
    // returning void, and this one returns the output.
    EXPECT_EQ(length, out.size());
    return out;
}

// With room for the whole result: strlen(text) + columns + 1 always holds it.
std::string fit(const std::string &text, unsigned columns)
{
    // The kept bytes are at most the whole text, the padding at most one space a column, and the
    // last byte is the terminator. "ab" in 5 columns gets 2 + 5 + 1 = 8 bytes and needs 6.
    return fit(text, columns, text.size() + columns + 1);
}

// The expected output for text whose bytes are all below 0x80. The precision cuts and the width
// pads, both at the same number: in 4 columns "abcdef" gives "abcd" and "ab" gives "ab" with two
// spaces. snprintf counts bytes here, so this is no reference for longer characters.
std::string ascii_reference(const std::string &text, unsigned columns, std::size_t size)
{
    // One byte more than snprintf is told of, all zero: with size 0 it writes nothing, not even a
    // terminator, and the string built below must still find one.
    std::vector<char> out(size + 1, '\0');
    // A "*" in the format reads an int from the variable arguments, for the width and for the
    // precision alike.
    int n = static_cast<int>(columns);
    std::snprintf(out.data(), size, "%-*.*s", n, n, text.c_str());
    return std::string(out.data());
}

// --- Text without bytes >= 0x80: exactly snprintf's "%-N.Ns" ----------------

TEST(FitColumnsAscii, EqualsSnprintfAroundTheCut)
{
    // Neighbouring characters differ, so a cut or a start one byte off shows in the comparison,
    // which a run of one letter would hide.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789./\\_-";
    for (unsigned columns : {0u, 1u, 2u, 9u, 10u, 60u, 65u, 78u}) {
        // From the empty text to three characters past the cut: padding, an exact fit and a cut
        // are all met for each width.
        for (std::size_t length = 0; length <= columns + 3; ++length) {
            std::string text;
            for (std::size_t i = 0; i < length; ++i)
                text += alphabet[i % alphabet.size()];
            SCOPED_TRACE("columns " + std::to_string(columns) + " length " + std::to_string(length));
            // Room for the reference's whole result, which for these texts is exactly columns
            // bytes and the terminator. fit takes a larger buffer, which changes nothing once both
            // hold everything.
            std::size_t whole = std::max<std::size_t>(length, columns) + 1;
            EXPECT_EQ(fit(text, columns), ascii_reference(text, columns, whole));
            // One byte is one column in this alphabet, so the size in bytes must be the width,
            // whether the text was cut or padded.
            EXPECT_EQ(fit(text, columns).size(), columns);
        }
    }
    std::string long_text(300, 'x');
    EXPECT_EQ(fit(long_text, 65), std::string(65, 'x'));
    EXPECT_EQ(fit("", 65), std::string(65, ' '));
    EXPECT_EQ(fit("", 0), "");
}

// Every byte below 0x80, controls and spaces included, at every buffer size.
TEST(FitColumnsAscii, RandomTextsEqualSnprintf)
{
    // A fixed seed, and the raw numbers reduced by % below: the standard fixes what this generator
    // yields, so a failing round comes back on the next run.
    std::mt19937 random(20240607);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 120, ' ');
        // 1 + (0 to 126) gives 1 to 0x7F: each control and DEL can occur, but never NUL, which
        // would end the text early for both sides.
        for (char &c : text)
            c = static_cast<char>(1 + random() % 0x7F);
        unsigned columns = random() % 90;
        std::size_t whole = std::max<std::size_t>(text.size(), columns) + 1;
        // Even rounds have room for everything; odd ones take any size from 0 to one more than
        // needed. With 5 characters in 10 columns whole is 11, and the size lies between 0 and 12.
        std::size_t size = round % 2 == 0 ? whole : random() % (whole + 2);
        SCOPED_TRACE(::testing::PrintToString(text) + " columns " + std::to_string(columns) + " size " +
                     std::to_string(size));
        // Each character is one byte here, so stopping before a character that does not fit and
        // snprintf's stop at size - 1 bytes come to the same output.
        ASSERT_EQ(fit(text, columns, size), ascii_reference(text, columns, size));
    }
}

// --- Cases around the cut ----------------------------------------------------

struct FitCase {
    // Shown by PrintTo as the case's name in test output; it has no part in the check.
    std::string what;
    std::string text;
    unsigned columns;
    // The output byte for byte, with the spaces that pad it to columns.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FitCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const FitCase &c, std::ostream *os)
{
    *os << c.what;
}

// Holds nothing itself; it gives the test below its parameter, and each group of cases is
// instantiated on it by name.
class FitColumns : public ::testing::TestWithParam<FitCase>
{
};

// One body for all groups of FitCase. It uses the fit with ample room, so a case shows only the
// effect of columns and never that of a short buffer.
TEST_P(FitColumns, Table)
{
    const FitCase &c = GetParam();
    EXPECT_EQ(fit(c.text, c.columns), c.expected) << ::testing::PrintToString(c.text) << " in " << c.columns;
}

// Columns are counted in characters, bytes are copied by whole sequences. "abc", a two-byte letter
// and "z" in 4 columns keep 5 bytes: three for "abc" and two for the letter in the fourth column.
// Counting bytes would stop after the letter's first byte and leave half a character on the
// terminal. Likewise the path of 64 letters and a two-byte one fills 65 columns with 66 bytes.
INSTANTIATE_TEST_SUITE_P(WholeCharacters, FitColumns,
                         ::testing::Values(
                             // A two-byte letter before, on and just after the last column.
                             FitCase{"e acute before the cut", "ab\xC3\xA9", 4, "ab\xC3\xA9 "},
                             FitCase{"e acute in the last column", "abc\xC3\xA9z", 4, "abc\xC3\xA9"},
                             FitCase{"e acute just past the cut", "abcd\xC3\xA9", 4, "abcd"},
                             FitCase{"e acute alone past the cut", "\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
                             // Three bytes: the euro sign; four bytes: a musical symbol, one column.
                             FitCase{"euro in the last column", "abc\xE2\x82\xACz", 4, "abc\xE2\x82\xAC"},
                             FitCase{"euro just past the cut", "abcd\xE2\x82\xAC", 4, "abcd"},
                             FitCase{"euro before the cut", "a\xE2\x82\xAC", 4, "a\xE2\x82\xAC  "},
                             FitCase{"four bytes in the last column", "abc\xF0\x9D\x84\x9Ez", 4,
                                     "abc\xF0\x9D\x84\x9E"},
                             FitCase{"four bytes just past the cut", "abcd\xF0\x9D\x84\x9E", 4, "abcd"},
                             // A C1 control is one character of two bytes: kept whole or left out.
                             FitCase{"C1 control kept as it is", "\xC2\x85z", 3, "\xC2\x85z "},
                             FitCase{"C1 control past the cut", "a\xC2\x9B", 1, "a"},
                             // A 65-column progress path with a letter of two bytes in column 65.
                             FitCase{"path with e acute in column 65", std::string(64, 'p') + "\xC3\xA9.txt",
                                     65, std::string(64, 'p') + "\xC3\xA9"},
                             FitCase{"path with e acute in column 66", std::string(65, 'p') + "\xC3\xA9.txt",
                                     65, std::string(65, 'p')}));

// A character of two columns is taken only where both are free. After "abc" in 4 columns one is
// left, so the wide character goes, the text ends there and a space fills the column. Some
// literals are split in two because a hex escape swallows every hex digit after it: "\xAD"
// followed directly by "c" would be one escape.
INSTANTIATE_TEST_SUITE_P(
    Wide, FitColumns,
    ::testing::Values(FitCase{"CJK ending on the last column", "ab\xE4\xB8\xAD", 4, "ab\xE4\xB8\xAD"},
                      FitCase{"CJK straddling the cut", "abc\xE4\xB8\xADz", 4, "abc "},
                      FitCase{"CJK run cut between characters", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 4,
                              "\xE4\xB8\xAD\xE6\x96\x87"},
                      FitCase{"CJK run straddling the cut", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 5,
                              "\xE4\xB8\xAD\xE6\x96\x87 "},
                      FitCase{"CJK padded", "\xE4\xB8\xAD", 5, "\xE4\xB8\xAD   "},
                      FitCase{"CJK in one column", "\xE4\xB8\xAD", 1, " "},
                      FitCase{"CJK in no column", "\xE4\xB8\xAD", 0, ""},
                      // After a wide character left out, nothing narrow is taken instead.
                      FitCase{"narrow after a straddling wide",
                              "ab\xE4\xB8\xAD"
                              "c",
                              3, "ab "},
                      FitCase{"Hangul syllables", "\xED\x95\x9C\xEA\xB8\x80", 4, "\xED\x95\x9C\xEA\xB8\x80"},
                      FitCase{"fullwidth forms", "\xEF\xBC\xA1\xEF\xBC\xA2", 3, "\xEF\xBC\xA1 "},
                      FitCase{"halfwidth katakana are narrow", "\xEF\xBD\xB1\xEF\xBD\xB2", 2,
                              "\xEF\xBD\xB1\xEF\xBD\xB2"},
                      FitCase{"emoji of four bytes", "ab\xF0\x9F\x98\x80", 4, "ab\xF0\x9F\x98\x80"},
                      FitCase{"emoji straddling the cut", "abc\xF0\x9F\x98\x80", 4, "abc "},
                      FitCase{"path ending in a wide character on column 65",
                              std::string(63, 'p') + "\xE4\xB8\xAD"
                                                     "x",
                              65, std::string(63, 'p') + "\xE4\xB8\xAD"},
                      FitCase{"path with a wide character on columns 65 and 66",
                              std::string(64, 'p') + "\xE4\xB8\xAD", 65, std::string(64, 'p') + " "}));

// A character of no columns fits even when none are left, so taking goes on past the last full
// column until something with a width comes: after "abcde" in 5 columns both marks are kept and
// "f" ends the text. Once a wide character was left out the text has ended, and a mark that
// follows it goes too, or it would land on the character before.
INSTANTIATE_TEST_SUITE_P(
    ZeroWidth, FitColumns,
    ::testing::Values(
        FitCase{"decomposed e acute is one column", "e\xCC\x81", 3, "e\xCC\x81  "},
        FitCase{"marks after the last kept character stay",
                "abcde\xCC\x81\xCC\xA3"
                "f",
                5, "abcde\xCC\x81\xCC\xA3"},
        FitCase{"marks before the cut stay", "abcd\xCC\x81", 5, "abcd\xCC\x81 "},
        FitCase{"marks after a wide character left out go with it", "abc\xE4\xB8\xAD\xCC\x81", 4, "abc "},
        FitCase{"zero width space at the cut", "abcd\xE2\x80\x8Bx", 4, "abcd\xE2\x80\x8B"},
        FitCase{"variation selector stays with its symbol",
                "ab\xE2\x9D\xA4\xEF\xB8\x8F"
                "c",
                3, "ab\xE2\x9D\xA4\xEF\xB8\x8F"},
        FitCase{"kana voicing mark inside the wide block", "\xE3\x81\x8B\xE3\x82\x99z", 2,
                "\xE3\x81\x8B\xE3\x82\x99"},
        FitCase{"Devanagari vowel sign",
                "\xE0\xA4\x95\xE0\xA4\xBF"
                "a",
                2,
                "\xE0\xA4\x95\xE0\xA4\xBF"
                "a"},
        FitCase{"supplementary variation selector", "a\xF3\xA0\x84\x80", 1, "a\xF3\xA0\x84\x80"},
        // Zero-width at the start takes no column either, so it is kept.
        FitCase{"zero width at the start in no column",
                "\xCC\x81"
                "a",
                0, "\xCC\x81"}));

// A byte that belongs to no well-formed sequence stands for itself: one column, kept or cut alone.
// So "a\xC0\xAF" in 2 columns ends between the two bytes, and a surrogate's three bytes take three
// columns. The cases on either side of a limit differ by little: ED 9F BF is one character and ED
// A0 80 is three bytes; F4 8F BF BF is one and F4 90 80 80 is four. After a bad byte, reading
// starts afresh, so a valid character behind it still counts whole.
INSTANTIATE_TEST_SUITE_P(
    NotUtf8, FitColumns,
    ::testing::Values(FitCase{"lone lead byte at the end", "abc\xC3", 4, "abc\xC3"},
                      FitCase{"lone lead byte padded", "abc\xC3", 5, "abc\xC3 "},
                      FitCase{"lone lead byte past the cut", "abcd\xC3", 4, "abcd"},
                      FitCase{"lead byte before a space", "\xC3 x", 3, "\xC3 x"},
                      FitCase{"lead byte before a lead byte", "\xC3\xC3\xA9z", 2, "\xC3\xC3\xA9"},
                      FitCase{"FF and FE", "\xFF\xFE", 3, "\xFF\xFE "},
                      FitCase{"stray continuation bytes",
                              "\x80\xBF"
                              "a",
                              2, "\x80\xBF"},
                      FitCase{"overlong slash counts two",
                              "a\xC0\xAF"
                              "b",
                              3, "a\xC0\xAF"},
                      FitCase{"overlong slash cut between its bytes", "a\xC0\xAF", 2, "a\xC0"},
                      FitCase{"overlong C1 form", "\xC1\xBF", 2, "\xC1\xBF"},
                      FitCase{"overlong of three bytes", "\xE0\x80\xAFz", 3, "\xE0\x80\xAF"},
                      FitCase{"overlong of four bytes", "\xF0\x80\x80\xAFz", 4, "\xF0\x80\x80\xAF"},
                      FitCase{"surrogate counts three", "\xED\xA0\x80z", 3, "\xED\xA0\x80"},
                      FitCase{"surrogate cut between its bytes", "\xED\xA0\x80", 2, "\xED\xA0"},
                      FitCase{"last code point before the surrogates is one character", "\xED\x9F\xBFz", 2,
                              "\xED\x9F\xBFz"},
                      FitCase{"past U+10FFFF counts four", "\xF4\x90\x80\x80z", 4, "\xF4\x90\x80\x80"},
                      FitCase{"U+10FFFF is one character", "\xF4\x8F\xBF\xBFz", 2, "\xF4\x8F\xBF\xBFz"},
                      FitCase{"F5 lead counts four", "\xF5\x80\x80\x80", 5, "\xF5\x80\x80\x80 "},
                      FitCase{"three-byte sequence cut short",
                              "\xE4\xB8"
                              "a",
                              2, "\xE4\xB8"},
                      FitCase{"three-byte sequence cut short at the end", "\xE4\xB8", 3, "\xE4\xB8 "},
                      FitCase{"four-byte sequence cut short", "\xF0\x9F\x98", 4, "\xF0\x9F\x98 "},
                      FitCase{"valid character after invalid bytes", "\xFF\xE4\xB8\xAD", 3,
                              "\xFF\xE4\xB8\xAD"},
                      FitCase{"valid wide character after invalid bytes straddling", "\xFF\xFF\xE4\xB8\xAD",
                              3, "\xFF\xFF "}));

// "Deleted File " takes 13 columns and the first wide character two, which makes 15 of 16; the
// second one needs two, so a space ends the line. A tab counts one column like any control, not
// the way to the next tab stop.
INSTANTIATE_TEST_SUITE_P(Narrow, FitColumns,
                         ::testing::Values(FitCase{"ten columns", "Deleted File x.bak", 10, "Deleted Fi"},
                                           FitCase{"one column", "Deleted File x.bak", 1, "D"},
                                           FitCase{"no column", "Deleted File x.bak", 0, ""},
                                           FitCase{"cut in a wide path",
                                                   "Deleted File \xE4\xB8\xAD\xE6\x96\x87", 16,
                                                   "Deleted File \xE4\xB8\xAD "},
                                           FitCase{"controls count one column each",
                                                   "\x01\t\x1B\x7F"
                                                   "ab",
                                                   5,
                                                   "\x01\t\x1B\x7F"
                                                   "a"}));

// --- Columns of single code points -------------------------------------------

struct WidthCase {
    char32_t code_point;
    // 0 for marks and other characters without a width of their own, 1 for narrow ones, 2 for wide
    // ones.
    std::size_t columns;
};

void PrintTo(const WidthCase &c, std::ostream *os)
{
    // Enough for "U+", the eight hex digits a 32-bit value can have, and the terminator: 11 bytes.
    char name[16];
    // At least four digits, as code points are usually written: U+0041, but U+1F600. The cast
    // gives %X the unsigned int it reads.
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c.code_point));
    *os << name;
}

class CodePointColumns : public ::testing::TestWithParam<WidthCase>
{
};

TEST_P(CodePointColumns, Table)
{
    const WidthCase &c = GetParam();
    // The table holds neither U+0000, which would read as an empty text, nor a surrogate, which
    // has no valid UTF-8 form.
    std::string text = utf8(c.code_point);
    EXPECT_EQ(display_columns(text.c_str()), c.columns);
    // fit_columns counts the same: the character alone in its columns.
    if (c.columns > 0) {
        // The width given is exactly the one expected, so any other count in fit_columns shows:
        // one too low adds a space, one too high drops the character and leaves only spaces.
        EXPECT_EQ(fit(text, static_cast<unsigned>(c.columns)), text);
    }
}

// The edges of the ranges, on both sides.
INSTANTIATE_TEST_SUITE_P(
    Edges, CodePointColumns,
    ::testing::Values(
        WidthCase{0x0041, 1}, WidthCase{0x0080, 1}, WidthCase{0x009F, 1}, WidthCase{0x00A0, 1},
        WidthCase{0x00E9, 1}, WidthCase{0x02FF, 1}, WidthCase{0x0300, 0}, WidthCase{0x036F, 0},
        WidthCase{0x0370, 1}, WidthCase{0x0483, 0}, WidthCase{0x0591, 0}, WidthCase{0x05BD, 0},
        WidthCase{0x05BE, 1}, WidthCase{0x0610, 0}, WidthCase{0x064B, 0}, WidthCase{0x0670, 0},
        WidthCase{0x0900, 0}, WidthCase{0x0903, 0}, WidthCase{0x0915, 1}, WidthCase{0x093D, 1},
        WidthCase{0x093E, 0}, WidthCase{0x094F, 0}, WidthCase{0x09BE, 1}, WidthCase{0x09C1, 0},
        WidthCase{0x10FF, 1}, WidthCase{0x1100, 2}, WidthCase{0x115F, 2}, WidthCase{0x1160, 0},
        WidthCase{0x1AB0, 0}, WidthCase{0x1DC0, 0}, WidthCase{0x1DFF, 0}, WidthCase{0x200A, 1},
        WidthCase{0x200B, 0}, WidthCase{0x200F, 0}, WidthCase{0x2010, 1}, WidthCase{0x2028, 0},
        WidthCase{0x202E, 0}, WidthCase{0x202F, 1}, WidthCase{0x2060, 0}, WidthCase{0x20AC, 1},
        WidthCase{0x20D0, 0}, WidthCase{0x2319, 1}, WidthCase{0x231A, 2}, WidthCase{0x231B, 2},
        WidthCase{0x231C, 1}, WidthCase{0x2329, 2}, WidthCase{0x23F0, 2}, WidthCase{0x23F1, 1},
        WidthCase{0x2614, 2}, WidthCase{0x2648, 2}, WidthCase{0x2653, 2}, WidthCase{0x2654, 1},
        WidthCase{0x26A1, 2}, WidthCase{0x2705, 2}, WidthCase{0x2764, 1}, WidthCase{0x2B50, 2},
        WidthCase{0x2E7F, 1}, WidthCase{0x2E80, 2}, WidthCase{0x3000, 2}, WidthCase{0x302A, 0},
        WidthCase{0x303E, 2}, WidthCase{0x303F, 1}, WidthCase{0x3041, 2}, WidthCase{0x3099, 0},
        WidthCase{0x309B, 2}, WidthCase{0x33FF, 2}, WidthCase{0x3400, 2}, WidthCase{0x4DBF, 2},
        WidthCase{0x4DC0, 1}, WidthCase{0x4E00, 2}, WidthCase{0x9FFF, 2}, WidthCase{0xA000, 2},
        WidthCase{0xA4CF, 2}, WidthCase{0xA4D0, 1}, WidthCase{0xA960, 2}, WidthCase{0xA97F, 2},
        WidthCase{0xABFF, 1}, WidthCase{0xAC00, 2}, WidthCase{0xD7A3, 2}, WidthCase{0xD7A4, 1},
        WidthCase{0xE000, 1}, WidthCase{0xF8FF, 1}, WidthCase{0xF900, 2}, WidthCase{0xFAFF, 2},
        WidthCase{0xFB00, 1}, WidthCase{0xFDFF, 1}, WidthCase{0xFE00, 0}, WidthCase{0xFE0F, 0},
        WidthCase{0xFE10, 2}, WidthCase{0xFE19, 2}, WidthCase{0xFE1A, 1}, WidthCase{0xFE20, 0},
        WidthCase{0xFE2F, 0}, WidthCase{0xFE30, 2}, WidthCase{0xFE6F, 2}, WidthCase{0xFE70, 1},
        WidthCase{0xFEFF, 0}, WidthCase{0xFF01, 2}, WidthCase{0xFF60, 2}, WidthCase{0xFF61, 1},
        WidthCase{0xFFDF, 1}, WidthCase{0xFFE0, 2}, WidthCase{0xFFE6, 2}, WidthCase{0xFFE7, 1},
        WidthCase{0xFFFD, 1}, WidthCase{0x10000, 1}, WidthCase{0x16FE0, 2}, WidthCase{0x17000, 2},
        WidthCase{0x18AFF, 2}, WidthCase{0x1B000, 2}, WidthCase{0x1D11E, 1}, WidthCase{0x1F003, 1},
        WidthCase{0x1F004, 2}, WidthCase{0x1F005, 1}, WidthCase{0x1F1E6, 1}, WidthCase{0x1F2FF, 1},
        WidthCase{0x1F300, 2}, WidthCase{0x1F320, 2}, WidthCase{0x1F321, 1}, WidthCase{0x1F3FB, 2},
        WidthCase{0x1F441, 1}, WidthCase{0x1F600, 2}, WidthCase{0x1F64F, 2}, WidthCase{0x1F650, 1},
        WidthCase{0x1F680, 2}, WidthCase{0x1F6C5, 2}, WidthCase{0x1F6C6, 1}, WidthCase{0x1F90B, 1},
        WidthCase{0x1F90C, 2}, WidthCase{0x1F93B, 1}, WidthCase{0x1F946, 1}, WidthCase{0x1F9FF, 2},
        WidthCase{0x1FA00, 1}, WidthCase{0x1FA70, 2}, WidthCase{0x1FAFF, 2}, WidthCase{0x1FB00, 1},
        WidthCase{0x1FFFF, 1}, WidthCase{0x20000, 2}, WidthCase{0x2A6DF, 2}, WidthCase{0x2FFFD, 2},
        WidthCase{0x2FFFE, 1}, WidthCase{0x30000, 2}, WidthCase{0x3FFFD, 2}, WidthCase{0x3FFFE, 1},
        WidthCase{0xE0001, 0}, WidthCase{0xE0020, 0}, WidthCase{0xE0100, 0}, WidthCase{0xE01EF, 0},
        WidthCase{0xE01F0, 1}, WidthCase{0xF0000, 1}, WidthCase{0x10FFFF, 1}));

// --- Random mixed texts against a model that knows each piece's units --------

struct Unit {
    // Kept or left out as a whole, by the cut at the columns and by the end of the buffer alike.
    // An invalid sequence is therefore several units of one byte, a valid character a single one.
    std::string bytes;
    unsigned columns;
};

// Pieces that keep their meaning next to any other: each invalid sequence
// cut short is closed by '!', so that no neighbour can complete it.
const std::vector<std::vector<Unit>> PIECES = {
    {{"a", 1}},
    {{"Z", 1}},
    {{" ", 1}},
    {{"\x01", 1}},
    {{"\x7F", 1}},
    {{"\\", 1}},
    {{"\xC3\xA9", 1}},
    {{"\xE2\x82\xAC", 1}},
    {{"\xF0\x9D\x84\x9E", 1}},
    {{"\xC2\x85", 1}},
    {{"\xE4\xB8\xAD", 2}},
    {{"\xF0\x9F\x98\x80", 2}},
    {{"\xEF\xBC\xA1", 2}},
    {{"\xEA\xB0\x80", 2}},
    {{"\xF0\xA0\x80\x80", 2}},
    {{"\xCC\x81", 0}},
    {{"\xE2\x80\x8B", 0}},
    {{"\xEF\xB8\x8F", 0}},
    {{"\xF3\xA0\x84\x80", 0}},
    {{"\xFF", 1}},
    {{"\x80", 1}},
    {{"\xC0", 1}, {"\xAF", 1}},
    {{"\xED", 1}, {"\xA0", 1}, {"\x80", 1}},
    {{"\xF5", 1}, {"\x80", 1}, {"\x80", 1}, {"\x80", 1}},
    {{"\xF4", 1}, {"\x90", 1}, {"\x80", 1}, {"\x80", 1}},
    {{"\xC3", 1}, {"!", 1}},
    {{"\xE4", 1}, {"\xB8", 1}, {"!", 1}},
    {{"\xF0", 1}, {"\x9F", 1}, {"\x98", 1}, {"!", 1}},
};

// The units taken while they fit, then the spaces; with a short buffer, the
// units and spaces taken while their bytes fit.
std::string model(const std::vector<Unit> &units, unsigned columns, std::size_t size)
{
    // Text and padding go into one list of units first, so that the limit on bytes below treats
    // both alike and is applied after the choice by columns.
    std::vector<Unit> result;
    unsigned left = columns;
    for (const Unit &u : units) {
        // A unit of no columns passes even with left at 0, which keeps marks after the last
        // character. The loop ends at the first unit too wide instead of skipping it, so nothing
        // narrower behind it is taken in its place. The test comes before the subtraction, so left
        // never wraps below zero.
        if (u.columns > left)
            break;
        result.push_back(u);
        left -= u.columns;
    }
    // Fills what the text left free, including the one column before a wide character that did not
    // fit.
    for (; left > 0; --left)
        result.push_back({" ", 1});
    std::string out;
    for (const Unit &u : result) {
        // The 1 is for the terminator. With "abc" written and a letter of two bytes next, 3 + 2 +
        // 1 = 6 does not fit a size of 5, so "abc" is all. Ending at the first misfit keeps the
        // output a prefix of the whole result: no later space or shorter unit slips in. Size 0
        // gives an empty string at once.
        if (out.size() + u.bytes.size() + 1 > size)
            break;
        out += u.bytes;
    }
    return out;
}

// Texts are put together from units whose widths are known beforehand, so the expected output
// never has to decode UTF-8 and cannot repeat a mistake made in decoding.
TEST(FitColumnsMixed, RandomTextsMatchTheModel)
{
    std::mt19937 random(77031);
    for (int round = 0; round < 5000; ++round) {
        std::vector<Unit> units;
        std::string text;
        std::size_t pieces = random() % 40;
        for (std::size_t i = 0; i < pieces; ++i)
            for (const Unit &u : PIECES[random() % PIECES.size()]) {
                // units and text grow in step: the bytes of all units in order are the text. A
                // piece of several units can be cut between them.
                units.push_back(u);
                text += u.bytes;
            }
        // 0 to 79 columns against up to 39 pieces, so that some texts are padded and others cut.
        unsigned columns = random() % 80;
        std::size_t whole = text.size() + columns + 1;
        SCOPED_TRACE(::testing::PrintToString(text) + " columns " + std::to_string(columns));

        std::string out = fit(text, columns, whole);
        ASSERT_EQ(out, model(units, columns, whole));
        // Holds only with room for everything: then the spaces bring any text to its full width.
        // The short buffer below may lose them, so the width is not asked there.
        ASSERT_EQ(display_columns(out.c_str()), columns);

        // 0 to whole, so the empty buffer and the one just large enough by the bound both occur.
        std::size_t size = random() % (whole + 1);
        SCOPED_TRACE("size " + std::to_string(size));
        ASSERT_EQ(fit(text, columns, size), model(units, columns, size));
    }
}

// --- A buffer too small ------------------------------------------------------

TEST(FitColumnsShortBuffer, StopsBeforeACharacterThatDoesNotFit)
{
    // Room for four bytes: the letter of two bytes does not fit after "abc".
    EXPECT_EQ(fit("abc\xC3\xA9", 4, 5), "abc");
    // One byte more than above and the letter fits: 3 + 2 and the terminator make 6.
    EXPECT_EQ(fit("abc\xC3\xA9", 4, 6), "abc\xC3\xA9");
    // Two characters of three bytes need 7 with the terminator; the second is left out whole,
    // though its columns are free.
    EXPECT_EQ(fit("\xE4\xB8\xAD\xE4\xB8\xAD", 4, 6), "\xE4\xB8\xAD");
    // The four bytes would fill the buffer and leave no place for the terminator. Nothing is
    // written in their stead, not even spaces for the two free columns.
    EXPECT_EQ(fit("\xF0\x9F\x98\x80", 2, 4), "");
    // A mark is a character of its own: it is left out when it does not fit.
    EXPECT_EQ(fit("e\xCC\x81", 1, 3), "e");
    // Cut short, the output is a prefix of the whole result: no padding
    // where text was left out.
    EXPECT_EQ(fit("abc\xC3\xA9xyz", 10, 5), "abc");
    // Only the padding cut short.
    EXPECT_EQ(fit("ab", 5, 4), "ab ");
    // Only the terminator fits.
    EXPECT_EQ(fit("ab", 5, 1), "");
}

// With size 0 there is no place even for a terminator, so the output must not be touched, and a
// null pointer is as good as any other.
TEST(FitColumnsShortBuffer, SizeZeroWritesNothing)
{
    // A single byte of known value: a terminator written in spite of the size would replace it.
    char out = BUFFER_GUARD;
    EXPECT_EQ(fit_columns("abc", 3, &out, 0), 0u);
    EXPECT_EQ(out, BUFFER_GUARD);
    EXPECT_EQ(fit_columns("abc", 3, nullptr, 0), 0u);
}

// --- The progress lines ------------------------------------------------------

// The path fitted to 65 columns after "Deleted File " (or to 60 after
// "Removed Directory "), then the whole line fitted to a narrower terminal.
TEST(ProgressLine, FullLineThenEveryNarrowerWidth)
{
    // The second, third and last path are wider than 65 columns and get cut; the first and the one
    // in wide characters, 56 columns, get padded. The last also brings a combining mark, an emoji,
    // two invalid bytes and a zero width space into one line.
    const std::string paths[] = {
        "/var/log/old/report.bak",
        std::string(70, 'x'),
        "/home/\xC3\xA9l\xC3\xA8ve/" + std::string(50, 'a') + "/caf\xC3\xA9.bak",
        "/srv/\xE4\xB8\xAD\xE6\x96\x87/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x95\xE3\x82\xA1"
        "\xE3\x82\xA4\xE3\x83\xAB\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xA7\xE3\x81\x99/\xE9\x95\xB7\xE3\x81\x84"
        "\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.bak",
        "/data/e\xCC\x81t\xC3\xA9\xF0\x9F\x98\x80\xFF\xC3/\xE2\x80\x8B" + std::string(60, 'y'),
    };
    // The text of a prefix and the columns left for the path make the same sum in both: 13 + 65
    // and 18 + 60 are 78.
    struct Prefix {
        const char *text;
        unsigned columns;
    };
    for (const Prefix &prefix : {Prefix{"Deleted File ", 65}, Prefix{"Removed Directory ", 60}}) {
        for (const std::string &path : paths) {
            SCOPED_TRACE(prefix.text + ::testing::PrintToString(path));
            // Each prefix ends in a space, so joining it to the path cannot complete or break a
            // sequence of bytes at the seam.
            std::string line = prefix.text + fit(path, prefix.columns);
            ASSERT_EQ(display_columns(line.c_str()), 78u);
            for (unsigned width = 0; width <= 78; ++width) {
                SCOPED_TRACE("width " + std::to_string(width));
                // A second fit over a line already fitted: its padding is now plain text, and its
                // cut may fall in the prefix, in the path or in those spaces.
                std::string cut = fit(line, width);
                ASSERT_EQ(display_columns(cut.c_str()), width);
                // What is kept is the line's own start, the rest spaces.
                std::size_t kept = 0;
                // Counts the bytes the cut line shares with the start of the full one. A padding
                // space that happens to meet a space of the line counts as kept, which does no
                // harm, since only what comes after is checked.
                while (kept < cut.size() && kept < line.size() && cut[kept] == line[kept])
                    ++kept;
                // From there on nothing but spaces may follow. If kept reached the end of cut
                // there is nothing to search, and the result is npos as well.
                ASSERT_EQ(cut.find_first_not_of(' ', kept), std::string::npos);
            }
            // The full width gives the line back unchanged.
            ASSERT_EQ(fit(line, 78), line);
        }
    }
}

// --- Paths shortened in their middle -----------------------------------------

// shorten_middle as fit does fit_columns. The name is what follows the last
// "/".
std::string shorten(const std::string &text, unsigned columns, std::size_t size)
{
    std::size_t slash = text.rfind('/');
    // An offset in bytes, 0 where there is no slash and the whole text is the name. "/a/b.bak" has
    // its last slash at 2, so the name starts at 3.
    std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    std::size_t length = 0;
    std::string out =
        written_exactly([&](const char *in, std::size_t, char *to,
                            std::size_t n) { return shorten_middle(in, name_at, columns, to, n); },
                        text, size, true, &length);
    EXPECT_EQ(length, out.size());
    return out;
}

std::string shorten(const std::string &text, unsigned columns)
{
    // Unlike fit, no room for padding: a shortened path is not filled up with spaces. At most it
    // holds the text's own bytes, the three dots and the terminator.
    return shorten(text, columns, text.size() + 4);
}

struct ShortenCase {
    // Becomes part of the test's name through the function at the end of the table, so it must be
    // unique there and made of letters, digits or underscores.
    const char *name;
    std::string path;
    unsigned columns;
    // The exact output, without padding: a path of 12 columns in 40 stays 12 long.
    std::string shown;
};

void PrintTo(const ShortenCase &c, std::ostream *os)
{
    *os << c.name;
}

class ShortenMiddle : public ::testing::TestWithParam<ShortenCase>
{
};

TEST_P(ShortenMiddle, Table)
{
    const ShortenCase &c = GetParam();
    std::string shown = shorten(c.path, c.columns);
    EXPECT_EQ(shown, c.shown);
    // At most and not equal: a wide character or an escape that goes whole can leave columns
    // unused, and no space fills them.
    EXPECT_LE(display_columns(shown.c_str()), c.columns);
}

// What the name and the dots leave is shared by both ends of the directories. In 30 columns
// "index.d.ts" takes 10 and the dots 3; of the other 17 the start gets 9, "/home/rob", and the end
// 8, "dules/x/". What the start cannot use goes to the end: with wide characters in 12 columns, 4
// are left, the start takes only "/", and the end takes 3. A name cut by itself is shared
// likewise: 10 columns less 3 are 7, four in front and three behind.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShortenMiddle,
    ::testing::Values(
        // A path that fits stands whole.
        ShortenCase{"Fits", "/tmp/a/b.bak", 12, "/tmp/a/b.bak"},
        ShortenCase{"FitsWithRoom", "/tmp/a/b.bak", 40, "/tmp/a/b.bak"},
        // Else the directories lose their middle, the name stays whole.
        ShortenCase{"DirectoriesCut", "/home/rob/projects/site/node_modules/x/index.d.ts", 30,
                    "/home/rob...dules/x/index.d.ts"},
        ShortenCase{"OnlyTheNameAndTheMark", "/home/rob/projects/name.bak", 11, "...name.bak"},
        ShortenCase{"OneColumnOfEachSide", "/abcdef/name.bak", 13, "/.../name.bak"},
        // A name that does not fit beside "..." stands alone, cut in its own
        // middle where it does not fit either.
        ShortenCase{"NameAloneWhereTheMarkDoesNotFit", "/home/rob/projects/name.bak", 9, "name.bak"},
        ShortenCase{"NameCut", "/a/" + std::string(20, 'n') + ".bak", 10, "nnnn...bak"},
        ShortenCase{"NameCutNarrow", "/a/abcdef", 4, "a..."},
        ShortenCase{"FewerColumnsThanTheMark", "/a/abcdef", 2, "ab"},
        ShortenCase{"NoColumns", "/a/abcdef", 0, ""},
        // Whole characters: a wide one that would cross the cut goes, and
        // so does an escape as the command line of options shows names.
        ShortenCase{"WideCharacters", "/\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87/x.bak", 12,
                    "/...\xe6\x96\x87/x.bak"},
        ShortenCase{"EscapesStayWhole", "/a\\x1b\\x1b\\x1b\\x1bz/x.bak", 17, "/a...\\x1bz/x.bak"},
        ShortenCase{"DoubledBackslashStaysWhole", "/\\\\\\\\\\\\\\\\/x", 8, "/...\\\\/x"}),
    [](const ::testing::TestParamInfo<ShortenCase> &info) { return info.param.name; });

// Every width from nothing to the whole: never wider than asked, the name
// whole wherever it fits, and what is kept the path's own start and end, or
// the name's.
TEST(ShortenMiddleWidths, NeverWiderAndTheNameKeptWhereItFits)
{
    // Bytes and columns differ in both parts, so a mix-up of the two shows: the name has 16 bytes
    // in 14 columns, and the directories take 25, which makes 39 in all.
    const std::string dir = "/home/\xc3\xa9l\xc3\xa8ve/\xe4\xb8\xad\xe6\x96\x87/deep/er/";
    const std::string name = "report-\xc3\xa9t\xc3\xa9.bak";
    const std::string path = dir + name;
    unsigned name_columns = static_cast<unsigned>(display_columns(name.c_str()));
    unsigned all = static_cast<unsigned>(display_columns(path.c_str()));
    // Goes two columns past the full width. The checks below split the widths into ranges: 39 and
    // up the whole path, 17 to 38 a cut in the directories, 14 to 16 the name alone, 3 to 13 a cut
    // name, and under 3 a name without dots.
    for (unsigned columns = 0; columns <= all + 2; ++columns) {
        SCOPED_TRACE(columns);
        std::string shown = shorten(path, columns);
        ASSERT_LE(display_columns(shown.c_str()), columns);
        if (columns >= all) {
            ASSERT_EQ(shown, path);
            continue;
        }
        // The name fits but "..." beside it would not, so nothing may hint at the directories left
        // out.
        if (columns >= name_columns && columns < name_columns + 3) {
            ASSERT_EQ(shown, name);
            continue;
        }
        // No room for the dots themselves: only the first characters of the name are left, and at
        // width 0 the empty string, which passes as a prefix.
        if (columns < 3) {
            ASSERT_EQ(name.compare(0, shown.size(), shown), 0) << shown;
            continue;
        }
        // Neither the directories nor the name hold three dots in a row, so the first "..." is the
        // mark. Where the kept end starts with ".bak", the search still stops at the first of the
        // dots, and the tail keeps its own.
        std::size_t mark = shown.find("...");
        ASSERT_NE(mark, std::string::npos) << shown;
        std::string head = shown.substr(0, mark), tail = shown.substr(mark + 3);
        // Both choices are const strings, so this binds to path or name itself and makes no copy;
        // the comparison of addresses below relies on that.
        const std::string &kept = columns >= name_columns + 3 ? path : name;
        ASSERT_EQ(kept.compare(0, head.size(), head), 0) << shown;
        ASSERT_EQ(kept.compare(kept.size() - tail.size(), tail.size(), tail), 0) << shown;
        if (&kept == &path) {
            // The tail is already known to be an end of the path, so being at least as long as the
            // name means that it holds the name whole.
            ASSERT_GE(tail.size(), name.size()) << shown;
        }
    }
    // A buffer too small for the result gets a prefix of it.
    std::string whole = shorten(path, 20);
    // Up to whole.size() + 1, the first size with room for the terminator as well. A shorter part
    // may stop before a character that does not fit, so only its being a prefix is checked and not
    // its length.
    for (std::size_t size = 0; size <= whole.size() + 1; ++size) {
        std::string part = shorten(path, 20, size);
        ASSERT_EQ(whole.compare(0, part.size(), part), 0) << size;
    }
}

} // namespace
