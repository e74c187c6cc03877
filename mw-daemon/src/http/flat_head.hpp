#pragma once
// The head of a plain answer written by hand, so that it goes out with its body in one send
// and without Beast's serializer.
#include <cstddef>
#include <optional>
#include <span>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

// Writes into `out` the bytes Beast's serializer gives the head of `res` (the start line, the
// headers in their order, "Connection: close" when the connection ends after it,
// "Content-Length" last, the empty line) and returns their length. None when the answer needs
// Beast's own handling (framing or connection headers, values it would trim, statuses without a
// length, a streamed body) or when the head does not fit.
std::optional<std::size_t> flat_head(const Response& res, bool keep, std::span<char> out);

}  // namespace marrowfen::api
