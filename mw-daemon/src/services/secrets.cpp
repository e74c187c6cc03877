#include "services/secrets.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "mw_core/base64.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"

namespace marrowfen::secrets {
namespace {

constexpr std::string_view kLegacyLabel = "quillvane:vault-ledger-key-no09";
constexpr std::string_view kAlg = "xchacha20poly1305";
constexpr std::string_view kKdf = "pbkdf2-sha256";
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

static_assert(kNonceLen == 24);

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A JSON object whose values are all strings.
std::optional<SecretMap> string_map(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    SecretMap out;
    for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) return std::nullopt;
        out.insert_or_assign(k, v.get<std::string>());
    }
    return out;
}

std::optional<std::vector<uint8_t>> b64_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto bytes = mw_core::base64::decode(it->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool text_field_is(const nlohmann::json& j, const char* key, std::string_view want) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string b64(std::span<const uint8_t> bytes) { return mw_core::base64::encode(bytes); }

}  // namespace

bool valid_repo_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-';
    });
}

std::expected<std::vector<uint8_t>, mw_core::ContextError> seal_map(const SecretMap& map, std::string_view repo,
                                                            const Key& key, std::span<const uint8_t, 24> nonce) {
    std::string plain;
    try {
        plain = nlohmann::json(map).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(mw_core::ContextError(fmt::format("seal secrets for {}: {}", repo, e.what())));
    }
    if (sodium_init() < 0) return std::unexpected(mw_core::ContextError(fmt::format("seal secrets for {}: no cipher", repo)));
    std::vector<uint8_t> out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, bytes_of(plain), plain.size(), bytes_of(repo),
                                                   repo.size(), nullptr, nonce.data(), key.data()) != 0)
        return std::unexpected(mw_core::ContextError(fmt::format("seal secrets for {}: encryption failed", repo)));
    out.resize(len);
    sodium_memzero(plain.data(), plain.size());
    return out;
}

std::optional<SecretMap> open_sealed(std::span<const uint8_t> ciphertext, std::string_view repo, const Key& key,
                                     std::span<const uint8_t> nonce) {
    if (nonce.size() != kNonceLen || ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    std::string plain(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &len, nullptr,
                                                   ciphertext.data(), ciphertext.size(), bytes_of(repo), repo.size(),
                                                   nonce.data(), key.data()) != 0)
        return std::nullopt;
    plain.resize(len);
    auto j = nlohmann::json::parse(plain, nullptr, false);
    sodium_memzero(plain.data(), plain.size());
    if (j.is_discarded()) return std::nullopt;
    return string_map(j);
}

RepoSecretsStore RepoSecretsStore::create(const std::filesystem::path& data_dir, const mw_core::Identity& identity,
                                           std::shared_ptr<SecretChanges> changes) {
    RepoSecretsStore s;
    s.dir_ = data_dir / "secrets";
    s.changes_ = std::move(changes);
    mw_core::crypto::Sha256 h;
    h.update(kLegacyLabel);
    const uint8_t zero = 0;
    h.update(std::span<const uint8_t>(&zero, 1));
    h.update(std::span<const uint8_t>(identity.seed().data(), identity.seed().size()));
    s.legacy_key_ = h.finish();
    return s;
}

RepoSecretsStore RepoSecretsStore::with_passphrase(std::optional<std::string> passphrase) && {
    if (passphrase && passphrase->empty()) passphrase.reset();
    passphrase_ = std::move(passphrase);
    return std::move(*this);
}

std::expected<std::filesystem::path, mw_core::ContextError> RepoSecretsStore::path(std::string_view repo) const {
    if (!valid_repo_name(repo)) return std::unexpected(mw_core::ContextError("bad repo name"));
    return dir_ / (std::string(repo) + ".json");
}

RepoSecretsStore::Loaded RepoSecretsStore::read_map(std::string_view repo) const {
    auto file = path(repo);
    if (!file) return {Read::Unreadable, {}};
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*file, ec))) return {Read::Missing, {}};
    auto text = mw_core::fs::read_file(*file);
    if (!text) return {Read::Unreadable, {}};
    auto j = nlohmann::json::parse(*text, nullptr, false);

    if (!j.is_discarded() && j.is_object() && j.contains("v") && j["v"].is_number_unsigned()) {
        uint64_t v = j["v"].get<uint64_t>();
        if (v == 1) {
            if (!text_field_is(j, "alg", kAlg)) return {Read::Unreadable, {}};
            auto nonce = b64_field(j, "nonce");
            auto sealed = b64_field(j, "ciphertext");
            if (!nonce || !sealed) return {Read::Unreadable, {}};
            auto map = open_sealed(*sealed, repo, legacy_key_, *nonce);
            if (!map) return {Read::Unreadable, {}};
            // Once a passphrase is set the identity-derived form is replaced; a failed rewrite
            // leaves the readable old file.
            if (passphrase_) (void)write_map(repo, *map);
            return {Read::Opened, std::move(*map)};
        }
        if (v == 2) {
            if (!passphrase_ || !text_field_is(j, "alg", kAlg) || !text_field_is(j, "kdf", kKdf))
                return {Read::Unreadable, {}};
            auto salt = b64_field(j, "salt");
            auto nonce = b64_field(j, "nonce");
            auto sealed = b64_field(j, "ciphertext");
            if (!salt || !nonce || !sealed) return {Read::Unreadable, {}};
            auto key = derive_passphrase_key(*passphrase_, *salt);
            if (!key) return {Read::Unreadable, {}};
            auto map = open_sealed(*sealed, repo, *key, *nonce);
            if (!map) return {Read::Unreadable, {}};
            return {Read::Opened, std::move(*map)};
        }
        return {Read::Unreadable, {}};
    }
    // An unsealed map (written by hand or by an old version): sealed now.
    if (j.is_discarded()) return {Read::Unreadable, {}};
    auto map = string_map(j);
    if (!map) return {Read::Unreadable, {}};
    (void)write_map(repo, *map);
    return {Read::Opened, std::move(*map)};
}

std::expected<void, mw_core::ContextError> RepoSecretsStore::write_map(std::string_view repo, const SecretMap& map) const {
    auto file = path(repo);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(mw_core::ContextError(mw_core::fs::describe(ec)));

    std::array<uint8_t, kNonceLen> nonce{};
    mw_core::crypto::random_bytes(nonce);
    mw_core::json::Json envelope;
    std::expected<std::vector<uint8_t>, mw_core::ContextError> sealed;
    if (!passphrase_) {
        sealed = seal_map(map, repo, legacy_key_, nonce);
        if (!sealed) return std::unexpected(sealed.error());
        envelope["v"] = 1;
        envelope["alg"] = kAlg;
    } else {
        std::array<uint8_t, 32> salt{};
        mw_core::crypto::random_bytes(salt);
        auto key = derive_passphrase_key(*passphrase_, salt);
        if (!key) return std::unexpected(mw_core::ContextError("cannot seal secrets: " + key.error()));
        sealed = seal_map(map, repo, *key, nonce);
        if (!sealed) return std::unexpected(sealed.error());
        envelope["v"] = 2;
        envelope["alg"] = kAlg;
        envelope["kdf"] = kKdf;
        envelope["salt"] = b64(salt);
    }
    envelope["nonce"] = b64(nonce);
    envelope["ciphertext"] = b64(*sealed);
    // Whole and atomic, so a crash never leaves a half-written file that opens as nothing.
    if (auto w = mw_core::fs::write_atomic(*file, envelope.dump(2), {.mode = 0600, .create_parents = false}); !w) {
        mw_core::ContextError e(fmt::format("write {}", file->string()));
        e.causes.push_back(mw_core::fs::describe(w.error()));
        return std::unexpected(e);
    }
    return {};
}

std::expected<SecretMap, mw_core::ContextError> RepoSecretsStore::map_for_change(std::string_view repo) const {
    auto file = path(repo);
    if (!file) return std::unexpected(file.error());
    Loaded got = read_map(repo);
    if (got.state == Read::Unreadable)
        return std::unexpected(mw_core::ContextError(
            fmt::format("cannot open {} with the current key; refusing to replace the secrets it holds", file->string())));
    return std::move(got.map);
}

SecretMap RepoSecretsStore::load(std::string_view repo) const {
    std::lock_guard lock(changes_->m);
    return read_map(repo).map;
}

std::expected<void, mw_core::ContextError> RepoSecretsStore::set(std::string_view repo, std::string_view name,
                                                                 std::string_view value) const {
    if (!valid_env_key(name)) return std::unexpected(mw_core::ContextError("bad secret name"));
    if (value.empty()) return std::unexpected(mw_core::ContextError("secret value is empty"));
    if (value.size() > kMaxSecretValue) return std::unexpected(mw_core::ContextError("secret value too large"));
    std::lock_guard lock(changes_->m);
    auto map = map_for_change(repo);
    if (!map) return std::unexpected(map.error());
    map->insert_or_assign(std::string(name), std::string(value));
    return write_map(repo, *map);
}

std::vector<std::string> RepoSecretsStore::names(std::string_view repo) const {
    std::vector<std::string> out;
    for (auto& [name, _] : load(repo)) out.push_back(name);
    return out;  // the map keeps its keys in ascending byte order
}

std::expected<bool, mw_core::ContextError> RepoSecretsStore::remove(std::string_view repo, std::string_view name) const {
    std::lock_guard lock(changes_->m);
    auto map = map_for_change(repo);
    if (!map) return std::unexpected(map.error());
    if (map->erase(std::string(name)) == 0) return false;
    if (auto w = write_map(repo, *map); !w) return std::unexpected(w.error());
    return true;
}

}  // namespace marrowfen::secrets
