#include "http/extract.hpp"

namespace marrowfen::api {

namespace {

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool json_content_type(const Request& req) {
    auto ct = req.header("content-type");
    if (!ct) return false;
    auto mime = lowercase(ct->substr(0, ct->find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(mime.begin());
    if (!mime.starts_with("application/")) return false;
    auto sub = std::string_view(mime).substr(12);
    return sub == "json" || sub.ends_with("+json");
}

int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out.push_back(' ');
        else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2])));
            i += 2;
        } else out.push_back(s[i]);
    }
    return out;
}

}  // namespace

Task<std::expected<mw_core::json::Json, Response>> json_body(const Request& req) {
    if (!json_content_type(req))
        co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    auto body = co_await req.read_body();
    if (!body) co_return std::unexpected(std::move(body.error()));
    // One bounded pass: syntax, nesting and numbers out of range are 400; a repeated key in a
    // well-formed document is a data error (422).
    auto doc = mw_core::json::parse_strict_kind(*body);
    if (doc) co_return std::move(*doc);
    if (doc.error().kind == mw_core::json::StrictParseError::Kind::Duplicate)
        co_return std::unexpected(json_body_mismatch(doc.error().error.message));
    co_return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + doc.error().error.message));
}

Response json_body_mismatch(std::string_view why) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(why));
}

std::expected<std::map<std::string, std::string>, Response> query_map(const Request& req,
                                                                      std::initializer_list<std::string_view> single_keys) {
    std::map<std::string, std::string> out;
    std::string_view q = req.query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        bool single = std::find(single_keys.begin(), single_keys.end(), key) != single_keys.end();
        if (single && out.contains(key))
            return std::unexpected(Response::text(400, "Failed to deserialize query string: duplicate field `" + key + "`"));
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

std::expected<std::string, Response> text_field_record(const mw_core::json::Json& body, std::string_view record,
                                                       std::string_view field) {
    const mw_core::json::Json* v = nullptr;
    if (body.is_object()) {
        auto it = body.find(std::string(field));
        if (it == body.end()) return std::string();
        v = &*it;
    } else if (body.is_array()) {
        if (body.empty()) return std::string();
        if (body.size() > 1)
            return std::unexpected(json_body_mismatch("invalid length " + std::to_string(body.size()) + ", expected struct " +
                                                      std::string(record) + " with 1 element"));
        v = &body[0];
    } else {
        return std::unexpected(json_body_mismatch(mw_core::json::invalid_type(body, "struct " + std::string(record)).message));
    }
    if (!v->is_string()) return std::unexpected(json_body_mismatch(mw_core::json::invalid_type(*v, "a string").message));
    return v->get<std::string>();
}

Response json_answer(unsigned status, const nlohmann::json& v) {
    return Response::json_text(status, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response json_answer(unsigned status, const mw_core::json::Json& v) {
    return Response::json_text(status, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace marrowfen::api
