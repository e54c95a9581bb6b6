// Splitting a search path into its directory text and its name pattern.
#include "platform/host.h"
#include "sweep/sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace
{

struct SplitCase {
    std::string path;
    std::string dir_part;
    std::string name_pattern;
};

void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.path);
}

class SplitSearchPath : public ::testing::TestWithParam<SplitCase>
{
  protected:
    void SetUp() override
    {
        search_context = {};
        // Leftovers of an earlier split must not show through.
        search_context.search_count = 7;
        std::snprintf(search_context.dir_part, sizeof search_context.dir_part, "C:\\OLD\\LEVEL\\");
        std::snprintf(search_context.name_pattern, sizeof search_context.name_pattern, "OLD.PAT");
    }
};

TEST_P(SplitSearchPath, CutsAfterTheLastSeparator)
{
    const SplitCase &c = GetParam();
    split_search_path(c.path.c_str());
    const SearchContext &sc = search_context;
    EXPECT_EQ(sc.dir_part, c.dir_part);
    EXPECT_EQ(sc.name_pattern, c.name_pattern);
    EXPECT_EQ(sc.listing_pattern, c.dir_part + "*.*");
    EXPECT_EQ(sc.search_count, 1);
    // The parts joined give the path back.
    EXPECT_EQ(std::string(sc.dir_part) + sc.name_pattern, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSearchPath,
    ::testing::Values(SplitCase{"C:\\WORK\\*.BAK", "C:\\WORK\\", "*.BAK"},
                      SplitCase{"C:*.BAK", "C:", "*.BAK"}, SplitCase{"*.BAK", "", "*.BAK"},
                      SplitCase{"C:\\*.*", "C:\\", "*.*"}, SplitCase{"C:\\", "C:\\", ""},
                      SplitCase{"C:", "C:", ""}, SplitCase{"\\", "\\", ""}, SplitCase{"", "", ""},
                      // A last part without wildcards is a pattern all the same.
                      SplitCase{"C:\\WORK\\README.TXT", "C:\\WORK\\", "README.TXT"},
                      SplitCase{"C:\\WORK\\SUB", "C:\\WORK\\", "SUB"},
                      SplitCase{"C:\\A\\B\\C\\D\\?", "C:\\A\\B\\C\\D\\", "?"},
                      // The rightmost separator of either kind decides.
                      SplitCase{"C:\\A:B", "C:\\A:", "B"}, SplitCase{"C:X\\Y", "C:X\\", "Y"},
                      // Wildcards before the last separator are only text here.
                      SplitCase{"C:\\*\\?.X", "C:\\*\\", "?.X"},
                      SplitCase{"C:\\A.B\\C.D", "C:\\A.B\\", "C.D"}));

// The longest search path the buffers take.
TEST(SplitSearchPathLimits, LongestPathSplitsWhole)
{
    std::string dir = "C:\\";
    while (dir.size() + 10 < PATH_TEXT_MAX - 8)
        dir += "ABCDEFGHI\\";
    std::string path = dir + std::string(PATH_TEXT_MAX - 1 - dir.size(), 'N');
    ASSERT_EQ(path.size(), PATH_TEXT_MAX - 1);
    split_search_path(path.c_str());
    EXPECT_EQ(search_context.dir_part, dir);
    EXPECT_EQ(std::string(search_context.name_pattern), path.substr(dir.size()));
    EXPECT_EQ(search_context.listing_pattern, dir + "*.*");

    // A directory text that fills the buffer leaves room for its "*.*".
    std::string full_dir = std::string(PATH_TEXT_MAX - 2, 'D') + "\\";
    split_search_path(full_dir.c_str());
    EXPECT_EQ(search_context.dir_part, full_dir);
    EXPECT_EQ(search_context.name_pattern, std::string());
    EXPECT_EQ(search_context.listing_pattern, full_dir + "*.*");
}

} // namespace
