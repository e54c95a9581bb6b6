// The announcement and the one-key answer editor, fed scripted keys.
#include "fake_platform.h"
#include "sweep/sweep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

const std::string ANNOUNCEMENT = "\nThis function will DELETE all files matching *.BAK in all\n"
                                 "subdirectories below C:\\WORK\\\n"
                                 "\nDo you wish to continue? [Y/N] ";
const std::string ANNOUNCEMENT_R = "\nThis function will DELETE all files matching *.BAK in all\n"
                                   "subdirectories below C:\\WORK\\\n"
                                   "including all empty subdiretories below C:\\WORK\\\n"
                                   "\nDo you wish to continue? [Y/N] ";

constexpr int CONFIRMED = -1; // confirm_run returned

// How confirm_run ended: CONFIRMED, or the status of the end of the run.
int confirm_with(const std::vector<int> &keys)
{
    fake::set_keys(keys);
    try {
        confirm_run();
    } catch (const RunEnded &ended) {
        return ended.status;
    }
    return CONFIRMED;
}

class ConfirmRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake::reset();
        run_options = {};
        run_tally = {};
        search_context = {};
        split_search_path("C:\\WORK\\*.BAK");
    }
};

TEST_F(ConfirmRun, AnnouncementWithoutRemoval)
{
    EXPECT_EQ(confirm_with({'y', '\r'}), CONFIRMED);
    EXPECT_EQ(fake::output(), ANNOUNCEMENT + "Y\n\n");
}

TEST_F(ConfirmRun, AnnouncementUnderRemovalHasTheThirdLine)
{
    run_options.remove_dirs = true;
    run_options.remove_dirs_arg = 2;
    EXPECT_EQ(confirm_with({'y', '\r'}), CONFIRMED);
    EXPECT_EQ(fake::output(), ANNOUNCEMENT_R + "Y\n\n");
}

TEST_F(ConfirmRun, AnnouncementNamesTheDriveRootAndPatternAsSplit)
{
    split_search_path("C:\\README.*");
    EXPECT_EQ(confirm_with({'\r'}), 0);
    EXPECT_EQ(fake::output(), "\nThis function will DELETE all files matching README.* in all\n"
                              "subdirectories below C:\\\n"
                              "\nDo you wish to continue? [Y/N] ");
}

// The announcement is printed before the first key is read.
TEST_F(ConfirmRun, AnnouncesBeforeReading)
{
    EXPECT_THROW(confirm_with({}), KeysExhausted);
    EXPECT_EQ(fake::output(), ANNOUNCEMENT);
}

struct KeyCase {
    const char *what;
    std::vector<int> keys;
    std::string echo; // what follows the prompt
    int outcome;      // CONFIRMED or the status the run ended with
    std::size_t keys_left;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.what;
}

class AnswerEditor : public ConfirmRun, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(AnswerEditor, EchoAndOutcome)
{
    const KeyCase &c = GetParam();
    EXPECT_EQ(confirm_with(c.keys), c.outcome) << c.what;
    EXPECT_EQ(fake::output(), ANNOUNCEMENT + c.echo) << c.what;
    EXPECT_EQ(fake::keys_left(), c.keys_left) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AnswerEditor,
    ::testing::Values(
        KeyCase{"Enter at once", {'\r'}, "", 0, 0}, KeyCase{"y Enter", {'y', '\r'}, "Y\n\n", CONFIRMED, 0},
        KeyCase{"Y Enter", {'Y', '\r'}, "Y\n\n", CONFIRMED, 0}, KeyCase{"n Enter", {'n', '\r'}, "N", 0, 0},
        KeyCase{"N Enter", {'N', '\r'}, "N", 0, 0},
        KeyCase{"keys after Enter are not read", {'y', '\r', 'n', '\r'}, "Y\n\n", CONFIRMED, 2},
        // A second answer key is refused until the first is erased.
        KeyCase{"Y N Enter", {'Y', 'N', '\r'}, "Y\a\n\n", CONFIRMED, 0},
        KeyCase{"N Y Enter", {'N', 'Y', '\r'}, "N\a", 0, 0},
        KeyCase{"Y Y Enter", {'Y', 'y', '\r'}, "Y\a\n\n", CONFIRMED, 0},
        KeyCase{"Y x Enter", {'Y', 'x', '\r'}, "Y\a\n\n", CONFIRMED, 0},
        // Backspace erases the answer, which goes back to no.
        KeyCase{"Y Backspace Enter", {'Y', '\b', '\r'}, "Y\b \b", 0, 0},
        KeyCase{"N Backspace Y Enter", {'N', '\b', 'Y', '\r'}, "N\b \bY\n\n", CONFIRMED, 0},
        KeyCase{"Y Backspace N Enter", {'Y', '\b', 'N', '\r'}, "Y\b \bN", 0, 0},
        KeyCase{"Y Backspace Backspace Enter", {'Y', '\b', '\b', '\r'}, "Y\b \b\a", 0, 0},
        KeyCase{"Y x Backspace Enter", {'Y', 'x', '\b', '\r'}, "Y\a\b \b", 0, 0},
        KeyCase{"Y N Backspace Y Enter", {'Y', 'N', '\b', 'y', '\r'}, "Y\a\b \bY\n\n", CONFIRMED, 0},
        KeyCase{"Backspace with nothing typed", {'\b', '\r'}, "\a", 0, 0},
        KeyCase{"Backspace then y", {'\b', 'y', '\r'}, "\aY\n\n", CONFIRMED, 0},
        // Any other key rings the bell and is not shown.
        KeyCase{"X", {'X', '\r'}, "\a", 0, 0}, KeyCase{"digit", {'7', '\r'}, "\a", 0, 0},
        KeyCase{"space", {' ', '\r'}, "\a", 0, 0}, KeyCase{"Escape", {27, '\r'}, "\a", 0, 0},
        KeyCase{"newline is not Enter here", {'y', '\n', '\r'}, "Y\a\n\n", CONFIRMED, 0},
        KeyCase{"X then y", {'X', 'y', '\r'}, "\aY\n\n", CONFIRMED, 0},
        // Only A-Z fold: y and n with the high bit set are other keys.
        KeyCase{"0xD9", {0xD9, '\r'}, "\a", 0, 0}, KeyCase{"0xF9", {0xF9, '\r'}, "\a", 0, 0},
        KeyCase{"0xEE then y", {0xEE, 'y', '\r'}, "\aY\n\n", CONFIRMED, 0},
        // An extended key: a 0 or 0xE0 lead byte, then its scan code, each
        // judged on its own.
        KeyCase{"0 then y as scan code", {0, 'y', '\r'}, "\aY\n\n", CONFIRMED, 0},
        KeyCase{"0xE0 then Y as scan code", {0xE0, 'Y', '\r'}, "\aY\n\n", CONFIRMED, 0},
        KeyCase{"0xE0 then n as scan code", {0xE0, 'n', '\r'}, "\aN", 0, 0},
        KeyCase{"0xE0 then another scan code", {0xE0, 0x4B, '\r'}, "\a\a", 0, 0},
        KeyCase{"Y then an extended key", {'Y', 0, 0x48, '\r'}, "Y\a\a\n\n", CONFIRMED, 0},
        // A failed read rings the bell like a refused key.
        KeyCase{"failed read then y", {-1, 'y', '\r'}, "\aY\n\n", CONFIRMED, 0},
        KeyCase{"two failed reads then y", {-1, -1, 'y', '\r'}, "\a\aY\n\n", CONFIRMED, 0},
        KeyCase{"Y then a failed read", {'Y', -1, '\r'}, "Y\a\n\n", CONFIRMED, 0},
        KeyCase{
            "failures broken by a key", {-1, -1, 'x', -1, -1, 'y', '\r'}, "\a\a\a\a\aY\n\n", CONFIRMED, 0},
        // Three in a row: no keyboard. The run ends with status 1 at once,
        // before any other key or output.
        KeyCase{"three failed reads", {-1, -1, -1, 'y', '\r'}, "\a\a", 1, 2},
        KeyCase{"Y then three failed reads", {'Y', -1, -1, -1, '\r'}, "Y\a\a", 1, 1},
        KeyCase{"three failed reads after two", {-1, -1, 'y', -1, -1, -1, '\r'}, "\a\aY\a\a", 1, 1}));

} // namespace
