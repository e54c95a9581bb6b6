// The confinement that every run of the binary gets: whatever a run is told,
// it cannot delete outside the live temporary trees.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace
{

std::string as_path_text(const fs::path &p)
{
    std::string text = p.string();
    for (char &c : text)
        if (c == '/')
            c = '\\';
    return text;
}

TEST(Confinement, NothingOutsideTheLiveTreesCanBeDeleted)
{
    TempTree tree;
    std::string tmpl = (fs::temp_directory_path() / "sweep-outside-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path outside = tmpl;
    std::ofstream(outside / "x.bak") << "1";
    tree.file("y.bak", "1");

    RunResult r = run_sweep({as_path_text(outside) + "\\*.BAK", "/q"}, tree.root());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(outside / "x.bak"));
    // The same run inside the tree deletes as usual.
    r = run_sweep({as_path_text(tree.root()) + "\\*.BAK", "/q"}, tree.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(tree.exists("y.bak"));
    fs::remove_all(outside);
}

} // namespace
