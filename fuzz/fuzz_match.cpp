// Fuzzes the name matcher against a plain table-filling reference with a
// UTF-8 reckoning of its own, and the folded comparison of names against a
// byte-by-byte one.
//
// Input: one byte giving the pattern's length, the pattern, then the name.
#include "platform/names.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// The length of the character that starts at byte j of n, reckoned from its
// code point: 1 for ASCII and for any byte that does not begin a valid
// UTF-8 sequence (one too short, overlong, a surrogate, past U+10FFFF).
std::size_t character_length(const std::string &n, std::size_t j)
{
    unsigned char b = static_cast<unsigned char>(n[j]);
    std::size_t length = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (length == 1 || j + length > n.size())
        return 1;
    std::uint32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char t = static_cast<unsigned char>(n[j + k]);
        if (t < 0x80 || t > 0xBF)
            return 1;
        c = c << 6 | (t & 0x3F);
    }
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return 1;
    return length;
}

// matches[i][j]: pattern bytes from i on match name bytes from j on. A '?'
// takes the one character that starts at j, and only where one does, as
// the name divides into characters from its first byte.
bool reference_wildcards(const std::string &p, const std::string &n)
{
    std::vector<std::size_t> starts_here(n.size() + 1, 0); // the length of the character at j, or 0
    for (std::size_t j = 0; j < n.size(); j += starts_here[j])
        starts_here[j] = character_length(n, j);
    std::vector<std::vector<char>> matches(p.size() + 1, std::vector<char>(n.size() + 1, 0));
    matches[p.size()][n.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;) {
        for (std::size_t j = n.size() + 1; j-- > 0;) {
            unsigned char pc = static_cast<unsigned char>(p[i]);
            if (pc == '*') {
                matches[i][j] = matches[i + 1][j] || (j < n.size() && matches[i][j + 1]);
            } else if (pc == '?') {
                matches[i][j] = starts_here[j] != 0 && matches[i + 1][j + starts_here[j]];
            } else if (j < n.size()) {
                unsigned char nc = static_cast<unsigned char>(n[j]);
                matches[i][j] = fold(pc) == fold(nc) && matches[i + 1][j + 1];
            }
        }
    }
    return matches[0][0] != 0;
}

bool reference_matches(const std::string &p, const std::string &n)
{
    if (reference_wildcards(p, n))
        return true;
    return p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 &&
           reference_wildcards(p.substr(0, p.size() - 2), n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t pattern_length = std::min<std::size_t>(data[0], size - 1);
    std::string pattern(reinterpret_cast<const char *>(data + 1), pattern_length);
    pattern = pattern.substr(0, pattern.find('\0')); // the matcher is given a C string
    std::string name(reinterpret_cast<const char *>(data + 1 + pattern_length), size - 1 - pattern_length);
    if (name.size() > 300)
        name.resize(300);

    // Exactly sized copies, so that a read past either end is caught.
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    std::vector<char> n(name.begin(), name.end());
    bool got = name_matches(p.data(), n.data(), n.size());
    if (got != reference_matches(pattern, name))
        std::abort();

    bool same = pattern.size() == name.size();
    for (std::size_t i = 0; same && i < name.size(); ++i)
        same = fold(static_cast<unsigned char>(pattern[i])) == fold(static_cast<unsigned char>(name[i]));
    if (same_name_folded(p.data(), pattern.size(), n.data(), n.size()) != same)
        std::abort();
    return 0;
}
