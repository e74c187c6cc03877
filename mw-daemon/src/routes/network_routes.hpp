#pragma once
// The network repository view (what the bootstrap peers host, merged by history) and browsing
// of a peer's repository without adding it to this node.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

using RefPair = std::pair<std::string, std::string>;  // (commit id, ref name)

// (sha, ref) pairs from a refs list whose elements are [sha, ref] arrays or objects with
// "sha"/"oid" and "ref"/"refname"/"name"; elements that do not normalise are dropped.
std::vector<RefPair> ref_pairs_from_json(const nlohmann::json& refs);

// The refs answer of a peer read strictly: a JSON array of two-string arrays, else nothing.
std::vector<RefPair> strict_ref_pairs(std::string_view body);

// One peer's copy of one repository.
struct NetworkRepoCopy {
    std::string name;
    std::string owner;
    std::string description;
    std::string clone_url;
    std::string history_id;
    std::string head_sha;
    std::vector<RefPair> refs;
    std::string source;
};

// (source "host:port", the peer's repository list or nothing when it failed) in, one row per
// repository history (or per owner and name without one) out, best seeded first.
std::vector<nlohmann::json> merge_network_repos(
    const std::vector<std::pair<std::string, std::optional<std::vector<nlohmann::json>>>>& input);

// How long the refs look-ups of one view may go on; later ones are not started.
using Deadline = std::chrono::steady_clock::time_point;

// Adds "history_id", "head_sha" and "refs" to a listing value that carries neither history nor
// usable refs, from the peer's refs route. A failed look-up leaves the value unchanged.
Task<nlohmann::json> enrich_network_repo_history(std::string host, uint16_t port, nlohmann::json repo,
                                                 Deadline deadline);
// Every value of a peer's list, at most a few look-ups at once; results in the order they end.
Task<std::vector<nlohmann::json>> enrich_network_repos_history(std::string host, uint16_t port,
                                                               std::vector<nlohmann::json> repos, Deadline deadline);

// The query of the browse routes.
struct RepoBrowseQuery {
    std::optional<std::string> ref;
    std::optional<std::string> path;
    std::optional<std::string> owner;
    std::optional<std::string> head_sha;
};

// A peer that has the repository but did not answer the view itself.
struct Candidate {
    std::string endpoint;  // url_host(host) ":" port
    std::string owner;     // its "peer_id", empty when unknown
    std::string head_sha;  // head commit from its refs, empty when none
    std::string host;      // as parsed, for connecting
    uint16_t port = 0;
};

// Bounds of the local mirrors of browsed repositories.
struct BrowseCacheLimits {
    std::size_t max_entries = 64;
    std::uintmax_t max_bytes = 2ull * 1024 * 1024 * 1024;
    std::chrono::seconds max_age{7 * 24 * 3600};
    std::chrono::seconds transient_age{3600};  // a bundle or clone left by a run that died
};

// Key of a mirror: lowercase hex SHA-256 of owner, name, head and ref, each followed by a zero byte.
std::string browse_cache_key(std::string_view owner, std::string_view name, std::string_view head,
                             std::string_view ref);

// Removes mirrors older than the age bound, then the least recently used ones beyond the entry
// and byte bounds, and stale transient files; `keep` (a key) is never removed.
void prune_browse_cache(const std::filesystem::path& cache, std::string_view keep, const BrowseCacheLimits& limits,
                        std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Largest bundle the browse downloads from a peer.
inline constexpr std::uint64_t kMaxBrowseBundle = 512ull * 1024 * 1024;

// The tree (file false) or file view of a bootstrap peer's repository: the peer's own route
// first, else a mirror made from its bundle. A JSON value, or a bare status.
Task<std::expected<nlohmann::json, int>> network_repo_browse(const SharedState& state, std::string name,
                                                             RepoBrowseQuery query, bool file);

}  // namespace marrowfen::api
