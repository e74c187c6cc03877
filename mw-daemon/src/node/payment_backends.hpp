#pragma once
// The payment backends this program builds from the `payments` section of the configuration.
#include "market/payments.hpp"

namespace marrowfen::api {

// The builders of the backends this program has: the LND client and the EVM L2 backends.
PaymentBackendBuilders system_backend_builders();

}  // namespace marrowfen::api
