#include "detail/send_helper.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace mw_p2p::detail {

namespace {

// Whether an io_context still runs handlers: a job that ends after its context shut down must not
// complete into it (the context's memory may be gone), so it is left waiting instead.
struct Liveness {
    std::mutex m;
    bool alive = true;
};

class LivenessService final : public asio::execution_context::service {
public:
    using key_type = LivenessService;
    static inline asio::execution_context::id id;
    explicit LivenessService(asio::execution_context& ctx) : service(ctx), state(std::make_shared<Liveness>()) {}
    void shutdown() override {
        std::lock_guard l(state->m);
        state->alive = false;
    }
    std::shared_ptr<Liveness> state;
};

SendResult send_now(int fd, const uint8_t* data, size_t len) {
    SendResult r;
    while (r.sent < len) {
        ssize_t n = ::send(fd, data + r.sent, len - r.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            r.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) r.error = errno;
        break;
    }
    return r;
}

// Runs on the pool; everything it needs comes by value, into its own frame.
asio::awaitable<SendResult> send_there(int fd, const uint8_t* data, size_t len, std::shared_ptr<Liveness> live) {
    SendResult r = send_now(fd, data, len);
    bool alive;
    {
        std::lock_guard l(live->m);
        alive = live->alive;
    }
    if (!alive) {
        // The caller's context is shutting down: its completion must never run.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return r;
}

}  // namespace

asio::awaitable<SendResult> send_on_helper(int fd, const uint8_t* data, size_t len) {
    // One thread for the whole process: a bulk stream needs one more core, not one per
    // connection, and the jobs never block (the sends do not wait for room). Never destroyed, so
    // that a job still out at exit has a pool to finish on.
    static auto* pool = new asio::thread_pool(1);
    auto ex = co_await asio::this_coro::executor;
    auto live = asio::use_service<LivenessService>(asio::query(ex, asio::execution::context)).state;
    co_return co_await asio::co_spawn(pool->get_executor(), send_there(fd, data, len, std::move(live)), asio::use_awaitable);
}

}  // namespace mw_p2p::detail
