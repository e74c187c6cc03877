#include "http.hpp"

#include <cstdio>

#include <fmt/core.h>

namespace marrowfen::commands {

std::expected<client::HttpResponse, Outcome> call_daemon(const mw_core::Config& config, const Call& call,
                                                         std::initializer_list<long> own_statuses) {
    auto url = call.base.value_or(client::daemon_base_url(config)) + call.path;
    client::DaemonClient http(!call.base);
    auto answer = call.method == "GET"      ? http.get(url)
                  : call.method == "DELETE" ? http.del(url)
                  : call.json_body          ? http.post_json(url, *call.json_body)
                                            : http.post(url);
    if (!answer) {
        std::fflush(stdout);
        fmt::print(stderr, "Failed to connect to daemon: {}\n", answer.error());
        fmt::print(stderr, "Make sure the daemon is running (marrowfen daemon)\n");
        return std::unexpected(refuse());
    }
    for (long s : own_statuses)
        if (answer->status == s) return std::move(*answer);
    if (!answer->ok()) {
        std::fflush(stdout);
        fmt::print(stderr, "Failed: HTTP {}\n", client::status_text(answer->status));
        return std::unexpected(refuse());
    }
    return std::move(*answer);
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
