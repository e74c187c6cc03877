// The HTTP server of the API: one coroutine per connection running read -> guards -> route ->
// write, the start-up sequence, and the graceful drain after the shutdown route fires.
#include "node/start.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <limits>
#include <new>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/address_slots.hpp"
#include "http/connection.hpp"
#include "http/workers.hpp"
#include "http/flat_head.hpp"
#include "http/request_head.hpp"
#include "http/origin.hpp"
#include "http/ratelimit.hpp"
#include "node/dht_link.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/sanitize.hpp"
#include "http/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace marrowfen::api {

using namespace serving;

namespace {

constexpr std::string_view kTarget = "marrowfen::api";
constexpr auto kIdleTimeout = 60s;   // a kept connection waiting for its next request
constexpr auto kLingerTime = 1s;     // draining a closing connection's unread input
constexpr size_t kLingerBytes = 16 * 1024 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kKeptBuffer = 8 * 1024;  // read room a waiting connection keeps at most
constexpr size_t kIdleRead = 1024;        // what a kept connection reads its next head into
constexpr unsigned kInlineHeadsInARow = 16;  // heads parsed in place before one goes through a read
constexpr auto kWatchTick = 200ms;        // how often deadlines are looked at
constexpr auto kEvictGrace = 1s;          // the youngest age at which an idle connection makes room
// A crowd of connections this large that has mostly gone has its memory given back.
constexpr size_t kTrimAfter = 256;
// Open connections one source address may hold: plenty for a browser and the command line of
// one machine, and one host's idle sockets cannot exhaust the daemon's descriptors.
constexpr size_t kConnectionsPerAddress = 64;
constexpr auto kKnownPeersTick = 2s;  // how stale the rate limiter's list of known peers may be

http::response<http::string_body> plain_answer(http::status status, std::string body) {
    http::response<http::string_body> r{status, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body);
    r.keep_alive(false);
    r.prepare_payload();
    return r;
}

// The time-out counts from the moment the request reaches the guard; a route may give itself
// longer.
void start_clock(Connection& conn, Request& req, Clock::duration timeout) {
    const auto reached = Clock::now();
    conn.enter(Phase::Busy, reached, ticks(reached + timeout));
    Connection* busy = &conn;
    req.time_limit = [busy](Clock::duration limit) {
        // A limit from a request's own numbers must not run the clock past its range.
        busy->extend(std::min<Clock::duration>(limit, std::chrono::hours(24 * 7)));
    };
}

// The answer for a handler that threw. A cancellation the request's time-out did not cause goes
// on up; one it caused gets its answer from the caller.
Response handler_failure(std::exception_ptr failure, std::string_view path, bool timed_out) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        // The request asked for more memory than there is: it fails, the daemon goes on.
        mw_core::log::error(kTarget, "handler for {} ran out of memory", mw_core::log_excerpt(path));
        return Response::error(503, "out of memory");
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            if (!timed_out) throw;
            return {};
        }
        mw_core::log::error(kTarget, "handler for {} failed: {}", mw_core::log_excerpt(path), mw_core::log_excerpt(e.what()));
    } catch (const std::exception& e) {
        mw_core::log::error(kTarget, "handler for {} failed: {}", mw_core::log_excerpt(path), mw_core::log_excerpt(e.what()));
    }
    return Response::error(500, "internal error");
}

// The signed peer-call headers of a request, when it carries them well formed.
std::optional<mw_core::identity::PeerCallHeaders> peer_call_of(const Request& req) {
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        auto v = req.header(name);
        if (!v) return std::nullopt;
        for (unsigned char c : *v)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
        return v;
    };
    return mw_core::identity::read_peer_call_headers(value(mw_core::identity::kPeerHeader),
                                                     value(mw_core::identity::kTimestampHeader),
                                                     value(mw_core::identity::kSignatureHeader));
}

bool signed_by(const mw_core::identity::PeerCallHeaders& h, const Request& req, std::string_view body) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    return mw_core::identity::verify_peer_call(h.peer, method_name(req.method), req.path, h.timestamp,
                                               std::span<const uint8_t>(bytes, body.size()), h.signature,
                                               mw_core::identity::unix_now_secs());
}

}  // namespace

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    HttpServer(asio::io_context& io, Router router, SharedState state, ServeOptions opts)
        : io_(io),
          workers_(opts.workers ? &Workers::get(opts.workers) : nullptr),
          // With workers, the listener and the bookkeeping run on the first of them, so that a
          // new connection wakes none of the runtime's threads.
          strand_(asio::make_strand(workers_ ? workers_->first() : io.get_executor())),
          acceptor_(strand_),
          drained_(strand_),
          watchdog_(strand_),
          peers_timer_(strand_),
          router_(std::move(router)),
          state_(std::move(state)),
          opts_(opts),
          limiter_(std::make_shared<ratelimit::RateLimiter>(60s)),
          slots_(AddressSlots::make(kConnectionsPerAddress, std::numeric_limits<size_t>::max())) {
        drained_.expires_at(asio::steady_timer::time_point::max());
        cap_ = opts_.max_connections ? opts_.max_connections : default_connection_cap();
        evict_batch_ = std::max<size_t>(1, cap_ / 32);
    }

    std::expected<void, std::error_code> bind(uint16_t port) {
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::address_v4::any(), port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
        return {};
    }

    uint16_t local_port() const { return acceptor_.local_endpoint().port(); }

    // Serves until `shutdown` fires (never, when null), then drains.
    asio::awaitable<void> serve(std::shared_ptr<OneShot> shutdown) {
        auto self = shared_from_this();
        if (shutdown)
            shutdown->on_fire([self] { asio::post(self->strand_, [self] { self->begin_drain(); }); });
        asio::co_spawn(strand_, accept_loop(), asio::detached);
        asio::co_spawn(strand_, watch(), asio::detached);
        asio::co_spawn(strand_, refresh_known_peers(), asio::detached);
        auto [ec] = co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        watchdog_.cancel();
        peers_timer_.cancel();
    }

private:
    // Where the next connection runs.
    Workers::Pick next_executor() {
        if (workers_) return workers_->next();
        return {asio::make_strand(io_), nullptr};
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (!draining_) {
            auto where = next_executor();
            auto [ec, sock] = co_await acceptor_.async_accept(where.executor, asio::as_tuple(asio::use_awaitable));
            if (draining_) break;
            if (ec) {
                if (ec == asio::error::operation_aborted) break;
                // Out of descriptors and the like: pause instead of spinning.
                if (auto held = accept_failures_.admit())
                    mw_core::log::warn(kTarget, "accept failed: {} (os error {}){}", std::strerror(ec.value()), ec.value(),
                                       *held ? fmt::format(" ({} more since the last report)", *held) : std::string());
                asio::steady_timer t(strand_, 100ms);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto peer = sock.remote_endpoint(ec);
            if (ec) continue;
            if (!make_room()) {
                if (auto held = refusals_.admit())
                    mw_core::log::warn(kTarget, "connection from {} refused: {} connections open, none idle{}",
                                       peer.address().to_string(), conns_.size(),
                                       *held ? fmt::format(" ({} more since the last report)", *held) : std::string());
                sock.close(ec);
                continue;
            }
            auto address = peer.address().to_string();
            auto slot = slots_->take(address);
            if (!slot && slot.error() == AddressSlots::Refusal::Address && give_way(address, sock, where)) continue;
            if (!slot) {
                if (auto held = refusals_.admit())
                    mw_core::log::warn(kTarget, "connection from {} refused: {} connections open from that address{}",
                                       peer.address().to_string(), kConnectionsPerAddress,
                                       *held ? fmt::format(" ({} more since the last report)", *held) : std::string());
                sock.close(ec);
                continue;
            }
            start(std::move(sock), std::move(*slot), where, std::move(address));
        }
    }

    // On strand_: serves an accepted connection that holds its place.
    void start(tcp::socket sock, AddressSlots::Slot slot, const Workers::Pick& where, std::string address) {
        auto self = shared_from_this();
        boost::system::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Connection>(std::move(sock), std::move(slot), std::move(address));
        if (where.load) {
            where.load->fetch_add(1, std::memory_order_relaxed);
            conn->worker_load = where.load;
        }
        conn->enter(Phase::Fresh, opts_.head_timeout);
        conns_.insert(conn);
        by_address_[conn->address].insert(conn);
        peak_ = std::max(peak_, conns_.size());
        if (std::exchange(watch_parked_, false)) watchdog_.cancel();
        auto ex = conn->socket.get_executor();
        asio::co_spawn(ex, session(conn), asio::bind_cancellation_slot(conn->cancel.slot(), [self, conn](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    mw_core::log::error(kTarget, "connection ended by error: {}", mw_core::log_excerpt(x.what()));
                } catch (...) {
                }
            }
            conn->leave_worker();
            asio::post(self->strand_, [self, conn] { self->forget(conn); });
        }));
    }

    // An address at its limit: its connection idle longest (or, with none idle, its slowest head)
    // is closed and hands its place to the new one, so that other programs of one machine holding
    // idle sockets never lock out its user. The limit itself stays: the address never holds more.
    // Gives whether the new connection was taken over (it is then no longer in `sock`).
    bool give_way(const std::string& address, tcp::socket& sock, const Workers::Pick& where) {
        auto it = by_address_.find(address);
        if (it == by_address_.end() || draining_) return false;
        const int64_t settled = ticks(Clock::now() - kEvictGrace);
        std::shared_ptr<Connection> idle, head;
        for (const auto& c : it->second) {
            const int64_t since = c->since.load(std::memory_order_relaxed);
            if (c->evicting.load(std::memory_order_relaxed) || since > settled) continue;
            auto p = c->phase.load(std::memory_order_acquire);
            auto* pick = evictable(p) ? &idle : p == Phase::Head ? &head : nullptr;
            if (pick && (!*pick || since < (*pick)->since.load(std::memory_order_relaxed))) *pick = c;
        }
        auto victim = idle ? idle : head;
        if (!victim) return false;
        victim->evicting.store(true, std::memory_order_relaxed);
        ++evictions_;
        auto self = shared_from_this();
        auto newcomer = std::make_shared<tcp::socket>(std::move(sock));
        asio::post(victim->socket.get_executor(), [self, victim, newcomer, where] {
            // It may have begun a request since it was picked: then it stays, and the new one goes.
            auto p = victim->phase.load(std::memory_order_relaxed);
            if ((evictable(p) || p == Phase::Head) && !victim->expired) {
                victim->expired = true;
                victim->close_now();
                auto place = std::make_shared<AddressSlots::Slot>(std::move(victim->slot));
                asio::post(self->strand_, [self, newcomer, place, where, address = victim->address] {
                    boost::system::error_code ignore;
                    if (self->draining_) newcomer->close(ignore);
                    else self->start(std::move(*newcomer), std::move(*place), where, address);
                });
                return;
            }
            boost::system::error_code ignore;
            newcomer->close(ignore);
            if (victim->evicting.exchange(false, std::memory_order_relaxed))
                asio::post(self->strand_, [self] { --self->evictions_; });
        });
        return true;
    }

    // At the cap, the connections idle longest are closed to make room for a new one. Gives
    // whether the new one may be taken: it may not when nothing is idle, nor beyond the slack
    // that the closes still under way leave.
    bool make_room() {
        const size_t open = conns_.size();
        if (open < cap_) return true;
        if (open >= cap_ + 2 * evict_batch_) return false;
        if (open < cap_ + evictions_) return true;  // closes under way bring it back under the cap
        // Idle ones first; when none is idle, heads still unfinished (a slow sender's are worth no
        // more than a new connection's).
        // A connection just accepted, or just answered, has a moment to send its head.
        const int64_t settled = ticks(Clock::now() - kEvictGrace);
        std::vector<std::pair<int64_t, const std::shared_ptr<Connection>*>> idle, heads;
        for (const auto& c : conns_) {
            if (c->evicting.load(std::memory_order_relaxed) || c->since.load(std::memory_order_relaxed) > settled) continue;
            auto p = c->phase.load(std::memory_order_acquire);
            if (evictable(p)) idle.emplace_back(c->since.load(std::memory_order_relaxed), &c);
            else if (p == Phase::Head && idle.empty()) heads.emplace_back(c->since.load(std::memory_order_relaxed), &c);
        }
        if (idle.empty()) idle.swap(heads);
        if (idle.empty()) return false;
        const size_t n = std::min(evict_batch_, idle.size());
        std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n - 1), idle.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto self = shared_from_this();
        for (size_t i = 0; i < n; ++i) {
            auto c = *idle[i].second;
            c->evicting.store(true, std::memory_order_relaxed);
            ++evictions_;
            asio::post(c->socket.get_executor(), [self, c] {
                // It may have begun a request since it was picked: then it stays.
                auto p = c->phase.load(std::memory_order_relaxed);
                if ((evictable(p) || p == Phase::Head) && !c->expired) {
                    c->expired = true;
                    c->close_now();
                    return;
                }
                if (c->evicting.exchange(false, std::memory_order_relaxed))
                    asio::post(self->strand_, [self] { --self->evictions_; });
            });
        }
        return true;
    }

    // The peers whose signed calls the rate limiter counts apart: those that proved their address
    // to this node themselves (not only named in another node's exchange answer) and the workers
    // whose verified offers it holds. Copied under a short read guard, so that the guard itself
    // never waits for the state.
    asio::awaitable<void> refresh_known_peers() {
        auto self = shared_from_this();
        for (;;) {
            std::vector<std::string> ids;
            {
                auto g = co_await state_->read();
                for (const auto& entry : g->peers->known_peers) {
                    if (g->peers->exchange_peers.contains(entry)) continue;
                    if (auto parts = split_peer_entry(entry); parts && parts->node_id) ids.push_back(*parts->node_id);
                }
                for (const auto& [id, info] : g->network->workers.entries()) ids.push_back(id.to_string());
            }
            limiter_->set_known_peers(ids);
            peers_timer_.expires_after(kKnownPeersTick);
            auto [ec] = co_await peers_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || draining_) co_return;
        }
    }

    // The guards, in order: the rate limit, then the origin check. A signed call of a known peer
    // is counted against that peer once its signature over method, path and body verifies, any
    // other request against its address. The body is read here for that (within the route's
    // limit, and kept for the handler); a route without a limit streams its body and is never read
    // ahead. Gives whether the request passed, its route's handler in `handler` (none when the
    // route takes no such request, with the answer in `res`); else the refusal is in `res`.
    // A piece read of a blob transfer is counted by its bytes instead, against the known peer
    // whose signature it carries, else against its address: `piece_sender` names whom to charge
    // for the bytes once they are sent.
    asio::awaitable<bool> admit(Request& req, std::optional<size_t>& limit, Response& res, const Handler*& handler,
                                std::string& piece_sender) {
        const bool is_write = !(req.method == Method::Get || req.method == Method::Head);
        const bool piece = !is_write && ratelimit::RateLimiter::is_piece_read(req.path);
        bool picked = false;
        std::optional<ratelimit::Verdict> verdict;
        if (auto call = peer_call_of(req)) {
            const std::string peer = call->peer.to_string();
            if (limiter_->knows_peer(peer)) {
                handler = pick_route(req, limit, res);
                picked = true;
                if (handler && limit) {
                    auto read = req.body_reader();
                    auto body = co_await std::move(read);
                    if (body && signed_by(*call, req, *body)) {
                        if (piece) {
                            piece_sender = "peer " + peer;
                            verdict = limiter_->check_piece(piece_sender, Clock::now());
                        } else {
                            verdict = limiter_->check_peer(peer, is_write, Clock::now());
                        }
                    }
                }
            }
        }
        if (!verdict && piece) {
            piece_sender = "address " + req.client.ip;
            verdict = limiter_->check_piece(piece_sender, Clock::now());
        }
        if (!verdict) verdict = limiter_->check(req.client.ip, is_write);
        if (verdict->limited) {
            piece_sender.clear();
            res = Response::text(429, "rate limit exceeded");
            res.header("retry-after", std::to_string(verdict->retry_after));
            co_return false;
        }
        if (auto refused = foreign_origin_refusal(req, opts_.host_names)) {
            // Before any route runs, so no handler's work or lock is spent on it.
            res = std::move(*refused);
            co_return false;
        }
        // The route is picked here rather than in a coroutine of its own: one frame less per
        // request.
        if (!picked) handler = pick_route(req, limit, res);
        co_return true;
    }

    // Expires passed deadlines and gives memory back once a crowd of connections has gone. With
    // no connection open there is no deadline to look at: the watch sleeps until one comes.
    asio::awaitable<void> watch() {
        auto self = shared_from_this();
        for (;;) {
            watch_parked_ = conns_.empty() && peak_ < kTrimAfter;
            if (watch_parked_)
                watchdog_.expires_at(Clock::time_point::max());
            else
                watchdog_.expires_after(kWatchTick);
            auto [ec] = co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Cancelled by a connection's start, or by the end of the drain.
                if (draining_ && conns_.empty()) co_return;
                continue;
            }
            const int64_t now = ticks(Clock::now());
            for (const auto& c : conns_) {
                if (c->deadline.load(std::memory_order_relaxed) > now) continue;
                if (c->expiry_posted.exchange(true, std::memory_order_relaxed)) continue;
                asio::post(c->socket.get_executor(), [c] { c->expire_if_due(); });
            }
            if (peak_ >= kTrimAfter && conns_.size() <= peak_ / 4) {
                // The allocator keeps freed connection memory for reuse; after a flood, give it back.
                ::malloc_trim(0);
                peak_ = conns_.size();
            }
        }
    }

    void forget(const std::shared_ptr<Connection>& c) {
        if (c->evicting.exchange(false, std::memory_order_relaxed)) --evictions_;
        conns_.erase(c);
        if (auto it = by_address_.find(c->address); it != by_address_.end()) {
            it->second.erase(c);
            if (it->second.empty()) by_address_.erase(it);
        }
        if (draining_ && conns_.empty()) drained_.cancel();
    }

    void begin_drain() {
        if (draining_) return;
        draining_ = true;
        mw_core::log::info(kTarget, "API shutdown signal received; draining connections");
        boost::system::error_code ec;
        acceptor_.close(ec);
        for (const auto& c : conns_) {
            asio::post(c->socket.get_executor(), [c] {
                c->closing = true;
                if (evictable(c->phase.load(std::memory_order_relaxed))) c->close_now();
            });
        }
        if (conns_.empty()) drained_.cancel();
    }

    // The two ends of the connection as its requests carry them, with its socket set to write
    // without waiting; false when the socket is gone.
    static bool addresses_of(Connection& conn, ClientAddr& client, ClientAddr& local) {
        boost::system::error_code ec;
        auto ep = conn.socket.remote_endpoint(ec);
        if (ec) return false;
        client.ip = ep.address().to_string();
        client.port = ep.port();
        client.v6 = ep.address().is_v6();
        auto here = conn.socket.local_endpoint(ec);
        if (ec) return false;
        local.ip = here.address().to_string();
        local.port = here.port();
        local.v6 = here.address().is_v6();
        // Answers are first written without waiting (see the end of handle_one).
        conn.socket.non_blocking(true, ec);
        return !ec;
    }

    // The answer to a head too slow, too large or that does not parse.
    static http::response<http::string_body> bad_head_answer(const boost::system::error_code& rec) {
        return rec == beast::error::timeout ? plain_answer(http::status::request_timeout, "request timed out")
               : rec == http::error::header_limit
                   ? plain_answer(http::status::request_header_fields_too_large, "request header fields too large")
                   : plain_answer(http::status::bad_request, "Bad Request");
    }

    // Closes the connection once its input has been drained for a moment. A client may still be
    // sending the body of a request that was refused unread: closing with its bytes unread would
    // reset the connection and could destroy the answer before the client reads it.
    static asio::awaitable<void> close_lingering(Connection& conn) {
        auto tok = asio::as_tuple(asio::use_awaitable);
        boost::system::error_code ignore;
        conn.socket.shutdown(tcp::socket::shutdown_send, ignore);
        conn.enter(Phase::Linger, kLingerTime);
        std::vector<char> sink(4096);
        size_t drained = 0;
        while (drained < kLingerBytes && !conn.expired) {
            auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), tok);
            if (ec) break;
            drained += n;
        }
        conn.socket.close(ignore);
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
        auto tok = asio::as_tuple(asio::use_awaitable);
        beast::flat_buffer buffer;
        ClientAddr client, local;
        if (!addresses_of(*conn, client, local)) co_return;
        bool first = true;
        unsigned inline_heads = 0;
        for (;;) {
            if (conn->closing) break;
            http::request_parser<http::empty_body> head;
            head.header_limit(kHeaderLimit);
            head.body_limit(boost::none);  // the route's limit applies once the route is known
            if (buffer.size() == 0) {
                if (first) {
                    // A new connection holds no read room until it sends something.
                    auto [wec] = co_await conn->socket.async_wait(tcp::socket::wait_read, tok);
                    if (wec || conn->expired || conn->closing) break;
                } else {
                    // A kept one keeps a little (a large body's room goes back): reading into it
                    // at once spares the poller a change of interest for every request.
                    if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
                    conn->enter(Phase::Idle, kIdleTimeout);
                    auto [iec, n] = co_await conn->socket.async_read_some(buffer.prepare(kIdleRead), tok);
                    if (iec || conn->expired || conn->closing) break;
                    buffer.commit(n);
                    inline_heads = 0;
                }
            }
            // A new connection has the head time from its accept; a kept one from the head's
            // first byte.
            if (first) conn->phase.store(Phase::Head, std::memory_order_release);
            else conn->enter(Phase::Head, opts_.head_timeout);
            first = false;
            // A head that is already whole in the buffer (the usual case: the idle read took it) is
            // parsed at once, without a trip through the runtime; the rest is read as it comes.
            boost::system::error_code rec;
            // Requests a client sent ahead fill the buffer too: every so many of them the
            // connection gives way to the others on its thread.
            if (buffer.size() != 0 && ++inline_heads % kInlineHeadsInARow != 0) {
                const size_t used = head.put(buffer.data(), rec);
                buffer.consume(used);
            } else {
                rec = http::error::need_more;
            }
            if (rec == http::error::need_more || (!rec && !head.is_header_done())) {
                auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, head, tok);
                rec = ec;
            }
            if (!conn->socket.is_open()) break;  // closed to make room
            if (conn->expired) rec = beast::error::timeout;
            if (rec) {
                if (rec == http::error::end_of_stream || rec == asio::error::operation_aborted ||
                    rec == asio::error::connection_reset || rec == asio::error::eof)
                    break;
                // A head too slow, too large or that does not parse: answer and close.
                auto bad = bad_head_answer(rec);
                conn->enter(Phase::Write, kWriteTimeout);
                co_await http::async_write(conn->socket, bad, tok);
                break;
            }
            if (unsupported_transfer_encoding(head)) {
                auto bad = plain_answer(http::status::bad_request, "unsupported transfer-encoding: only chunked is accepted");
                conn->enter(Phase::Write, kWriteTimeout);
                co_await http::async_write(conn->socket, bad, tok);
                break;
            }
            bool keep = co_await handle_one(*conn, buffer, head, client, local);
            if (!keep || conn->expired) break;
        }
        if (!conn->socket.is_open()) co_return;  // closed already: timed out idle, or made room
        auto closing = close_lingering(*conn);
        co_await std::move(closing);
    }

    // One request: guards, route, answer. Returns whether the connection may carry another.
    asio::awaitable<bool> handle_one(Connection& conn, beast::flat_buffer& buffer,
                                     http::request_parser<http::empty_body>& head, const ClientAddr& client,
                                     const ClientAddr& local) {
        Request req = request_of(head);
        req.client = client;
        req.local = local;
        const bool head_request = req.method == Method::Head;
        const bool client_keep_alive = head.get().keep_alive();
        start_clock(conn, req, opts_.request_timeout);
        RequestBody body(conn, buffer, head, req);
        lend_body(req, body);

        Response res;
        const Handler* handler = nullptr;
        std::string piece_sender;
        auto admission = admit(req, body.limit, res, handler, piece_sender);
        if (co_await std::move(admission)) {
            if (handler) {
                std::exception_ptr failure;
                try {
                    res = co_await (*handler)(req, state_);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) res = handler_failure(failure, req.path, conn.expired);
            }
            if (conn.expired) {
                // The time-out cancelled the handler at its await point; its locks are released.
                co_await asio::this_coro::reset_cancellation_state();
                res = Response::text(408, "request timed out");
                body.cut = true;
            }
        }

        bool keep = client_keep_alive && !body.cut && body.done && !conn.closing;
        std::array<char, 1024> head_bytes;
        if (auto flat = flat_head(res, keep, head_bytes)) {
            conn.enter(Phase::Write, kWriteTimeout);
            // Head and body in one send, at once when the socket has room: most answers never
            // pass through the poller.
            std::array<asio::const_buffer, 2> parts{asio::buffer(head_bytes.data(), *flat),
                                                    asio::buffer(res.body.data(), head_request ? 0 : res.body.size())};
            const size_t total = parts[0].size() + parts[1].size();
            boost::system::error_code ec;
            size_t sent = conn.socket.write_some(parts, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                sent = 0;
            }
            if (ec) co_return false;
            if (sent < total) {
                beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
                rest.consume(sent);
                auto write = write_moving(conn, rest);
                auto wec = co_await std::move(write);
                if (wec) co_return false;
            }
            if (!piece_sender.empty()) limiter_->charge_piece(piece_sender, parts[1].size(), Clock::now());
            co_return !conn.expired && keep;
        }
        uint64_t streamed = 0;
        auto write = write_response(conn, std::move(res), head_request, keep, streamed);
        const bool again = co_await std::move(write);
        // A write cut part-way is charged what went out before the cut.
        if (!piece_sender.empty()) limiter_->charge_piece(piece_sender, streamed, Clock::now());
        co_return again;
    }

    // The handler of the request's route, or none with the answer already in `res` (no route,
    // a method the path does not take, a parameter that does not decode).
    const Handler* pick_route(Request& req, std::optional<size_t>& limit, Response& res) {
        auto m = router_.match(req.path, req.method);
        switch (m.kind) {
            case Router::Match::Kind::NotFound: res = Response::bare(404); return nullptr;
            case Router::Match::Kind::MethodNotAllowed:
                res = Response::bare(405);
                res.header("allow", m.allow);
                return nullptr;
            case Router::Match::Kind::BadPath: res = Response::text(400, "Invalid URL: " + m.bad_path); return nullptr;
            case Router::Match::Kind::Route: break;
        }
        limit = m.options.body_limit;
        req.params = std::move(m.params);
        return m.handler;
    }

    // `sent` adds up the body bytes written.
    asio::awaitable<bool> write_response(Connection& conn, Response res, bool head_request, bool keep,
                                         uint64_t& sent) {
        auto tok = asio::as_tuple(asio::use_awaitable);
        conn.enter(Phase::Write, kWriteTimeout);
        if (res.stream && !head_request) {
            http::response<http::empty_body> r{static_cast<http::status>(res.status), 11};
            for (auto& hd : res.headers) r.insert(hd.name, hd.value);
            r.chunked(true);
            r.keep_alive(keep);
            http::response_serializer<http::empty_body> sr{r};
            auto [ec, n] = co_await http::async_write_header(conn.socket, sr, tok);
            if (ec) co_return false;
            for (;;) {
                conn.enter(Phase::Stream, Clock::now(), kNever);
                std::optional<std::string> chunk;
                try {
                    chunk = co_await res.stream();
                } catch (const std::exception&) {
                    // The body's source failed part-way: no last chunk, so the client sees the
                    // answer cut rather than complete.
                    co_return false;
                }
                conn.enter(Phase::Write, kWriteTimeout);
                if (!chunk) break;
                if (chunk->empty()) continue;
                auto piece = http::make_chunk(asio::buffer(*chunk));
                auto write = write_moving(conn, piece);
                auto wec = co_await std::move(write);
                if (wec) co_return false;
                sent += chunk->size();
            }
            auto [lec, ln] = co_await asio::async_write(conn.socket, http::make_chunk_last(), tok);
            co_return !lec && !conn.expired && keep;
        }
        http::response<http::string_body> r{static_cast<http::status>(res.status), 11};
        for (auto& hd : res.headers) r.insert(hd.name, hd.value);
        r.body() = std::move(res.body);
        r.keep_alive(keep);
        r.prepare_payload();
        if (head_request) {
            http::response_serializer<http::string_body> sr{r};
            auto [ec, n] = co_await http::async_write_header(conn.socket, sr, tok);
            co_return !ec && !conn.expired && keep;
        }
        sent += r.body().size();
        http::response_serializer<http::string_body> sr{r};
        auto write = write_answer_moving(conn, sr);
        auto ec = co_await std::move(write);
        co_return !ec && !conn.expired && keep;
    }

    asio::io_context& io_;
    Workers* workers_;  // null: connections on strands of io_
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer drained_;
    asio::steady_timer watchdog_;
    asio::steady_timer peers_timer_;
    Router router_;
    SharedState state_;
    ServeOptions opts_;
    std::shared_ptr<ratelimit::RateLimiter> limiter_;
    std::shared_ptr<AddressSlots> slots_;
    LogThrottle refusals_, accept_failures_;
    // Only on strand_.
    std::set<std::shared_ptr<Connection>> conns_;
    std::map<std::string, std::set<std::shared_ptr<Connection>>> by_address_;  // conns_ by source address
    size_t cap_ = 0;          // open connections beyond which the idle ones make room
    size_t evict_batch_ = 1;  // idle connections closed at a time at the cap
    size_t evictions_ = 0;    // closes asked for and not yet done
    size_t peak_ = 0;         // most connections open since memory was last given back
    bool watch_parked_ = false;  // the watch waits for a connection, not for its tick
    bool draining_ = false;
};

std::shared_ptr<HttpServer> make_http_server(asio::io_context& io, Router router, SharedState state,
                                             ServeOptions opts) {
    return std::make_shared<HttpServer>(io, std::move(router), std::move(state), opts);
}

std::expected<uint16_t, std::error_code> bind_http_server(HttpServer& s, uint16_t port) {
    if (auto b = s.bind(port); !b) return std::unexpected(b.error());
    return s.local_port();
}

asio::awaitable<void> serve_http_server(std::shared_ptr<HttpServer> s, std::shared_ptr<OneShot> shutdown) {
    co_await s->serve(std::move(shutdown));
}

}  // namespace marrowfen::api
