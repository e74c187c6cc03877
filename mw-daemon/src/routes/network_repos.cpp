// Which repositories the bootstrap peers host, one row per history.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "fetch/peer_client.hpp"
#include "routes/handlers.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "routes/network_routes.hpp"
#include "routes/repos_git.hpp"
#include "services/hosted_repos.hpp"
#include "services/state.hpp"
#include "mw_core/http_status.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_transport/text.hpp"
#include "routes/network_internal.hpp"

namespace marrowfen::api {
using nlohmann::json;
using namespace network;

namespace {

// Cap on a single request to a peer, both for its repository list and for each refs look-up.
// `until` shortens it when less of the view's budget is left.
constexpr auto kPeerReposTimeout = std::chrono::seconds(10);
// Inside the API's own 60 s request time-out, so one slow peer cannot cost the whole view.
constexpr auto kViewBudget = std::chrono::seconds(45);
// Refs look-ups in flight per peer: its list is outside input and may be long.
constexpr std::size_t kEnrichInFlight = 16;
// Counted in characters by cut_chars, not in bytes, because the text ends up in the JSON answer.
constexpr std::size_t kErrorChars = 200;

// An absent key, a value that is not a string, a blank string and a `v` that is not an object all
// come back as the empty string, so callers only have to test empty() on data sent by a peer.
std::string trimmed_text(const json& v, std::string_view key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return std::string(mw_transport::text::trim(it->get_ref<const std::string&>()));
}

// The first `n` characters (code points) of an error text.
std::string cut_chars(const std::string& s, std::size_t n) {
    // The entry at index n is the first character to drop, and its offset is the length to keep,
    // so a multi-byte character is never split. With "aéb" and n = 2 the offsets are 0, 1 and 3,
    // and the result is "aé". Text that yields no code points is cut by bytes instead.
    auto cps = mw_transport::text::code_points(s);
    if (!cps) return s.substr(0, std::min(s.size(), n));
    if (cps->size() <= n) return s;
    return s.substr(0, (*cps)[n].offset);
}

// Gives, for example, "http 404 Not Found"; a code without a known phrase still gets a readable
// text.
std::string peer_status_text(unsigned code) {
    const auto reason = mw_core::http_reason_phrase(code);
    return fmt::format("http {} {}", code, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// An entry that did not parse gives an empty source, which network_repo_row leaves out of
// "seen_on" and the seeder count.
std::string endpoint_source(const std::optional<std::pair<std::string, uint16_t>>& hp) {
    return hp ? url_host(hp->first) + ":" + std::to_string(hp->second) : std::string();
}

std::string utc_now_text() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // Fills the caller's own tm, where gmtime would share one static buffer between threads.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The outcome for one bootstrap entry: list_bootstrap sets either `repos` or `error`, not both. An
// engaged but empty `repos` means the peer answered and hosts nothing, which still counts as ok.
struct BootstrapListing {
    std::string entry;
    std::optional<std::vector<json>> repos;
    uint64_t latency_ms = 0;
    std::optional<std::string> error;
};

// Fetches the peer's list and then fills in missing histories under the same deadline. Any failure
// up to the list itself becomes an error text for the row; a failed refs look-up afterwards does
// not fail the listing.
Task<std::expected<std::vector<json>, std::string>> fetch_listing(std::string entry, Deadline deadline) {
    auto hp = parse_peer_multiaddr(entry);
    if (!hp) co_return std::unexpected(std::string("unparseable multiaddr"));
    const fetch::PeerClient client(until(deadline, kPeerReposTimeout));
    auto answer = co_await client.get(hp->first, hp->second, "/api/repos");
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) co_return std::unexpected(peer_status_text(answer->status));
    json list;
    try {
        // The body is outside input, so a parse failure is turned into this peer's error here. If
        // it escaped, finish_order would drop the job and the peer would have no row at all.
        list = json::parse(answer->body);
    } catch (const json::exception& e) {
        co_return std::unexpected(fmt::format("bad json: {}", e.what()));
    }
    if (!list.is_array()) co_return std::unexpected(std::string("unexpected shape"));
    std::vector<json> values(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    co_return co_await enrich_network_repos_history(hp->first, hp->second, std::move(values), deadline);
}

Task<BootstrapListing> list_bootstrap(std::string entry, Deadline deadline) {
    const auto started = std::chrono::steady_clock::now();
    // `entry` is passed as a copy because it is still needed for the result below. The measured
    // time covers the refs look-ups as well as the list request.
    auto repos = co_await fetch_listing(entry, deadline);
    auto elapsed = std::chrono::steady_clock::now() - started;
    BootstrapListing out;
    out.entry = std::move(entry);
    out.latency_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (repos)
        out.repos = std::move(*repos);
    else
        out.error = std::move(repos.error());
    co_return out;
}

}  // namespace

// Asks all bootstrap peers at once, then builds two things from the listings: a status row per
// peer and the merged repository list. Peer failures show up in the rows while the answer stays
// 200; with no peers configured both lists are empty.
Task<Response> list_network_repos(Request&, const SharedState& state) {
    std::vector<std::string> entries;
    {
        // The entries are copied so that the read guard ends with this block and is not held while
        // waiting on the network.
        auto g = co_await state->read();
        entries = g->config.bootstrap_peers;
    }
    // One point in time shared by all peers and their refs look-ups, so time spent on the list
    // request leaves less for the look-ups that follow.
    const Deadline deadline = std::chrono::steady_clock::now() + kViewBudget;
    std::vector<std::function<Task<BootstrapListing>()>> jobs;
    for (const auto& e : entries)
        jobs.push_back([e, deadline] { return list_bootstrap(e, deadline); });
    // The limit equals the number of jobs, so none waits for another peer to finish. Listings
    // arrive in finishing order, which is why the rows are sorted further down.
    auto listings = co_await finish_order(std::move(jobs), entries.size());

    std::vector<json> rows;
    std::vector<std::pair<std::string, std::optional<std::vector<json>>>> input;
    for (auto& l : listings) {
        auto hp = parse_peer_multiaddr(l.entry);
        // Must be built before `l.repos` is moved into `input` below, since it reads the list's
        // size.
        json row = {{"ip", hp ? hp->first : std::string()},
                    {"ok", l.repos.has_value()},
                    {"latency_ms", l.latency_ms},
                    {"repos", l.repos ? l.repos->size() : 0}};
        if (!l.repos) {
            std::string err = cut_chars(l.error.value_or(std::string()), kErrorChars);
            row["error"] = err;
            mw_core::log::warn(kTarget, "network repos: bootstrap failed peer={} error={}", mw_core::sanitize_log(l.entry),
                               mw_core::sanitize_log(err));
        }
        rows.push_back(std::move(row));
        input.emplace_back(endpoint_source(hp), std::move(l.repos));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
        return a["ip"].get_ref<const std::string&>() < b["ip"].get_ref<const std::string&>();
    });
    auto merged = merge_network_repos(input);
    auto up = std::count_if(rows.begin(), rows.end(), [](const json& r) { return r["ok"].get<bool>(); });
    mw_core::log::info(kTarget, "network repos scanned bootstraps_up={} bootstraps_total={} repos={}", up, rows.size(),
                       merged.size());
    json answer = {{"updated", utc_now_text()}, {"bootstraps", json(rows)}, {"repos", json(merged)}};
    co_return json_answer(200, answer);
}

std::vector<RefPair> ref_pairs_from_json(const json& refs) {
    std::vector<RefPair> out;
    if (!refs.is_array()) return out;
    // The first key present decides, even when its value is not a string: {"sha": 5, "oid": "ab"}
    // gives an empty text and "oid" is not tried.
    auto text_of = [](const json& obj, std::initializer_list<const char*> keys) -> std::string {
        for (const char* k : keys) {
            auto it = obj.find(k);
            if (it == obj.end()) continue;
            return it->is_string() ? it->get<std::string>() : std::string();
        }
        return {};
    };
    for (const auto& el : refs) {
        std::string sha, ref;
        if (el.is_array() && el.size() == 2) {
            if (el[0].is_string()) sha = el[0].get<std::string>();
            if (el[1].is_string()) ref = el[1].get<std::string>();
        } else if (el.is_object()) {
            sha = text_of(el, {"sha", "oid"});
            ref = text_of(el, {"ref", "refname", "name"});
        }
        // A part that was missing or not a string arrives here empty; normalize_ref_pair decides
        // whether the pair is kept.
        if (auto pair = normalize_ref_pair(sha, ref)) out.push_back(std::move(*pair));
    }
    return out;
}

std::vector<RefPair> strict_ref_pairs(std::string_view body) {
    // With exceptions off, a body that is not JSON gives a discarded value, which is not an array
    // and so ends in the empty result.
    auto v = json::parse(body, nullptr, false);
    std::vector<RefPair> out;
    if (!v.is_array()) return out;
    for (const auto& el : v) {
        // One malformed element discards the whole answer, including pairs already read:
        // [["a","b"],["c"]] gives nothing.
        if (!el.is_array() || el.size() != 2 || !el[0].is_string() || !el[1].is_string()) return {};
        out.emplace_back(el[0].get<std::string>(), el[1].get<std::string>());
    }
    return out;
}

namespace {

using NetworkRepoGroups = std::map<std::tuple<std::string, std::string, std::string>, std::vector<NetworkRepoCopy>>;

// The copies of the listings, grouped: by history where a copy names one, else by owner and name.
NetworkRepoGroups group_network_repo_copies(
    const std::vector<std::pair<std::string, std::optional<std::vector<json>>>>& input) {
    using Key = NetworkRepoGroups::key_type;
    NetworkRepoGroups groups;
    for (const auto& [source, repos] : input) {
        if (!repos) continue;
        for (const auto& v : *repos) {
            NetworkRepoCopy c;
            c.name = trimmed_text(v, "name");
            c.owner = trimmed_text(v, "owner");
            // Both fields are needed for the grouping key. Values that are not objects end here
            // too, as trimmed_text gives empty strings for them.
            if (c.name.empty() || c.owner.empty()) continue;
            c.description = trimmed_text(v, "description");
            c.clone_url = trimmed_text(v, "clone_url");
            auto refs = v.find("refs");
            auto details = history_details_from_refs(refs != v.end() && refs->is_array() ? ref_pairs_from_json(*refs)
                                                                                          : std::vector<RefPair>{});
            c.history_id = trimmed_text(v, "history_id");
            // What the listing states wins; the value derived from its refs only fills a gap. The
            // same holds for the head commit below.
            if (c.history_id.empty()) c.history_id = details.history_id.value_or(std::string());
            c.head_sha = trimmed_text(v, "head_sha");
            if (c.head_sha.empty()) c.head_sha = details.head_sha.value_or(std::string());
            c.refs = std::move(details.refs);
            c.source = source;
            // The leading tag keeps the two kinds of key apart. Copies of "tool" with history h1
            // owned by alice and by bob share one key, while without a history they stay two rows.
            // The name is part of the history key, so a renamed copy gets its own row. The key
            // holds its own strings, so `c` can be moved afterwards.
            Key key = c.history_id.empty() ? Key{"owner", c.owner, c.name} : Key{"history", c.name, c.history_id};
            groups[key].push_back(std::move(c));
        }
    }
    return groups;
}

// One row for a group of copies of one repository.
json network_repo_row(std::vector<NetworkRepoCopy>& copies) {
    // Fixes which copy comes first, so the choices below do not depend on the order in which peers
    // answered, unless all three fields tie.
    std::stable_sort(copies.begin(), copies.end(), [](const NetworkRepoCopy& a, const NetworkRepoCopy& b) {
        return std::tie(a.owner, a.clone_url, a.source) < std::tie(b.owner, b.clone_url, b.source);
    });
    auto first_non_empty = [&](std::string NetworkRepoCopy::*field) {
        for (const auto& c : copies)
            if (!(c.*field).empty()) return c.*field;
        return std::string();
    };
    // Owner and clone URL are taken from the same copy so that they belong together: the first
    // with a URL, else the first of all. Sorted copies (alice, no URL) and (bob, "u1") give owner
    // bob with "u1". front() is valid because a group is only created by adding a copy to it.
    const NetworkRepoCopy* lead = &copies.front();
    for (const auto& c : copies)
        if (!c.clone_url.empty()) {
            lead = &c;
            break;
        }
    std::set<std::string> owners, urls, seen;
    std::size_t ref_count = 0;
    for (const auto& c : copies) {
        owners.insert(c.owner);
        if (!c.clone_url.empty()) urls.insert(c.clone_url);
        if (!c.source.empty()) seen.insert(c.source);
        // The count of the first copy that has refs, not a sum over copies.
        if (ref_count == 0) ref_count = c.refs.size();
    }
    // Seeders are distinct sources, copies are list entries: two entries from one peer and one
    // from another give 2 seeders and 3 copies. Description, history and head are each looked up
    // separately and may come from different copies.
    return json{{"name", copies.front().name},
                {"owner", lead->owner},
                {"clone_url", lead->clone_url},
                {"owners", owners},
                {"clone_urls", urls},
                {"seen_on", seen},
                {"seeders", seen.size()},
                {"copies", copies.size()},
                {"description", first_non_empty(&NetworkRepoCopy::description)},
                {"history_id", first_non_empty(&NetworkRepoCopy::history_id)},
                {"head_sha", first_non_empty(&NetworkRepoCopy::head_sha)},
                {"ref_count", ref_count}};
}

// The rows with the most seeders first, then by name, history and owner.
std::vector<json> ranked_network_repos(std::vector<json> rows) {
    // Lower-cased once per row, not per comparison.
    std::vector<std::pair<std::string, json>> keyed;
    // The lower-cased name is computed before the row is moved, since std::move is only a cast
    // until emplace_back constructs the pair.
    for (auto& r : rows) keyed.emplace_back(mw_core::utf8::to_lower(r["name"].get<std::string>()), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        auto seeders = [](const json& r) { return r.value("seeders", std::size_t{0}); };
        auto sa = seeders(a.second), sb = seeders(b.second);
        if (sa != sb) return sa > sb;
        if (a.first != b.first) return a.first < b.first;
        // Taking a string reference relies on network_repo_row having written "history_id" as a
        // string, possibly empty.
        const auto& ha = a.second["history_id"].template get_ref<const std::string&>();
        const auto& hb = b.second["history_id"].template get_ref<const std::string&>();
        if (ha != hb) return ha < hb;
        return a.second.value("owner", std::string()) < b.second.value("owner", std::string());
    });
    std::vector<json> out;
    for (auto& [k, r] : keyed) out.push_back(std::move(r));
    return out;
}

}  // namespace

std::vector<json> merge_network_repos(
    const std::vector<std::pair<std::string, std::optional<std::vector<json>>>>& input) {
    auto groups = group_network_repo_copies(input);

    std::vector<json> rows;
    // `copies` is bound as non-const because network_repo_row sorts the group in place.
    for (auto& [key, copies] : groups) rows.push_back(network_repo_row(copies));
    return ranked_network_repos(std::move(rows));
}

Task<json> enrich_network_repo_history(std::string host, uint16_t port, json repo, Deadline deadline) {
    if (!repo.is_object()) co_return repo;
    if (!trimmed_text(repo, "history_id").empty()) co_return repo;
    // Usable refs in the listing are enough, because group_network_repo_copies derives the history
    // from them without another request.
    if (auto refs = repo.find("refs"); refs != repo.end() && refs->is_array() && !ref_pairs_from_json(*refs).empty())
        co_return repo;
    std::string name = trimmed_text(repo, "name");
    if (name.empty()) co_return repo;
    auto timeout = until(deadline, kPeerReposTimeout);
    // `until` rounds down to whole milliseconds, so less than one millisecond left also counts as
    // passed.
    if (timeout.count() == 0) co_return repo;
    const fetch::PeerClient client(timeout);
    auto answer = co_await client.get(host, port, "/api/repos/" + url_path_segment(name) + "/refs");
    std::vector<RefPair> refs;
    // A failed request or a status outside 200 to 299 leaves `refs` empty. Below, each field is
    // written only when a value was found, so a "head_sha" from the listing is not replaced by
    // nothing.
    if (answer && answer->status >= 200 && answer->status <= 299) refs = strict_ref_pairs(answer->body);
    auto details = history_details_from_refs(refs);
    if (details.history_id) repo["history_id"] = *details.history_id;
    if (details.head_sha) repo["head_sha"] = *details.head_sha;
    if (!details.refs.empty()) {
        json kept = json::array();
        // Written as [sha, ref] arrays, one of the shapes ref_pairs_from_json reads back when the
        // listings are grouped.
        for (const auto& [sha, ref] : details.refs) kept.push_back(json::array({sha, ref}));
        repo["refs"] = std::move(kept);
    }
    co_return repo;
}

Task<std::vector<json>> enrich_network_repos_history(std::string host, uint16_t port, std::vector<json> repos,
                                                     Deadline deadline) {
    std::vector<std::function<Task<json>()>> jobs;
    // Each job owns its host and value, and the coroutine takes them by value, so nothing refers
    // to this loop's variables once the jobs run.
    for (auto& v : repos)
        jobs.push_back([host, port, v = std::move(v), deadline] { return enrich_network_repo_history(host, port, v, deadline); });
    // A look-up that throws loses its repository from the result, since finish_order gives nothing
    // for it; an ordinary failure returns the value as it was.
    co_return co_await finish_order(std::move(jobs), kEnrichInFlight);
}

}  // namespace marrowfen::api
