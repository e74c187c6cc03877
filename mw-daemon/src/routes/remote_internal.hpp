#pragma once
// Shared by the remote route files only: the client for calls to the owning node, the private
// folder for bundles in flight, and the per-repository push order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch/peer_client.hpp"
#include "mw_daemon/http/router.hpp"
#include "services/remote_exchange.hpp"
#include "services/rwlock.hpp"

namespace marrowfen::api::remote {

inline constexpr std::string_view kTarget = "marrowfen::api::remote";
using fetch::PeerAnswer;
using fetch::PeerRequest;

// Percent-encodes one path segment (all but RFC 3986 unreserved characters).
std::string encode_path_segment(std::string_view s);

// The owner's JSON "error" text in `body`, one line of at most 400 bytes; empty when it gave none.
std::string peer_reason(std::string_view body);

// What a forwarding node answers for an owner's answer outside 2xx: its 404 stays a 404 with its
// reason ("repo 'x' not found"), anything else is a 502 that says what the owner answered.
Response forwarded_refusal(std::string_view target, std::string_view repo, unsigned status, std::string_view body);

// The node's folder only this process may enter (0700, random name), made once, for bundles in
// flight (the state's RemoteExchange holds it).
std::expected<std::filesystem::path, std::string> private_dir(RemoteExchange& exchange);

// A fresh path in the private folder: `stem` with a random UUID in place of "{}".
std::expected<std::filesystem::path, std::string> private_file(RemoteExchange& exchange, std::string_view pattern);

// 200 with the file streamed as "application/x-git-bundle"; the file lives until sent.
Response bundle_response(std::shared_ptr<TempFile> file);

}  // namespace marrowfen::api::remote
