// The push access list of a repository this node owns: shown to anyone (the local user alone
// for an unseeded one), changed by the local user, and written back to the configuration so that it outlives the daemon.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/remote.hpp"
#include "routes/repo_access.hpp"
#include "services/config_edits.hpp"
#include "services/hosted_repos.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

namespace {

constexpr std::string_view kAclTarget = "marrowfen::api::acl";

std::string unknown_peer(std::string_view text) {
    if (text.find('#') != std::string_view::npos)
        return fmt::format("'{0}' is not a peer id and no name pinned on this node: give the peer's id (64 hex digits), "
                           "or pin the name with `marrowfen peer alias {0} <peer_id>` and restart the daemon",
                           text);
    return fmt::format("'{}' is not a peer id (64 hex digits) nor a name pinned on this node", text);
}

}  // namespace

Task<Response> get_acl(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    // Whom an unseeded repository lets push is as private as its history.
    if (hidden_from(req, *g, req.param("name"))) co_return Response::bare(404);
    auto it = g->repos->acls.find(req.param("name"));
    if (it == g->repos->acls.end()) co_return Response::bare(404);
    const auto& acl = it->second;
    nlohmann::json grants = nlohmann::json::array();
    for (const auto& grant : acl.grants())
        grants.push_back({{"peer_id", grant.peer_id.to_string()}, {"ref_pattern", grant.ref_pattern}});
    nlohmann::json j;
    j["grants"] = std::move(grants);
    j["owner"] = acl.owner().to_string();
    j["repo_name"] = acl.repo_name();
    j["version"] = acl.version();
    co_return json_answer(200, j);
}

namespace {

struct AclUpdateBody {
    std::string action;
    std::string peer_text;
    std::optional<std::string> pattern;
};

Task<std::expected<AclUpdateBody, Response>> read_update_acl(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(std::move(*body), "AclUpdateRequest", {"action", "peer_id", "ref_pattern"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "AclUpdateRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto action = reader->req<std::string>("action");
    if (!action) co_return std::unexpected(json_body_mismatch(action.error().message));
    auto peer_text = reader->req<std::string>("peer_id");
    if (!peer_text) co_return std::unexpected(json_body_mismatch(peer_text.error().message));
    auto pattern = reader->opt<std::string>("ref_pattern");
    if (!pattern) co_return std::unexpected(json_body_mismatch(pattern.error().message));
    co_return AclUpdateBody{std::move(*action), std::move(*peer_text), std::move(*pattern)};
}

}  // namespace

Task<std::optional<Response>> check_update_acl(Request& req) {
    auto parsed = co_await read_update_acl(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> update_acl(Request& req, const SharedState& state) {
    auto in = co_await read_update_acl(req);
    if (!in) co_return std::move(in.error());

    auto g = co_await state->write();
    const std::string& peer_text = in->peer_text;
    auto peer = mw_core::PeerId::from_str(peer_text);
    // A name the user pinned is as good as the id it stands for; a name from the network is not.
    if (!peer)
        if (auto pinned = g->config.resolve_peer(peer_text)) peer = *pinned;
    if (!peer) co_return Response::error(400, unknown_peer(peer_text));
    const std::string name = req.param("name");
    auto it = g->repos->acls.find(name);
    if (it == g->repos->acls.end()) co_return Response::bare(404);
    auto& acl = it->second;

    std::expected<void, mw_collab::acl::NotOwner> changed;
    if (in->action == "grant") changed = acl.grant(g->identity, *peer, in->pattern.value_or("refs/heads/*"));
    else if (in->action == "revoke") changed = acl.revoke(g->identity, *peer);
    else co_return Response::error(400, "action must be \"grant\" or \"revoke\"");
    if (!changed) co_return Response::error(403, fmt::format("this node does not own the access list of '{}'", name));

    auto& stored = g->config.acl_grants[name];
    stored.clear();
    for (const auto& grant : acl.grants()) stored.push_back({grant.peer_id, grant.ref_pattern});
    auto saving = edit_config(*g, [name, stored](mw_core::Config& c) {
        c.acl_grants[name] = stored;
        return true;
    });
    nlohmann::json j;
    j["status"] = "updated";
    j["version"] = acl.version();
    g.release();  // the file is written without the lock
    auto saved = co_await ConfigEdits::outcome(std::move(saving));
    if (!saved)
        mw_core::log::warn(kAclTarget, "access list of {} changed but the configuration was not saved",
                           mw_core::sanitize_log(name));
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
