/*
 * Speaks Docker's HTTP API over its Unix socket, with a fresh connection for each request. Calls
 * on images, containers and networks first take a versioned path prefix, which is negotiated with
 * the engine once and cached in state that copies of a client share. They then fill a Req for
 * send(), which does the exchange and turns transport failures and statuses from 400 up into a
 * DockerError. Answers are read leniently: missing or mistyped JSON members become defaults, and a
 * method refuses only answers that lack something it depends on, such as a container id.
 */
#include "mw_runner/docker.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "mw_core/base64.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using local = boost::asio::local::stream_protocol;

namespace mw_compute::runner {

// State behind all copies of one client. The first three fields are set in connect() before the
// object is shared and only read afterwards, so they need no lock; `agreed` changes later and is
// accessed under `mu`.
struct DockerClient::Shared {
    std::string socket_path;
    // The limit for one step of an exchange, not for the whole request: a long pull may go on as
    // long as pieces keep coming.
    std::chrono::milliseconds timeout;
    std::string asked;
    std::mutex mu;
    std::string agreed;  // empty until negotiated
};

namespace {

// Bodies read whole stay below this; the caller caps what it keeps of streams.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;

// EachStep starts the timeout afresh for the header and for each read of the body. NoneAfterSend
// lifts it once the request is written, for an answer that comes only when a container exits.
enum class Timing { EachStep, NoneAfterSend };

struct Raw {
    unsigned status = 0;
    std::string body;
};

using ChunkFn = std::function<void(std::string_view)>;

// Escapes everything but letters, digits and "-._~", so a value cannot add path segments or query
// parameters: "repo/app:1" becomes "repo%2Fapp%3A1".
std::string q(std::string_view v) {
    return boost::urls::encode(v, boost::urls::unreserved_chars);
}

// A wait whose connection the engine closed before the exit status came.
constexpr const char* kWaitEnded = "container wait stream ended unexpectedly";

// A failure with no answer from the engine.
DockerError unanswered(std::string message) { return DockerError{0, std::move(message)}; }

DockerError transport_error(std::string_view what, const beast::error_code& ec) {
    return unanswered(std::string(what) + ": " + ec.message());
}

// Prefers the "message" of the engine's JSON error. A body without one, or one that is not JSON,
// is quoted by its first 500 bytes.
DockerError status_error(unsigned status, const std::string& body) {
    std::string msg;
    try {
        auto j = json::parse(body);
        if (j.is_object() && j.contains("message") && j["message"].is_string()) msg = j["message"].get<std::string>();
    } catch (const json::exception&) {
    }
    if (msg.empty()) msg = body.substr(0, 500);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return DockerError{status, "Docker responded with status code " + std::to_string(status) + ": " + msg};
}

// One request on a fresh connection. With `on_chunk` the body is handed over piece by piece as
// it arrives and not kept; without it the body is returned whole.
struct Req {
    http::verb verb = http::verb::get;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Timing timing = Timing::EachStep;
    // Not owned: the function must stay alive until send() has finished.
    const ChunkFn* on_chunk = nullptr;
    // The error when the engine closes the connection before its answer is whole; none: one
    // that says where.
    const char* closed = nullptr;
};

// Arguments by reference to named objects: GCC 12 may destroy temporaries of a co_await twice.
asio::awaitable<DockerResult<Raw>> send(const std::shared_ptr<DockerClient::Shared>& s, const Req& rq) {
    const http::verb verb = rq.verb;
    const Timing timing = rq.timing;
    auto ex = co_await asio::this_coro::executor;
    auto tok = asio::as_tuple(asio::use_awaitable);
    beast::basic_stream<local> stream(ex);
    // This one deadline covers both the connect and the write of the request.
    stream.expires_after(s->timeout);
    local::endpoint ep(s->socket_path);
    auto [cec] = co_await stream.async_connect(ep, tok);
    if (cec) co_return std::unexpected(transport_error("failed to connect to Docker socket", cec));

    http::request<http::string_body> req{verb, rq.target, 11};
    req.set(http::field::host, "docker");
    req.set(http::field::user_agent, "marrowfen");
    for (auto& [k, v] : rq.headers) req.set(k, v);
    // A POST without a body still gets its payload prepared, which makes it announce a length of
    // 0. The content type is set only when there is content.
    if (!rq.body.empty() || verb == http::verb::post) {
        if (!rq.body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = rq.body;
        req.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(stream, req, tok);
    if (wec) co_return std::unexpected(transport_error("failed to send request", wec));
    if (timing == Timing::NoneAfterSend) stream.expires_never();

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    // The parser's own limit is lifted because a streamed body may be of any length. Bodies that
    // are kept are held to kBodyLimit below.
    parser.body_limit(boost::none);
    if (timing == Timing::EachStep) stream.expires_after(s->timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tok);
    if (hec) {
        // Kept apart from other read errors, since a plain close is what a caller may word itself
        // through `closed`.
        if (hec == http::error::end_of_stream || hec == asio::error::eof)
            co_return std::unexpected(unanswered(rq.closed ? rq.closed : "connection closed before the engine answered"));
        co_return std::unexpected(transport_error("failed to read answer", hec));
    }
    Raw raw;
    raw.status = parser.get().result_int();
    // An error answer is not given to `on_chunk`, even in a streamed request; it is gathered so
    // that status_error() can read the engine's message.
    bool failed = raw.status >= 400;
    std::array<char, 16384> chunk;
    while (!parser.is_done()) {
        // The parser writes straight into `chunk`, so pointer and size must be set again before
        // each read.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        if (timing == Timing::EachStep) stream.expires_after(s->timeout);
        auto [rec, rn] = co_await http::async_read(stream, buf, parser, tok);
        // need_buffer only says that the chunk is full and more may follow; it is no failure.
        if (rec == http::error::need_buffer) rec = {};
        // After a read, `size` is the room left over: 6384 left of 16384 means 10000 bytes
        // arrived.
        size_t got = chunk.size() - parser.get().body().size;
        std::string_view piece(chunk.data(), got);
        if (rq.on_chunk && !failed) {
            if (got) (*rq.on_chunk)(piece);
        } else {
            // Checked before appending, so the kept body never grows past the limit.
            if (raw.body.size() + got > kBodyLimit) co_return std::unexpected(unanswered("answer too large"));
            raw.body.append(piece);
        }
        // Looked at only after the piece was delivered, so bytes that came along with the error
        // still reach the callback.
        if (rec) {
            if (rec == http::error::partial_message || rec == http::error::end_of_stream || rec == asio::error::eof)
                co_return std::unexpected(unanswered(rq.closed ? rq.closed : "connection closed in the middle of the answer"));
            co_return std::unexpected(transport_error("failed to read answer", rec));
        }
    }
    // The answer is complete by now, so an error in closing changes nothing.
    beast::error_code ignore;
    stream.socket().shutdown(local::socket::shutdown_both, ignore);
    if (failed) co_return std::unexpected(status_error(raw.status, raw.body));
    co_return raw;
}

// Both halves must be numbers to their last character: "1.43" gives 1 and 43, while "v1.43" and
// "1.43.1" are refused. After a false result the outputs may hold partial values and must not be
// used.
bool parse_api(std::string_view v, int& major, int& minor) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return false;
    auto a = v.substr(0, dot), b = v.substr(dot + 1);
    auto r1 = std::from_chars(a.data(), a.data() + a.size(), major);
    auto r2 = std::from_chars(b.data(), b.data() + b.size(), minor);
    return r1.ec == std::errc{} && r1.ptr == a.data() + a.size() && r2.ec == std::errc{} &&
           r2.ptr == b.data() + b.size() && !a.empty() && !b.empty();
}

// Compares numbers, not text, so "1.9" is below 1.41. A version that cannot be parsed counts as
// too old, which keeps newer request options off.
bool api_at_least(std::string_view v, int major, int minor) {
    int a = 0, b = 0;
    if (!parse_api(v, a, b)) return false;
    return a > major || (a == major && b >= minor);
}

// Never throws for a bad member: a missing key, a null, a value that does not convert to T or a
// `j` that is no object all give `dflt`.
template <class T>
T get_or(const json& j, const char* key, T dflt) {
    if (!j.is_object()) return dflt;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return dflt;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return dflt;
    }
}

// Returns a shared null when there is nothing to find, so lookups can be chained without checks
// between them. Otherwise the reference points into `j` and lives only as long as `j` does.
const json& member(const json& j, const char* key) {
    static const json null_value;
    if (!j.is_object()) return null_value;
    auto it = j.find(key);
    return it == j.end() ? null_value : *it;
}

DockerResult<json> parse_json(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(unanswered(std::string("engine answer is not JSON: ") + e.what()));
    }
}

// Docker's header form of a registry login: base64url (with padding) of a JSON object.
std::string registry_auth_header(const RegistryLogin& login) {
    json j = {{"username", login.username}, {"password", login.password}};
    std::string b = mw_core::base64::encode(j.dump(), mw_core::base64::Alphabet::Standard);
    // The two alphabets differ in just these two characters; the padding stays as it is.
    for (char& c : b) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return b;
}

}  // namespace

// The numerically lower version, in its original spelling: "1.43" and "1.41" give "1.41". If one
// cannot be parsed, the other is returned; if neither can, `b` is.
std::string lower_api_version(std::string_view a, std::string_view b) {
    int am = 0, an = 0, bm = 0, bn = 0;
    bool pa = parse_api(a, am, an), pb = parse_api(b, bm, bn);
    if (!pa) return std::string(b);
    if (!pb) return std::string(a);
    if (am != bm) return std::string(am < bm ? a : b);
    return std::string(an <= bn ? a : b);
}

// A framed record has an 8-byte header: the stream number (0 to 2), three zero bytes and a
// big-endian length. 01 00 00 00 00 00 00 05 is thus followed by five bytes of output. A container
// with a terminal sends plain text instead, so a body that does not begin with a header is
// returned whole as one record.
std::vector<std::string> demux_log_stream(std::string_view bytes) {
    std::vector<std::string> out;
    size_t i = 0;
    auto framed = [&](size_t at) {
        // `at` never exceeds the size, so the subtraction cannot wrap.
        if (bytes.size() - at < 8) return false;
        auto t = static_cast<unsigned char>(bytes[at]);
        return t <= 2 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0;
    };
    if (!bytes.empty() && !framed(0)) {
        out.emplace_back(bytes);
        return out;
    }
    while (i < bytes.size()) {
        if (!framed(i)) break;  // a cut frame header: the rest is not a record
        // Each byte passes through uint8_t first; a negative char would otherwise spread its sign
        // over the higher bits of the length.
        uint32_t n = (uint32_t(uint8_t(bytes[i + 4])) << 24) | (uint32_t(uint8_t(bytes[i + 5])) << 16) |
                     (uint32_t(uint8_t(bytes[i + 6])) << 8) | uint32_t(uint8_t(bytes[i + 7]));
        i += 8;
        // A last record cut short by the end of the body keeps the part that arrived.
        size_t take = std::min<size_t>(n, bytes.size() - i);
        out.emplace_back(bytes.substr(i, take));
        i += take;
    }
    return out;
}

// Checks the path and stores the settings without opening a connection. Success therefore does not
// mean that an engine is listening; the first request finds that out.
std::expected<DockerClient, DockerError> DockerClient::connect(std::string socket_path,
                                                               std::chrono::milliseconds timeout,
                                                               std::string api_version) {
    struct stat st{};
    if (socket_path.empty()) return std::unexpected(unanswered("empty Docker socket path"));
    if (::stat(socket_path.c_str(), &st) != 0)
        return std::unexpected(unanswered("no Docker socket at " + socket_path));
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(unanswered(socket_path + " is not a Unix socket"));
    // The address field must also hold the terminating zero, so a path that fills it exactly is
    // already too long.
    if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(unanswered("Docker socket path too long: " + socket_path));
    auto s = std::make_shared<Shared>();
    s->socket_path = std::move(socket_path);
    s->timeout = timeout;
    s->asked = std::move(api_version);
    return DockerClient(std::move(s));
}

const std::string& DockerClient::socket_path() const { return s_->socket_path; }

// Before the negotiation this is the version asked for, which the engine may not support. Returns
// a copy, since another thread may replace the string once the lock is gone.
std::string DockerClient::api_version() const {
    std::lock_guard lk(s_->mu);
    return s_->agreed.empty() ? s_->asked : s_->agreed;
}

// Uses the one path without a version prefix, so it works before anything is agreed. It doubles as
// the negotiation: every successful call sets `agreed` anew.
asio::awaitable<DockerResult<EngineVersion>> DockerClient::version() {
    Req rq;
    rq.verb = http::verb::get;
    rq.target = "/version";
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    auto j = parse_json(r->body);
    if (!j) co_return std::unexpected(j.error());
    EngineVersion v{get_or<std::string>(*j, "Version", ""), get_or<std::string>(*j, "ApiVersion", ""),
                    get_or<std::string>(*j, "MinAPIVersion", "")};
    {
        // Taken only after the last co_await. A coroutine may resume on another thread, and a
        // mutex must be released by the thread that locked it.
        std::lock_guard lk(s_->mu);
        // An engine that names no version keeps what we asked for.
        s_->agreed = v.api_version.empty() ? s_->asked : lower_api_version(s_->asked, v.api_version);
    }
    co_return v;
}

namespace {

// The versioned path prefix, negotiating first when that has not happened yet.
asio::awaitable<DockerResult<std::string>> prefix(DockerClient& c, const std::shared_ptr<DockerClient::Shared>& s) {
    {
        // The scope ends before the request below, because version() takes the same lock. Two
        // first calls at the same time may both ask the engine, and each then stores its result.
        std::lock_guard lk(s->mu);
        if (!s->agreed.empty()) co_return "/v" + s->agreed;
    }
    auto v = co_await c.version();
    if (!v) co_return std::unexpected(v.error());
    co_return "/v" + c.api_version();
}

}  // namespace

// The engine sends its status before the pull is done and reports later failures as lines of the
// body. A good status alone therefore proves nothing: the stream has to be read to its end without
// an error line.
asio::awaitable<DockerResult<void>> DockerClient::pull_image(std::string image, std::optional<RegistryLogin> login,
                                                            std::function<void(const PullProgress&)> on_progress) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    std::vector<std::pair<std::string, std::string>> headers;
    if (login) headers.emplace_back("X-Registry-Auth", registry_auth_header(*login));
    std::string pending;
    std::optional<DockerError> stream_error;
    // Handles one JSON line of progress. After the first error it ignores the lines that follow,
    // so later ones do not replace the cause.
    auto handle_line = [&](std::string_view line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || stream_error) return;
        json j;
        try {
            j = json::parse(line);
        } catch (const json::exception&) {
            stream_error = unanswered("unreadable pull progress: " + std::string(line.substr(0, 200)));
            return;
        }
        // The detailed message is preferred, then the plain "error" text. Either key makes the
        // pull fail even when its text is empty.
        const json& detail = member(j, "errorDetail");
        std::string err = get_or<std::string>(detail, "message", "");
        if (err.empty()) err = get_or<std::string>(j, "error", "");
        if (!err.empty() || j.contains("error") || j.contains("errorDetail")) {
            stream_error = unanswered(err.empty() ? std::string("pull failed") : err);
            return;
        }
        auto status = get_or<std::string>(j, "status", "");
        if (!status.empty() && on_progress) on_progress(PullProgress{status, get_or<std::string>(j, "id", "")});
    };
    // Pieces are cut anywhere, so the unfinished end of one waits in `pending` for the next. A
    // piece with one whole line and then {"sta hands over the line and keeps those five
    // characters.
    ChunkFn on_chunk = [&](std::string_view piece) {
        pending.append(piece);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            handle_line(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        // Only an unfinished line is left here, so this bounds the memory that a stream without
        // line breaks can take.
        if (pending.size() > 1024 * 1024) {
            stream_error = unanswered("pull progress line too long");
            pending.clear();
        }
    };
    std::string target = *p + "/images/create?fromImage=" + q(image);
    Req rq;
    rq.verb = http::verb::post;
    rq.target = std::move(target);
    rq.headers = std::move(headers);
    rq.timing = Timing::EachStep;
    // The callback and what it captures by reference live in this coroutine's frame, which
    // outlasts the awaited send().
    rq.on_chunk = &on_chunk;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    // The last line may come without a line break and would otherwise be lost, along with an error
    // it may carry. An empty rest is ignored.
    handle_line(pending);
    if (stream_error) co_return std::unexpected(*stream_error);
    co_return DockerResult<void>{};
}

// The body is passed on as given. Creating does not start the container; the returned id is what
// start_container() and the other calls take.
asio::awaitable<DockerResult<std::string>> DockerClient::create_container(std::string name, std::string body_json) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    std::string target = *p + "/containers/create";
    // Without a name the engine makes one up.
    if (!name.empty()) target += "?name=" + q(name);
    Req rq;
    rq.verb = http::verb::post;
    rq.target = std::move(target);
    rq.body = std::move(body_json);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    auto j = parse_json(r->body);
    if (!j) co_return std::unexpected(j.error());
    auto id = get_or<std::string>(*j, "Id", "");
    // An empty id would turn later calls into requests for a different path, so it is an error
    // here.
    if (id.empty()) co_return std::unexpected(unanswered("engine gave no container id"));
    co_return id;
}

// A container that already runs is answered with status 304, which is below 400 and so counts as
// success.
asio::awaitable<DockerResult<void>> DockerClient::start_container(std::string id) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    Req rq;
    rq.verb = http::verb::post;
    rq.target = *p + "/containers/" + q(id) + "/start";
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    co_return DockerResult<void>{};
}

// Suspends until the container exits, for however long that takes. The engine may send its header
// at once and the exit status much later, so a good status with a missing body is still a failed
// wait.
asio::awaitable<DockerResult<WaitExit>> DockerClient::wait_container(std::string id) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    Req rq;
    rq.verb = http::verb::post;
    rq.target = *p + "/containers/" + q(id) + "/wait";
    rq.timing = Timing::NoneAfterSend;
    rq.closed = kWaitEnded;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    std::string_view body = r->body;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
    if (body.empty()) co_return std::unexpected(unanswered(kWaitEnded));
    auto j = parse_json(std::string(body));
    if (!j) co_return std::unexpected(j.error());
    // Checked before the read below, whose default of 0 would pass for a successful exit.
    if (!j->is_object() || !j->contains("StatusCode"))
        co_return std::unexpected(unanswered(kWaitEnded));
    WaitExit w;
    w.status_code = get_or<int64_t>(*j, "StatusCode", 0);
    // "Error" is null or absent after a normal wait, and the text is then empty.
    w.error = get_or<std::string>(member(*j, "Error"), "Message", "");
    co_return w;
}

// Fields the engine leaves out keep neutral values, so an empty `health` means that no health
// state was reported, as for a container without a health check.
asio::awaitable<DockerResult<ContainerInfo>> DockerClient::inspect_container(std::string id) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    Req rq;
    rq.verb = http::verb::get;
    rq.target = *p + "/containers/" + q(id) + "/json";
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    auto j = parse_json(r->body);
    if (!j) co_return std::unexpected(j.error());
    ContainerInfo c;
    c.id = get_or<std::string>(*j, "Id", "");
    c.name = get_or<std::string>(*j, "Name", "");
    c.created = get_or<std::string>(*j, "Created", "");
    // A reference into `*j`, which stays unchanged until the return.
    const json& state = member(*j, "State");
    c.status = get_or<std::string>(state, "Status", "");
    c.running = get_or<bool>(state, "Running", false);
    c.exit_code = get_or<int64_t>(state, "ExitCode", 0);
    c.health = get_or<std::string>(member(state, "Health"), "Status", "");
    const json& hc = member(*j, "HostConfig");
    c.memory = get_or<int64_t>(hc, "Memory", 0);
    c.nano_cpus = get_or<int64_t>(hc, "NanoCpus", 0);
    c.pids_limit = get_or<int64_t>(hc, "PidsLimit", 0);
    c.network_mode = get_or<std::string>(hc, "NetworkMode", "");
    // Moved last. The parsed values are copies, so emptying the body does not touch them.
    c.raw_json = std::move(r->body);
    co_return c;
}

// Asks for both output streams without following, so the answer ends by itself. `tail` counts
// lines, not bytes; the whole answer is held in memory before it is split into records.
asio::awaitable<DockerResult<std::vector<std::string>>> DockerClient::container_logs(std::string id, unsigned tail) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    std::string target = *p + "/containers/" + q(id) +
                         "/logs?stdout=true&stderr=true&follow=false&timestamps=false&tail=" + std::to_string(tail);
    Req rq;
    rq.verb = http::verb::get;
    rq.target = std::move(target);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    co_return demux_log_stream(r->body);
}

asio::awaitable<DockerResult<StatsReport>> DockerClient::stats_once(std::string id) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    std::string target = *p + "/containers/" + q(id) + "/stats?stream=false";
    // Drops the "/v" of a prefix such as "/v1.43" to compare the bare version. From 1.41 on the
    // engine can answer with a single sample at once, instead of taking a second one to compare
    // with.
    if (api_at_least(p->substr(2), 1, 41)) target += "&one-shot=true";
    Req rq;
    rq.verb = http::verb::get;
    rq.target = std::move(target);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    // An empty object is what an engine gives for a container it no longer tracks: no report.
    auto body = std::string_view(r->body);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
    auto s = body == "{}" ? std::nullopt : parse_stats_report(body);
    // No report is an error to the caller, which is how sample_container_peaks() learns that it
    // should end.
    if (!s) co_return std::unexpected(unanswered("empty statistics report"));
    co_return *s;
}

// Sends the signal without waiting for the container to end; wait_container() tells when it has.
// An empty signal leaves the choice to the engine, which uses SIGKILL.
asio::awaitable<DockerResult<void>> DockerClient::kill_container(std::string id, std::string signal) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    std::string target = *p + "/containers/" + q(id) + "/kill";
    if (!signal.empty()) target += "?signal=" + q(signal);
    Req rq;
    rq.verb = http::verb::post;
    rq.target = std::move(target);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    co_return DockerResult<void>{};
}

// The engine answers only once the container has stopped, so the client's timeout must be longer
// than `grace_secs` or this call fails first. A container already stopped gives status 304, which
// is a success here.
asio::awaitable<DockerResult<void>> DockerClient::stop_container(std::string id, unsigned grace_secs) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    std::string target = *p + "/containers/" + q(id) + "/stop?t=" + std::to_string(grace_secs);
    Req rq;
    rq.verb = http::verb::post;
    rq.target = std::move(target);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    co_return DockerResult<void>{};
}

// `force` also removes a container that still runs, by killing it. `volumes` covers its anonymous
// volumes; named ones stay.
asio::awaitable<DockerResult<void>> DockerClient::remove_container(std::string id, bool force, bool volumes,
                                                                  bool link) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string target = *p + "/containers/" + q(id) + "?v=" + b(volumes) + "&force=" + b(force) + "&link=" + b(link);
    Req rq;
    rq.verb = http::verb::delete_;
    rq.target = std::move(target);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    co_return DockerResult<void>{};
}

// Also accepts an id in place of the name, as the engine looks up either.
asio::awaitable<DockerResult<NetworkInfo>> DockerClient::inspect_network(std::string name) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    Req rq;
    rq.verb = http::verb::get;
    rq.target = *p + "/networks/" + q(name);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    auto j = parse_json(r->body);
    if (!j) co_return std::unexpected(j.error());
    NetworkInfo n;
    n.id = get_or<std::string>(*j, "Id", "");
    n.name = get_or<std::string>(*j, "Name", "");
    n.internal = get_or<bool>(*j, "Internal", false);
    n.created = get_or<std::string>(*j, "Created", "");
    // An object keyed by container id, of which only the keys are kept. When it is missing or null
    // the list stays empty.
    const json& cs = member(*j, "Containers");
    if (cs.is_object())
        for (auto it = cs.begin(); it != cs.end(); ++it) n.containers.push_back(it.key());
    co_return n;
}

asio::awaitable<DockerResult<std::string>> DockerClient::create_network(std::string body_json) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    Req rq;
    rq.verb = http::verb::post;
    rq.target = *p + "/networks/create";
    rq.body = std::move(body_json);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    auto j = parse_json(r->body);
    if (!j) co_return std::unexpected(j.error());
    // Unlike create_container(), an answer without an id is no error here: the caller gets an
    // empty string.
    co_return get_or<std::string>(*j, "Id", "");
}

// The engine refuses while containers are still attached, so they must be removed or disconnected
// first. Its refusal comes back as the error.
asio::awaitable<DockerResult<void>> DockerClient::remove_network(std::string name) {
    auto p = co_await prefix(*this, s_);
    if (!p) co_return std::unexpected(p.error());
    Req rq;
    rq.verb = http::verb::delete_;
    rq.target = *p + "/networks/" + q(name);
    rq.timing = Timing::EachStep;
    auto r = co_await send(s_, rq);
    if (!r) co_return std::unexpected(r.error());
    co_return DockerResult<void>{};
}

}  // namespace mw_compute::runner
