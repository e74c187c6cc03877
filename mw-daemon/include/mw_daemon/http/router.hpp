#pragma once
// The API's own request and answer types and its router. The route table (src/routes/table.cpp)
// fills it with the handlers of src/routes/; only the server's .cpp speaks Beast.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace marrowfen::api {

template <class T>
using Task = boost::asio::awaitable<T>;

class StateCell;
// The one application state behind its lock, shared by every handler and task.
using SharedState = std::shared_ptr<StateCell>;

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };
std::string_view method_name(Method m);

// Buffered request bodies are refused beyond this many bytes.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Header {
    std::string name;  // as sent; compare without regard to ASCII case
    std::string value;
};

// The remote end of the connection a request came on, exactly as the socket reports it.
struct ClientAddr {
    std::string ip;  // textual IPv4 or IPv6 address
    uint16_t port = 0;
    bool v6 = false;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // A body produced piece by piece after the head is sent (downloads, event streams): each
    // call yields the next chunk, or nothing at the end. An exception cuts the connection without
    // the last chunk, so the client sees an incomplete answer.
    std::function<Task<std::optional<std::string>>()> stream;

    // An answer with no body.
    static Response bare(unsigned status);
    // A plain-text answer ("text/plain; charset=utf-8").
    static Response text(unsigned status, std::string body);
    // An answer whose body is already-serialised JSON ("application/json").
    static Response json_text(unsigned status, std::string body);
    // The API's error body {"error": message}.
    static Response error(unsigned status, std::string_view message);

    Response& header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
};

// Reads the body on demand, so that a handler's path and query checks come first.
using BodyReader = std::function<Task<std::expected<std::string, Response>>()>;
// Streams the body into a new file at a path (which must not exist yet) under a byte limit.
using BodySaver = std::function<Task<std::expected<std::uint64_t, Response>>(const std::string&, std::uint64_t)>;

class Request {
public:
    Method method = Method::Other;
    std::string target;  // as sent: path and query
    std::string path;    // raw (still percent-encoded)
    std::string query;   // without "?"; empty when absent
    std::vector<Header> headers;
    std::vector<std::pair<std::string, std::string>> params;  // decoded path parameters
    ClientAddr client;
    ClientAddr local;  // this node's end of the connection: the address and port it arrived on

    // First value of a header, if any.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string_view> header_values(std::string_view name) const;
    // A path parameter by its name in the pattern; empty when the route has no such parameter.
    const std::string& param(std::string_view name) const;

    // The whole body under the route's limit; a refusal is the answer to send (413, 400).
    Task<std::expected<std::string, Response>> read_body() const;

    // Streams the body into a new file at `path` instead of memory, for a route registered with no
    // buffered limit; a body past `limit` bytes is refused (413). Gives the byte count.
    Task<std::expected<std::uint64_t, Response>> save_body(const std::string& path, std::uint64_t limit) const;

    // Gives the rest of the request at least `limit` from now instead of the server's request
    // time-out, for a route whose work has a longer limit of its own (a clone, an inference run).
    // Does nothing outside a server.
    void allow_at_least(std::chrono::steady_clock::duration limit) const {
        if (time_limit) time_limit(limit);
    }

    BodyReader body_reader;  // installed by the server
    BodySaver body_saver;    // installed by the server
    std::function<void(std::chrono::steady_clock::duration)> time_limit;  // installed by the server
};

using Handler = std::function<Task<Response>(Request&, const SharedState&)>;

struct RouteOptions {
    // Largest buffered body; none lifts the limit (the raw blob upload only).
    std::optional<std::size_t> body_limit = kBodyLimit;
};

// Paths are sequences of "/"-separated segments: literals, "{name}" parameters, and a final
// "{*name}" taking the rest of the path. A literal wins over a parameter at the same place; the
// path alone picks the route, and a method it lacks answers 405 with "allow".
class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Registers one method of a path; a GET also answers HEAD.
    Router& route(std::string_view pattern, Method method, Handler handler, RouteOptions options = {});
    // Takes GET and HEAD on every path that no route matches.
    Router& fallback(Handler handler);

    struct Match {
        enum class Kind { Route, MethodNotAllowed, NotFound, BadPath } kind = Kind::NotFound;
        const Handler* handler = nullptr;
        RouteOptions options;
        std::vector<std::pair<std::string, std::string>> params;
        std::string allow;  // for MethodNotAllowed, e.g. "GET,HEAD,POST"
        std::string bad_path;  // for BadPath: why a parameter did not decode
    };
    Match match(std::string_view path, Method method) const;

private:
    struct Node;
    std::unique_ptr<Node> root_;
    std::optional<Handler> fallback_;
};

// Percent-decodes one path segment; nothing when the result is not valid UTF-8.
std::expected<std::string, std::string> percent_decode_segment(std::string_view s);

}  // namespace marrowfen::api
