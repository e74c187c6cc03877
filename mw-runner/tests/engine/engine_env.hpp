#pragma once
// The private Docker engine of the engine tests (tests/docker/dockerd_harness.py). Under CTest a
// fixture starts one engine for all of them and names its facts in MW_DOCKERD_INFO; a test binary
// run by hand starts its own engine on first use and stops it when the process ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace engine_test {

struct Facts {
    std::string socket;
    std::string image;          // in the local registry, not yet on the engine
    std::string service_image;  // the same with a server as its command (port 8080, /tmp/ready)
    std::string netns;      // the engine's network namespace
    std::string docker_cli;
    std::string error;      // why there is no engine
};

inline Facts no_engine(std::string why) {
    Facts f;
    f.error = std::move(why);
    return f;
}

namespace detail {

inline Facts parse(const std::string& text) {
    Facts f;
    try {
        auto j = nlohmann::json::parse(text);
        if (j.contains("error")) {
            f.error = j["error"].get<std::string>();
            return f;
        }
        f.socket = j.at("socket").get<std::string>();
        f.image = j.at("image").get<std::string>();
        f.service_image = j.at("service_image").get<std::string>();
        f.netns = j.at("netns").get<std::string>();
        f.docker_cli = j.at("docker_cli").get<std::string>();
    } catch (const std::exception& e) {
        f.error = std::string("unreadable engine facts: ") + e.what() + ": " + text;
    }
    return f;
}

// The harness child of a hand-run binary: it keeps the engine while our end of its stdin is open,
// so the engine stops even when this process dies.
inline FILE*& harness_pipe() {
    static FILE* p = nullptr;
    return p;
}

inline std::string& fifo_dir() {
    static std::string d;
    return d;
}

inline Facts start_own() {
    std::string cmd = std::string("python3 ") + MW_DOCKERD_HARNESS + " serve";
    // popen gives one direction only: hand the harness a FIFO for its stdin.
    char tmpl[] = "/tmp/mfdkfifo-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    fifo_dir() = dir;
    std::string fifo = dir + "/in", out = dir + "/out";
    ::mkfifo(fifo.c_str(), 0600);
    std::string full = cmd + " < " + fifo + " > " + out + " 2>" + dir + "/err & echo $! > " + dir + "/pid";
    if (std::system(full.c_str()) != 0) return no_engine("cannot start the harness");
    harness_pipe() = std::fopen(fifo.c_str(), "w");  // blocks until the harness opens it
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && !line.empty()) {
            static pid_t harness = 0;
            std::ifstream(dir + "/pid") >> harness;
            std::atexit([] {
                if (harness_pipe()) std::fclose(harness_pipe());
                // Give the harness time to stop the engine before the process is gone.
                for (int k = 0; k < 600 && harness > 0 && ::kill(harness, 0) == 0; ++k) ::usleep(100000);
                std::system(("rm -rf " + fifo_dir()).c_str());
            });
            return parse(line);
        }
        ::usleep(100000);
    }
    std::ifstream err(dir + "/err");
    std::stringstream ss;
    ss << err.rdbuf();
    return no_engine("harness gave no answer: " + ss.str());
}

}  // namespace detail

inline const Facts& facts() {
    static const Facts f = [] {
        if (const char* info = std::getenv("MW_DOCKERD_INFO")) {
            std::ifstream in(info);
            std::stringstream ss;
            ss << in.rdbuf();
            if (ss.str().empty()) return no_engine(std::string("no engine facts at ") + info);
            return detail::parse(ss.str());
        }
        if (std::system("command -v dockerd >/dev/null 2>&1") != 0)
            return no_engine("dockerd is not installed (scripts/deps/docker.apt)");
        return detail::start_own();
    }();
    return f;
}

// Runs the docker command line against the test engine; gives its standard output.
inline std::string docker_cli(const std::string& args, int* status = nullptr) {
    const auto& f = facts();
    std::string cmd = f.docker_cli + " -H unix://" + f.socket + " " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace engine_test

// Skips the test on a machine without Docker's engine; fails it when the engine would not start.
#define REQUIRE_ENGINE()                                                            \
    do {                                                                            \
        const auto& e_ = ::engine_test::facts().error;                              \
        if (e_.starts_with("dockerd is not installed")) GTEST_SKIP() << e_;         \
        if (!e_.empty()) FAIL() << e_;                                              \
    } while (0)
