// Output of the language-model runner, cut into reads at arbitrary places. However the bytes are
// cut, the pieces must be valid text that joins into exactly the one-pass decoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mw_runner/llm_backend.hpp"
#include "mw_core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte seeds the cut points.
    uint32_t seed = data[0] | 1u;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    mw_compute::llm::Utf8Chunker chunker;
    std::string joined;
    while (!bytes.empty()) {
        seed = seed * 1103515245u + 12345u;
        const size_t cut = std::min<size_t>(bytes.size(), 1 + (seed >> 16) % 6);
        std::string piece = chunker.push(bytes.substr(0, cut));
        if (!mw_core::utf8::is_valid(piece)) std::abort();
        joined += piece;
        bytes.remove_prefix(cut);
    }
    std::string tail = chunker.finish();
    if (!mw_core::utf8::is_valid(tail) || !chunker.finish().empty()) std::abort();
    joined += tail;
    if (joined != mw_core::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) std::abort();
    return 0;
}
