#pragma once
// Git exchange between nodes: the remote refs, fetch and push routes (answered here or forwarded
// to the owning node), and the access-list routes of the repositories this node owns.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "services/push_replay.hpp"
#include "mw_core/config.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::api {

struct AppState;

// Largest push bundle accepted when the configuration sets no `max_push_bytes`.
inline constexpr uint64_t kDefaultMaxPushBytes = uint64_t{4} << 30;

// One ref update of a signed push; empty `new_sha` deletes, empty `old_sha` expects no ref.
// `target` (the node the push is meant for) and `timestamp` (when it was signed, Unix seconds)
// sit under the signature too, so that a push cannot be applied again later or on another node;
// helpers that predate them leave them out.
struct PushRefUpdate {
    std::string pusher;
    std::string ref_name;
    std::string new_sha;
    std::string old_sha;
    std::optional<std::string> target = std::nullopt;
    std::optional<int64_t> timestamp = std::nullopt;
};

// The refs header: visible ASCII, standard Base64, a JSON array of updates (objects, or arrays
// of the four values in order, or of six with target and timestamp). Nothing when any of that
// fails, or when the updates disagree on pusher, target or timestamp.
std::optional<std::vector<PushRefUpdate>> decode_push_refs(std::string_view header);

// The answer to a push in the form without the binding (a remote helper older than this node).
inline constexpr std::string_view kUnboundPush =
    "push is not bound to a node and a time: every ref update in X-marrowfen-Push-Refs needs \"target\" (the peer "
    "id of the node the push is for) and \"timestamp\" (Unix seconds when it was signed); a git-remote-marrowfen "
    "older than this node sends neither: update it";

// Why a push whose signature holds may still not be applied here: not bound to a node and a
// time, bound to another node (its target resolved as the route resolves its path), or signed
// outside the window around `now`. The failure's text is the answer's "error".
std::expected<void, std::string> push_binding_check(const std::vector<PushRefUpdate>& updates,
                                                    const mw_core::config::Config& config,
                                                    const mw_core::PeerId& own, int64_t now);

// Why git must not be handed this update (a ref outside refs/ or malformed, an id that is not
// hex).
std::expected<void, std::string> push_update_check(const PushRefUpdate& u);

// The `git update-ref --stdin` transaction that moves every ref, each checked against the value
// it was found at (`current`, empty: absent), so that the refs move together or not at all.
std::string ref_transaction(const std::vector<PushRefUpdate>& updates, const std::vector<std::string>& current);

// A 64-hex name unchanged, a configured peer name's id, or the node's own short tag.
std::optional<std::string> resolve_peer_id(const mw_core::config::Config& config, const mw_core::PeerId& own,
                                           std::string_view name);



// A text safe inside a file name: characters other than ASCII letters, digits, "-", "." and
// "_" become "_".
std::string file_name_part(std::string_view text);

}  // namespace marrowfen::api
