// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// The fixed-form writer of config.toml. Its output is part of the file format that users read and
// diff, so it is written by hand rather than left to a library's formatting choices.
#include <cstdint>
#include <limits>

#include <fmt/core.h>

#include "mw_core/config.hpp"
#include "config_detail.hpp"

namespace mw_core::config {

namespace {

// Carries the reason a value has no TOML form. It is thrown from deep inside the Writer helpers
// and turned into a ConfigError in to_toml, so the write_ functions need no error checks of their
// own.
struct Unwritable {
    std::string text;
};

// Appends TOML text to one growing string. A key belongs to the header written last, so the order
// of calls decides which table each value lands in.
class Writer {
public:
    std::string out;

    // Writes h exactly as given, so a caller must quote any part that is not a bare key. With
    // array set, each call starts a new element of an array of tables, as in [[repos]].
    void header(std::string_view h, bool array = false) {
        out += array ? "\n[[" : "\n[";
        out += h;
        out += array ? "]]\n" : "]\n";
    }

    void str(std::string_view key, std::string_view v) { line(key, quote(v)); }
    void path(std::string_view key, const std::filesystem::path& p) { line(key, quote_path(p)); }
    void boolean(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
    // TOML integers are signed 64-bit here, so 9223372036854775807 is written and
    // 9223372036854775808 throws instead of wrapping to a negative number.
    void uint(std::string_view key, uint64_t v) {
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw Unwritable{fmt::format("u64 value {} is out of range for a TOML integer (at most 9223372036854775807)", v)};
        line(key, fmt::format("{}", v));
    }
    // An empty optional leaves the key out altogether, since TOML has no null; a present but empty
    // string is still written as "".
    void opt_str(std::string_view key, const std::optional<std::string>& v) {
        if (v) str(key, *v);
    }
    void opt_path(std::string_view key, const std::optional<std::filesystem::path>& v) {
        if (v) path(key, *v);
    }
    // Lists of zero or one item stay on one line. Two or more get a line each with a trailing
    // comma, so adding an entry to such a list changes a single line in a diff.
    void array(std::string_view key, const std::vector<std::string>& items) {
        std::string v;
        if (items.size() < 2) {
            v = items.empty() ? "[]" : "[" + quote(items[0]) + "]";
        } else {
            v = "[\n";
            for (const auto& s : items) v += "    " + quote(s) + ",\n";
            v += "]";
        }
        line(key, v);
    }

    // A key stays bare only if it is non-empty and made of ASCII letters, digits, underscore and
    // hyphen. So my-repo is written as it is, while a.b becomes "a.b", since a bare dot would
    // split it into two nested keys.
    static std::string key(std::string_view k) {
        bool bare = !k.empty();
        for (char c : k)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                bare = false;
        return bare ? std::string(k) : quote(k);
    }

    // Builds a TOML basic string on one line, whatever the input holds. The UTF-8 check comes
    // first, so the loop can work byte by byte and copy multi-byte characters through unchanged.
    static std::string quote(std::string_view s) {
        if (!detail::valid_utf8(s)) throw Unwritable{"string contains invalid UTF-8 characters"};
        std::string q = "\"";
        for (char ch : s) {
            // The unsigned value matters: where char is signed, bytes from 0x80 up would be
            // negative, pass the test below 0x20 and be escaped as control characters.
            auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': q += "\\\""; break;
                case '\\': q += "\\\\"; break;
                case '\b': q += "\\b"; break;
                case '\t': q += "\\t"; break;
                case '\n': q += "\\n"; break;
                case '\f': q += "\\f"; break;
                case '\r': q += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        q += fmt::format("\\u{:04X}", c);
                    else
                        q += ch;
            }
        }
        return q + "\"";
    }

private:
    // Tests the path before quote does, so that the error speaks of a path and not of a string.
    static std::string quote_path(const std::filesystem::path& p) {
        if (!detail::valid_utf8(p.native())) throw Unwritable{"path contains invalid UTF-8 characters"};
        return quote(p.native());
    }
    // Every key and value passes through here, which is where keys get their quotes. The parameter
    // is not named key because that would hide the static function called in the body.
    void line(std::string_view key_text, std::string_view value) {
        out += key(key_text);
        out += " = ";
        out += value;
        out += '\n';
    }
};

std::vector<std::string> peer_texts(const std::vector<PeerId>& ids) {
    std::vector<std::string> v;
    v.reserve(ids.size());
    for (const auto& id : ids) v.push_back(id.to_string());
    return v;
}

void write_compute(Writer& w, const ComputeConfig& c) {
    w.header("compute");
    w.boolean("worker_enabled", c.worker_enabled);
    w.uint("max_cpu_cores", c.max_cpu_cores);
    w.uint("max_ram_mb", c.max_ram_mb);
    w.uint("max_disk_mb", c.max_disk_mb);
    w.str("docker_socket", c.docker_socket);
    w.uint("hourly_rate_sats", c.hourly_rate_sats);
    w.array("accepted_chains", c.accepted_chains);
    w.uint("max_concurrent_jobs", c.max_concurrent_jobs);
    w.array("allowed_images", c.allowed_images);
    w.uint("max_job_timeout_secs", c.max_job_timeout_secs);
    w.boolean("allow_network_jobs", c.allow_network_jobs);
    w.boolean("gpu_enabled", c.gpu_enabled);
    w.boolean("gpu_auto_detect", c.gpu_auto_detect);
    w.str("execution_mode", to_string(c.execution_mode));
    w.boolean("require_verification", c.require_verification);
    w.uint("min_pow_bits", c.min_pow_bits);
    w.uint("pow_target_bits", c.pow_target_bits);
    w.uint("credit_allowance_secs", c.credit_allowance_secs);
    w.array("protected_environments", c.protected_environments);
    // Written only when set, so that files without them stay as they were.
    if (!c.allowed_volumes.empty()) w.array("allowed_volumes", c.allowed_volumes);
    // A default-constructed config supplies the values to compare with, so an id explicitly set to
    // the default is left out as well.
    const ComputeConfig defaults;
    if (c.local_job_uid != defaults.local_job_uid) w.uint("local_job_uid", c.local_job_uid);
    if (c.local_job_gid != defaults.local_job_gid) w.uint("local_job_gid", c.local_job_gid);
    // gpu_detected is a run-time fact and is never stored.
    w.header("compute.wallets");
    // Chain names are data used as keys, so line quotes those that are not bare. The header above
    // is written even when there are no wallets.
    for (const auto& [chain, addr] : c.wallets) w.str(chain, addr);
}

void write_payments(Writer& w, const PaymentsConfig& p) {
    // With EVM entries the section holds only sub-sections and gets no header of its own.
    if (p.evm.empty()) {
        // An empty list has no [[payments.evm]] element to show it, so it is spelled out as evm =
        // [] under a plain header. With entries present that key would clash with the array of
        // tables of the same name.
        w.header("payments");
        w.array("evm", {});
    }
    if (p.lnd) {
        w.header("payments.lnd");
        w.str("grpc_url", p.lnd->grpc_url);
        w.path("macaroon_path", p.lnd->macaroon_path);
        w.path("tls_cert_path", p.lnd->tls_cert_path);
    }
    for (const auto& e : p.evm) {
        w.header("payments.evm", true);
        w.str("network", e.network);
        w.str("rpc_url", e.rpc_url);
        w.str("from_address", e.from_address);
        w.str("signer_command", e.signer_command);
        w.opt_path("keystore_path", e.keystore_path);
        w.opt_path("key_password_file", e.key_password_file);
    }
}

void write_acl_grants(Writer& w, const std::map<std::string, std::vector<AclGrantConfig>>& grants) {
    // A repo with an empty grant list can only be shown as a key with an empty array, which needs
    // the plain [acl_grants] header. With a holding no grants and b holding one, the output is
    // [acl_grants], a = [], then [[acl_grants.b]].
    bool plain = grants.empty();
    for (const auto& [repo, list] : grants) plain = plain || list.empty();
    if (plain) {
        w.header("acl_grants");
        // Repos that have grants are skipped here, because the same name may not be both a plain
        // array and an array of tables.
        for (const auto& [repo, list] : grants)
            if (list.empty()) w.array(repo, {});
    }
    for (const auto& [repo, list] : grants) {
        for (const auto& g : list) {
            // The repo name is quoted by hand, since header copies its text as it stands; a.b
            // gives [[acl_grants."a.b"]].
            w.header("acl_grants." + Writer::key(repo), true);
            w.str("peer_id", g.peer_id.to_string());
            w.str("ref_pattern", g.ref_pattern);
        }
    }
}

}  // namespace

// Returns the whole document or an error, never partial text: the first Unwritable abandons the
// writer and what it holds.
std::expected<std::string, ConfigError> Config::to_toml() const {
    try {
        Writer w;
        // Top-level keys must all come before the first header. A key added below the repos loop
        // would become part of the table above it.
        w.path("data_dir", data_dir);
        w.uint("p2p_port", p2p_port);
        w.uint("api_port", api_port);
        w.boolean("auto_seed", auto_seed);
        w.uint("max_upload_rate", max_upload_rate);
        w.uint("max_download_rate", max_download_rate);
        // Without repos no [[repos]] is written, so the empty list is stated here, while the
        // output is still at top level.
        if (repos.empty()) w.array("repos", {});
        w.array("bootstrap_peers", bootstrap_peers);
        w.opt_str("advertise_addr", advertise_addr);
        w.opt_str("cluster_token", cluster_token);
        w.opt_str("llm_backend", llm_backend);
        w.opt_str("p2p_listen", p2p_listen);
        w.boolean("enable_mdns", enable_mdns);
        // The test is for presence, not for the value, so a limit of 0 is written too.
        if (max_push_bytes) w.uint("max_push_bytes", *max_push_bytes);

        for (const auto& r : repos) {
            w.header("repos", true);
            w.str("name", r.name);
            w.path("path", r.path);
            w.str("owner", r.owner.to_string());
            w.opt_str("description", r.description);
            w.boolean("seeding", r.seeding);
        }
        if (compute) write_compute(w, *compute);
        write_payments(w, payments);
        w.header("peer_names");
        for (const auto& [name, id] : peer_names) w.str(name, id);
        write_acl_grants(w, acl_grants);
        w.header("model_acl_grants");
        for (const auto& [model, peers] : model_acl_grants) w.array(model, peer_texts(peers));
        // Returning a member of a local object would copy the string, hence the explicit move.
        return std::move(w.out);
    } catch (const Unwritable& e) {
        return std::unexpected(ConfigError::serialize(e.text));
    }
}

}  // namespace mw_core::config
#pragma GCC diagnostic pop
