#pragma once
// The money side of the state: the payment manager (AppState::payments), the mutual-credit ledger
// (AppState::credit) and the submitter registry (AppState::submitters), with the files they
// live in, the operations that save them, and the start-up step that registers the configured
// payment backends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mw_core/config.hpp"
#include "mw_pay/chain.hpp"
#include "mw_pay/credit.hpp"
#include "mw_pay/payment.hpp"
#include "mw_pay/payment_backend.hpp"

namespace mw_compute::evm {
class EvmSigner;  // mw_pay/evm_signer.hpp
}

namespace marrowfen::api {

struct AppState;
struct StateFiles;  // services/state_files.hpp

// The chain of a local job submission or workflow dispatch that names none.
std::string_view default_chain();
// The compute section's credit_allowance_secs, or 3600 without a compute section.
uint64_t credit_allowance(const mw_core::config::Config& config);

std::filesystem::path credit_path(const mw_core::config::Config& config);
std::filesystem::path submitters_path(const mw_core::config::Config& config);

// Save the registries ("workers.json", "submitters.json") and the ledger ("mutual_credit.json")
// when they changed since they were last saved. Under whatever state lock the caller holds they
// only take a copy: the saver writes it on its own thread (state.files). A failed write is
// logged, leaves the file as it was, and is tried again by the next call.
void persist_trust(const AppState& state);
void persist_credit(const AppState& state);
// Once the lock is released: waits until everything saved so far is on disk (or its failure
// logged), for a booking the caller is about to report. Take `files` from the state first.
boost::asio::awaitable<void> state_files_written(std::shared_ptr<StateFiles> files);

// The bookings of unpaid runs, under the write guard: the worker loop's compute given to a
// submitter and the result route's compute taken from a worker, each in compute-seconds of the
// run time, at most once per job, then saved with persist_credit. Taken is not booked when the
// worker was paid for the job with money. Each says whether it booked.
bool book_compute_given(AppState& state, std::string_view job_id, const mw_core::PeerId& submitter,
                        uint64_t execution_time_ms);
bool book_compute_taken(AppState& state, std::string_view job_id, const mw_core::PeerId& worker,
                        uint64_t execution_time_ms);

// How the configured backends are made. Each builder gives a backend ready to be registered
// (its escrow store at `store_path` already loaded), or the reason to skip it.
struct LndBackendSettings {
    std::string grpc_url;
    std::string macaroon_hex;  // the macaroon file's bytes as lower-case hex
    std::string tls_cert;      // the certificate file's bytes
    uint64_t invoice_expiry_secs = 86400;
    uint32_t cltv_expiry = 40;
    std::filesystem::path store_path;  // "lnd_escrows.json" in the data folder
};
using BuiltBackend = std::expected<std::shared_ptr<mw_compute::payment::PaymentBackend>, std::string>;
struct PaymentBackendBuilders {
    std::function<BuiltBackend(const LndBackendSettings&)> lightning;
    std::function<BuiltBackend(mw_compute::payment::L2Network network, const std::string& rpc_url,
                               std::shared_ptr<const mw_compute::evm::EvmSigner> signer,
                               const std::filesystem::path& store_path)>
        evm;
};

// Registers the configured backends: Lightning first (when `lnd` is set and both of its files
// read), then each EVM entry in list order whose network names an EVM chain and whose signer
// builds; a later entry for the same network replaces an earlier one. Every skipped backend is
// logged and leaves the others alone.
void register_payment_backends(mw_compute::payment::PaymentManager& manager, const mw_core::config::Config& config,
                               const PaymentBackendBuilders& builders);

}  // namespace marrowfen::api
