#pragma once
// Large socket writes handed to a helper thread: the kernel's copy of one batch runs there while
// the connection's thread seals the next, so a bulk stream uses two cores instead of one.
#include <cstddef>
#include <cstdint>

#include "detail/asio.hpp"

namespace mw_p2p::detail {

struct SendResult {
    size_t sent = 0;
    int error = 0;  // an errno other than EAGAIN; 0 when the socket took what it could
};

// Sends as much of `data` as the socket takes without waiting for room. The caller keeps `fd`
// open and `data` alive until this returns; it resumes on the caller's executor.
asio::awaitable<SendResult> send_on_helper(int fd, const uint8_t* data, size_t len);

}  // namespace mw_p2p::detail
