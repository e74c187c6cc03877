#pragma once
// Runs a compute job as a local shell process on the worker's own machine, without containers.
// The job runs with the daemon's user rights and environment (minus the daemon's own secrets),
// with the folder of the running `marrowfen` first on its PATH so that job scripts find the
// command line. Only the disk quota and the time limit bound a local job; CPU and memory do not.
// It runs in a sandbox of its own, built in-process: the machine read-only, its job folder
// writable, the node's data, configuration, key, token and wallet files hidden, and a PID
// namespace of its own whose first process is the job's shell, so that everything the job
// started ends with it.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// Variables of the daemon's own environment that never reach a job: the secrets store's
// passphrase, the wallet key store's password, and a token or API address the daemon itself was
// started with (a job gets its own, or none).
inline const std::vector<std::string>& daemon_only_env() {
    static const std::vector<std::string> names = {"MF_SECRETS_PASSPHRASE", "MARROWFEN_EVM_KEY_PASSWORD",
                                                   "MF_JOB_TOKEN", "MF_API_URL"};
    return names;
}

inline constexpr size_t kMaxEnvValue = 1 << 20;

class LocalExecutor {
public:
    using Outcome = std::expected<result::JobResult, mw_core::Error>;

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
    // the file of its password (a TLS certificate is no secret).
    void hide_wallet_files(const mw_core::config::PaymentsConfig& payments);
    void set_artifact_sink(std::shared_ptr<runner::ArtifactSink> sink) { artifact_sink_ = std::move(sink); }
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
};

}  // namespace mw_compute::local
