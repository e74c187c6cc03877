/*
 * Runs one compute job in a Docker container and turns what it leaves behind into a result. The
 * job goes through image checks, a pull, a private job folder holding a copy of the repository and
 * a generated script, optional service containers, and then the job container itself. A race
 * between container exit, time limit and disk quota ends the run; the folder is read back once
 * removal of the container has been tried. Setup failures come back as errors, while a failed,
 * timed-out or over-quota job still yields a report, told apart by its exit code. Blocking file
 * work runs on separate threads between awaits.
 */
#include "mw_runner/docker_runner.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "mw_runner/capped_read.hpp"
#include "container_settings.hpp"
#include "mw_runner/disk_quota.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_runner/job_script.hpp"
#include "kept_script.hpp"
#include "step_times.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "own_thread.hpp"
#include "port_json.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {

namespace log = mw_core::log;
namespace fs = std::filesystem;
using json = nlohmann::json;
using mw_core::ContextError;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The semicolon makes echo run whether or not the script succeeded, so the container itself
// normally ends with 0 and the job's real status is in the file. A script that exits with 3 leaves
// "3" in exit_code while the engine reports 0; read_report relies on this split.
constexpr const char* kContainerCmd =
    "cd /workspace && sh /job/run.sh > /job/stdout.log 2> /job/stderr.log; echo $? > /job/exit_code";
constexpr const char* kHostAlias = "host.docker.internal";

// Runs "cp -a {from} {to}" with its output discarded; the status, or -1 when it cannot start.
int copy_tree(const fs::path& from, const fs::path& to, std::string& spawn_error) {
    namespace process = mw_core::process;
    // cp makes the target itself the copy only while the target does not exist; into an existing
    // directory it would nest the source one level deeper. The caller meets this by starting from
    // a freshly made job folder.
    process::Command cmd;
    cmd.program = "cp";
    cmd.args = {"-a", from.string(), to.string()};
    cmd.out = cmd.err = process::Stdio::Null;
    auto ran = process::run(cmd);
    if (!ran) {
        spawn_error = ran.error().message();
        return -1;
    }
    // A cp ended by a signal has no exit code, so it counts as 128: a plain failure, distinct from
    // the -1 kept for a process that never started.
    return ran->status.exited ? ran->status.code : 128;
}

// Expects the bare host without a port and compares it as written, with no name lookup. IPv6
// loopback is accepted with or without brackets.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    return host.starts_with("127.");
}

// Outcome of the wait, in the order the first of them decides.
struct WaitResult {
    // The starting value is Error, so a result nobody filled in reads as a failure rather than as
    // a clean exit with code 0.
    enum class Kind { Status, Error, DiskQuota, TimedOut } kind = Kind::Error;
    int64_t code = 0;
    std::string error;
};

// Ends when the engine reports the container stopped. A positive status becomes Error because the
// wrapper command normally ends with 0, so anything else means the shell or the container itself
// broke. The status then survives just in the text and in code; end_code turns the kind into -1.
asio::awaitable<WaitResult> wait_branch(DockerClient& docker, const std::string& id) {
    auto w = co_await docker.wait_container(id);
    if (!w) co_return WaitResult{WaitResult::Kind::Error, 0, w.error().message};
    if (w->status_code > 0) {
        std::string text = "container exited with status " + std::to_string(w->status_code);
        if (!w->error.empty()) text += ": " + w->error;
        co_return WaitResult{WaitResult::Kind::Error, w->status_code, text};
    }
    co_return WaitResult{WaitResult::Kind::Status, w->status_code, {}};
}

asio::awaitable<WaitResult> time_branch(uint64_t secs) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(secs));
    // as_tuple delivers cancellation as a value instead of an exception. A cancelled timer
    // therefore also returns TimedOut, which does no harm because the race has been decided by
    // then and the loser's value is dropped.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return WaitResult{WaitResult::Kind::TimedOut, 0, {}};
}

asio::awaitable<WaitResult> disk_branch(fs::path dir, uint64_t quota_mb) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        // A quota of 0 means no limit, yet the branch must not finish or it would win the race. It
        // parks on a timer that never expires and waits to be cancelled.
        if (quota_mb == 0) t.expires_at(asio::steady_timer::time_point::max());
        else t.expires_after(std::chrono::seconds(5));
        // The five seconds start anew after each measurement, so a slow walk over a large folder
        // delays the next check instead of piling checks up. A breach can thus go unnoticed for
        // five seconds plus the measuring time.
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return WaitResult{WaitResult::Kind::Error, 0, "cancelled"};
        // Named first: GCC 12 may destroy a lambda built inside an awaited expression twice.
        auto measure = [dir, quota_mb](const std::atomic<bool>&) {
            auto r = enforce_disk_quota(dir, quota_mb);
            return r ? std::string() : r.error().message();
        };
        // An empty string stands for "within quota"; any error text counts as a breach. The text
        // itself is replaced by a fixed message.
        auto over = co_await on_own_thread(std::move(measure));
        if (!over.empty()) co_return WaitResult{WaitResult::Kind::DiskQuota, 0, "job disk quota exceeded"};
    }
}

// Removes the job folder unless disarmed: the run's own clean-up takes over once the container
// started.
struct FolderGuard {
    fs::path dir;
    // Cleared by run once the container has started. Until then each early return, and an
    // exception too, removes the folder through the destructor.
    bool armed = true;
    ~FolderGuard() {
        if (armed) remove_job_folder(dir);
    }
};

// The peaks the sampler saw, read under its lock: CPU percent and memory bytes.
std::pair<double, uint64_t> peaks_of(PeakCell& cell) {
    double peak_cpu = 0;
    uint64_t peak_mem = 0;
    {
        // The sampler may still be writing when this is called, so both values are copied under
        // one lock and belong together.
        std::lock_guard lk(cell.mutex);
        peak_cpu = cell.cpu_percent;
        peak_mem = cell.mem_bytes;
    }
    return {peak_cpu, peak_mem};
}

// The ended job's folder measured once more against the quota, its size in MiB, and removed.
uint64_t measure_and_remove(const fs::path& job_dir, uint64_t quota, const std::string& jid) {
    // A breach found this late is logged and nothing more: the exit code has been settled already.
    if (auto q = enforce_disk_quota(job_dir, quota); !q)
        log::warn(kRunnerTarget, "Job {} exceeded disk quota: {}", jid, q.error().message());
    // Taken before the removal, which would leave nothing to measure. The shift rounds down, so
    // 1,572,864 bytes count as 1 MiB.
    uint64_t mb = dir_size_bytes(job_dir) >> 20;
    remove_job_folder(job_dir);
    return mb;
}

// The worker's image allowlist: the job's image and each service's must be on it (an empty list
// lets every image run, and says so).
std::expected<void, ContextError> check_images(const job::JobConfig& cfg, const std::vector<std::string>& allowed_images_) {
    if (allowed_images_.empty())
        log::warn(kRunnerTarget, "No allowed_images configured — any Docker image may run on this worker");
    // The check comes before the pull and before any folder exists, so a refusal here leaves
    // nothing to clean up.
    if (!image_allowed(cfg.docker_image, allowed_images_))
        return std::unexpected(ContextError("docker image '" + cfg.docker_image + "' is not in the worker allowlist"));
    for (const auto& s : cfg.services)
        if (!image_allowed(s.image, allowed_images_))
            return std::unexpected(ContextError("service image '" + s.image + "' is not in the worker allowlist"));
    return {};
}

// A folder left by an interrupted run of the same job goes first. The folder is the daemon's
// user's alone (the script may hold secrets); every failure below removes it again.
std::expected<void, ContextError> make_job_dir(const fs::path& job_dir) {
    remove_job_folder(job_dir);
    std::error_code fec;
    fs::create_directories(job_dir, fec);
    // The mode is replaced rather than added to, since a new directory's mode depends on the
    // process umask. It is skipped when creation failed, so that the first error is the one
    // reported.
    if (!fec) fs::permissions(job_dir, fs::perms::owner_all, fs::perm_options::replace, fec);
    if (fec) {
        remove_job_folder(job_dir);
        return std::unexpected(ContextError(fec.message()));
    }
    return {};
}

// The repository copied as the workspace, within the disk quota, and the job script beside it.
asio::awaitable<std::expected<void, ContextError>> fill_job_dir(fs::path repo_dir, fs::path workspace, fs::path job_dir,
                                                               uint64_t quota, std::string script) {
    // Lambdas and awaitables are named before they are awaited (GCC 12 may destroy temporaries
    // of an awaited expression twice).
    auto copy_fn = [repo_dir, workspace](const std::atomic<bool>&) {
        std::string why;
        int rc = copy_tree(repo_dir, workspace, why);
        return std::pair{rc, why};
    };
    // Copying can take long, so it runs on its own thread and leaves the executor free for other
    // coroutines. The lambda holds copies of both paths.
    auto copied = co_await on_own_thread(std::move(copy_fn));
    if (copied.first == -1)
        co_return std::unexpected(ContextError(copied.second).context("failed to copy repo for docker run"));
    if (copied.first != 0) co_return std::unexpected(ContextError("repo copy failed"));
    // The quota is applied to the finished copy, before the script is written or any container
    // exists. A repository that is too large therefore costs one full copy but no engine work.
    if (auto q = enforce_disk_quota(workspace, quota); !q) {
        remove_job_folder(job_dir);
        co_return std::unexpected(ContextError(q.error().message()).context("repo exceeds job disk quota"));
    }
    // The script is readable by its owner alone. Parents are not created because the job folder
    // must already be there; a missing one is an error, not something to recreate with other
    // permissions.
    if (auto w = mw_core::fs::write_atomic(job_dir / kScriptFile, script, {.mode = 0600, .create_parents = false}); !w)
        co_return std::unexpected(ContextError(w.error().message()));
    co_return std::expected<void, ContextError>{};
}

// What the engine holds for one run: its service containers, and its job container once made,
// each in the ledger while it exists.
struct RunObjects {
    DockerClient& docker_;
    std::shared_ptr<EngineLedger> ledger_;
    std::string engine;
    std::optional<ServiceSet> services;
    std::optional<std::string> services_network;

    // The job's service containers, on a network of their own and bounded like the job.
    asio::awaitable<std::expected<void, ContextError>> start_services(const DockerJob& job, const EffectiveLimits& lim,
                                                                      HealthPolling health_polling) {
        const auto& cfg = job.config;
        // The job's limits are converted to the engine's units: 2 cores become 2,000,000,000
        // nano-CPUs and 512 MB become 536,870,912 bytes. They bound the services separately from
        // the job container, which gets its own figures in plan_job_container.
        const ServiceLimits svc_limits{int64_t(lim.cpu_cores) * 1'000'000'000ll,
                                       int64_t(std::min<uint64_t>(lim.memory_mb, uint64_t(1) << 43) << 20)};
        if (!cfg.services.empty()) {
            // The name is set before the start because the services are attached to that network.
            // plan_job_container later sees it and joins the job container to the same one; a job
            // without services leaves it empty.
            services_network = service_network_name(job.id);
            auto set = co_await start_job_services(docker_, job.id, cfg.services, *services_network,
                                                   job.requirements.network, svc_limits, health_polling, ledger_);
            if (!set) co_return std::unexpected(set.error());
            services = std::move(*set);
        }
        co_return std::expected<void, ContextError>{};
    }

    // Has to be awaited by hand on the ways out after the services started, since a destructor
    // cannot co_await. Without services it does nothing.
    asio::awaitable<void> teardown() {
        if (services) co_await services->teardown(docker_);
    }

    // Recorded until the engine confirms it gone; a failed removal is left to the next sweep.
    asio::awaitable<void> remove_job_container(const std::string& cid) {
        // A 404 means the engine no longer knows the container, which is as good as a successful
        // removal for the ledger. Any other error keeps the entry.
        auto removed = co_await docker_.remove_container(cid, true, true, false);
        if (ledger_ && (removed || removed.error().code == 404))
            ledger_->forget_id(EngineObject::Container, engine, cid);
    }

    // The job container made and started; its id. On a failure what the run made goes again.
    asio::awaitable<std::expected<std::string, ContextError>> start_job_container(const ContainerPlan& plan) {
        // The name is recorded before the engine is asked, so a process that dies between the
        // request and its answer still leaves a trace of what may exist. The answer then either
        // adds the id or drops the entry. The ledger is optional, hence the checks.
        if (ledger_) ledger_->intend(EngineObject::Container, engine, plan.name);
        auto created = co_await docker_.create_container(plan.name, plan.body_json);
        if (ledger_) {
            if (created) ledger_->created(EngineObject::Container, engine, plan.name, *created);
            else ledger_->forget(EngineObject::Container, engine, plan.name);
        }
        if (!created) {
            co_await teardown();
            co_return std::unexpected(ContextError(created.error().message).context("failed to create container"));
        }
        const std::string id = *created;
        auto start = co_await docker_.start_container(id);
        if (!start) {
            // Mend: the container we created is removed rather than left holding its name.
            co_await remove_job_container(id);
            co_await teardown();
            co_return std::unexpected(ContextError(start.error().message).context("failed to start container"));
        }
        co_return id;
    }
};

// The first of the container's end, the time limit and a disk quota breach.
asio::awaitable<WaitResult> first_end(DockerClient& docker_, std::string id, uint64_t timeout_secs, fs::path job_dir,
                                      uint64_t quota) {
    // Coroutines start lazily and wait_branch keeps a reference to the id, so the id is a by-value
    // parameter here and lives in this frame until the race is over.
    auto wb = wait_branch(docker_, id);
    auto tb = time_branch(timeout_secs);
    auto db = disk_branch(job_dir, quota);
    // The operator resumes with the first branch to finish without throwing and cancels the
    // others. The branches return failures as values, so a container error also ends the race.
    auto wait_or_time = std::move(wb) || std::move(tb);
    auto first_end = std::move(wait_or_time) || std::move(db);
    auto raced = co_await std::move(first_end);
    // The result is a variant with one alternative per branch, all of the same type. The visit
    // drops which branch won, as kind already says so.
    co_return std::visit([](auto& r) { return r; }, raced);
}

// The job's exit code as the wait decided it: a time-out (-2) or a quota breach (-3) kills the
// container first; an engine error is -1.
asio::awaitable<int32_t> end_code(DockerClient& docker_, std::string id, WaitResult outcome, uint64_t timeout_secs) {
    int32_t code = -1;
    switch (outcome.kind) {
    // wait_branch has turned positive statuses into Error, so what arrives here is normally 0. The
    // script's own status comes later from the exit_code file.
    case WaitResult::Kind::Status: code = int32_t(outcome.code); break;
    case WaitResult::Kind::DiskQuota:
        log::warn(kRunnerTarget, "Job exceeded disk quota; killing container");
        (void)co_await docker_.kill_container(id);
        code = -3;
        break;
    case WaitResult::Kind::TimedOut:
        log::warn(kRunnerTarget, "Job timed out after {}s", timeout_secs);
        (void)co_await docker_.kill_container(id);
        code = -2;
        break;
    case WaitResult::Kind::Error:
        log::warn(kRunnerTarget, "Container error: {}", log_text(outcome.error));
        code = -1;
        break;
    }
    co_return code;
}

// What the ended job left in its folder, into the report; the exit code as the container wrote
// it unless the run ended it.
int32_t read_report(RunReport& rep, int32_t code, const fs::path& job_dir, const fs::path& workspace, const DockerJob& job,
                    const std::string& script, const std::vector<std::string>& secrets) {
    const auto& cfg = job.config;
    // The codes -2 and -3 stand even if the script managed to write its status just before the
    // kill. Otherwise a readable file wins: an engine error of -1 with "3" in the file reports 3,
    // and a missing or malformed file leaves the code from the wait.
    if (code != -2 && code != -3) {
        if (auto t = read_capped_exact_beneath(job_dir, "exit_code", 64))
            if (auto v = parse_exit_code_file(*t)) code = *v;
    }
    rep.stdout_tail = read_capped_tail_beneath(job_dir, kStdoutFile, kLogTailCap);
    rep.stderr_tail = read_capped_tail_beneath(job_dir, kStderrFile, kLogTailCap);
    redact_secrets(rep.stdout_tail, secrets);
    redact_secrets(rep.stderr_tail, secrets);
    auto outputs = read_capped_exact_beneath(job_dir, kOutputsFile, kOutputsCap);
    rep.outputs = finalize_job_outputs(outputs.value_or(std::string()), cfg, job.inputs, job.matrix);
    auto summary = read_capped_exact_beneath(job_dir, kSummaryFile, kSummaryCap).value_or(std::string());
    // Redaction works on the raw bytes, before invalid UTF-8 is replaced, because the replacement
    // could alter a secret containing such bytes and keep it from matching.
    redact_secrets(summary, secrets);
    rep.summary = mw_core::utf8::lossy(summary);
    rep.artifacts = collect_artifacts(workspace, cfg.artifacts, kRunnerTarget);
    auto times = read_capped_exact_beneath(job_dir, kStepTimesFile, kStepTimesCap);
    rep.step_times = parse_step_times(times.value_or(std::string()), cfg.steps.size());
    // Decided on the final code, after the file had its say, so -1, -2 and -3 also keep the
    // script. It is given the stderr tail that has already been redacted.
    if (code != 0) rep.script = keep_failed_script(script, rep.stderr_tail, secrets);
    return code;
}

}  // namespace

// Returns the base to use and whether it was changed. A localhost base with port 8080 keeps its
// scheme, port and path and gets just a new host, with true; text that does not parse or names
// another host comes back untouched, with false.
std::pair<std::string, bool> container_api_base(const std::string& api_base) {
    auto u = boost::urls::parse_uri(api_base);
    if (!u) return {api_base, false};
    std::string host(u->encoded_host_address());
    if (!is_loopback_host(host)) return {api_base, false};
    boost::urls::url v(*u);
    v.set_host_name(kHostAlias);
    return {std::string(v.buffer()), true};
}

std::optional<int32_t> parse_exit_code_file(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    // from_chars accepts a minus but no plus, so one plus is taken off first. The second test is
    // needed because "+-5" would otherwise pass as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    int32_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole trimmed text must be one number that fits 32 bits. "3" followed by a newline gives
    // 3, while an empty file, "3 4" and 2147483648 give nothing.
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::expected<ContainerPlan, ContextError> plan_job_container(const DockerJob& job, const EffectiveLimits& limits,
                                                      const fs::path& workspace, const fs::path& job_dir,
                                                      const std::optional<std::string>& services_network,
                                                      const std::optional<std::string>& api_base,
                                                      const std::vector<std::string>& allowed_volumes) {
    const auto& cfg = job.config;
    static const job::JobContainer no_container;
    const job::JobContainer& c = cfg.container ? *cfg.container : no_container;
    // Services imply a network even when the job did not ask for one, since the job container must
    // reach them. This flag also decides the port check, the API address and the network mode
    // below.
    bool networked = job.requirements.network || services_network.has_value();
    if (!networked)
        for (const auto& p : c.ports)
            if (p.host) return std::unexpected(ContextError("container ports need network access: set network: true"));
    auto binds = build_container_binds(workspace, job_dir, c.volumes, allowed_volumes);
    if (!binds) return std::unexpected(binds.error());

    json exposed = json::object(), bindings = json::object();
    add_container_ports(c.ports, exposed, bindings);
    int64_t nano = int64_t(limits.cpu_cores) * 1'000'000'000ll;
    // The container's own request can lower the CPU share but not lift it above the job's limit.
    // The floor of 1 matters because the engine reads 0 as unlimited: a request of 0 becomes 1,
    // and 500,000,000 under a 2-core limit stays half a core.
    if (c.resources.nano_cpus) nano = std::max<int64_t>(std::min(nano, *c.resources.nano_cpus), 1);
    // Memory MB below 2^43 always: the effective limit never exceeds the worker's own ceiling.
    int64_t mem = int64_t(std::min<uint64_t>(limits.memory_mb, uint64_t(1) << 43) << 20);
    // The smaller of limit and request applies, with a floor of 64 MiB: under a 512 MiB limit a
    // request for 128 MiB is kept and one for 16 MiB becomes 64 MiB.
    if (c.resources.memory_bytes) mem = std::max<int64_t>(std::min(mem, *c.resources.memory_bytes), 64ll << 20);

    // /dev/shm is memory of the container: it is bounded by the container's own limit.
    if (c.resources.shm_bytes && *c.resources.shm_bytes < 0)
        return std::unexpected(ContextError("container shm_bytes " + std::to_string(*c.resources.shm_bytes) + " is negative"));
    // Compared with the value just narrowed, not with the job's limit: if the container asked for
    // 128 MiB of memory, 256 MiB of shared memory is refused even in a 512 MiB job. It is an error
    // rather than a silent cut.
    if (c.resources.shm_bytes && *c.resources.shm_bytes > mem)
        return std::unexpected(ContextError("container shm_bytes " + std::to_string(*c.resources.shm_bytes) +
                                            " exceeds the job's memory limit of " + std::to_string(mem) + " bytes"));

    json env = json::array();
    // Entries with an invalid name are left out without an error. A name found in two of the maps
    // yields two entries in this order, as nothing here merges them.
    for (const auto* m : {&cfg.env, &cfg.secrets, &c.env})
        for (const auto& [k, v] : *m)
            if (valid_env_key(k)) env.push_back(k + "=" + v);
    env.push_back("MF_OUTPUTS=/job/outputs.env");
    env.push_back("MF_SUMMARY=/job/summary.md");
    bool rewrote = false;
    // The API address is passed on only together with a token; a job without a token gets neither.
    if (!cfg.job_token.empty()) {
        env.push_back("MF_JOB_TOKEN=" + cfg.job_token);
        if (api_base) {
            // The worker's own loopback is the container's own: name an address it can reach.
            auto [base, changed] = networked ? container_api_base(*api_base) : std::pair{*api_base, false};
            rewrote = changed;
            env.push_back("MF_API_URL=" + base);
        }
    }

    // All capabilities are dropped except DAC_OVERRIDE, which lets root in the container open
    // files owned by another user. The job folder and script are closed to everyone but the
    // daemon's user, so the job may depend on it.
    json host = {{"Binds", *binds},
                 {"NanoCpus", nano},
                 {"Memory", mem},
                 {"PidsLimit", 512},
                 {"CapDrop", {"ALL"}},
                 {"CapAdd", {"DAC_OVERRIDE"}},
                 {"SecurityOpt", {"no-new-privileges"}}};
    if (!bindings.empty()) host["PortBindings"] = bindings;
    if (c.resources.shm_bytes) host["ShmSize"] = *c.resources.shm_bytes;
    if (!networked) host["NetworkMode"] = "none";
    // Docker on Linux does not define this host name by itself, so the rewritten address would not
    // resolve without the entry.
    if (rewrote) host["ExtraHosts"] = {std::string(kHostAlias) + ":host-gateway"};

    json body = {{"Image", cfg.docker_image},
                 {"Cmd", {"sh", "-c", kContainerCmd}},
                 {"WorkingDir", "/workspace"},
                 {"Env", env}};
    if (!exposed.empty()) body["ExposedPorts"] = exposed;
    body["HostConfig"] = host;
    // The alias lets the services reach the job container as "main". A services network makes
    // networked true, so this never meets the "none" mode set above.
    if (services_network)
        body["NetworkingConfig"] = {{"EndpointsConfig", {{*services_network, {{"Aliases", {"main"}}}}}}};
    return ContainerPlan{sanitize_container_name(job.id), body.dump()};
}

std::expected<JobRunner, ContextError> JobRunner::with_socket(const std::string& socket_path, fs::path work_dir) {
    auto d = DockerClient::connect(socket_path);
    if (!d) return std::unexpected(ContextError(d.error().message).context("failed to connect to Docker socket"));
    return JobRunner(std::move(*d), std::move(work_dir));
}

asio::awaitable<std::expected<void, ContextError>> JobRunner::pull_image(std::string image,
                                                                 std::optional<RegistryLogin> login) {
    co_return co_await pull_docker_image(docker_, image, std::move(login));
}

asio::awaitable<std::expected<RunReport, ContextError>> JobRunner::run(const DockerJob& job, fs::path repo_dir) {
    const auto& cfg = job.config;
    // The id becomes a folder name below work_dir_ and the base of the container name, and that
    // folder is deleted recursively, so it is checked before anything else uses it.
    if (!valid_job_id(job.id)) co_return std::unexpected(ContextError("invalid job id"));
    const std::string name = sanitize_container_name(job.id);
    const EffectiveLimits lim = effective_limits(job.requirements, cfg.timeout_secs, limits);
    const uint64_t quota = limits.max_disk_mb;

    if (auto allowed = check_images(cfg, allowed_images_); !allowed) co_return std::unexpected(allowed.error());
    log::info(kRunnerTarget, "Running job {} in container {}", job.id, name);

    std::optional<RegistryLogin> login;
    if (cfg.container && cfg.container->credentials)
        login = RegistryLogin{cfg.container->credentials->username, cfg.container->credentials->password};
    auto pulled = co_await pull_docker_image(docker_, cfg.docker_image, std::move(login));
    if (!pulled) co_return std::unexpected(pulled.error());

    const std::string script = build_script(cfg.steps, script_context(job.inputs, job.matrix, cfg.env), cfg.name,
                                             "/job/" + std::string(kStepTimesFile));
    const fs::path job_dir = work_dir_ / job.id;
    const fs::path workspace = job_dir / kWorkspaceDir;
    if (auto made = make_job_dir(job_dir); !made) co_return std::unexpected(made.error());
    // Created after make_job_dir, which cleans up after its own failures, and before the first
    // step that can fail with a filled folder.
    FolderGuard folder_guard{job_dir};

    if (auto filled = co_await fill_job_dir(repo_dir, workspace, job_dir, quota, script); !filled)
        co_return std::unexpected(filled.error());

    // The reported time includes starting the services but not the pull or the repository copy,
    // and it stops when the race ends, before the container is killed or removed.
    const auto started = std::chrono::steady_clock::now();
    RunObjects objects{docker_, ledger_, docker_.socket_path(), std::nullopt, std::nullopt};
    if (auto services = co_await objects.start_services(job, lim, health_polling); !services)
        co_return std::unexpected(services.error());

    auto plan = plan_job_container(job, lim, workspace, job_dir, objects.services_network, api_base_, allowed_volumes_);
    if (!plan) {
        co_await objects.teardown();
        co_return std::unexpected(plan.error());
    }
    auto started_id = co_await objects.start_job_container(*plan);
    // No teardown here: start_job_container has already removed what the run made when it returns
    // an error.
    if (!started_id) co_return std::unexpected(started_id.error());
    const std::string id = *started_id;
    log::info(kRunnerTarget, "Container {} started for job {}", id, job.id);
    folder_guard.armed = false;  // from here on the run always ends with its own clean-up

    // Shared ownership is needed because the sampler is detached and may outlive this coroutine.
    // Setting stop after the race tells it to finish.
    auto cell = std::make_shared<PeakCell>();
    auto ex = co_await asio::this_coro::executor;
    auto sampler = sample_container_peaks(docker_, id, cell);
    asio::co_spawn(ex, std::move(sampler), asio::detached);

    WaitResult outcome = co_await first_end(docker_, id, lim.timeout_secs, job_dir, quota);
    cell->stop = true;
    const auto [peak_cpu, peak_mem] = peaks_of(*cell);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    int32_t code = co_await end_code(docker_, id, outcome, lim.timeout_secs);

    // Read back only once the container is gone: nothing in it can change the folder any more.
    co_await objects.remove_job_container(id);

    RunReport rep;
    const auto secrets = secret_values_of(cfg.secrets);
    // Capturing by reference works because this coroutine stays suspended, with its frame intact,
    // until the thread has returned. rep must not be touched before then.
    auto collect_fn = [&, code](const std::atomic<bool>&) {
        return read_report(rep, code, job_dir, workspace, job, script, secrets);
    };
    auto collected = co_await on_own_thread(std::move(collect_fn));
    rep.exit_code = collected;

    co_await objects.teardown();
    auto finish_fn = [job_dir, quota, jid = job.id](const std::atomic<bool>&) {
        return measure_and_remove(job_dir, quota, jid);
    };
    auto used = co_await on_own_thread(std::move(finish_fn));
    log::info(kRunnerTarget, "Job {} completed with exit code {}", job.id, rep.exit_code);

    // The artifacts were collected into the report by read_report, so they can still be stored
    // although the job folder is gone.
    rep.stored = persist_artifacts(artifact_sink_, rep.artifacts);
    rep.execution_time_ms = uint64_t(elapsed.count());
    rep.peak_ram_mb = peak_mem >> 20;
    rep.disk_used_mb = used;
    rep.peak_cpu_percent = float(peak_cpu);
    co_return rep;
}

asio::awaitable<std::expected<result::JobResult, ContextError>> JobRunner::run_job(job::ComputeJob job, fs::path repo_dir,
                                                                           mw_core::Identity identity) {
    // run takes the job by reference and starts only when awaited, so dj must stay in this frame
    // until the report is back.
    DockerJob dj{.id = job.id,
                 .requirements = job.requirements,
                 .matrix = job.matrix,
                 .inputs = job.inputs,
                 .config = std::move(job.config)};
    auto running = run(dj, std::move(repo_dir));
    auto report = co_await std::move(running);
    // Only a run that produced no report ends here. A non-zero or negative exit code still becomes
    // a JobResult.
    if (!report) co_return std::unexpected(std::move(report.error()));
    std::vector<result::CollectedArtifact> kept;
    kept.reserve(report->artifacts.size());
    // Name and bytes are copied, so the report stays complete while the result is built from it;
    // the larger remaining fields are moved out afterwards.
    for (const auto& [name, bytes] : report->artifacts) kept.push_back({name, bytes});
    const result::ResourceUsage usage{.peak_cpu_percent = report->peak_cpu_percent,
                                      .peak_ram_mb = report->peak_ram_mb,
                                      .disk_used_mb = report->disk_used_mb};
    auto res = result::JobResult::create(identity, dj.id, report->exit_code, report->stdout_tail, report->stderr_tail,
                                         kept, report->execution_time_ms, usage);
    res.set_artifact_blobs(identity, std::move(report->stored));
    res.set_outputs(identity, std::move(report->outputs));
    res.set_summary(std::move(report->summary));
    res.script = std::move(report->script);
    res.step_times = std::move(report->step_times);
    co_return res;
}

}  // namespace mw_compute::runner
