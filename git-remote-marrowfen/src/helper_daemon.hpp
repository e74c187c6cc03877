#pragma once
// The helper's view of the local daemon: where it is, its token, blocking requests.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote_helper {

// MARROWFEN_DAEMON_URL as given, else "http://127.0.0.1:{api_port}" with the port of the node's
// configuration; read on every call.
std::string daemon_url();

// `api_port` of the configuration the command line reads (MARROWFEN_CONFIG, else the default
// file), 7878 when there is no default file; the reason when the file does not read. daemon_url()
// ends the helper with that reason rather than guess a port.
std::expected<uint16_t, std::string> configured_api_port();

// The daemon's API token file: ~/.local/share/marrowfen/api.token, or marrowfen-api.token in
// the temporary folder without HOME.
std::filesystem::path token_path();

// "Bearer <token>" from the token file, or nothing when it is unreadable or not a valid header.
std::optional<std::string> authorization_header();

struct Response {
    long status = 0;
    std::string body;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Body sent from memory, or streamed from a file.
    std::string body;
    std::optional<std::filesystem::path> body_file;
    // Answer body written to this file instead of memory.
    std::optional<std::filesystem::path> response_file;
    // Else a 2xx answer's body is handed here piece by piece as it arrives; false stops the
    // transfer (an error). Other answers' bodies stay in Response::body.
    std::function<bool(std::string_view)> response_sink;
    // The 30 s bound applies to connecting and to each stretch without a byte arriving, not to
    // the whole transfer: a large answer that keeps moving is not cut.
    bool idle_bound = false;
};

// Sends with the bearer header installed and a 30 s time-out; the error is the client's text.
std::expected<Response, std::string> send(const Request& req);
std::expected<Response, std::string> http_get(const std::string& url);

// "404 Not Found" and the like.
std::string status_text(long status);
// The reason an error answer gives: its JSON "error" text or a short plain body, on one line;
// empty when it gives none.
std::string answer_reason(const Response& res);

// Percent-encodes one path segment (everything but RFC 3986 unreserved characters).
std::string encode_segment(const std::string& text);

// The remote's refs as (object id, ref name) pairs. A transport failure or non-2xx answer
// gives nothing (after the "daemon not reachable" line); a 2xx answer of another shape is an error.
struct RefsListing {
    bool reachable = false;
    bool answered = false;  // the daemon answered, with an error status
    std::string failure;    // why not reachable, or the daemon's refusal
    std::vector<std::pair<std::string, std::string>> refs;
};
std::expected<RefsListing, std::string> list_remote_refs(const std::string& peer, const std::string& repo);

}  // namespace remote_helper
