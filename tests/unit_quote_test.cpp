// Names quoted for the shell, as the messages and the question give them,
// and host paths as the command line of options shows them.
#include "text/quote.h"

#include "exact_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// written_exactly (exact_buffer.h) for a text of a length, not terminated.
template <typename Write>
std::string written(Write write, const std::string &text, std::size_t size, std::size_t *whole = nullptr)
{
    return written_exactly(write, text, size, false, whole);
}

std::size_t quote(const char *text, std::size_t length, char *out, std::size_t size)
{
    return shell_quote(text, length, out, size);
}

std::string quote_of(const std::string &text)
{
    std::size_t whole = 0;
    std::string q = written(quote, text, quoted_size(text.size()), &whole);
    EXPECT_EQ(whole, q.size());
    return q;
}

std::string host_shown(const std::string &path, std::size_t size)
{
    std::size_t length = 0;
    std::string shown = written(display_host_path, path, size, &length);
    EXPECT_EQ(length, shown.size());
    return shown;
}

struct QuoteCase {
    const char *name;
    std::string text;
    std::string quoted;
};

void PrintTo(const QuoteCase &c, std::ostream *os)
{
    *os << c.name;
}

class ShellQuote : public ::testing::TestWithParam<QuoteCase>
{
};

TEST_P(ShellQuote, Table)
{
    EXPECT_EQ(quote_of(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShellQuote,
    ::testing::Values(
        // Names of characters no shell treats specially stand as they are.
        QuoteCase{"Plain", "/tmp/x/a.bak", "/tmp/x/a.bak"},
        QuoteCase{"PlainPunctuation", "-x1,v=2%@+:{}_", "-x1,v=2%@+:{}_"},
        QuoteCase{"HashAndTildeInside", "a#b~c", "a#b~c"},
        QuoteCase{"OtherScripts", "\xc3\xa9t\xc3\xa9/\xe4\xb8\xad.txt", "\xc3\xa9t\xc3\xa9/\xe4\xb8\xad.txt"},
        // Any other in single quotes.
        QuoteCase{"Empty", "", "''"}, QuoteCase{"Space", "/tmp/a b.bak", "'/tmp/a b.bak'"},
        QuoteCase{"Star", "*.bak", "'*.bak'"}, QuoteCase{"Backslash", "C:\\WORK", "'C:\\WORK'"},
        QuoteCase{"Dollar", "$HOME", "'$HOME'"}, QuoteCase{"HashFirst", "#x", "'#x'"},
        QuoteCase{"TildeFirst", "~x", "'~x'"}, QuoteCase{"DoubleQuote", "a\"b", "'a\"b'"},
        QuoteCase{"Semicolon", "a;rm", "'a;rm'"},
        QuoteCase{"SpaceInAnotherScript", "\xc3\xa9 b", "'\xc3\xa9 b'"},
        // A quote stands escaped between the quoted parts.
        QuoteCase{"Quote", "rob's", "'rob'\\''s'"}, QuoteCase{"QuoteAlone", "'", "\\'"},
        QuoteCase{"QuotesAtTheEnds", "'a'", "\\''a'\\'"},
        // Controls and bytes of no character as $'\xHH' pieces, one escape a
        // byte, the pieces next to each other joined.
        QuoteCase{"Newline", "a\nb", "'a'$'\\x0a''b'"}, QuoteCase{"Tab", "\t", "$'\\x09'"},
        QuoteCase{"Escape", "\x1b[31m", "$'\\x1b''[31m'"},
        QuoteCase{"Controls", "a\x01\x02", "'a'$'\\x01\\x02'"}, QuoteCase{"Delete", "a\x7f", "'a'$'\\x7f'"},
        QuoteCase{"InvalidBytes", "\xff\xfe.bak", "$'\\xff\\xfe''.bak'"},
        QuoteCase{"C1Control",
                  "\xc2\x9b"
                  "2J",
                  "$'\\xc2\\x9b''2J'"},
        QuoteCase{"BidirectionalControl",
                  "\xe2\x80\xae"
                  "kab",
                  "$'\\xe2\\x80\\xae''kab'"},
        QuoteCase{"QuoteAfterAnEscape", "\x1b'", "$'\\x1b'\\'"},
        QuoteCase{"TerminalTitle", "x\x1b]0;PWNED\a.bak", "'x'$'\\x1b'']0;PWNED'$'\\x07''.bak'"}),
    [](const ::testing::TestParamInfo<QuoteCase> &info) { return info.param.name; });

// A buffer too small gets a prefix, terminated, and the length of the whole;
// quoted_size always holds it.
TEST(ShellQuoteBuffer, ShortBufferGetsAPrefix)
{
    const std::string text = "a b\x1b'c";
    const std::string whole = quote_of(text);
    for (std::size_t size = 0; size <= whole.size() + 1; ++size) {
        SCOPED_TRACE(size);
        std::size_t length = 0;
        std::string part = written(quote, text, size, &length);
        EXPECT_EQ(length, whole.size());
        EXPECT_EQ(whole.compare(0, part.size(), part), 0) << part;
        EXPECT_EQ(part.size() == whole.size(), size > whole.size());
    }
    std::string worst;
    for (int i = 0; i < 50; ++i)
        worst += i % 2 ? "\x01" : "'";
    EXPECT_LT(quote_of(worst).size(), quoted_size(worst.size()));
}

// What a user pastes into a shell gives back the very bytes: random names of
// every byte but NUL, each quoted, read back by bash.
TEST(ShellQuoteRoundTrip, BashReadsBackTheName)
{
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "bash is not installed";
    std::mt19937 random(2026);
    std::vector<std::string> names = {"", "'", "a b", "\xff", "\xe2\x80\xae", "~", "#", "-n", "a\nb"};
    for (int i = 0; i < 300; ++i) {
        std::string name;
        std::size_t length = random() % 12;
        for (std::size_t k = 0; k < length; ++k) {
            // Mostly the bytes that need care.
            static const char care[] = " '\"\\$`!*?[]#~;&|<>(){}\t\n\x1b\x7f";
            unsigned pick = random() % 4;
            name += pick == 0   ? static_cast<char>(1 + random() % 255)
                    : pick == 1 ? care[random() % (sizeof care - 1)]
                                : static_cast<char>('a' + random() % 26);
        }
        names.push_back(name);
    }
    std::string script;
    for (const std::string &name : names)
        script += "printf '%s\\0' " + quote_of(name) + "\n";
    int to_bash[2], from_bash[2];
    ASSERT_EQ(pipe(to_bash), 0);
    ASSERT_EQ(pipe(from_bash), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_bash[0], 0);
        dup2(from_bash[1], 1);
        close(to_bash[1]);
        close(from_bash[0]);
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-s", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_bash[0]);
    close(from_bash[1]);
    // The script is written whole before anything is read: bash reads its
    // input as it runs, and what it prints is far smaller than a pipe holds.
    ASSERT_EQ(write(to_bash[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(to_bash[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(from_bash[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(from_bash[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> back;
    for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
        back.push_back(out.substr(at, end - at));
    ASSERT_EQ(back.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(back[i], names[i]) << "quoted as " << quote_of(names[i]);
}

// A host path on the command line of options: shown as display_text shows
// it, a backslash doubled, so that no name passes for an escape.
TEST(DisplayHostPath, BackslashesAreDoubledAndControlsEscaped)
{
    auto shown = [](const std::string &path) { return host_shown(path, host_shown_size(path.size())); };
    EXPECT_EQ(shown("/tmp/a b/c.bak"), "/tmp/a b/c.bak");
    EXPECT_EQ(shown("/tmp/a\\b.bak"), "/tmp/a\\\\b.bak");
    EXPECT_EQ(shown("/x/a\\x1b"), "/x/a\\\\x1b");
    EXPECT_EQ(shown("/x/a\x1b"), "/x/a\\x1b");
    EXPECT_EQ(shown("/x/\n\t\r\\"), "/x/\\n\\t\\r\\\\");
    EXPECT_EQ(shown("/x/\xff\xc3\xa9\xe2\x80\xae"), "/x/\\xff\xc3\xa9\\xe2\\x80\\xae");
    EXPECT_EQ(shown(""), "");
    // A small buffer gets a prefix that ends before the first piece that
    // does not fit.
    const std::string path = "/a\\\x1b"
                             "b";
    const std::string whole = "/a\\\\\\x1bb";
    EXPECT_EQ(shown(path), whole);
    for (std::size_t size = 0; size <= whole.size() + 1; ++size) {
        SCOPED_TRACE(size);
        std::string part = host_shown(path, size);
        EXPECT_EQ(whole.compare(0, part.size(), part), 0) << part;
        const std::size_t ends[] = {0, 1, 2, 4, 8, 9};
        bool at_a_piece = false;
        for (std::size_t end : ends)
            at_a_piece = at_a_piece || part.size() == end;
        EXPECT_TRUE(at_a_piece) << part;
    }
}

} // namespace
