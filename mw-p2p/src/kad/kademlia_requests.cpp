// Other peers' requests: the streams they may open, and the answer to each message.
#include <utility>
#include <vector>

#include "kademlia_impl.hpp"
#include "mw_core/log.hpp"

namespace mw_p2p::kad {

namespace {

// A record another peer stores here, unless this node's own record holds its key.
Reply put_value(Kademlia::Impl& I, const PeerId& from, const Message& req, Instant t) {
    if (!req.record || req.record->key != req.key || req.key.empty()) return Reply{std::nullopt, true};
    // A record this node published itself stays: several peers announce under one key (the
    // seeders of a blob, of a model), and another's put must not push out the announcement
    // of a node that still holds what it announced.
    if (const Record* own = I.store_.get(req.key); own && own->publisher && *own->publisher == I.local_) {
        mw_core::log::debug(log_target, "record from {} not stored: this node's own record holds the key",
                            from.to_base58());
        return Reply{std::nullopt, true};
    }
    Record rec{req.record->key, req.record->value, std::nullopt, t + I.cfg_.record_ttl};
    if (auto r = I.store_.put(std::move(rec)); !r) {
        mw_core::log::debug(log_target, "record from {} not stored: {}", from.to_base58(), debug_name(r.error()));
        return Reply{std::nullopt, true};
    }
    return Reply{req};  // the request echoed confirms the put
}

// The live providers of a key, each with the addresses it is known at; expired ones go.
void list_providers(Kademlia::Impl& I, const Message& req, Instant t, Message& resp) {
    for (auto& p : I.store_.providers(req.key)) {
        if (p.is_expired(t)) {
            I.store_.remove_provider(req.key, p.provider);
            continue;
        }
        std::vector<Multiaddr> addrs = p.addresses;
        if (p.provider == I.local_) addrs = I.net_.local_addrs();
        if (addrs.empty())
            if (const RoutingEntry* e = I.table_.find(p.provider)) addrs = e->addresses;
        resp.provider_peers.push_back(KadPeer{p.provider, std::move(addrs),
                                              I.net_.is_connected(p.provider) ? ConnectionType::Connected
                                                                              : ConnectionType::NotConnected});
    }
}

// Providers a peer announces for a key: only the sender itself is taken.
void store_announced_providers(Kademlia::Impl& I, const PeerId& from, const Message& req, Instant t) {
    for (const auto& p : req.provider_peers) {
        if (p.id != from) continue;
        std::vector<Multiaddr> addrs;
        for (const auto& a : p.addrs) addrs.push_back(strip_p2p(a));
        if (addrs.size() > RoutingTable::max_addresses) addrs.resize(RoutingTable::max_addresses);
        (void)I.store_.add_provider(ProviderRecord{req.key, from, t + I.cfg_.provider_ttl, std::move(addrs)});
    }
}

// Answers must fit in one message: the farthest peers give way.
void fit_in_message(Message& resp) {
    while (encoded_size(resp) > max_message_size && (!resp.closer_peers.empty() || !resp.provider_peers.empty())) {
        if (!resp.closer_peers.empty()) {
            resp.closer_peers.pop_back();
        } else {
            resp.provider_peers.pop_back();
        }
    }
}

}  // namespace

bool Kademlia::inbound_stream_opened(const PeerId& peer) {
    auto& n = impl_->inbound_streams_[peer];
    if (n >= impl_->cfg_.max_inbound_streams_per_peer) return false;
    ++n;
    return true;
}

void Kademlia::inbound_stream_closed(const PeerId& peer) {
    auto it = impl_->inbound_streams_.find(peer);
    if (it == impl_->inbound_streams_.end()) return;
    if (--it->second == 0) impl_->inbound_streams_.erase(it);
}

Reply Kademlia::handle_request(const PeerId& from, const Message& req) {
    auto& I = *impl_;
    I.confirm(from);
    I.emit(events::InboundRequest{from, req.type});
    Instant t = I.now();
    Message resp;
    resp.type = req.type;
    switch (req.type) {
        case MessageType::Ping:
            return Reply{Message{MessageType::Ping, {}, std::nullopt, {}, {}}};
        case MessageType::FindNode:
            resp.key = req.key;
            resp.closer_peers = I.closer_peers_for(req.key, from);
            break;
        case MessageType::GetValue: {
            resp.key = req.key;
            if (const Record* r = I.store_.get(req.key)) {
                if (r->is_expired(t)) {
                    I.store_.remove(req.key);
                } else {
                    resp.record = WireRecord{r->key, r->value};
                }
            }
            resp.closer_peers = I.closer_peers_for(req.key, from);
            break;
        }
        case MessageType::PutValue:
            return put_value(I, from, req, t);
        case MessageType::GetProviders: {
            resp.key = req.key;
            list_providers(I, req, t, resp);
            resp.closer_peers = I.closer_peers_for(req.key, from);
            break;
        }
        case MessageType::AddProvider:
            store_announced_providers(I, from, req, t);
            return Reply{};
    }
    fit_in_message(resp);
    return Reply{std::move(resp)};
}

}  // namespace mw_p2p::kad
