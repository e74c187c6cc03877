#pragma once
// The node's Ed25519 identity, peer ids, display names and the repository DHT key.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mw_core::identity {

class IdentityError {
public:
    enum class Kind { ReadError, InvalidKey, VerificationFailed, SerializationError };

    static IdentityError read_error(std::error_code ec) { return IdentityError(Kind::ReadError, {}, ec); }
    static IdentityError invalid_key(std::string text) { return IdentityError(Kind::InvalidKey, std::move(text), {}); }
    static IdentityError verification_failed() { return IdentityError(Kind::VerificationFailed, {}, {}); }
    static IdentityError serialization(std::string text) {
        return IdentityError(Kind::SerializationError, std::move(text), {});
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::error_code& io_error() const { return io_; }
    // The display text, e.g. "invalid key data: expected 32 bytes".
    std::string message() const;
    // Debug form: variant name and payload.
    std::string debug() const;

private:
    IdentityError(Kind k, std::string t, std::error_code ec) : kind_(k), text_(std::move(t)), io_(ec) {}
    Kind kind_;
    std::string text_;
    std::error_code io_;
};

// A node's identity: the 32-byte Ed25519 public key.
class PeerId {
public:
    using Bytes = std::array<uint8_t, 32>;
    PeerId() = default;
    explicit PeerId(const Bytes& b) : bytes_(b) {}

    static std::expected<PeerId, IdentityError> from_str(std::string_view text);
    // 64 lowercase hex digits.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }
    std::span<const uint8_t> as_span() const { return bytes_; }

    auto operator<=>(const PeerId&) const = default;

private:
    Bytes bytes_{};
};

struct PeerName {
    std::string name;
    PeerId peer_id;

    // The first 4 characters of the peer id's text.
    std::string discriminator() const;
    // "{name}#{discriminator}".
    std::string short_tag() const;
};

class Identity {
public:
    using Seed = std::array<uint8_t, 32>;
    using Signature = std::array<uint8_t, 64>;

    static Identity generate();
    static Identity from_seed(const Seed& seed);
    static std::expected<Identity, IdentityError> load(const std::filesystem::path& path);
    // Writes the 32 seed bytes at 0600, atomically (a failed write never destroys an existing key).
    std::expected<void, std::error_code> save(const std::filesystem::path& path) const;

    Signature sign(std::span<const uint8_t> message) const;
    Signature sign(std::string_view message) const;
    const PeerId& peer_id() const { return peer_id_; }
    const Seed& seed() const { return seed_; }

private:
    Identity() = default;
    Seed seed_{};
    PeerId peer_id_;
};

// RFC 8032 verification: S must be reduced; small-order keys are accepted.
std::expected<void, IdentityError> verify_signature(const PeerId& key, std::span<const uint8_t> message,
                                                    std::span<const uint8_t> signature);

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config with ~ from $HOME or the
// password database), or "." when neither gives a home.
std::filesystem::path config_base_dir();
std::filesystem::path default_key_path();
std::filesystem::path default_name_path();
// MARROWFEN_IDENTITY (trimmed, when not blank), else default_key_path().
std::filesystem::path identity_key_path();

std::optional<std::string> load_display_name();
std::expected<void, std::error_code> save_display_name(std::string_view name);

// SHA-256 of "marrowfen:repo:" || owner || ":" || name: the DHT key of a repository announcement.
std::array<uint8_t, 32> repo_address(const PeerId& owner, std::string_view name);

// Trims ASCII and Unicode white space at both ends (as users expect of names and paths).
std::string trim(std::string_view s);

}  // namespace mw_core::identity

template <>
struct std::hash<mw_core::identity::PeerId> {
    size_t operator()(const mw_core::identity::PeerId& p) const noexcept {
        size_t h;
        static_assert(sizeof h <= 32);
        __builtin_memcpy(&h, p.bytes().data(), sizeof h);
        return h;
    }
};

namespace mw_core {
using identity::Identity;
using identity::IdentityError;
using identity::PeerId;
using identity::PeerName;
}  // namespace mw_core
