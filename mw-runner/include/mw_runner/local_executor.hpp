#pragma once
// Runs a compute job as a local shell process on the worker's own machine, without containers.
// The job's environment is built, not the daemon's: the language and terminal settings, a HOME
// and cache of its own, its configuration's variables and secrets, the runner's variables, and
// the folder of the running `marrowfen` first on its PATH so that job scripts find the command
// line. It runs in a sandbox of its own, built in-process: a fresh root holding only the
// system's folders read-only (/etc without what not everyone may read), the program's folder,
// its job folder writable (with its HOME in it), a private /tmp and /dev/shm counted against the
// disk quota, and a PID namespace of its own whose first process is the job's shell, so that
// everything the job started ends with it. A root daemon runs it as an unprivileged user. Its
// memory and its number of processes are bounded (a cgroup of its own where the machine has one,
// else rlimits), and so are its disk and its time. Without network access it has a network of
// its own where only its API address answers, carried to the daemon's (or submitter's) API.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mw_runner/artifacts.hpp"
#include "mw_jobs/job.hpp"
#include "mw_jobs/result.hpp"
#include "mw_runner/runner_limits.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"

namespace mw_core::config {
struct PaymentsConfig;
}

namespace mw_compute::local {

inline constexpr size_t kMaxEnvValue = 1 << 20;
// The processes a local job may have at once, as for a container job.
inline constexpr uint64_t kMaxJobProcesses = 512;

// The absolute paths among the arguments of a command line (after a "=", without quotes): what
// an external signer reads its keys from.
std::vector<std::filesystem::path> signer_paths(std::string_view command);

class LocalExecutor {
public:
    using Outcome = std::expected<result::JobResult, mw_core::ContextError>;

    LocalExecutor(std::filesystem::path work_dir, runner::RunnerLimits limits)
        : work_dir_(std::move(work_dir)), limits_(limits) {}

    void set_api_base(std::string url) { api_base_ = std::move(url); }
    void set_daemon_config(std::filesystem::path path) { daemon_config_ = std::move(path); }
    // What the job's command line reads at the daemon's configuration path instead of the file
    // itself (which stays hidden): a configuration without the node's secrets.
    void set_config_view(std::string toml) { config_view_ = std::move(toml); }
    // More folders or files the job must not see (the node's data folder, its key file…), on top
    // of the job folders' root, the default data folder, the token folder, the key file, the
    // usual sockets of Docker, systemd and the system bus, and the daemon's XDG_RUNTIME_DIR.
    void add_hidden(std::filesystem::path path) { hidden_.push_back(std::move(path)); }
    // The wallet's secret files hidden too: the Lightning node's macaroon, each EVM key store and
    // the file of its password, and every absolute path among the arguments of an external
    // signer's command (its key files; a TLS certificate is no secret).
    void hide_wallet_files(const mw_core::config::PaymentsConfig& payments);
    void set_artifact_sink(std::shared_ptr<runner::ArtifactSink> sink) { artifact_sink_ = std::move(sink); }
    // The user and group a root daemon runs every job as. Unless set, each job runs as a user
    // and group of its own, which nothing else on the machine holds.
    void set_job_user(uint32_t uid, uint32_t gid) { job_user_ = std::pair{uid, gid}; }
    // How often the job folder is measured against the disk quota (5 s; tests go faster).
    void set_disk_interval(std::chrono::milliseconds every) { disk_interval_ = every; }

    // Copies the repository into "{work_dir}/{job id}/workspace", runs the job script there and
    // returns the signed result. Errors only before the script starts; a time-out (-2), a quota
    // breach (-3) or a signal (-1) is a result. The job folder is gone afterwards. Runs on a
    // thread of its own; cancelling the await kills the job.
    boost::asio::awaitable<Outcome> run_job(job::ComputeJob job, std::filesystem::path repo,
                                            mw_core::Identity identity) const;

    // The same, blocking the calling thread; a true `cancel` kills the job.
    Outcome run_job_blocking(const job::ComputeJob& job, const std::filesystem::path& repo,
                             const mw_core::Identity& identity, const std::atomic<bool>* cancel = nullptr) const;

private:
    std::vector<std::filesystem::path> hidden_paths() const;

    std::filesystem::path work_dir_;
    runner::RunnerLimits limits_;
    std::optional<std::filesystem::path> daemon_config_;
    std::optional<std::string> api_base_;
    std::optional<std::string> config_view_;
    std::vector<std::filesystem::path> hidden_;
    std::shared_ptr<runner::ArtifactSink> artifact_sink_;
    std::chrono::milliseconds disk_interval_{5000};
    std::optional<std::pair<uint32_t, uint32_t>> job_user_;
};

}  // namespace mw_compute::local
