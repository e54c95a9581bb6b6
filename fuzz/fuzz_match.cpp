// Fuzzes the name matcher against a plain table-filling reference, and the
// folded comparison of names against a byte-by-byte one.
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

// matches[i][j]: pattern bytes from i on match name bytes from j on.
bool reference_wildcards(const std::string &p, const std::string &n)
{
    std::vector<std::vector<char>> matches(p.size() + 1, std::vector<char>(n.size() + 1, 0));
    matches[p.size()][n.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;) {
        for (std::size_t j = n.size() + 1; j-- > 0;) {
            unsigned char pc = static_cast<unsigned char>(p[i]);
            if (pc == '*') {
                matches[i][j] = matches[i + 1][j] || (j < n.size() && matches[i][j + 1]);
            } else if (j < n.size()) {
                unsigned char nc = static_cast<unsigned char>(n[j]);
                matches[i][j] = (pc == '?' || fold(pc) == fold(nc)) && matches[i + 1][j + 1];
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
