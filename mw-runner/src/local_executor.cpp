#include "mw_runner/local_executor.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

extern "C" char** environ;

#include <fmt/core.h>

#include "api_relay.hpp"
#include "job_cgroup.hpp"
#include "job_process.hpp"
#include "job_usage.hpp"
#include "job_sandbox.hpp"
#include "job_user.hpp"
#include "mw_runner/tree_copy.hpp"
#include "mw_runner/capped_read.hpp"
#include "mw_runner/disk_quota.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_runner/job_outputs.hpp"
#include "mw_runner/job_script.hpp"
#include "kept_script.hpp"
#include "step_times.hpp"
#include "mw_core/config.hpp"
#include "mw_core/daemon_access.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"
#include "own_thread.hpp"
#include "runner_log.hpp"

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;
using mw_core::ContextError;
using runner::log_text;

constexpr std::string_view kTarget = "mw_compute::local";

ContextError with_cause(std::string message, std::string cause) {
    ContextError e(std::move(message));
    e.causes.push_back(std::move(cause));
    return e;
}

ContextError fs_error(const std::error_code& ec) { return ContextError(mw_core::fs::describe(ec)); }

constexpr std::string_view kHomeDir = "home";

// What a job takes of the daemon's environment, where set: the language, the locale's categories,
// the terminal and the time zone (and the daemon's PATH behind the program's folder). Nothing else
// of the daemon's user reaches it.
bool passed_to_jobs(std::string_view name) {
    static constexpr std::string_view kPassed[] = {
        "LANG",        "LANGUAGE",    "LC_ALL",  "LC_ADDRESS", "LC_COLLATE", "LC_CTYPE",     "LC_IDENTIFICATION", "LC_MEASUREMENT",
        "LC_MESSAGES", "LC_MONETARY", "LC_NAME", "LC_NUMERIC", "LC_PAPER",   "LC_TELEPHONE", "LC_TIME",           "TERM",
        "TZ"};
    return std::find(std::begin(kPassed), std::end(kPassed), name) != std::end(kPassed);
}

// The job's whole environment, built: the language, terminal and time zone of the daemon, a HOME
// and cache of its own, its configuration's variables and secrets, then the runner's, in the
// order where a later one of the same name wins.
std::vector<std::string> job_env(const job::JobConfig& config, const fs::path& job_dir, const std::optional<std::string>& api_base,
                                 const std::optional<fs::path>& daemon_config) {
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && passed_to_jobs(entry.substr(0, eq)))
            env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    const fs::path home = job_dir / kHomeDir;
    env.emplace_back("HOME", home.string());
    env.emplace_back("XDG_CACHE_HOME", (home / ".cache").string());
    env.emplace_back("TMPDIR", "/tmp");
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
    // The program's folder where the job sees it.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const char* inherited = std::getenv("PATH");
    if (!ec && exe.has_parent_path())
        env.emplace_back("PATH", program_folder_in_job(exe.parent_path()).string() + ":" + (inherited ? inherited : ""));
    else if (inherited)
        env.emplace_back("PATH", inherited);
    std::vector<std::string> out;
    for (auto& [name, value] : env) {
        const std::string prefix = name + "=";
        std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
        out.push_back(prefix + value);
    }
    return out;
}

// A new file of the job folder, the daemon's user's alone. The folder lives for one run, so
// nothing is synced: a crash loses it whole, and the next start removes it.
std::expected<void, ContextError> write_private(const fs::path& file, std::string_view data) {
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
std::expected<void, ContextError> make_private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fs_error(ec));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(fs_error(ec));
    return {};
}

// Gives the job folder and the files at its top to the job's user (a root daemon's jobs run as
// one; the workspace copy is made theirs as it is made), without following links.
std::expected<void, ContextError> give_to(const fs::path& dir, uint32_t uid, uint32_t gid) {
    if (::lchown(dir.c_str(), uid, gid) != 0) return std::unexpected(fs_error(std::error_code(errno, std::system_category())));
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (::lchown(it->path().c_str(), uid, gid) != 0)
            return std::unexpected(fs_error(std::error_code(errno, std::system_category())));
    if (ec) return std::unexpected(fs_error(ec));
    return {};
}

// The bytes a tmpfs of the running job holds, seen through its root.
uint64_t tmpfs_used(int pid, std::string_view path) {
    struct statfs st{};
    const std::string at = "/proc/" + std::to_string(pid) + "/root" + std::string(path);
    if (::statfs(at.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
}

// The size of the one tmpfs of a job's /tmp and /dev/shm, in MiB. One more MiB than the disk
// quota: a job that fills it is over the quota. What it holds is memory: a memory cgroup counts
// it, an rlimit does not, so without a cgroup it is no larger than the memory bound either.
uint64_t tmp_size_mb(uint64_t quota_mb, uint64_t memory_bytes, bool cgroup_bounds_memory) {
    const uint64_t memory_mb = memory_bytes >> 20;
    if (!quota_mb) return memory_mb;
    return cgroup_bounds_memory || !memory_mb ? quota_mb + 1 : std::min(quota_mb + 1, memory_mb);
}

// The job folder as the script finds it: the repository's copy as its workspace, the script and
// its output files, the job's user's when the daemon is root.
struct JobFolder {
    fs::path job_dir;
    fs::path workspace;
    std::string script;
    bool as_job_user = false;
    std::optional<JobUser> own_user;
    uint32_t job_uid = 65534, job_gid = 65534;
};

std::expected<JobFolder, ContextError> make_job_folder(const job::ComputeJob& job, const fs::path& repo, const fs::path& work_dir,
                                                       const std::optional<std::pair<uint32_t, uint32_t>>& job_user,
                                                       uint64_t max_disk_mb, const std::atomic<bool>* cancel) {
    const job::JobConfig& config = job.config;
    std::error_code ec;
    // A folder left by an interrupted run of the same job goes first, so the copy lands as the
    // workspace and not inside an old one.
    // Absolute: the script's path and the job's variables must hold from inside the workspace.
    const fs::path job_dir = fs::absolute(work_dir / job.id, ec);
    if (ec) return std::unexpected(fs_error(ec));
    const fs::path workspace = job_dir / runner::kWorkspaceDir;
    runner::discard_job_folder(job_dir);
    if (auto made = make_private_folder(job_dir); !made) return std::unexpected(made.error());
    // A root daemon's job runs as its unprivileged user: its folder is that user's. Unless one is
    // set, the user is the job's own, held until the job and everything it left are gone.
    const bool as_job_user = ::geteuid() == 0;
    std::optional<JobUser> own_user;
    uint32_t job_uid = job_user ? job_user->first : 65534, job_gid = job_user ? job_user->second : 65534;
    if (as_job_user && !job_user) {
        auto taken = JobUser::take();
        if (!taken) return std::unexpected(ContextError(taken.error()));
        own_user.emplace(std::move(*taken));
        job_uid = own_user->uid();
        job_gid = own_user->gid();
    }
    const auto copied = runner::copy_tree(repo, workspace, cancel,
                                          as_job_user ? std::optional(runner::Owner{job_uid, job_gid}) : std::nullopt);
    if (!copied) return std::unexpected(with_cause("repo copy failed", copied.error()));
    // The copy counted what it wrote, as a walk of the workspace would.
    if (auto quota = runner::check_disk_quota(*copied, max_disk_mb); !quota) {
        runner::remove_job_folder(job_dir);
        return std::unexpected(with_cause("repo exceeds job disk quota", quota.error().message()));
    }
    const std::string script =
        runner::build_script(config.steps, runner::script_context(job.inputs, job.matrix, config.env), config.name,
                             (job_dir / runner::kStepTimesFile).string());
    if (auto w = write_private(job_dir / runner::kScriptFile, script); !w) return std::unexpected(w.error());
    for (auto name : {runner::kStdoutFile, runner::kStderrFile})
        if (auto made = write_private(job_dir / name, {}); !made) return std::unexpected(made.error());
    return JobFolder{job_dir, workspace, script, as_job_user, std::move(own_user), job_uid, job_gid};
}

// The job's cgroup, begun: made meanwhile on a thread of its own when it fences the job off the
// machine's addresses, else when asked for.
struct JobCgroupStart {
    std::optional<LoopbackFence> fence;
    std::future<JobCgroup> made;
};

JobCgroupStart start_job_cgroup(const std::string& job_id, uint64_t memory_bytes, bool own_network,
                                const std::optional<HttpEndpoint>& api) {
    std::optional<LoopbackFence> fence;
    if (!own_network) {
        const bool loopback_api = api && (api->host == "localhost" || api->host == "::1" || api->host.starts_with("127."));
        fence = machine_fence(loopback_api ? std::optional(api->port) : std::nullopt);
    }
    auto made_cgroup = std::async(fence ? std::launch::async : std::launch::deferred, [id = job_id, memory_bytes, fence] {
        return JobCgroup::create(id, memory_bytes, kMaxJobProcesses, fence ? &*fence : nullptr);
    });
    return JobCgroupStart{std::move(fence), std::move(made_cgroup)};
}

// What the sandbox shows of the job folder and hides of the machine, with the configuration's
// view in place of its file; the job's HOME made and the folder given to the job's user.
std::expected<SandboxLayout, ContextError> sandbox_layout(const JobFolder& folder, std::vector<fs::path> hidden,
                                                          const std::optional<fs::path>& daemon_config,
                                                          const std::optional<std::string>& config_view) {
    const fs::path& job_dir = folder.job_dir;
    SandboxLayout layout{.job_dir = job_dir, .hidden = std::move(hidden), .view = std::nullopt};
    if (daemon_config && config_view) {
        const fs::path view = job_dir / "config.toml";
        if (auto w = write_private(view, *config_view); !w) return std::unexpected(w.error());
        layout.view = std::pair{view, *daemon_config};
    }
    if (auto made = make_private_folder(job_dir / kHomeDir); !made) return std::unexpected(made.error());
    if (folder.as_job_user)
        if (auto given = give_to(job_dir, folder.job_uid, folder.job_gid); !given) return std::unexpected(given.error());
    return layout;
}

// The watch over the running job: its time limit, its folder and /tmp against the disk quota, its
// cgroup's bounds, and the looks at what it uses.
ProcessWatch job_watch(int pid, const fs::path& job_dir, uint64_t limit_secs, uint64_t quota_mb,
                       std::chrono::milliseconds disk_interval, const std::atomic<bool>* cancel, JobCgroup& cgroup,
                       JobUsage& usage) {
    ProcessWatch watch;
    watch.time_limit = std::chrono::seconds(std::min<uint64_t>(limit_secs, 100ull * 365 * 24 * 3600));
    watch.watch_dir = job_dir;
    watch.quota_mb = quota_mb;
    watch.disk_interval = disk_interval;
    watch.cancel = cancel;
    // /dev/shm is a folder of the same tmpfs.
    watch.extra_disk_bytes = [pid] { return tmpfs_used(pid, "/tmp"); };
    watch.breach = [&cgroup] { return cgroup.breach(); };
    watch.sample = [&usage, pid] {
        if (auto tree = sample_tree(pid)) usage.observe(*tree, JobUsage::Clock::now());
    };
    watch.disk_seen = [&usage](uint64_t bytes) { usage.observe_disk(bytes); };
    return watch;
}

// Why a job that did not exit ended, in the log.
void log_wait_end(const WaitOutcome& waited, const std::string& job_id, uint64_t limit_secs) {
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
            mw_core::log::warn(kTarget, "Local job {} cancelled; killed", job_id);
            break;
        case WaitOutcome::Kind::OverLimit:
            mw_core::log::warn(kTarget, "Local job {} ended: {}", job_id, waited.detail);
            break;
        default:
            break;
    }
}

// The result, from the ended job's status and what it left in its folder, which then goes.
result::JobResult collect_result(const job::ComputeJob& job, const mw_core::Identity& identity, const JobFolder& folder,
                                 const WaitOutcome& waited, std::chrono::steady_clock::duration elapsed, JobUsage& usage,
                                 const std::shared_ptr<runner::ArtifactSink>& artifact_sink) {
    const job::JobConfig& config = job.config;
    const fs::path& job_dir = folder.job_dir;
    const fs::path& workspace = folder.workspace;
    const std::string& script = folder.script;
    // The shell is the sandbox's first process: its own status tells an exit from a signal.
    const int exit_code = waited.exit_code();
    const auto execution_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    usage.finish(waited.cpu_usec, waited.max_rss_bytes, elapsed);

    // Collection: every read is capped and stays inside the job folder.
    const auto secrets = runner::secret_values_of(config.secrets);
    std::string out = runner::read_capped_tail_beneath(job_dir, runner::kStdoutFile, runner::kLogTailCap);
    std::string err = runner::read_capped_tail_beneath(job_dir, runner::kStderrFile, runner::kLogTailCap);
    runner::redact_secrets(out, secrets);
    runner::redact_secrets(err, secrets);
    // Why the worker ended it, where its author reads what went wrong.
    if (waited.kind == WaitOutcome::Kind::OverLimit || waited.kind == WaitOutcome::Kind::OverQuota) {
        if (!err.empty() && err.back() != '\n') err += '\n';
        err += "marrowfen: job ended: " + waited.detail + "\n";
    }
    const auto collected = runner::collect_artifacts(workspace, config.artifacts, kTarget);
    const std::string outputs_file =
        runner::read_capped_exact_beneath(job_dir, runner::kOutputsFile, runner::kOutputsCap).value_or("");
    auto outputs = runner::finalize_job_outputs(outputs_file, config, job.inputs, job.matrix);
    std::string summary = runner::read_capped_exact_beneath(job_dir, runner::kSummaryFile, runner::kSummaryCap).value_or("");
    const std::string times_file =
        runner::read_capped_exact_beneath(job_dir, runner::kStepTimesFile, runner::kStepTimesCap).value_or("");
    auto step_times = runner::parse_step_times(times_file, config.steps.size());
    runner::redact_secrets(summary, secrets);
    summary = mw_core::utf8::lossy(summary);
    // What the job left in its folder counts as well as what it held while running.
    usage.observe_disk(runner::dir_size_bytes(job_dir));
    // A failed job's script stays readable where its result is shown.
    result::KeptScript kept;
    if (exit_code != 0) kept = runner::keep_failed_script(script, err, secrets);
    // Gone from its name before the result is built; the files go on a background thread.
    if (!runner::discard_job_folder(job_dir))
        mw_core::log::warn(kTarget, "Job folder {} could not be removed", log_text(job_dir.string()));

    const auto stored = runner::persist_artifacts(artifact_sink, collected);
    std::vector<result::CollectedArtifact> hashed;
    hashed.reserve(collected.size());
    for (const auto& [name, bytes] : collected) hashed.push_back({name, bytes});
    auto res = result::JobResult::create(identity, job.id, exit_code, out, err, hashed, execution_ms, usage.figures());
    res.script = std::move(kept);
    res.step_times = std::move(step_times);
    // Each setter signs again; with nothing to set, the signature it would make is the one made.
    if (!stored.empty()) res.set_artifact_blobs(identity, stored);
    if (!outputs.empty()) res.set_outputs(identity, std::move(outputs));
    res.set_summary(std::move(summary));
    mw_core::log::info(kTarget, "Local job {} completed with exit code {}", job.id, exit_code);
    return res;
}

}  // namespace

std::vector<fs::path> signer_paths(std::string_view command) {
    std::vector<fs::path> out;
    bool program = true;
    size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
        const size_t start = i;
        while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
        std::string_view word = command.substr(start, i - start);
        if (word.empty()) break;
        if (std::exchange(program, false)) continue;
        if (const auto eq = word.rfind('='); eq != std::string_view::npos) word.remove_prefix(eq + 1);
        while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
        while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
        if (word.starts_with('/')) out.emplace_back(word);
    }
    return out;
}

void LocalExecutor::hide_wallet_files(const mw_core::config::PaymentsConfig& payments) {
    if (payments.lnd) add_hidden(payments.lnd->macaroon_path);
    for (const auto& evm : payments.evm) {
        if (evm.keystore_path) add_hidden(*evm.keystore_path);
        if (evm.key_password_file) add_hidden(*evm.key_password_file);
        for (auto& path : signer_paths(evm.signer_command)) add_hidden(std::move(path));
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
    if (!runner::valid_job_id(job.id)) return std::unexpected(ContextError("invalid job id"));
    std::error_code ec;
    if (!fs::is_directory(repo, ec)) return std::unexpected(ContextError("repo path missing"));
    if (!config.services.empty()) return std::unexpected(ContextError("services require docker execution mode"));
    if (config.container) return std::unexpected(ContextError("container jobs require docker execution mode"));
    const uint64_t limit_secs = runner::effective_limits(job.requirements, config.timeout_secs, limits_).timeout_secs;

    // Without network access the job has a network of its own, with only a loopback; its API
    // address there is carried to the real one.
    const bool own_network = !job.requirements.network;
    std::optional<HttpEndpoint> api = api_base_ ? http_endpoint(*api_base_) : std::nullopt;
    std::optional<std::string> job_api_base = api_base_;
    if (own_network) job_api_base = api ? std::optional(fmt::format("http://127.0.0.1:{}", api->port)) : std::nullopt;

    // Memory and processes bounded by a cgroup of the job's own, else by rlimits. With network
    // access the job keeps the machine's network, fenced off from the loopback, the unspecified
    // address and the machine's own addresses (but for a loopback API's port). A fenced group is
    // made while the repository is copied; others are made ahead and only bounded here.
    const uint64_t memory_bytes = runner::effective_limits(job.requirements, config.timeout_secs, limits_).memory_mb << 20;
    auto [fence, made_cgroup] = start_job_cgroup(job.id, memory_bytes, own_network, api);

    // Preparation.
    auto folder = make_job_folder(job, repo, work_dir_, job_user_, limits_.max_disk_mb, cancel);
    if (!folder) return std::unexpected(folder.error());
    const fs::path& job_dir = folder->job_dir;
    const fs::path& workspace = folder->workspace;
    const uint32_t job_uid = folder->job_uid, job_gid = folder->job_gid;
    auto layout = sandbox_layout(*folder, hidden_paths(), daemon_config_, config_view_);
    if (!layout) return std::unexpected(layout.error());

    JobCgroup cgroup = made_cgroup.get();
    if (fence && !cgroup.fenced())
        mw_core::log::warn(kTarget, "Local job {} has network access and the machine's loopback: no cgroup2 connect fence here",
                           job.id);
    SandboxCommand sh{.layout = std::move(*layout),
                      .cwd = workspace,
                      .argv = {"sh", (job_dir / runner::kScriptFile).string()},
                      .env = job_env(config, job_dir, job_api_base, daemon_config_),
                      .stdout_file = job_dir / runner::kStdoutFile,
                      .stderr_file = job_dir / runner::kStderrFile,
                      .uid = job_uid,
                      .gid = job_gid,
                      .tmp_size_mb = tmp_size_mb(limits_.max_disk_mb, memory_bytes, cgroup.bounds_memory()),
                      .cgroup_procs = cgroup.procs_files(),
                      .rlimit_data = cgroup.bounds_memory() ? 0 : memory_bytes,
                      .rlimit_nproc = cgroup.bounds_processes() ? 0 : kMaxJobProcesses,
                      .own_network = own_network,
                      .listen_port = own_network && api ? std::optional(api->port) : std::nullopt};

    // Running.
    const auto start = std::chrono::steady_clock::now();
    auto child = spawn_sandboxed_with(sh);
    if (!child) {
        runner::remove_job_folder(job_dir);
        return std::unexpected(with_cause("failed to spawn job script", child.error()));
    }
    std::optional<ApiRelay> relay;
    if (child->listener >= 0) relay.emplace(child->listener, *api);
    mw_core::log::info(kTarget, "Local job {} started (time limit {}s)", job.id, limit_secs);
    const int pid = child->pid;
    // What it used at its peak: its processes while it runs, its folders (with its /tmp) at each
    // measurement and once more at its end, and what the kernel counted for it.
    JobUsage usage;
    usage.started(start);
    const ProcessWatch watch = job_watch(pid, job_dir, limit_secs, limits_.max_disk_mb, disk_interval_, cancel, cgroup, usage);
    const WaitOutcome waited = watch_process_group(pid, watch);
    if (auto peak = cgroup.memory_peak()) usage.observe_memory(*peak);
    relay.reset();
    // What the job leaves for the kernel to take apart (its mounts, its cgroups) goes meanwhile.
    runner::after_the_job([cgroup = std::move(cgroup), ns = child->mount_ns]() mutable {
        if (ns >= 0) ::close(ns);
        const JobCgroup gone = std::move(cgroup);
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log_wait_end(waited, job.id, limit_secs);
    return collect_result(job, identity, *folder, waited, elapsed, usage, artifact_sink_);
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
