#pragma once
// Real git repositories in scratch folders, made with the git command line.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "../../mw-core/tests/test_env.hpp"

namespace mw_test {

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command and gives its standard output; aborts the test binary on failure.
inline std::string sh(const std::string& command) {
    std::string full = "export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.invalid "
                       "GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.invalid "
                       "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent; " +
                       command;
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) std::abort();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (rc != 0) {
        fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
        std::abort();
    }
    return out;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A work tree on branch main with one commit holding README.
inline std::filesystem::path make_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string d = quote(dir.string());
    sh("git init -q -b main " + d + " && echo hello > " + d + "/README && git -C " + d + " add README && git -C " + d +
       " commit -q -m first");
    return dir;
}

// A bare copy of a work tree, as git-upload-pack --strict wants its folder.
inline std::filesystem::path make_bare(const std::filesystem::path& work, const std::filesystem::path& dir) {
    sh("git clone -q --bare " + quote(work.string()) + " " + quote(dir.string()));
    return dir;
}

// How a bounded read of a socket ended.
enum class ReadEnd { Done, Closed, TimedOut };

// Appends what arrives on the connected socket `fd` to `got` until `done(got)` holds, the peer
// ends the connection (or resets it), or `limit` passes.
inline ReadEnd read_until(int fd, std::string& got, std::chrono::milliseconds limit,
                          const std::function<bool(const std::string&)>& done = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done && done(got)) return ReadEnd::Done;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadEnd::TimedOut;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return ReadEnd::Closed;
        got.append(buf, static_cast<size_t>(n));
    }
}

// True once a protocol v0 reference advertisement has arrived whole (it ends with a flush).
inline bool advertised(const std::string& got) { return got.size() > 4 && got.ends_with("0000"); }

}  // namespace mw_test
