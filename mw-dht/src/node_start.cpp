/*
 * Starts a DHT node and returns its handle, or an error if the address does not parse or the
 * listen fails. One set of queues joins the two sides: the loop takes the command and event ends,
 * the caller gets the node. The listen comes before the loop is spawned, so an error return leaves
 * no loop running.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "mw_core/log.hpp"
#include "behaviour.hpp"
#include "mw_dht/node_loop.hpp"
#include "mw_dht/queues.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_dht::node {

// The coroutine body starts only when awaited, so identity, held by reference, must live until
// then; listen_ip is a copy.
asio::awaitable<std::expected<DhtNode, mw_core::ContextError>> start_on(const mw_core::Identity& identity,
                                                                  std::string listen_ip, uint16_t p2p_port,
                                                                  uint16_t api_port, bool enable_mdns) {
    auto ex = co_await asio::this_coro::executor;
    auto q = make_queues(ex);
    // The transport key pair is made from the same secret seed as the node identity.
    auto transport = mw_core::Identity::from_seed(identity.seed());
    // Logged before the address is checked, so this line also appears for a start that then fails.
    mw_core::log::info("mw_dht::node", "DHT node peer ID: {}", mw_p2p::PeerId::from_identity(transport).to_base58());

    auto addr = mw_p2p::Multiaddr::from_ip_port(listen_ip, p2p_port);
    if (!addr) co_return std::unexpected(mw_core::ContextError(fmt::format("failed to start DHT: MultiaddrParse({:?})", addr.error().message)));

    auto behaviour = std::make_unique<MarrowfenBehaviour>(ex, transport, enable_mdns, api_port);
    auto strand = behaviour->swarm().executor();
    co_await asio::post(strand, asio::use_awaitable);
    auto bound = behaviour->swarm().listen(*addr);
    if (!bound) {
        behaviour.reset();  // on the strand, as the swarm asks
        co_await asio::post(ex, asio::use_awaitable);
        co_return std::unexpected(
            mw_core::ContextError(fmt::format("failed to start DHT: Transport(Listen {{ addr: {}, error: {:?} }})",
                                              addr->to_string(), bound.error().message)));
    }
    // Ownership of the swarm passes to the loop here; behaviour is null afterwards.
    spawn_node_loop(std::move(behaviour), std::move(q.commands), std::move(q.events));
    co_await asio::post(ex, asio::use_awaitable);
    co_return std::move(q.node);
}

}  // namespace mw_dht::node
