#pragma once
// The one secp256k1 context of the module, shared by the key store and the signer. Signing and
// key checks only read it, so it serves every thread at once.
#include <secp256k1.h>

namespace mw_compute::keystore::detail {

const secp256k1_context* secp_context();

}  // namespace mw_compute::keystore::detail
