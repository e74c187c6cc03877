// The payment state's files (where they live, how they are saved), compute booked as credit, and
// the registration of the configured payment backends.
#include "market/payments.hpp"

#include <span>

#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "services/network_view.hpp"
#include "services/state.hpp"
#include "services/state_files.hpp"
#include "mw_pay/evm_signer.hpp"

namespace marrowfen::api {

namespace {

constexpr std::string_view kPaymentsTarget = "marrowfen::api";
constexpr uint64_t kDefaultCreditAllowanceSecs = 3600;

}  // namespace

std::string_view default_chain() { return "lightning"; }

uint64_t credit_allowance(const mw_core::config::Config& config) {
    return config.compute ? config.compute->credit_allowance_secs : kDefaultCreditAllowanceSecs;
}

std::filesystem::path credit_path(const mw_core::config::Config& config) {
    return config.data_dir / mw_compute::credit::kCreditFileName;
}

std::filesystem::path submitters_path(const mw_core::config::Config& config) {
    return config.data_dir / "submitters.json";
}

namespace {

// Hands a copy of `now` to the saver when it differs from what was last handed over. A failed
// write forgets the copy, so that the next call writes again.
template <class T>
void save_if_changed(StateFiles& files, std::shared_ptr<const T> StateFiles::Saved::*slot, const T& now,
                     std::filesystem::path path) {
    auto saved = files.saved;
    std::shared_ptr<const T> copy;
    {
        std::lock_guard g(saved->m);
        if ((*saved).*slot && *((*saved).*slot) == now) return;
        copy = std::make_shared<const T>(now);
        (*saved).*slot = copy;
    }
    auto write = [copy, path] { return copy->save(path); };
    auto failed = [saved, slot, copy] {
        std::lock_guard g(saved->m);
        if ((*saved).*slot == copy) ((*saved).*slot).reset();
    };
    files.saver.submit(std::move(path), std::move(write), std::move(failed));
}

}  // namespace

void persist_trust(const AppState& state) {
    save_if_changed(*state.files, &StateFiles::Saved::workers, state.network->workers, workers_path(state.config));
    save_if_changed(*state.files, &StateFiles::Saved::submitters, *state.submitters, submitters_path(state.config));
}

void persist_credit(const AppState& state) {
    save_if_changed(*state.files, &StateFiles::Saved::credit, *state.credit, credit_path(state.config));
}

boost::asio::awaitable<void> state_files_written(std::shared_ptr<StateFiles> files) {
    if (!files) co_return;
    auto wait = files->saver.written(files->saver.last_ticket());
    co_await std::move(wait);
}

bool book_compute_given(AppState& state, std::string_view job_id, const mw_core::PeerId& submitter,
                        uint64_t execution_time_ms) {
    if (!state.credit->book_given(job_id, submitter, mw_compute::credit::compute_units(execution_time_ms))) return false;
    persist_credit(state);
    return true;
}

bool book_compute_taken(AppState& state, std::string_view job_id, const mw_core::PeerId& worker,
                        uint64_t execution_time_ms) {
    if (!state.credit->book_taken(job_id, worker, mw_compute::credit::compute_units(execution_time_ms))) return false;
    persist_credit(state);
    return true;
}

void register_payment_backends(mw_compute::payment::PaymentManager& manager, const mw_core::config::Config& config,
                               const PaymentBackendBuilders& builders) {
    using mw_compute::payment::ChainType;
    if (const auto& lnd = config.payments.lnd) {
        auto macaroon = mw_core::fs::read_file(lnd->macaroon_path);
        auto cert = macaroon ? mw_core::fs::read_file(lnd->tls_cert_path) : std::expected<std::string, std::error_code>{};
        if (!macaroon || !cert) {
            const auto& failed = !macaroon ? lnd->macaroon_path : lnd->tls_cert_path;
            const auto& ec = !macaroon ? macaroon.error() : cert.error();
            mw_core::log::warn(kPaymentsTarget, "Skipping LND backend: cannot read {}: {}", failed.string(),
                               mw_core::fs::describe(ec));
        } else {
            LndBackendSettings s{.grpc_url = lnd->grpc_url,
                                 .macaroon_hex = mw_core::hex::encode(std::span(reinterpret_cast<const uint8_t*>(macaroon->data()), macaroon->size())),
                                 .tls_cert = std::move(*cert),
                                 .store_path = config.data_dir / "lnd_escrows.json"};
            auto built = builders.lightning ? builders.lightning(s) : BuiltBackend(std::unexpected("not built"));
            if (!built) {
                mw_core::log::warn(kPaymentsTarget, "Skipping LND backend: {}", mw_core::sanitize_log(built.error()));
            } else {
                manager.register_backend(std::move(*built));
                mw_core::log::info(kPaymentsTarget, "Lightning (LND) payment backend enabled");
            }
        }
    }
    for (const auto& entry : config.payments.evm) {
        auto chain = ChainType::from_str(entry.network);
        if (!chain || chain->kind() != ChainType::Kind::EthereumL2) {
            mw_core::log::warn(kPaymentsTarget, "Skipping EVM backend: unknown network '{}'",
                               mw_core::sanitize_log(entry.network));
            continue;
        }
        auto signer = mw_compute::evm::build_signer(entry.from_address, entry.signer_command, entry.keystore_path,
                                                    entry.key_password_file);
        if (!signer) {
            mw_core::log::warn(kPaymentsTarget, "Skipping EVM backend: {}", mw_core::sanitize_log(signer.error()));
            continue;
        }
        const auto store = config.data_dir /
                           ("evm_escrows_" + std::string(mw_compute::payment::l2_network_name(chain->network())) + ".json");
        auto built = builders.evm ? builders.evm(chain->network(), entry.rpc_url, std::move(*signer), store)
                                  : BuiltBackend(std::unexpected("not built"));
        if (!built) {
            mw_core::log::warn(kPaymentsTarget, "Skipping EVM backend: {}", mw_core::sanitize_log(built.error()));
            continue;
        }
        manager.register_backend(std::move(*built));
        mw_core::log::info(kPaymentsTarget, "EVM ({}) payment backend enabled", mw_core::sanitize_log(entry.network));
    }
}

}  // namespace marrowfen::api
