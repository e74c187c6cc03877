// The refs and the whole-repository bundle of a repository on any node: answered from here when
// this node is the one named, else fetched from that node and relayed.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "fetch/peer_client.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/remote.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_transport/bundle.hpp"
#include "mw_transport/bundle_stream.hpp"
#include "mw_transport/git_bridge.hpp"
#include "mw_core/process.hpp"
#include "routes/remote_internal.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using namespace remote;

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
    auto resolved = resolve_peer_id(s.config, s.identity.peer_id(), peer_id);
    r.target = resolved.value_or(std::string(peer_id));
    r.local = r.target == own;
    if (r.local) r.repo = find_repo(s.config, repo_name);
    // A name tag this node has not pinned reaches no node, whatever entry carries it as its id.
    else if (resolved || peer_id.find('#') == std::string_view::npos)
        r.address = resolve_peer_api_address(s.peers->known_peers, s.config, r.target);
    return r;
}

// How long a clone or fetch through an owner this node has no address of waits for a DHT walk to
// find it: nodes learn each other's API addresses from the peers they meet and from gossip, and
// a node that joined lately is not yet known to most.
constexpr auto kOwnerLookupWait = std::chrono::seconds(10);
// A walk that ended without meeting the owner is made again while the wait lasts: a node that
// joined moments ago is named by its neighbours only once its own first walks have reached them,
// and the node runs a few walks at once, dropping an ask past them.
constexpr auto kOwnerWalkAgain = std::chrono::milliseconds(2500);

using Address = std::pair<std::string, uint16_t>;

// The owner's API address once a walk towards it has met it (its identify tells the address);
// nothing when it stays unknown, when the node is gone or when the target is no node id. An
// address in `tried` does not count: the walk is then for where a node that moved is now.
Task<std::optional<Address>> find_owner_address(const SharedState& state, std::string target,
                                                std::vector<Address> tried = {}) {
    std::shared_ptr<DhtLink> dht;
    {
        auto g = co_await state->read();
        dht = g->dht;
    }
    if (!dht) co_return std::nullopt;
    auto ask = dht->find_peer(target);
    if (!co_await std::move(ask)) co_return std::nullopt;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kOwnerLookupWait;
    auto asked = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        timer.expires_after(std::chrono::milliseconds(250));
        (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (std::chrono::steady_clock::now() - asked >= kOwnerWalkAgain) {
            // A walk still under way for this id is not doubled: the node keeps one per id.
            auto again = dht->find_peer(target);
            (void)co_await std::move(again);
            asked = std::chrono::steady_clock::now();
        }
        auto g = co_await state->read();
        if (tried.empty()) {
            if (auto a = resolve_peer_api_address(g->peers->known_peers, g->config, target)) co_return a;
            continue;
        }
        for (auto& a : peer_api_addresses(g->peers->known_peers, target))
            if (std::find(tried.begin(), tried.end(), a) == tried.end()) co_return std::move(a);
    }
    mw_core::log::info(kTarget, "No {}API address of peer {} found", tried.empty() ? "" : "other ",
                       mw_core::sanitize_log(target));
    co_return std::nullopt;
}

// At most this many addresses of an owner are tried for one request.
constexpr size_t kOwnerAddressTries = 3;

// The next address of an owner that could not be reached at those in `tried`: another that the
// node knows for it, else one a walk towards its id finds (a node that came back elsewhere keeps
// its id, and the old address answers nobody).
Task<std::optional<Address>> next_owner_address(const SharedState& state, std::string target,
                                                std::vector<Address> tried) {
    if (tried.size() >= kOwnerAddressTries || !mw_core::PeerId::from_str(target)) co_return std::nullopt;
    {
        auto g = co_await state->read();
        for (auto& a : peer_api_addresses(g->peers->known_peers, target))
            if (std::find(tried.begin(), tried.end(), a) == tried.end()) co_return std::move(a);
    }
    auto walk = find_owner_address(state, std::move(target), std::move(tried));
    co_return co_await std::move(walk);
}

std::string remote_target(const std::string& target, const std::string& repo, std::string_view leaf) {
    return "/api/remote/" + encode_path_segment(target) + "/" + encode_path_segment(repo) + "/" + std::string(leaf);
}

// An unseeded repository is private: callers without the local credentials are told it does
// not exist, whichever node asks.
bool hidden(const Request& req, const AppState& s, const mw_core::config::RepoConfig& repo) {
    return !repo.seeding && !check_auth(req, s.api_token, std::nullopt);
}

// The same words for a repository that is not here and one the caller may not see.
Response not_found(std::string_view repo) { return Response::error(404, fmt::format("repo '{}' not found", repo)); }

// No node to forward to: said at once for a target that cannot be a node id, after the walk
// otherwise.
Response no_owner(std::string_view target) {
    if (!mw_core::PeerId::from_str(target))
        return Response::error(404, fmt::format("'{}' is neither a peer id (64 hex digits) nor a name this node knows", target));
    return Response::error(404, fmt::format("no API address of peer {} known to this node, nor found on the network", target));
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
            co_return not_found(repo);
        }
        auto folder = r.repo->path;
        auto work = repo_work(*g);
        g.release();
        // The remote helper's listing starts a clone, fetch or push: in turn with browsing, but its
        // git run is not lowered with browsing's.
        auto job = [folder](const CancelFlag&) {
            mw_core::process::LowerChildPriority exchange(0);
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
    // Only a node id can be looked for: a mistyped one is answered at once.
    if (!r.address && mw_core::PeerId::from_str(r.target)) {
        auto found = find_owner_address(state, r.target);
        r.address = co_await std::move(found);
    }
    if (!r.address) co_return no_owner(r.target);
    const fetch::PeerClient client;
    std::vector<Address> tried;
    for (;;) {
        PeerRequest call;
        call.host = r.address->first;
        call.port = r.address->second;
        call.target = remote_target(r.target, repo, "refs");
        mw_core::log::info(kTarget, "Proxying refs request to {}", mw_core::sanitize_log(fetch::http_base(call.host, call.port) + call.target));
        auto sent = client.send(std::move(call));
        auto answer = co_await std::move(sent);
        if (!answer) {
            mw_core::log::warn(kTarget, "Failed to connect to peer API: {}", mw_core::sanitize_log(answer.error()));
            tried.push_back(*r.address);
            auto next = next_owner_address(state, r.target, tried);
            auto other = co_await std::move(next);
            if (!other)
                co_return Response::error(502, fmt::format("cannot reach the owning node {}: {}", r.target, answer.error()));
            r.address = std::move(other);
            continue;
        }
        if (!answer->ok()) {
            mw_core::log::warn(kTarget, "Peer returned {}", answer->status);
            co_return forwarded_refusal(r.target, repo, answer->status, answer->body);
        }
        std::string why;
        auto pairs = parse_refs(answer->body, why);
        if (!pairs) {
            mw_core::log::warn(kTarget, "Failed to parse refs from peer: {}", mw_core::sanitize_log(why));
            co_return Response::bare(502);
        }
        co_return refs_answer(*pairs);
    }
}

namespace {

// Pieces of a relayed bundle: large enough that a chunk's framing costs little.
constexpr std::size_t kRelayPiece = 256 * 1024;

std::string error_text(const mw_core::ContextError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += ": " + c;
    return out;
}

std::string refs_key_of(const RefPairs& pairs) {
    mw_core::crypto::Sha256 h;
    for (const auto& [sha, name] : pairs) h.update(sha).update(" ").update(name).update("\n");
    return mw_core::hex::encode(h.finish());
}

// The cached bundle of the repository when its refs have not moved since it was made, and the
// key of its refs as they are now (nothing when they cannot be listed). With commits the fetcher
// holds, what the bundle leaves out of those and what it then names as prerequisites instead.
struct CacheLookup {
    std::optional<std::string> key;
    RefPairs refs;  // as the key was made from: a new bundle holds these
    std::shared_ptr<TempFile> hit;
    std::vector<std::string> haves;  // none: a whole bundle
    std::string prerequisites;
};

// A fetcher's haves this repository holds as commits, and the bundle's prerequisites for them;
// on any failure none, so that the fetcher gets the whole bundle.
void thin_bundle(const std::filesystem::path& folder, const std::vector<std::string>& asked, CacheLookup& out) {
    if (asked.empty() || out.refs.empty()) return;
    auto known = mw_transport::bundle::known_commits(folder, asked);
    if (!known) {
        mw_core::log::warn(kTarget, "Cannot check a fetcher's commits: {}", mw_core::sanitize_log(error_text(known.error())));
        return;
    }
    if (known->empty()) return;
    std::vector<std::string> tips;
    for (const auto& [sha, name] : out.refs) tips.push_back(sha);
    auto prerequisites = mw_transport::bundle::prerequisite_lines(folder, tips, *known);
    if (!prerequisites) {
        mw_core::log::warn(kTarget, "Cannot find what a fetcher lacks: {}",
                           mw_core::sanitize_log(error_text(prerequisites.error())));
        return;
    }
    out.haves = std::move(*known);
    out.prerequisites = std::move(*prerequisites);
}

// The last bundle made of each repository is kept with the refs it was made from (the state's
// RemoteExchange): a fetch of an unchanged repository is served again without git's packing.
CacheLookup cached_bundle(RemoteExchange& exchange, const std::filesystem::path& folder,
                          const std::vector<std::string>& haves) {
    CacheLookup out;
    if (auto refs = mw_transport::git_bridge::list_refs(folder)) {
        out.key = refs_key_of(*refs);
        out.refs = std::move(*refs);
    }
    thin_bundle(folder, haves, out);
    if (out.key && out.haves.empty()) out.hit = exchange.cached_bundle(folder.string(), *out.key);
    return out;
}

// A bundle git made from the refs as it found them stands for `key` only when they did not
// move while it was made.
bool keep_bundle(RemoteExchange& exchange, const std::filesystem::path& folder, const std::string& key,
                 std::shared_ptr<TempFile> file) {
    auto after = mw_transport::git_bridge::list_refs(folder);
    if (!after || refs_key_of(*after) != key) return false;
    exchange.store_bundle(folder.string(), key, std::move(file));
    return true;
}

// Bundles being made at once: each is a `git bundle create` packing the whole history, so they
// are held to as many as the transfer pool has threads, as when they ran on it.
constexpr auto kBundleSlotWait = std::chrono::seconds(60);

class BundleSlot {
  public:
    BundleSlot() = default;
    explicit BundleSlot(std::shared_ptr<RemoteExchange> exchange) : exchange_(std::move(exchange)) {}
    BundleSlot(BundleSlot&& o) noexcept : exchange_(std::move(o.exchange_)), held_(std::exchange(o.held_, false)) {}
    BundleSlot& operator=(BundleSlot&& o) noexcept {
        if (this != &o) {
            release();
            exchange_ = std::move(o.exchange_);
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    ~BundleSlot() { release(); }
    bool try_take(unsigned cap) { return held_ = exchange_->take_bundle(cap); }

  private:
    void release() {
        if (std::exchange(held_, false)) exchange_->give_back_bundle();
    }
    std::shared_ptr<RemoteExchange> exchange_;
    bool held_ = false;
};

// A slot for one more bundle, waited for up to kBundleSlotWait; nothing when none came free.
Task<std::optional<BundleSlot>> take_bundle_slot(std::shared_ptr<RemoteExchange> exchange, unsigned cap) {
    BundleSlot slot(std::move(exchange));
    const auto until = std::chrono::steady_clock::now() + kBundleSlotWait;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!slot.try_take(cap)) {
        if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
        t.expires_after(std::chrono::milliseconds(50));
        (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::optional<BundleSlot>(std::move(slot));
}

// A bundle being made, sent on as git writes it and copied into a file that becomes the cached
// bundle once git has ended well.
struct LiveBundle {
    BundleSlot slot;  // first: released after git has gone
    std::unique_ptr<mw_transport::bundle::BundleStream> git;
    std::optional<std::string> first;  // read before the answer's head, to catch an early failure
    std::filesystem::path folder;
    std::string repo;
    std::optional<std::string> key;
    std::shared_ptr<RepoWork> work;
    std::shared_ptr<RemoteExchange> exchange;
    std::shared_ptr<TempFile> copy;
    std::ofstream copy_out;
    std::uint64_t sent = 0;

    void keep_copy(const std::string& piece) {
        if (!copy) return;
        copy_out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!copy_out) drop_copy();  // no room: serve on without caching
    }
    void drop_copy() {
        copy_out.close();
        copy.reset();
    }
};

Response live_bundle_response(std::shared_ptr<LiveBundle> live) {
    Response res;
    res.header("content-type", "application/x-git-bundle");
    res.stream = [live]() -> Task<std::optional<std::string>> {
        std::optional<std::string> piece;
        if (live->first) {
            piece = std::move(live->first);
            live->first.reset();
        } else {
            auto got = co_await live->git->next();
            if (!got) {
                mw_core::log::error(kTarget, "Failed to create bundle: {}", mw_core::sanitize_log(error_text(got.error())));
                live->drop_copy();
                // No last chunk: the reader sees the bundle cut short, never a whole one.
                throw std::runtime_error("bundle creation failed");
            }
            piece = std::move(*got);
        }
        if (piece) {
            live->sent += piece->size();
            live->keep_copy(*piece);
            co_return piece;
        }
        mw_core::log::info(kTarget, "Serving bundle for {}: {} bytes", mw_core::sanitize_log(live->repo), live->sent);
        if (live->copy && live->key) {
            live->copy_out.close();
            if (live->copy_out && live->git->holds_given_refs()) {
                live->exchange->store_bundle(live->folder.string(), *live->key, live->copy);
            } else if (live->copy_out) {
                auto job = [exchange = live->exchange, folder = live->folder, key = *live->key,
                            file = live->copy](const CancelFlag&) { return keep_bundle(*exchange, folder, key, file); };
                (void)co_await offload(live->work->transfers(), std::move(job));
            }
        }
        live->copy.reset();
        co_return std::nullopt;
    };
    return res;
}

// The commits a fetcher says it holds: "haves" of a JSON body {"haves": ["<id>", ...]}. An empty
// body, as every caller that knows no haves sends, names none. Texts that are no object id are
// passed over, and only the first kMaxHaves ids are kept.
std::expected<std::vector<std::string>, Response> fetch_haves(std::string_view body) {
    std::vector<std::string> haves;
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return haves;
    auto doc = mw_core::json::parse_strict(body);
    if (!doc || !doc->is_object()) return std::unexpected(Response::error(400, "fetch body must be a JSON object"));
    auto it = doc->find("haves");
    if (it == doc->end()) return haves;
    if (!it->is_array()) return std::unexpected(Response::error(400, "\"haves\" must be an array of object ids"));
    for (const auto& e : *it) {
        if (!e.is_string()) return std::unexpected(Response::error(400, "\"haves\" must be an array of object ids"));
        if (haves.size() >= mw_transport::bundle::kMaxHaves) continue;
        if (auto id = mw_transport::bundle::have_id(e.get<std::string>())) haves.push_back(std::move(*id));
    }
    return haves;
}

std::string haves_body(const std::vector<std::string>& haves) {
    nlohmann::json doc = {{"haves", haves}};
    return doc.dump();
}

// The owner's fetch answer at the route's address, opened. It is passed on as it arrives; a large
// repository's bundle may take longer than the time-out to arrive, so only a stall of the owner
// fails it.
Task<std::expected<fetch::PeerStream, std::string>> open_fetch(const Route& r, const std::string& repo,
                                                               const std::vector<std::string>& haves) {
    PeerRequest call;
    call.method = Method::Post;
    call.host = r.address->first;
    call.port = r.address->second;
    call.target = remote_target(r.target, repo, "fetch");
    // The owner leaves out what the fetcher holds; an owner that knows no haves reads no body.
    if (!haves.empty()) {
        call.body = haves_body(haves);
        call.headers.push_back({"content-type", "application/json"});
    }
    mw_core::log::info(kTarget, "Proxying fetch to {}", mw_core::sanitize_log(fetch::http_base(call.host, call.port) + call.target));
    auto opening = fetch::open_idle_peer_stream(std::move(call), fetch::kPeerRequestTimeout, kRelayPiece);
    co_return co_await std::move(opening);
}

// A fetch of a repository hosted here: the bundle made before for the same refs, else a new one
// streamed as git writes it.
Task<Response> serve_local_fetch(std::string repo, std::filesystem::path folder, std::shared_ptr<RepoWork> work,
                                 std::shared_ptr<RemoteExchange> exchange, std::vector<std::string> haves) {
    auto look = [exchange, folder, asked = std::move(haves)](const CancelFlag&) {
        return cached_bundle(*exchange, folder, asked);
    };
    auto found = co_await offload(work->transfers(), std::move(look));
    if (found.hit) {
        std::error_code ec;
        auto size = std::filesystem::file_size(found.hit->path, ec);
        if (ec) co_return Response::bare(500);
        mw_core::log::info(kTarget, "Serving bundle for {}: {} bytes", mw_core::sanitize_log(repo), size);
        co_return bundle_response(std::move(found.hit));
    }
    auto taking = take_bundle_slot(exchange, std::max(1u, work->transfer_threads()));
    auto slot = co_await std::move(taking);
    if (!slot) {
        mw_core::log::warn(kTarget, "Too many bundles being made: fetch of {} refused", mw_core::sanitize_log(repo));
        co_return Response::bare(503);
    }
    auto live = std::make_shared<LiveBundle>();
    live->slot = std::move(*slot);
    auto ex = co_await boost::asio::this_coro::executor;
    const bool thin = !found.haves.empty();
    auto started = mw_transport::bundle::BundleStream::start(ex, folder, found.refs, found.haves, found.prerequisites);
    if (!started) {
        mw_core::log::error(kTarget, "Failed to create bundle: {}", mw_core::sanitize_log(error_text(started.error())));
        co_return Response::bare(500);
    }
    live->git = std::move(*started);
    // The first piece comes once git has started its pack (or, without refs to write a
    // header from, once git has walked the history): a repository git refuses to bundle
    // (no refs, objects missing) still answers 500.
    auto first = co_await live->git->next();
    if (!first || !*first) {
        auto why = first ? std::string("git bundle create wrote nothing") : error_text(first.error());
        mw_core::log::error(kTarget, "Failed to create bundle: {}", mw_core::sanitize_log(why));
        co_return Response::bare(500);
    }
    live->first = std::move(*first);
    live->folder = folder;
    live->repo = repo;
    // A bundle made for one fetcher's haves stands for no other fetch.
    if (!thin) live->key = found.key;
    live->work = work;
    live->exchange = exchange;
    if (live->key) {
        if (auto path = private_file(*exchange, "mf_bundle_" + file_name_part(repo) + "_{}.bundle")) {
            live->copy = std::make_shared<TempFile>(*path);
            live->copy_out.open(*path, std::ios::binary | std::ios::trunc);
            if (!live->copy_out) live->drop_copy();
        }
    }
    co_return live_bundle_response(std::move(live));
}

// A fetch of a repository on another node, relayed from its owner at the next of its addresses
// while one fails.
Task<Response> relay_peer_fetch(const SharedState& state, Route& r, const std::string& repo,
                                const std::vector<std::string>& haves) {
    // Only a node id can be looked for: a mistyped one is answered at once.
    if (!r.address && mw_core::PeerId::from_str(r.target)) {
        auto found = find_owner_address(state, r.target);
        r.address = co_await std::move(found);
    }
    if (!r.address) co_return no_owner(r.target);
    std::vector<Address> tried;
    auto opened = co_await open_fetch(r, repo, haves);
    while (!opened) {
        mw_core::log::warn(kTarget, "Peer fetch failed: {}", mw_core::sanitize_log(opened.error()));
        tried.push_back(*r.address);
        auto next = next_owner_address(state, r.target, tried);
        auto other = co_await std::move(next);
        if (!other) co_return Response::bare(502);
        r.address = std::move(other);
        opened = co_await open_fetch(r, repo, haves);
    }
    if (!opened->ok()) {
        mw_core::log::warn(kTarget, "Peer fetch returned {}", opened->status());
        // An error answer is short: its first pieces hold the owner's reason.
        std::string body;
        while (body.size() < 64 * 1024) {
            auto piece = co_await opened->next();
            if (!piece || !*piece) break;
            body += **piece;
        }
        co_return forwarded_refusal(r.target, repo, opened->status(), body);
    }
    auto from = std::make_shared<fetch::PeerStream>(std::move(*opened));
    Response res;
    res.header("content-type", "application/x-git-bundle");
    res.stream = [from]() -> Task<std::optional<std::string>> {
        auto piece = co_await from->next();
        if (!piece) {
            mw_core::log::warn(kTarget, "Peer fetch failed: {}", mw_core::sanitize_log(piece.error()));
            // The owner's bundle was cut short: so is ours.
            throw std::runtime_error("peer bundle cut short");
        }
        co_return std::move(*piece);
    };
    co_return res;
}

}  // namespace

Task<Response> remote_fetch(Request& req, const SharedState& state) {
    const std::string peer = req.param("peer_id"), repo = req.param("repo");
    auto body = co_await req.read_body();
    if (!body) co_return std::move(body.error());
    auto haves = fetch_haves(*body);
    if (!haves) co_return std::move(haves.error());
    auto g = co_await state->read();
    auto r = route_of(*g, peer, repo);
    if (r.local) {
        if (!r.repo || hidden(req, *g, *r.repo)) co_return not_found(repo);
        auto folder = r.repo->path;
        auto work = repo_work(*g);
        auto exchange = g->remote_exchange;
        g.release();
        auto serving = serve_local_fetch(repo, std::move(folder), std::move(work), std::move(exchange),
                                         std::move(*haves));
        co_return co_await std::move(serving);
    }
    g.release();
    auto relaying = relay_peer_fetch(state, r, repo, *haves);
    co_return co_await std::move(relaying);
}

}  // namespace marrowfen::api
