#pragma once
// Runs the Kademlia member on a Swarm: serves inbound "/ipfs/kad/1.0.0" streams, sends each
// outbound request on a new stream, and passes connection and identify events on. Construct and
// destroy it on the swarm's strand; the swarm must outlive it.
#include <memory>

#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/swarm.hpp"

namespace mw_p2p::kad {

class SwarmBinding final : public Network {
public:
    // Registers the protocol handler and the event subscription; `attach` hands over the member.
    explicit SwarmBinding(Swarm& swarm);
    ~SwarmBinding() override;
    SwarmBinding(const SwarmBinding&) = delete;
    SwarmBinding& operator=(const SwarmBinding&) = delete;

    void attach(Kademlia& kad);

    asio::awaitable<Result<Message>> request(PeerId peer, std::vector<Multiaddr> addrs, Message msg,
                                             std::chrono::milliseconds timeout) override;
    bool is_connected(const PeerId& peer) const override;
    std::vector<Multiaddr> local_addrs() const override;

private:
    struct State;
    Swarm& swarm_;
    std::shared_ptr<State> state_;
    size_t subscription_ = 0;
};

}  // namespace mw_p2p::kad
