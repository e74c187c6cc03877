/*
 * Sends the commands' HTTP requests to the daemon and works out where it listens and which token
 * to show. A caller joins daemon_base_url with a path whose variable parts went through
 * encode_segment or encode_query, then calls get, post or del, which all end in send. Each send
 * uses its own curl handle and looks the token up anew, so calls share nothing but the one-time
 * curl setup. An HTTP error status comes back as an ordinary response; the error side of the
 * result means that no complete answer arrived.
 */
#include "marrowfen/cli/client.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "marrowfen/api/state.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::client {

namespace {

// An unset, blank or non-UTF-8 variable counts as absent, so callers go on to their fallback
// instead of using a broken value.
std::optional<std::string> env_nonblank(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !mw_core::utf8::is_valid(v)) return std::nullopt;
    auto t = mw_core::identity::trim(v);
    if (t.empty()) return std::nullopt;
    return t;
}

// No byte below 32 other than tab, and no DEL.
bool valid_header_value(std::string_view v) {
    // The bytes are read as unsigned because a signed char would make UTF-8 bytes from 128 up
    // negative, and the test for values below 32 would reject them.
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

// Curl may deliver a body in several pieces, so each is appended. Returning any count other than
// size * n would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void global_init() {
    static std::once_flag once;
    // Global setup must not run concurrently in older curl releases, so call_once makes the first
    // send do it and others wait.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<mw_core::Config, mw_core::Error> load_config(const cli::Cli& cli) {
    auto c = mw_core::config::load_selected(cli.config);
    if (!c) return std::unexpected(mw_core::Error(c.error().message()));
    return std::move(*c);
}

// Order matters: the path given on the command line wins over the environment, which wins over the
// default.
std::filesystem::path write_back_path(const cli::Cli& cli) {
    if (cli.config) return *cli.config;
    if (auto env = mw_core::config::env_config_path()) return *env;
    return mw_core::config::default_config_path();
}

std::string daemon_base_url(const mw_core::Config& config) {
    if (auto url = env_nonblank("MF_API_URL")) {
        while (!url->empty() && url->back() == '/') url->pop_back();
        return *url;
    }
    return fmt::format("http://127.0.0.1:{}", config.api_port);
}

// The environment's token wins over the token file. A file that is unreadable or blank gives no
// token, and send then goes out without an authorization header rather than failing.
std::optional<std::string> bearer_token() {
    if (auto t = env_nonblank("MF_JOB_TOKEN")) return t;
    auto content = mw_core::fs::read_file(api::api_token_path());
    if (!content) return std::nullopt;
    auto t = mw_core::identity::trim(*content);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string status_text(long status) {
    const char* reason = "";
    switch (status) {
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 204: reason = "No Content"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 304: reason = "Not Modified"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 413: reason = "Payload Too Large"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        default: break;
    }
    // A code outside the table is printed alone: 404 gives "404 Not Found", 418 gives just "418".
    return *reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
}

DaemonClient::Result DaemonClient::get(const std::string& url, std::optional<std::chrono::milliseconds> t) const {
    return send("GET", url, std::nullopt, {}, t);
}
DaemonClient::Result DaemonClient::del(const std::string& url, std::optional<std::chrono::milliseconds> t) const {
    return send("DELETE", url, std::nullopt, {}, t);
}
DaemonClient::Result DaemonClient::post(const std::string& url, std::string_view body, std::string_view content_type,
                                        std::optional<std::chrono::milliseconds> t) const {
    return send("POST", url, body, content_type, t);
}

DaemonClient::Result DaemonClient::send(std::string_view method, const std::string& url,
                                        std::optional<std::string_view> body, std::string_view content_type,
                                        std::optional<std::chrono::milliseconds> timeout) const {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("could not create an HTTP client"));
    CURL* h = curl.get();
    std::string response;
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // System proxy settings and proxy variables are ignored: the daemon is reached directly.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    // Without a timeout curl sets no limit on the whole transfer; a value of 0 means the same to
    // curl.
    if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));

    // Curl does not copy the header list, so it must live until the transfer ends; the destructor
    // frees it on every return path.
    struct Headers {
        curl_slist* list = nullptr;
        ~Headers() { curl_slist_free_all(list); }
    } headers;
    auto add_header = [&](const std::string& line) { headers.list = curl_slist_append(headers.list, line.c_str()); };
    if (auto token = with_token_ ? bearer_token() : std::nullopt; token && valid_header_value(*token)) add_header("authorization: Bearer " + *token);
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        std::string_view b = body.value_or(std::string_view{});
        // Curl keeps only this pointer, so the caller's body must stay alive until
        // curl_easy_perform returns. The explicit size below lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        if (!content_type.empty()) add_header("content-type: " + std::string(content_type));
        else add_header("content-type:");  // no body type for an empty POST
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    // A header name with nothing after the colon removes curl's own header, so a larger POST does
    // not wait for a "100 Continue" reply.
    add_header("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(h);
    // Curl may leave the buffer empty; its general text for the code is used then. Redirects are
    // not followed, so a 302 reaches the caller as a response.
    if (rc != CURLE_OK) return std::unexpected(std::string(*err ? err : curl_easy_strerror(rc)));
    HttpResponse out;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(response);
    return out;
}

namespace {
std::string percent_encode(std::string_view s, bool keep_slash) {
    std::string out;
    // Works byte by byte, so a multi-byte character becomes several escapes: "é" in UTF-8 gives
    // "%C3%A9". The unsigned type also keeps the argument of isalnum in its valid range.
    for (unsigned char c : s) {
        bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (unreserved) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}
}  // namespace

// A slash is escaped too, so a name such as "a/b" becomes "a%2Fb" and stays one path segment.
std::string encode_segment(std::string_view s) { return percent_encode(s, false); }
std::string encode_query(std::string_view s) { return percent_encode(s, false); }

}  // namespace marrowfen::client
