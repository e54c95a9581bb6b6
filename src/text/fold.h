// Letter case as the program folds it: A-Z onto a-z and back, every other
// byte as it is. Never the locale's tolower or toupper, which would fold
// bytes of other characters too, differently from one machine to the next.
#pragma once

// Given a byte (as a char or an int from 0 to 255, or -1): its lower-case
// form where it is one of A-Z, else the same value.
template <typename Byte> constexpr Byte ascii_lower(Byte c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<Byte>(c - 'A' + 'a') : c;
}

// Given a byte: its upper-case form where it is one of a-z, else the same
// value.
template <typename Byte> constexpr Byte ascii_upper(Byte c)
{
    return c >= 'a' && c <= 'z' ? static_cast<Byte>(c - 'a' + 'A') : c;
}
