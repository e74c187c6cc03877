// The first pkt-line of a git:// connection, as the git protocol server reads it. Input: the
// bytes a client sends. The length header is read first, the payload taken at that length, and
// the request split; the service and path then name a repository as the server does.
#include <cstdlib>
#include <string_view>

#include "mw_core/utf8.hpp"
#include "mw_transport/pkt_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mw_transport::pkt_line;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() < 4) return 0;
    auto len = payload_length(bytes.substr(0, 4));
    if (!len) {
        if (len.error().empty()) std::abort();
        return 0;
    }
    if (*len + 4 > kMaxRequestLine) std::abort();
    if (bytes.size() < 4 + *len) return 0;
    auto request = parse_request(bytes.substr(4, *len));
    if (!request) return 0;
    // Whatever was sent, what the server goes on with is valid UTF-8 with no NUL in the path.
    if (!mw_core::utf8::is_valid(request->service) || !mw_core::utf8::is_valid(request->path)) std::abort();
    if (request->path.find('\0') != std::string::npos || request->service.find(' ') != std::string::npos) std::abort();
    return 0;
}
