/*
 * Turns a transfer into the raw bytes of a signed legacy Ethereum transaction, either with a key
 * held in the process or by running a shell command. build_signer picks the route from the
 * configuration. On the key route the fields are RLP-encoded, hashed with Keccak-256, signed on
 * secp256k1 and encoded again together with the signature. On the command route they go out as
 * environment variables and hex comes back on standard output. Failures are handed back as
 * strings.
 */
#include "mw_pay/evm_signer.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "keystore_secp.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"

namespace mw_compute::evm {
namespace {

using Bytes = std::vector<uint8_t>;

// A password that is overwritten with zeros when it goes.
struct Password {
    std::string bytes;
    ~Password() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Writes an RLP length prefix; short_base is 0x80 for strings and 0xc0 for lists. Below 56 the
// length sits in the prefix byte itself. From 56 up the prefix says how many length bytes follow,
// big-endian: a 1024-byte string gives b9 04 00.
void append_length(Bytes& out, size_t len, uint8_t short_base) {
    if (len < 56) {
        out.push_back(static_cast<uint8_t>(short_base + len));
        return;
    }
    uint8_t be[8];
    int n = 0;
    for (size_t l = len; l; l >>= 8) be[n++] = static_cast<uint8_t>(l);
    out.push_back(static_cast<uint8_t>(short_base + 55 + n));
    while (n) out.push_back(be[--n]);
}

// RLP of a byte string.
Bytes rlp_string(std::span<const uint8_t> s) {
    Bytes out;
    // A byte below 0x80 is its own encoding: 0x7f stays 7f, while 0x80 becomes 81 80. An empty
    // string becomes the single byte 80.
    if (s.size() == 1 && s[0] < 0x80) {
        out.push_back(s[0]);
        return out;
    }
    append_length(out, s.size(), 0x80);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// RLP of an integer: minimal big-endian bytes, zero as the empty string.
Bytes rlp_uint(uint64_t x) {
    std::array<uint8_t, 32> be{};
    // The value fills the last eight of the 32 bytes: 1024 ends in 04 00, and the encoding is 82
    // 04 00.
    for (size_t i = 0; i < 8; ++i) be[31 - i] = static_cast<uint8_t>(x >> (8 * i));
    return rlp_string(rlp_int_bytes(be));
}

Bytes rlp_list(std::initializer_list<Bytes> items) {
    size_t body = 0;
    for (const auto& i : items) body += i.size();
    Bytes out;
    append_length(out, body, 0xc0);
    for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
    return out;
}

std::string_view strip_0x(std::string_view s) { return s.size() >= 2 && s.starts_with("0x") ? s.substr(2) : s; }

}  // namespace

// Drops leading zeros, which RLP integers may not carry. An all-zero value leaves no bytes at all.
std::vector<uint8_t> rlp_int_bytes(std::span<const uint8_t, 32> value) {
    size_t first = 0;
    while (first < value.size() && value[first] == 0) ++first;
    return {value.begin() + static_cast<std::ptrdiff_t>(first), value.end()};
}

// No signer exists until the file's address field is shown to belong to the decrypted key: the
// address is derived from the secret and compared with the stored one in lower case.
std::expected<EmbeddedSigner, std::string> EmbeddedSigner::from_keystore(const std::filesystem::path& keystore_path,
                                                                         std::string_view password) {
    auto secret = keystore::unlock_keystore(keystore_path, password);
    if (!secret) return std::unexpected(secret.error());
    auto address = keystore::eth_address_of_secret(secret->bytes());
    if (!address) return std::unexpected(address.error());
    auto stored = keystore::keystore_address(keystore_path);
    if (!stored) return std::unexpected(stored.error());
    if (mw_core::utf8::to_lower(*stored) != *address)
        return std::unexpected(std::string("keystore address does not match its key"));
    return EmbeddedSigner(std::move(*address), std::move(*secret));
}

std::expected<std::vector<uint8_t>, std::string> EmbeddedSigner::sign_transfer(const EvmTransfer& t) const {
    auto to = mw_core::hex::decode(strip_0x(t.to));
    if (!to) return std::unexpected(to.error());
    if (to->size() != 20) return std::unexpected(std::string("destination must be 20 bytes"));

    // Each field is encoded once and used in both the hashed list and the final one, so what is
    // signed and what is sent cannot differ. Empty data makes this a plain value transfer.
    const Bytes nonce = rlp_uint(t.nonce), gas_price = rlp_uint(t.gas_price_wei), gas_limit = rlp_uint(t.gas_limit),
                dest = rlp_string(*to), value = rlp_uint(t.value_wei), data = rlp_string({});
    // The EIP-155 signing form: chain id and two zeros stand where v, r and s go later, which
    // binds the signature to one chain.
    auto hash = keystore::keccak256(
        rlp_list({nonce, gas_price, gas_limit, dest, value, data, rlp_uint(t.chain_id), rlp_uint(0), rlp_uint(0)}));

    const secp256k1_context* ctx = keystore::detail::secp_context();
    // The key was checked when the signer was built; a failure here is a broken invariant, which
    // fails this payment rather than the daemon.
    if (!keystore::valid_secret_key(secret_.bytes())) return std::unexpected(std::string("secret validated at load"));
    secp256k1_ecdsa_recoverable_signature sig;
    // No nonce function given: the deterministic one of RFC 6979, without added entropy.
    if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), secret_.bytes().data(), nullptr, nullptr) != 1)
        return std::unexpected(std::string("secret validated at load"));
    std::array<uint8_t, 64> rs{};
    int recovery_id = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs.data(), &recovery_id, &sig);
    std::array<uint8_t, 32> r{}, s{};
    std::copy_n(rs.begin(), 32, r.begin());
    std::copy_n(rs.begin() + 32, 32, s.begin());
    // Chain id and recovery id share v: on chain 1, recovery id 0 gives 37 and 1 gives 38.
    const uint64_t v = t.chain_id * 2 + 35 + static_cast<uint64_t>(recovery_id);
    return rlp_list({nonce, gas_price, gas_limit, dest, value, data, rlp_uint(v), rlp_string(rlp_int_bytes(r)),
                     rlp_string(rlp_int_bytes(s))});
}

std::expected<std::vector<uint8_t>, std::string> CommandSigner::sign_transfer(const EvmTransfer& t) const {
    mw_core::process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", command_};
    // Numbers go out in decimal. The command text is not built from these values; the shell code
    // reads them as variables, such as $TX_TO.
    cmd.env = {{"TX_TO", t.to},
               {"TX_VALUE_WEI", std::to_string(t.value_wei)},
               {"TX_NONCE", std::to_string(t.nonce)},
               {"TX_GAS_PRICE_WEI", std::to_string(t.gas_price_wei)},
               {"TX_GAS_LIMIT", std::to_string(t.gas_limit)},
               {"TX_CHAIN_ID", std::to_string(t.chain_id)}};
    cmd.in = mw_core::process::Stdio::Null;
    cmd.out = mw_core::process::Stdio::Capture;
    // What the signer says on standard error is not ours to keep or log.
    cmd.err = mw_core::process::Stdio::Null;
    auto run = mw_core::process::run(cmd);
    if (!run) return std::unexpected(run.error().message());
    // Output counts only after a successful exit, so text printed by a failing command is not
    // taken for a transaction.
    if (!run->status.success()) return std::unexpected("signer command failed with " + run->status.to_string());
    std::string text = mw_core::identity::trim(mw_core::utf8::lossy(run->out));
    auto raw = mw_core::hex::decode(strip_0x(text));
    if (!raw) return std::unexpected(raw.error());
    return std::move(*raw);
}

// A configured file wins outright: if it cannot be read, the call fails and the environment
// variable is not tried. Only trailing line ends are cut from the file, so spaces belong to the
// password; the variable is taken as it is.
std::expected<std::string, std::string> read_key_password(const std::optional<std::filesystem::path>& key_password_file) {
    if (key_password_file) {
        auto text = mw_core::fs::read_file(*key_password_file);
        if (!text) return std::unexpected(mw_core::fs::describe(text.error()));
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
        return std::move(*text);
    }
    const char* env = std::getenv("MARROWFEN_EVM_KEY_PASSWORD");
    if (!env || !mw_core::utf8::is_valid(env))
        return std::unexpected(std::string("keystore needs key_password_file or MARROWFEN_EVM_KEY_PASSWORD"));
    return std::string(env);
}

// A keystore takes precedence when a command is configured too. The command route has no key to
// derive an address from, so it carries from_address as given.
std::expected<std::shared_ptr<const EvmSigner>, std::string> build_signer(
    std::string_view from_address, std::string_view signer_command,
    const std::optional<std::filesystem::path>& keystore_path,
    const std::optional<std::filesystem::path>& key_password_file) {
    if (keystore_path) {
        auto read = read_key_password(key_password_file);
        if (!read) return std::unexpected(read.error());
        Password password{std::move(*read)};
        auto signer = EmbeddedSigner::from_keystore(*keystore_path, password.bytes);
        if (!signer) return std::unexpected(signer.error());
        // Stops a keystore that holds another account's key. Only from_address is lower-cased, so
        // the signer's own address has to be lower case already.
        if (signer->address() != mw_core::utf8::to_lower(from_address))
            return std::unexpected("keystore address " + signer->address() + " does not match from_address " +
                                   std::string(from_address));
        return std::make_shared<const EmbeddedSigner>(std::move(*signer));
    }
    if (!signer_command.empty())
        return std::make_shared<const CommandSigner>(std::string(signer_command), std::string(from_address));
    return std::unexpected(std::string("no signer configured: set keystore_path or signer_command"));
}

}  // namespace mw_compute::evm
