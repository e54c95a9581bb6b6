// Name patterns and folded comparison of names.
#include "platform/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// One row of the tables that feed NameMatches: a pattern, a name, and whether the two should
// match. Both are std::string, so a row can carry bytes that are not valid UTF-8.
struct MatchCase {
    // Handed over through c_str(), so the matcher gets it as zero-terminated text, while the name
    // goes with its length.
    std::string pattern;
    std::string name;
    bool matches;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// MatchCase. PrintToString quotes the text and escapes unprintable bytes, which keeps the raw-byte
// rows readable in a failure.
void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.pattern) << ' ' << ::testing::PrintToString(c.name);
}

// Holds no state. It exists so that several tables can be instantiated under their own prefixes
// and all run through the one test body below.
class NameMatches : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(NameMatches, Table)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(name_matches(c.pattern.c_str(), c.name.data(), c.name.size()), c.matches)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

// Gives a star many places to stop: in "*A*B" any of the 60 letters can be the A after the first
// star, so a failing match has to rule them all out.
const std::string MANY_A(60, 'A');

// A star may take nothing (".BAK" fits "*.BAK") and may run across dots ("X.Y" in "X.Y.BAK"). The
// pattern has to cover the whole name, so "X.BAKX" fails, and the dot is an ordinary byte that
// must be present, so "BAK" fails.
INSTANTIATE_TEST_SUITE_P(
    Star, NameMatches,
    ::testing::Values(MatchCase{"*", "", true}, MatchCase{"*", "A.B.C", true},
                      MatchCase{"*.BAK", "X.BAK", true}, MatchCase{"*.BAK", ".BAK", true},
                      MatchCase{"*.BAK", "X.Y.BAK", true}, MatchCase{"*.BAK", "X.BAKX", false},
                      MatchCase{"*.BAK", "BAK", false}, MatchCase{"*.BAK", "X.BA", false},
                      MatchCase{"A*", "A", true}, MatchCase{"A*", "BA", false}, MatchCase{"A*B", "AB", true},
                      MatchCase{"A*B", "A.X.B", true}, MatchCase{"**", "X", true},
                      MatchCase{"*X*", "X", true}, MatchCase{"*X*", "ABC", false}));

// A '?' needs exactly one character and accepts a dot. Next to a star it sets a minimum length:
// "*?" refuses the empty name, and "?*?" needs two characters, so "A" fails.
INSTANTIATE_TEST_SUITE_P(Question, NameMatches,
                         ::testing::Values(MatchCase{"?", "A", true}, MatchCase{"?", "", false},
                                           MatchCase{"?", "AB", false}, MatchCase{"??", "A", false},
                                           MatchCase{"A?C", "ABC", true}, MatchCase{"A?C", "AC", false},
                                           MatchCase{"A?C", "A.C", true}, MatchCase{"*?", "", false},
                                           MatchCase{"*?", "A", true}, MatchCase{"?*?", "A", false}));

// '?' is one character: a whole UTF-8 sequence, or one byte that is not part
// of a valid one. It never starts inside a character, so the bytes of one
// character are never two.
INSTANTIATE_TEST_SUITE_P(
    QuestionCharacters, NameMatches,
    ::testing::Values(MatchCase{"??.TXT", "\xC3\xA9.txt", false}, MatchCase{"?.TXT", "\xC3\xA9.txt", true},
                      MatchCase{"??.TXT", "\xE4\xB8\xAD\xE6\x96\x87.txt", true},
                      MatchCase{"?.TXT", "\xE4\xB8\xAD\xE6\x96\x87.txt", false},
                      MatchCase{"?", "\xF0\x9F\x98\x80", true}, MatchCase{"??", "\xF0\x9F\x98\x80", false},
                      MatchCase{"A?C",
                                "A\xE2\x82\xAC"
                                "C",
                                true},
                      // A star may end inside a character, a '?' may not start there.
                      MatchCase{"*??", "\xE2\x82\xAC", false}, MatchCase{"*?", "\xE2\x82\xAC", true},
                      MatchCase{"*?", "x\xE2\x82\xAC", true}, MatchCase{"*??", "x\xE2\x82\xAC", true},
                      MatchCase{"\xC3?", "\xC3\xA9", false}, MatchCase{"?\xA9", "\xC3\xA9", false},
                      MatchCase{"*\xA9", "\xC3\xA9", true}, MatchCase{"\xC3*", "\xC3\xA9", true},
                      MatchCase{"\xC3\xA9?", "\xC3\xA9\xC3\xA9", true},
                      // Bytes that are no character are one each: Latin-1, a
                      // sequence cut short, an overlong form, a surrogate,
                      // past U+10FFFF, a lone continuation byte.
                      MatchCase{"?.TXT", "\xE9\xE8.TXT", false}, MatchCase{"??.TXT", "\xE9\xE8.TXT", true},
                      MatchCase{"?", "\xE4\xB8", false}, MatchCase{"??", "\xE4\xB8", true},
                      MatchCase{"??X", "\xE4\xB8X", true}, MatchCase{"?X", "\xE4\xB8X", false},
                      MatchCase{"??", "\xE4\xC3\xA9", true}, MatchCase{"?", "\xC0\xAF", false},
                      MatchCase{"??", "\xC0\xAF", true}, MatchCase{"???", "\xED\xA0\x80", true},
                      MatchCase{"?", "\xED\xA0\x80", false}, MatchCase{"????", "\xF4\x90\x80\x80", true},
                      MatchCase{"?", "\xF4\x8F\xBF\xBF", true}, MatchCase{"?", "\x80", true},
                      MatchCase{"?\xA9", "\x80\xA9", true}, MatchCase{"?", "\xC3\xA9\xA9", false},
                      MatchCase{"??", "\xC3\xA9\xA9", true}, MatchCase{"*?", "\xC3\xA9\xA9", true},
                      MatchCase{"README.?", "README.\xC3\xA9", true}));

// Patterns of stars and plain bytes, every one up to four long over a few
// bytes, against every name up to four long: each matches as the plain
// definition says (a star any run of bytes, a letter itself in either case,
// and "NAME.*" NAME with any extension or none), whichever way the matcher
// takes for it.
bool plainly_matches(const std::string &p, std::size_t pi, const std::string &n, std::size_t ni)
{
    // With the pattern used up, the name must be used up too: "a" against "ab" arrives here with
    // ni 1 and size 2, which is no match.
    if (pi == p.size())
        return ni == n.size();
    // The star either ends here or takes one more byte and stays. For "*B" against "ab", ending at
    // once compares B with a and fails; taking the a and then ending compares B with b and
    // succeeds. Each call advances pi or ni, so the recursion ends.
    if (p[pi] == '*')
        return plainly_matches(p, pi + 1, n, ni) || (ni < n.size() && plainly_matches(p, pi, n, ni + 1));
    // Folds by explicit range instead of tolower, so the locale has no say and bytes from 0x80 up
    // stay as they are, whether char is signed or not.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The length test comes first so that n[ni] is read only inside the name. There is no case for
    // '?', which would count as a plain byte here, so patterns given to this function must not use
    // it as a wildcard.
    return ni < n.size() && lower(p[pi]) == lower(n[ni]) && plainly_matches(p, pi + 1, n, ni + 1);
}

// Builds the texts shortest first, by adding one byte at a time to those already made. For "ab"
// and 2 the result is the empty text, a, b, aa, ab, ba, bb.
std::vector<std::string> every_text(const std::string &bytes, std::size_t longest)
{
    // The empty text is the seed that the others grow from, and it is also a case in its own
    // right.
    std::vector<std::string> all{""};
    // Walks by index and rereads size() because the body appends to the same vector, which may
    // move its elements and would invalidate an iterator. The length check is what ends the loop.
    for (std::size_t at = 0; at < all.size(); ++at)
        if (all[at].size() < longest)
            for (char b : bytes)
                all.push_back(all[at] + b);
    return all;
}

// Compares the matcher with the slow definition on 341 patterns (1+4+16+64+256) and 781 names
// (1+5+25+125+625), about 266,000 pairs. Raising either length by one multiplies that by four or
// five.
TEST(NameMatchesStars, EveryShortPatternAsDefined)
{
    // The pattern bytes have a small a and a capital B, while the names have a, A and b, so
    // folding is exercised from both sides.
    for (const std::string &pattern : every_text("*.aB", 4))
        for (const std::string &name : every_text(".abA\xA9", 4)) {
            // The second half is the rule for a final ".*": "a.*" fails against "A" as it stands,
            // since no dot follows, but with the tail cut off "a" matches. A bare ".*" leaves an
            // empty pattern, which fits just the empty name.
            bool expected = plainly_matches(pattern, 0, name, 0) ||
                            (pattern.size() >= 2 && pattern.ends_with(".*") &&
                             plainly_matches(pattern.substr(0, pattern.size() - 2), 0, name, 0));
            // ASSERT ends the test at the first mismatch, so one broken rule does not print
            // thousands of failures.
            ASSERT_EQ(name_matches(pattern.c_str(), name.data(), name.size()), expected)
                << "pattern " << ::testing::PrintToString(pattern) << " name "
                << ::testing::PrintToString(name);
        }
}

// Rows come in both directions because pattern and name must both be folded. "A" and 0xC1 differ
// only in the top bit, and 0xD2 and 0xF2 only in 0x20, so a fold that masks bits without checking
// the range would fail here.
INSTANTIATE_TEST_SUITE_P(
    LetterCase, NameMatches,
    ::testing::Values(MatchCase{"*.BAK", "x.bak", true}, MatchCase{"*.bak", "X.BAK", true},
                      MatchCase{"README", "ReadMe", true}, MatchCase{"readme", "README", true},
                      // Only A-Z fold: the punctuation 0x20 away from a letter,
                      // and the bytes 0x80-0xFF, match only themselves.
                      MatchCase{"[", "{", false}, MatchCase{"{", "[", false}, MatchCase{"@", "`", false},
                      MatchCase{"^", "~", false}, MatchCase{"_", "\x7F", false},
                      MatchCase{"A", "\xC1", false}, MatchCase{"\xC1", "A", false},
                      MatchCase{"\xC1", "a", false}, MatchCase{"R", "\xD2", false},
                      MatchCase{"\xD2", "\xF2", false}, MatchCase{"\xF2", "\xD2", false},
                      MatchCase{"\xE9", "\xC9", false}, MatchCase{"\xD2", "\xD2", true},
                      MatchCase{"*\xE9*", "CAF\xE9.TXT", true}));

// "README.*" also matches "README" because the name may match what is left without the ".*". That
// remainder must still cover the whole name, so "READMEX" and "XREADME" fail.
INSTANTIATE_TEST_SUITE_P(
    DotStarTail, NameMatches,
    ::testing::Values(MatchCase{"*.*", ".", true}, MatchCase{"*.*", "..", true},
                      MatchCase{"*.*", "README", true}, MatchCase{"*.*", "A.B.C", true},
                      MatchCase{"*.*", ".HIDDEN", true}, MatchCase{"README.*", "README", true},
                      MatchCase{"README.*", "README.TXT", true}, MatchCase{"README.*", "readme", true},
                      MatchCase{"README.*", "README.", true}, MatchCase{"README.*", "READMEX", false},
                      MatchCase{"README.*", "READ", false}, MatchCase{"README.*", "XREADME", false},
                      MatchCase{"A.*", "A.B.C", true}, MatchCase{".*", "", true}, MatchCase{".*", ".X", true},
                      MatchCase{".*", "X", false},
                      // Only a ".*" at the very end stands for "no extension".
                      MatchCase{"A.*X", "A", false}, MatchCase{"A.?", "A", false},
                      MatchCase{"A.B*", "A", false}));

// The first place a star could stop is often wrong. In "*ABC" against "ABABC", stopping at once
// matches AB and then meets A instead of C, so the star has to grow to two bytes and try again.
INSTANTIATE_TEST_SUITE_P(
    Backtracking, NameMatches,
    ::testing::Values(MatchCase{"*A*B", "XAYAZB", true}, MatchCase{"*A*B", "AB", true},
                      MatchCase{"*A*B", "ABA", false}, MatchCase{"*A*B", MANY_A + "C", false},
                      MatchCase{"*A*B", MANY_A + "B", true}, MatchCase{"A*A*A*B", MANY_A + "B", true},
                      MatchCase{"A*A*A*B", MANY_A, false}, MatchCase{"*AB", "AAB", true},
                      MatchCase{"*ABC", "ABABC", true}, MatchCase{"*ABC", "ABABD", false},
                      MatchCase{"*?B", "AB", true}, MatchCase{"*?B", "B", false},
                      MatchCase{"*.*.BAK", "A.B.C.BAK", true}, MatchCase{"*.*.BAK", "A.BAK", false}));

// The name's length is what counts, not a terminator.
TEST(NameMatchesLength, ReadsOnlyTheGivenBytes)
{
    // The X lies beyond the three bytes passed below, so a matcher that reads on to the terminator
    // gives different answers.
    const char name[] = "ABCX";
    EXPECT_TRUE(name_matches("ABC", name, 3));
    EXPECT_FALSE(name_matches("ABCX", name, 3));
    EXPECT_FALSE(name_matches("*X", name, 3));
    EXPECT_TRUE(name_matches("*", name, 0));
    // A length of zero means an empty name even though the pointer leads to an A, so '?' has
    // nothing to take.
    EXPECT_FALSE(name_matches("?", name, 0));
}

struct FoldedCase {
    std::string a;
    std::string b;
    bool same;
};

void PrintTo(const FoldedCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.a) << ' ' << ::testing::PrintToString(c.b);
}

class SameNameFolded : public ::testing::TestWithParam<FoldedCase>
{
};

// Compares in both orders, since the answer must not depend on which name comes first. A row such
// as "SUB" and "SUBX" thereby tests a longer second name and a longer first one.
TEST_P(SameNameFolded, Table)
{
    const FoldedCase &c = GetParam();
    EXPECT_EQ(same_name_folded(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.same);
    EXPECT_EQ(same_name_folded(c.b.data(), c.b.size(), c.a.data(), c.a.size()), c.same);
}

INSTANTIATE_TEST_SUITE_P(Cases, SameNameFolded,
                         ::testing::Values(FoldedCase{"SUB", "sub", true}, FoldedCase{"Ab", "aB", true},
                                           FoldedCase{"", "", true}, FoldedCase{"SUB", "SUBX", false},
                                           FoldedCase{"SUB", "SU", false}, FoldedCase{"[", "{", false},
                                           FoldedCase{"@", "`", false}, FoldedCase{"A", "\xC1", false},
                                           FoldedCase{"\xD2", "\xF2", false},
                                           FoldedCase{"\xE9", "\xE9", true},
                                           // Wildcards are plain bytes here.
                                           FoldedCase{"*", "A", false}, FoldedCase{"?", "?", true},
                                           FoldedCase{"A.B", "a.b", true}));

TEST(SameNameFoldedLength, ReadsOnlyTheGivenBytes)
{
    // With length 3 the X is not part of the name; the next check counts the fourth byte, and X
    // against Y must make the names differ.
    EXPECT_TRUE(same_name_folded("SUBX", 3, "sub", 3));
    EXPECT_FALSE(same_name_folded("SUBX", 4, "subY", 4));
}

} // namespace
