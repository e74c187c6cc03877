// The header of a git bundle as the remote helper takes it from the stream of a fetch. Input: the
// first byte chooses how the stream is cut into pieces, the rest is the stream. However it is cut,
// the header ends at the first blank line (or is refused past the limit), and the bytes after it
// are kept whole for the pack.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mw_transport/bundle_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using mw_transport::bundle::HeaderCollector;
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 32;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr size_t kLimit = 2048;

    HeaderCollector c(kLimit);
    HeaderCollector::State state = HeaderCollector::State::More;
    size_t at = 0;
    // Pieces of varying sizes, an empty one among them.
    for (size_t k = 0; at < stream.size() && state == HeaderCollector::State::More; ++k) {
        size_t n = std::min(stream.size() - at, k % 5 == 3 ? 0 : step + (k * 7) % step);
        state = c.feed(stream.substr(at, n));
        at += n;
    }
    std::string rest;
    if (state == HeaderCollector::State::Done) {
        rest = c.take_rest();
        // Later pieces belong to the pack as they come.
        if (at < stream.size()) {
            if (c.feed(stream.substr(at)) != HeaderCollector::State::Done) std::abort();
            rest += c.take_rest();
        }
    }

    auto end = stream.find("\n\n");
    if (state == HeaderCollector::State::Done) {
        if (end == std::string_view::npos) std::abort();
        if (c.header() != stream.substr(0, end + 2) || rest != stream.substr(end + 2)) std::abort();
        (void)mw_transport::bundle::streamable_header(c.header());
    } else if (state == HeaderCollector::State::TooLarge) {
        if ((end != std::string_view::npos && end + 2 <= at) || at <= kLimit) std::abort();
    } else {
        if (end != std::string_view::npos) std::abort();
    }
    // Any text at all may be asked about.
    (void)mw_transport::bundle::streamable_header(stream);
    return 0;
}
