// What the fake platform does of its own that the real one also does:
// reaching a directory by its text, looking an entry up by a name the user
// gave, and judging whether an entry could be taken out. One table of cases
// runs on both: this file is built twice, once on the fake's tree in memory
// (ON_FAKE) and once on the real platform, on a real tree in a temporary
// folder, which it only reads. Where the two builds disagree on a case, the
// fake has drifted from the real thing.
#ifdef ON_FAKE
#include "fake_platform.h"
#endif
#include "platform/failures.h"
#include "platform/judge.h"
#include "platform/reach.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The tree every case stands on, below a directory W:
//   W/A/B/  W/E/  W/N/X  W/F
// and the directory text of W ("C:\...\W", no backslash at its end).
std::string base;

#ifdef ON_FAKE

void make_tree()
{
    fake::reset();
    fake::add_drive('C', "");
    fake::add_dir("C:\\W\\A\\B");
    fake::add_dir("C:\\W\\E");
    fake::add_file("C:\\W\\N\\X");
    fake::add_file("C:\\W\\F");
    base = "C:\\W";
}

void remove_tree()
{
}

#else

std::string folder;

void make_tree()
{
    char name[] = "/tmp/agreementXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    std::string w = folder + "/W";
    for (const std::string &dir : {w, w + "/A", w + "/A/B", w + "/E", w + "/N"})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    for (const std::string &file : {w + "/N/X", w + "/F"}) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << file;
        close(fd);
    }
    base = "C:" + w;
    for (char &c : base)
        c = c == '/' ? '\\' : c;
}

void remove_tree()
{
    std::string w = folder + "/W";
    for (const std::string &file : {w + "/N/X", w + "/F"})
        unlink(file.c_str());
    for (const std::string &dir : {w + "/A/B", w + "/A", w + "/E", w + "/N", w, folder})
        rmdir(dir.c_str());
}

#endif

class Agreement : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        make_tree();
    }
    void TearDown() override
    {
        remove_tree();
    }
};

// A directory text below W, reached for a level and for a start: the code,
// and for a start the directory text it really is, below W's.
struct ReachCase {
    const char *below; // appended to W's text
    USHORT code;
    const char *real_below; // the start's real text after W's, where it was reached
};

const ReachCase REACH_CASES[] = {
    {"\\A\\B", NO_ERROR, "\\A\\B\\"},
    {"\\A\\B\\", NO_ERROR, "\\A\\B\\"},
    {"", NO_ERROR, "\\"},
    {"\\A\\.\\B", NO_ERROR, "\\A\\B\\"},
    {"\\A\\..\\E", NO_ERROR, "\\E\\"},
    {"\\A\\B\\..\\..", NO_ERROR, "\\"},
    {"\\MISSING", ERROR_FILE_NOT_FOUND, nullptr},
    {"\\A\\MISSING\\B", ERROR_FILE_NOT_FOUND, nullptr},
    {"\\F", ERROR_PATH_NOT_FOUND, nullptr},
    {"\\F\\X", ERROR_PATH_NOT_FOUND, nullptr},
    {"\\A\\\\B", ERROR_PATH_NOT_FOUND, nullptr},
};

TEST_F(Agreement, ReachingADirectoryText)
{
    for (const ReachCase &c : REACH_CASES) {
        std::string text = base + c.below;
        SCOPED_TRACE(text);
        for (Reach reach : {Reach::level, Reach::start}) {
            Reached reached;
            EXPECT_EQ(reach_directory(text.data(), text.size(), reach, &reached), c.code);
            if (c.code != NO_ERROR)
                continue;
            EXPECT_TRUE(S_ISDIR(reached.st.st_mode));
            if (reach == Reach::start) {
                EXPECT_EQ(reached.real_text, base + c.real_below);
            }
        }
    }
}

// An entry of W looked up by a name the user gave: the errno, and whether
// it is a directory.
struct LookCase {
    const char *name;
    int error;
    bool directory;
};

const LookCase LOOK_CASES[] = {
    {"A", 0, true},
    {"F", 0, false},
    {"", 0, true},
    {"MISSING", ENOENT, false},
};

TEST_F(Agreement, LookingAnEntryUp)
{
    Reached w;
    ASSERT_EQ(reach_directory(base.data(), base.size(), Reach::look, &w), NO_ERROR);
    for (const LookCase &c : LOOK_CASES) {
        SCOPED_TRACE(c.name);
        struct stat st;
        std::string used;
        EXPECT_EQ(look_up_entry(w.dir, c.name, std::strlen(c.name), nullptr, &st, &used), c.error);
        if (c.error == 0) {
            EXPECT_EQ(S_ISDIR(st.st_mode), c.directory);
        }
    }
}

// Whether an entry of W could be taken out, as a dry run judges it: the
// kind is checked before anything else, and a directory that still holds
// entries is judged as one that could go once it is empty.
struct JudgeCase {
    const char *name;
    bool directory;
    int error;
};

const JudgeCase JUDGE_CASES[] = {
    {"F", false, 0}, {"F", true, ENOTDIR},       {"A", false, EISDIR},      {"A", true, 0},
    {"E", true, 0},  {"MISSING", false, ENOENT}, {"MISSING", true, ENOENT},
};

TEST_F(Agreement, JudgingARemoval)
{
    Reached w;
    ASSERT_EQ(reach_directory(base.data(), base.size(), Reach::look, &w), NO_ERROR);
    for (const JudgeCase &c : JUDGE_CASES) {
        SCOPED_TRACE(std::string(c.name) + (c.directory ? " as a directory" : " as a file"));
        EXPECT_EQ(judge_removal(w.dir, c.name, c.directory), c.error);
    }
}

} // namespace
