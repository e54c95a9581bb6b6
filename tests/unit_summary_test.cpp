// The grouped numbers and the totals that close a run.
#include "fake_platform.h"
#include "sweep/sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace
{

struct GroupCase {
    std::uint64_t value;
    std::string text;
};

// GoogleTest finds this overload through the namespace of GroupCase, so a failing case is named by
// its number instead of a dump of the struct's bytes.
void PrintTo(const GroupCase &c, std::ostream *os)
{
    *os << c.value;
}

class GroupThousands : public ::testing::TestWithParam<GroupCase>
{
};

TEST_P(GroupThousands, CommasBetweenGroupsOfThree)
{
    const GroupCase &c = GetParam();
    const char GUARD = '\x5A';
    // The longest case, UINT64_MAX, takes 20 digits, 6 commas and the terminator: 27 bytes. The 8
    // bytes past GROUPED_MAX let the loop below see a write beyond that size.
    char text[GROUPED_MAX + 8];
    // The fill must come before the call, because the loop compares every byte after the
    // terminator with GUARD.
    std::memset(text, GUARD, sizeof text);
    group_thousands(c.value, text);
    EXPECT_EQ(std::string(text), c.text);
    // Nothing is written after the terminator, nor past the buffer.
    for (std::size_t i = c.text.size() + 1; i < sizeof text; ++i)
        ASSERT_EQ(text[i], GUARD) << "byte " << i;
}

// Cases sit on both sides of each new comma, as 999 and 1,000. Zeros inside a group must stay:
// 1001 gives 1,001, not 1,1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupThousands,
    ::testing::Values(GroupCase{0, "0"}, GroupCase{7, "7"}, GroupCase{10, "10"}, GroupCase{999, "999"},
                      GroupCase{1000, "1,000"}, GroupCase{1001, "1,001"}, GroupCase{9999, "9,999"},
                      GroupCase{10000, "10,000"}, GroupCase{100000, "100,000"}, GroupCase{999999, "999,999"},
                      GroupCase{1000000, "1,000,000"}, GroupCase{1234567, "1,234,567"},
                      GroupCase{2147483647, "2,147,483,647"},
                      // Past the signed 32-bit range: still the unsigned value.
                      GroupCase{2147483648u, "2,147,483,648"}, GroupCase{4294967295u, "4,294,967,295"},
                      GroupCase{4294967296u, "4,294,967,296"}, GroupCase{1099511627776u, "1,099,511,627,776"},
                      GroupCase{UINT64_MAX, "18,446,744,073,709,551,615"}));

class PrintSummary : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The captured output and both globals outlive a test, and each test compares the whole
        // output.
        fake::reset();
        run_options = {};
        run_tally = {};
    }
};

TEST_F(PrintSummary, FilesAndBytesOnlyWithoutRemoval)
{
    // The third value counts directories; being nonzero, it shows that remove_dirs, not the count,
    // decides whether their line is printed.
    run_tally = {1234, 5678901, 3};
    print_summary();
    EXPECT_EQ(fake::output(), "\n\nTotal number of deleted files 1,234, Total of bytes deleted 5,678,901\n");
}

TEST_F(PrintSummary, DirectoriesLineUnderRemoval)
{
    run_options.remove_dirs = true;
    run_tally = {1234, 5678901, 3000};
    print_summary();
    EXPECT_EQ(fake::output(), "\n\nTotal number of deleted files 1,234, Total of bytes deleted 5,678,901\n"
                              "Total Directories removed 3,000\n");
}

TEST_F(PrintSummary, ZerosWhenNothingMatched)
{
    run_options.remove_dirs = true;
    print_summary();
    EXPECT_EQ(fake::output(), "\n\nTotal number of deleted files 0, Total of bytes deleted 0\n"
                              "Total Directories removed 0\n");
}

TEST_F(PrintSummary, TotalsPastFourGigabytes)
{
    // Cut to 32 bits, the file count would print as 705,032,704.
    run_tally = {5000000000u, UINT64_MAX, 0};
    print_summary();
    EXPECT_EQ(fake::output(), "\n\nTotal number of deleted files 5,000,000,000, Total of bytes deleted "
                              "18,446,744,073,709,551,615\n");
}

} // namespace
