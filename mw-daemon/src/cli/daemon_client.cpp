#include "cli/daemon_client.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "mw_core/daemon_access.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/http_status.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::client {

namespace {

std::optional<std::string> env_nonblank(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !mw_core::utf8::is_valid(v)) return std::nullopt;
    auto t = mw_core::identity::trim(v);
    if (t.empty()) return std::nullopt;
    return t;
}

// No byte below 32 other than tab, and no DEL.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<mw_core::Config, mw_core::ContextError> load_config(const cli::Cli& cli) {
    std::vector<std::string> unknown;
    auto c = mw_core::config::load_selected(cli.config, &unknown);
    if (!c) return std::unexpected(mw_core::ContextError(c.error().message()));
    // A misspelt key would otherwise pass without a word, and the next save drops it.
    if (!unknown.empty()) {
        const auto path = mw_core::sanitize_log(write_back_path(cli).string());
        const auto* d = std::get_if<cli::Daemon>(&cli.command);
        for (const auto& key : unknown) {
            if (d && !d->stop)
                mw_core::log::warn("marrowfen::config", "Unknown key {} in {} is ignored", mw_core::sanitize_log(key), path);
            else
                fmt::print(stderr, "Warning: unknown key {} in {} is ignored\n", mw_core::sanitize_log(key), path);
        }
    }
    return std::move(*c);
}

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
    return mw_core::daemon_access::local_api_url(config.api_port);
}

std::optional<std::string> bearer_token() {
    if (auto t = env_nonblank("MF_JOB_TOKEN")) return t;
    return mw_core::daemon_access::read_api_token();
}

std::string status_text(long status) { return mw_core::http_status_text(status); }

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

namespace {

// What one transfer writes into: the whole body, or 2xx bodies streamed to a callback.
struct Sink {
    CURL* handle = nullptr;
    std::string body;
    const std::function<bool(std::string_view)>* on_data = nullptr;
    bool got_data = false;
};

size_t sink_write(char* data, size_t size, size_t n, void* out) {
    auto* sink = static_cast<Sink*>(out);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (sink->on_data && status >= 200 && status <= 299) {
        sink->got_data = true;
        return (*sink->on_data)(std::string_view(data, len)) ? len : 0;
    }
    sink->body.append(data, len);
    return len;
}

}  // namespace

DaemonClient::Result DaemonClient::send(std::string_view method, const std::string& url,
                                        std::optional<std::string_view> body, std::string_view content_type,
                                        std::optional<std::chrono::milliseconds> timeout) const {
    auto r = transfer(method, url, body, content_type, timeout, nullptr);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::expected<HttpResponse, DaemonClient::StreamError> DaemonClient::post_stream(
    const std::string& url, const std::string& json, const std::function<bool(std::string_view)>& on_data) const {
    return transfer("POST", url, json, "application/json", std::nullopt, &on_data);
}

std::expected<HttpResponse, DaemonClient::StreamError> DaemonClient::transfer(
    std::string_view method, const std::string& url, std::optional<std::string_view> body,
    std::string_view content_type, std::optional<std::chrono::milliseconds> timeout,
    const std::function<bool(std::string_view)>* on_data) const {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return mw_core::fail(StreamFailure::BeforeResponse, "could not create an HTTP client");
    CURL* h = curl.get();
    Sink sink{h, {}, on_data};
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // System proxy settings and proxy variables are ignored: the daemon is reached directly.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));

    struct Headers {
        curl_slist* list = nullptr;
        ~Headers() { curl_slist_free_all(list); }
    } headers;
    auto add_header = [&](const std::string& line) { headers.list = curl_slist_append(headers.list, line.c_str()); };
    if (auto token = with_token_ ? bearer_token() : std::nullopt; token && valid_header_value(*token)) add_header("authorization: " + mw_core::daemon_access::bearer_value(*token));
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        std::string_view b = body.value_or(std::string_view{});
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        if (!content_type.empty()) add_header("content-type: " + std::string(content_type));
        else add_header("content-type:");  // no body type for an empty POST
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    for (const auto& [name, value] : extra_headers_)
        if (valid_header_value(value)) add_header(name + ": " + value);
    add_header("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(h);
    HttpResponse out;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    if (rc == CURLE_WRITE_ERROR && sink.got_data) return out;  // the reader stopped on purpose
    if (rc != CURLE_OK)
        return mw_core::fail(out.status != 0 ? StreamFailure::AfterResponse : StreamFailure::BeforeResponse,
                             std::string(*err ? err : curl_easy_strerror(rc)));
    out.body = std::move(sink.body);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
    return out;
}

namespace {
std::string percent_encode(std::string_view s, bool keep_slash) {
    std::string out;
    for (unsigned char c : s) {
        bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (unreserved) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}
}  // namespace

std::string encode_segment(std::string_view s) { return percent_encode(s, false); }
std::string encode_query(std::string_view s) { return percent_encode(s, false); }

}  // namespace marrowfen::client
