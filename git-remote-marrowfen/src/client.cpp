/*
 * Carries the remote helper's HTTP requests to the node's daemon and turns the answers into values
 * the helper can report to git. The daemon's address comes from the environment or the configured
 * port, and the bearer token is read anew for each request. Requests pass through one libcurl
 * routine, which sends a body from memory or from a file and delivers the answer to a file, a
 * callback or a string. On top of it sit the refs listing, the percent-encoding of URL parts and
 * the extraction of a short reason from an error answer.
 */
#include "helper_daemon.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include "mw_core/config.hpp"
#include "mw_core/daemon_access.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/http_status.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/json.hpp"

namespace remote_helper {

// Ends the process with status 1 when the port cannot be determined, so callers get either a URL
// or no return at all. With the variable set, the configuration is not read.
std::string daemon_url() {
    if (const char* v = std::getenv("MARROWFEN_DAEMON_URL")) return v;
    auto port = configured_api_port();
    if (!port) {
        // Guessing the default port would send the push or fetch to whatever node listens there.
        std::fprintf(stderr, "Error: %s\n", port.error().c_str());
        std::fflush(stderr);
        std::exit(1);
    }
    return mw_core::daemon_access::local_api_url(*port);
}

std::expected<uint16_t, std::string> configured_api_port() {
    // The file the other commands read, but never created here: git runs the helper, and a
    // clone must not leave a fresh configuration behind.
    std::filesystem::path path;
    if (auto env = mw_core::config::env_config_path()) {
        path = *env;
    } else {
        path = mw_core::config::default_config_path();
        std::error_code ec;
        // Only the default path may be absent, which gives the default port. A path named by the
        // environment goes straight to the load below.
        if (!std::filesystem::exists(path, ec)) return mw_core::daemon_access::kDefaultApiPort;
    }
    auto config = mw_core::Config::load(path);
    if (!config) return std::unexpected(fmt::format("cannot read the configuration {}: {}", path.string(), config.error().message()));
    return config->api_port;
}

std::filesystem::path token_path() { return mw_core::daemon_access::api_token_path(); }

// Empty when there is no token or when the value holds a control character other than tab: a line
// break in it would end the header and start another one.
std::optional<std::string> authorization_header() {
    // Read at each call: a daemon restarted meanwhile has written a new token.
    auto token = mw_core::daemon_access::read_api_token();
    if (!token) return std::nullopt;
    auto value = mw_core::daemon_access::bearer_value(*token);
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    return value;
}

namespace {
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t to_string(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
}
size_t to_file(char* p, size_t size, size_t n, void* ud) { return std::fwrite(p, size, n, static_cast<FILE*>(ud)) * size; }
size_t from_file(char* p, size_t size, size_t n, void* ud) { return std::fread(p, size, n, static_cast<FILE*>(ud)); }

// What the sink callback needs, as plain pointers into the running request. They must stay valid
// until the transfer ends.
struct SinkTarget {
    CURL* curl;
    const std::function<bool(std::string_view)>* sink;
    std::string* error_body;
};

// Splits the answer by status: a 2xx body goes to the sink, any other body to `error_body`, so
// error text is never taken for payload. A sink that returns false makes this return 0, which curl
// treats as a write error and aborts on.
size_t to_sink(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<SinkTarget*>(ud);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // An error answer's body is short text, kept for the message.
        if (t->error_body->size() < 64 * 1024) t->error_body->append(p, size * n);
        return size * n;
    }
    return (*t->sink)(std::string_view(p, size * n)) ? size * n : 0;
}
}  // namespace

// An HTTP error status is still a Response here, so callers must check `status`. The error side
// means that no complete exchange took place or that a local file could not be opened or written.
std::expected<Response, std::string> send(const Request& req) {
    // The function-local static runs curl's global set-up once, before the first handle is
    // created.
    static CurlGlobal once;
    CURL* c = curl_easy_init();
    if (!c) return std::unexpected(std::string("cannot create HTTP client"));
    Response res;
    curl_slist* headers = nullptr;
    // Without a usable token the request still goes out, just without this header.
    if (auto auth = authorization_header()) headers = curl_slist_append(headers, ("Authorization: " + *auth).c_str());
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // An empty value removes the "Expect: 100-continue" header curl may add to a larger POST, and
    // with it the wait for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // The asterisk matches every host, so proxy settings in the environment are ignored.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // With `idle_bound` there is no limit on the total time: the transfer fails after 30 seconds
    // below 1 byte per second. Otherwise the whole exchange must end within 30 seconds.
    if (req.idle_bound) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    } else {
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    FILE* in = nullptr;
    FILE* out = nullptr;
    SinkTarget sink_target{c, &req.response_sink, &res.body};
    // Any other method is sent as curl's default, a GET without a body.
    if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (req.body_file) {
            in = std::fopen(req.body_file->c_str(), "rb");
            if (!in) {
                curl_slist_free_all(headers);
                curl_easy_cleanup(c);
                return std::unexpected(fmt::format("cannot open {}", req.body_file->string()));
            }
            std::error_code ec;
            auto size = std::filesystem::file_size(*req.body_file, ec);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, from_file);
            curl_easy_setopt(c, CURLOPT_READDATA, in);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ec ? 0 : size));
        } else {
            // curl keeps this pointer and does not copy the body, so the request must outlive the
            // transfer. The explicit size lets the body hold zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }
    // A file takes precedence over a sink, and a sink over the string. With a file, the body of an
    // error answer lands there too, and `res.body` stays empty.
    if (req.response_file) {
        out = std::fopen(req.response_file->c_str(), "wb");
        if (!out) {
            if (in) std::fclose(in);
            curl_slist_free_all(headers);
            curl_easy_cleanup(c);
            return std::unexpected(fmt::format("cannot create {}", req.response_file->string()));
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
    } else if (req.response_sink) {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_sink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink_target);
        // A streamed body (a bundle) in pieces of up to this much, not curl's 16 KiB: fewer
        // writes on to the sink's pipe.
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    if (in) std::fclose(in);
    // Closing flushes buffered bytes, so a full disk may show only here. The result is kept until
    // a transport error, reported first, has been ruled out.
    bool write_failed = out && std::fclose(out) != 0;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK)
        return std::unexpected(fmt::format("error sending request for url ({}): {}", req.url, curl_easy_strerror(rc)));
    if (write_failed) return std::unexpected(fmt::format("cannot write {}", req.response_file->string()));
    return res;
}

std::expected<Response, std::string> http_get(const std::string& url) {
    Request r;
    r.url = url;
    return send(r);
}

std::string status_text(long status) { return mw_core::http_status_text(status); }

// Takes the "error" string of a JSON object, or a body that is no JSON object if it has at most
// 1024 bytes and no '<', which keeps HTML pages out. An object without that string gives an empty
// reason.
std::string answer_reason(const Response& res) {
    std::string text;
    if (auto doc = mw_core::json::parse_strict(res.body); doc && doc->is_object()) {
        if (auto it = doc->find("error"); it != doc->end() && it->is_string()) text = it->get<std::string>();
    } else if (res.body.size() <= 1024 && res.body.find('<') == std::string::npos) {
        text = res.body;
    }
    std::string out;
    // Control characters become spaces and the result stops at 400 bytes: "no\nsuch\n" ends as "no
    // such".
    for (unsigned char c : text) {
        if (out.size() >= 400) break;
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    return out;
}

// Works byte by byte, so a slash cannot add a path level: "a/b" becomes "a%2Fb".
std::string encode_segment(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A daemon that is unreachable or answers with an error still yields a listing, with `reachable`
// unset and `failure` filled in; `answered` tells the two apart. The error side is left for a 2xx
// answer whose body does not parse as a list of pairs.
std::expected<RefsListing, std::string> list_remote_refs(const std::string& peer, const std::string& repo) {
    RefsListing listing;
    auto url = daemon_url() + "/api/remote/" + encode_segment(peer) + "/" + encode_segment(repo) + "/refs";
    auto res = http_get(url);
    if (!res) {
        std::fputs("marrowfen: daemon not reachable, checking local config\n", stderr);
        listing.failure = res.error();
        return listing;
    }
    if (res->status < 200 || res->status > 299) {
        // The daemon answered: say what it said, not that it was not there.
        listing.answered = true;
        auto why = answer_reason(*res);
        if (why.empty() && res->status == 404)
            why = fmt::format("no repository '{}' at peer '{}' known to the local daemon", repo, peer);
        listing.failure = "HTTP " + status_text(res->status) + (why.empty() ? "" : ": " + why);
        return listing;
    }
    listing.reachable = true;
    auto doc = mw_core::json::parse_strict(res->body);
    if (!doc) return std::unexpected(doc.error().message);
    auto pairs = mw_core::json::read<std::vector<std::vector<std::string>>>(*doc);
    if (!pairs) return std::unexpected(pairs.error().message);
    for (auto& p : *pairs) {
        // One entry of the wrong length fails the whole listing, rather than passing on a partial
        // set of refs.
        if (p.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", p.size()));
        // The object id comes first, then the ref name.
        listing.refs.emplace_back(std::move(p[0]), std::move(p[1]));
    }
    return listing;
}

}  // namespace remote_helper
