// The compact JSON form of job configurations. Written by hand rather than through a JSON tree:
// the exact bytes are hashed into a job's signed payload, so the escaping rules are fixed here.
#include <fmt/format.h>

#include "mw_workflow/job_config.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::job {

namespace {

// Only '"', '\\' and control characters are escaped; everything else, non-ASCII included, is
// written as it is. Text that is not UTF-8 has its bad bytes replaced so the output stays JSON.
void append_string(std::string& out, std::string_view s) {
    std::string repaired;
    if (!mw_core::utf8::is_valid(s)) {
        repaired = mw_core::utf8::lossy(s);
        s = repaired;
    }
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

void append_key(std::string& out, std::string_view key, bool first = false) {
    if (!first) out += ',';
    append_string(out, key);
    out += ':';
}

template <class T>
void append_number(std::string& out, T v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

template <class T>
void append_optional_number(std::string& out, const std::optional<T>& v) {
    if (v) append_number(out, *v);
    else out += "null";
}

void append_optional_string(std::string& out, const std::optional<std::string>& v) {
    if (v) append_string(out, *v);
    else out += "null";
}

void append_map(std::string& out, const std::map<std::string, std::string>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        append_key(out, k, first);
        append_string(out, v);
        first = false;
    }
    out += '}';
}

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        if constexpr (std::is_same_v<T, std::string>) append_string(out, items[i]);
        else append_json(out, items[i]);
    }
    out += ']';
}

}  // namespace

void append_json(std::string& out, const PortBinding& v) {
    out += '{';
    append_key(out, "container", true);
    append_number(out, v.container);
    append_key(out, "host");
    append_optional_number(out, v.host);
    append_key(out, "ip");
    append_optional_string(out, v.ip);
    out += '}';
}

void append_json(std::string& out, const JobVolume& v) {
    out += '{';
    append_key(out, "source", true);
    append_optional_string(out, v.source);
    append_key(out, "target");
    append_string(out, v.target);
    append_key(out, "read_only");
    append_bool(out, v.read_only);
    out += '}';
}

void append_json(std::string& out, const ContainerResources& v) {
    out += '{';
    append_key(out, "nano_cpus", true);
    append_optional_number(out, v.nano_cpus);
    append_key(out, "memory_bytes");
    append_optional_number(out, v.memory_bytes);
    append_key(out, "shm_bytes");
    append_optional_number(out, v.shm_bytes);
    out += '}';
}

void append_json(std::string& out, const ServiceHealth& v) {
    out += '{';
    append_key(out, "cmd", true);
    append_string(out, v.cmd);
    append_key(out, "interval_secs");
    append_number(out, v.interval_secs);
    append_key(out, "timeout_secs");
    append_number(out, v.timeout_secs);
    append_key(out, "retries");
    append_number(out, v.retries);
    out += '}';
}

void append_json(std::string& out, const JobContainerCredentials& v) {
    out += '{';
    append_key(out, "username", true);
    append_string(out, v.username);
    append_key(out, "password");
    append_string(out, v.password);
    out += '}';
}

void append_json(std::string& out, const JobContainer& v) {
    out += '{';
    append_key(out, "image", true);
    append_string(out, v.image);
    append_key(out, "credentials");
    if (v.credentials) append_json(out, *v.credentials);
    else out += "null";
    append_key(out, "env");
    append_map(out, v.env);
    append_key(out, "ports");
    append_list(out, v.ports);
    append_key(out, "volumes");
    append_list(out, v.volumes);
    append_key(out, "resources");
    append_json(out, v.resources);
    append_key(out, "options");
    append_string(out, v.options);
    out += '}';
}

void append_json(std::string& out, const JobService& v) {
    out += '{';
    append_key(out, "name", true);
    append_string(out, v.name);
    append_key(out, "image");
    append_string(out, v.image);
    append_key(out, "env");
    append_map(out, v.env);
    append_key(out, "ports");
    append_list(out, v.ports);
    append_key(out, "health");
    if (v.health) append_json(out, *v.health);
    else out += "null";
    out += '}';
}

void append_json(std::string& out, const RunCondition& v) {
    if (v.kind != RunCondition::Kind::Expr) {
        append_string(out, v.name());
        return;
    }
    out += '{';
    append_key(out, "expr", true);
    append_string(out, v.expr);
    out += '}';
}

void append_json(std::string& out, const JobStep& v) {
    out += '{';
    append_key(out, "name", true);
    append_string(out, v.name);
    append_key(out, "run");
    append_string(out, v.run);
    append_key(out, "condition");
    append_json(out, v.condition);
    append_key(out, "continue_on_error");
    append_bool(out, v.continue_on_error);
    append_key(out, "working_directory");
    append_optional_string(out, v.working_directory);
    append_key(out, "id");
    append_optional_string(out, v.id);
    out += '}';
}

void append_json(std::string& out, const JobConfig& v) {
    out += '{';
    append_key(out, "name", true);
    append_string(out, v.name);
    append_key(out, "steps");
    append_list(out, v.steps);
    append_key(out, "docker_image");
    append_string(out, v.docker_image);
    append_key(out, "timeout_secs");
    append_number(out, v.timeout_secs);
    append_key(out, "env");
    append_map(out, v.env);
    append_key(out, "secrets");
    append_map(out, v.secrets);
    append_key(out, "artifacts");
    append_list(out, v.artifacts);
    append_key(out, "outputs");
    append_map(out, v.outputs);
    append_key(out, "services");
    append_list(out, v.services);
    append_key(out, "container");
    if (v.container) append_json(out, *v.container);
    else out += "null";
    append_key(out, "job_token");
    append_string(out, v.job_token);
    out += '}';
}

std::string JobConfig::to_json() const {
    std::string out;
    append_json(out, *this);
    return out;
}

}  // namespace mw_compute::job
