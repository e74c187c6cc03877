#include "detail/send_helper.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace mw_p2p::detail {

// Whether an io_context still runs handlers: a job that ends after its context shut down must not
// complete into it (the context's memory may be gone), so it is left waiting instead.
struct Liveness {
    std::mutex m;
    bool alive = true;
};

namespace {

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

// One pool for the whole process: a bulk stream needs one more core, not one per connection,
// and no job blocks. Never destroyed, so that a job still out at exit has a pool to finish on.
asio::thread_pool& pool() {
    static auto* p = new asio::thread_pool(2);
    return *p;
}

// Runs on the pool; everything it needs comes by value, into its own frame.
asio::awaitable<SendResult> send_there(int fd, const uint8_t* data, size_t len, ContextLife life) {
    SendResult r = send_now(fd, data, len);
    co_await leave_helper(life);
    co_return r;
}

}  // namespace

ContextLife::ContextLife(const asio::any_io_executor& ex)
    : state_(asio::use_service<LivenessService>(asio::query(ex, asio::execution::context)).state) {}

bool ContextLife::alive() const {
    std::lock_guard l(state_->m);
    return state_->alive;
}

asio::awaitable<void> leave_helper(const ContextLife& life) {
    if (life.alive()) co_return;
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::any_io_executor helper_executor() { return pool().get_executor(); }

asio::awaitable<SendResult> send_on_helper(int fd, const uint8_t* data, size_t len) {
    ContextLife life(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(pool().get_executor(), send_there(fd, data, len, std::move(life)),
                                      asio::use_awaitable);
}

}  // namespace mw_p2p::detail
