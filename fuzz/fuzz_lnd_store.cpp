// The Lightning escrow store read at start, and the amount read from a payment request before
// paying it. Input: one text, read as both. Nothing may crash; an accepted store must write and
// read back to the same table.
#include <cstdlib>
#include <string_view>

#include "mw_pay/lnd_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mw_compute::lightning;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto a = bolt11_amount_msat(text); !a && a.error().empty()) std::abort();
    if (auto t = hold_invoices_from_json(text)) {
        auto again = hold_invoices_from_json(hold_invoices_to_json(*t));
        if (!again || *again != *t) std::abort();
    }
    return 0;
}
