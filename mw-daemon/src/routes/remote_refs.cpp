// The refs and the whole-repository bundle of a repository on any node: answered from here when
// this node is the one named, else fetched from that node and relayed.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "marrowfen/routes/handlers.hpp"
#include "marrowfen/http/auth.hpp"
#include "marrowfen/routes/remote.hpp"
#include "marrowfen/services/state.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_transport/bundle.hpp"
#include "mw_transport/git_bridge.hpp"
#include "mw_transport/process.hpp"
#include "routes/remote_internal.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using namespace remote;
using repos::CancelFlag;
using repos::offload;

namespace {

using RefPairs = std::vector<std::pair<std::string, std::string>>;

// Where a request for `peer_id` is answered, and what a local answer needs.
struct Route {
    std::string target;
    bool local = false;
    std::optional<std::pair<std::string, uint16_t>> address;  // when forwarding
    const mw_core::config::RepoConfig* repo = nullptr;         // when local (valid under the lock)
};

Route route_of(const AppState& s, std::string_view peer_id, std::string_view repo_name) {
    Route r;
    const auto own = s.identity.peer_id().to_string();
    r.target = resolve_peer_id(s.config, s.identity.peer_id(), peer_id).value_or(std::string(peer_id));
    r.local = r.target == own;
    if (r.local) r.repo = repos::find_repo(s.config, repo_name);
    else r.address = resolve_peer_api_address(s, r.target);
    return r;
}

std::string remote_target(const std::string& target, const std::string& repo, std::string_view leaf) {
    return "/api/remote/" + encode_path_segment(target) + "/" + encode_path_segment(repo) + "/" + std::string(leaf);
}

// An unseeded repository is private: callers without the local credentials are told it does
// not exist, whichever node asks.
bool hidden(const Request& req, const AppState& s, const mw_core::config::RepoConfig& repo) {
    return !repo.seeding && !check_auth(req, s.api_token, std::nullopt);
}

Response refs_answer(const RefPairs& pairs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [sha, name] : pairs) list.push_back(nlohmann::json::array({sha, name}));
    return json_answer(200, list);
}

std::optional<RefPairs> parse_refs(const std::string& body, std::string& why) {
    auto doc = mw_core::json::parse_strict(body);
    if (!doc) {
        why = doc.error().message;
        return std::nullopt;
    }
    if (!doc->is_array()) {
        why = "expected an array";
        return std::nullopt;
    }
    RefPairs pairs;
    for (const auto& e : *doc) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
            why = "expected an array of two strings";
            return std::nullopt;
        }
        pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return pairs;
}

}  // namespace

Task<Response> remote_list_refs(Request& req, const SharedState& state) {
    const std::string peer = req.param("peer_id"), repo = req.param("repo");
    auto g = co_await state->read();
    auto r = route_of(*g, peer, repo);
    if (r.local) {
        if (!r.repo || hidden(req, *g, *r.repo)) {
            mw_core::log::warn(kTarget, "remote_list_refs: repo '{}' not found among {} repos", mw_core::sanitize_log(repo),
                               g->config.repos.size());
            co_return Response::bare(404);
        }
        auto folder = r.repo->path;
        auto work = repos::repo_work(*g);
        g.release();
        // The remote helper's listing starts a clone, fetch or push: in turn with browsing, but its
        // git run is not lowered with browsing's.
        auto job = [folder](const CancelFlag&) {
            mw_transport::process::LowerChildPriority exchange(0);
            return mw_transport::git_bridge::list_refs(folder);
        };
        auto refs = co_await offload(work->browse(), req.client.ip, std::move(job));
        // A repository git cannot read is an error, never an empty one: a clone must fail.
        if (!refs) {
            mw_core::log::error(kTarget, "remote_list_refs: cannot list refs of '{}': {}", mw_core::sanitize_log(repo),
                                mw_core::sanitize_log(refs.error().message));
            co_return Response::error(500, "cannot list refs");
        }
        co_return refs_answer(*refs);
    }
    mw_core::log::info(kTarget, "remote_list_refs: proxying for target={} our={} repo={}", mw_core::sanitize_log(r.target),
                       g->identity.peer_id().to_string(), mw_core::sanitize_log(repo));
    g.release();
    if (!r.address) co_return Response::bare(404);
    PeerRequest call;
    call.host = r.address->first;
    call.port = r.address->second;
    call.target = remote_target(r.target, repo, "refs");
    mw_core::log::info(kTarget, "Proxying refs request to {}", mw_core::sanitize_log(fetch::http_base(call.host, call.port) + call.target));
    auto answer = co_await peer_call_logged(std::move(call), "Failed to connect to peer API: {}", "Peer returned {}");
    if (!answer) co_return Response::bare(502);
    std::string why;
    auto pairs = parse_refs(answer->body, why);
    if (!pairs) {
        mw_core::log::warn(kTarget, "Failed to parse refs from peer: {}", mw_core::sanitize_log(why));
        co_return Response::bare(502);
    }
    co_return refs_answer(*pairs);
}

namespace {

// The last bundle made of each repository, with the refs it was made from: a fetch of an
// unchanged repository is served again without running git's packing.
struct CachedBundle {
    std::string refs_key;
    std::shared_ptr<TempFile> file;
};

std::mutex cache_mutex;
std::map<std::string, CachedBundle> bundle_cache;

std::string error_text(const mw_core::Error& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += ": " + c;
    return out;
}

std::string refs_key_of(const RefPairs& pairs) {
    mw_core::crypto::Sha256 h;
    for (const auto& [sha, name] : pairs) h.update(sha).update(" ").update(name).update("\n");
    return mw_core::hex::encode(h.finish());
}

// A bundle of every ref of the repository, fresh or reused; an error text when git fails.
std::expected<std::shared_ptr<TempFile>, std::string> local_bundle(const std::filesystem::path& folder,
                                                                    const std::string& repo) {
    auto refs = mw_transport::git_bridge::list_refs(folder);
    const std::string cache_key = folder.string();
    std::optional<std::string> key;
    if (refs) key = refs_key_of(*refs);
    if (key) {
        std::lock_guard l(cache_mutex);
        if (auto it = bundle_cache.find(cache_key); it != bundle_cache.end() && it->second.refs_key == *key)
            return it->second.file;
    }
    auto path = private_file("mf_bundle_" + file_name_part(repo) + "_{}.bundle");
    if (!path) return std::unexpected(path.error());
    auto file = std::make_shared<TempFile>(*path);
    if (auto made = mw_transport::bundle::create_bundle(folder, *path); !made) return std::unexpected(error_text(made.error()));
    // Only a bundle whose refs did not move while it was made may stand for them.
    if (auto after = mw_transport::git_bridge::list_refs(folder); key && after && refs_key_of(*after) == *key) {
        std::lock_guard l(cache_mutex);
        bundle_cache[cache_key] = {*key, file};
    }
    return file;
}

}  // namespace

Task<Response> remote_fetch(Request& req, const SharedState& state) {
    const std::string peer = req.param("peer_id"), repo = req.param("repo");
    auto g = co_await state->read();
    auto r = route_of(*g, peer, repo);
    if (r.local) {
        if (!r.repo || hidden(req, *g, *r.repo)) co_return Response::bare(404);
        auto folder = r.repo->path;
        auto work = repos::repo_work(*g);
        g.release();
        auto job = [folder, repo](const CancelFlag&) { return local_bundle(folder, repo); };
        auto made = co_await offload(work->exchange(), std::move(job));
        if (!made) {
            mw_core::log::error(kTarget, "Failed to create bundle: {}", mw_core::sanitize_log(made.error()));
            co_return Response::bare(500);
        }
        std::error_code ec;
        auto size = std::filesystem::file_size((*made)->path, ec);
        if (ec) co_return Response::bare(500);
        mw_core::log::info(kTarget, "Serving bundle for {}: {} bytes", mw_core::sanitize_log(repo), size);
        co_return bundle_response(std::move(*made));
    }
    g.release();
    if (!r.address) co_return Response::bare(404);
    auto path = private_file("mf_fetch_{}.bundle");
    if (!path) co_return Response::bare(500);
    auto file = std::make_shared<TempFile>(*path);
    PeerRequest call;
    call.method = Method::Post;
    call.host = r.address->first;
    call.port = r.address->second;
    call.target = remote_target(r.target, repo, "fetch");
    call.answer_file = *path;
    // A large repository's bundle may take longer than the time-out to arrive; only a stall fails it.
    call.idle_bound = true;
    mw_core::log::info(kTarget, "Proxying fetch to {}", mw_core::sanitize_log(fetch::http_base(call.host, call.port) + call.target));
    auto answer = co_await peer_call_logged(std::move(call), "Peer fetch failed: {}", "Peer fetch returned {}");
    if (!answer) co_return Response::bare(502);
    co_return bundle_response(std::move(file));
}

}  // namespace marrowfen::api
