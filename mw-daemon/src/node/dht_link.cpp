// The API's view of the node: liveness, the peer count and dials, over the node's command queue.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "node/network_start.hpp"

namespace marrowfen::api {

boost::asio::awaitable<std::expected<void, std::string>> DhtLink::connect_peer_str(std::string) {
    co_return std::unexpected(std::string("failed to send connect command: channel closed"));
}

boost::asio::awaitable<bool> DhtLink::announce_blob(std::array<uint8_t, 32>, std::vector<uint8_t>) { co_return false; }
boost::asio::awaitable<bool> DhtLink::lookup_blob(std::array<uint8_t, 32>) { co_return false; }
boost::asio::awaitable<bool> DhtLink::find_peer(std::string) { co_return false; }
boost::asio::awaitable<bool> DhtLink::announce_collection(std::array<uint8_t, 32>, std::vector<uint8_t>) {
    co_return false;
}
boost::asio::awaitable<bool> DhtLink::lookup_collection(std::array<uint8_t, 32>) { co_return false; }
boost::asio::awaitable<bool> DhtLink::announce_compute(mw_core::protocol::ComputeOfferMessage) { co_return false; }
boost::asio::awaitable<bool> DhtLink::withdraw_compute(std::array<uint8_t, 32>) { co_return false; }

}  // namespace marrowfen::api

namespace marrowfen::network {

namespace asio = boost::asio;
using namespace mw_dht::node;

namespace {

class NodeLink final : public api::DhtLink {
public:
    explicit NodeLink(DhtNodeSender s) : sender_(std::move(s)) {}

    bool is_alive() const override { return sender_.is_alive(); }

    size_t connected_peers() const override { return sender_.connected_peers(); }

    std::optional<asio::awaitable<size_t>> peer_count() override {
        if (!sender_.is_alive()) return std::nullopt;
        return ask(sender_);
    }

    asio::awaitable<std::expected<void, std::string>> connect_peer_str(std::string addr) override {
        auto r = co_await sender_.connect_peer_str(std::move(addr));
        if (!r) co_return std::unexpected(r.error().message);
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<bool> announce_blob(std::array<uint8_t, 32> key, std::vector<uint8_t> value) override {
        auto r = co_await sender_.announce_blob(key, std::move(value));
        co_return r.has_value();
    }

    asio::awaitable<bool> find_peer(std::string node_id) override {
        auto id = mw_core::PeerId::from_str(node_id);
        if (!id) co_return false;
        auto r = co_await sender_.find_peer(*id);
        co_return r.has_value();
    }

    asio::awaitable<bool> lookup_blob(std::array<uint8_t, 32> key) override {
        auto r = co_await sender_.lookup_blob(key);
        co_return r.has_value();
    }

    asio::awaitable<bool> announce_collection(std::array<uint8_t, 32> key, std::vector<uint8_t> value) override {
        auto r = co_await sender_.announce_collection(key, std::move(value));
        co_return r.has_value();
    }

    asio::awaitable<bool> lookup_collection(std::array<uint8_t, 32> key) override {
        auto r = co_await sender_.lookup_collection(key);
        co_return r.has_value();
    }

    asio::awaitable<bool> announce_compute(mw_core::protocol::ComputeOfferMessage offer) override {
        auto r = co_await sender_.announce_compute(std::move(offer));
        co_return r.has_value();
    }

    asio::awaitable<bool> withdraw_compute(std::array<uint8_t, 32> key) override {
        auto r = co_await sender_.withdraw_compute(key);
        co_return r.has_value();
    }

private:
    // Queues the command (waiting for room) and waits for the node's answer; a queue or reply
    // that closes first ends the wait with an error.
    static asio::awaitable<size_t> ask(DhtNodeSender sender) {
        auto [reply, wait] = peer_count_channel(co_await asio::this_coro::executor);
        DhtCommand cmd = DhtCommand::PeerCount{std::move(reply)};
        auto sent = co_await sender.send(std::move(cmd));
        if (!sent) throw boost::system::system_error(asio::error::broken_pipe, "channel closed");
        auto n = co_await wait.wait();
        if (!n) throw boost::system::system_error(asio::error::broken_pipe, n.error());
        co_return *n;
    }

    DhtNodeSender sender_;
};

}  // namespace

std::shared_ptr<api::DhtLink> make_dht_link(DhtNodeSender sender) { return std::make_shared<NodeLink>(std::move(sender)); }

}  // namespace marrowfen::network
