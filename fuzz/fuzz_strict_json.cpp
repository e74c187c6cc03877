// The strict JSON reader of request bodies and peers' answers. Input: a JSON text, read as it is
// and wrapped in arrays up to one level past the nesting bound. Whatever is accepted must stay
// within the bound, survive a copy and a dump, and read back from its dump to the same value.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"

namespace {

using mw_core::json::Json;

size_t depth_of(const Json& root) {
    // Walked with an explicit stack: the check must not itself recurse.
    size_t deepest = 0;
    std::vector<std::pair<const Json*, size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

void check(std::string_view text) {
    auto doc = mw_core::json::parse_strict_kind(text);
    auto kept = mw_core::json::parse_keeping_duplicates(text);
    if (!doc) {
        if (doc.error().error.message.size() > mw_core::json::kMaxMessageBytes + 3) std::abort();
        // A syntax error is one for both readers.
        if (doc.error().kind == mw_core::json::StrictParseError::Kind::Syntax && kept) std::abort();
        return;
    }
    if (!kept) std::abort();
    if (depth_of(*doc) > mw_core::json::kMaxDepth) std::abort();
    Json copy = *doc;
    auto dumped = mw_core::json::dump(copy);
    auto again = mw_core::json::parse_strict(dumped);
    if (!again || *again != *doc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    for (size_t k : {mw_core::json::kMaxDepth - 1, mw_core::json::kMaxDepth, mw_core::json::kMaxDepth + 1}) {
        std::string wrapped = std::string(k, '[') + std::string(text) + std::string(k, ']');
        check(wrapped);
    }
    return 0;
}
