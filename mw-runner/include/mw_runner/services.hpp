#pragma once
// Service containers of a Docker job: a private network for the job, one container per service
// on it (reachable under the service's name), and the wait until each health-checked service is
// healthy. The set is torn down on every way out of the job.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mw_runner/docker.hpp"
#include "mw_workflow/job_container.hpp"
#include "mw_core/error.hpp"

namespace mw_compute::runner {

class EngineLedger;

struct ServiceSet {
    std::string network;
    std::vector<std::pair<std::string, std::string>> containers;  // (service name, container id), start order
    // Where the network and containers are recorded while they exist; may be null.
    std::shared_ptr<EngineLedger> ledger;

    // Stops (5 s grace) and force-removes every container, then removes the network. Never fails.
    asio::awaitable<void> teardown(DockerClient& docker) const;
};

// "mf-svc-" and the job id's container name, at most 48 bytes.
std::string service_network_name(std::string_view job_id);
// "mf-svc-{job}-{service}", both through `sanitize_container_name`.
std::string service_container_name(std::string_view job_id, std::string_view service_name);

// The limits a service container gets: the same ceilings as the job's own container.
struct ServiceLimits {
    int64_t nano_cpus = 0;     // 0: none
    int64_t memory_bytes = 0;  // 0: none
};

// How the health wait polls; tests shorten it.
struct HealthPolling {
    std::chrono::milliseconds interval{2000};
    uint64_t extra_budget_secs = 45;
};

// Polls the container until its health is "healthy". Fails with "service {} unhealthy:\n{log}"
// or, once (interval + timeout) × retries + 45 seconds have passed, "service {} never became
// healthy:\n{log}"; an inspect failure is returned as the client gave it.
asio::awaitable<std::expected<void, mw_core::ContextError>> wait_service_healthy(DockerClient& docker, std::string name,
                                                                           std::string container_id,
                                                                           job::ServiceHealth health,
                                                                           HealthPolling polling = {});

// Removes what an interrupted run left on `network`: its containers (forced), then the network.
asio::awaitable<void> cleanup_stale_service_net(DockerClient& docker, std::string network);

// The create body of one service container (exposed for tests and the job runner's checks).
std::string service_container_body(const job::JobService& service, const std::string& network,
                                   const ServiceLimits& limits);

// Creates the network (internal unless `network_access`), starts every service in order and waits
// for those with a health check. On failure everything started is torn down before the error
// is returned. With a `ledger`, the network and each container are recorded in it from just
// before their creation until their removal.
asio::awaitable<std::expected<ServiceSet, mw_core::ContextError>> start_job_services(
    DockerClient& docker, std::string job_id, std::vector<job::JobService> services, std::string network,
    bool network_access, ServiceLimits limits = {}, HealthPolling polling = {},
    std::shared_ptr<EngineLedger> ledger = nullptr);

}  // namespace mw_compute::runner
