#pragma once
// The container a job runs in and the service containers started beside it, as a job's
// configuration carries them. Plain values: the readers and the JSON writer live with `JobConfig`
// (job_config.hpp); the workflow engine builds them from its own `container` and `services` keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mw_compute::job {

struct PortBinding {
    uint16_t container = 0;
    std::optional<uint16_t> host;   // published on loopback only when set
    std::optional<std::string> ip;  // carried; no runner binds anything but 127.0.0.1
    bool operator==(const PortBinding&) const = default;
};

struct JobVolume {
    std::optional<std::string> source;  // a named volume; absent for an anonymous one
    std::string target;                 // absolute path inside the container
    bool read_only = false;
    bool operator==(const JobVolume&) const = default;
};

// Limits asked for by the job; they can only lower the worker's own.
struct ContainerResources {
    std::optional<int64_t> nano_cpus;
    std::optional<int64_t> memory_bytes;
    std::optional<int64_t> shm_bytes;
    bool operator==(const ContainerResources&) const = default;
};

struct ServiceHealth {
    std::string cmd;  // run as CMD-SHELL
    uint64_t interval_secs = 0;
    uint64_t timeout_secs = 0;
    uint32_t retries = 0;
    bool operator==(const ServiceHealth&) const = default;
};

// The registry login for pulling the job's own image.
struct JobContainerCredentials {
    std::string username;
    std::string password;
    bool operator==(const JobContainerCredentials&) const = default;
};

struct JobContainer {
    std::string image{};
    std::optional<JobContainerCredentials> credentials{};
    std::map<std::string, std::string> env{};
    std::vector<PortBinding> ports{};
    std::vector<JobVolume> volumes{};
    ContainerResources resources{};
    std::string options{};  // carried as written; no runner reads it
    bool operator==(const JobContainer&) const = default;
};

struct JobService {
    std::string name{};  // also the service's host name on the job's network
    std::string image{};
    std::map<std::string, std::string> env{};
    std::vector<PortBinding> ports{};
    std::optional<ServiceHealth> health{};
    bool operator==(const JobService&) const = default;
};

// Compact JSON forms, appended to `out`: every key always, in declaration order, absent values as
// null.
void append_json(std::string& out, const PortBinding& v);
void append_json(std::string& out, const JobVolume& v);
void append_json(std::string& out, const ContainerResources& v);
void append_json(std::string& out, const ServiceHealth& v);
void append_json(std::string& out, const JobContainerCredentials& v);
void append_json(std::string& out, const JobContainer& v);
void append_json(std::string& out, const JobService& v);

}  // namespace mw_compute::job
