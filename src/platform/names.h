// How host names are compared with the texts of the program: name patterns
// and literal names, with ASCII letter case folded.
#pragma once

#include <cstddef>
#include <string>

// Given a name pattern (NUL-terminated) and a host name of name_length bytes:
// true when the name matches. '*' matches any run of bytes (dots included),
// '?' exactly one character of the name: a whole UTF-8 sequence, or one byte
// that is not part of a valid one (text/utf8.h), never a part of a
// character; any other byte matches itself with A-Z folded onto a-z; bytes
// 0x80-0xFF match only themselves. A pattern ending in ".*" also matches a
// name that ends where that dot stands ("*.*" matches every name).
bool name_matches(const char *pattern, const char *name, std::size_t name_length);

// The same, for a pattern of pattern_length bytes, for callers that match many
// names against one pattern.
bool pattern_matches(const char *pattern, std::size_t pattern_length, const char *name,
                     std::size_t name_length);

// True when the two names are equal with A-Z folded onto a-z.
bool same_name_folded(const char *a, std::size_t a_length, const char *b, std::size_t b_length);

// --- Names that hold a backslash -------------------------------------------
//
// A path text separates its components with "\", so a host name that holds
// one would name another path once written into a text. Such a name is
// carried with U+F05C, a private-use character, standing in for each "\"
// in every text the layer hands up, and each U+F05C in a text it is given
// stands for a "\" again; what is shown and acted on is the real name. A
// host name that holds U+F05C itself is then the one no text can carry.

// U+F05C in UTF-8.
constexpr char BACKSLASH_STAND_IN[] = "\xef\x81\x9c";
constexpr std::size_t STAND_IN_LENGTH = sizeof BACKSLASH_STAND_IN - 1;

// Given a host name: true when a path text can carry it: it holds no
// U+F05C, and with each "\" written as U+F05C it fits a find record's name.
bool text_carries(const char *name, std::size_t length);

// Given a host name that text_carries: writes it as a path text carries it
// into out, which holds NAME_MAX_LEN + 1 bytes; returns its length.
std::size_t carried_name(const char *name, std::size_t length, char *out);

// A component of a path text as the host name it stands for: the text's own
// bytes when it holds no stand-in (no copy is made), else a copy with each
// U+F05C turned into "\". Valid while the text is.
class HostName
{
  public:
    HostName(const char *text, std::size_t length);
    HostName(const HostName &) = delete;
    HostName &operator=(const HostName &) = delete;
    const char *data() const
    {
        return data_;
    }
    std::size_t size() const
    {
        return size_;
    }
    std::string str() const
    {
        return std::string(data_, size_);
    }

  private:
    const char *data_;
    std::size_t size_;
    std::string copy_;
};
