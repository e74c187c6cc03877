// Patch sets and merge requests: stored and listed in memory, signed by this node.
#include "routes/handlers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "routes/repo_access.hpp"
#include "routes/repos_git.hpp"
#include "node/workflow_start.hpp"
#include "services/collaboration.hpp"
#include "services/state.hpp"
#include "mw_core/base64.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
namespace {

using mw_collab::merge_request::MergeRequest;
using mw_collab::merge_request::MergeRequestStatus;
using mw_collab::patches::PatchSet;

// The fields of a body record in declared order: the object's keys (unknown ones skipped, a
// missing one null), or the elements of an array, one per field.
std::expected<std::vector<const mw_core::json::Json*>, Response> record_fields(
    const mw_core::json::Json& body, std::string_view record, std::initializer_list<std::string_view> keys) {
    std::vector<const mw_core::json::Json*> out;
    if (body.is_array()) {
        if (body.size() != keys.size())
            return std::unexpected(json_body_mismatch("invalid length " + std::to_string(body.size()) +
                                                      ", expected struct " + std::string(record) + " with " +
                                                      std::to_string(keys.size()) + " elements"));
        for (const auto& v : body) out.push_back(&v);
        return out;
    }
    auto reader = mw_core::json::ObjectReader::of(body, record);
    if (!reader) return std::unexpected(json_body_mismatch(reader.error().message));
    for (auto key : keys) {
        auto it = reader->raw().find(std::string(key));
        out.push_back(it == reader->raw().end() ? nullptr : &*it);
    }
    return out;
}

// One field of record_fields, read in declared order so that the first bad one is reported.
template <class T>
std::expected<T, Response> field_as(const mw_core::json::Json* v, std::string_view key) {
    if (!v) return std::unexpected(json_body_mismatch("missing field `" + std::string(key) + "`"));
    auto x = mw_core::json::Codec<T>::read(*v);
    if (!x) return std::unexpected(json_body_mismatch(x.error().message));
    return std::move(*x);
}

// The text fields of a body record, all required.
std::expected<std::vector<std::string>, Response> read_texts(const mw_core::json::Json& body, std::string_view record,
                                                            std::initializer_list<std::string_view> keys) {
    auto fields = record_fields(body, record, keys);
    if (!fields) return std::unexpected(std::move(fields.error()));
    std::vector<std::string> out;
    size_t i = 0;
    for (auto key : keys) {
        auto v = field_as<std::string>((*fields)[i++], key);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

nlohmann::json patch_view(const PatchSet& s) {
    nlohmann::json j;
    j["author"] = s.author.to_string();
    j["description"] = s.description;
    j["id"] = s.id;
    j["patch_count"] = s.patches.size();
    j["target_branch"] = s.target_branch;
    j["title"] = s.title;
    return j;
}

nlohmann::json merge_request_view(const MergeRequest& m, MergeRequestStatus status) {
    nlohmann::json j;
    j["author"] = m.author.to_string();
    j["description"] = m.description;
    j["id"] = m.id;
    j["source_branch"] = m.source_branch;
    j["source_repo"] = m.source_repo;
    j["status"] = mw_collab::merge_request::status_name(status);
    j["target_branch"] = m.target_branch;
    j["title"] = m.title;
    return j;
}

nlohmann::json submitted(const std::string& id, std::string_view status) {
    nlohmann::json j;
    j["id"] = id;
    j["status"] = status;
    return j;
}

}  // namespace

Task<Response> list_patches(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    // What is proposed to an unseeded repository is as private as its history.
    if (hidden_from(req, *g, req.param("name"))) co_return Response::bare(404);
    nlohmann::json list = nlohmann::json::array();
    for (const PatchSet& s : g->collab->patches.for_repo(req.param("name"))) list.push_back(patch_view(s));
    co_return json_answer(200, list);
}

namespace {

struct SubmitPatchBody {
    std::vector<std::string> texts;  // target branch, title, description
    std::vector<std::string> encoded;
};

Task<std::expected<SubmitPatchBody, Response>> read_submit_patch(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto fields = record_fields(*body, "SubmitPatchRequest", {"target_branch", "title", "description", "patches"});
    if (!fields) co_return std::unexpected(std::move(fields.error()));
    static constexpr std::string_view kTextKeys[] = {"target_branch", "title", "description"};
    std::vector<std::string> texts;
    for (size_t i = 0; i < 3; ++i) {
        auto v = field_as<std::string>((*fields)[i], kTextKeys[i]);
        if (!v) co_return std::unexpected(std::move(v.error()));
        texts.push_back(std::move(*v));
    }
    auto encoded = field_as<std::vector<std::string>>((*fields)[3], "patches");
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    co_return SubmitPatchBody{std::move(texts), std::move(*encoded)};
}

}  // namespace

Task<std::optional<Response>> check_submit_patch(Request& req) {
    auto parsed = co_await read_submit_patch(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> submit_patch(Request& req, const SharedState& state) {
    auto in = co_await read_submit_patch(req);
    if (!in) co_return std::move(in.error());

    const std::string& name = req.param("name");
    auto g = co_await state->write();
    const auto* repo = find_repo(g->config, name);
    if (!repo) co_return Response::bare(404);
    const auto& texts = in->texts;
    // Patches that are not canonical Base64 are dropped, the rest keep their order.
    std::vector<std::vector<uint8_t>> patches;
    for (const auto& text : in->encoded)
        if (auto bytes = mw_core::base64::decode(text)) patches.push_back(std::move(*bytes));
    auto set = PatchSet::create(g->identity, repo->owner, name, texts[0], texts[1], texts[2],
                                std::move(patches));
    std::string id = set.id;
    g->collab->patches.add(std::move(set));
    mw_core::log::info(repos::kTarget, "patch set submitted repo={} id={}", mw_core::sanitize_log(name), id);
    co_return json_answer(200, submitted(id, "submitted"));
}

Task<Response> list_merge_requests(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    if (hidden_from(req, *g, req.param("name"))) co_return Response::bare(404);
    nlohmann::json list = nlohmann::json::array();
    for (const MergeRequest& m : g->collab->merge_requests.for_repo(req.param("name")))
        list.push_back(merge_request_view(m, g->collab->merge_requests.status_of(m.id)));
    co_return json_answer(200, list);
}

namespace {

// Branch names reach git's command line later, where a leading '-' would read as an option.
bool option_like(std::string_view branch) { return branch.starts_with('-'); }

}  // namespace

namespace {

constexpr size_t kMaxOpenFromPeer = 32;

// The verified sender of a signed peer call whose signature covers this very body.
std::optional<mw_core::PeerId> signed_sender(const Request& req, std::string_view body) {
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        auto v = req.header(name);
        if (!v) return std::nullopt;
        for (unsigned char c : *v)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
        return v;
    };
    auto h = mw_core::identity::read_peer_call_headers(value(mw_core::identity::kPeerHeader),
                                                       value(mw_core::identity::kTimestampHeader),
                                                       value(mw_core::identity::kSignatureHeader));
    if (!h) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    if (!mw_core::identity::verify_peer_call(h->peer, method_name(req.method), req.path, h->timestamp,
                                             std::span<const uint8_t>(bytes, body.size()), h->signature,
                                             mw_core::identity::unix_now_secs()))
        return std::nullopt;
    return h->peer;
}

// What another node adds to the five texts: the request's id, its author and the author's
// signature over the record, all as text.
struct SignedParts {
    std::string id;
    mw_core::PeerId author;
    mw_core::Identity::Signature signature{};
};

std::optional<SignedParts> signed_parts(const mw_core::json::Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto id = text("id"), author = text("author"), signature = text("signature");
    if (!id || !author || !signature) return std::nullopt;
    SignedParts out;
    out.id = std::move(*id);
    auto peer = mw_core::PeerId::from_str(*author);
    if (!peer) return std::nullopt;
    out.author = *peer;
    auto sig = mw_core::hex::decode(*signature);
    if (!sig || sig->size() != out.signature.size()) return std::nullopt;
    std::copy(sig->begin(), sig->end(), out.signature.begin());
    return out;
}

// Ids are drawn as lowercase UUIDs; one from another node must look the same, since it ends up
// in URLs and in the merge commit's message.
bool uuid_like(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

Task<Response> submit_merge_request(Request& req, const SharedState& state) {
    auto body = co_await json_body(req);
    if (!body) co_return std::move(body.error());
    auto texts = read_texts(*body, "SubmitMergeRequest",
                            {"source_repo", "source_branch", "target_branch", "title", "description"});
    if (!texts) co_return std::move(texts.error());
    const std::string& source_repo = (*texts)[0];
    const std::string& source_branch = (*texts)[1];
    const std::string& target_branch = (*texts)[2];

    // Another node's user: taken when the request is signed by its author, the same node that
    // signed the call. The body was read whole above, so this waits for nothing.
    auto raw = co_await req.read_body();
    auto sender = raw ? signed_sender(req, *raw) : std::nullopt;
    auto parts = sender ? signed_parts(*body) : std::nullopt;

    const std::string& name = req.param("name");
    auto g = co_await state->write();
    if (auto a = check_auth(req, g->api_token, std::nullopt); !a) {
        if (!parts || parts->author != *sender) co_return Response::bare(a.error());
        const auto* repo = find_repo(g->config, name);
        RepoViewer who;
        who.peer = *sender;
        if (!repo || !repo_open_to(who, *g, name)) co_return Response::bare(404);
        MergeRequest mr{parts->id,     parts->author, source_repo,   source_branch, repo->owner,
                        name,          target_branch, (*texts)[3],   (*texts)[4],   parts->signature};
        if (!mr.verify()) co_return Response::bare(a.error());
        if (!uuid_like(mr.id)) co_return Response::error(400, "invalid merge request id");
        if (option_like(source_branch) || option_like(target_branch))
            co_return Response::error(400, "branch names may not start with '-'");
        if (g->collab->merge_requests.get(mr.id)) co_return Response::error(409, "merge request already exists");
        // Another node's requests are held in memory: a node may keep only so many open at once.
        if (g->collab->merge_requests.open_by(mr.author) >= kMaxOpenFromPeer)
            co_return Response::error(429, fmt::format("too many open merge requests from this node (at most {})",
                                                       kMaxOpenFromPeer));
        std::string id = mr.id;
        g->collab->merge_requests.add(std::move(mr));
        mw_core::log::info(repos::kTarget, "merge request submitted repo={} id={} author={}",
                           mw_core::sanitize_log(name), id, sender->to_string());
        co_return json_answer(200, submitted(id, "submitted"));
    }
    const auto* repo = find_repo(g->config, name);
    if (!repo) co_return Response::bare(404);
    if (option_like(source_branch) || option_like(target_branch))
        co_return Response::error(400, "branch names may not start with '-'");
    auto mr = MergeRequest::create(g->identity, source_repo, source_branch, repo->owner, name, target_branch, (*texts)[3],
                                   (*texts)[4]);
    std::string id = mr.id;
    g->collab->merge_requests.add(std::move(mr));
    mw_core::log::info(repos::kTarget, "merge request submitted repo={} id={}", mw_core::sanitize_log(name), id);

    // The target repository's pull-request workflows build the source branch when the source is
    // hosted here. Git and the workflow files are read after the guard is dropped; the answer does
    // not depend on what starts.
    TriggerRequest trigger;
    trigger.repo = name;
    trigger.event = mw_compute::workflow::PullRequestEvent{target_branch};
    if (const auto* source = find_repo(g->config, source_repo))
        trigger.commit_of = std::pair(source->path, source_branch);
    else
        trigger.commit = "HEAD";
    g.release();
    (void)co_await start_workflows(state, std::move(trigger));
    co_return json_answer(200, submitted(id, "submitted"));
}

Task<Response> reject_merge_request(Request& req, const SharedState& state) {
    const std::string& name = req.param("name");
    const std::string& id = req.param("id");
    auto g = co_await state->write();
    const auto* repo = find_repo(g->config, name);
    if (!repo) co_return Response::bare(404);
    if (repo->owner != g->identity.peer_id()) co_return Response::bare(403);
    const auto* mr = g->collab->merge_requests.get(id);
    if (!mr || mr->target_repo != name) co_return Response::bare(404);
    if (!g->collab->merge_requests.set_status(id, MergeRequestStatus::Closed)) co_return Response::bare(404);
    mw_core::log::info(repos::kTarget, "merge request closed repo={} id={}", mw_core::sanitize_log(name),
                       mw_core::sanitize_log(id));
    co_return json_answer(200, submitted(id, "closed"));
}

}  // namespace marrowfen::api
