#pragma once
// What the commands share: the configuration they read and write back, and the HTTP client that
// reaches the local daemon.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/parsed_command.hpp"
#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/failure.hpp"

namespace marrowfen::client {

// `--config`, else MARROWFEN_CONFIG (a missing file is an error for both), else the default file,
// created on first use. The error's message is the configuration error's own text.
std::expected<mw_core::Config, mw_core::ContextError> load_config(const cli::Cli& cli);

// Where commands that change the configuration save it: the file it was read from.
std::filesystem::path write_back_path(const cli::Cli& cli);

// MF_API_URL (trimmed, without trailing "/") when not blank, else the loopback URL at api_port.
std::string daemon_base_url(const mw_core::Config& config);

// MF_JOB_TOKEN (trimmed) when not blank, else the token file's trimmed content when not empty.
std::optional<std::string> bearer_token();

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string content_type;  // as the answer gave it; empty when it gave none
    bool ok() const { return status >= 200 && status <= 299; }
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

// A blocking HTTP client for calls to the daemon: the bearer token on every request (read at
// each call), no proxies, no overall time-out unless one is given per request.
class DaemonClient {
public:
    // `with_token` false: a plain client for another node, which gets no bearer token.
    explicit DaemonClient(bool with_token = true) : with_token_(with_token) {}

    // Sent with every request of this client, after its own headers (name, value).
    void add_headers(std::vector<std::pair<std::string, std::string>> headers) {
        for (auto& h : headers) extra_headers_.push_back(std::move(h));
    }

    using Result = std::expected<HttpResponse, std::string>;  // error: the transport's description

    Result get(const std::string& url, std::optional<std::chrono::milliseconds> timeout = {}) const;
    Result del(const std::string& url, std::optional<std::chrono::milliseconds> timeout = {}) const;
    // `content_type` empty: a request without a body.
    Result post(const std::string& url, std::string_view body = {}, std::string_view content_type = {},
                std::optional<std::chrono::milliseconds> timeout = {}) const;
    Result post_json(const std::string& url, const std::string& json,
                     std::optional<std::chrono::milliseconds> timeout = {}) const {
        return post(url, json, "application/json", timeout);
    }

    // A POST whose 2xx answer body goes to `on_data` piece by piece as it arrives (`on_data`
    // returns false to stop reading); any other answer is collected into the result's body.
    enum class StreamFailure : uint8_t {
        BeforeResponse,  // no answer: the daemon could not be reached
        AfterResponse,   // the answer began and its body failed part-way
    };
    using StreamError = mw_core::Failure<StreamFailure>;
    std::expected<HttpResponse, StreamError> post_stream(const std::string& url, const std::string& json,
                                                         const std::function<bool(std::string_view)>& on_data) const;

private:
    bool with_token_;
    std::vector<std::pair<std::string, std::string>> extra_headers_;
    Result send(std::string_view method, const std::string& url, std::optional<std::string_view> body,
                std::string_view content_type, std::optional<std::chrono::milliseconds> timeout) const;
    std::expected<HttpResponse, StreamError> transfer(std::string_view method, const std::string& url,
                                                      std::optional<std::string_view> body,
                                                      std::string_view content_type,
                                                      std::optional<std::chrono::milliseconds> timeout,
                                                      const std::function<bool(std::string_view)>* on_data) const;
};

// One path segment, percent-encoded.
std::string encode_segment(std::string_view s);
// One query value, percent-encoded.
std::string encode_query(std::string_view s);

}  // namespace marrowfen::client
