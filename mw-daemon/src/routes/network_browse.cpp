// Browsing a repository that a bootstrap peer hosts: the peer's own tree and file routes, else a
// local mirror cloned from the peer's bundle.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "routes/network_routes.hpp"
#include "routes/repos_git.hpp"
#include "services/state.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/process.hpp"
#include "mw_transport/text.hpp"
#include "routes/network_internal.hpp"
#include "routes/remote_internal.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using nlohmann::json;
using namespace network;
namespace fs = std::filesystem;

namespace {

constexpr auto kPeerRequestTimeout = std::chrono::seconds(120);
// The whole browse stays inside the API's own 60 s request time-out.
constexpr auto kBrowseBudget = std::chrono::seconds(50);
constexpr std::string_view kCacheFolder = "network-browse-cache";

// application/x-www-form-urlencoded: alphanumerics and "*-._" pass, space is "+".
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string filter_of(const std::optional<std::string>& v) {
    return v ? std::string(mw_transport::text::trim(*v)) : std::string();
}

bool ok_status(unsigned s) { return s >= 200 && s <= 299; }

Task<std::optional<std::string>> peer_get(const std::string& host, uint16_t port, std::string target,
                                          Deadline deadline) {
    remote::PeerRequest req;
    req.host = host;
    req.port = port;
    req.target = std::move(target);
    auto timeout = until(deadline, kPeerRequestTimeout);
    if (timeout.count() == 0) co_return std::nullopt;
    const fetch::PeerClient client(timeout);
    auto answer = co_await client.send(std::move(req));
    if (!answer || !ok_status(answer->status)) co_return std::nullopt;
    co_return std::move(answer->body);
}

void add_source(json& v, const Candidate& c, std::string_view mode) {
    v["source_endpoint"] = c.endpoint;
    v["source_owner"] = c.owner;
    v["source_head_sha"] = c.head_sha;
    v["source_mode"] = mode;
}

// What the local work on one downloaded bundle came to.
struct Served {
    json view;
};
struct Refused {
    int status;
};
struct TryNext {};
using MirrorOutcome = std::variant<Served, Refused, TryNext>;

struct MirrorJob {
    fs::path cache, entry, bundle, clone;
    std::string key, ref, path;
    bool file = false;
    Deadline deadline;
};

bool resolves(const fs::path& entry, std::string_view ref) {
    std::error_code ec;
    return fs::is_directory(entry, ec) && resolve_repo_commit(entry, ref).has_value();
}

MirrorOutcome serve_mirror(const MirrorJob& job) {
    std::error_code ec;
    // The entry's time is its last use: the cache drops the least recently used first.
    fs::last_write_time(job.entry, fs::file_time_type::clock::now(), ec);
    prune_browse_cache(job.cache, job.key, BrowseCacheLimits{});
    auto view = job.file ? repo_file(job.entry, job.ref, job.path) : repo_tree(job.entry, job.ref, job.path);
    if (!view) return Refused{view.error()};
    return Served{std::move(*view)};
}

// Runs on the git pool: reuse the mirror, or clone the bundle into a fresh one.
MirrorOutcome build_mirror(const MirrorJob& job, const CancelFlag& cancel) {
    std::error_code ec;
    auto drop_bundle = [&] { fs::remove(job.bundle, ec); };
    if (resolves(job.entry, job.ref)) {
        drop_bundle();
        return serve_mirror(job);
    }
    if (fs::exists(job.entry, ec)) fs::remove_all(job.entry, ec);
    auto timeout = until(job.deadline, std::chrono::duration_cast<std::chrono::milliseconds>(kBrowseBudget));
    auto cmd = mw_core::process::git_command(
        {}, {"clone", "--mirror", "--no-checkout", repos::path_text(job.bundle), repos::path_text(job.clone)}, timeout);
    cmd.cancel = cancel;
    auto run = timeout.count() > 0 ? std::optional(mw_core::process::run(cmd)) : std::nullopt;
    if (!run || !*run || !(*run)->status.success()) {
        drop_bundle();
        fs::remove_all(job.clone, ec);
        return TryNext{};
    }
    std::error_code moved;
    fs::rename(job.clone, job.entry, moved);
    drop_bundle();
    if (moved) {
        // Another browse of the same key got there first.
        fs::remove_all(job.clone, ec);
        if (!resolves(job.entry, job.ref)) return TryNext{};
    }
    return serve_mirror(job);
}

// One browse across the bootstrap peers: the repository's path segment, the ref and path looked
// for, the filters on the owner and head, and the deadline of the whole search.
struct PeerBrowse {
    const std::string& seg;
    const std::string& ref;
    const std::string& path;
    const bool file;
    const Deadline deadline;
    const std::string& owner_filter;
    const std::string& head_filter;

    // The view of the first peer whose API shows it; the peers that hold the repository but did
    // not show the view become candidates for a bundle.
    Task<std::optional<json>> ask_apis(const std::vector<std::string>& entries, std::vector<Candidate>& candidates) const {
        for (const auto& entry : entries) {
            auto hp = parse_peer_multiaddr(entry);
            if (!hp) continue;
            Candidate c{url_host(hp->first) + ":" + std::to_string(hp->second), {}, {}, hp->first, hp->second};
            if (auto id = co_await peer_get(c.host, c.port, "/api/id", deadline)) {
                auto v = json::parse(*id, nullptr, false);
                if (v.is_object() && v.contains("peer_id") && v["peer_id"].is_string()) c.owner = v["peer_id"].get<std::string>();
            }
            if (!owner_filter.empty() && c.owner != owner_filter) continue;
            auto refs_body = co_await peer_get(c.host, c.port, "/api/repos/" + seg + "/refs", deadline);
            auto refs = refs_body ? strict_ref_pairs(*refs_body) : std::vector<RefPair>{};
            if (refs.empty()) continue;
            c.head_sha = history_details_from_refs(refs).head_sha.value_or(std::string());
            if (!head_filter.empty() && c.head_sha != head_filter) continue;
            std::string target = "/api/repos/" + seg + (file ? "/file" : "/tree") + "?ref=" + form_encode(ref) +
                                 "&path=" + form_encode(path);
            auto body = co_await peer_get(c.host, c.port, std::move(target), deadline);
            auto view = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
            if (view.is_discarded()) {
                candidates.push_back(std::move(c));
                continue;
            }
            if (view.is_object()) add_source(view, c, "api");
            co_return std::optional<json>(std::move(view));
        }
        co_return std::nullopt;
    }

    // The candidate's bundle of the repository, written to `bundle`; false when none came.
    Task<bool> fetch_bundle(const Candidate& c, const fs::path& bundle) const {
        remote::PeerRequest req;
        req.method = Method::Post;
        req.host = c.host;
        req.port = c.port;
        req.target = "/api/remote/" + url_path_segment(c.owner) + "/" + seg + "/fetch";
        req.answer_file = bundle;
        req.answer_file_limit = kMaxBrowseBundle;
        auto timeout = until(deadline, kPeerRequestTimeout);
        std::optional<std::expected<remote::PeerAnswer, std::string>> answer;
        if (timeout.count() > 0) {
            const fetch::PeerClient client(timeout);
            answer = co_await client.send(std::move(req));
        }
        co_return answer && *answer && ok_status((*answer)->status);
    }
};

}  // namespace

Task<std::expected<json, int>> network_repo_browse(const SharedState& state, std::string name, RepoBrowseQuery query,
                                                   bool file) {
    auto ref = browse_ref(query.ref);
    if (!ref) co_return std::unexpected(ref.error());
    const std::string path_in = query.path.value_or(std::string());
    auto checked_path = validate_repo_browse_path(path_in);
    if (!checked_path) co_return std::unexpected(checked_path.error());
    const std::string path(*checked_path);
    std::vector<std::string> entries;
    fs::path data_dir;
    std::shared_ptr<RepoWork> pools;
    {
        auto g = co_await state->read();
        entries = g->config.bootstrap_peers;
        data_dir = g->config.data_dir;
        pools = repo_work(*g);
    }
    const Deadline deadline = std::chrono::steady_clock::now() + kBrowseBudget;
    const std::string owner_filter = filter_of(query.owner), head_filter = filter_of(query.head_sha);
    const std::string seg = url_path_segment(name);
    const PeerBrowse browse{seg, *ref, path, file, deadline, owner_filter, head_filter};

    std::vector<Candidate> candidates;
    auto asking = browse.ask_apis(entries, candidates);
    if (auto view = co_await std::move(asking)) co_return std::move(*view);

    const fs::path cache = data_dir / kCacheFolder;
    for (const auto& c : candidates) {
        if (c.owner.empty()) continue;
        std::error_code ec;
        fs::create_directories(cache, ec);
        if (ec) continue;
        const std::string id = mw_core::crypto::uuid_v4();
        MirrorJob job{cache, {}, cache / (".bundle-" + id), cache / (".clone-" + id), {}, *ref, path, file, deadline};
        job.key = browse_cache_key(c.owner, name, c.head_sha, *ref);
        job.entry = cache / job.key;

        auto fetching = browse.fetch_bundle(c, job.bundle);
        const bool fetched = co_await std::move(fetching);
        if (!fetched) {
            fs::remove(job.bundle, ec);
            continue;
        }
        // Named, not a temporary of the awaited expression (GCC 12 destroys those wrongly).
        auto work = [job = std::move(job)](const CancelFlag& cancel) { return build_mirror(job, cancel); };
        auto outcome = co_await offload(pools->transfers(), std::move(work));
        if (auto* refused = std::get_if<Refused>(&outcome)) co_return std::unexpected(refused->status);
        if (auto* served = std::get_if<Served>(&outcome)) {
            if (served->view.is_object()) {
                served->view["repo"] = name;
                add_source(served->view, c, "bundle-cache");
            }
            co_return std::move(served->view);
        }
    }
    co_return std::unexpected(404);
}

namespace {

Task<Response> browse_route(Request& req, const SharedState& state, bool file) {
    auto q = query_map(req, {"ref", "path", "owner", "head_sha"});
    if (!q) co_return std::move(q.error());
    auto get = [&](const char* k) -> std::optional<std::string> {
        auto it = q->find(k);
        return it == q->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    RepoBrowseQuery query{get("ref"), get("path"), get("owner"), get("head_sha")};
    auto v = co_await network_repo_browse(state, req.param("name"), std::move(query), file);
    if (!v) co_return Response::bare(v.error());
    co_return json_answer(200, *v);
}

}  // namespace

Task<Response> get_network_repo_tree(Request& req, const SharedState& state) {
    co_return co_await browse_route(req, state, false);
}

Task<Response> get_network_repo_file(Request& req, const SharedState& state) {
    co_return co_await browse_route(req, state, true);
}

std::string browse_cache_key(std::string_view owner, std::string_view name, std::string_view head,
                             std::string_view ref) {
    std::string material;
    for (auto part : {owner, name, head, ref}) {
        material += part;
        material += '\0';
    }
    auto digest = mw_core::crypto::sha256(material);
    return mw_core::hex::encode(digest);
}

void prune_browse_cache(const fs::path& cache, std::string_view keep, const BrowseCacheLimits& limits,
                        fs::file_time_type now) {
    struct Entry {
        fs::path path;
        fs::file_time_type used;
        std::uintmax_t bytes = 0;
    };
    auto is_key = [](const std::string& n) {
        return n.size() == 64 && std::all_of(n.begin(), n.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    };
    auto folder_bytes = [](const fs::path& p) {
        std::uintmax_t total = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (it->is_regular_file(fec)) total += it->file_size(fec);
        }
        return total;
    };
    std::error_code ec;
    std::vector<Entry> entries;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        std::error_code tec;
        auto used = fs::last_write_time(it->path(), tec);
        if (tec) continue;
        if (n.starts_with(".bundle-") || n.starts_with(".clone-")) {
            if (now - used > limits.transient_age) fs::remove_all(it->path(), tec);
            continue;
        }
        if (!is_key(n) || n == keep || !it->is_directory(tec)) continue;
        if (now - used > limits.max_age) {
            fs::remove_all(it->path(), tec);
            continue;
        }
        entries.push_back({it->path(), used, folder_bytes(it->path())});
    }
    std::uintmax_t total = 0;
    std::size_t count = entries.size();
    for (const auto& e : entries) total += e.bytes;
    std::error_code kec;
    if (!keep.empty() && fs::is_directory(cache / keep, kec)) {
        total += folder_bytes(cache / keep);
        ++count;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const auto& e : entries) {
        if (count <= limits.max_entries && total <= limits.max_bytes) break;
        std::error_code rec;
        fs::remove_all(e.path, rec);
        --count;
        total -= e.bytes;
    }
}

}  // namespace marrowfen::api
