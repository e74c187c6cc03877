// The payment backends this program builds from the `payments` section of the configuration.
#include "mw_daemon/services/payments.hpp"

namespace marrowfen::api {

PaymentBackendBuilders system_backend_builders() {
    PaymentBackendBuilders b;
    b.lightning = [](const LndBackendSettings&) -> BuiltBackend {
        return std::unexpected("the Lightning backend is not built into this program");
    };
    b.evm = [](mw_compute::payment::L2Network, const std::string&, std::shared_ptr<const mw_compute::evm::EvmSigner>,
               const std::filesystem::path&) -> BuiltBackend {
        return std::unexpected("the EVM backend is not built into this program");
    };
    return b;
}

}  // namespace marrowfen::api
