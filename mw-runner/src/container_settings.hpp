#pragma once
// The Docker side of a job container's settings: published ports, volumes and mounts, the image
// pull, the CPU and memory sampler, and the log tail shown when a service fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mw_runner/docker.hpp"
#include "mw_workflow/job_container.hpp"
#include "mw_runner/usage_sampling.hpp"
#include "mw_core/error.hpp"

namespace mw_compute::runner {

// One entry of a container's "PortBindings".
struct HostPortBinding {
    std::string host_ip;
    std::string host_port;
    bool operator==(const HostPortBinding&) const = default;
};

// Published ports never bind anything but loopback.
HostPortBinding loopback_port_binding(uint16_t port);

// The name of a Docker named volume: 1 to 128 bytes, [A-Za-z0-9] then [A-Za-z0-9_.-]; never a
// host path.
bool valid_volume_source(std::string_view text);

// A text in double quotes with backslash escapes, as volume errors show targets and sources.
std::string quoted_text(std::string_view text);

// "{workspace}:/workspace:rw", "{job_dir}:/job:rw", then one bind per volume. A named volume of
// the worker is only ever mounted read-only (a job could otherwise change what the worker and
// later jobs read from it), and only when it is one of `allowed_volumes` (the worker's other
// volumes may hold anything of its own).
std::expected<std::vector<std::string>, mw_core::ContextError> build_container_binds(
    const std::filesystem::path& workspace, const std::filesystem::path& job_dir,
    const std::vector<job::JobVolume>& volumes, const std::vector<std::string>& allowed_volumes = {});

// Asks the engine to pull `image` (every time; no check whether it has it). Errors read
// "failed to pull image {image}: {engine's text}".
asio::awaitable<std::expected<void, mw_core::ContextError>> pull_docker_image(DockerClient& docker, std::string image,
                                                                        std::optional<RegistryLogin> login);

// Samples the container's statistics every 500 ms into `cell` until a request fails or gives no
// report, or until the task is cancelled.
asio::awaitable<void> sample_container_peaks(DockerClient docker, std::string container_id,
                                             std::shared_ptr<PeakCell> cell);

// The last 20 log lines of a container, both streams, cut to 2000 characters.
asio::awaitable<std::string> container_log_tail(DockerClient& docker, std::string container_id);

}  // namespace mw_compute::runner
