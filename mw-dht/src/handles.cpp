// Handles and queues of the node. Commands travel as shared pointers so that a send that fails on
// a closed queue can hand the command back (the channel destroys what it cannot deliver).
#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "mw_dht/queues.hpp"
#include "mw_core/lock_rule.hpp"

namespace mw_dht::node {

using boost::system::error_code;
using CommandChannel = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<DhtCommand>)>;
// An empty optional marks the end of the queue: the node loop has gone.
using EventChannel = asio::experimental::concurrent_channel<void(error_code, std::optional<DhtEvent>)>;
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, size_t)>;

namespace detail {

struct CommandQueue {
    explicit CommandQueue(asio::any_io_executor ex) : ch(ex, queue_capacity) {}
    CommandChannel ch;
    std::mutex m;
    bool gone = false;  // every sender dropped
    std::function<void()> wake;
    std::atomic<size_t> connected{0};  // written by the node loop alone
};

struct SenderToken {
    explicit SenderToken(std::weak_ptr<CommandQueue> q) : q(std::move(q)) {}
    ~SenderToken() {
        auto queue = q.lock();
        if (!queue) return;
        std::function<void()> wake;
        {
            std::lock_guard g(queue->m);
            queue->gone = true;
            wake = queue->wake;
        }
        if (wake) wake();
    }
    std::weak_ptr<CommandQueue> q;
};

// Boost 1.81's buffered channels stop buffering once a waiting receive on them is cancelled: every
// later send then waits for a receiver and try_send fails, so the node loop, waiting to hand over
// an event, and a consumer that gave up a wait can end up each waiting for the other. So the
// receive on the queue is never cancelled: it runs to its end and hands its event over an
// unbuffered channel, where cancelling is sound, and an event that comes after its waiter gave up
// stays there for the next receive.
struct EventQueue {
    explicit EventQueue(asio::any_io_executor ex) : ch(ex, queue_capacity), handover(ex, 0) {}
    EventChannel ch;
    EventChannel handover;
    bool receiving = false;  // a receive on `ch` is running; touched by the one receiver only
    std::atomic<bool> ended = false;  // the receiver has read the end marker
};

struct ReplyState {
    explicit ReplyState(asio::any_io_executor ex) : ch(ex, 1) {}
    ReplyChannel ch;
};

}  // namespace detail

// ---- peer-count one-shot ----

PeerCountReply::PeerCountReply(std::shared_ptr<detail::ReplyState> s) : state_(std::move(s)) {}

PeerCountReply& PeerCountReply::operator=(PeerCountReply&& o) noexcept {
    if (this != &o) {
        if (state_) state_->ch.close();
        state_ = std::move(o.state_);
    }
    return *this;
}

PeerCountReply::~PeerCountReply() {
    if (state_) state_->ch.close();
}

void PeerCountReply::send(size_t count) {
    if (!state_) return;
    state_->ch.try_send(error_code{}, count);
    // The answer stays buffered after the close; a waiter gone meanwhile just never reads it.
    state_.reset();
}

asio::awaitable<std::expected<size_t, std::string>> PeerCountWait::wait() {
    auto [ec, n] = co_await state_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::string(SendError::text));
    co_return n;
}

std::pair<PeerCountReply, PeerCountWait> peer_count_channel(asio::any_io_executor executor) {
    auto s = std::make_shared<detail::ReplyState>(std::move(executor));
    return {PeerCountReply(s), PeerCountWait(s)};
}

// ---- senders ----

DhtNodeSender::DhtNodeSender(std::shared_ptr<detail::CommandQueue> q, std::shared_ptr<detail::SenderToken> token)
    : q_(std::move(q)), token_(std::move(token)) {}

asio::awaitable<std::expected<void, SendError>> DhtNodeSender::send(DhtCommand command) const {
    // The node's events wait for the state's lock: a sender holding it could wait for ever.
    mw_core::lock_rule::slow_work("a command to the peer-to-peer node");
    auto held = std::make_shared<DhtCommand>(std::move(command));
    auto [ec] = co_await q_->ch.async_send(error_code{}, held, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(SendError{std::move(*held)});
    co_return std::expected<void, SendError>{};
}

std::expected<void, SendError> DhtNodeSender::try_send(DhtCommand command) const {
    auto held = std::make_shared<DhtCommand>(std::move(command));
    if (!q_->ch.try_send(error_code{}, held)) return std::unexpected(SendError{std::move(*held)});
    return {};
}

asio::awaitable<Result> DhtNodeSender::send_as(DhtCommand command, std::string_view what) const {
    auto r = co_await send(std::move(command));
    if (!r) co_return std::unexpected(mw_core::ContextError(fmt::format("{}: {}", what, r.error().message())));
    co_return Result{};
}

asio::awaitable<Result> DhtNodeSender::announce_compute(mw_core::protocol::ComputeOfferMessage offer) const {
    return send_as(DhtCommand::AnnounceCompute{std::move(offer)}, "failed to send compute announce");
}
asio::awaitable<Result> DhtNodeSender::withdraw_compute(Key key) const {
    return send_as(DhtCommand::WithdrawCompute{key}, "failed to send compute withdraw");
}
asio::awaitable<Result> DhtNodeSender::lookup_compute(Key key) const {
    return send_as(DhtCommand::LookupCompute{key}, "failed to send compute lookup");
}
asio::awaitable<Result> DhtNodeSender::announce_blob(Key key, Bytes value) const {
    return send_as(DhtCommand::AnnounceBlob{key, std::move(value)}, "failed to send blob announce");
}
asio::awaitable<Result> DhtNodeSender::lookup_blob(Key key) const {
    return send_as(DhtCommand::LookupBlob{key}, "failed to send blob lookup");
}
asio::awaitable<Result> DhtNodeSender::announce_collection(Key key, Bytes value) const {
    return send_as(DhtCommand::AnnounceCollection{key, std::move(value)}, "failed to send collection announce");
}
asio::awaitable<Result> DhtNodeSender::lookup_collection(Key key) const {
    return send_as(DhtCommand::LookupCollection{key}, "failed to send collection lookup");
}
asio::awaitable<Result> DhtNodeSender::connect_peer(mw_p2p::Multiaddr addr) const {
    return send_as(DhtCommand::Connect{std::move(addr)}, "failed to send connect command");
}
asio::awaitable<Result> DhtNodeSender::find_peer(mw_core::PeerId node) const {
    return send_as(DhtCommand::FindPeer{node}, "failed to send peer lookup");
}
asio::awaitable<Result> DhtNodeSender::connect_peer_str(std::string text) const {
    auto addr = mw_p2p::Multiaddr::parse(text);
    if (!addr) co_return std::unexpected(mw_core::ContextError(fmt::format("invalid multiaddr '{}': {}", text, addr.error().message)));
    co_return co_await connect_peer(std::move(*addr));
}

bool DhtNodeSender::is_alive() const { return q_->ch.is_open(); }

size_t DhtNodeSender::connected_peers() const { return is_alive() ? q_->connected.load(std::memory_order_relaxed) : 0; }

DhtNode::DhtNode(DhtNodeSender commands, EventReceiver events)
    : commands_(std::move(commands)), events_(std::move(events)) {}

asio::awaitable<Result> DhtNode::announce(mw_core::protocol::RepoAnnouncement announcement) const {
    // Named first: GCC 12 destroys aggregate temporaries of a co_await expression twice.
    DhtCommand command = DhtCommand::Announce{std::move(announcement)};
    auto r = co_await commands_.send(std::move(command));
    if (!r) co_return std::unexpected(mw_core::ContextError(fmt::format("failed to send announce command: {}", r.error().message())));
    co_return Result{};
}

std::optional<EventReceiver> DhtNode::take_events() { return std::exchange(events_, std::nullopt); }

// ---- event receiver ----

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
    if (this != &o) {
        if (q_) q_->ch.close();
        q_ = std::move(o.q_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (q_) q_->ch.close();
}

asio::awaitable<std::optional<DhtEvent>> EventReceiver::recv() {
    if (!q_ || q_->ended) co_return std::nullopt;
    if (!q_->receiving) {
        q_->receiving = true;
        // Held weakly: the queue owns the pending receive, and a queue that is gone has nobody
        // left to hand to.
        std::weak_ptr<detail::EventQueue> weak = q_;
        q_->ch.async_receive([weak](error_code ec, std::optional<DhtEvent> ev) {
            if (auto q = weak.lock()) q->handover.async_send(ec, std::move(ev), [](error_code) {});
        });
    }
    auto [ec, ev] = co_await q_->handover.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait is no end of the queue: the next call gets the event.
    if (ec == asio::experimental::error::channel_cancelled)
        throw boost::system::system_error(asio::error::operation_aborted);
    // Cancelled after the event was handed over (a timer raced with it and won): the caller drops
    // what this returns, so the event goes back first in line instead.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        q_->handover.async_send(ec, std::move(ev), [](error_code) {});
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    q_->receiving = false;
    if (ec || !ev) {
        q_->ended = true;
        co_return std::nullopt;
    }
    co_return std::move(ev);
}

// ---- the node loop's ends ----

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {}

CommandReceiver::~CommandReceiver() {
    if (q_) close();
}

bool CommandReceiver::ready() const { return q_->ch.ready(); }

void CommandReceiver::set_connected(size_t peers) { q_->connected.store(peers, std::memory_order_relaxed); }

bool CommandReceiver::senders_gone() const {
    std::lock_guard g(q_->m);
    return q_->gone;
}

void CommandReceiver::on_senders_gone(std::function<void()> wake) {
    bool now;
    {
        std::lock_guard g(q_->m);
        q_->wake = wake;
        now = q_->gone;
    }
    if (now && wake) wake();
}

std::optional<DhtCommand> CommandReceiver::try_receive() {
    std::optional<DhtCommand> out;
    q_->ch.try_receive([&](error_code ec, std::shared_ptr<DhtCommand> c) {
        if (!ec && c) out.emplace(std::move(*c));
    });
    return out;
}

asio::awaitable<std::optional<DhtCommand>> CommandReceiver::receive() {
    auto [ec, c] = co_await q_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !c) co_return std::nullopt;
    co_return std::move(*c);
}

// An empty command ends a wait in `receive` without cancelling it (which would leave the channel
// unable to buffer, see EventQueue). A full queue needs no wake-up: the receiver has work waiting.
void CommandReceiver::wake() { q_->ch.try_send(error_code{}, std::shared_ptr<DhtCommand>{}); }

void CommandReceiver::close() {
    {
        std::lock_guard g(q_->m);
        q_->wake = nullptr;
    }
    q_->ch.close();
}

EventSender::EventSender(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) {}

EventSender::~EventSender() {
    if (!q_ || !q_->ch.is_open()) return;
    if (q_->ch.try_send(error_code{}, std::optional<DhtEvent>{})) return;
    // The queue is full: the end marker waits for room without holding up the ending loop. The
    // queue owns the waiting send (and cancels it when it goes), so the handler must not own the
    // queue: that would be a cycle nothing breaks once the receiver stops reading.
    q_->ch.async_send(error_code{}, std::optional<DhtEvent>{}, [](error_code) {});
}

asio::awaitable<bool> EventSender::send(DhtEvent event) {
    if (!q_->ch.is_open()) co_return false;
    auto [ec] = co_await q_->ch.async_send(error_code{}, std::optional<DhtEvent>(std::move(event)),
                                           asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

Queues make_queues(asio::any_io_executor executor) {
    auto cq = std::make_shared<detail::CommandQueue>(executor);
    auto eq = std::make_shared<detail::EventQueue>(executor);
    auto token = std::make_shared<detail::SenderToken>(cq);
    return Queues{DhtNode(DhtNodeSender(cq, std::move(token)), EventReceiver(eq)), CommandReceiver(cq),
                  EventSender(eq)};
}

}  // namespace mw_dht::node
