// What the tests of the built program share: a temporary tree to sweep and a
// way to run the binary on it with no terminal attached.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with all it
// holds (immutable files included) when the object goes.
class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const fs::path &root() const { return root_; }
    // Creates the file (and its parent directories) with the given contents.
    fs::path file(const std::string &relative, const std::string &contents = "") const;
    // Creates the directory and its parents.
    fs::path dir(const std::string &relative) const;
    // Every entry below the root, relative, sorted; directories end in '/'.
    // Links are listed, never followed.
    std::vector<std::string> entries() const;
    bool exists(const std::string &relative) const;

private:
    fs::path root_;
};

struct RunResult {
    int status;      // exit status, or 128 + the signal that ended it
    std::string out; // standard output
    std::string err; // standard error
};

// The path of the built sweep binary.
const char *sweep_binary();

// Runs sweep with these arguments (argument 0 is added) in cwd, standard
// input from /dev/null and no controlling terminal, so no key can be read.
RunResult run_sweep(const std::vector<std::string> &args, const fs::path &cwd);

// The banner and the empty line after it, as every run starts.
extern const std::string BANNER;
