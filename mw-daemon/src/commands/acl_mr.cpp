// The access-list and merge-request commands: calls to the repository routes.
#include <cctype>
#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "http.hpp"
#include "mw_collab/merge_request.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_daemon/services/known_peers.hpp"

namespace marrowfen::commands {

namespace {

using nlohmann::json;
using client::encode_segment;

std::string repo_path(const std::string& repo, std::string_view tail) {
    return "/api/repos/" + encode_segment(repo) + std::string(tail);
}

// Up to `n` characters (code points) of `s`.
std::string first_chars(const std::string& s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++count;
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The API base of another node, found as the daemon's proxied git routes find it: among the
// entries that name the node with an API port (the local daemon's known peers when it answers,
// then the configured bootstrap entries), the best scored one.
std::optional<std::string> peer_api_base(const mw_core::Config& config, const std::string& target) {
    std::vector<std::string> known;
    auto peers = client::DaemonClient().get(client::daemon_base_url(config) + "/api/peers", std::chrono::seconds(5));
    if (peers && peers->ok()) {
        auto j = loose_json(peers->body);
        if (j.is_object() && j.contains("discovered_peers") && j["discovered_peers"].is_array())
            for (const auto& e : j["discovered_peers"])
                if (e.is_string()) known.push_back(e.get<std::string>());
    }
    for (const auto& entry : config.bootstrap_peers)
        if (auto canon = api::canonical_peer_entry(entry)) known.push_back(*canon);
    auto address = api::resolve_peer_api_address(known, config, target);
    if (!address) return std::nullopt;
    return fmt::format("http://{}:{}", api::url_host(address->first), address->second);
}

Outcome acl_command(const Cli& cli, const cli::AclAction& action) {
    using A = cli::AclAction;
    MW_CMD_TRY(identity, load_identity(cli));
    (void)identity;
    MW_CMD_TRY(config, config_for(cli));
    if (const auto* g = std::get_if<A::Grant>(&action.leaf)) {
        json body = {{"action", "grant"}, {"peer_id", g->peer_id}, {"ref_pattern", g->ref_pattern}};
        MW_CMD_TRY(answer, call_daemon(config, Call::post(repo_path(g->repo, "/acl"), body.dump())));
        (void)answer;
        fmt::print("Granted push access to {} on {} ({})\n", g->peer_id, g->repo, g->ref_pattern);
        return 0;
    }
    if (const auto* r = std::get_if<A::Revoke>(&action.leaf)) {
        json body = {{"action", "revoke"}, {"peer_id", r->peer_id}};
        MW_CMD_TRY(answer, call_daemon(config, Call::post(repo_path(r->repo, "/acl"), body.dump())));
        (void)answer;
        fmt::print("Revoked push access from {} on {}\n", r->peer_id, r->repo);
        return 0;
    }
    const auto& show = std::get<A::Show>(action.leaf);
    MW_CMD_TRY(answer, call_daemon(config, Call::get(repo_path(show.repo, "/acl"))));
    auto j = loose_json(answer.body);
    fmt::print("ACL for {}:\n  Owner: {}\n  Version: {}\n", show.repo, text_of(j, "owner"), count_of(j, "version"));
    if (j.is_object() && j.contains("grants") && j["grants"].is_array()) {
        if (j["grants"].empty()) {
            fmt::print("  Grants: (none)\n");
        } else {
            fmt::print("  Grants:\n");
            for (const auto& g : j["grants"]) fmt::print("    {} -> {}\n", text_of(g, "peer_id"), text_of(g, "ref_pattern"));
        }
    }
    return 0;
}

// Whether the branch list of `repo` answered at `call` names `branch`; a failed call has ended the
// command with its own message.
std::expected<bool, Outcome> has_branch(const mw_core::Config& config, const Call& call, const std::string& branch,
                                        const std::string& repo) {
    auto answer = call.base ? call_daemon(config, call, {404}) : call_daemon(config, call);
    // The failed call's outcome by value first: built in place from the answer, GCC 12 warns of
    // a member it thinks unset.
    if (!answer) {
        Outcome failed = answer.error();
        return std::unexpected(failed);
    }
    if (answer->status == 404) {
        // The generic wording would name this node.
        std::fflush(stdout);
        fmt::print(stderr, "Failed: HTTP {}: no repository '{}' on the target node\n",
                   client::status_text(answer->status), repo);
        return std::unexpected(refuse());
    }
    auto j = loose_json(answer->body);
    if (!j.is_array()) return false;
    for (const auto& b : j)
        if (string_of(b, "name") == branch) return true;
    return false;
}

Outcome mr_create(const Cli& cli, const mw_core::Config& config, const mw_core::Identity& identity,
                  const cli::MrAction::Create& c) {
    const std::string own = identity.peer_id().to_string();
    std::string target = c.target_peer;
    if (!is_hex64(target)) {
        // The node's own tag is no peer it has met, so the configuration cannot resolve it.
        auto name = mw_core::identity::load_display_name();
        if (name && mw_core::PeerName{*name, identity.peer_id()}.short_tag() == target) target = own;
        else if (auto resolved = config.resolve_peer(target)) target = resolved->to_string();
    }
    const bool remote = target != own;
    std::optional<std::string> base;
    if (remote) {
        base = peer_api_base(config, target);
        if (!base || !mw_core::PeerId::from_str(target)) {
            fmt::print(stderr, "Cannot reach target peer. Add them as a bootstrap peer first:\n");
            fmt::print(stderr, "  marrowfen peer add /ip4/<IP>/tcp/9418/api/7878\n");
            return refuse();
        }
    }

    // Both branches must exist before anything is proposed: the source on this node, the
    // target on the target's node.
    MW_CMD_TRY(has_source, has_branch(config, Call::get(repo_path(c.source_repo, "/branches")), c.source_branch, c.source_repo));
    if (!has_source) {
        fmt::print(stderr, "Source branch {} does not exist in {}\n", c.source_branch, c.source_repo);
        return refuse();
    }
    Call branches = Call::get(repo_path(c.repo, "/branches"));
    if (remote) {
        branches.base = base;
        // A private repository shows its branches to the peers its owner lets in.
        for (auto& h : mw_core::identity::peer_call_headers(identity, "GET", branches.path, {})) branches.headers.push_back(h);
    }
    MW_CMD_TRY(has_target, has_branch(config, branches, c.target_branch, c.repo));
    if (!has_target) {
        fmt::print(stderr, "Target branch {} does not exist in {}\n", c.target_branch, c.repo);
        return refuse();
    }

    json body = {{"source_repo", c.source_repo},
                 {"source_branch", c.source_branch},
                 {"target_branch", c.target_branch},
                 {"title", c.title},
                 {"description", c.description}};
    if (remote) {
        // The owner's node takes the request from this node when this node signed it.
        auto mr = mw_collab::merge_request::MergeRequest::create(identity, c.source_repo, c.source_branch,
                                                                 *mw_core::PeerId::from_str(target), c.repo,
                                                                 c.target_branch, c.title, c.description);
        body["id"] = mr.id;
        body["author"] = own;
        body["signature"] = mw_core::hex::encode(mr.signature);
    }
    Call call = Call::post(repo_path(c.repo, "/merge-requests"), body.dump());
    if (remote) {
        call.base = base;
        const auto* bytes = reinterpret_cast<const uint8_t*>(call.json_body->data());
        for (auto& h : mw_core::identity::peer_call_headers(identity, "POST", call.path,
                                                            std::span<const uint8_t>(bytes, call.json_body->size())))
            call.headers.push_back(h);
    }
    (void)cli;
    MW_CMD_TRY(answer, remote ? call_daemon(config, call, {401}) : call_daemon(config, call));
    if (answer.status == 401) {
        // A node that does not take signed requests from other nodes: the way that works is for
        // the owner to take the fork in and propose it there.
        std::fflush(stdout);
        fmt::print(stderr, "Failed: HTTP {}\n", client::status_text(answer.status));
        fmt::print(stderr,
                   "The node that owns {} takes merge requests only from its own user. Share your fork as "
                   "marrowfen://{}/{} so that its owner can clone it and create the merge request there.\n",
                   c.repo, own, c.source_repo);
        return refuse();
    }
    auto j = loose_json(answer.body);
    fmt::print("Merge request created:\n  ID:     {}\n  Status: {}\n\nThe repo owner will review your proposal.\n",
               text_of(j, "id"), text_of(j, "status"));
    return 0;
}

Outcome mr_command(const Cli& cli, const cli::MrAction& action) {
    using M = cli::MrAction;
    MW_CMD_TRY(identity, load_identity(cli));
    MW_CMD_TRY(config, config_for(cli));
    if (const auto* c = std::get_if<M::Create>(&action.leaf)) return mr_create(cli, config, identity, *c);
    const std::string& repo = std::holds_alternative<M::List>(action.leaf) ? std::get<M::List>(action.leaf).repo
                                                                            : std::get<M::Info>(action.leaf).repo;
    MW_CMD_TRY(answer, call_daemon(config, Call::get(repo_path(repo, "/merge-requests"))));
    auto j = loose_json(answer.body);
    if (!j.is_array()) j = json::array();
    if (std::holds_alternative<M::List>(action.leaf)) {
        if (j.empty()) {
            fmt::print("No merge requests for {}\n", repo);
            return 0;
        }
        fmt::print("{:<36} {:<20} {:<30}\n", "ID", "AUTHOR", "TITLE");
        for (const auto& m : j)
            fmt::print("{:<36} {:<20} {:<30}\n", text_of(m, "id"), first_chars(text_of(m, "author"), 20), text_of(m, "title"));
        return 0;
    }
    const auto& id = std::get<M::Info>(action.leaf).id;
    for (const auto& m : j) {
        if (string_of(m, "id") != id) continue;
        fmt::print("Merge Request {}\n  Author:       {}\n  Title:        {}\n  Description:  {}\n"
                   "  Source:       {}:{}\n  Target:       {}:{}\n",
                   id, text_of(m, "author"), text_of(m, "title"), text_of(m, "description"), text_of(m, "source_repo"),
                   text_of(m, "source_branch"), repo, text_of(m, "target_branch"));
        return 0;
    }
    fmt::print(stderr, "Merge request {} not found in {}\n", id, repo);
    return refuse();
}

}  // namespace

Outcome acl(const Cli& cli, const cli::AclAction& action) { return acl_command(cli, action); }
Outcome mr(const Cli& cli, const cli::MrAction& action) { return mr_command(cli, action); }

}  // namespace marrowfen::commands
