#include "mw_workflow/workflow_container.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace mw_compute::workflow {

namespace {

constexpr std::string_view kLog = "mw_compute::workflow";

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<std::string_view> split_colons(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t c; (c = s.find(':', start)) != std::string_view::npos; start = c + 1) parts.push_back(s.substr(start, c - start));
    parts.push_back(s.substr(start));
    return parts;
}

// Digits after an optional "+", within `max`.
std::optional<uint64_t> plus_unsigned(std::string_view s, uint64_t max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::expected<JobVolume, ContextError> parse_volume(std::string_view text, std::string_view job) {
    auto bad = [&] { return fail(fmt::format("job {} has bad container volume {}", job, quote_text(text))); };
    auto parts = split_colons(text);
    if (parts.size() > 3) return bad();
    JobVolume v;
    if (parts.size() == 1) {
        v.target = std::string(parts[0]);
    } else {
        v.source = std::string(parts[0]);
        v.target = std::string(parts[1]);
    }
    if (parts.size() == 3) {
        if (parts[2] == "ro") v.read_only = true;
        else if (parts[2] != "rw") return bad();
    }
    if (v.target.empty() || v.target.front() != '/' || v.target.find("..") != std::string::npos) return bad();
    if (v.source) {
        const std::string& s = *v.source;
        if (s.empty() || s.size() > 128 || !is_alnum(s[0])) return bad();
        for (char c : s)
            if (!(is_alnum(c) || c == '-' || c == '.' || c == '_')) return bad();
    }
    return v;
}

// An options token split at its first "=".
struct OptionToken {
    std::string name;
    std::optional<std::string> inline_value;
};

OptionToken split_token(const std::string& token) {
    size_t eq = token.find('=');
    if (eq == std::string::npos) return {token, std::nullopt};
    return {token.substr(0, eq), token.substr(eq + 1)};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string> split_options(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (i + len > text.size()) len = text.size() - i;
        char32_t cp = b;
        if (len == 2) cp = ((b & 0x1F) << 6) | (text[i + 1] & 0x3F);
        if (len == 3) cp = ((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
        if (len == 4)
            cp = ((b & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                 (text[i + 3] & 0x3F);
        if (quote) {
            if (cp == static_cast<unsigned char>(quote)) quote = 0;
            else current.append(text.substr(i, len));
        } else if (cp == '\'' || cp == '"') {
            quote = static_cast<char>(cp);
        } else if (is_unicode_space(cp)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, len));
        }
        i += len;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::optional<int64_t> parse_mem_bytes(std::string_view text) {
    std::string t = trim_lower(text);
    int64_t factor = 1;
    if (!t.empty()) {
        switch (t.back()) {
            case 'k': factor = 1024; t.pop_back(); break;
            case 'm': factor = 1024 * 1024; t.pop_back(); break;
            case 'g': factor = 1024 * 1024 * 1024; t.pop_back(); break;
            case 'b': t.pop_back(); break;
            default: break;
        }
    }
    t = mw_core::identity::trim(t);
    std::string_view digits = t;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (n <= 0 || n > std::numeric_limits<int64_t>::max() / factor) return std::nullopt;
    return n * factor;
}

std::optional<uint64_t> parse_go_duration(std::string_view text) {
    if (auto plain = plus_unsigned(text, std::numeric_limits<uint64_t>::max())) return plain;
    if (text.empty()) return std::nullopt;
    unsigned __int128 total_ms = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == start || i == text.size()) return std::nullopt;
        uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, n);
        if (ec != std::errc()) return std::nullopt;
        uint64_t unit;
        if (text[i] == 'h') unit = 3'600'000, ++i;
        else if (text[i] == 'm' && i + 1 < text.size() && text[i + 1] == 's') unit = 1, i += 2;
        else if (text[i] == 'm') unit = 60'000, ++i;
        else if (text[i] == 's') unit = 1000, ++i;
        else return std::nullopt;
        total_ms += static_cast<unsigned __int128>(n) * unit;
        if (total_ms > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    }
    if (total_ms == 0) return std::nullopt;
    auto ms = static_cast<uint64_t>(total_ms);
    return ms / 1000 + (ms % 1000 != 0);
}

std::expected<PortBinding, ContextError> parse_port_binding(std::string_view text, std::string_view job,
                                                            std::string_view service) {
    auto bad = [&] { return fail(fmt::format("job {} service {} has bad port {}", job, service, quote_text(text))); };
    auto parts = split_colons(text);
    if (parts.size() > 3) return bad();
    std::vector<uint16_t> ports;
    for (size_t i = parts.size() == 3 ? 1 : 0; i < parts.size(); ++i) {
        auto p = plus_unsigned(parts[i], 65535);
        if (!p) return bad();
        ports.push_back(static_cast<uint16_t>(*p));
    }
    PortBinding b;
    b.container = ports.back();
    if (ports.size() == 2) b.host = ports[0];
    if (parts.size() == 3) {
        if (parts[0].empty()) return bad();
        b.ip = std::string(parts[0]);
    }
    return b;
}

namespace {

std::expected<void, ContextError> read_container_options(std::string_view text, std::string_view job,
                                                         ContainerResources& res) {
    static constexpr std::string_view kForbidden[] = {
        "-v",        "-p",       "-e",       "-u",        "--pid",       "--env",       "--user",
        "--gpus",    "--mount",  "--volume", "--device",  "--network",   "--publish",   "--cap-add",
        "--cap-drop", "--privileged", "--security-opt"};
    auto tokens = split_options(text);
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto [name, inline_value] = split_token(tokens[i]);
        bool cpus = name == "--cpus", memory = name == "-m" || name == "--memory", shm = name == "--shm-size";
        if (cpus || memory || shm) {
            std::string value;
            if (inline_value) value = *inline_value;
            else if (i + 1 < tokens.size()) value = tokens[++i];
            else return fail(fmt::format("job {} container flag {} needs a value", job, name));
            if (cpus) {
                std::string_view v = value;
                if (v.starts_with('+')) v.remove_prefix(1);
                double d = 0;
                auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                bool ok = !v.empty() && ec == std::errc() && ptr == v.data() + v.size() &&
                          std::isfinite(d) && d > 0 && d <= 1024;
                if (!ok) return fail(fmt::format("job {} has bad --cpus {}", job, quote_text(value)));
                res.nano_cpus = static_cast<int64_t>(d * 1'000'000'000.0);
            } else {
                auto bytes = parse_mem_bytes(value);
                if (!bytes)
                    return fail(fmt::format("job {} has bad {} {}", job, memory ? "--memory" : "--shm-size",
                                            quote_text(value)));
                (memory ? res.memory_bytes : res.shm_bytes) = *bytes;
            }
            continue;
        }
        for (auto f : kForbidden)
            if (name == f) return fail(fmt::format("job {} container forbids {}: the runner manages it", job, name));
        if (name.empty() || name[0] != '-')
            return fail(fmt::format("job {} container has bad options token {}", job, quote_text(name)));
        mw_core::log::warn(kLog, "job {} container ignores unsupported option {}", mw_core::sanitize_log(job),
                           mw_core::sanitize_log(name));
        if (i + 1 < tokens.size() && !tokens[i + 1].starts_with('-')) ++i;
    }
    return {};
}

std::expected<std::optional<ServiceHealth>, ContextError> read_service_options(std::string_view text, std::string_view job,
                                                                               std::string_view service) {
    // A health check without its timing options checks every 30 s, allows 30 s and 3 retries.
    ServiceHealth h{.cmd = {}, .interval_secs = 30, .timeout_secs = 30, .retries = 3};
    bool has_cmd = false;
    auto tokens = split_options(text);
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto [name, inline_value] = split_token(tokens[i]);
        if (name == "--health-cmd" || name == "--health-interval" || name == "--health-timeout" ||
            name == "--health-retries") {
            std::string value;
            if (inline_value) value = *inline_value;
            else if (i + 1 < tokens.size()) value = tokens[++i];
            else return fail(fmt::format("job {} service {} flag {} needs a value", job, service, name));
            if (name == "--health-cmd") {
                h.cmd = std::move(value);
                has_cmd = true;
            } else if (name == "--health-retries") {
                auto r = plus_unsigned(value, std::numeric_limits<uint32_t>::max());
                if (!r) return fail(fmt::format("job {} service {} has bad retries {}", job, service, quote_text(value)));
                h.retries = static_cast<uint32_t>(*r);
            } else {
                auto d = parse_go_duration(value);
                if (!d) return fail(fmt::format("job {} service {} has bad duration {}", job, service, quote_text(value)));
                (name == "--health-interval" ? h.interval_secs : h.timeout_secs) = *d;
            }
            continue;
        }
        if (name.size() < 2 || !name.starts_with("--"))
            return fail(fmt::format("job {} service {} has bad options token {}", job, service, quote_text(name)));
        mw_core::log::warn(kLog, "job {} service {} ignores unsupported option {}", mw_core::sanitize_log(job),
                           mw_core::sanitize_log(service), mw_core::sanitize_log(name));
        if (i + 1 < tokens.size() && !tokens[i + 1].starts_with("--")) ++i;
    }
    if (!has_cmd) return std::optional<ServiceHealth>();
    return std::optional<ServiceHealth>(std::move(h));
}

// A `ports` list: each item a scalar read as a port binding.
std::expected<std::vector<PortBinding>, ContextError> read_ports(const YamlValue* node, std::string_view job,
                                                                 std::string_view service, std::string_view owner) {
    std::vector<PortBinding> out;
    if (!node) return out;
    if (!node->is_sequence()) return fail(fmt::format("job {} {} ports must be a list", job, owner));
    for (const auto& item : node->items) {
        auto text = yaml_scalar_string(item);
        if (!text) return fail(fmt::format("job {} {} has a bad port entry", job, owner));
        auto p = parse_port_binding(*text, job, service);
        if (!p) return std::unexpected(p.error());
        out.push_back(*p);
    }
    return out;
}

}  // namespace

std::expected<std::optional<JobContainer>, ContextError> parse_container(const YamlValue* node, std::string_view job) {
    if (!node) return std::optional<JobContainer>();
    JobContainer c;
    if (auto image = yaml_scalar_string(node)) {
        if (image->empty()) return fail(fmt::format("job {} container needs an image", job));
        c.image = std::move(*image);
        return std::optional<JobContainer>(std::move(c));
    }
    if (!node->is_mapping()) return fail(fmt::format("job {} container must be an image string or a mapping", job));
    auto image = yaml_scalar_string(node->get("image"));
    if (!image || image->empty()) return fail(fmt::format("job {} container needs an image", job));
    c.image = std::move(*image);
    if (const YamlValue* cred = node->get("credentials")) {
        if (!cred->is_mapping()) return fail(fmt::format("job {} container credentials must be a mapping", job));
        auto user = yaml_scalar_string(cred->get("username"));
        auto pass = yaml_scalar_string(cred->get("password"));
        if (!user || !pass) return fail(fmt::format("job {} container credentials need a username and password", job));
        c.credentials = JobContainerCredentials{std::move(*user), std::move(*pass)};
    }
    auto ports = read_ports(node->get("ports"), job, "container", "container");
    if (!ports) return std::unexpected(ports.error());
    c.ports = std::move(*ports);
    if (const YamlValue* vols = node->get("volumes")) {
        if (!vols->is_sequence()) return fail(fmt::format("job {} container volumes must be a list", job));
        for (const auto& item : vols->items) {
            auto text = yaml_scalar_string(item);
            if (!text) return fail(fmt::format("job {} container has a bad volume entry", job));
            auto v = parse_volume(*text, job);
            if (!v) return std::unexpected(v.error());
            c.volumes.push_back(std::move(*v));
        }
    }
    c.options = yaml_scalar_string(node->get("options")).value_or("");
    if (auto r = read_container_options(c.options, job, c.resources); !r) return std::unexpected(r.error());
    c.env = parse_string_map(node->get("env"));
    return std::optional<JobContainer>(std::move(c));
}

std::expected<std::map<std::string, WorkflowService>, ContextError> parse_services(const YamlValue* node,
                                                                                   std::string_view job) {
    std::map<std::string, WorkflowService> out;
    if (!node) return out;
    if (!node->is_mapping()) return fail(fmt::format("job {} services must be a mapping", job));
    for (const auto& [k, v] : node->entries) {
        auto name = yaml_scalar_string(k);
        if (!name) return fail(fmt::format("job {} has a non-string service name", job));
        bool ok = !name->empty() && name->size() <= 64 && (is_alnum((*name)[0]) || (*name)[0] == '_');
        for (char c : *name) ok = ok && (is_alnum(c) || c == '-' || c == '.' || c == '_');
        if (!ok) return fail(fmt::format("job {} has bad service name {}", job, quote_text(*name)));
        if (!v.is_mapping()) return fail(fmt::format("job {} service {} must be a mapping", job, *name));
        WorkflowService s;
        auto image = yaml_scalar_string(v.get("image"));
        if (!image || image->empty()) return fail(fmt::format("job {} service {} needs an image", job, *name));
        s.image = std::move(*image);
        auto ports = read_ports(v.get("ports"), job, *name, fmt::format("service {}", *name));
        if (!ports) return std::unexpected(ports.error());
        s.ports = std::move(*ports);
        s.options = yaml_scalar_string(v.get("options")).value_or("");
        auto health = read_service_options(s.options, job, *name);
        if (!health) return std::unexpected(health.error());
        s.health = std::move(*health);
        s.env = parse_string_map(v.get("env"));
        out.insert_or_assign(std::move(*name), std::move(s));
    }
    return out;
}

std::vector<JobService> job_services(const std::map<std::string, WorkflowService>& services) {
    std::vector<JobService> out;
    out.reserve(services.size());
    for (const auto& [name, s] : services)
        out.push_back(JobService{.name = name, .image = s.image, .env = s.env, .ports = s.ports, .health = s.health});
    return out;
}

}  // namespace mw_compute::workflow
