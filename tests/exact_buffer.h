// Text written into a buffer, checked as the sanitizers and the guards see
// it: for the unit tests of the functions that write a text of bounded size.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

// The byte the output is filled with first: what is still there after the
// terminator was never written.
constexpr char BUFFER_GUARD = '\x5A';

// Calls write(in, length, out, size) with the text in a heap block of exactly
// its length (and its terminator, when terminated), and the output in one of
// exactly size bytes, so that the sanitizers catch a read or a write past
// either. Checks that a buffer of no bytes is left alone, and else that the
// output is terminated within it and nothing after the terminator was
// written. Returns the output and, in *returned, what write returned.
template <typename Write>
std::string written_exactly(Write write, const std::string &text, std::size_t size, bool terminated,
                            std::size_t *returned = nullptr)
{
    std::size_t in_size = text.size() + (terminated ? 1 : 0);
    std::unique_ptr<char[]> in(new char[in_size == 0 ? 1 : in_size]);
    std::memcpy(in.get(), text.c_str(), in_size);
    std::unique_ptr<char[]> out(new char[size == 0 ? 1 : size]);
    std::memset(out.get(), BUFFER_GUARD, size == 0 ? 1 : size);
    std::size_t length = write(static_cast<const char *>(in.get()), text.size(), out.get(), size);
    if (returned != nullptr)
        *returned = length;
    if (size == 0) {
        EXPECT_EQ(out[0], BUFFER_GUARD) << "written into a buffer of no bytes";
        return std::string();
    }
    std::size_t n = strnlen(out.get(), size);
    EXPECT_LT(n, size) << "not terminated";
    if (n >= size)
        return std::string();
    for (std::size_t i = n + 1; i < size; ++i)
        EXPECT_EQ(out[i], BUFFER_GUARD) << "byte " << i << " written after the terminator";
    return std::string(out.get(), n);
}
