// Workflow `if:` conditions from repository files. Every text that parses must be written back
// into text that parses into the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mw_compute/ifexpr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool valid = mw_compute::ifexpr::is_valid(text);
    auto tree = mw_compute::ifexpr::parse_expr(mw_compute::ifexpr::unwrap(text));
    if (valid != tree.has_value()) std::abort();
    if (tree) {
        auto again = mw_compute::ifexpr::parse_expr(mw_compute::ifexpr::serialize(*tree));
        if (!again || !(*again == *tree)) std::abort();
    }
    return 0;
}
