// What an EVM JSON-RPC endpoint answers, and the escrow store file read at start. Input: one
// body, read as a receipt answer, as a plain answer, as a quantity text and as a store file.
// Nothing may crash; an accepted store must write and read back to the same table.
#include <cstdlib>
#include <string_view>

#include "mw_pay/evm_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mw_compute::evm;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)rpc_reading::receipt_outcome(text);
    if (auto r = rpc_reading::result_of("eth_chainId", text); r && r->empty()) std::abort();
    if (auto q = rpc_reading::quantity_text(text); !q && q.error().empty()) std::abort();
    if (auto t = escrow_table_from_json(text)) {
        auto again = escrow_table_from_json(escrow_table_to_json(*t));
        if (!again || *again != *t) std::abort();
    }
    return 0;
}
