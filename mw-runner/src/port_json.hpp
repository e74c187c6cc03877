#pragma once
// "ExposedPorts" and "PortBindings" of a job or service container from its port list.
#include <vector>

#include <nlohmann/json.hpp>

#include "container_settings.hpp"
#include "mw_workflow/job_container.hpp"

namespace mw_compute::runner {

// Each port exposed as "{port}/tcp"; those with a host port also published, on loopback only
// (the entry's own `ip` is never used).
inline void add_container_ports(const std::vector<job::PortBinding>& ports, nlohmann::json& exposed,
                                nlohmann::json& bindings) {
    for (const auto& p : ports) {
        std::string key = std::to_string(p.container) + "/tcp";
        exposed[key] = nlohmann::json::object();
        if (p.host) {
            auto b = loopback_port_binding(*p.host);
            bindings[key] = nlohmann::json::array({{{"HostIp", b.host_ip}, {"HostPort", b.host_port}}});
        }
    }
}

}  // namespace mw_compute::runner
