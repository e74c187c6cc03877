#pragma once
// Request extraction shared by the route families: JSON bodies and query strings, refused with
// the framework-style statuses and plain-text reasons before a handler runs; and JSON answers.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mw_daemon/http/router.hpp"
#include "mw_core/json.hpp"

namespace marrowfen::api {

// The body as a JSON document: 415 without a JSON content type, the body reader's 413 or 400,
// 400 when it is not JSON, 422 when an object repeats a key.
Task<std::expected<mw_core::json::Json, Response>> json_body(const Request& req);

// 422 "Failed to deserialize the JSON body into the target type: {why}".
Response json_body_mismatch(std::string_view why);

// The query string as a map of decoded keys to values; a repeated key in `single_keys` answers
// 400 "Failed to deserialize query string: ...".
std::expected<std::map<std::string, std::string>, Response> query_map(const Request& req,
                                                                      std::initializer_list<std::string_view> single_keys);

// A record of one text field, read as an object (absent: empty text) or as a one-element array.
std::expected<std::string, Response> text_field_record(const mw_core::json::Json& body, std::string_view record,
                                                       std::string_view field);

// What a route's check of its body or query gives the router: the refusal, or nothing to go on.
template <class T>
std::optional<Response> refusal_of(std::expected<T, Response> parsed) {
    if (parsed) return std::nullopt;
    return std::move(parsed.error());
}

// Answers built as free-form JSON (keys in byte order) or from declared records (keys in order).
Response json_answer(unsigned status, const nlohmann::json& v);
Response json_answer(unsigned status, const mw_core::json::Json& v);

}  // namespace marrowfen::api
