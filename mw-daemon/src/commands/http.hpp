#pragma once
// The common shape of a command that calls the daemon, and loose reading of its JSON answers
// (private to src/commands).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common.hpp"

namespace marrowfen::commands {

struct Call {
    std::string_view method;  // "GET", "POST" or "DELETE"
    std::string path;         // from "/api/"
    std::optional<std::string> json_body;
    // Another node's API instead of the local daemon's; no token is sent there.
    std::optional<std::string> base;
};

// Sends one request to the daemon. No answer: the two connection lines; a status outside
// 200-299: "Failed: HTTP {}"; both end the command with status 1. `own_statuses` are handed
// back to the caller instead.
std::expected<client::HttpResponse, Outcome> call_daemon(const mw_core::Config& config, const Call& call,
                                                         std::initializer_list<long> own_statuses = {});

// A body that is not JSON reads as null.
nlohmann::json loose_json(std::string_view body);
// A missing or non-string text reads as "?".
std::string text_of(const nlohmann::json& j, std::string_view key);
// A missing count, or one that is not a non-negative integer, reads as 0.
uint64_t count_of(const nlohmann::json& j, std::string_view key);
// True only for the JSON value true.
bool flag_of(const nlohmann::json& j, std::string_view key);
// Any JSON number as a double, else 0.
double number_of(const nlohmann::json& j, std::string_view key);
// The string value, when the key holds one.
std::optional<std::string> string_of(const nlohmann::json& j, std::string_view key);

}  // namespace marrowfen::commands
