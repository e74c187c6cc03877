// LND's gRPC API spoken directly: protobuf-lite messages in gRPC's length-prefixed framing, as
// HTTP/2 streams (nghttp2's session, fed from memory) over an OpenSSL connection whose only check
// of the server is that it presents the pinned certificate and proves it holds its key.
//
// There is no event loop underneath: each call drives the shared session from its own thread,
// holding the connection's lock only for one short read-or-write slice at a time, so calls from
// several threads run as separate streams of the one connection.
#include "mw_pay/lnd_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/core.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lnd_calls.pb.h"
#include "mw_core/process.hpp"
#include "mw_core/lock_rule.hpp"

namespace mw_compute::lightning {

std::string_view invoice_state_name(InvoiceState state) {
    switch (state) {
        case InvoiceState::Open: return "Open";
        case InvoiceState::Accepted: return "Accepted";
        case InvoiceState::Settled: return "Settled";
        case InvoiceState::Canceled: return "Canceled";
        case InvoiceState::Unknown: break;
    }
    return "Unknown";
}

// Codes 1 to 5 index the table, so 2 gives NO_ROUTE; the range check keeps 0 and codes a newer
// node may send from reading outside the array.
std::string payment_failure_text(int32_t failure_reason) {
    static constexpr std::string_view reasons[] = {"UNKNOWN", "TIMEOUT", "NO_ROUTE", "ERROR",
                                                   "INCORRECT_PAYMENT_DETAILS", "INSUFFICIENT_BALANCE"};
    const auto name = failure_reason >= 1 && failure_reason <= 5 ? reasons[failure_reason] : reasons[0];
    return fmt::format("lightning payment failed: {}", name);
}

namespace {

using Clock = std::chrono::steady_clock;
// One deadline, counted from before the name lookup and shared by all addresses tried and the TLS
// handshake.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Applied twice in a unary call, to the response head and then to the rest, so the two waits
// together can last 60 seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kFirstUpdateTimeout = std::chrono::seconds(120);
constexpr const char* kPinMismatch = "lnd server certificate does not match pinned tls.cert";

// LndReach decides what reconcile_restored does: Unreached stops its walk over the escrows, while
// Answered leaves just that one escrow unreconciled. Pick between the two helpers with that in
// mind.
LndError unreached(std::string message) { return LndError{LndReach::Unreached, std::move(message)}; }
LndError answered(std::string message) { return LndError{LndReach::Answered, std::move(message)}; }

// Reports the oldest queued error and empties the rest of the thread's queue, because
// SSL_get_error looks at that queue and a leftover entry would distort the next call's result.
std::string ssl_error_text(const char* what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// ---- pinned TLS ------------------------------------------------------------------------------

struct Pin {
    std::vector<uint8_t> der;
};

// Replaces OpenSSL's chain check: the leaf must be the pinned certificate, byte for byte. The
// handshake signature is still checked against the leaf's key by OpenSSL itself.
int verify_pinned(X509_STORE_CTX* ctx, void* arg) {
    // Points into the TlsConfig that build_tls filled, which must therefore outlive the handshake.
    const auto* pin = static_cast<const Pin*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf != nullptr) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(leaf, &der);
        const bool same = len > 0 && static_cast<size_t>(len) == pin->der.size() &&
                          std::memcmp(der, pin->der.data(), pin->der.size()) == 0;
        OPENSSL_free(der);
        if (same) {
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        }
    }
    // connect_pinned looks for this exact code to tell a wrong certificate from other handshake
    // failures.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// ctx holds a raw pointer to pin, so the object must stay at one address; the shared_ptr sees to
// that. A copy would also free ctx twice.
struct TlsConfig {
    Pin pin;
    SSL_CTX* ctx = nullptr;
    ~TlsConfig() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

std::expected<std::shared_ptr<TlsConfig>, std::string> build_tls(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::unexpected(ssl_error_text("tls setup failed"));
    // Sections of other kinds before the first certificate are skipped by the reader.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!cert) return std::unexpected("lnd tls_cert is not a valid PEM certificate");
    auto tls = std::make_shared<TlsConfig>();
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) return std::unexpected(ssl_error_text("lnd tls_cert cannot be encoded"));
    tls->pin.der.assign(der, der + len);
    OPENSSL_free(der);

    tls->ctx = SSL_CTX_new(TLS_client_method());
    if (!tls->ctx) return std::unexpected(ssl_error_text("tls setup failed"));
    SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls->ctx, TLS1_3_VERSION);
    // Without SSL_VERIFY_PEER a client carries on with the handshake even when verification fails,
    // and verify_pinned's answer would not count.
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(tls->ctx, verify_pinned, &tls->pin);
    // ALPN's wire format is a length byte before each name: 2, then h2.
    static const unsigned char alpn[] = {2, 'h', '2'};
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(tls->ctx, alpn, sizeof alpn) != 0)
        return std::unexpected(ssl_error_text("tls setup failed"));
    return tls;
}

// ---- endpoint --------------------------------------------------------------------------------

struct Endpoint {
    std::string host;
    uint16_t port = 10009;
    std::string authority;
};

bool is_ip(const std::string& host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// label counts the characters since the last dot, with DNS's limits of 63 per label and 253 in
// all. So a..b and .a are refused for an empty label, while one trailing dot, as in "node.", is
// accepted.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok || ++label > 63) return false;
    }
    return true;
}

std::expected<Endpoint, LndError> parse_endpoint(const std::string& configured) {
    std::string url = configured;
    if (url.starts_with("https://")) url = "http://" + url.substr(8);
    auto uri = boost::urls::parse_uri(url);
    if (!uri) return std::unexpected(unreached("bad lnd grpc url: " + uri.error().message()));
    Endpoint ep;
    ep.host = std::string(uri->host_address());
    // The IPv6 text is taken without brackets, the form that inet_pton and getaddrinfo expect;
    // authority puts them back.
    if (uri->host_type() == boost::urls::host_type::ipv6) ep.host = std::string(uri->host_ipv6_address().to_string());
    if (!uri->has_authority() || ep.host.empty()) return std::unexpected(unreached("lnd grpc url has no host"));
    if (uri->has_port()) {
        // port_number() gives 0 for a port that does not fit 16 bits, so 70000 is caught by
        // comparing with the text. An empty port, as in "host:", is refused too.
        if (uri->port().empty() || (uri->port_number() == 0 && uri->port() != "0"))
            return std::unexpected(unreached("bad lnd grpc url: invalid port"));
        ep.port = uri->port_number();
    }
    // A colon in the host means IPv6: ::1 with the default port becomes [::1]:10009.
    ep.authority = ep.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", ep.host, ep.port)
                                                          : fmt::format("{}:{}", ep.host, ep.port);
    return ep;
}

// ---- one HTTP/2 connection -------------------------------------------------------------------

struct Stream {
    std::string request;  // the gRPC-framed request body
    size_t sent = 0;
    bool headers = false;  // the response head arrived
    // Head and trailers both land here, so grpc-status is found whichever of them brought it; a
    // repeated name keeps its last value.
    std::map<std::string, std::string> fields;
    std::string body;
    bool closed = false;
    // HTTP/2 error code given at the close; 0 is a normal end.
    uint32_t reset_code = 0;
};

// One TLS socket with one HTTP/2 session. Once calls share it, mutex_ must be held for every use
// of session_ and ssl_, and the private methods expect the caller to hold it. Whichever thread is
// pumping takes in data for all streams, so a call may find its answer already delivered by
// another. A connection that has died stays dead; GrpcTransport opens a new one.
class Connection {
public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and close is
    // needed here.
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs after the TLS handshake and before the connection is shared, hence without the lock. It
    // only queues the SETTINGS frame, which goes out with the first pump.
    std::expected<void, std::string> start() {
        nghttp2_session_callbacks* cb = nullptr;
        if (nghttp2_session_callbacks_new(&cb) != 0) return std::unexpected("http2 setup failed");
        nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
        const int rv = nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        if (rv != 0) return std::unexpected("http2 setup failed");
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        return {};
    }

    // Reads the flag without the lock or any I/O, so a connection dropped while idle still counts
    // as alive; check finds that out.
    bool alive() const { return !dead_.load(); }

    // Takes in what arrived while no call was waiting (a GOAWAY, the end of the connection), so
    // that a connection the node dropped while idle is not handed to a new call.
    bool check() {
        std::lock_guard lock(mutex_);
        if (!dead_) pump(0);
        return !dead_;
    }

    // Opens a stream for `path`; the stream lives until `finish`.
    std::expected<int32_t, LndError> open(Stream& s, const std::string& path, const std::string& authority,
                                          const std::string& macaroon) {
        std::lock_guard lock(mutex_);
        if (dead_) return std::unexpected(unreached("lnd connection lost: " + dead_reason_));
        // NGHTTP2_NV_FLAG_NONE has nghttp2 copy names and values, so the caller's strings need not
        // outlive this call.
        auto nv = [](const char* n, const std::string& v) {
            return nghttp2_nv{(uint8_t*)n, (uint8_t*)v.data(), std::strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
        };
        static const std::string post = "POST", scheme = "http", ctype = "application/grpc", te = "trailers";
        // Pseudo-headers must come before the ordinary fields, and names must be lower case in
        // HTTP/2. gRPC requires te: trailers, since its status arrives in the trailers.
        nghttp2_nv hdrs[] = {nv(":method", post),        nv(":scheme", scheme), nv(":path", path),
                             nv(":authority", authority), nv("content-type", ctype), nv("te", te),
                             nv("macaroon", macaroon)};
        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = read_body;
        // Only queues the request; the first pump after it sends it. s is registered as the
        // stream's user data and as the body source, so it must stay in place until finish.
        const int32_t id = nghttp2_submit_request(session_, nullptr, hdrs, std::size(hdrs), &provider, &s);
        if (id < 0) return std::unexpected(unreached(fmt::format("lnd request failed: {}", nghttp2_strerror(id))));
        streams_[id] = &s;
        return id;
    }

    // Drives the session until `done(s)` holds or `deadline` passes; false on the deadline.
    template <class Done>
    std::expected<bool, LndError> wait(Stream& s, Clock::time_point deadline, Done done) {
        for (;;) {
            std::unique_lock lock(mutex_);
            // Tested before dead_, so an answer that came in whole still counts when the
            // connection ended right after it.
            if (done(s)) return true;
            if (dead_) return std::unexpected(unreached("lnd connection lost: " + dead_reason_));
            const auto now = Clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // At most 20 ms of waiting per slice keeps the lock short: with 30000 ms left it waits
            // 20, with 5 left it waits 5.
            pump(static_cast<int>(std::min<long long>(left, 20)));
            if (done(s)) return true;
            lock.unlock();
            std::this_thread::yield();
        }
    }

    // Drops the stream; one still open is reset.
    void finish(int32_t id, Stream& s) {
        std::lock_guard lock(mutex_);
        streams_.erase(id);
        if (!s.closed && !dead_) {
            // flush may run on_close on s while sending the reset, so s must still be alive here.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            flush();
        }
        // Later frames for this id then find no Stream, instead of a pointer to one that has gone
        // out of scope.
        if (session_) nghttp2_session_set_stream_user_data(session_, id, nullptr);
    }

private:
    void kill(std::string reason) {
        if (dead_) return;
        dead_reason_ = std::move(reason);
        dead_ = true;
    }

    // Writes what the session has to send; waits (bounded) while the socket is full.
    void flush() {
        for (;;) {
            const uint8_t* data = nullptr;
            // The returned bytes stay valid only until the next nghttp2_session_mem_send, so the
            // inner loop writes them all before asking for more.
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return kill(nghttp2_strerror(static_cast<int>(n)));
            if (n == 0) return;
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
                // After a WANT result OpenSSL expects the same write again; off is unchanged then,
                // so the retry passes the same pointer and length.
                const int w = SSL_write(ssl_, data + off, static_cast<int>(n - off));
                if (w > 0) {
                    off += static_cast<size_t>(w);
                    continue;
                }
                const int err = SSL_get_error(ssl_, w);
                if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
                    if (::poll(&p, 1, 30000) <= 0) return kill("write to lnd timed out");
                    continue;
                }
                return kill(ssl_error_text("write to lnd failed"));
            }
        }
    }

    // One slice: send what is pending, then read what arrives within `ms`.
    void pump(int ms) {
        flush();
        if (dead_) return;
        // Bytes OpenSSL has already decrypted are invisible to poll, which could then wait
        // although data is ready.
        if (SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, ms);
            if (r < 0 && errno != EINTR) return kill(std::strerror(errno));
            if (r <= 0) return;
        }
        uint8_t buf[16384];
        // Reads until OpenSSL has nothing more to give; nghttp2 keeps a half-received frame until
        // the next call.
        for (;;) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                const ssize_t used = nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n));
                if (used < 0) return kill(nghttp2_strerror(static_cast<int>(used)));
                continue;
            }
            const int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                return kill("lnd closed the connection");
            return kill(ssl_error_text("read from lnd failed"));
        }
        // Sends what reading has queued, such as SETTINGS and PING acknowledgements.
        flush();
        // When the session wants neither direction it is over, for example after a GOAWAY with no
        // stream left.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
            kill("lnd ended the http2 session");
    }

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* src, void*) {
        auto* s = static_cast<Stream*>(src->ptr);
        // nghttp2 calls this again until EOF is set, which ends the request side of the stream. If
        // len is 16384, a request of 20000 bytes goes out as 16384 and then 3616 with EOF.
        const size_t n = std::min(len, s->request.size() - s->sent);
        std::memcpy(buf, s->request.data() + s->sent, n);
        s->sent += n;
        if (s->sent == s->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void*) {
        // Null for a stream that finish has let go; the field is then dropped. The other callbacks
        // do the same.
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (s) s->fields[std::string((const char*)name, namelen)] = std::string((const char*)value, valuelen);
        return 0;
    }
    static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        // nghttp2 reports a HEADERS frame after on_header has seen its fields, so :status is
        // already stored when headers turns true.
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (s && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) s->headers = true;
        return 0;
    }
    static int on_data(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
        // DATA chunks need not line up with gRPC messages, so they are only joined here and
        // first_message finds the boundaries.
        if (s) s->body.append((const char*)data, len);
        return 0;
    }
    static int on_close(nghttp2_session* session, int32_t id, uint32_t code, void*) {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
        if (s) {
            s->closed = true;
            s->reset_code = code;
        }
        return 0;
    }

    int fd_;
    SSL* ssl_;
    nghttp2_session* session_ = nullptr;
    std::mutex mutex_;
    std::map<int32_t, Stream*> streams_;
    std::atomic<bool> dead_{false};
    std::string dead_reason_;
};


// Waits for the socket to be ready for `events`, until `deadline`.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        // An error or hang-up on the socket also counts as ready, so the caller must ask the
        // socket how things went.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Tries the addresses in resolver order until one accepts, then does the TLS handshake on that
// one. Every failure is Unreached, and last carries the error of the address tried last.
std::expected<std::shared_ptr<Connection>, LndError> connect_pinned(const Endpoint& ep, const TlsConfig& tls) {
    const auto deadline = Clock::now() + kConnectTimeout;
    const bool ip = is_ip(ep.host);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ip ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(ep.port);
    const int rc = ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (found) ::freeaddrinfo(found);
        if (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) return std::unexpected(unreached("could not resolve to any address"));
        return std::unexpected(unreached(gai_strerror(rc)));
    }
    int fd = -1;
    std::string last = "could not resolve to any address";
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable on
        // success and on failure alike, and SO_ERROR tells which it was.
        if (errno == EINPROGRESS && wait_fd(s, POLLOUT, deadline)) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) {
                fd = s;
                break;
            }
            last = std::strerror(err);
        } else {
            last = errno == EINPROGRESS ? "lnd connect timed out" : std::strerror(errno);
        }
        ::close(s);
    }
    ::freeaddrinfo(found);
    if (fd < 0) return std::unexpected(unreached(last));
    if (!ip && !is_dns_name(ep.host)) {
        ::close(fd);
        return std::unexpected(unreached("bad lnd host"));
    }
    SSL* ssl = SSL_new(tls.ctx);
    if (!ssl) {
        ::close(fd);
        return std::unexpected(unreached(ssl_error_text("tls setup failed")));
    }
    auto conn = std::make_shared<Connection>(fd, ssl);  // owns both from here
    SSL_set_fd(ssl, fd);
    // SNI may carry only host names, not IP literals.
    if (!ip) SSL_set_tlsext_host_name(ssl, ep.host.c_str());
    ERR_clear_error();
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return std::unexpected(unreached("lnd connect timed out"));
            continue;
        }
        if (SSL_get_verify_result(ssl) == X509_V_ERR_CERT_REJECTED) {
            ERR_clear_error();
            return std::unexpected(unreached(kPinMismatch));
        }
        const unsigned long queued = ERR_peek_error();
        // A peer that hangs up shows in three ways: a TLS close, an end of file with an empty
        // queue, or an error that OpenSSL queues for it.
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && queued == 0) ||
            (err == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            ERR_clear_error();
            return std::unexpected(unreached("tls handshake eof"));
        }
        return std::unexpected(unreached(ssl_error_text("tls handshake failed")));
    }
    if (auto started = conn->start(); !started) return std::unexpected(unreached(started.error()));
    return conn;
}

// ---- gRPC ------------------------------------------------------------------------------------

std::string_view status_name(int code) {
    static constexpr std::string_view names[] = {
        "OK",       "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
        "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
        "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
    return code >= 0 && code < static_cast<int>(std::size(names)) ? names[code] : "UNKNOWN";
}

// gRPC percent-encodes grpc-message. %41 becomes 4 * 16 + 1 = 65, the letter A; a % without two
// hex digits behind it, as in 100%, is kept as it is.
std::string percent_decode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(in[i]);
    }
    return out;
}

// The error of a non-zero grpc-status, with LND's code and message.
LndError status_error(const Stream& s) {
    const auto& code_text = s.fields.at("grpc-status");
    // 2 is gRPC's UNKNOWN and stays when stoi throws on text that is no number or too large.
    int code = 2;
    try {
        code = std::stoi(code_text);
    } catch (...) {
    }
    auto msg = s.fields.contains("grpc-message") ? percent_decode(s.fields.at("grpc-message")) : std::string();
    return answered(fmt::format("lnd status {} ({}): {}", status_name(code), code, msg));
}

bool has_error_status(const Stream& s) {
    auto it = s.fields.find("grpc-status");
    return it != s.fields.end() && it->second != "0";
}

// The first length-prefixed message of the body, once it is whole.
std::optional<std::string_view> first_message(const std::string& body) {
    if (body.size() < 5) return std::nullopt;
    // Byte 0 is the compression flag, bytes 1 to 4 the length, high byte first: 0 0 1 2 is 258, so
    // 263 bytes are needed. The uint8_t casts keep bytes above 127 from turning negative.
    const uint32_t len = (uint32_t(uint8_t(body[1])) << 24) | (uint32_t(uint8_t(body[2])) << 16) |
                         (uint32_t(uint8_t(body[3])) << 8) | uint32_t(uint8_t(body[4]));
    if (body.size() - 5 < len) return std::nullopt;
    // A view into body, valid only until body grows or its Stream ends.
    return std::string_view(body).substr(5, len);
}

// Byte 0 stays zero, which marks the message as uncompressed. For 300 bytes the length bytes are
// 0, 0, 1, 44; an empty message gives five zeros.
std::string framed(const std::string& message) {
    std::string out(5, '\0');
    const auto len = static_cast<uint32_t>(message.size());
    out[1] = static_cast<char>(len >> 24);
    out[2] = static_cast<char>(len >> 16);
    out[3] = static_cast<char>(len >> 8);
    out[4] = static_cast<char>(len);
    return out + message;
}

// Lets through tabs, spaces, printable characters and bytes from 0x80 up. A line break left at the
// end of the macaroon is refused.
bool valid_metadata(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<uint8_t>(ch);
        return c == 0x09 || (c >= 0x20 && c != 0x7f);
    });
}

// Turns each LndTransport call into one stream on a shared connection. unary serves calls that end
// with one message, while the two payment calls use call directly and read only the first update
// of their stream.
class GrpcTransport final : public LndTransport {
public:
    GrpcTransport(std::string url, std::string macaroon, std::shared_ptr<TlsConfig> tls)
        : url_(std::move(url)), macaroon_(std::move(macaroon)), tls_(std::move(tls)) {}

    LndResult<std::string> add_hold_invoice(std::string_view memo, const Hash32& payment_hash, uint64_t value_sats,
                                            uint64_t expiry_secs, uint64_t cltv_expiry) override {
        proto::AddHoldInvoiceRequest req;
        req.set_memo(std::string(memo));
        req.set_hash(std::string(payment_hash.begin(), payment_hash.end()));
        req.set_value(static_cast<int64_t>(value_sats));
        req.set_expiry(static_cast<int64_t>(expiry_secs));
        req.set_cltv_expiry(cltv_expiry);
        proto::AddHoldInvoiceResponse resp;
        if (auto r = unary("/invoicesrpc.Invoices/AddHoldInvoice", req, resp); !r) return std::unexpected(r.error());
        if (resp.payment_request().empty()) return std::unexpected(answered("lnd hold invoice missing payment_request"));
        return resp.payment_request();
    }

    LndResult<InvoiceState> lookup_state(const Hash32& payment_hash) override {
        proto::LookupInvoiceMsg req;
        req.set_payment_hash(std::string(payment_hash.begin(), payment_hash.end()));
        proto::Invoice resp;
        if (auto r = unary("/invoicesrpc.Invoices/LookupInvoiceV2", req, resp); !r) return std::unexpected(r.error());
        switch (resp.state()) {
            case 0: return InvoiceState::Open;
            case 1: return InvoiceState::Settled;
            case 2: return InvoiceState::Canceled;
            case 3: return InvoiceState::Accepted;
            // A state added by a newer node becomes Unknown, which reconcile_restored keeps and
            // escrow_funded reports as undecided.
            default: return InvoiceState::Unknown;
        }
    }

    LndResult<void> settle(const Hash32& preimage) override {
        proto::SettleInvoiceMsg req;
        req.set_preimage(std::string(preimage.begin(), preimage.end()));
        proto::Empty resp;
        // An empty answer still arrives as a five-byte frame, so unary gets an empty message
        // rather than none.
        return unary("/invoicesrpc.Invoices/SettleInvoice", req, resp);
    }

    LndResult<void> cancel(const Hash32& payment_hash) override {
        proto::CancelInvoiceMsg req;
        req.set_payment_hash(std::string(payment_hash.begin(), payment_hash.end()));
        proto::Empty resp;
        return unary("/invoicesrpc.Invoices/CancelInvoice", req, resp);
    }

    LndResult<std::string> initiate_payment(std::string_view payment_request, uint64_t timeout_secs,
                                            int64_t fee_limit_sat) override {
        proto::SendPaymentRequest req;
        req.set_payment_request(std::string(payment_request));
        // The field is set from a signed 32-bit value, so 3000000000 becomes 2147483647 instead of
        // turning negative.
        req.set_timeout_seconds(static_cast<int32_t>(std::min<uint64_t>(timeout_secs, 2147483647)));
        req.set_fee_limit_sat(fee_limit_sat);
        Stream s;
        auto first = call("/routerrpc.Router/SendPaymentV2", req, s, true);
        if (!first) return std::unexpected(first.error());
        if (!*first) return std::unexpected(answered("lightning payment ended with no update"));
        proto::Payment update;
        if (!update.ParseFromArray((*first)->data(), static_cast<int>((*first)->size())))
            return std::unexpected(answered("lnd payment update could not be decoded"));
        switch (update.status()) {
            // Returning drops the stream after this first update; what becomes of the payment
            // later is asked through track_payment.
            case 1:
            case 2:
            case 4: return update.payment_hash();
            case 3: return std::unexpected(answered(payment_failure_text(update.failure_reason())));
            default:
                return std::unexpected(answered(fmt::format("lightning payment in unexpected state {}", update.status())));
        }
    }

    LndResult<PaymentUpdate> track_payment(const Hash32& payment_hash) override {
        proto::TrackPaymentRequest req;
        req.set_payment_hash(std::string(payment_hash.begin(), payment_hash.end()));
        Stream s;
        auto first = call("/routerrpc.Router/TrackPaymentV2", req, s, true);
        if (!first) return std::unexpected(first.error());
        if (!*first) return std::unexpected(answered("lightning payment tracking ended with no update"));
        proto::Payment update;
        if (!update.ParseFromArray((*first)->data(), static_cast<int>((*first)->size())))
            return std::unexpected(answered("lnd payment update could not be decoded"));
        // A failed payment is a normal result here, unlike in initiate_payment, which turns status
        // 3 into an error.
        return PaymentUpdate{update.status(), update.failure_reason()};
    }

    LndResult<uint64_t> channel_balance() override {
        proto::Empty req;
        proto::ChannelBalanceResponse resp;
        if (auto r = unary("/lnrpc.Lightning/ChannelBalance", req, resp); !r) return std::unexpected(r.error());
        return resp.has_local_balance() ? resp.local_balance().sat() : 0;
    }

private:
    std::expected<std::shared_ptr<Connection>, LndError> channel() {
        {
            std::lock_guard lock(mutex_);
            if (cached_ && cached_->check()) return cached_;
        }
        // The lock is not held while connecting, so a slow node does not block other threads. Two
        // threads may then each connect: the first one stored stays, and the other serves just its
        // own call.
        auto ep = parse_endpoint(url_);
        if (!ep) return std::unexpected(ep.error());
        auto fresh = connect_pinned(*ep, *tls_);
        if (!fresh) return std::unexpected(fresh.error());
        std::lock_guard lock(mutex_);
        if (!cached_ || !cached_->alive()) cached_ = *fresh;
        return *fresh;
    }

    LndResult<void> unary(const char* path, const google::protobuf::MessageLite& req,
                          google::protobuf::MessageLite& resp) {
        Stream s;
        auto first = call(path, req, s, false);
        if (!first) return std::unexpected(first.error());
        if (!*first) return std::unexpected(answered("lnd status INTERNAL (13): answer without a message"));
        // first is a view into s.body, so it must be parsed before s goes out of scope.
        if (!resp.ParseFromArray((*first)->data(), static_cast<int>((*first)->size())))
            return std::unexpected(answered("lnd answer could not be decoded"));
        return {};
    }

    // Sends one request; gives the first answer message (none when the stream ended without one).
    LndResult<std::optional<std::string_view>> call(const char* path, const google::protobuf::MessageLite& req,
                                                    Stream& s, bool streaming) {
        mw_core::lock_rule::slow_work("a call to LND");
        auto conn = channel();
        if (!conn) return std::unexpected(conn.error());
        if (!valid_metadata(macaroon_)) return std::unexpected(unreached("lnd macaroon is not valid metadata"));
        auto ep = parse_endpoint(url_);
        if (!ep) return std::unexpected(ep.error());
        // Must be filled before open, since read_body takes its bytes from s.
        s.request = framed(req.SerializeAsString());
        auto id = (*conn)->open(s, path, ep->authority, macaroon_);
        if (!id) return std::unexpected(id.error());
        // Runs finish on every return below; otherwise the session would keep a pointer to a
        // Stream that the caller has already destroyed.
        struct Finish {
            Connection& c;
            int32_t id;
            Stream& s;
            ~Finish() { c.finish(id, s); }
        } finish{**conn, *id, s};

        auto head = (*conn)->wait(s, Clock::now() + kRequestTimeout, [](const Stream& st) { return st.headers || st.closed; });
        if (!head) return std::unexpected(head.error());
        // No head at all counts as unreached, while a timeout after the head counts as answered.
        if (!*head) return std::unexpected(unreached("lnd answer timed out"));
        if (auto st = s.fields.find(":status"); st != s.fields.end() && st->second != "200")
            return std::unexpected(answered(fmt::format("lnd answered http status {}", st->second)));
        // An error without any message may carry its status in the head already; the second check
        // below catches one in the trailers.
        if (has_error_status(s)) return std::unexpected(status_error(s));

        const auto limit = streaming ? kFirstUpdateTimeout : kRequestTimeout;
        // A unary call waits for the close, because its status follows the message. A streaming
        // call is content with one whole message, as the stream may stay open for long.
        auto got = (*conn)->wait(s, Clock::now() + limit, [streaming](const Stream& st) {
            return st.closed || (streaming && first_message(st.body).has_value());
        });
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(answered(streaming ? "lightning payment update timed out: deadline has elapsed"
                                                             : "lnd answer timed out"));
        if (has_error_status(s)) return std::unexpected(status_error(s));
        auto msg = first_message(s.body);
        // A reset with neither message nor status would otherwise look like an empty answer.
        if (!msg && s.closed && s.reset_code != 0 && !s.fields.contains("grpc-status"))
            return std::unexpected(answered(fmt::format("lnd reset the stream (http2 error {})", s.reset_code)));
        if (msg && !s.body.empty() && s.body[0] != 0) return std::unexpected(answered("lnd answer is compressed"));
        // The view outlives finish, since s belongs to the caller and nothing appends to its body
        // once finish has cleared the user data.
        return msg;
    }

    std::string url_;
    std::string macaroon_;
    // Keeps the pinned certificate alive, which verify_pinned reads through a raw pointer.
    std::shared_ptr<TlsConfig> tls_;
    // Guards cached_ alone; url_, macaroon_ and tls_ do not change after construction.
    std::mutex mutex_;
    std::shared_ptr<Connection> cached_;
};

}  // namespace

// Only the certificate is checked here. No connection is made, so a bad URL, a bad macaroon or an
// absent node shows up in the first call.
std::expected<std::shared_ptr<LndTransport>, std::string> make_grpc_transport(std::string grpc_url,
                                                                             std::string macaroon_hex,
                                                                             std::string_view tls_cert_pem) {
    auto tls = build_tls(tls_cert_pem);
    if (!tls) return std::unexpected(tls.error());
    // A write to a node that hung up must fail with EPIPE, not end the daemon.
    mw_core::process::ignore_sigpipe();
    return std::make_shared<GrpcTransport>(std::move(grpc_url), std::move(macaroon_hex), std::move(*tls));
}

}  // namespace mw_compute::lightning
