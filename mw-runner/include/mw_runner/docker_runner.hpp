#pragma once
// The Docker job runner: one compute job in one container, with its service containers beside
// it, under the worker's limits; what the container left behind comes back as a `RunReport`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mw_runner/artifacts.hpp"
#include "mw_runner/docker.hpp"
#include "mw_runner/engine_ledger.hpp"
#include "mw_jobs/job.hpp"
#include "mw_workflow/job_config.hpp"
#include "mw_runner/job_outputs.hpp"
#include "mw_workflow/requirements.hpp"
#include "mw_jobs/result.hpp"
#include "mw_runner/runner_limits.hpp"
#include "mw_runner/services.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"

namespace mw_compute::runner {

// The parts of a compute job that a run reads.
struct DockerJob {
    std::string id;
    job::JobRequirements requirements;
    std::map<std::string, std::string> matrix;
    std::map<std::string, std::string> inputs;
    job::JobConfig config;
};

// What one run gives, before it is signed into a job result.
struct RunReport {
    int32_t exit_code = 0;  // the script's status, or -1 (wait failed), -2 (time limit), -3 (disk quota)
    std::string stdout_tail;  // secrets redacted
    std::string stderr_tail;
    Outputs outputs;
    std::string summary;
    std::vector<CollectedArtifact> artifacts;            // kept from the workspace
    std::vector<mw_core::types::ArtifactBlob> stored;    // stored through the sink
    uint64_t execution_time_ms = 0;
    uint64_t peak_ram_mb = 0;
    uint64_t disk_used_mb = 0;
    float peak_cpu_percent = 0;
    result::KeptScript script;  // a failed job's, secrets masked
    std::vector<result::StepTime> step_times;  // each step that ran to its end
};

// The engine-side settings of a run, fixed before the container is created.
struct ContainerPlan {
    std::string name;
    std::string body_json;
};

class JobRunner {
public:
    // Connects the client (120 s request time-out, API 1.47 negotiated down). Fails with
    // "failed to connect to Docker socket" and the client's error as cause.
    static std::expected<JobRunner, mw_core::ContextError> with_socket(const std::string& socket_path,
                                                               std::filesystem::path work_dir);

    DockerClient& docker() { return docker_; }
    void set_allowed_images(std::vector<std::string> images) { allowed_images_ = std::move(images); }
    // The worker's named volumes a job may mount (read-only); none unless set.
    void set_allowed_volumes(std::vector<std::string> volumes) { allowed_volumes_ = std::move(volumes); }
    void set_api_base(std::string base) { api_base_ = std::move(base); }
    void set_artifact_sink(std::shared_ptr<ArtifactSink> sink) { artifact_sink_ = std::move(sink); }
    // Records the run's containers and network while they exist, so that a later start of the
    // node can remove what a killed run left.
    void set_engine_ledger(std::shared_ptr<EngineLedger> ledger) { ledger_ = std::move(ledger); }

    RunnerLimits limits;
    // How service health is polled; tests shorten it.
    HealthPolling health_polling;

    asio::awaitable<std::expected<void, mw_core::ContextError>> pull_image(std::string image,
                                                                           std::optional<RegistryLogin> login);

    // Runs the job on a copy of `repo_dir`. Errors before the container starts end the run;
    // from then on every run gives a report, whatever the job did.
    asio::awaitable<std::expected<RunReport, mw_core::ContextError>> run(const DockerJob& job,
                                                                         std::filesystem::path repo_dir);

    // The same run of a compute job, signed by `identity` as its result.
    asio::awaitable<std::expected<result::JobResult, mw_core::ContextError>> run_job(job::ComputeJob job,
                                                                             std::filesystem::path repo_dir,
                                                                             mw_core::Identity identity);

private:
    JobRunner(DockerClient d, std::filesystem::path w) : docker_(std::move(d)), work_dir_(std::move(w)) {}
    DockerClient docker_;
    std::filesystem::path work_dir_;
    std::vector<std::string> allowed_images_;
    std::vector<std::string> allowed_volumes_;
    std::optional<std::string> api_base_;
    std::shared_ptr<ArtifactSink> artifact_sink_;
    std::shared_ptr<EngineLedger> ledger_;
};

// The job's API base as a container can reach it: a loopback host (the worker itself) becomes
// "host.docker.internal", which the container maps to the engine's host gateway; other bases
// stay as they are. Gives whether it rewrote.
std::pair<std::string, bool> container_api_base(const std::string& api_base);

// The container create body of a job (steps 16 to 21 of a run), or the error that refuses it.
std::expected<ContainerPlan, mw_core::ContextError> plan_job_container(const DockerJob& job, const EffectiveLimits& limits,
                                                                       const std::filesystem::path& workspace,
                                                                       const std::filesystem::path& job_dir,
                                                                       const std::optional<std::string>& services_network,
                                                                       const std::optional<std::string>& api_base,
                                                                       const std::vector<std::string>& allowed_volumes = {});

// "exit_code" as the container's command wrote it: a signed 32-bit decimal, white space around.
std::optional<int32_t> parse_exit_code_file(std::string_view text);

}  // namespace mw_compute::runner
