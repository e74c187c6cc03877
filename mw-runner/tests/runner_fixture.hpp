#pragma once
// Scratch files for the runner tests.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "test_env.hpp"

namespace mw_runner_test {

using mw_test::ScopedEnv;
using mw_test::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view content, unsigned mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    ::chmod(p.c_str(), mode);
}

// Bytes whose position can be told from their value: slices of it are easy to check by hand.
inline std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A folder of executable shell scripts put first on PATH while the object lives.
class FakePrograms {
public:
    FakePrograms() : path_env_("PATH", (dir_.path() / "bin").string() + ":" + original_path()) {
        std::filesystem::create_directories(dir_.path() / "bin");
    }
    void add(const std::string& name, std::string_view script) {
        write_file(dir_.path() / "bin" / name, "#!/bin/sh\n" + std::string(script), 0755);
    }
    std::filesystem::path bin() const { return dir_.path() / "bin"; }

private:
    static std::string original_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    TempDir dir_;
    ScopedEnv path_env_;
};

// A pid is gone once it no longer exists or is only a zombie waiting for init.
inline bool gone_soon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (::kill(pid, 0) != 0 || (std::getline(stat, line) && line.find(") Z ") != std::string::npos)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline pid_t read_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t p = 0;
        if (in >> p && p > 0) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// What `work` gives back, run in a forked copy of the test (so that what it changes of the
// process, its user or mount namespace, stays there); "error\n…" when the copy could not be made
// or did not end well.
inline std::string in_forked_copy(const std::function<std::string()>& work) {
    const std::string failed = "error\nthe forked copy of the test failed";
    int report[2];
    if (::pipe(report) != 0) return failed;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return failed;
    }
    if (child == 0) {
        ::close(report[0]);
        const std::string text = work();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int ws = 0;
    ::waitpid(child, &ws, 0);
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? text : failed;
}

}  // namespace mw_runner_test
