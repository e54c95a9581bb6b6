#include "platform/names.h"

#include "platform/os2.h"
#include "text/fold.h"
#include "text/utf8.h"

#include <cstring>

// How many bytes of the name, from byte ni on, the pattern byte pc takes
// there: a '?' one whole character (or one byte that is not part of one),
// and only where one begins, since the bytes of a character are not
// characters; any other byte itself. 0 when it does not match there.
static std::size_t step(unsigned char pc, const unsigned char *n, std::size_t n_len, std::size_t ni)
{
    if (pc != '?')
        return ascii_lower(pc) == ascii_lower(n[ni]) ? 1 : 0;
    if (!utf8_unit_starts(n, n_len, ni))
        return 0;
    return utf8_unit(n + ni, n_len - ni).bytes;
}

// Iterative wildcard match: on a mismatch after a '*', the star takes one more
// byte and the match goes on from there. Linear in the common cases and never
// worse than pattern length times name length (times four for a '?').
static bool match_wildcards(const unsigned char *p, std::size_t p_len, const unsigned char *n,
                            std::size_t n_len)
{
    // The usual pattern, "*.bak": stars, then plain bytes that must end the
    // name. The walk below would try every place the tail could start.
    std::size_t lead = 0;
    while (lead < p_len && p[lead] == '*')
        ++lead;
    if (lead > 0 && std::memchr(p + lead, '*', p_len - lead) == nullptr &&
        std::memchr(p + lead, '?', p_len - lead) == nullptr) {
        std::size_t tail = p_len - lead;
        if (tail > n_len)
            return false;
        const unsigned char *end = n + (n_len - tail);
        for (std::size_t i = 0; i < tail; ++i)
            if (ascii_lower(p[lead + i]) != ascii_lower(end[i]))
                return false;
        return true;
    }
    std::size_t pi = 0, ni = 0;
    std::size_t star = p_len, star_ni = 0;
    while (ni < n_len) {
        std::size_t taken = 0;
        if (pi < p_len && p[pi] == '*') {
            star = pi++;
            star_ni = ni;
        } else if (pi < p_len && (taken = step(p[pi], n, n_len, ni)) != 0) {
            ++pi;
            ni += taken;
        } else if (star != p_len) {
            pi = star + 1;
            ni = ++star_ni;
        } else {
            return false;
        }
    }
    while (pi < p_len && p[pi] == '*')
        ++pi;
    return pi == p_len;
}

bool name_matches(const char *pattern, const char *name, std::size_t name_length)
{
    return pattern_matches(pattern, std::strlen(pattern), name, name_length);
}

bool pattern_matches(const char *pattern, std::size_t p_len, const char *name, std::size_t name_length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(pattern);
    const auto *n = reinterpret_cast<const unsigned char *>(name);
    if (match_wildcards(p, p_len, n, name_length))
        return true;
    // "NAME.*" stands for NAME with any extension, none included.
    return p_len >= 2 && p[p_len - 2] == '.' && p[p_len - 1] == '*' &&
           match_wildcards(p, p_len - 2, n, name_length);
}

bool same_name_folded(const char *a, std::size_t a_length, const char *b, std::size_t b_length)
{
    if (a_length != b_length)
        return false;
    for (std::size_t i = 0; i < a_length; ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

static bool holds_stand_in(const char *text, std::size_t length)
{
    const char *at = text;
    const char *end = text + length;
    while ((at = static_cast<const char *>(std::memchr(at, BACKSLASH_STAND_IN[0], end - at))) != nullptr) {
        if (static_cast<std::size_t>(end - at) >= STAND_IN_LENGTH &&
            std::memcmp(at, BACKSLASH_STAND_IN, STAND_IN_LENGTH) == 0)
            return true;
        ++at;
    }
    return false;
}

bool text_carries(const char *name, std::size_t length)
{
    if (holds_stand_in(name, length))
        return false;
    std::size_t carried = length;
    for (std::size_t i = 0; i < length; ++i)
        if (name[i] == '\\')
            carried += STAND_IN_LENGTH - 1;
    return carried <= NAME_MAX_LEN;
}

std::size_t carried_name(const char *name, std::size_t length, char *out)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] != '\\') {
            out[n++] = name[i];
            continue;
        }
        std::memcpy(out + n, BACKSLASH_STAND_IN, STAND_IN_LENGTH);
        n += STAND_IN_LENGTH;
    }
    out[n] = '\0';
    return n;
}

HostName::HostName(const char *text, std::size_t length) : data_(text), size_(length)
{
    if (!holds_stand_in(text, length))
        return;
    copy_.reserve(length);
    for (std::size_t i = 0; i < length;) {
        if (length - i >= STAND_IN_LENGTH &&
            std::memcmp(text + i, BACKSLASH_STAND_IN, STAND_IN_LENGTH) == 0) {
            copy_ += '\\';
            i += STAND_IN_LENGTH;
        } else {
            copy_ += text[i++];
        }
    }
    data_ = copy_.data();
    size_ = copy_.size();
}
