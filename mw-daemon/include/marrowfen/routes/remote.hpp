#pragma once
// Git exchange between nodes: the remote refs, fetch and push routes (answered here or forwarded
// to the owning node), and the access-list routes of the repositories this node owns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowfen/http/router.hpp"
#include "mw_core/config.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::api {

struct AppState;

// Largest push bundle accepted when the configuration sets no `max_push_bytes`.
inline constexpr uint64_t kDefaultMaxPushBytes = uint64_t{4} << 30;

// One ref update of a signed push; empty `new_sha` deletes, empty `old_sha` expects no ref.
struct PushRefUpdate {
    std::string pusher;
    std::string ref_name;
    std::string new_sha;
    std::string old_sha;
};

// The refs header: visible ASCII, standard Base64, a JSON array of updates (objects, or arrays
// of the four values in order). Nothing when any of that fails.
std::optional<std::vector<PushRefUpdate>> decode_push_refs(std::string_view header);

// Why git must not be handed this update (a ref outside refs/ or malformed, an id that is not
// hex); nothing when it is fine.
std::optional<std::string> push_update_problem(const PushRefUpdate& u);

// The `git update-ref --stdin` transaction that moves every ref, each checked against the value
// it was found at (`current`, empty: absent), so that the refs move together or not at all.
std::string ref_transaction(const std::vector<PushRefUpdate>& updates, const std::vector<std::string>& current);

// A 64-hex name unchanged, a configured peer name's id, or the node's own short tag.
std::optional<std::string> resolve_peer_id(const mw_core::config::Config& config, const mw_core::PeerId& own,
                                           std::string_view name);

// Host and API port of a node from the known-peer entries carrying "/mf/<id>"; hosts that name
// the cloud metadata address are skipped. With `proven_only`, entries known only from other
// daemons' exchange answers are skipped too: anyone can claim an id there, so nothing that carries
// the cluster token or a push goes to such an address until the peer has proven its id.
std::optional<std::pair<std::string, uint16_t>> resolve_peer_api_address(const AppState& state,
                                                                         std::string_view peer_id,
                                                                         bool proven_only = false);


// A text safe inside a file name: characters other than ASCII letters, digits, "-", "." and
// "_" become "_".
std::string file_name_part(std::string_view text);

}  // namespace marrowfen::api
