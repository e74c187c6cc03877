#pragma once
// Signers of the EVM backend's native-coin transfers. The embedded signer holds the account key
// unlocked from the wallet key store and signs replay-protected legacy transactions in process;
// the command signer leaves the key outside the daemon and runs an operator's command through
// `sh`. Signers never change once built and may be used from several threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_pay/keystore.hpp"

namespace mw_compute::evm {

struct EvmTransfer {
    std::string to;  // "0x" and 40 hex digits expected
    uint64_t value_wei = 0;
    uint64_t nonce = 0;
    uint64_t gas_price_wei = 0;
    uint64_t gas_limit = 0;
    uint64_t chain_id = 0;
};

class EvmSigner {
public:
    virtual ~EvmSigner() = default;
    // The raw signed transaction.
    virtual std::expected<std::vector<uint8_t>, std::string> sign_transfer(const EvmTransfer& transfer) const = 0;
    // The sending account.
    virtual std::string address() const = 0;
};

class EmbeddedSigner final : public EvmSigner {
public:
    // Unlocks the key store and checks that its stored address is its key's.
    static std::expected<EmbeddedSigner, std::string> from_keystore(const std::filesystem::path& keystore_path,
                                                                   std::string_view password);

    // A transaction with empty data, v = chain id * 2 + 35 + recovery id.
    std::expected<std::vector<uint8_t>, std::string> sign_transfer(const EvmTransfer& transfer) const override;
    // Computed from the key: "0x" and 40 lower-case hex digits.
    std::string address() const override { return address_; }

private:
    EmbeddedSigner(std::string address, keystore::SecretKey secret)
        : address_(std::move(address)), secret_(std::move(secret)) {}
    std::string address_;
    keystore::SecretKey secret_;  // wiped when the signer goes
};

class CommandSigner final : public EvmSigner {
public:
    CommandSigner(std::string command, std::string from_address)
        : command_(std::move(command)), from_address_(std::move(from_address)) {}

    // Runs `sh -c command` with the transfer in TX_TO, TX_VALUE_WEI, TX_NONCE, TX_GAS_PRICE_WEI,
    // TX_GAS_LIMIT and TX_CHAIN_ID, and reads the transaction's hex ("0x" optional) from its
    // standard output. Blocks until the command ends.
    std::expected<std::vector<uint8_t>, std::string> sign_transfer(const EvmTransfer& transfer) const override;
    // The configured address, as written.
    std::string address() const override { return from_address_; }

private:
    std::string command_;
    std::string from_address_;
};

// The signer of one EVM entry of the configuration: the key store when `keystore_path` is set
// (the command is then ignored), else the command when it is not empty.
std::expected<std::shared_ptr<const EvmSigner>, std::string> build_signer(
    std::string_view from_address, std::string_view signer_command,
    const std::optional<std::filesystem::path>& keystore_path,
    const std::optional<std::filesystem::path>& key_password_file);

// The key store password: the password file less its final CR and LF bytes, else
// MARROWFEN_EVM_KEY_PASSWORD unchanged.
std::expected<std::string, std::string> read_key_password(const std::optional<std::filesystem::path>& key_password_file);

// The bytes from the first non-zero byte on; none for zero.
std::vector<uint8_t> rlp_int_bytes(std::span<const uint8_t, 32> value);

}  // namespace mw_compute::evm
