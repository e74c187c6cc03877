#include "mw_p2p/mdns/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <map>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_p2p/mdns/packet.hpp"

namespace mw_p2p::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
constexpr const char* log_target = "mw_p2p::mdns";
const auto group = asio::ip::make_address_v4("224.0.0.251");
constexpr uint16_t port = 5353;
constexpr size_t max_known = 1024;

// IPv4 addresses of the interfaces that are up, multicast-capable and not loopback.
std::vector<asio::ip::address_v4> multicast_interfaces() {
    std::vector<asio::ip::address_v4> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    freeifaddrs(list);
    return out;
}

bool announceable(const Multiaddr& a) {
    auto t = a.tcp_target();
    if (!t || t->host_proto != Proto::Ip4) return false;
    return !t->host.starts_with("127.") && t->host != "0.0.0.0";
}
}  // namespace

class Mdns::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::any_io_executor ex, PeerId local, std::function<std::vector<Multiaddr>()> addrs, Config cfg)
        : ex_(ex), socket_(ex), query_timer_(ex), expiry_timer_(ex), local_(std::move(local)),
          listen_addrs_(std::move(addrs)), cfg_(cfg) {
        // The instance name is random, as the discovery protocol asks: it does not reveal the id.
        peer_name_ = mw_core::crypto::random_alphanumeric(32);
    }

    Result<void> open() {
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.set_option(udp::socket::reuse_address(true), ec);
        if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
        if (!ec) socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
        if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
        if (ec) return fail(P2pError::Kind::Io, ec.message());
        interfaces_ = multicast_interfaces();
        size_t joined = 0;
        for (const auto& ifa : interfaces_) {
            boost::system::error_code jec;
            socket_.set_option(asio::ip::multicast::join_group(group, ifa), jec);
            if (!jec) ++joined;
        }
        if (joined == 0) return fail(P2pError::Kind::Io, "no IPv4 multicast interface");
        return {};
    }

    void start() {
        receive();
        probe_ = std::chrono::milliseconds(500);
        send_query();
        schedule_query();
    }

    void stop() {
        stopped_ = true;
        boost::system::error_code ec;
        query_timer_.cancel();
        expiry_timer_.cancel();
        socket_.close(ec);
    }

    void send_all(std::shared_ptr<std::vector<uint8_t>> pkt) {
        for (const auto& ifa : interfaces_) {
            boost::system::error_code ec;
            socket_.set_option(asio::ip::multicast::outbound_interface(ifa), ec);
            if (ec) continue;
            socket_.send_to(asio::buffer(*pkt), udp::endpoint(group, port), 0, ec);
            if (ec) mw_core::log::debug(log_target, "mDNS send on {} failed: {}", ifa.to_string(), ec.message());
        }
    }

    void send_query() {
        std::array<uint8_t, 2> id{};
        mw_core::crypto::random_bytes(id);
        send_all(std::make_shared<std::vector<uint8_t>>(build_query(static_cast<uint16_t>(id[0] << 8 | id[1]))));
    }

    void send_response() {
        std::vector<Multiaddr> addrs;
        for (auto& a : listen_addrs_())
            if (announceable(a)) addrs.push_back(a.with_peer_id(local_));
        if (addrs.empty()) return;
        send_all(std::make_shared<std::vector<uint8_t>>(
            build_response(peer_name_, addrs, static_cast<uint32_t>(cfg_.ttl.count()))));
    }

    void schedule_query() {
        auto self = shared_from_this();
        query_timer_.expires_after(probe_);
        query_timer_.async_wait([self](boost::system::error_code ec) {
            if (ec || self->stopped_) return;
            self->send_query();
            self->probe_ = std::min<std::chrono::milliseconds>(self->probe_ * 2, self->cfg_.query_interval);
            self->schedule_query();
        });
    }

    void receive() {
        auto self = shared_from_this();
        socket_.async_receive_from(asio::buffer(buf_), from_, [self](boost::system::error_code ec, size_t n) {
            if (self->stopped_) return;
            if (!ec) self->handle(std::span<const uint8_t>(self->buf_.data(), n));
            self->receive();
        });
    }

    void handle(std::span<const uint8_t> pkt) {
        auto p = parse_packet(pkt);
        if (!p) return;
        if (!p->is_response) {
            if (p->asks_for_service) send_response();
            return;
        }
        auto now = std::chrono::steady_clock::now();
        Found fresh;
        for (auto& d : p->peers) {
            if (d.peer == local_) continue;
            auto key = std::make_pair(d.peer, d.addr.to_string());
            auto expires = now + std::chrono::seconds(d.ttl_secs);
            auto it = known_.find(key);
            if (it != known_.end()) {
                it->second.expires = expires;
                continue;
            }
            if (known_.size() >= max_known) continue;
            known_.emplace(key, Entry{d.addr, expires});
            fresh.emplace_back(d.peer, d.addr);
        }
        if (!fresh.empty() && discovered_) discovered_(fresh);
        schedule_expiry();
    }

    void schedule_expiry() {
        if (known_.empty()) return;
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto& [_, e] : known_) next = std::min(next, e.expires);
        auto self = shared_from_this();
        expiry_timer_.expires_at(next);
        expiry_timer_.async_wait([self](boost::system::error_code ec) {
            if (ec || self->stopped_) return;
            auto now = std::chrono::steady_clock::now();
            Found gone;
            for (auto it = self->known_.begin(); it != self->known_.end();) {
                if (it->second.expires <= now) {
                    gone.emplace_back(it->first.first, it->second.addr);
                    it = self->known_.erase(it);
                } else {
                    ++it;
                }
            }
            if (!gone.empty() && self->expired_) self->expired_(gone);
            self->schedule_expiry();
        });
    }

    struct Entry {
        Multiaddr addr;
        std::chrono::steady_clock::time_point expires;
    };

    asio::any_io_executor ex_;
    udp::socket socket_;
    asio::steady_timer query_timer_, expiry_timer_;
    PeerId local_;
    std::function<std::vector<Multiaddr>()> listen_addrs_;
    Config cfg_;
    std::string peer_name_;
    std::vector<asio::ip::address_v4> interfaces_;
    std::array<uint8_t, max_packet> buf_{};
    udp::endpoint from_;
    std::chrono::milliseconds probe_{500};
    std::map<std::pair<PeerId, std::string>, Entry> known_;
    std::function<void(const Found&)> discovered_, expired_;
    bool stopped_ = false;
};

Result<std::unique_ptr<Mdns>> Mdns::create(asio::any_io_executor ex, PeerId local,
                                           std::function<std::vector<Multiaddr>()> listen_addrs, Config cfg) {
    auto impl = std::make_shared<Impl>(ex, std::move(local), std::move(listen_addrs), cfg);
    if (auto r = impl->open(); !r) return std::unexpected(r.error());
    impl->start();
    return std::unique_ptr<Mdns>(new Mdns(std::move(impl)));
}

Mdns::Mdns(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mdns::~Mdns() { impl_->stop(); }

void Mdns::on_discovered(std::function<void(const Found&)> h) { impl_->discovered_ = std::move(h); }
void Mdns::on_expired(std::function<void(const Found&)> h) { impl_->expired_ = std::move(h); }

}  // namespace mw_p2p::mdns
