#include "fetch/peer_client.hpp"
#include "http/private_file.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mw_daemon/services/known_peers.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/lock_rule.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace marrowfen::fetch {

std::string http_base(const std::string& host, uint16_t port) {
    bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
    return "http://" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> peer_http_base(const std::vector<std::string>& known_peers, const mw_core::PeerId& peer) {
    const std::string needle = "/mf/" + peer.to_string();
    std::optional<std::string> fallback;
    for (const auto& entry : known_peers) {
        if (entry.find(needle) == std::string::npos) continue;
        auto hp = api::parse_peer_multiaddr(entry);
        if (!hp || dial_blocked(hp->first)) continue;
        if (entry.find("/api/") != std::string::npos) return "http://" + hp->first + ":" + std::to_string(hp->second);
        if (!fallback) fallback = "http://" + hp->first + ":" + std::to_string(hp->second);
    }
    return fallback;
}

std::optional<HttpUrl> split_http_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    std::string target(slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || authority.substr(close + 1).size() < 2 || authority[close + 1] != ':')
            return std::nullopt;
        host = authority.substr(1, close - 1);
        port_text = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (host.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
        return std::nullopt;
    return HttpUrl{std::string(host), port, std::move(target)};
}

std::optional<PeerRequest> signed_get(const PeerClient&, std::string_view url, std::string_view path,
                                      const mw_core::Identity& identity) {
    auto parts = split_http_url(url);
    if (!parts) return std::nullopt;
    PeerRequest req;
    req.method = Method::Get;
    req.host = std::move(parts->host);
    req.port = parts->port;
    req.target = std::move(parts->target);
    for (auto& [name, value] : mw_core::identity::peer_call_headers(identity, "GET", path, {}))
        req.headers.push_back({std::move(name), std::move(value)});
    return req;
}

void sign_peer_request(PeerRequest& req, const mw_core::Identity& identity) {
    const std::string_view target = req.target;
    const std::string_view path = target.substr(0, target.find('?'));
    std::span<const uint8_t> body;
    if (req.body) body = {reinterpret_cast<const uint8_t*>(req.body->data()), req.body->size()};
    for (auto& [name, value] : mw_core::identity::peer_call_headers(identity, api::method_name(req.method), path, body))
        req.headers.push_back({std::move(name), std::move(value)});
}

std::optional<PeerClient> peer_client() { return PeerClient(kPeerRequestTimeout); }

namespace {

constexpr std::string_view kTimedOut = "operation timed out";

http::verb to_verb(Method m) { return m == Method::Post ? http::verb::post : http::verb::get; }

// When the peer last moved the request along; an idle-bound call ends once this is too old.
struct Progress {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void touch() { last = std::chrono::steady_clock::now(); }
};

Task<void> idle_watch(std::shared_ptr<Progress> progress, std::chrono::milliseconds idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto due = progress->last + idle;
        if (std::chrono::steady_clock::now() >= due) co_return;
        timer.expires_at(due);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Room kept in a connection's read buffer: Beast reads at most 64 KiB at a time.
constexpr std::size_t kReadRoom = 64 * 1024;
// A streamed body: socket reads of up to this much, into the connection's own buffer.
constexpr std::size_t kSinkRead = 1024 * 1024;

// A body handed to the request's sink straight from the connection's read buffer as the parser
// finds it: no copy, and no fresh buffer per answer.
struct SinkBody {
    struct value_type {
        const std::function<bool(std::span<const std::uint8_t>)>* sink = nullptr;
        std::optional<std::uint64_t> limit;
        std::uint64_t total = 0;
        bool over = false;     // passed the limit
        bool refused = false;  // the sink said no
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t used = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                std::span<const std::uint8_t> chunk(static_cast<const std::uint8_t*>(b.data()), b.size());
                body_.total += chunk.size();
                if (body_.limit && body_.total > *body_.limit) {
                    body_.over = true;
                    ec = http::error::body_limit;
                    return used;
                }
                if (!chunk.empty() && !(*body_.sink)(chunk)) {
                    body_.refused = true;
                    ec = asio::error::operation_aborted;
                    return used;
                }
                used += chunk.size();
            }
            return used;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// One connection to a peer, with the bytes read past the last answer.
struct Conn {
    explicit Conn(asio::any_io_executor ex) : stream(std::move(ex)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf;
};

std::unexpected<PeerError> broken(const beast::error_code& ec) {
    return mw_core::fail(PeerFailure::Transport, ec.message());
}

std::unexpected<PeerError> timed_out() { return mw_core::fail(PeerFailure::TimedOut, std::string(kTimedOut)); }

std::unexpected<PeerError> over_limit() { return mw_core::fail(PeerFailure::OverLimit, std::string(kAnswerOverLimit)); }

// The cloud metadata address, also as it arrives mapped into IPv6.
bool metadata_address(const asio::ip::address& a) {
    constexpr asio::ip::address_v4::bytes_type kMetadata{169, 254, 169, 254};
    if (a.is_v4()) return a.to_v4().to_bytes() == kMetadata;
    const auto v6 = a.to_v6();
    return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes() == kMetadata;
}

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// What resolving the host gave, less the metadata address: a connection goes to these endpoints
// only, never to a second resolution of the text, so what is dialled is what was checked.
std::expected<Endpoints, std::string> checked_endpoints(const asio::ip::tcp::resolver::results_type& results) {
    Endpoints out;
    for (const auto& r : results)
        if (!metadata_address(r.endpoint().address())) out.push_back(r.endpoint());
    if (out.empty()) return std::unexpected(std::string(kDialRefused));
    return out;
}

Task<std::expected<Endpoints, std::string>> resolve_checked(asio::ip::tcp::resolver& resolver, const PeerRequest& req) {
    // Refused before any look-up when the text alone names it.
    if (dial_blocked(req.host)) co_return std::unexpected(std::string(kDialRefused));
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [rec, results] = co_await resolver.async_resolve(req.host, std::to_string(req.port), tok);
    if (rec) co_return std::unexpected(rec.message());
    co_return checked_endpoints(results);
}

Task<std::optional<PeerError>> connect(Conn& c, const PeerRequest& req, Progress& progress) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::resolver resolver(c.stream.get_executor());
    auto endpoints = co_await resolve_checked(resolver, req);
    if (!endpoints) co_return PeerError{PeerFailure::Transport, std::move(endpoints.error())};
    progress.touch();
    auto [cec, ep] = co_await c.stream.async_connect(*endpoints, tok);
    if (cec) co_return PeerError{PeerFailure::Transport, cec.message()};
    beast::error_code ignore;
    c.stream.socket().set_option(asio::ip::tcp::no_delay(true), ignore);
    progress.touch();
    co_return std::nullopt;
}

// How an exchange left its connection.
enum class After {
    Reusable,  // the whole answer was read and the peer keeps the connection open
    Spent,     // to be closed
    Stale,     // a kept connection the peer had closed before any answer came: nothing was read
};

// Writes the request on the connection: its body from the file, from memory, or none.
Task<std::expected<void, PeerError>> send_request(Conn& c, const PeerRequest& req, Progress* progress, After& after) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto& stream = c.stream;
    auto fill = [&](auto& msg) {
        msg.set(http::field::host, req.host);
        msg.set(http::field::accept, "*/*");
        for (const auto& h : req.headers) msg.insert(h.name, h.value);
    };
    // Piece by piece, so that a large body counts as progress while it goes out.
    auto write_piecewise = [&](auto& msg) -> Task<beast::error_code> {
        http::request_serializer<typename std::remove_reference_t<decltype(msg)>::body_type> sr{msg};
        while (!sr.is_done()) {
            auto [e, n] = co_await http::async_write_some(stream, sr, tok);
            if (e) co_return e;
            progress->touch();
        }
        co_return beast::error_code{};
    };
    beast::error_code wec;
    if (req.body_file) {
        http::request<http::file_body> msg{to_verb(req.method), req.target, 11};
        fill(msg);
        msg.body().open(req.body_file->c_str(), beast::file_mode::scan, wec);
        if (wec) co_return mw_core::fail(PeerFailure::File, wec.message());
        msg.prepare_payload();
        wec = co_await write_piecewise(msg);
    } else if (req.body) {
        http::request<http::string_body> msg{to_verb(req.method), req.target, 11};
        fill(msg);
        msg.body() = *req.body;
        msg.prepare_payload();
        wec = co_await write_piecewise(msg);
    } else {
        http::request<http::empty_body> msg{to_verb(req.method), req.target, 11};
        fill(msg);
        if (req.method == Method::Post) msg.content_length(0);
        auto [e, n] = co_await http::async_write(stream, msg, tok);
        wec = e;
    }
    if (wec) {
        after = After::Stale;
        co_return broken(wec);
    }
    progress->touch();
    co_return std::expected<void, PeerError>{};
}

// Reads the body after `head` into the request's sink; gives whether the connection may be kept.
Task<std::expected<bool, PeerError>> read_to_sink(Conn& c, const PeerRequest& req, Progress* progress,
                                                  http::response_parser<http::empty_body>& head,
                                                  std::optional<std::uint64_t> limit) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto& stream = c.stream;
    auto& buf = c.buf;
    http::response_parser<SinkBody> bp{std::move(head)};
    bp.body_limit(boost::none);
    bp.eager(true);
    bp.get().body().sink = &req.answer_sink;
    bp.get().body().limit = limit;
    // The socket is read in large blocks and parsed here: Beast's own reads take at most
    // 64 KiB, and each read costs a thread's wake-up.
    bool need_read = buf.size() == 0;
    while (!bp.is_done()) {
        if (need_read) {
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(kSinkRead), tok);
            buf.commit(n);
            if (ec == asio::error::eof || ec == http::error::end_of_stream) {
                beast::error_code eof;
                bp.put_eof(eof);  // ends a body framed by the connection's end, else fails
                if (bp.get().body().over) co_return over_limit();
                if (bp.get().body().refused) co_return mw_core::fail(PeerFailure::Refused, std::string(kAnswerRefused));
                if (eof) co_return broken(eof);
                continue;
            }
            if (ec) co_return broken(ec);
            progress->touch();
        }
        beast::error_code pec;
        const std::size_t used = bp.put(buf.data(), pec);
        buf.consume(used);
        if (bp.get().body().over) co_return over_limit();
        if (bp.get().body().refused) co_return mw_core::fail(PeerFailure::Refused, std::string(kAnswerRefused));
        if (pec == http::error::need_more) pec = {};
        if (pec) co_return broken(pec);
        need_read = buf.size() == 0 || used == 0;
    }
    co_return bp.keep_alive();
}

// Sends the request on an open connection and reads the answer.
Task<std::expected<PeerAnswer, PeerError>> exchange(Conn& c, const PeerRequest& req, Progress* progress, After& after) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto& stream = c.stream;
    auto& buf = c.buf;
    after = After::Spent;
    auto sending = send_request(c, req, progress, after);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));

    http::response_parser<http::empty_body> head;
    head.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, head, tok);
    if (hec) {
        if (!head.got_some() && (hec == http::error::end_of_stream || hec == asio::error::eof ||
                                 hec == asio::error::connection_reset || hec == asio::error::broken_pipe))
            after = After::Stale;
        co_return broken(hec);
    }
    progress->touch();
    // Socket reads come in pieces as large as the buffer's room, which starts at 512 bytes.
    buf.reserve(kReadRoom);
    PeerAnswer answer;
    answer.status = head.get().result_int();
    answer.reason = std::string(head.get().reason());
    const bool ok = answer.status >= 200 && answer.status <= 299;
    const bool to_file = req.answer_file && ok;
    const bool to_sink = !to_file && req.answer_sink && ok;
    if (!ok && req.discard_error_body) co_return answer;
    // The limits set below bind only what is read after the head, so a declared length is
    // checked here.
    const std::optional<std::uint64_t> limit =
        to_file || to_sink ? req.answer_file_limit : std::optional<std::uint64_t>(req.answer_limit);
    if (limit && head.content_length() && *head.content_length() > *limit)
        co_return mw_core::fail(PeerFailure::TooLarge, std::string(kAnswerTooLarge) + std::to_string(*head.content_length()));
    // Reads the rest of the body one socket read at a time, each counting as progress.
    auto read_body = [&](auto& parser) -> Task<beast::error_code> {
        while (!parser.is_done()) {
            auto [ec, n] = co_await http::async_read_some(stream, buf, parser, tok);
            if (ec) co_return ec;
            progress->touch();
        }
        co_return beast::error_code{};
    };
    bool keep_alive = false;
    if (to_sink) {
        auto reading = read_to_sink(c, req, progress, head, limit);
        auto read = co_await std::move(reading);
        if (!read) co_return std::unexpected(std::move(read.error()));
        keep_alive = *read;
    } else if (to_file) {
        http::response_parser<http::file_body> fp{std::move(head)};
        if (req.answer_file_limit)
            fp.body_limit(*req.answer_file_limit);
        else
            fp.body_limit(boost::none);
        beast::error_code oec = api::open_new_private(fp.get().body(), req.answer_file->c_str());
        if (oec) co_return mw_core::fail(PeerFailure::File, oec.message());
        auto ec = co_await read_body(fp);
        fp.get().body().close();
        if (ec == http::error::body_limit) co_return over_limit();
        if (ec) co_return broken(ec);
        keep_alive = fp.keep_alive();
    } else {
        http::response_parser<http::string_body> sp{std::move(head)};
        sp.body_limit(req.answer_limit);
        auto ec = co_await read_body(sp);
        if (ec) co_return broken(ec);
        keep_alive = sp.keep_alive();
        answer.body = std::move(sp.get().body());
    }
    if (keep_alive) after = After::Reusable;
    co_return answer;
}

void close(Conn& c) {
    beast::error_code ignore;
    c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
    c.stream.socket().close(ignore);
}

}  // namespace

// The connections of one pooled client, per host and port: a channel holding one token per
// connection that may be open, either a kept connection or none (connect anew). Taking a token
// is the wait for room; every taken token goes back, so the count of open connections never
// passes the bound.
class PeerPool {
public:
    using Token = std::shared_ptr<Conn>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Token)>;

    explicit PeerPool(std::size_t per_host) : per_host_(std::max<std::size_t>(per_host, 1)) {}

    std::shared_ptr<Channel> host(const asio::any_io_executor& ex, const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& ch = hosts_[key];
        if (!ch) {
            ch = std::make_shared<Channel>(ex, per_host_);
            for (std::size_t i = 0; i < per_host_; ++i) ch->try_send(boost::system::error_code{}, Token{});
        }
        return ch;
    }

private:
    std::size_t per_host_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Channel>> hosts_;
};

namespace {

// A token taken from a pool's channel; it goes back when the lease ends, with the connection when
// the connection may serve the next request, else empty.
struct Lease {
    std::shared_ptr<PeerPool::Channel> channel;
    PeerPool::Token conn;
    bool keep = false;
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (!channel) return;
        if (conn && !keep) close(*conn);
        channel->try_send(boost::system::error_code{}, keep ? std::move(conn) : PeerPool::Token{});
    }
};

Task<std::expected<PeerAnswer, PeerError>> do_call(PeerRequest req, std::shared_ptr<Progress> progress,
                                                   std::shared_ptr<PeerPool> pool) {
    auto ex = co_await asio::this_coro::executor;
    if (!pool) {
        Conn c(ex);
        if (auto e = co_await connect(c, req, *progress)) co_return std::unexpected(std::move(*e));
        After after;
        auto r = co_await exchange(c, req, progress.get(), after);
        close(c);
        co_return r;
    }
    Lease lease;
    lease.channel = pool->host(ex, req.host + ":" + std::to_string(req.port));
    auto [ec, token] = co_await lease.channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        lease.channel.reset();  // no token was taken
        co_return broken(ec);
    }
    lease.conn = std::move(token);
    for (;;) {
        const bool fresh = !lease.conn;
        if (fresh) {
            lease.conn = std::make_shared<Conn>(ex);
            if (auto e = co_await connect(*lease.conn, req, *progress)) co_return std::unexpected(std::move(*e));
        }
        After after;
        auto r = co_await exchange(*lease.conn, req, progress.get(), after);
        // A kept connection that the peer closed while it was idle: the request goes out again on a
        // new one. Only a GET, which may be repeated.
        if (after == After::Stale && !fresh && req.method == Method::Get) {
            close(*lease.conn);
            lease.conn.reset();
            continue;
        }
        lease.keep = after == After::Reusable;
        co_return r;
    }
}

}  // namespace

struct PeerStream::Impl {
    explicit Impl(asio::any_io_executor ex) : stream(std::move(ex)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::chrono::milliseconds> idle;  // when set, bounds each wait instead
    std::size_t piece = 16 * 1024;
    unsigned status = 0;
    std::string reason;

    // When the wait that begins now must end.
    std::chrono::steady_clock::time_point expiry() const {
        return idle ? std::chrono::steady_clock::now() + *idle : deadline;
    }
};

namespace {

// The stream's own expiry closes the socket; its error reads as the client's time-out text.
std::string stream_failure(const beast::error_code& ec) {
    return ec == beast::error::timeout ? std::string(kTimedOut) : ec.message();
}

}  // namespace

unsigned PeerStream::status() const { return impl_->status; }
std::string PeerStream::reason() const { return impl_->reason; }

Task<std::expected<std::optional<std::string>, std::string>> PeerStream::next() {
    auto impl = impl_;
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto& p = *impl->parser;
    std::string piece;
    piece.resize_and_overwrite(impl->piece, [](char*, std::size_t n) { return n; });  // no zero fill: read over
    std::size_t got = 0;
    while (!p.is_done()) {
        p.get().body().data = piece.data() + got;
        p.get().body().size = piece.size() - got;
        impl->stream.expires_at(impl->expiry());
        auto [ec, n] = co_await http::async_read_some(impl->stream, impl->buf, p, tok);
        if (ec && ec != http::error::need_buffer) co_return std::unexpected(stream_failure(ec));
        got = piece.size() - p.get().body().size;
        // A piece takes what has already arrived, never waiting for more: fewer, larger pieces
        // for whoever passes them on.
        boost::system::error_code aec;
        const bool waiting = impl->stream.socket().available(aec) > 0;
        if (got && (got == piece.size() || p.is_done() || !waiting)) break;
    }
    if (!got) co_return std::optional<std::string>();
    piece.resize(got);
    co_return std::optional<std::string>(std::move(piece));
}

namespace {

Task<std::expected<PeerStream, std::string>> open_stream(PeerRequest req, std::shared_ptr<PeerStream::Impl> impl) {
    auto ex = co_await asio::this_coro::executor;
    auto tok = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, impl->expiry());
    auto resolving = resolve_checked(resolver, req);
    auto resolved = co_await (std::move(resolving) || timer.async_wait(tok));
    if (resolved.index() == 1) co_return std::unexpected(std::string(kTimedOut));
    auto endpoints = std::get<0>(std::move(resolved));
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    impl->stream.expires_at(impl->expiry());
    auto [cec, ep] = co_await impl->stream.async_connect(*endpoints, tok);
    if (cec) co_return std::unexpected(stream_failure(cec));

    http::request<http::string_body> msg{to_verb(req.method), req.target, 11};
    msg.set(http::field::host, req.host);
    msg.set(http::field::accept, "*/*");
    for (const auto& h : req.headers) msg.insert(h.name, h.value);
    msg.body() = req.body.value_or(std::string());
    msg.prepare_payload();
    impl->stream.expires_at(impl->expiry());
    auto [wec, wn] = co_await http::async_write(impl->stream, msg, tok);
    if (wec) co_return std::unexpected(stream_failure(wec));

    impl->parser.emplace();
    impl->parser->body_limit(boost::none);
    impl->stream.expires_at(impl->expiry());
    auto [hec, hn] = co_await http::async_read_header(impl->stream, impl->buf, *impl->parser, tok);
    if (hec) co_return std::unexpected(stream_failure(hec));
    impl->status = impl->parser->get().result_int();
    impl->reason = std::string(impl->parser->get().reason());
    // Socket reads come in pieces as large as the buffer's room, which starts at 512 bytes.
    impl->buf.reserve(impl->piece);
    co_return PeerStream(std::move(impl));
}

}  // namespace

Task<std::expected<PeerStream, std::string>> open_peer_stream(PeerRequest req, std::chrono::steady_clock::time_point deadline) {
    mw_core::lock_rule::slow_work("a request to another node");
    auto impl = std::make_shared<PeerStream::Impl>(co_await asio::this_coro::executor);
    impl->deadline = deadline;
    co_return co_await open_stream(std::move(req), std::move(impl));
}

Task<std::expected<PeerStream, std::string>> open_idle_peer_stream(PeerRequest req, std::chrono::milliseconds idle,
                                                                   std::size_t piece) {
    mw_core::lock_rule::slow_work("a request to another node");
    auto impl = std::make_shared<PeerStream::Impl>(co_await asio::this_coro::executor);
    impl->idle = idle;
    impl->piece = piece;
    co_return co_await open_stream(std::move(req), std::move(impl));
}

namespace {

// The call against its time limit. Runs on a strand: the loser of the race is cancelled from the
// winner's completion, and a cancellation slot must not be signalled on one thread while its
// operation completes on another (on the daemon's thread pool that crashed a node now and then
// when a call timed out).
Task<std::expected<PeerAnswer, PeerError>> call_within(PeerRequest req, std::chrono::milliseconds timeout,
                                                      std::shared_ptr<PeerPool> pool) {
    auto progress = std::make_shared<Progress>();
    if (req.idle_bound) {
        auto call = do_call(std::move(req), progress, pool);
        auto idle = idle_watch(progress, timeout);
        auto r = co_await (std::move(call) || std::move(idle));
        if (r.index() == 1) co_return timed_out();
        co_return std::get<0>(std::move(r));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto call = do_call(std::move(req), progress, pool);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(call) || std::move(expiry));
    if (r.index() == 1) co_return timed_out();
    co_return std::get<0>(std::move(r));
}

}  // namespace

Task<std::expected<PeerAnswer, PeerError>> PeerClient::call(PeerRequest req) const {
    mw_core::lock_rule::slow_work("a request to another node");
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = call_within(std::move(req), timeout_, pool_);
    co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

Task<std::expected<PeerAnswer, std::string>> PeerClient::send(PeerRequest req) const {
    auto sent = call(std::move(req));
    auto r = co_await std::move(sent);
    if (!r) co_return std::unexpected(std::move(r.error().message));
    co_return std::move(*r);
}


PeerClient PeerClient::pooled(std::size_t per_host) const {
    PeerClient c(timeout_);
    c.pool_ = std::make_shared<PeerPool>(per_host);
    return c;
}

Task<std::expected<PeerAnswer, std::string>> PeerClient::get(std::string host, uint16_t port, std::string target) const {
    PeerRequest req;
    req.host = std::move(host);
    req.port = port;
    req.target = std::move(target);
    co_return co_await send(std::move(req));
}

}  // namespace marrowfen::fetch
