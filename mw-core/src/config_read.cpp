// Reading config.toml: toml++ parses, these rules fill the records. Reading is lenient (unknown keys
// are ignored, and listed for a warning) but strict about types and ranges, and every missing
// required key of a record is named at once.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "mw_core/config.hpp"

namespace mw_core::config {

namespace {

using Err = std::string;
template <class T>
using R = std::expected<T, Err>;

#define MW_CFG_TRY(var, expr)                                      \
    auto var##_r_ = (expr);                                        \
    if (!var##_r_) return std::unexpected(std::move(var##_r_.error())); \
    auto var = std::move(*var##_r_)

std::string at(const toml::node& n) {
    const auto& b = n.source().begin;
    return fmt::format("at line {} column {}", b.line, b.column);
}

// What was found, as the messages name it.
std::string found(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "value";
    }
}

// Keys that no record reads, with their line.
using Unknown = std::vector<std::pair<uint32_t, std::string>>;

// One value and the dotted key that leads to it, for messages; `unknown` collects the keys that
// no record reads, when the caller wants them.
struct Val {
    const toml::node& node;
    std::string key;
    Unknown* unknown = nullptr;

    Err fail(std::string_view what) const { return fmt::format("{} for key `{}` {}", what, key, at(node)); }
    Err wrong_type(std::string_view expected) const {
        return fail(fmt::format("invalid type: {}, expected {}", found(node), expected));
    }
};

R<uint64_t> read_uint(const Val& v, uint64_t max, std::string_view name) {
    const auto* i = v.node.as_integer();
    if (!i) return std::unexpected(v.wrong_type(name));
    int64_t x = i->get();
    if (x < 0 || static_cast<uint64_t>(x) > max)
        return std::unexpected(v.fail(fmt::format("invalid value: integer `{}`, expected {}", x, name)));
    return static_cast<uint64_t>(x);
}
R<uint16_t> read_u16(const Val& v) {
    MW_CFG_TRY(x, read_uint(v, std::numeric_limits<uint16_t>::max(), "u16"));
    return static_cast<uint16_t>(x);
}
R<uint32_t> read_u32(const Val& v) {
    MW_CFG_TRY(x, read_uint(v, std::numeric_limits<uint32_t>::max(), "u32"));
    return static_cast<uint32_t>(x);
}
R<uint8_t> read_u8(const Val& v) {
    MW_CFG_TRY(x, read_uint(v, std::numeric_limits<uint8_t>::max(), "u8"));
    return static_cast<uint8_t>(x);
}
R<uint64_t> read_u64(const Val& v) { return read_uint(v, std::numeric_limits<uint64_t>::max(), "u64"); }

R<bool> read_bool(const Val& v) {
    const auto* b = v.node.as_boolean();
    if (!b) return std::unexpected(v.wrong_type("a boolean"));
    return b->get();
}
R<std::string> read_string(const Val& v) {
    const auto* s = v.node.as_string();
    if (!s) return std::unexpected(v.wrong_type("a string"));
    return s->get();
}
R<std::filesystem::path> read_path(const Val& v) {
    const auto* s = v.node.as_string();
    if (!s) return std::unexpected(v.wrong_type("a path string"));
    return std::filesystem::path(s->get());
}
R<PeerId> read_peer_id(const Val& v) {
    const auto* s = v.node.as_string();
    if (!s) return std::unexpected(v.wrong_type("a peer id string"));
    auto id = PeerId::from_str(s->get());
    if (!id) return std::unexpected(v.fail(id.error().text()));
    return *id;
}
R<ExecutionMode> read_mode(const Val& v) {
    const auto* s = v.node.as_string();
    if (!s) return std::unexpected(v.wrong_type("enum ExecutionMode"));
    if (s->get() == "docker") return ExecutionMode::Docker;
    if (s->get() == "local") return ExecutionMode::Local;
    return std::unexpected(v.fail(fmt::format("unknown variant `{}`, expected `docker` or `local`", s->get())));
}

template <class F>
auto read_list(const Val& v, F elem) -> R<std::vector<typename std::invoke_result_t<F, const Val&>::value_type>> {
    const auto* a = v.node.as_array();
    if (!a) return std::unexpected(v.wrong_type("a sequence"));
    std::vector<typename std::invoke_result_t<F, const Val&>::value_type> out;
    out.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
        MW_CFG_TRY(x, elem(Val{*a->get(i), fmt::format("{}[{}]", v.key, i), v.unknown}));
        out.push_back(std::move(x));
    }
    return out;
}

template <class F>
auto read_map(const Val& v, F elem) -> R<std::map<std::string, typename std::invoke_result_t<F, const Val&>::value_type>> {
    const auto* t = v.node.as_table();
    if (!t) return std::unexpected(v.wrong_type("a map"));
    std::map<std::string, typename std::invoke_result_t<F, const Val&>::value_type> out;
    for (auto&& [k, node] : *t) {
        MW_CFG_TRY(x, elem(Val{node, fmt::format("{}.{}", v.key, k.str()), v.unknown}));
        out.emplace(std::string(k.str()), std::move(x));
    }
    return out;
}

R<std::vector<std::string>> read_strings(const Val& v) { return read_list(v, read_string); }

// The keys of one record, visited in declared order. A missing required key is noted and the
// rest still read, so that finish() names every one of them.
class Fields {
public:
    // `key` is empty for the root table.
    Fields(const toml::table& t, std::string key, Unknown* unknown)
        : t_(t), key_(std::move(key)), unknown_(unknown) {}
    explicit Fields(const Val& v, const toml::table& t) : Fields(t, v.key, v.unknown) {}

    template <class T, class F>
    std::expected<void, Err> req(std::string_view name, T& dst, F read) {
        known_.emplace(name);
        const toml::node* n = t_.get(name);
        if (!n) {
            missing_.emplace_back(name);
            return {};
        }
        return assign(*n, name, dst, read);
    }
    template <class T, class F>
    std::expected<void, Err> opt(std::string_view name, T& dst, F read) {
        known_.emplace(name);
        const toml::node* n = t_.get(name);
        if (!n) return {};
        return assign(*n, name, dst, read);
    }

    // The missing keys, or on success the keys that no field read, into the caller's list.
    std::expected<void, Err> finish() const {
        if (!missing_.empty()) {
            std::string names;
            for (const auto& m : missing_) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", m);
            auto what = fmt::format("missing field{} {}", missing_.size() > 1 ? "s" : "", names);
            if (key_.empty()) return std::unexpected(what);
            return std::unexpected(fmt::format("{} for key `{}` {}", what, key_, at(t_)));
        }
        if (unknown_)
            for (auto&& [k, node] : t_)
                if (!known_.contains(std::string(k.str()))) {
                    const auto& b = k.source().begin ? k.source().begin : node.source().begin;
                    unknown_->emplace_back(b.line, fmt::format("`{}{}{}` at line {}", key_, key_.empty() ? "" : ".",
                                                               k.str(), b.line));
                }
        return {};
    }

private:
    template <class T, class F>
    std::expected<void, Err> assign(const toml::node& n, std::string_view name, T& dst, F read) const {
        auto r = read(Val{n, key_.empty() ? std::string(name) : fmt::format("{}.{}", key_, name), unknown_});
        if (!r) return std::unexpected(std::move(r.error()));
        dst = std::move(*r);
        return {};
    }
    const toml::table& t_;
    std::string key_;
    Unknown* unknown_;
    std::set<std::string, std::less<>> known_;
    std::vector<std::string> missing_;
};

#define MW_CFG_FIELD(call) \
    if (auto r_ = (call); !r_) return std::unexpected(std::move(r_.error()))

// A record value: a table of either form, or the error naming the record's type.
R<const toml::table*> record(const Val& v, std::string_view type) {
    const auto* t = v.node.as_table();
    if (!t) return std::unexpected(v.wrong_type(fmt::format("struct {}", type)));
    return t;
}

R<RepoConfig> read_repo(const Val& v) {
    MW_CFG_TRY(t, record(v, "RepoConfig"));
    Fields f(v, *t);
    RepoConfig r;
    MW_CFG_FIELD(f.req("name", r.name, read_string));
    MW_CFG_FIELD(f.req("path", r.path, read_path));
    MW_CFG_FIELD(f.req("owner", r.owner, read_peer_id));
    MW_CFG_FIELD(f.opt("description", r.description, read_string));
    MW_CFG_FIELD(f.req("seeding", r.seeding, read_bool));
    MW_CFG_FIELD(f.finish());
    return r;
}

R<AclGrantConfig> read_grant(const Val& v) {
    MW_CFG_TRY(t, record(v, "AclGrantConfig"));
    Fields f(v, *t);
    AclGrantConfig g;
    MW_CFG_FIELD(f.req("peer_id", g.peer_id, read_peer_id));
    MW_CFG_FIELD(f.req("ref_pattern", g.ref_pattern, read_string));
    MW_CFG_FIELD(f.finish());
    return g;
}

R<ComputeConfig> read_compute(const Val& v) {
    MW_CFG_TRY(t, record(v, "ComputeConfig"));
    Fields f(v, *t);
    ComputeConfig c;
    MW_CFG_FIELD(f.req("worker_enabled", c.worker_enabled, read_bool));
    MW_CFG_FIELD(f.req("max_cpu_cores", c.max_cpu_cores, read_u32));
    MW_CFG_FIELD(f.req("max_ram_mb", c.max_ram_mb, read_u64));
    MW_CFG_FIELD(f.req("max_disk_mb", c.max_disk_mb, read_u64));
    MW_CFG_FIELD(f.req("docker_socket", c.docker_socket, read_string));
    MW_CFG_FIELD(f.req("hourly_rate_sats", c.hourly_rate_sats, read_u64));
    MW_CFG_FIELD(f.req("accepted_chains", c.accepted_chains, read_strings));
    MW_CFG_FIELD(f.req("wallets", c.wallets, [](const Val& w) { return read_map(w, read_string); }));
    MW_CFG_FIELD(f.req("max_concurrent_jobs", c.max_concurrent_jobs, read_u32));
    MW_CFG_FIELD(f.req("allowed_images", c.allowed_images, read_strings));
    MW_CFG_FIELD(f.opt("max_job_timeout_secs", c.max_job_timeout_secs, read_u64));
    MW_CFG_FIELD(f.opt("allow_network_jobs", c.allow_network_jobs, read_bool));
    MW_CFG_FIELD(f.opt("gpu_enabled", c.gpu_enabled, read_bool));
    MW_CFG_FIELD(f.opt("gpu_auto_detect", c.gpu_auto_detect, read_bool));
    MW_CFG_FIELD(f.opt("execution_mode", c.execution_mode, read_mode));
    MW_CFG_FIELD(f.opt("require_verification", c.require_verification, read_bool));
    MW_CFG_FIELD(f.opt("min_pow_bits", c.min_pow_bits, read_u8));
    MW_CFG_FIELD(f.opt("pow_target_bits", c.pow_target_bits, read_u8));
    MW_CFG_FIELD(f.opt("credit_allowance_secs", c.credit_allowance_secs, read_u64));
    MW_CFG_FIELD(f.opt("protected_environments", c.protected_environments, read_strings));
    MW_CFG_FIELD(f.opt("allowed_volumes", c.allowed_volumes, read_strings));
    MW_CFG_FIELD(f.opt("local_job_uid", c.local_job_uid, read_u32));
    MW_CFG_FIELD(f.opt("local_job_gid", c.local_job_gid, read_u32));
    MW_CFG_FIELD(f.finish());
    return c;
}

R<LndDaemonConfig> read_lnd(const Val& v) {
    MW_CFG_TRY(t, record(v, "LndDaemonConfig"));
    Fields f(v, *t);
    LndDaemonConfig l;
    MW_CFG_FIELD(f.req("grpc_url", l.grpc_url, read_string));
    MW_CFG_FIELD(f.req("macaroon_path", l.macaroon_path, read_path));
    MW_CFG_FIELD(f.req("tls_cert_path", l.tls_cert_path, read_path));
    MW_CFG_FIELD(f.finish());
    return l;
}

R<EvmDaemonConfig> read_evm(const Val& v) {
    MW_CFG_TRY(t, record(v, "EvmDaemonConfig"));
    Fields f(v, *t);
    EvmDaemonConfig e;
    MW_CFG_FIELD(f.req("network", e.network, read_string));
    MW_CFG_FIELD(f.req("rpc_url", e.rpc_url, read_string));
    MW_CFG_FIELD(f.req("from_address", e.from_address, read_string));
    MW_CFG_FIELD(f.opt("signer_command", e.signer_command, read_string));
    MW_CFG_FIELD(f.opt("keystore_path", e.keystore_path, read_path));
    MW_CFG_FIELD(f.opt("key_password_file", e.key_password_file, read_path));
    MW_CFG_FIELD(f.finish());
    return e;
}

R<PaymentsConfig> read_payments(const Val& v) {
    MW_CFG_TRY(t, record(v, "PaymentsConfig"));
    Fields f(v, *t);
    PaymentsConfig p;
    MW_CFG_FIELD(f.opt("lnd", p.lnd, read_lnd));
    MW_CFG_FIELD(f.opt("evm", p.evm, [](const Val& e) { return read_list(e, read_evm); }));
    MW_CFG_FIELD(f.finish());
    return p;
}

R<Config> read_config(const toml::table& root, Unknown* unknown) {
    Fields f(root, "", unknown);
    Config c;
    MW_CFG_FIELD(f.req("data_dir", c.data_dir, read_path));
    MW_CFG_FIELD(f.req("p2p_port", c.p2p_port, read_u16));
    MW_CFG_FIELD(f.req("api_port", c.api_port, read_u16));
    MW_CFG_FIELD(f.req("auto_seed", c.auto_seed, read_bool));
    MW_CFG_FIELD(f.req("max_upload_rate", c.max_upload_rate, read_u64));
    MW_CFG_FIELD(f.req("max_download_rate", c.max_download_rate, read_u64));
    MW_CFG_FIELD(f.opt("repos", c.repos, [](const Val& r) { return read_list(r, read_repo); }));
    MW_CFG_FIELD(f.opt("bootstrap_peers", c.bootstrap_peers, read_strings));
    MW_CFG_FIELD(f.opt("advertise_addr", c.advertise_addr, read_string));
    MW_CFG_FIELD(f.opt("cluster_token", c.cluster_token, read_string));
    MW_CFG_FIELD(f.opt("compute", c.compute, read_compute));
    MW_CFG_FIELD(f.opt("payments", c.payments, read_payments));
    MW_CFG_FIELD(f.opt("peer_names", c.peer_names, [](const Val& m) { return read_map(m, read_string); }));
    MW_CFG_FIELD(f.opt("acl_grants", c.acl_grants, [](const Val& m) {
        return read_map(m, [](const Val& l) { return read_list(l, read_grant); });
    }));
    MW_CFG_FIELD(f.opt("model_acl_grants", c.model_acl_grants, [](const Val& m) {
        return read_map(m, [](const Val& l) { return read_list(l, read_peer_id); });
    }));
    MW_CFG_FIELD(f.opt("llm_backend", c.llm_backend, read_string));
    MW_CFG_FIELD(f.opt("p2p_listen", c.p2p_listen, read_string));
    MW_CFG_FIELD(f.opt("enable_mdns", c.enable_mdns, read_bool));
    MW_CFG_FIELD(f.opt("max_push_bytes", c.max_push_bytes, read_u64));
    MW_CFG_FIELD(f.finish());
    return c;
}

}  // namespace

std::expected<Config, ConfigError> Config::from_toml(std::string_view text, std::vector<std::string>* unknown) {
    if (unknown) unknown->clear();
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        return std::unexpected(ConfigError::parse(fmt::format("{} at line {} column {}", e.description(), b.line, b.column)));
    }
    Unknown found;
    auto c = read_config(root, unknown ? &found : nullptr);
    if (!c) return std::unexpected(ConfigError::parse(std::move(c.error())));
    if (unknown) {
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& f : found) unknown->push_back(std::move(f.second));
    }
    return std::move(*c);
}

}  // namespace mw_core::config
