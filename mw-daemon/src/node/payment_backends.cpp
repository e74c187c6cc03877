// The payment backends this program builds from the `payments` section of the configuration.
#include "mw_daemon/services/payments.hpp"

#include "mw_pay/evm_backend.hpp"

namespace marrowfen::api {

PaymentBackendBuilders system_backend_builders() {
    PaymentBackendBuilders b;
    b.lightning = [](const LndBackendSettings&) -> BuiltBackend {
        return std::unexpected("the Lightning backend is not built into this program");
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
