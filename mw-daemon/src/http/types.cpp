#include <nlohmann/json.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

namespace {
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}
}  // namespace

Response Response::bare(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

namespace {
Response typed(unsigned status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.push_back({"content-type", std::move(content_type)});
    return r;
}
}  // namespace

Response Response::text(unsigned status, std::string body) {
    return typed(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::json_text(unsigned status, std::string body) {
    return typed(status, std::move(body), "application/json");
}

Response Response::error(unsigned status, std::string_view message) {
    nlohmann::json j = {{"error", std::string(message)}};
    return json_text(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

const std::string& Request::param(std::string_view name) const {
    static const std::string empty;
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return empty;
}

Task<std::expected<std::string, Response>> Request::read_body() const {
    if (!body_reader) co_return std::string();
    co_return co_await body_reader();
}

Task<std::expected<std::uint64_t, Response>> Request::save_body(const std::string& path, std::uint64_t limit) const {
    if (!body_saver) co_return std::unexpected(Response::bare(500));
    co_return co_await body_saver(path, limit);
}

}  // namespace marrowfen::api
