#pragma once
// Scratch git repositories for the workflow tests, made with the real git executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "mw_workflow/ifexpr_shell.hpp"

namespace mw_test {

namespace fs = std::filesystem;

// A folder removed with its contents when the test ends.
class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> n{0};
        path_ = fs::temp_directory_path() / ("mw-wf-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path_);
        fs::create_directories(path_);
        path_ = fs::canonical(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Output of a shell command line, which must succeed.
inline std::string sh(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int rc = ::pclose(f);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A working tree with its own history; commits carry a fixed author so that nothing outside
// the test's environment is read.
class GitRepo {
public:
    explicit GitRepo(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        git("init -q -b main");
    }
    const fs::path& dir() const { return dir_; }
    std::string git(const std::string& args) const {
        return sh("cd " + q(dir_.string()) +
                  " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
                  "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t git " +
                  args);
    }
    void write(const std::string& rel, std::string_view text) const { write_text(dir_ / rel, text); }
    // Commits everything; returns the commit id.
    std::string commit(const std::string& message = "c") const {
        git("add -A");
        git("commit -q --allow-empty -m " + q(message));
        return git("rev-parse HEAD");
    }
    static std::string q(std::string_view s) { return mw_compute::ifexpr::shell_single_quote(s); }

private:
    fs::path dir_;
};

}  // namespace mw_test
