#pragma once
// The `container` and `services` keys of a workflow job, with the docker-style options text
// both accept. Options that would take control from the runner are refused.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/job_container.hpp"
#include "mw_workflow/workflow_yaml.hpp"

namespace mw_compute::workflow {

// The records themselves belong to the job configuration; the workflow reader builds them.
using job::ContainerResources;
using job::JobContainer;
using job::JobContainerCredentials;
using job::JobService;
using job::JobVolume;
using job::PortBinding;
using job::ServiceHealth;

struct WorkflowService {
    std::string image;
    std::map<std::string, std::string> env;
    std::vector<PortBinding> ports;
    std::string options;  // as written; never handed to the job
    std::optional<ServiceHealth> health;
    bool operator==(const WorkflowService&) const = default;
};

std::expected<std::optional<JobContainer>, ContextError> parse_container(const YamlValue* node, std::string_view job);
std::expected<std::map<std::string, WorkflowService>, ContextError> parse_services(const YamlValue* node,
                                                                                   std::string_view job);
// The services as a job's configuration carries them, in name order.
std::vector<JobService> job_services(const std::map<std::string, WorkflowService>& services);
// `service` is the service name, or "container" for the job container.
std::expected<PortBinding, ContextError> parse_port_binding(std::string_view text, std::string_view job,
                                                            std::string_view service);

// Whitespace-separated tokens; single or double quotes group, without backslash escapes.
std::vector<std::string> split_options(std::string_view text);
// "512m", "2g", "1024k", "100b" or plain bytes; positive and within 64 bits.
std::optional<int64_t> parse_mem_bytes(std::string_view text);
// Seconds of "90", "1m30s", "1500ms" (rounded up); never 0 unless written as plain "0".
std::optional<uint64_t> parse_go_duration(std::string_view text);

}  // namespace mw_compute::workflow
