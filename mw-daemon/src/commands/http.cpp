// GCC 12 at -O2 reports a false use of an uninitialised value inside libstdc++'s std::expected and std::string moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "http.hpp"

#include <cstdio>

#include <fmt/core.h>

namespace marrowfen::commands {

std::expected<client::HttpResponse, Outcome> call_daemon(const mw_core::Config& config, const Call& call,
                                                         std::initializer_list<long> own_statuses, bool daemon_hint) {
    auto url = call.base.value_or(client::daemon_base_url(config)) + call.path;
    client::DaemonClient http(!call.base);
    auto answer = call.method == "GET"      ? http.get(url)
                  : call.method == "DELETE" ? http.del(url)
                  : call.json_body          ? http.post_json(url, *call.json_body)
                                            : http.post(url);
    if (!answer) {
        std::fflush(stdout);
        fmt::print(stderr, "Failed to connect to daemon: {}\n", answer.error());
        if (daemon_hint) fmt::print(stderr, "Make sure the daemon is running (marrowfen daemon)\n");
        return std::unexpected(refuse());
    }
    for (long s : own_statuses)
        if (answer->status == s) return std::move(*answer);
    if (!answer->ok()) {
        std::fflush(stdout);
        fmt::print(stderr, "Failed: HTTP {}\n", client::status_text(answer->status));
        return std::unexpected(refuse());
    }
    if (!served(*answer, call.bytes, call.method)) return std::unexpected(not_served(call));
    return std::move(*answer);
}

namespace {
std::string media_type(std::string_view content_type) {
    auto mime = std::string(content_type.substr(0, content_type.find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mime;
}
}  // namespace

bool served(const client::HttpResponse& answer, bool bytes, std::string_view method) {
    auto mime = media_type(answer.content_type);
    // Only a GET can reach the page; other methods on a path without a route answer 405.
    if (bytes || method != "GET") return mime != "text/html";
    if (answer.body.empty() && mime.empty()) return true;
    return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

Outcome not_served(const Call& call) {
    std::fflush(stdout);
    return fail(fmt::format("the daemon does not serve {} {}", call.method, call.path.substr(0, call.path.find('?'))));
}

nlohmann::json loose_json(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

namespace {
const nlohmann::json* field(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> string_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    if (!f || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
}

std::string text_of(const nlohmann::json& j, std::string_view key) { return string_of(j, key).value_or("?"); }

uint64_t count_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    if (!f || !f->is_number_integer()) return 0;
    if (f->is_number_unsigned()) return f->get<uint64_t>();
    auto v = f->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

bool flag_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    return f && f->is_boolean() && f->get<bool>();
}

double number_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    return f && f->is_number() ? f->get<double>() : 0.0;
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
