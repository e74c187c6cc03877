// Signed pushes: checked here, then applied to the repository when this node owns it, or handed
// on unchanged to the node that does.
#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/remote.hpp"
#include "node/workflow_start.hpp"
#include "services/hosted_repos.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/base64.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/push_payload.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/time.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "routes/remote_internal.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using namespace remote;

namespace {

constexpr auto kGitTimeout = std::chrono::minutes(10);

bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// git's own rules for a ref name (check-ref-format), limited to full names under refs/.
bool valid_ref_name(std::string_view ref) {
    if (!ref.starts_with("refs/") || ref.size() <= 5) return false;
    if (ref.ends_with("/") || ref.ends_with(".") || ref.find("..") != std::string_view::npos ||
        ref.find("//") != std::string_view::npos || ref.find("@{") != std::string_view::npos)
        return false;
    for (unsigned char c : ref)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
            c == '\\')
            return false;
    size_t start = 0;
    while (start < ref.size()) {
        size_t slash = ref.find('/', start);
        auto part = ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.starts_with(".") || part.ends_with(".lock")) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

Response push_answer(bool ok, std::optional<std::string> error = std::nullopt) {
    nlohmann::json j;
    if (error) j["error"] = *error;
    j["ok"] = ok;
    return json_answer(200, j);
}

// A landed push's answer with what reading the workflows it started warned of: (file, text)
// rows, the first kShownPushWarnings of them, and how many more there were.
constexpr size_t kShownPushWarnings = 20;
Response push_answer_with_warnings(const std::vector<std::pair<std::string, std::string>>& warnings) {
    nlohmann::json j;
    j["ok"] = true;
    nlohmann::json rows = nlohmann::json::array();
    for (size_t i = 0; i < warnings.size() && i < kShownPushWarnings; ++i)
        rows.push_back(
            {{"file", mw_core::utf8::lossy(warnings[i].first)}, {"warning", mw_core::utf8::lossy(warnings[i].second)}});
    j["warnings"] = std::move(rows);
    if (warnings.size() > kShownPushWarnings) j["warnings_left_off"] = warnings.size() - kShownPushWarnings;
    return json_answer(200, j);
}

mw_core::process::Command git_in(const std::filesystem::path& folder, std::vector<std::string> args) {
    mw_core::process::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = folder;
    cmd.timeout = kGitTimeout;
    return cmd;
}

std::optional<std::array<uint8_t, 32>> hash_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    mw_core::crypto::Sha256 h;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = static_cast<size_t>(in.gcount());
        h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), n));
    }
    if (in.bad()) return std::nullopt;
    return h.finish();
}

// The pack files a failed unbundling leaves behind in the repository (index-pack writes them
// as tmp_pack_*, tmp_idx_*, tmp_rev_* and renames them only when it succeeds). Only files from
// this run are touched: git elsewhere may be writing its own.
void remove_partial_packs(const std::filesystem::path& folder, std::filesystem::file_time_type since) {
    auto where = mw_core::process::run(git_in(folder, {"rev-parse", "--git-path", "objects/pack"}));
    if (!where || !where->status.success()) return;
    std::filesystem::path pack = std::string(mw_core::identity::trim(where->out));
    if (pack.is_relative()) pack = folder / pack;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(pack, ec)) {
        auto name = e.path().filename().string();
        if (!name.starts_with("tmp_pack_") && !name.starts_with("tmp_idx_") && !name.starts_with("tmp_rev_")) continue;
        std::error_code tec;
        auto when = std::filesystem::last_write_time(e.path(), tec);
        if (tec || when + std::chrono::seconds(2) < since) continue;
        std::filesystem::remove(e.path(), tec);
        mw_core::log::warn(kTarget, "removed partial pack file {}", mw_core::log_excerpt(e.path().string()));
    }
}

// git stopped because the disk refused its writes: it or its index-pack killed at the file-size
// limit, or telling of a full disk or quota.
bool out_of_storage(const mw_core::process::Output& out) {
    if (!out.status.exited && out.status.code == SIGXFSZ) return true;
    if (out.err.find(fmt::format("died of signal {}", SIGXFSZ)) != std::string::npos) return true;
    for (int e : {ENOSPC, EFBIG, EDQUOT})
        if (out.err.find(std::strerror(e)) != std::string::npos) return true;
    return false;
}

// The branches checked out in the repository's work trees (the main one and any linked ones);
// none for a bare repository. Nothing when git cannot tell.
std::optional<std::vector<std::string>> checked_out_branches(const std::filesystem::path& folder) {
    auto listed = mw_core::process::run(git_in(folder, {"worktree", "list", "--porcelain"}));
    if (!listed || !listed->status.success()) return std::nullopt;
    std::vector<std::string> branches;
    std::string_view rest = listed->out;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with("branch ")) branches.emplace_back(line.substr(7));
    }
    return branches;
}

// What applying a push to this node's repository came to.
struct PushApplied {
    enum class Kind {
        Applied,       // every ref moved
        Refused,       // nothing moved; `error` says why
        OutOfStorage,  // nothing moved: the disk refused the bundle's objects; `error` says how
        Internal,      // this node could not run git or write its files
    };
    Kind kind = Kind::Applied;
    std::string error;
};

PushApplied push_refused(std::string error) { return {PushApplied::Kind::Refused, std::move(error)}; }
PushApplied push_internal() { return {PushApplied::Kind::Internal, {}}; }

// Stores the bundle's objects, compares every ref with what the pusher expects and moves them
// all in one transaction. Runs on the git pool, under the repository's push lock.
PushApplied apply_push(RemoteExchange& exchange, const std::filesystem::path& folder,
                       const std::filesystem::path& bundle, uint64_t bundle_size,
                       const std::vector<PushRefUpdate>& updates) {
    using mw_core::process::run;
    // Moving the branch a work tree has checked out would leave that tree and its index at the
    // old commit, showing the push as changes staged in reverse: refused, as git refuses it.
    auto checked_out = checked_out_branches(folder);
    if (!checked_out) return push_refused("could not read the repository's work trees");
    for (const auto& u : updates)
        if (std::find(checked_out->begin(), checked_out->end(), u.ref_name) != checked_out->end())
            return push_refused(fmt::format("refusing to update checked out branch {} of a non-bare repository: "
                                            "its work tree would not follow. Push another branch, or let "
                                            "the owner check out another branch first",
                                            u.ref_name));
    if (bundle_size > 0) {
        const auto started = std::filesystem::file_time_type::clock::now();
        // index-pack holds each object below this size whole in memory while it hashes it; above
        // it, objects are streamed: a push of large files then costs little memory.
        auto unbundled = run(git_in(folder, {"-c", "core.bigFileThreshold=16m", "bundle", "unbundle", bundle.string()}));
        if (!unbundled && unbundled.error().kind == mw_core::process::RunError::Kind::Start) return push_internal();
        if (!unbundled || !unbundled->status.success()) remove_partial_packs(folder, started);
        if (!unbundled) return push_refused("bundle unbundle failed: " + unbundled.error().message());
        if (!unbundled->status.success()) {
            PushApplied refused = push_refused("bundle unbundle failed: " + mw_core::utf8::lossy(unbundled->err));
            if (out_of_storage(*unbundled)) refused.kind = PushApplied::Kind::OutOfStorage;
            return refused;
        }
    }

    std::vector<std::string> current;
    std::vector<std::string> stale;
    for (const auto& u : updates) {
        auto r = run(git_in(folder, {"rev-parse", "--verify", "--quiet", "--end-of-options", u.ref_name}));
        std::string now = r && r->status.success() ? std::string(mw_core::identity::trim(r->out)) : std::string();
        if (u.old_sha.empty() && !now.empty())
            stale.push_back(fmt::format("{}: expected new ref but found {}", u.ref_name, now));
        else if (!u.old_sha.empty() && u.old_sha != now)
            stale.push_back(fmt::format("{}: expected {} but found {}", u.ref_name, u.old_sha, now));
        current.push_back(std::move(now));
    }
    if (!stale.empty()) {
        std::string joined;
        for (const auto& s : stale) joined += (joined.empty() ? "" : "; ") + s;
        return push_refused("stale refs — re-fetch and try again: " + joined);
    }

    // The old values go into the transaction too, so a ref moved by anyone else since the
    // comparison fails the whole update instead of being overwritten.
    auto txn_path = private_file(exchange, "mf_push_refs_{}.txt");
    if (!txn_path) return push_internal();
    TempFile txn(*txn_path);
    if (auto w = mw_core::fs::write_atomic(txn.path, ref_transaction(updates, current), {.mode = 0600}); !w)
        return push_internal();
    auto cmd = git_in(folder, {"update-ref", "--stdin"});
    cmd.in_file = txn.path;
    auto moved = run(cmd);
    if (!moved && moved.error().kind == mw_core::process::RunError::Kind::Start) return push_internal();
    if (!moved) return push_refused("ref update failed: " + moved.error().message());
    if (!moved->status.success())
        return push_refused("ref update failed: " + std::string(mw_core::identity::trim(mw_core::utf8::lossy(moved->err))));
    return {};
}

// Applies a checked push to this node's repository, one push at a time per repository.
Task<PushApplied> apply_signed_push(std::shared_ptr<RepoWork> work, std::shared_ptr<RemoteExchange> exchange,
                                    std::filesystem::path folder, std::shared_ptr<TempFile> bundle,
                                    uint64_t bundle_size, std::vector<PushRefUpdate> updates) {
    auto lock = work->push_lock(folder);
    co_await lock->lock();
    struct Unlock {
        std::shared_ptr<AsyncRwLock> l;
        ~Unlock() { l->unlock(); }
    } unlock{lock};
    auto job = [exchange, folder, bundle, bundle_size, ups = std::move(updates)](const CancelFlag&) {
        return apply_push(*exchange, folder, bundle->path, bundle_size, ups);
    };
    auto applying = offload(work->transfers(), std::move(job));
    co_return co_await std::move(applying);
}

// The pusher's answer for what applying came to.
Response applied_answer(const PushApplied& applied) {
    switch (applied.kind) {
        case PushApplied::Kind::Applied: break;
        case PushApplied::Kind::Refused: return push_answer(false, applied.error);
        case PushApplied::Kind::OutOfStorage: {
            auto answer = push_answer(false, applied.error);
            answer.status = 507;
            return answer;
        }
        case PushApplied::Kind::Internal: return Response::bare(500);
    }
    return push_answer(true);
}

// Why the owner turned a forwarded push away, for the pusher's terminal.
std::string forwarded_refusal(const std::string& owner_base, const PeerAnswer& answer) {
    if (answer.status == 401 || answer.status == 403)
        return fmt::format(
            "the owning node at {} refused this node (HTTP {}): nodes that forward pushes to each other must share "
            "one cluster_token (set the same cluster_token in the config.toml of every node of the network and "
            "restart them)",
            owner_base, answer.status);
    std::string why;
    if (auto doc = mw_core::json::parse_strict(answer.body); doc && doc->is_object())
        if (auto it = doc->find("error"); it != doc->end() && it->is_string()) why = mw_core::log_excerpt(it->get<std::string>(), 400);
    return fmt::format("the owning node at {} answered HTTP {}{}", owner_base, answer.status, why.empty() ? "" : ": " + why);
}

// What handing a push on to the node that owns the repository came to.
struct PushForwarded {
    enum class Kind {
        Answered,     // the owner answered; `answer` is its JSON, passed back as it stands
        NotPinned,    // the name tag reaches no node
        NoAddress,    // no API address is known for the owner
        Unreachable,  // the owner could not be reached
        Refused,      // the owner answered with an error status
        NotJson,      // the owner's answer is not JSON
    };
    Kind kind = Kind::Answered;
    std::string error;  // for the pusher's terminal, every kind but Answered
    mw_core::json::Json answer;
};

// Sends the signed push on unchanged: its headers, its bundle and this node's cluster token.
Task<PushForwarded> forward_push(SharedState state, std::string target, bool pinned, std::string repo,
                                 std::string refs_text, std::string sig_text, std::optional<std::string> cluster_token,
                                 std::filesystem::path bundle, uint64_t bundle_size) {
    using K = PushForwarded::Kind;
    std::optional<std::pair<std::string, uint16_t>> address;
    {
        auto g = co_await state->read();
        if (pinned)
            address = resolve_peer_api_address(g->peers->known_peers, g->config, target, &g->peers->exchange_peers);
    }
    if (!pinned)
        co_return PushForwarded{K::NotPinned,
                                fmt::format("peer name '{}' is not pinned on this node: pin it with `marrowfen peer "
                                            "alias {} <peer_id>`",
                                            target, target),
                                {}};
    if (!address)
        co_return PushForwarded{K::NoAddress,
                                fmt::format("no API address known for peer {}: add it with `marrowfen peer add` (its "
                                            "`marrowfen peer info` prints the line)",
                                            target),
                                {}};
    PeerRequest call;
    call.method = Method::Post;
    call.host = address->first;
    call.port = address->second;
    call.target = "/api/remote/" + encode_path_segment(target) + "/" + encode_path_segment(repo) + "/push";
    call.headers = {{"X-marrowfen-Push-Refs", refs_text},
                    {"X-marrowfen-Push-Sig", sig_text},
                    {"Content-Type", "application/x-git-bundle"}};
    if (cluster_token && !cluster_token->empty()) call.headers.push_back({"Authorization", "Bearer " + *cluster_token});
    if (bundle_size > 0) call.body_file = bundle;
    mw_core::log::info(kTarget, "Proxying push to {}", mw_core::sanitize_log(fetch::http_base(call.host, call.port) + call.target));
    const std::string owner_base = fetch::http_base(call.host, call.port);
    const fetch::PeerClient client;
    auto sending = client.send(std::move(call));
    auto answer = co_await std::move(sending);
    if (!answer) {
        mw_core::log::warn(kTarget, "Peer push failed: {}", mw_core::sanitize_log(answer.error()));
        co_return PushForwarded{
            K::Unreachable, fmt::format("the owning node at {} could not be reached: {}", owner_base, answer.error()), {}};
    }
    if (!answer->ok()) {
        mw_core::log::warn(kTarget, "Peer push returned {}", answer->status);
        co_return PushForwarded{K::Refused, forwarded_refusal(owner_base, *answer), {}};
    }
    auto doc = mw_core::json::parse_strict(answer->body);
    if (!doc) co_return PushForwarded{K::NotJson, fmt::format("the owning node at {} gave an answer that is not JSON", owner_base), {}};
    co_return PushForwarded{K::Answered, {}, std::move(*doc)};
}

// The pusher's answer for what forwarding came to.
Response forwarded_answer(const PushForwarded& forwarded) {
    using K = PushForwarded::Kind;
    switch (forwarded.kind) {
        case K::Answered: break;
        case K::NotPinned:
        case K::NoAddress: return Response::error(404, forwarded.error);
        case K::Unreachable:
        case K::Refused:
        case K::NotJson: return Response::error(502, forwarded.error);
    }
    return json_answer(200, forwarded.answer);
}

}  // namespace

namespace {

// One signed push through its checks: where it goes, its signed ref updates, the pusher's
// access and, once applied, the workflows it starts.
struct IncomingPush {
    const SharedState& state;
    const std::string peer;
    const std::string repo;
    std::string own{};
    std::string target{};
    bool pinned = true;  // false for a name tag this node has not pinned: it reaches no node
    std::optional<std::string> cluster_token{};
    uint64_t max_bytes = kDefaultMaxPushBytes;
    std::shared_ptr<RepoWork> work{};
    std::shared_ptr<RemoteExchange> exchange{};
    std::string refs_text{};
    std::optional<std::vector<PushRefUpdate>> updates{};
    std::optional<mw_core::PeerId> pusher{};
    std::string sig_text{};
    std::vector<uint8_t> sig{};
    std::filesystem::path folder{};

    Task<void> read_state() {
        auto g = co_await state->read();
        work = repo_work(*g);
        exchange = g->remote_exchange;
        cluster_token = g->config.cluster_token;
        own = g->identity.peer_id().to_string();
        auto resolved = resolve_peer_id(g->config, g->identity.peer_id(), peer);
        pinned = resolved.has_value() || peer.find('#') == std::string::npos;
        target = resolved.value_or(peer);
        max_bytes = g->config.max_push_bytes.value_or(kDefaultMaxPushBytes);
    }

    // The ref updates and their signature from the headers; the answer when they do not read.
    std::optional<Response> read_signed_refs(const Request& req) {
        auto refs_header = req.header("X-marrowfen-Push-Refs");
        if (!refs_header) return Response::bare(400);
        refs_text = std::string(*refs_header);
        updates = decode_push_refs(refs_text);
        if (!updates) return Response::bare(400);
        if (updates->empty()) return push_answer(false, "no ref updates provided");
        auto from = mw_core::PeerId::from_str(updates->front().pusher);
        if (!from) return Response::bare(400);
        pusher = std::move(*from);

        auto sig_header = req.header("X-marrowfen-Push-Sig");
        if (!sig_header || !visible_ascii(*sig_header)) return Response::bare(401);
        sig_text = std::string(*sig_header);
        auto decoded = mw_core::base64::decode(sig_text);
        if (!decoded) return Response::bare(401);
        sig = std::move(*decoded);
        return std::nullopt;
    }

    // The push's binding, the pusher's access to every ref and the memory of pushes received;
    // the answer when one refuses it.
    Task<std::optional<Response>> check_access(const std::array<uint8_t, 32>& payload) {
        auto g = co_await state->read();
        // A signature holds for ever: the signed target and time, and the memory of signatures
        // already received, keep one from being applied twice.
        const int64_t now = mw_core::time::UtcTime::now().secs;
        if (auto bound = push_binding_check(*updates, g->config, g->identity.peer_id(), now); !bound)
            co_return push_answer(false, bound.error());
        const auto* r = find_repo(g->config, repo);
        if (!r) co_return Response::bare(404);
        folder = r->path;
        const auto acl = g->repos->acls.find(repo);
        std::vector<std::string> refused;
        for (const auto& u : *updates) {
            bool allowed = (acl != g->repos->acls.end() && acl->second.can_push(*pusher, u.ref_name)) || *pusher == r->owner;
            if (!allowed) refused.push_back(u.ref_name);
        }
        if (!refused.empty()) {
            std::string names;
            for (const auto& n : refused) names += (names.empty() ? "" : ", ") + n;
            nlohmann::json j;
            j["error"] = fmt::format(
                "not authorized to push to {}. The repo owner must grant you access via: marrowfen acl grant {} "
                "<your_peer_id> \"refs/heads/*\" Or propose changes as a merge request instead.",
                names, repo);
            j["ok"] = false;
            j["suggestion"] = "merge_request";
            j["unauthorized_refs"] = refused;
            co_return json_answer(200, j);
        }
        // Only a push that may land is remembered: one refused for want of access is not
        // applied, and the same signed push sent again once access is granted must land.
        const std::string_view signed_digest(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!g->push_replay->first_sight(signed_digest, *updates->front().timestamp, now))
            co_return push_answer(false, "push already received: a signed push is applied once");
        co_return std::nullopt;
    }

    // Each pushed branch or tag starts its workflows at the pushed commit. A deleted ref has no
    // commit to build and starts nothing. What reading their files warned of goes back to the pusher.
    Task<Response> start_workflows_and_answer(const PushApplied& applied) const {
        std::vector<std::pair<std::string, std::string>> warnings;
        std::set<std::pair<std::string, std::string>> seen;  // many refs may start the same file
        for (const auto& u : *updates) {
            if (u.new_sha.empty()) continue;
            TriggerRequest t;
            t.repo = repo;
            if (u.ref_name.starts_with("refs/heads/"))
                t.event = mw_compute::workflow::PushEvent{u.ref_name.substr(11)};
            else if (u.ref_name.starts_with("refs/tags/"))
                t.event = mw_compute::workflow::TagEvent{u.ref_name.substr(10)};
            else
                continue;
            t.commit = u.new_sha;
            auto started = co_await start_workflows(state, std::move(t));
            if (started)
                for (const auto& run : *started)
                    for (const auto& w : run.warnings) {
                        std::pair<std::string, std::string> row{run.source.empty() ? run.file : run.source, w};
                        if (seen.insert(row).second) warnings.push_back(std::move(row));
                    }
        }
        if (!warnings.empty()) co_return push_answer_with_warnings(warnings);
        co_return applied_answer(applied);
    }
};

}  // namespace

Task<Response> remote_push(Request& req, const SharedState& state) {
    IncomingPush push{.state = state, .peer = req.param("peer_id"), .repo = req.param("repo")};
    co_await push.read_state();
    if (auto refused = push.read_signed_refs(req)) co_return std::move(*refused);

    // The bundle goes to disk as it arrives, never whole into memory.
    auto path = private_file(*push.exchange, "mf_recv_push_{}.bundle");
    if (!path) co_return Response::bare(500);
    auto bundle = std::make_shared<TempFile>(*path);
    auto size = co_await req.save_body(path->string(), push.max_bytes);
    if (!size) co_return std::move(size.error());
    auto hashing = [p = *path](const CancelFlag&) { return hash_file(p); };
    auto digest = co_await offload(push.work->transfers(), std::move(hashing));
    if (!digest) co_return Response::bare(500);
    auto payload = mw_core::protocol::push_signable_payload_from_digest(push.repo, push.refs_text, *digest);
    if (!mw_core::identity::verify_signature(*push.pusher, payload, push.sig)) co_return Response::bare(401);

    if (push.target != push.own) {
        const uint64_t bundle_size = *size;
        auto forwarding = forward_push(state, push.target, push.pinned, push.repo, push.refs_text, push.sig_text,
                                       push.cluster_token, *path, bundle_size);
        auto forwarded = co_await std::move(forwarding);
        co_return forwarded_answer(forwarded);
    }

    if (auto refused = co_await push.check_access(payload)) co_return std::move(*refused);
    for (const auto& u : *push.updates)
        if (auto fine = push_update_check(u); !fine) co_return push_answer(false, fine.error());

    auto applying = apply_signed_push(push.work, push.exchange, push.folder, bundle, *size, *push.updates);
    const PushApplied applied = co_await std::move(applying);
    if (applied.kind != PushApplied::Kind::Applied) co_return applied_answer(applied);
    co_return co_await push.start_workflows_and_answer(applied);
}

std::optional<std::vector<PushRefUpdate>> decode_push_refs(std::string_view header) {
    if (!visible_ascii(header)) return std::nullopt;
    auto raw = mw_core::base64::decode(header);
    if (!raw) return std::nullopt;
    auto doc = mw_core::json::parse_strict(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    if (!doc || !doc->is_array()) return std::nullopt;
    static constexpr std::array<const char*, 4> keys{"pusher", "ref_name", "new_sha", "old_sha"};
    std::vector<PushRefUpdate> out;
    for (const auto& e : *doc) {
        const bool bound_array = e.is_array() && e.size() == keys.size() + 2;
        std::array<std::string, 4> v;
        for (size_t i = 0; i < keys.size(); ++i) {
            const mw_core::json::Json* x = nullptr;
            if (e.is_object()) {
                auto it = e.find(keys[i]);
                if (it != e.end()) x = &*it;
            } else if (e.is_array() && (e.size() == keys.size() || bound_array)) {
                x = &e[i];
            }
            if (!x || !x->is_string()) return std::nullopt;
            v[i] = x->get<std::string>();
        }
        PushRefUpdate u{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])};
        const mw_core::json::Json* target = nullptr;
        const mw_core::json::Json* timestamp = nullptr;
        if (e.is_object()) {
            if (auto it = e.find("target"); it != e.end()) target = &*it;
            if (auto it = e.find("timestamp"); it != e.end()) timestamp = &*it;
        } else if (bound_array) {
            target = &e[4];
            timestamp = &e[5];
        }
        if (target) {
            if (!target->is_string()) return std::nullopt;
            u.target = target->get<std::string>();
        }
        if (timestamp) {
            if (timestamp->is_number_unsigned() && timestamp->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
                u.timestamp = static_cast<int64_t>(timestamp->get<uint64_t>());
            else if (timestamp->is_number_integer())
                u.timestamp = timestamp->get<int64_t>();
            else
                return std::nullopt;
        }
        out.push_back(std::move(u));
    }
    // One push: one pusher, one target, one time.
    for (const auto& u : out)
        if (u.pusher != out.front().pusher || u.target != out.front().target || u.timestamp != out.front().timestamp)
            return std::nullopt;
    return out;
}

std::expected<void, std::string> push_binding_check(const std::vector<PushRefUpdate>& updates,
                                                    const mw_core::config::Config& config,
                                                    const mw_core::PeerId& own, int64_t now) {
    if (updates.empty()) return {};
    const auto& first = updates.front();
    if (!first.target || !first.timestamp) return std::unexpected(std::string(kUnboundPush));
    auto resolved = resolve_peer_id(config, own, *first.target).value_or(*first.target);
    auto target = mw_core::PeerId::from_str(resolved);
    if (!target || *target != own)
        return std::unexpected(fmt::format("push was signed for node {}, not for this one", *first.target));
    // Compared without overflow, like signed peer calls.
    const auto ts = *first.timestamp;
    const __int128 diff = static_cast<__int128>(now) - ts;
    if (diff > kPushWindowSecs || diff < -kPushWindowSecs)
        return std::unexpected(fmt::format(
            "push signed at {} is outside the {} s window of this node's clock ({}): check the clocks", ts,
            kPushWindowSecs, now));
    return {};
}

std::expected<void, std::string> push_update_check(const PushRefUpdate& u) {
    if (!valid_ref_name(u.ref_name)) return std::unexpected(fmt::format("invalid ref name: {}", u.ref_name));
    if (!u.new_sha.empty() && (!(u.new_sha.size() == 40 || u.new_sha.size() == 64) || !is_hex(u.new_sha)))
        return std::unexpected(fmt::format("{}: invalid object id {}", u.ref_name, u.new_sha));
    return {};
}

std::string ref_transaction(const std::vector<PushRefUpdate>& updates, const std::vector<std::string>& current) {
    std::string txn;
    for (size_t i = 0; i < updates.size(); ++i) {
        const auto& u = updates[i];
        const std::string& now = i < current.size() ? current[i] : std::string();
        if (!u.new_sha.empty()) {
            // An all-zero old value tells git the ref must not exist yet.
            txn += fmt::format("update {} {} {}\n", u.ref_name, u.new_sha, now.empty() ? std::string(u.new_sha.size(), '0') : now);
        } else if (!now.empty()) {
            txn += fmt::format("delete {} {}\n", u.ref_name, now);
        }
    }
    return txn;
}

}  // namespace marrowfen::api
