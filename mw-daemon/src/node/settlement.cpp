#include "mw_daemon/node/settlement.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <variant>

#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_daemon/services/payments.hpp"
#include "mw_daemon/services/state.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::dispatch {

namespace {

using mw_compute::payment::PaymentChannel;
using mw_compute::payment::PaymentStatus;

constexpr std::string_view kSettleTarget = "marrowfen::dispatch";

// Channels whose backend call is under way: a second settlement of one of them (a release
// racing a refund) leaves it to the first.
class InFlight {
public:
    bool claim(const std::string& id) {
        std::lock_guard g(m_);
        return ids_.insert(id).second;
    }
    void drop(const std::string& id) {
        std::lock_guard g(m_);
        ids_.erase(id);
    }

private:
    std::mutex m_;
    std::set<std::string> ids_;
};

InFlight& in_flight() {
    static InFlight f;
    return f;
}

struct Claim {
    std::string id;
    ~Claim() { in_flight().drop(id); }
};

// What the backend call ended with: done, the backend's error, or the text of what it threw.
struct Panicked {
    std::string what;
};
using Outcome = std::variant<std::monostate, std::string, Panicked>;

}  // namespace

api::Task<void> settle_one_channel(api::SharedState state, std::string job_id, PaymentChannel channel, bool release) {
    if (!channel.escrow_id || channel.status == PaymentStatus::Released || channel.status == PaymentStatus::Refunded)
        co_return;
    if (!in_flight().claim(channel.id)) co_return;
    Claim claim{channel.id};

    std::shared_ptr<mw_compute::payment::PaymentBackend> backend;
    std::shared_ptr<boost::asio::thread_pool> pool;
    {
        auto g = co_await state->read();
        // Settled meanwhile by a call that finished before this one claimed the channel.
        if (const auto* now = g->payments->get(channel.id);
            now && (now->status == PaymentStatus::Released || now->status == PaymentStatus::Refunded))
            co_return;
        backend = g->payments->backend_for(channel.chain);
        pool = g->payment_work;
    }
    const std::string chain = channel.chain.to_string();
    if (!backend) {
        mw_core::log::warn(kSettleTarget, "cannot settle job {}: {} backend gone", mw_core::sanitize_log(job_id), chain);
        co_return;
    }
    const std::string escrow = *channel.escrow_id;
    auto call = [backend, escrow, release](const api::repos::CancelFlag&) {
        try {
            auto r = release ? backend->release_escrow(escrow) : backend->refund_escrow(escrow);
            return r ? Outcome{} : Outcome{std::move(r.error())};
        } catch (const std::exception& e) {
            return Outcome{Panicked{e.what()}};
        } catch (...) {
            return Outcome{Panicked{"unknown exception"}};
        }
    };
    // Made before it is awaited: GCC 12 mishandles temporaries inside a co_await expression.
    auto task = api::repos::offload(*pool, std::move(call));
    Outcome outcome = co_await std::move(task);
    if (auto* p = std::get_if<Panicked>(&outcome)) {
        mw_core::log::warn(kSettleTarget, "settlement task for job {} panicked: {}", mw_core::sanitize_log(job_id),
                           mw_core::sanitize_log(p->what));
        co_return;
    }
    if (auto* err = std::get_if<std::string>(&outcome)) {
        mw_core::log::warn(kSettleTarget, "settlement for job {} on {} failed: {}", mw_core::sanitize_log(job_id), chain,
                           mw_core::sanitize_log(*err));
        co_return;
    }
    auto g = co_await state->write();
    g->payments->mark_settled(channel.id, release);
}

api::Task<void> settle_job_payment_for_worker(api::SharedState state, std::string job_id, bool success,
                                              std::optional<mw_core::PeerId> worker) {
    std::vector<PaymentChannel> channels;
    {
        auto g = co_await state->read();
        channels = g->payments->job_channels(job_id);
    }
    for (auto& c : channels) {
        const bool release = success && (!worker || c.payee == *worker);
        auto one = settle_one_channel(state, job_id, std::move(c), release);
        co_await std::move(one);
    }
}

api::Task<void> settle_job_payment(api::SharedState state, std::string job_id, bool success) {
    auto all = settle_job_payment_for_worker(std::move(state), std::move(job_id), success, std::nullopt);
    co_await std::move(all);
}

api::Task<void> refund_channel_for_payee(api::SharedState state, std::string job_id, mw_core::PeerId payee) {
    std::vector<PaymentChannel> channels;
    {
        auto g = co_await state->read();
        channels = g->payments->job_channels(job_id);
    }
    for (auto& c : channels) {
        if (c.payee != payee) continue;
        auto one = settle_one_channel(state, job_id, std::move(c), false);
        co_await std::move(one);
    }
}

}  // namespace marrowfen::dispatch
