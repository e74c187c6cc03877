#pragma once
// The node's settings (config.toml): records, reading, the fixed-form writer and the lifecycle
// around the file (default locations, first start, saving, port rules, peer names).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mw_core/identity.hpp"

namespace mw_core::config {

class ConfigError {
public:
    enum class Kind { Io, Parse, Serialize };

    static ConfigError io(std::error_code ec);
    // An I/O failure that has no OS error code (e.g. text that is not UTF-8).
    static ConfigError io(std::string text) { return ConfigError(Kind::Io, std::move(text), {}); }
    static ConfigError parse(std::string text) { return ConfigError(Kind::Parse, std::move(text), {}); }
    static ConfigError serialize(std::string text) { return ConfigError(Kind::Serialize, std::move(text), {}); }

    Kind kind() const { return kind_; }
    // The wrapped error's own text (the source).
    const std::string& source() const { return text_; }
    // The OS error of an `Io`, when there is one.
    const std::error_code& io_error() const { return io_; }
    // "io error: {}", "parse error: {}" or "serialize error: {}".
    std::string message() const;
    // The kind's name with the wrapped error, e.g. Io(No such file or directory (os error 2)).
    std::string debug() const;

private:
    ConfigError(Kind k, std::string t, std::error_code ec) : kind_(k), text_(std::move(t)), io_(ec) {}
    Kind kind_;
    std::string text_;
    std::error_code io_;
};

enum class ExecutionMode { Docker, Local };

// "docker" or "local".
std::string_view to_string(ExecutionMode m);

// The `compute` section: worker capacity, price, runner and the rules for compute work.
struct ComputeConfig {
    // Required in the file.
    bool worker_enabled = false;
    uint32_t max_cpu_cores = 2;
    uint64_t max_ram_mb = 4096;
    uint64_t max_disk_mb = 10240;
    std::string docker_socket = "/var/run/docker.sock";
    uint64_t hourly_rate_sats = 1000;
    std::vector<std::string> accepted_chains{"lightning"};
    std::map<std::string, std::string> wallets;  // chain name -> receiving address
    uint32_t max_concurrent_jobs = 2;
    std::vector<std::string> allowed_images;  // empty admits every image
    // Optional in the file; these defaults also fill a missing key.
    uint64_t max_job_timeout_secs = 3600;
    bool allow_network_jobs = false;
    bool gpu_enabled = false;
    bool gpu_auto_detect = true;
    ExecutionMode execution_mode = ExecutionMode::Docker;
    bool require_verification = false;
    uint8_t min_pow_bits = 16;
    uint8_t pow_target_bits = 16;
    uint64_t credit_allowance_secs = 3600;
    std::vector<std::string> protected_environments;
    // The worker's named Docker volumes a job may mount (read-only); none unless listed.
    std::vector<std::string> allowed_volumes;
    // The unprivileged user and group a root daemon runs local jobs as (nobody, nogroup).
    uint32_t local_job_uid = 65534;
    uint32_t local_job_gid = 65534;
    // Run time only: GPUs found at daemon start. Never read from or written to the file.
    bool gpu_detected = false;

    // Every consumer asks this, never `gpu_enabled` alone.
    bool has_gpu() const { return gpu_enabled || (gpu_auto_detect && gpu_detected); }

    bool operator==(const ComputeConfig&) const = default;
};

// A Lightning node reached over LND's gRPC interface.
struct LndDaemonConfig {
    std::string grpc_url;
    std::filesystem::path macaroon_path;
    std::filesystem::path tls_cert_path;

    bool operator==(const LndDaemonConfig&) const = default;
};

// One EVM layer-2 network reached over JSON-RPC.
struct EvmDaemonConfig {
    std::string network;
    std::string rpc_url;
    std::string from_address;
    std::string signer_command;  // empty: no external signer
    std::optional<std::filesystem::path> keystore_path;
    std::optional<std::filesystem::path> key_password_file;

    bool operator==(const EvmDaemonConfig&) const = default;
};

// The `payments` section; the empty value has no Lightning node and no EVM network.
struct PaymentsConfig {
    std::optional<LndDaemonConfig> lnd;
    std::vector<EvmDaemonConfig> evm;

    bool operator==(const PaymentsConfig&) const = default;
};

// One hosted repository.
struct RepoConfig {
    std::string name;
    std::filesystem::path path;
    PeerId owner;
    std::optional<std::string> description;
    bool seeding = false;

    bool operator==(const RepoConfig&) const = default;
};

// One push grant of a hosted repository.
struct AclGrantConfig {
    PeerId peer_id;
    std::string ref_pattern;

    bool operator==(const AclGrantConfig&) const = default;
};

std::filesystem::path default_data_dir();
std::filesystem::path default_config_path();

// The built-in bootstrap entries (a build-time setting), in table order.
std::vector<std::string> default_bootstrap_peers();

// MARROWFEN_CONFIG taken unchanged (not trimmed), when it is set and valid UTF-8.
std::optional<std::filesystem::path> env_config_path();

// All settings of a node. A default-constructed value is the default record.
struct Config {
    std::filesystem::path data_dir = default_data_dir();
    uint16_t p2p_port = 9418;
    uint16_t api_port = 7878;
    bool auto_seed = true;
    uint64_t max_upload_rate = 0;
    uint64_t max_download_rate = 0;
    std::vector<RepoConfig> repos;
    std::vector<std::string> bootstrap_peers;
    std::optional<std::string> advertise_addr;
    std::optional<std::string> cluster_token;
    std::optional<ComputeConfig> compute;
    PaymentsConfig payments;
    std::map<std::string, std::string> peer_names;                   // name -> peer id text
    std::map<std::string, std::vector<AclGrantConfig>> acl_grants;   // repository -> grants
    std::map<std::string, std::vector<PeerId>> model_acl_grants;     // model id -> admitted peers
    std::optional<std::string> llm_backend;
    std::optional<std::string> p2p_listen;
    bool enable_mdns = true;
    // Largest push bundle the push route accepts; unset: the built-in default.
    std::optional<uint64_t> max_push_bytes;

    bool operator==(const Config&) const = default;

    // The TOML document as text. Every missing required key of a record is named; keys that no
    // record reads are ignored, and listed in `unknown` ("`key` at line N", in document order).
    static std::expected<Config, ConfigError> from_toml(std::string_view text,
                                                        std::vector<std::string>* unknown = nullptr);
    // The whole record in the fixed form (declared order, pretty arrays).
    std::expected<std::string, ConfigError> to_toml() const;

    // Reads a given file (a missing file is `Io`; nothing is created).
    static std::expected<Config, ConfigError> load(const std::filesystem::path& path,
                                                   std::vector<std::string>* unknown = nullptr);
    // Reads default_config_path(), or on first use writes and returns fresh_install().
    static std::expected<Config, ConfigError> load_or_default(std::vector<std::string>* unknown = nullptr);
    // The default record with the built-in bootstrap entries.
    static Config fresh_install();
    // Rewrites the whole file atomically with mode 0600, creating missing parent folders.
    std::expected<void, ConfigError> save(const std::filesystem::path& path) const;

    // The refusal text when the three ports (p2p, git = p2p + 1, api) are not apart.
    std::expected<void, std::string> validate_ports() const;
    // A 64-hex peer id, a name of peer_names, or "name#prefix" matched against peer_names values.
    std::optional<PeerId> resolve_peer(std::string_view text) const;
    // Creates the compute section when absent, turns the worker on and applies the overrides.
    ComputeConfig& enable_worker(std::optional<uint32_t> max_cpu_cores = std::nullopt,
                                 std::optional<uint64_t> max_ram_mb = std::nullopt,
                                 std::optional<uint64_t> hourly_rate_sats = std::nullopt);
};

// Changes the configuration file in place of rewriting it from a copy held in memory: under an
// exclusive lock on "<name>.lock" beside the file, the file is read again, `change` applied and
// the result saved. Every writer of one file (the daemon, the command line) goes through here,
// so none undoes another's edits. A missing file starts from `fallback`. When `change` returns
// false nothing is written. Gives whether the file was written, or the read, lock or save error.
std::expected<bool, ConfigError> update_file(const std::filesystem::path& path, const Config& fallback,
                                             const std::function<bool(Config&)>& change);

// The command line's choice of file: an explicit path, else MARROWFEN_CONFIG, each read with
// Config::load (a missing file is an error); else Config::load_or_default.
std::expected<Config, ConfigError> load_selected(const std::optional<std::filesystem::path>& explicit_path,
                                                 std::vector<std::string>* unknown = nullptr);

}  // namespace mw_core::config

namespace mw_core {
using config::Config;
using config::ConfigError;
}  // namespace mw_core
