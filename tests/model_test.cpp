// Random trees swept with random patterns, compared entry by entry with a model
// of what the sweep must do, written here on its own: its own matcher, its
// own walk and its own idea of which directories "/r" removes.
//
// The seed is fixed, so every run checks the same trees; set SWEEP_MODEL_SEED
// (and SWEEP_MODEL_RUNS) to explore others. A failure names the seed of its
// tree: SWEEP_MODEL_SEED=<that seed> SWEEP_MODEL_RUNS=1 replays it alone.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr std::uint64_t DEFAULT_SEED = 20261222;
constexpr int DEFAULT_RUNS = 150;
constexpr int RUN_TIMEOUT_MS = 20000;

// --- The model ---------------------------------------------------------------

enum class Kind { File, Dir, Link, Fifo };

struct Node {
    std::string name;
    Kind kind;
    std::string target; // of a link
    std::vector<std::unique_ptr<Node>> children;
};

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The name cut into its characters, by offset: chars[j] is the length of
// the character that starts at byte j, 0 inside one. The model's names are
// made of whole characters of one to three bytes and of lone bytes that no
// continuation byte follows, so a lead byte followed by enough continuation
// bytes is all it needs to know.
std::vector<std::size_t> characters(const std::string &n)
{
    std::vector<std::size_t> chars(n.size() + 1, 0);
    for (std::size_t j = 0; j < n.size();) {
        unsigned char b = static_cast<unsigned char>(n[j]);
        std::size_t want = b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
        for (std::size_t k = 1; k < want; ++k)
            if (j + k >= n.size() || (static_cast<unsigned char>(n[j + k]) & 0xC0) != 0x80)
                want = 1;
        chars[j] = want;
        j += want;
    }
    return chars;
}

// Straight backtracking over the pattern: '*' takes nothing or one more byte,
// '?' the character that starts where it stands, if one does.
bool match_from(const std::string &p, std::size_t i, const std::string &n,
                const std::vector<std::size_t> &chars, std::size_t j)
{
    if (i == p.size())
        return j == n.size();
    if (p[i] == '*')
        return match_from(p, i + 1, n, chars, j) || (j < n.size() && match_from(p, i, n, chars, j + 1));
    if (j == n.size())
        return false;
    if (p[i] == '?')
        return chars[j] != 0 && match_from(p, i + 1, n, chars, j + chars[j]);
    bool same = lower(static_cast<unsigned char>(p[i])) == lower(static_cast<unsigned char>(n[j]));
    return same && match_from(p, i + 1, n, chars, j + 1);
}

bool model_matches(const std::string &pattern, const std::string &name)
{
    std::vector<std::size_t> chars = characters(name);
    if (match_from(pattern, 0, name, chars, 0))
        return true;
    std::size_t k = pattern.size();
    return k >= 2 && pattern.compare(k - 2, 2, ".*") == 0 &&
           match_from(pattern.substr(0, k - 2), 0, name, chars, 0);
}

// What the sweep leaves of dir: matching non-directories go, every real
// directory is swept, and under "/r" one left empty goes too.
void model_sweep(Node &dir, const std::string &pattern, bool remove_dirs)
{
    auto &c = dir.children;
    c.erase(std::remove_if(c.begin(), c.end(),
                           [&](const std::unique_ptr<Node> &n) {
                               return n->kind != Kind::Dir && model_matches(pattern, n->name);
                           }),
            c.end());
    for (auto &child : c)
        if (child->kind == Kind::Dir)
            model_sweep(*child, pattern, remove_dirs);
    if (remove_dirs)
        c.erase(std::remove_if(c.begin(), c.end(),
                               [](const std::unique_ptr<Node> &n) {
                                   return n->kind == Kind::Dir && n->children.empty();
                               }),
                c.end());
}

// The entries below node as relative paths, directories ending in '/', links
// in '@', FIFOs in '|'.
void model_entries(const Node &node, const std::string &prefix, std::vector<std::string> *out)
{
    for (const auto &child : node.children) {
        std::string path = prefix + child->name;
        switch (child->kind) {
        case Kind::Dir:
            out->push_back(path + "/");
            model_entries(*child, path + "/", out);
            break;
        case Kind::Link:
            out->push_back(path + "@");
            break;
        case Kind::Fifo:
            out->push_back(path + "|");
            break;
        case Kind::File:
            out->push_back(path);
            break;
        }
    }
}

// The same, read from the disk without following links.
void disk_entries(const fs::path &dir, const std::string &prefix, std::vector<std::string> *out)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string path = prefix + e.path().filename().string();
        auto st = e.symlink_status();
        if (fs::is_symlink(st)) {
            out->push_back(path + "@");
        } else if (fs::is_directory(st)) {
            out->push_back(path + "/");
            disk_entries(e.path(), path + "/", out);
        } else if (fs::is_fifo(st)) {
            out->push_back(path + "|");
        } else {
            out->push_back(path);
        }
    }
}

// --- Random trees and patterns -------------------------------------------------

class Generator
{
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed)
    {
    }

    int below(int n)
    {
        return static_cast<int>(rng_() % static_cast<std::uint64_t>(n));
    }

    // Names drawn from few bytes, so that case variants, dots, hidden names
    // and names that differ only in case meet often.
    std::string name()
    {
        static const char *const pieces[] = {"a",
                                             "A",
                                             "b",
                                             "B",
                                             "x",
                                             "ab",
                                             "AB",
                                             "Ab",
                                             ".",
                                             ".",
                                             "bak",
                                             "BAK",
                                             "1",
                                             " ",
                                             "\xe9",
                                             "\xc9",
                                             "readme",
                                             "README",
                                             "~",
                                             ":",
                                             "\xc3\xa9",
                                             "\xe4\xb8\xad",
                                             "\xe2\x82\xac",
                                             "\xc3"};
        std::string n;
        if (below(5) == 0)
            n = ".";
        int parts = 1 + below(4);
        for (int i = 0; i < parts; ++i)
            n += pieces[below(static_cast<int>(std::size(pieces)))];
        if (n == "." || n == "..")
            n += "a";
        return n;
    }

    // A name pattern: '*', '?', dots and the letters of the names, sometimes
    // ending in ".*".
    std::string pattern()
    {
        static const char *const pieces[] = {"*",  "*",   "?",        ".",    "a",      "B", "x",
                                             "ab", "bak", "\xe9",     "\xc9", "readme", " ", "1",
                                             ":",  "??",  "\xc3\xa9", "\xc3", "\xa9"};
        std::string p;
        int parts = 1 + below(4);
        for (int i = 0; i < parts; ++i)
            p += pieces[below(static_cast<int>(std::size(pieces)))];
        if (below(4) == 0)
            p += ".*";
        return p;
    }

    // Fills dir (on disk at path) with a random subtree; links point at paths
    // of the tree, at the outside or at nothing.
    void fill(Node &dir, const fs::path &path, int depth, const std::vector<fs::path> &targets)
    {
        int count = below(depth == 0 ? 8 : 6);
        for (int i = 0; i < count; ++i) {
            std::string n = name();
            if (fs::exists(fs::symlink_status(path / n)))
                continue;
            auto node = std::make_unique<Node>();
            node->name = n;
            int roll = below(10);
            if (roll < 3 && depth < 4) {
                node->kind = Kind::Dir;
                fs::create_directory(path / n);
                fill(*node, path / n, depth + 1, targets);
            } else if (roll < 5) {
                node->kind = Kind::Link;
                node->target = targets[static_cast<std::size_t>(below(static_cast<int>(targets.size())))];
                fs::create_symlink(node->target, path / n);
            } else if (roll == 5) {
                node->kind = Kind::Fifo;
                mkfifo((path / n).c_str(), 0644);
            } else {
                node->kind = Kind::File;
                std::ofstream(path / n) << n;
            }
            dir.children.push_back(std::move(node));
        }
    }

  private:
    std::mt19937_64 rng_;
};

// Whether the program will take the upper-cased text as naming a directory
// (a link to one included) in dir: the exact name first, else the one name
// equal to it with letter case ignored.
bool names_directory(const fs::path &dir, const std::string &text)
{
    if (text == "." || text == "..")
        return true;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / text, ec)))
        return fs::is_directory(dir / text, ec);
    std::vector<std::string> folded;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.size() == text.size() && std::equal(n.begin(), n.end(), text.begin(), [](char a, char b) {
                return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
            }))
            folded.push_back(n);
    }
    return folded.size() == 1 && fs::is_directory(dir / folded[0], ec);
}

std::string upper_cased(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::uint64_t env_number(const char *name, std::uint64_t fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string shown(const std::vector<std::string> &entries)
{
    std::ostringstream os;
    for (const std::string &e : entries)
        os << "  [" << e << "]\n";
    return os.str();
}

// One run's tree, drawn from its seed in a tree of its own, and what the
// model says a sweep of it leaves.
struct Drawn {
    fs::path outside, start;
    std::string pattern;
    std::vector<std::string> before, expected; // sorted
    bool refused = false, start_goes = false;
};

// Fills tree with the run's tree and d with what it holds and what should be
// left of it; a fatal failure if the model was not built like the tree.
void draw(std::uint64_t tree_seed, bool remove_dirs, const TempTree &tree, Drawn &d)
{
    Generator gen(tree_seed);
    d.outside = tree.dir("outside");
    std::ofstream(d.outside / "a.bak") << "out";
    fs::create_directory(d.outside / "sub");
    std::ofstream(d.outside / "sub" / "README") << "out";
    d.start = tree.dir("start");
    std::vector<fs::path> targets{d.outside, d.outside / "a.bak", d.start, "nowhere", "../a", "."};
    Node root{"start", Kind::Dir, "", {}};
    gen.fill(root, d.start, 0, targets);

    // A pattern that names a directory of the start would make that
    // directory the starting point: draw another.
    do
        d.pattern = gen.pattern();
    while (names_directory(d.start, upper_cased(d.pattern)));

    disk_entries(d.start, "", &d.before);
    std::sort(d.before.begin(), d.before.end());
    std::vector<std::string> model;
    model_entries(root, "", &model);
    std::sort(model.begin(), model.end());
    ASSERT_EQ(d.before, model) << "the model was not built like the tree; seed " << tree_seed;

    // A ':' in the pattern cannot be carried by the texts the sweep builds:
    // the run is refused and nothing changes.
    d.refused = d.pattern.find(':') != std::string::npos;
    if (!d.refused)
        model_sweep(root, d.pattern, remove_dirs);
    model_entries(root, "", &d.expected);
    std::sort(d.expected.begin(), d.expected.end());
    d.start_goes = !d.refused && remove_dirs && root.children.empty();
}

// The draw should reach both kinds of outcome, a removed start and deleted
// entries; if it stops doing so the generator has drifted and the runs
// below prove little. The model alone tells, and they check it against the
// program.
TEST(Model, TheDrawReachesEveryOutcome)
{
    const std::uint64_t seed = env_number("SWEEP_MODEL_SEED", DEFAULT_SEED);
    const int runs = static_cast<int>(env_number("SWEEP_MODEL_RUNS", DEFAULT_RUNS));
    int removed_start = 0, deleted_some = 0;
    for (int run = 0; run < runs; ++run)
        for (bool remove_dirs : {false, true}) {
            TempTree tree;
            Drawn d;
            draw(seed + static_cast<std::uint64_t>(run), remove_dirs, tree, d);
            if (::testing::Test::HasFatalFailure())
                return;
            removed_start += d.start_goes;
            deleted_some += d.expected.size() < d.before.size();
        }
    EXPECT_GT(removed_start, 0);
    EXPECT_GT(deleted_some, runs / 4);
}

// The runs are dealt to shards, which the test runner runs side by side: run
// N belongs to shard N % MODEL_SHARDS.
constexpr int MODEL_SHARDS = 6;

class ModelShard : public ::testing::TestWithParam<int>
{
};

TEST_P(ModelShard, RandomTreesAndPatterns)
{
    const std::uint64_t seed = env_number("SWEEP_MODEL_SEED", DEFAULT_SEED);
    const int runs = static_cast<int>(env_number("SWEEP_MODEL_RUNS", DEFAULT_RUNS));
    for (int run = GetParam(); run < runs; run += MODEL_SHARDS) {
        const std::uint64_t tree_seed = seed + static_cast<std::uint64_t>(run);
        for (bool remove_dirs : {false, true}) {
            TempTree tree;
            Drawn d;
            draw(tree_seed, remove_dirs, tree, d);
            if (::testing::Test::HasFatalFailure())
                return;

            // Written with a backslash: "start/" followed by a pattern
            // beginning with r or q would hold a switch.
            std::string path_argument = "start\\" + d.pattern;
            ASSERT_EQ(path_argument.find('/'), std::string::npos);
            std::vector<std::string> args{path_argument, "/q"};
            if (remove_dirs)
                args.push_back("/r");
            int status = wait_bounded(spawn_sweep(args, tree.root()), RUN_TIMEOUT_MS);

            std::vector<std::string> after;
            if (fs::exists(fs::symlink_status(d.start)))
                disk_entries(d.start, "", &after);
            std::sort(after.begin(), after.end());
            std::string context = "seed " + std::to_string(tree_seed) + ", pattern [" + d.pattern + "]" +
                                  (remove_dirs ? " /r" : "") + "\nbefore:\n" + shown(d.before);
            EXPECT_EQ(status, d.refused ? 1 : 0) << context;
            EXPECT_EQ(fs::exists(fs::symlink_status(d.start)), !d.start_goes) << context;
            EXPECT_EQ(after, d.expected) << context;
            EXPECT_TRUE(fs::exists(d.outside / "a.bak") && fs::exists(d.outside / "sub" / "README"))
                << context;
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, ModelShard, ::testing::Range(0, MODEL_SHARDS));

} // namespace
