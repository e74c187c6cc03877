#pragma once
// The common shape of a command that calls the daemon, and loose reading of its JSON answers
// (private to src/commands).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"

namespace marrowfen::commands {

struct Call {
    std::string_view method;  // "GET", "POST" or "DELETE"
    std::string path;         // from "/api/"
    std::optional<std::string> json_body;
    // Another node's API instead of the local daemon's; no token is sent there.
    std::optional<std::string> base;
    // The answer is raw bytes (a download) rather than JSON.
    bool bytes = false;
    // Further request headers (name, value), such as a signed call's.
    std::vector<std::pair<std::string, std::string>> headers = {};

    static Call get(std::string path) { return Call{"GET", std::move(path), std::nullopt, std::nullopt}; }
    static Call del(std::string path) { return Call{"DELETE", std::move(path), std::nullopt, std::nullopt}; }
    static Call post(std::string path, std::optional<std::string> json = std::nullopt) {
        return Call{"POST", std::move(path), std::move(json), std::nullopt};
    }
};

// Whether a 2xx answer is what a route of the daemon gives: JSON (or nothing at all) where a GET
// reads JSON; anything but the browser interface's page otherwise. A daemon without the route
// answers a GET with that page.
bool served(const client::HttpResponse& answer, bool bytes, std::string_view method = "GET");
// "the daemon does not serve GET /api/…", as the command's error.
Outcome not_served(const Call& call);

// Sends one request to the daemon. No answer: the two connection lines; a status outside
// 200-299: "Failed: HTTP {}", followed by ": " and answer_error() or, for a bare 404, missing_subject(); an answer that is not served() ends it as not_served(); all end the command with status 1. `own_statuses` are handed
// back to the caller instead.
// `daemon_hint` false leaves out the line that says to start the daemon.
std::expected<client::HttpResponse, Outcome> call_daemon(const mw_core::Config& config, const Call& call,
                                                         std::initializer_list<long> own_statuses = {},
                                                         bool daemon_hint = true);

// Whether this node's own daemon runs: one answers GET "/api/id" at daemon_base_url within 2 s
// with this node's id. A change to a running node then goes through its routes and takes effect
// at once; otherwise the file is edited and the daemon reads it at its next start.
bool own_daemon_running(const mw_core::Config& config, const mw_core::PeerId& own);
// The same for the identity of `--identity` (or the default key); with no key to load, no daemon
// can be running as this node.
bool own_daemon_running(const Cli& cli, const mw_core::Config& config);

// Said after a change of the configuration file while the node's daemon runs: it reads the file
// only at its next start. `effect` says what waits ("dials the peer").
void print_waits_for_next_start(std::string_view effect);

// The reason a refusing daemon gave: its JSON "error" text, or a short plain-text answer; empty
// when it gave none. One line, control characters blanked.
std::string answer_error(const client::HttpResponse& answer);
// What a bare 404 of a route means, named from the path ("no repository 'x' on this node");
// empty for paths that name nothing.
std::string missing_subject(std::string_view path);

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
