#pragma once
// The peer-to-peer node's handles. One task, the node loop, owns the networking stack; the rest of
// the daemon reaches it only through two bounded queues of 256 entries: commands in (many senders)
// and events out (one receiver). Both waits are without a time limit: a sender waits while 256
// commands are queued, and the node loop waits while 256 events are queued.
//
// `DhtNodeSender` is cheap to copy; every copy feeds the same command queue. The queue closes when
// the node loop ends; from then on every send fails with "channel closed" and `is_alive` is false.
// Call the asynchronous methods from coroutines on any executor.
#include <array>
#include <concepts>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mw_core/error.hpp"
#include "mw_core/protocol.hpp"
#include "mw_p2p/multiaddr.hpp"

namespace mw_dht::node {

namespace asio = boost::asio;

inline constexpr size_t queue_capacity = 256;

using Key = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

namespace detail {
struct CommandQueue;
struct EventQueue;
struct SenderToken;
struct ReplyState;
}  // namespace detail

// The sending side of a one-shot peer-count answer. Dropping it unanswered ends the wait of the
// other side with an error.
class PeerCountReply {
public:
    explicit PeerCountReply(std::shared_ptr<detail::ReplyState> s);
    PeerCountReply(PeerCountReply&&) noexcept = default;
    PeerCountReply& operator=(PeerCountReply&&) noexcept;
    ~PeerCountReply();
    // Delivers the count; nothing happens when the waiting side is gone.
    void send(size_t count);

private:
    std::shared_ptr<detail::ReplyState> state_;
};

// The waiting side. `wait` gives the count, or fails when the reply side was dropped unanswered.
class PeerCountWait {
public:
    explicit PeerCountWait(std::shared_ptr<detail::ReplyState> s) : state_(std::move(s)) {}
    asio::awaitable<std::expected<size_t, std::string>> wait();

private:
    std::shared_ptr<detail::ReplyState> state_;
};

// Made on the caller's executor.
std::pair<PeerCountReply, PeerCountWait> peer_count_channel(asio::any_io_executor executor);

struct DhtCommand {
    struct Announce { mw_core::protocol::RepoAnnouncement announcement; };
    struct Lookup { Key key; };
    struct PeerCount { PeerCountReply reply; };
    struct AnnounceCompute { mw_core::protocol::ComputeOfferMessage offer; };
    struct LookupCompute { Key key; };
    struct WithdrawCompute { Key key; };
    struct AnnounceBlob { Key key; Bytes value; };
    struct LookupBlob { Key key; };
    struct AnnounceCollection { Key key; Bytes value; };
    struct LookupCollection { Key key; };
    struct Connect { mw_p2p::Multiaddr addr; };
    // A walk towards the node with this id, which dials it when a peer tells where it is; its
    // identify then reports it as discovered.
    struct FindPeer { mw_core::PeerId node; };
    struct Shutdown {};

    using Variant = std::variant<Announce, Lookup, PeerCount, AnnounceCompute, LookupCompute, WithdrawCompute,
                                 AnnounceBlob, LookupBlob, AnnounceCollection, LookupCollection, Connect, FindPeer,
                                 Shutdown>;
    Variant v;

    DhtCommand() = default;
    template <class T>
        requires(!std::same_as<std::decay_t<T>, DhtCommand>)
    DhtCommand(T&& t) : v(std::forward<T>(t)) {}  // NOLINT: implicit from each variant
};

struct DhtEvent {
    struct RepoFound { mw_core::protocol::RepoAnnouncement announcement; };
    struct RepoNotFound { Key key; };
    struct PeerDiscovered {
        std::string peer_id;  // transport peer id, base58
        std::vector<mw_p2p::Multiaddr> addrs;
        std::optional<std::string> node_id;  // 64 lowercase hex digits
        std::optional<uint16_t> api_port;
        // The node dialled addrs[0] itself and the connection authenticated this peer there.
        bool reached = false;
    };
    struct ComputeOfferFound { mw_core::protocol::ComputeOfferMessage offer; };  // not yet verified
    struct BlobRecord { Bytes value; };
    struct BlobNotFound { Key key; };
    struct CollectionRecord { Bytes value; };
    // A blob lookup has ended after finding records: every BlobRecord it found came before.
    struct BlobLookupDone { Key key; };
    // A dial of `addr` (which named `peer_id`) reached `reached` instead: entries naming that peer
    // at that address are stale, for instance after the node there restarted with a new identity.
    struct StaleAddress {
        mw_p2p::Multiaddr addr;
        std::string peer_id;  // base58, as in PeerDiscovered
        std::string reached;
    };

    using Variant = std::variant<RepoFound, RepoNotFound, PeerDiscovered, ComputeOfferFound, BlobRecord,
                                 BlobNotFound, CollectionRecord, BlobLookupDone, StaleAddress>;
    Variant v;

    DhtEvent() = default;
    template <class T>
        requires(!std::same_as<std::decay_t<T>, DhtEvent>)
    DhtEvent(T&& t) : v(std::forward<T>(t)) {}  // NOLINT: implicit from each variant
};

// A command that could not be queued, handed back to the caller.
struct SendError {
    DhtCommand command;
    static constexpr std::string_view text = "channel closed";
    std::string message() const { return std::string(text); }
};

using Result = std::expected<void, mw_core::ContextError>;

// The receiving side of the event queue; dropping it closes the queue for the node loop, which then
// drops its events.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::EventQueue> q);
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    ~EventReceiver();
    // The next event, or nothing once the node loop has ended and every queued event was read.
    asio::awaitable<std::optional<DhtEvent>> recv();

private:
    std::shared_ptr<detail::EventQueue> q_;
};

class DhtNodeSender {
public:
    DhtNodeSender(std::shared_ptr<detail::CommandQueue> q, std::shared_ptr<detail::SenderToken> token);

    asio::awaitable<std::expected<void, SendError>> send(DhtCommand command) const;
    // Queues at once when there is room; gives the command back when the queue is full or closed.
    std::expected<void, SendError> try_send(DhtCommand command) const;

    asio::awaitable<Result> announce_compute(mw_core::protocol::ComputeOfferMessage offer) const;
    asio::awaitable<Result> withdraw_compute(Key key) const;
    asio::awaitable<Result> lookup_compute(Key key) const;
    asio::awaitable<Result> announce_blob(Key key, Bytes value) const;
    asio::awaitable<Result> lookup_blob(Key key) const;
    asio::awaitable<Result> announce_collection(Key key, Bytes value) const;
    asio::awaitable<Result> lookup_collection(Key key) const;
    asio::awaitable<Result> connect_peer(mw_p2p::Multiaddr addr) const;
    asio::awaitable<Result> connect_peer_str(std::string text) const;
    asio::awaitable<Result> find_peer(mw_core::PeerId node) const;
    // True while the node loop still takes commands; never waits.
    bool is_alive() const;
    // Peers with at least one established connection, as the node loop last counted them; 0 once
    // it has ended. Never waits: unlike `DhtCommand::PeerCount`, a busy loop cannot make it late.
    size_t connected_peers() const;

private:
    asio::awaitable<Result> send_as(DhtCommand command, std::string_view what) const;

    std::shared_ptr<detail::CommandQueue> q_;
    std::shared_ptr<detail::SenderToken> token_;  // the node loop ends when the last one is gone
};

// The handle the network start-up returns; one holder at a time.
class DhtNode {
public:
    DhtNode(DhtNodeSender commands, EventReceiver events);
    DhtNode(DhtNode&&) noexcept = default;
    DhtNode& operator=(DhtNode&&) noexcept = default;
    DhtNode(const DhtNode&) = delete;
    DhtNode& operator=(const DhtNode&) = delete;

    asio::awaitable<std::expected<void, SendError>> send(DhtCommand command) const { return commands_.send(std::move(command)); }
    asio::awaitable<Result> announce(mw_core::protocol::RepoAnnouncement announcement) const;
    asio::awaitable<Result> announce_compute(mw_core::protocol::ComputeOfferMessage offer) const {
        return commands_.announce_compute(std::move(offer));
    }
    asio::awaitable<Result> lookup_compute(Key key) const { return commands_.lookup_compute(key); }
    asio::awaitable<Result> announce_blob(Key key, Bytes value) const {
        return commands_.announce_blob(key, std::move(value));
    }
    asio::awaitable<Result> announce_collection(Key key, Bytes value) const {
        return commands_.announce_collection(key, std::move(value));
    }
    asio::awaitable<Result> connect_peer(mw_p2p::Multiaddr addr) const { return commands_.connect_peer(std::move(addr)); }
    asio::awaitable<Result> connect_peer_str(std::string text) const { return commands_.connect_peer_str(std::move(text)); }

    // A new sender on the same command queue.
    DhtNodeSender sender() const { return commands_; }
    // Moves the event receiver out (once); nothing afterwards.
    std::optional<EventReceiver> take_events();

private:
    DhtNodeSender commands_;
    std::optional<EventReceiver> events_;
};

}  // namespace mw_dht::node
