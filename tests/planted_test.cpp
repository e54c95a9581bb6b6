// A tree that other users can write cannot redirect, widen or disguise a
// sweep. Each tree is planted by an ordinary user (uid 65534) in a sticky
// directory open to all, as /tmp or an upload folder is, and swept by root,
// with and without /q and /r. Each row says what must survive: everything
// outside, and the entries inside that the command line does not name.
#include "support.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const uid_t NOBODY = 65534;

using Names = std::vector<std::string>;

// The tree of a case: pub/ (root's, sticky, open to all) beside outside/,
// which holds what a redirected sweep would find.
class Planted
{
  public:
    Planted()
    {
        for (const char *f : {"outside/x.log", "outside/sub/y.log", "outside/a.o", "outside/b.tmp",
                              "outside/core", "outside/keep.txt"})
            t.file(f, "1");
        t.dir("pub");
        fs::permissions(t.root() / "pub", fs::perms::all | fs::perms::sticky_bit);
        outside_before = below("outside");
    }
    // An entry another user made: a file, a directory ("name/") or a link.
    void theirs(const std::string &relative)
    {
        if (relative.back() == '/')
            t.dir(relative);
        else
            t.file(relative, "1");
        own(relative);
    }
    void link(const std::string &relative, const fs::path &to)
    {
        fs::create_symlink(to, t.root() / relative);
        own(relative);
    }
    std::vector<std::string> below(const std::string &dir) const
    {
        std::vector<std::string> out;
        for (const std::string &e : t.entries())
            if (e.rfind(dir + "/", 0) == 0 && e != dir + "/")
                out.push_back(e);
        return out;
    }
    // The path of pub in the form a user types it at a DOS prompt.
    std::string pub_text() const
    {
        std::string text;
        for (char c : (t.root() / "pub").string())
            text += c == '/' ? '\\' : c;
        return text;
    }

    TempTree t;
    std::vector<std::string> outside_before;

  private:
    void own(const std::string &relative)
    {
        fs::path p = t.root() / relative;
        if (lchown(p.c_str(), NOBODY, NOBODY) != 0)
            throw std::runtime_error("cannot hand " + p.string() + " to nobody");
    }
};

struct PlantedCase {
    const char *name;
    void (*plant)(Planted &);
    // The argument; "<PUB>" stands for pub's path from the root ("\tmp\...\pub").
    std::string argument;
    bool from_pub;     // run in pub (else in the tree's root)
    bool refused;      // the run is refused before anything is asked, status 1
    Names pub_after;   // what pub holds afterwards
    Names pub_after_r; // the same under /r, when it differs
};

std::ostream &operator<<(std::ostream &os, const PlantedCase &c)
{
    return os << c.name;
}

void pattern_links(Planted &p)
{
    p.theirs("pub/old.log");
    p.theirs("pub/keep.txt");
    p.link("pub/*.LOG", p.t.root() / "outside");
    p.link("pub/*.log", p.t.root() / "outside");
}

void literal_link(Planted &p)
{
    p.theirs("pub/keep.txt");
    p.theirs("pub/sub/core");
    p.link("pub/Core", p.t.root() / "outside");
}

void capitals_beside_lower_case(Planted &p)
{
    p.t.file("pub/build/main.o");
    p.t.file("pub/build/keep.txt");
    p.link("pub/BUILD", p.t.root() / "outside");
}

void link_to_root(Planted &p)
{
    p.theirs("pub/keep.tmp");
    p.link("pub/rootlink", "/");
}

void link_to_a_directory(Planted &p)
{
    p.theirs("pub/keep.txt");
    p.link("pub/data", p.t.root() / "outside");
}

void link_on_the_way(Planted &p)
{
    p.theirs("pub/keep.txt");
    p.link("pub/on", p.t.root());
}

class PlantedTree : public ::testing::TestWithParam<PlantedCase>
{
};

TEST_P(PlantedTree, CannotRedirectTheSweep)
{
    const PlantedCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant entries as another user and sweep them as root";
    for (const std::vector<std::string> &switches :
         std::vector<std::vector<std::string>>{{"/q"}, {"/q", "/r"}, {}, {"/r"}}) {
        SCOPED_TRACE(::testing::PrintToString(switches));
        Planted p;
        c.plant(p);
        std::string argument = c.argument;
        if (std::size_t at = argument.find("<PUB>"); at != std::string::npos)
            argument.replace(at, 5, p.pub_text());
        std::vector<std::string> args{argument};
        args.insert(args.end(), switches.begin(), switches.end());
        fs::path cwd = c.from_pub ? p.t.root() / "pub" : p.t.root();
        int status;
        std::string err;
        if (std::find(switches.begin(), switches.end(), "/q") != switches.end() || c.refused) {
            RunResult r = run_sweep(args, cwd);
            status = r.status;
            err = r.err;
            if (c.refused) {
                EXPECT_EQ(r.out, BANNER) << "nothing may be asked: " << r.out;
            }
        } else {
            PtySession session(args, cwd, false);
            ASSERT_TRUE(session.wait_for_key_mode()) << session.out << session.err;
            session.send("y\r");
            status = session.wait();
            err = session.err;
        }
        EXPECT_EQ(status, c.refused ? 1 : 0) << err;
        if (c.refused) {
            EXPECT_NE(err.find("a link that another user owns in a directory others may write"),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(p.below("outside"), p.outside_before) << "the sweep reached outside the tree it was given";
        bool remove_dirs = std::find(switches.begin(), switches.end(), "/r") != switches.end();
        Names pub_after;
        for (const std::string &e : remove_dirs && !c.pub_after_r.empty() ? c.pub_after_r : c.pub_after)
            pub_after.push_back("pub/" + e);
        EXPECT_EQ(p.below("pub"), pub_after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedTree,
    ::testing::Values(
        // A link named like the pattern is a file that matches it, never
        // the start: the pattern stays a pattern.
        PlantedCase{"LinkNamedLikeThePattern", pattern_links, "<PUB>\\*.log", false, false, {"keep.txt"}, {}},
        // A literal name is looked up as typed, upper-cased, then in another
        // case, but never as a link: "core" names files called core, and
        // the link Core is one of them.
        PlantedCase{"LinkInAnotherCaseOfALiteralName",
                    literal_link,
                    "core",
                    true,
                    false,
                    {"keep.txt", "sub/"},
                    {"keep.txt"}},
        // The spelling typed wins over its upper-cased twin, a link.
        PlantedCase{"LinkInCapitalsBesideTheDirectory",
                    capitals_beside_lower_case,
                    "<PUB>\\build\\*.o",
                    false,
                    false,
                    {"BUILD", "build/", "build/keep.txt"},
                    {}},
        // Links another user planted are not followed to find the start.
        PlantedCase{"LinkToTheRoot",
                    link_to_root,
                    "<PUB>\\rootlink\\*.tmp",
                    false,
                    true,
                    {"keep.tmp", "rootlink"},
                    {}},
        PlantedCase{
            "LinkToADirectory", link_to_a_directory, "<PUB>\\data", false, true, {"data", "keep.txt"}, {}},
        PlantedCase{"LinkOnTheWay", link_on_the_way, "on\\outside\\*.*", true, true, {"keep.txt", "on"}, {}}),
    [](const ::testing::TestParamInfo<PlantedCase> &info) { return info.param.name; });

// The same links, made by the user who sweeps (root) or by the owner of the
// directory they lie in, are followed: a start named through a link is
// honoured.
TEST(PlantedTree, OwnLinkIsFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Planted p;
    fs::create_symlink(p.t.root() / "outside", p.t.root() / "pub/mine");
    RunResult r = run_sweep({p.pub_text() + "\\mine\\*.log", "/q"}, p.t.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(p.t.exists("outside/x.log"));
    EXPECT_FALSE(p.t.exists("outside/sub/y.log"));
    EXPECT_TRUE(p.t.exists("outside/keep.txt"));
}

// Names another user chose, and a current directory of such a name: every
// byte that reaches the terminal (the question, the progress lines, the
// totals, the messages) or the pipe (a dry run) is a character that does
// nothing there, and the run still deletes exactly what matches.
TEST(PlantedTree, NamesThatWouldDriveTheTerminalDriveNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant entries as another user and sweep them as root";
    const std::string hostile_dir = "cwd\x1b]0;PWNED\a\x1b[2J\xe2\x80\x8f";
    for (bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "answered on a terminal");
        Planted p;
        p.theirs("pub/" + hostile_dir + "/");
        for (const char *name : {"x\x1b]0;PWNED\a.bak", "\x1b[2J\x1b[H\x1b[8m.bak", "\x1b]2;open.bak",
                                 "\rTotal number of deleted files 0.bak",
                                 "\xe2\x80\xae"
                                 "evil.bak",
                                 "\xc2\x9b"
                                 "31m.bak",
                                 "bad\xff.bak",
                                 "lrm\xe2\x80\x8e"
                                 "alm\xd8\x9c.bak",
                                 "\xe2\x80\xa8"
                                 "line\xe2\x80\xa9"
                                 "para.bak",
                                 "\xef\xbb\xbf"
                                 "bom\xc2\xad.bak",
                                 "keep\x1b[0m.txt"})
            p.theirs("pub/" + hostile_dir + "/" + name);
        p.theirs("pub/" + hostile_dir + "/in\x1b[1m/deep.bak");
        fs::path cwd = p.t.root() / "pub" / hostile_dir;
        std::string seen;
        int status;
        if (dry_run) {
            RunResult r = run_sweep({"-n", "-r", "--", "*.bak"}, cwd);
            status = r.status;
            seen = r.out + r.err;
        } else {
            PtySession session({"-r", "--", "*.bak"}, cwd, true, "", {}, true);
            ASSERT_TRUE(session.wait_for_key_mode()) << session.terminal;
            session.send("y\r");
            status = session.wait();
            seen = session.terminal;
            EXPECT_NE(seen.find("\r\nDeleted 11 files, 11 bytes\r\nRemoved 1 directory\r\n"), std::string::npos)
                << seen;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(first_terminal_control(seen, "\r\n\a\b"), "") << seen;
        EXPECT_EQ(seen.find("\x1b"), std::string::npos);
        std::vector<std::string> left = p.below("pub");
        if (dry_run)
            EXPECT_EQ(left.size(), 14u) << "a dry run deleted something";
        else
            EXPECT_EQ(left, (std::vector<std::string>{"pub/" + hostile_dir + "/",
                                                      "pub/" + hostile_dir + "/keep\x1b[0m.txt"}));
        EXPECT_EQ(p.below("outside"), p.outside_before);
    }
}

} // namespace
