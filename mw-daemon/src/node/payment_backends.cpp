#include "node/payment_backends.hpp"

#include "mw_pay/evm_backend.hpp"
#include "mw_pay/lnd_backend.hpp"

namespace marrowfen::api {

PaymentBackendBuilders system_backend_builders() {
    PaymentBackendBuilders b;
    // The escrow store is restored, and finished invoices dropped from it, before registration.
    b.lightning = [](const LndBackendSettings& s) -> BuiltBackend {
        auto backend = mw_compute::lightning::LndBackend::create({.grpc_url = s.grpc_url,
                                                                  .macaroon = s.macaroon_hex,
                                                                  .tls_cert = s.tls_cert,
                                                                  .invoice_expiry_secs = s.invoice_expiry_secs,
                                                                  .cltv_expiry = s.cltv_expiry});
        if (!backend) return std::unexpected(backend.error());
        (*backend)->with_store_path(s.store_path);
        return std::shared_ptr<mw_compute::payment::PaymentBackend>(std::move(*backend));
    };
    // The escrow store is restored, and its broadcast transfers checked, before registration.
    b.evm = [](mw_compute::payment::L2Network network, const std::string& rpc_url,
               std::shared_ptr<const mw_compute::evm::EvmSigner> signer,
               const std::filesystem::path& store_path) -> BuiltBackend {
        auto backend = mw_compute::evm::EvmL2Backend::create(network, rpc_url, std::move(signer));
        if (!backend) return std::unexpected(backend.error());
        (*backend)->with_store_path(store_path);
        return std::shared_ptr<mw_compute::payment::PaymentBackend>(std::move(*backend));
    };
    return b;
}

}  // namespace marrowfen::api
