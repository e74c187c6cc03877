#include "mw_runner/local_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "job_process.hpp"
#include "job_sandbox.hpp"
#include "tree_copy.hpp"
#include "mw_runner/capped_read.hpp"
#include "mw_runner/disk_quota.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_runner/job_outputs.hpp"
#include "mw_runner/job_script.hpp"
#include "mw_core/config.hpp"
#include "mw_core/daemon_access.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/process.hpp"
#include "own_thread.hpp"
#include "runner_log.hpp"

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;
using mw_core::Error;
using runner::log_text;

constexpr std::string_view kTarget = "mw_compute::local";

Error with_cause(std::string message, std::string cause) {
    Error e(std::move(message));
    e.causes.push_back(std::move(cause));
    return e;
}

Error fs_error(const std::error_code& ec) { return Error(mw_core::fs::describe(ec)); }

// The job's variables on top of the daemon's environment, in the order where a later one wins.
std::vector<std::pair<std::string, std::string>> job_env(const job::JobConfig& config, const fs::path& job_dir,
                                                         const std::optional<std::string>& api_base,
                                                         const std::optional<fs::path>& daemon_config) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto* map : {&config.env, &config.secrets}) {
        for (const auto& [name, value] : *map) {
            if (!runner::valid_env_key(name)) {
                mw_core::log::warn(kTarget, "Skipping env with invalid key: {}", log_text(name));
                continue;
            }
            if (value.size() > kMaxEnvValue) {
                mw_core::log::warn(kTarget, "Skipping oversized env value: {}", name);
                continue;
            }
            env.emplace_back(name, value);
        }
    }
    env.emplace_back("MF_OUTPUTS", (job_dir / runner::kOutputsFile).string());
    env.emplace_back("MF_SUMMARY", (job_dir / runner::kSummaryFile).string());
    if (!config.job_token.empty()) {
        env.emplace_back("MF_JOB_TOKEN", config.job_token);
        if (api_base) env.emplace_back("MF_API_URL", *api_base);
    }
    if (daemon_config) env.emplace_back("MARROWFEN_CONFIG", daemon_config->string());
    if (auto path = mw_transport::process::path_with_own_folder()) env.emplace_back("PATH", std::move(*path));
    return env;
}

// A new file of the job folder, the daemon's user's alone. The folder lives for one run, so
// nothing is synced: a crash loses it whole, and the next start removes it.
std::expected<void, Error> write_private(const fs::path& file, std::string_view data) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fs_error(std::error_code(errno, std::system_category())));
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::error_code ec(errno, std::system_category());
            ::close(fd);
            return std::unexpected(fs_error(ec));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(fs_error(std::error_code(errno, std::system_category())));
    return {};
}

// The job folder belongs to the daemon's user alone: the script may hold secrets.
std::expected<void, Error> make_private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fs_error(ec));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(fs_error(ec));
    return {};
}

}  // namespace

void LocalExecutor::hide_wallet_files(const mw_core::config::PaymentsConfig& payments) {
    if (payments.lnd) add_hidden(payments.lnd->macaroon_path);
    for (const auto& evm : payments.evm) {
        if (evm.keystore_path) add_hidden(*evm.keystore_path);
        if (evm.key_password_file) add_hidden(*evm.key_password_file);
    }
}

std::vector<fs::path> LocalExecutor::hidden_paths() const {
    std::vector<fs::path> out = {work_dir_, mw_core::config::default_data_dir(), mw_core::identity::identity_key_path()};
    const fs::path token = mw_core::daemon_access::api_token_path();
    out.push_back(token);
    out.push_back(mw_core::daemon_access::cluster_token_path());
    // The token's folder only when it is the node's own (not the temporary folder, which the
    // sandbox replaces anyway).
    if (token.filename() == "api.token") out.push_back(token.parent_path());
    if (daemon_config_) {
        out.push_back(*daemon_config_);
        // Its folder too when it is a node's own (key and name beside it), not a home folder
        // that holds the tools as well.
        if (daemon_config_->parent_path().filename() == "marrowfen") out.push_back(daemon_config_->parent_path());
    }
    // A socket stays open to writers on a read-only mount: through a container engine's a job
    // would start a container that sees the whole machine, through the service manager's or the
    // system bus a unit outside the sandbox. The daemon's own runtime folder holds its session's
    // (the job folder, were it there, is never hidden).
    out.insert(out.end(), {"/run/docker.sock", "/var/run/docker.sock", "/run/systemd/private", "/run/dbus/system_bus_socket",
                           "/var/run/dbus/system_bus_socket"});
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute())
        out.emplace_back(runtime);
    out.insert(out.end(), hidden_.begin(), hidden_.end());
    return out;
}

LocalExecutor::Outcome LocalExecutor::run_job_blocking(const job::ComputeJob& job, const fs::path& repo,
                                                       const mw_core::Identity& identity,
                                                       const std::atomic<bool>* cancel) const {
    const job::JobConfig& config = job.config;
    if (!runner::valid_job_id(job.id)) return std::unexpected(Error("invalid job id"));
    std::error_code ec;
    if (!fs::is_directory(repo, ec)) return std::unexpected(Error("repo path missing"));
    if (!config.services.empty()) return std::unexpected(Error("services require docker execution mode"));
    if (config.container) return std::unexpected(Error("container jobs require docker execution mode"));
    const uint64_t limit_secs = runner::effective_limits(job.requirements, config.timeout_secs, limits_).timeout_secs;

    // Preparation. A folder left by an interrupted run of the same job goes first, so the copy
    // lands as the workspace and not inside an old one.
    // Absolute: the script's path and the job's variables must hold from inside the workspace.
    const fs::path job_dir = fs::absolute(work_dir_ / job.id, ec);
    if (ec) return std::unexpected(fs_error(ec));
    const fs::path workspace = job_dir / runner::kWorkspaceDir;
    runner::discard_job_folder(job_dir);
    if (auto made = make_private_folder(job_dir); !made) return std::unexpected(made.error());
    const auto copied = runner::copy_tree(repo, workspace, cancel);
    if (!copied) return std::unexpected(with_cause("repo copy failed", copied.error()));
    // The copy counted what it wrote, as a walk of the workspace would.
    if (auto quota = runner::check_disk_quota(*copied, limits_.max_disk_mb); !quota) {
        runner::remove_job_folder(job_dir);
        return std::unexpected(with_cause("repo exceeds job disk quota", quota.error().message()));
    }
    const std::string script =
        runner::build_script(config.steps, runner::script_context(job.inputs, job.matrix, config.env), config.name);
    if (auto w = write_private(job_dir / runner::kScriptFile, script); !w) return std::unexpected(w.error());
    for (auto name : {runner::kStdoutFile, runner::kStderrFile})
        if (auto made = write_private(job_dir / name, {}); !made) return std::unexpected(made.error());

    SandboxLayout layout{.job_dir = job_dir, .hidden = hidden_paths(), .view = std::nullopt};
    if (daemon_config_ && config_view_) {
        const fs::path view = job_dir / "config.toml";
        if (auto w = write_private(view, *config_view_); !w) return std::unexpected(w.error());
        layout.view = std::pair{view, *daemon_config_};
    }
    SandboxCommand sh{.layout = std::move(layout),
                      .cwd = workspace,
                      .argv = {"sh", (job_dir / runner::kScriptFile).string()},
                      .env = mw_transport::process::child_env({.env = job_env(config, job_dir, api_base_, daemon_config_),
                                                                .env_remove = daemon_only_env()}),
                      .stdout_file = job_dir / runner::kStdoutFile,
                      .stderr_file = job_dir / runner::kStderrFile};

    // Running.
    const auto start = std::chrono::steady_clock::now();
    auto child = spawn_sandboxed(sh);
    if (!child) return std::unexpected(with_cause("failed to spawn job script", child.error()));
    mw_core::log::info(kTarget, "Local job {} started (time limit {}s)", job.id, limit_secs);
    ProcessWatch watch;
    watch.time_limit = std::chrono::seconds(std::min<uint64_t>(limit_secs, 100ull * 365 * 24 * 3600));
    watch.watch_dir = job_dir;
    watch.quota_mb = limits_.max_disk_mb;
    watch.disk_interval = disk_interval_;
    watch.cancel = cancel;
    const WaitOutcome waited = watch_process_group(*child, watch);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    switch (waited.kind) {
        case WaitOutcome::Kind::WaitFailed:
            mw_core::log::warn(kTarget, "Local job wait error: {}", waited.detail);
            break;
        case WaitOutcome::Kind::TimedOut:
            mw_core::log::warn(kTarget, "Local job timed out after {}s", limit_secs);
            break;
        case WaitOutcome::Kind::OverQuota:
            mw_core::log::warn(kTarget, "Local job exceeded disk quota; killing");
            break;
        case WaitOutcome::Kind::Cancelled:
            mw_core::log::warn(kTarget, "Local job {} cancelled; killed", job.id);
            break;
        default:
            break;
    }
    // The shell is the sandbox's first process: its own status tells an exit from a signal.
    const int exit_code = waited.exit_code();
    const auto execution_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    // Collection: every read is capped and stays inside the job folder.
    const auto secrets = runner::secret_values_of(config.secrets);
    std::string out = runner::read_capped_tail_beneath(job_dir, runner::kStdoutFile, runner::kLogTailCap);
    std::string err = runner::read_capped_tail_beneath(job_dir, runner::kStderrFile, runner::kLogTailCap);
    runner::redact_secrets(out, secrets);
    runner::redact_secrets(err, secrets);
    const auto collected = runner::collect_artifacts(workspace, config.artifacts, kTarget);
    const std::string outputs_file =
        runner::read_capped_exact_beneath(job_dir, runner::kOutputsFile, runner::kOutputsCap).value_or("");
    auto outputs = runner::finalize_job_outputs(outputs_file, config, job.inputs, job.matrix);
    std::string summary = runner::read_capped_exact_beneath(job_dir, runner::kSummaryFile, runner::kSummaryCap).value_or("");
    runner::redact_secrets(summary, secrets);
    summary = mw_core::utf8::lossy(summary);
    // Gone from its name before the result is built; the files go on a background thread.
    if (!runner::discard_job_folder(job_dir))
        mw_core::log::warn(kTarget, "Job folder {} could not be removed", log_text(job_dir.string()));

    const auto stored = runner::persist_artifacts(artifact_sink_, collected);
    std::vector<result::CollectedArtifact> hashed;
    hashed.reserve(collected.size());
    for (const auto& [name, bytes] : collected) hashed.push_back({name, bytes});
    auto res = result::JobResult::create(identity, job.id, exit_code, out, err, hashed, execution_ms, {});
    res.set_artifact_blobs(identity, stored);
    res.set_outputs(identity, std::move(outputs));
    res.set_summary(std::move(summary));
    mw_core::log::info(kTarget, "Local job {} completed with exit code {}", job.id, exit_code);
    return res;
}

boost::asio::awaitable<LocalExecutor::Outcome> LocalExecutor::run_job(job::ComputeJob job, fs::path repo,
                                                                      mw_core::Identity identity) const {
    // The executor is copied too: the run must not depend on the caller keeping it alive.
    auto work = [self = *this, job = std::move(job), repo = std::move(repo),
                 identity = std::move(identity)](const std::atomic<bool>& cancel) {
        return self.run_job_blocking(job, repo, identity, &cancel);
    };
    co_return co_await runner::on_own_thread(std::move(work));
}

}  // namespace mw_compute::local
