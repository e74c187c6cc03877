#pragma once
// Calls between nodes: the one HTTP client a node uses to reach another node's API (plain HTTP,
// no proxy, one total time-out per request), the refusal of the cloud metadata address, a peer's
// API base from the known-peer entries, and a GET that carries the signed peer-call headers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "mw_core/failure.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::fetch {

using api::Header;
using api::Method;
using api::Task;

// Every request through peer_client: connecting, sending, the head and the whole body; for an
// idle-bound request, each wait for the peer instead.
inline constexpr std::chrono::seconds kPeerRequestTimeout{30};
// The API port of a known-peer entry without an "/api/" part.
inline constexpr uint16_t kDefaultApiPort = 7878;

struct PeerRequest {
    Method method = Method::Get;
    std::string host;
    uint16_t port = 0;
    std::string target;  // path and query
    std::vector<Header> headers;
    std::optional<std::filesystem::path> body_file;    // sent as the body when set
    std::optional<std::string> body;                   // else this, when set
    std::optional<std::filesystem::path> answer_file;  // a 2xx answer's body goes here (new file)
    // Else a 2xx answer's body is handed here chunk by chunk as it arrives, never held whole;
    // false stops the read with kAnswerRefused.
    std::function<bool(std::span<const std::uint8_t>)> answer_sink;
    std::size_t answer_limit = 16 * 1024 * 1024;       // for a body kept in memory
    std::optional<std::uint64_t> answer_file_limit;    // for answer_file and answer_sink; none: no limit
    // The body of an answer outside 2xx is left unread (the connection is dropped): for callers
    // that only need its status.
    bool discard_error_body = false;
    // The client's time-out bounds the time without progress (resolving, connecting, each read
    // and write) instead of the whole request: a large transfer that keeps moving is not cut.
    bool idle_bound = false;
};

// The error of an answer whose declared length passes the limit, read no further: this prefix and
// the declared length.
inline constexpr std::string_view kAnswerTooLarge = "too large: ";
// The error of a call whose host is, or resolves only to, the cloud metadata address: no
// connection is made.
inline constexpr std::string_view kDialRefused = "refused to dial the cloud metadata address";
// The error when answer_sink refused a chunk.
inline constexpr std::string_view kAnswerRefused = "answer refused by its reader";
// The error when an answer without a declared length (or longer than declared) passes
// answer_file_limit while it is read.
inline constexpr std::string_view kAnswerOverLimit = "body limit exceeded";

// Why a call to another node failed.
enum class PeerFailure : uint8_t {
    Transport,  // resolving, connecting, sending or reading failed: the socket's own text
    TimedOut,   // past the client's time-out: "operation timed out"
    TooLarge,   // the declared length passes the limit: kAnswerTooLarge and that length
    OverLimit,  // the body passed answer_file_limit while it was read: kAnswerOverLimit
    Refused,    // answer_sink refused a chunk: kAnswerRefused
    File,       // body_file or answer_file could not be opened: the file's own text
};
using PeerError = mw_core::Failure<PeerFailure>;

struct PeerAnswer {
    unsigned status = 0;
    std::string reason;
    std::string body;  // empty when it went to answer_file or answer_sink
    bool ok() const { return status >= 200 && status <= 299; }
};

class PeerPool;

class PeerClient {
public:
    explicit PeerClient(std::chrono::milliseconds timeout = kPeerRequestTimeout) : timeout_(timeout) {}
    // A client whose copies share kept-alive connections: at most `per_host` open to one host and
    // port at once, a request waiting (within its time-out) for one to be free. A peer counts the
    // connections of one address, so many requests at once must not each open their own.
    PeerClient pooled(std::size_t per_host) const;
    // Sends one request, for a caller that decides by why it failed.
    Task<std::expected<PeerAnswer, PeerError>> call(PeerRequest req) const;
    // The same, the error as its text alone, for callers that only report it.
    Task<std::expected<PeerAnswer, std::string>> send(PeerRequest req) const;
    // GET of `target` at host and port, the answer kept in memory.
    Task<std::expected<PeerAnswer, std::string>> get(std::string host, uint16_t port, std::string target) const;
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
    std::shared_ptr<PeerPool> pool_;  // none: a connection per request
};

// An answer read piece by piece as the other node writes it (event streams), under one deadline
// for the whole exchange. Dropping it closes the connection.
class PeerStream {
public:
    struct Impl;
    explicit PeerStream(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
    unsigned status() const;
    std::string reason() const;
    bool ok() const { return status() >= 200 && status() <= 299; }
    // The next piece of the body as it arrives; nothing at its end. The error is the failure's
    // text ("operation timed out" once the deadline has passed).
    Task<std::expected<std::optional<std::string>, std::string>> next();

private:
    std::shared_ptr<Impl> impl_;
};

// Sends the request and reads the head of the answer, both before `deadline`; the body is left
// for PeerStream::next.
Task<std::expected<PeerStream, std::string>> open_peer_stream(PeerRequest req,
                                                              std::chrono::steady_clock::time_point deadline);

// Like open_peer_stream, for transfers (bundles) that may take longer in all than any fixed
// deadline: each wait for the peer (resolving, connecting, sending, the head and every later read
// of PeerStream::next) is bounded by `idle` instead of one deadline for the whole exchange: a long
// answer that keeps moving is never cut, a silent peer is ("operation timed out"). Pieces of the
// body are at most `piece` bytes; a body cut short is an error, never its end.
Task<std::expected<PeerStream, std::string>> open_idle_peer_stream(PeerRequest req, std::chrono::milliseconds idle,
                                                                   std::size_t piece = 16 * 1024);

// The client for calls between nodes: 30 seconds in all per request. Building it cannot fail here;
// the optional keeps callers ready for a client that can.
std::optional<PeerClient> peer_client();

// The text check of a host against the cloud metadata address
// (mw_daemon/services/known_peers.hpp). Every call through this client also checks each address
// the host resolves to, and refuses with kDialRefused when nothing else is left.
bool dial_blocked(std::string_view host);

// "http://{host}:{port}", an IPv6 host in brackets.
std::string http_base(const std::string& host, uint16_t port);

// The API base of a peer from the known-peer entries that carry "/mf/<its id>": the first usable
// entry with an "/api/" part, else the first usable one at port 7878; blocked hosts are skipped.
std::optional<std::string> peer_http_base(const std::vector<std::string>& known_peers, const mw_core::PeerId& peer);

// Host, port and target (path and query, "/" when absent) of "http://host:port[/...]", an IPv6
// host in brackets; nothing for any other form.
struct HttpUrl {
    std::string host;
    uint16_t port = 0;
    std::string target;
};
std::optional<HttpUrl> split_http_url(std::string_view url);

// A GET of `url` ("http://host:port/path") carrying X-MF-Peer, X-MF-Timestamp and X-MF-Signature
// signed for "GET", `path` and an empty body. Nothing when the URL is not of that form.
std::optional<PeerRequest> signed_get(const PeerClient& client, std::string_view url, std::string_view path,
                                      const mw_core::Identity& identity);

// Adds X-MF-Peer, X-MF-Timestamp and X-MF-Signature for the request as it stands: its method, the
// path of its target (without the query) and its in-memory body (none signs an empty one). The
// receiver counts a verified call of a peer it knows apart from the caller's address.
void sign_peer_request(PeerRequest& req, const mw_core::Identity& identity);

}  // namespace marrowfen::fetch
