// Turning the path argument into the full search path, against a current
// drive and directories, and a file tree, chosen by each case.
#include "fake_platform.h"
#include "platform/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

struct DriveSetup {
    char letter;
    const char *current_dir; // nullptr: the drive exists but its directory cannot be had
};

struct ResolveCase {
    std::vector<DriveSetup> drives;
    USHORT current_drive;
    std::string argument;
    bool ok;
    std::string path; // when ok
};

// C:\WORK (with SUB and README.TXT), C:\TEMP and D:\OLD exist in every case.
void make_tree(const std::vector<DriveSetup> &drives, USHORT current_drive)
{
    fake::reset();
    fake::set_current_drive(current_drive);
    for (const DriveSetup &drive : drives)
        fake::add_drive(drive.letter, drive.current_dir);
    fake::add_dir("C:\\WORK\\SUB");
    fake::add_file("C:\\WORK\\README.TXT");
    fake::add_dir("C:\\TEMP");
    fake::add_dir("D:\\OLD");
}

void PrintTo(const ResolveCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.argument);
}

class ResolveTarget : public ::testing::TestWithParam<ResolveCase>
{
};

TEST_P(ResolveTarget, Table)
{
    const ResolveCase &c = GetParam();
    make_tree(c.drives, c.current_drive);
    char path[PATH_TEXT_MAX];
    bool ok = resolve_target(c.argument.c_str(), path, sizeof path);
    ASSERT_EQ(ok, c.ok) << c.argument;
    if (ok) {
        EXPECT_EQ(std::string(path), c.path) << c.argument;
    }
}

const std::vector<DriveSetup> C_WORK_D_OLD = {{'C', "WORK"}, {'D', "OLD"}};
const std::vector<DriveSetup> C_ROOT_D_ROOT = {{'C', ""}, {'D', ""}};

INSTANTIATE_TEST_SUITE_P(Forms, ResolveTarget,
                         ::testing::Values(
                             // Relative to the current directory of the current drive.
                             ResolveCase{C_WORK_D_OLD, 3, "*.BAK", true, "C:\\WORK\\*.BAK"},
                             ResolveCase{C_ROOT_D_ROOT, 3, "*.BAK", true, "C:\\*.BAK"},
                             ResolveCase{C_WORK_D_OLD, 3, "SUB", true, "C:\\WORK\\SUB\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "SUB\\", true, "C:\\WORK\\SUB\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "SUB\\*.BAK", true, "C:\\WORK\\SUB\\*.BAK"},
                             ResolveCase{C_WORK_D_OLD, 3, "README.TXT", true, "C:\\WORK\\README.TXT"},
                             ResolveCase{C_WORK_D_OLD, 3, "NOSUCH", true, "C:\\WORK\\NOSUCH"},
                             ResolveCase{C_WORK_D_OLD, 4, "X.TXT", true, "D:\\OLD\\X.TXT"},
                             ResolveCase{C_ROOT_D_ROOT, 3, "WORK", true, "C:\\WORK\\*.*"},
                             // Rooted on the current drive.
                             ResolveCase{C_WORK_D_OLD, 3, "\\TEMP", true, "C:\\TEMP\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "\\TEMP\\*.BAK", true, "C:\\TEMP\\*.BAK"},
                             ResolveCase{C_WORK_D_OLD, 3, "\\", true, "C:\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "\\NOSUCH", true, "C:\\NOSUCH"},
                             ResolveCase{C_WORK_D_OLD, 4, "\\OLD", true, "D:\\OLD\\*.*"},
                             // A drive and a path from its root: copied, a directory completed.
                             ResolveCase{C_WORK_D_OLD, 3, "C:\\WORK\\*.BAK", true, "C:\\WORK\\*.BAK"},
                             ResolveCase{C_WORK_D_OLD, 3, "C:\\WORK\\README.TXT", true,
                                         "C:\\WORK\\README.TXT"},
                             ResolveCase{C_WORK_D_OLD, 3, "C:\\WORK", true, "C:\\WORK\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "C:\\WORK\\", true, "C:\\WORK\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "D:\\", true, "D:\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "C:\\", true, "C:\\*.*"},
                             // D:\ on a drive that does not exist: *.* all the same.
                             ResolveCase{C_WORK_D_OLD, 3, "Q:\\", true, "Q:\\*.*"},
                             // A drive and a path from its current directory.
                             ResolveCase{C_WORK_D_OLD, 3, "D:", true, "D:\\OLD\\*.*"},
                             ResolveCase{C_ROOT_D_ROOT, 3, "D:", true, "D:\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "D:X.TXT", true, "D:\\OLD\\X.TXT"},
                             ResolveCase{C_ROOT_D_ROOT, 3, "D:X.TXT", true, "D:\\X.TXT"},
                             ResolveCase{C_WORK_D_OLD, 3, "C:SUB", true, "C:\\WORK\\SUB\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 4, "C:*.BAK", true, "C:\\WORK\\*.BAK"},
                             ResolveCase{C_ROOT_D_ROOT, 3, "D:OLD", true, "D:\\OLD\\*.*"},
                             // A drive that does not exist, or a first character that names no
                             // drive: nothing to find there, but no refusal either.
                             ResolveCase{C_WORK_D_OLD, 3, "Q:X", true, "Q:\\X"},
                             ResolveCase{C_WORK_D_OLD, 3, "Q:", true, "Q:\\*.*"},
                             ResolveCase{C_WORK_D_OLD, 3, "1:X", true, "1:\\X"},
                             ResolveCase{C_WORK_D_OLD, 3, "\xC3:X", true, "\xC3:\\X"}));

// The current directory of an existing drive cannot be had (it was deleted
// under the shell, say): a form that needs it is refused rather than taken
// from the root; the forms that do not need it go on.
const std::vector<DriveSetup> C_LOST = {{'C', nullptr}, {'D', "OLD"}};
const std::vector<DriveSetup> D_LOST = {{'C', "WORK"}, {'D', nullptr}};

INSTANTIATE_TEST_SUITE_P(LostCurrentDirectory, ResolveTarget,
                         ::testing::Values(ResolveCase{C_LOST, 3, "*.BAK", false, ""},
                                           ResolveCase{C_LOST, 3, "SUB", false, ""},
                                           ResolveCase{C_LOST, 3, "C:X", false, ""},
                                           ResolveCase{C_LOST, 3, "C:", false, ""},
                                           ResolveCase{C_LOST, 4, "C:*.BAK", false, ""},
                                           ResolveCase{D_LOST, 3, "D:X.TXT", false, ""},
                                           ResolveCase{D_LOST, 4, "*.BAK", false, ""},
                                           ResolveCase{C_LOST, 3, "\\TEMP", true, "C:\\TEMP\\*.*"},
                                           ResolveCase{C_LOST, 3, "C:\\WORK\\*.BAK", true, "C:\\WORK\\*.BAK"},
                                           ResolveCase{C_LOST, 3, "C:\\", true, "C:\\*.*"},
                                           ResolveCase{C_LOST, 3, "D:X.TXT", true, "D:\\OLD\\X.TXT"},
                                           ResolveCase{D_LOST, 3, "*.BAK", true, "C:\\WORK\\*.BAK"},
                                           ResolveCase{D_LOST, 3, "D:\\OLD", true, "D:\\OLD\\*.*"}));

// For every buffer size up to the one the result needs: false, and not one
// byte written past the buffer; at that size, the whole result.
struct FitCase {
    const char *current_dir;
    std::string argument;
    std::string path;
};

void PrintTo(const FitCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.argument);
}

class ResolveTargetFit : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(ResolveTargetFit, NeverWritesPastTheBuffer)
{
    const FitCase &c = GetParam();
    const std::size_t needed = c.path.size() + 1;
    for (std::size_t size = 0; size <= needed; ++size) {
        make_tree({{'C', c.current_dir}}, 3);
        const char GUARD = '\x5A';
        std::vector<char> memory(size + 64, GUARD);
        bool ok = resolve_target(c.argument.c_str(), memory.data(), size);
        EXPECT_EQ(ok, size == needed) << c.argument << " into " << size << " bytes";
        if (ok) {
            EXPECT_EQ(std::string(memory.data()), c.path);
        }
        for (std::size_t i = size; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], GUARD)
                << c.argument << " into " << size << " bytes: byte " << i << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveTargetFit,
                         ::testing::Values(FitCase{"WORK", "*.BAK", "C:\\WORK\\*.BAK"},
                                           FitCase{"", "*.BAK", "C:\\*.BAK"},
                                           // The "\" and the "*.*" of a directory must fit too.
                                           FitCase{"WORK", "\\TEMP", "C:\\TEMP\\*.*"},
                                           FitCase{"WORK", "SUB", "C:\\WORK\\SUB\\*.*"},
                                           FitCase{"WORK", "C:\\WORK\\", "C:\\WORK\\*.*"},
                                           FitCase{"WORK", "C:", "C:\\WORK\\*.*"},
                                           FitCase{"WORK", "C:\\WORK\\README.TXT", "C:\\WORK\\README.TXT"}));

// A long current directory and a long argument that fit the host's buffer
// together, and one byte more that does not.
TEST(ResolveTargetLimits, LongCurrentDirectory)
{
    std::string cwd(PATH_TEXT_MAX - 20, 'W');
    std::string argument = "ABCDEFGH.BAK"; // "C:\" + cwd + "\" + argument = PATH_TEXT_MAX - 4
    make_tree({{'C', cwd.c_str()}}, 3);
    char path[PATH_TEXT_MAX];
    ASSERT_TRUE(resolve_target(argument.c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), "C:\\" + cwd + "\\" + argument);

    argument += "XYZ"; // now PATH_TEXT_MAX - 1: still fits
    ASSERT_TRUE(resolve_target(argument.c_str(), path, sizeof path));
    EXPECT_EQ(std::strlen(path), PATH_TEXT_MAX - 1);

    argument += "Z";
    EXPECT_FALSE(resolve_target(argument.c_str(), path, sizeof path));
}

// The front end never hands over an empty argument, but resolving one must
// not read past its terminator (a sanitizer build shows it).
TEST(ResolveTargetLimits, EmptyArgumentReadsNothingPastItsEnd)
{
    make_tree({{'C', "WORK"}}, 3);
    std::unique_ptr<char[]> empty(new char[1]{'\0'});
    char path[PATH_TEXT_MAX];
    resolve_target(empty.get(), path, sizeof path);
    std::unique_ptr<char[]> drive_only(new char[3]{'D', ':', '\0'});
    fake::add_drive('D', "OLD");
    ASSERT_TRUE(resolve_target(drive_only.get(), path, sizeof path));
    EXPECT_EQ(std::string(path), "D:\\OLD\\*.*");
}

} // namespace
