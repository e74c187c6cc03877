// Overhead of running a one-step job through the local executor (job folder, repository copy,
// generated script, the sandbox, capped reads, redaction, signed result) against running the
// same step text with `sh` directly, both measured in this one run, alternating.
//   local_job [iterations] [step text]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mw_runner/job_folder.hpp"
#include "mw_runner/local_executor.hpp"
#include "mw_core/log.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The baseline: posix_spawn of `sh script` with output to files, then waitpid.
double run_sh_directly(const std::filesystem::path& dir, const std::filesystem::path& script) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string sh = "sh", path = script.string();
    char* argv[] = {sh.data(), path.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ) != 0) std::abort();
    int ws = 0;
    waitpid(pid, &ws, 0);
    const double took = ms_since(start);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) std::abort();
    return took;
}

struct Stats {
    double median, mean, p90;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], sum / v.size(), v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const std::string step_text = argc > 2 ? argv[2] : "echo hello; ls >/dev/null";
    mw_core::log::set_filter("off");

    char tmpl[] = "/tmp/mw-bench-local-XXXXXX";
    const std::filesystem::path base = mkdtemp(tmpl);
    const auto repo = base / "repo";
    std::filesystem::create_directories(repo);
    for (int i = 0; i < 20; ++i) std::ofstream(repo / ("file" + std::to_string(i) + ".txt")) << std::string(4096, 'x');
    std::ofstream(base / "step.sh") << step_text << "\n";

    mw_compute::job::ComputeJob job;
    job.id = "bench-job";
    job.config.name = "bench";
    job.config.timeout_secs = 60;
    job.config.steps.push_back({"step", step_text, {}, false, std::nullopt, std::nullopt});
    job.config.secrets = {{"TOKEN", "not-printed"}};
    const auto identity = mw_core::Identity::from_seed(mw_core::Identity::Seed{1});
    mw_compute::local::LocalExecutor executor(base / "jobs", {});

    std::vector<double> direct, local;
    for (int i = 0; i < iterations; ++i) {
        // Interleaved, so that a change of machine load hits both alike.
        direct.push_back(run_sh_directly(base, base / "step.sh"));
        const auto start = Clock::now();
        auto r = executor.run_job_blocking(job, repo, identity);
        local.push_back(ms_since(start));
        if (!r || r->exit_code != 0) {
            std::fprintf(stderr, "local job failed\n");
            return 1;
        }
    }
    // The last job folders may still be going on the executor's background thread.
    mw_compute::runner::wait_for_discarded_folders();
    std::filesystem::remove_all(base);

    const Stats d = stats_of(direct), l = stats_of(local);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
    std::printf("one-step job, %d runs each, step: %s\n", iterations, step_text.c_str());
    std::printf("%-22s %10s %10s %10s\n", "", "median ms", "mean ms", "p90 ms");
    std::printf("%-22s %10.2f %10.2f %10.2f\n", "sh directly", d.median, d.mean, d.p90);
    std::printf("%-22s %10.2f %10.2f %10.2f\n", "local executor", l.median, l.mean, l.p90);
    std::printf("overhead per job: %.2f ms median (%.1fx the direct run)\n", l.median - d.median, l.median / d.median);
    std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
