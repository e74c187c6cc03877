#pragma once
// Named secret values of each hosted repository, for that repository's workflows. One sealed
// file per repository under "secrets" in the data folder: XChaCha20-Poly1305 under a key from the
// operator's passphrase (version 2) or, without one, from the node's identity key (version 1).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_pay/keystore.hpp"
#include "mw_runner/runner_limits.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::secrets {

using SecretMap = std::map<std::string, std::string>;
using Key = std::array<uint8_t, 32>;

inline constexpr size_t kMaxSecretValue = 1024 * 1024;

// 1 to 128 characters of [A-Za-z0-9._-]: the name becomes a file name.
bool valid_repo_name(std::string_view name);
// Secret names become environment variables of jobs: the runners' rule.
using mw_compute::runner::valid_env_key;

// The passphrase key: PBKDF2-HMAC-SHA-256, 210,000 iterations, 32 bytes.
using mw_compute::keystore::derive_passphrase_key;

// Encrypts the map (JSON, two-space indentation) with the repository name as associated data.
// The nonce is a parameter so that the sealed bytes can be checked; callers draw a fresh one.
std::expected<std::vector<uint8_t>, mw_core::ContextError> seal_map(const SecretMap& map, std::string_view repo,
                                                            const Key& key, std::span<const uint8_t, 24> nonce);
std::optional<SecretMap> open_sealed(std::span<const uint8_t> ciphertext, std::string_view repo, const Key& key,
                                     std::span<const uint8_t> nonce);

// The order of changes to the sealed files of one data folder: a change reads the whole map and
// writes it back, so changes go one at a time and none is lost; loads take it too, since reading
// may rewrite the file into its current form. One per node (AppState::secret_changes), shared by
// every store made from the state. Held across the files' reads and writes, so a plain mutex,
// taken under no other lock and never under the state's.
struct SecretChanges {
    std::mutex m;
};

class RepoSecretsStore {
public:
    // No passphrase; computes the identity-derived key and touches no file. Changes go in the
    // order of `changes`.
    static RepoSecretsStore create(const std::filesystem::path& data_dir, const mw_core::Identity& identity,
                                   std::shared_ptr<SecretChanges> changes);
    // An empty passphrase counts as none.
    RepoSecretsStore with_passphrase(std::optional<std::string> passphrase) &&;

    // Never fails: anything that keeps the map from being read gives an empty map.
    SecretMap load(std::string_view repo) const;
    std::expected<void, mw_core::ContextError> set(std::string_view repo, std::string_view name, std::string_view value) const;
    // Ascending byte order.
    std::vector<std::string> names(std::string_view repo) const;
    // True when the secret existed and was removed.
    std::expected<bool, mw_core::ContextError> remove(std::string_view repo, std::string_view name) const;

    std::expected<std::filesystem::path, mw_core::ContextError> path(std::string_view repo) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    enum class Read { Missing, Opened, Unreadable };
    struct Loaded {
        Read state = Read::Missing;
        SecretMap map;
    };
    // Reads and opens the file, sealing a plain file and moving version 1 to version 2 on the way.
    Loaded read_map(std::string_view repo) const;
    // The current map for a change; refuses a file that exists but cannot be opened, so that a
    // change never replaces secrets it could not read.
    std::expected<SecretMap, mw_core::ContextError> map_for_change(std::string_view repo) const;
    std::expected<void, mw_core::ContextError> write_map(std::string_view repo, const SecretMap& map) const;

    std::filesystem::path dir_;
    std::shared_ptr<SecretChanges> changes_;
    std::optional<std::string> passphrase_;
    Key legacy_key_{};
};

}  // namespace marrowfen::secrets
