// Inference on a model: run here through the language-model backend when every file of the model
// is stored, forwarded to a node that seeds it, or its missing files queued for download; the
// answer whole or as server-sent events.
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "fetch/peer_client.hpp"
#include "http/auth.hpp"
#include "http/model_caller.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "services/blob_service.hpp"
#include "services/collections.hpp"
#include "services/folder_locks.hpp"
#include "services/network_view.hpp"
#include "services/node_stats.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/http_status.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/record_json.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_lfs/blob.hpp"
#include "mw_lfs/model.hpp"
#include "repos_internal.hpp"
#include "routes/inference_internal.hpp"

namespace marrowfen::api {

namespace asio = boost::asio;
using nlohmann::json;
namespace llm = mw_compute::llm;
namespace perm = mw_compute::permissions;

namespace {

constexpr std::string_view kInferenceTarget = "marrowfen::api";
constexpr auto kKeepAlive = std::chrono::seconds(15);

}  // namespace

// Takes the body as an object or as a bare array. In the array form the position decides which
// field a value belongs to, so the reads below have to stay in the order prompt, max_tokens,
// temperature, system, timeout_secs, and the 5 has to match their number.
std::optional<InferRequest> parse_infer_request(std::string_view body) {
    auto doc = mw_core::json::parse_strict(body);
    if (!doc) return std::nullopt;
    // The object, or an array of the values in declared key order.
    auto r = mw_core::json::RecordReader::of(*doc, "InferRequest", 5);
    if (!r) return std::nullopt;
    auto prompt = r->or_default<std::string>("prompt");
    auto max_tokens = r->opt<uint32_t>("max_tokens");
    auto temperature = r->opt<float>("temperature");
    auto system = r->opt<std::string>("system");
    auto timeout_secs = r->opt<uint64_t>("timeout_secs");
    // Two levels of emptiness: a reader that tests false means the field could not be read and
    // refuses the whole body, while a field read well may still hold an empty optional, which is
    // passed on as "not given".
    if (!prompt || !max_tokens || !temperature || !system || !timeout_secs) return std::nullopt;
    return InferRequest{std::move(*prompt), *max_tokens, *temperature, std::move(*system), *timeout_secs};
}

// Goes through the same string map that a step's "with" block gives, so from_with does the
// checking and sets the values of options left out. The local run and both forwarded ones call it,
// and an error here becomes a 400.
std::expected<llm::LlmRequest, mw_core::ContextError> infer_llm_request(std::string_view model_id, const InferRequest& req) {
    std::map<std::string, std::string> with{{"model", std::string(model_id)}, {"prompt", req.prompt}};
    // An option not given gets no key at all, as an empty string would be a value for from_with to
    // parse.
    if (req.max_tokens) with["max-tokens"] = std::to_string(*req.max_tokens);
    if (req.temperature) with["temperature"] = llm::format_temperature(*req.temperature);
    if (req.system) with["system"] = *req.system;
    if (req.timeout_secs) with["timeout-secs"] = std::to_string(*req.timeout_secs);
    auto r = llm::LlmRequest::from_with(with);
    if (!r)
        mw_core::log::warn(kInferenceTarget, "Bad infer request for {}: {}", mw_core::sanitize_log(model_id), r.error().message);
    return r;
}

// The body is built from the checked request, not from what the caller sent: max_tokens,
// temperature and timeout_secs go out as settled here, so the seeding node does not fill them in
// from its own settings. The keys are those parse_infer_request reads.
std::string forward_infer_body(const llm::LlmRequest& req) {
    // JSON has no NaN or infinity, so a temperature that is not finite goes out as null.
    const double t = static_cast<double>(req.temperature);
    json body{{"max_tokens", req.max_tokens},
              {"prompt", req.prompt},
              {"system", req.system ? json(*req.system) : json(nullptr)},
              {"temperature", std::isfinite(t) ? json(t) : json(nullptr)},
              {"timeout_secs", req.timeout_secs}};
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw on such a prompt.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One item as one server-sent event. dump escapes line breaks inside strings, so a chunk of "a", a
// newline and "b" still fills a single data line, and the blank line that ends the event comes
// from the "\n\n" added here. An End item gives data:
// {"done":{"elapsed_ms":1200,"truncated":false}}.
std::string inference_event(const llm::StreamItem& item) {
    json data;
    switch (item.kind) {
        case llm::StreamItem::Kind::Chunk: data = json{{"chunk", item.text}}; break;
        case llm::StreamItem::Kind::End:
            data = json{{"done", json{{"elapsed_ms", item.elapsed_ms}, {"truncated", item.truncated}}}};
            break;
        case llm::StreamItem::Kind::Error: data = json{{"error", item.text}}; break;
    }
    return "data: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

// Picks the first provider in stored order that is not this node and has a usable HTTP base among
// the proven addresses. Nothing is contacted here, so a chosen peer may still turn out to be down;
// the caller holds the state lock, as the maps are read directly.
std::optional<std::pair<mw_core::PeerId, std::string>> select_infer_proxy(const AppState& s, std::string_view model_id) {
    auto it = s.network->collection_providers.find(std::string(model_id));
    if (it == s.network->collection_providers.end()) return std::nullopt;
    // The request carries the cluster token: only to an address the peer proved itself.
    std::vector<std::string> proven;
    for (const auto& entry : s.peers->known_peers)
        if (!s.peers->exchange_peers.contains(entry)) proven.push_back(entry);
    // This node can be listed as a provider of its own model; without the skip it could forward
    // the run to itself.
    const auto self = s.identity.peer_id();
    for (const auto& p : it->second) {
        if (p == self) continue;
        if (auto base = fetch::peer_http_base(proven, p)) return std::pair{p, std::move(*base)};
    }
    return std::nullopt;
}

// A peer that ran out of time gives 504, any other failure of the exchange 502, so the caller can
// tell a slow node from one that could not be reached or understood.
unsigned proxy_failure_status(fetch::PeerFailure failure) {
    return failure == fetch::PeerFailure::TimedOut ? 504 : 502;
}

namespace {

// What a local run needs once the state lock is gone. The folder is the model's own, under which
// make_run_folder creates the folder of the run; the weights are the path of the file picked from
// it.
struct InferenceReady {
    std::string backend;
    std::string weights;
    llm::LlmRequest request;
    std::filesystem::path folder;
    std::shared_ptr<InferenceSlots::Slot> slot;  // held until the backend has ended
};

// Held by value, token included, because the forwarding happens after the state lock is released.
// model_id is the manifest id even when the caller asked by name, so the peer is asked for exactly
// that manifest.
struct Forward {
    mw_core::PeerId peer;
    std::string base;
    std::string cluster_token;
    std::string model_id;
};

// The answer itself, already built: the whole route sends it as JSON, the streaming route as its
// single event.
struct Fetching {
    json object;
};

using PreparedInference = std::variant<InferenceReady, Forward, Fetching>;

// An empty token counts as none, so a blank setting neither admits callers nor turns forwarding
// on. The pointer leads into the state's config: use it while the guard is held and copy the token
// for later, as Forward does.
const std::string* cluster_token_of(const AppState& s) {
    const auto& t = s.config.cluster_token;
    return t && !t->empty() ? &*t : nullptr;
}

// A view over the same memory, not a copy; the body has to outlive it and stay unchanged.
std::span<const uint8_t> bytes_of(std::string_view body) {
    return {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
}

// "http://host:port" to its parts; the base always comes from peer_http_base.
std::optional<std::pair<std::string, uint16_t>> split_base(std::string_view base) {
    constexpr std::string_view scheme = "http://";
    if (!base.starts_with(scheme)) return std::nullopt;
    auto rest = base.substr(scheme.size());
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port_text = rest.substr(colon + 1);
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars into 16 bits refuses 70000 as out of range, and the end check refuses trailing
    // characters such as "8080/x", which would otherwise pass as 8080. Port 0 cannot be called.
    if (host.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
        return std::nullopt;
    return std::pair{std::string(host), port};
}

// Joins the message and its causes with ": ", outermost first, as in "cannot start: open failed:
// no such file".
std::string with_causes(const mw_core::ContextError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += ": " + c;
    return out;
}

// What the seeding node said when it refused a forwarded run, for the caller.
std::string serving_node_refused(const std::string& peer, unsigned status, std::string_view body) {
    std::string why;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, which is not an
    // object, so the message then holds just the peer and the status. The reason comes from
    // another node, hence the cut to an excerpt.
    auto doc = json::parse(body, nullptr, false);
    if (doc.is_object())
        if (auto it = doc.find("error"); it != doc.end() && it->is_string()) why = mw_core::log_excerpt(it->get<std::string>(), 400);
    return fmt::format("the serving node {} answered HTTP {}{}", peer, mw_core::http_status_text(status),
                       why.empty() ? "" : ": " + why);
}

// Why a run failed, for the caller: the backend's standard error stays in the log (it may show
// the node's paths or another prompt's text), so an exit says only how the backend ended.
std::string run_failure_reason(const std::string& backend, const llm::RunError& e) {
    switch (e.kind) {
        case llm::RunFailure::Start:
            // The last cause is the innermost one, the most telling for a backend that did not
            // start; the full chain goes to the log from the handlers.
            return fmt::format("Cannot start llm backend {}{}", backend, e.causes.empty() ? "" : ": " + e.causes.back());
        case llm::RunFailure::Exited:
            return fmt::format("llm backend exited {} (its standard error is in the serving node's log)", e.ended);
        case llm::RunFailure::Other: break;
    }
    return with_causes(e);
}

// The folder of one run, for its prompt file: runs of one model at the same time never read
// each other's prompt. Removed with the run.
struct RunFolder {
    std::filesystem::path path;
    RunFolder() = default;
    // Not copyable, since the first copy destroyed would delete the folder under the others. It is
    // shared through a shared_ptr, and the last holder to go removes it.
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        // An empty path means nothing was created. The error_code form of remove_all is used
        // because an exception leaving a destructor would end the process.
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Makes <model folder>/.runs/<name>, where the name is 12 random bytes in hex, 24 characters, so
// simultaneous runs get different folders without any counter or lock. Returns null when the
// folder cannot be created, which the handlers answer with 500.
std::shared_ptr<RunFolder> make_run_folder(const std::filesystem::path& model_folder) {
    std::array<uint8_t, 12> raw{};
    mw_core::crypto::random_bytes(raw);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (uint8_t b : raw) {
        // High half first, then low: the byte 0xa7 gives 'a' (10) and '7'.
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    auto folder = std::make_shared<RunFolder>();
    const auto path = model_folder / ".runs" / name;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return nullptr;
    // Narrows both folders to their owner, the shared .runs as well as the run's own, as prompts
    // are written below them.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    // The path is set after the folder exists, so an object given up on the early return has
    // nothing to remove.
    folder->path = path;
    return folder;
}

// Arguments are taken by value: they live in the coroutine's frame across the waits, after the
// caller has let go of the state. Without a DHT link nothing is queued, and the outcome of a
// lookup is dropped, as the blobs are already marked as wanted.
Task<void> queue_blob_lookups(std::shared_ptr<DhtLink> dht, std::vector<mw_core::BlobId> blobs) {
    if (!dht) co_return;
    for (const auto& b : blobs) (void)co_await dht->lookup_blob(mw_lfs::blob::blob_dht_address(b));
}

// The caller of a model route once its credentials pass: a signed peer or local caller, a job
// allowed to write models, or the API or cluster token.
std::expected<ModelCaller, unsigned> model_caller(const Request& req, const WriteGuard& g, std::string_view method,
                                                  std::string_view path, std::string_view body) {
    const auto caller =
        authenticate_model_caller(req, g->api_token, method, path, bytes_of(body), mw_core::identity::unix_now_secs());
    const std::string* cluster = cluster_token_of(*g);
    if (caller.kind == ModelCaller::Kind::Unauthenticated) {
        auto perms = bearer_job_permissions(req, g->identity.peer_id());
        const bool job_ok =
            perms && perm::allows(*perms, perm::PermissionScope::Models, perm::PermissionLevel::Write);
        if (!job_ok) {
            std::optional<std::string_view> c;
            if (cluster) c = *cluster;
            // The status comes from check_auth itself, so a refused caller sees the same code as
            // on other routes that use it.
            if (auto a = check_auth(req, g->api_token, c); !a) return std::unexpected(a.error());
        }
    }
    return caller;
}

// A model this node does not hold: a local caller's run goes to a node that seeds it.
std::expected<PreparedInference, unsigned> forward_unheld_model(const WriteGuard& g, const std::string& id, bool local,
                                                                const std::string* cluster) {
    if (!local) return std::unexpected(404u);
    // An id match wins over a name match; among several records with the same name the first in
    // the map's order is taken.
    const auto& models = g->network->models;
    std::optional<std::string> target;
    if (models.contains(id)) {
        target = id;
    } else {
        for (const auto& [key, rec] : models)
            if (rec.name == id) {
                target = rec.manifest_id;
                break;
            }
    }
    // Without a cluster token there is nothing to present to the other node, so the model counts
    // as not found.
    if (!target || !cluster) return std::unexpected(404u);
    auto proxy = select_infer_proxy(*g, *target);
    if (!proxy) return std::unexpected(404u);
    return Forward{proxy->first, std::move(proxy->second), *cluster, std::move(*target)};
}

// A model held here, with what laying out its files for the backend takes.
struct HeldModel {
    std::string backend;
    std::filesystem::path data_dir;
    mw_lfs::store::SharedBlobStore store;
    std::shared_ptr<boost::asio::thread_pool> work;
    mw_core::types::CollectionManifest manifest;
    std::shared_ptr<InferenceSlots::Slot> slot;
    std::shared_ptr<FolderLocks> folder_locks;

    // Turns the held model into something to run: checks the request, writes the files out on the
    // work pool, then picks the weights. Call it once, as the backend and the slot are moved out
    // into the result. On a failure the slot goes with this object, which frees it for another
    // run.
    Task<std::expected<PreparedInference, unsigned>> lay_out(const std::string& id, const InferRequest& parsed) {
        // Checked before the disk is touched, so a bad option costs no file work.
        auto request = infer_llm_request(id, parsed);
        if (!request) co_return std::unexpected(400u);
        // The id comes from the request and becomes a folder name here, which is why
        // prepare_inference has to check it with valid_collection_id beforehand.
        auto folder = data_dir / "models" / id;
        // Named first: GCC 12 mishandles temporaries built inside an awaited expression.
        // Two runs of one model may start together: one writes its folder while the other waits, so
        // neither reads or rewrites it half written.
        auto write_out = [store = store, manifest = manifest, folder, folder_locks = folder_locks](const CancelFlag&) {
            // The lock belongs to this one folder, so different models are laid out in parallel.
            // It is a blocking lock, taken on a pool thread and not on the one that runs the
            // coroutines.
            auto lock = folder_locks->of(folder);
            std::lock_guard held(*lock);
            return mw_lfs::model::materialize_manifest(*store, manifest, folder);
        };
        auto written = co_await offload(*work, std::move(write_out));
        if (!written) {
            mw_core::log::warn(kInferenceTarget, "Model {} materialize failed: {}", mw_core::sanitize_log(id), written.error());
            co_return std::unexpected(500u);
        }
        auto weights = mw_lfs::model::pick_weights_file(*written);
        if (!weights) co_return std::unexpected(500u);
        co_return InferenceReady{std::move(backend), weights->string(), std::move(*request), std::move(folder), std::move(slot)};
    }
};

// Decides between the three outcomes under one hold of the state lock. The order of checks sets
// the answer: credentials first, then 400 for a bad id, 404, 403 from the access list, forwarding
// or fetching, and 429 last. An unknown caller thus learns nothing about which models exist here.
Task<std::expected<PreparedInference, unsigned>> prepare_inference(const SharedState& state, const Request& req,
                                                                   std::string_view method, std::string_view path,
                                                                   std::string_view body, const std::string& id,
                                                                   const InferRequest& parsed) {
    HeldModel model;
    auto& manifest = model.manifest;
    {
        // The write lock, because this block may add wanted blobs and take a run slot. It ends
        // with the block, before the files are laid out, so slow disk work does not hold up other
        // requests.
        auto g = co_await state->write();
        const auto admitted = model_caller(req, g, method, path, body);
        if (!admitted) co_return std::unexpected(admitted.error());
        const auto& caller = *admitted;
        const bool local = caller.kind == ModelCaller::Kind::Local;
        const std::string* cluster = cluster_token_of(*g);
        if (!valid_collection_id(id)) co_return std::unexpected(400u);

        const auto& collections = g->collections->collections;
        // By id first, then by name through the list, where the first match wins.
        const auto* found = collections.get(id);
        if (!found)
            for (const auto* m : collections.list())
                if (m->name == id) {
                    found = m;
                    break;
                }
        if (!found) co_return forward_unheld_model(g, id, local, cluster);
        // A copy, since found points into the collections and is no longer valid once the lock is
        // released.
        manifest = *found;

        // A model without an access list is open to every admitted caller. With one, job and token
        // callers are refused, as they name no peer to look up; a peer is refused on an explicit
        // no, while an empty answer from access counts as yes; a local caller is not checked.
        if (g->collections->model_acls.contains(manifest.id)) {
            if (caller.kind == ModelCaller::Kind::Unauthenticated) co_return std::unexpected(403u);
            if (caller.kind == ModelCaller::Kind::Peer && !g->collections->access(manifest.id, caller.peer).value_or(true))
                co_return std::unexpected(403u);
        }

        // Counted by file: two files that share one absent blob add two entries, and missing_blobs
        // reports 2.
        std::vector<mw_core::BlobId> missing;
        for (const auto& f : manifest.files)
            if (!g->blobs->blob_store->has(f.blob_id)) missing.push_back(f.blob_id);
        if (!missing.empty()) {
            // A local caller would sooner have an answer now than wait for a download, so a
            // seeding node is tried first. Other callers, peers among them, go on to the fetching
            // answer, which also keeps a forwarded run from being passed along again.
            if (local && cluster)
                if (auto proxy = select_infer_proxy(*g, manifest.id))
                    co_return Forward{proxy->first, std::move(proxy->second), *cluster, manifest.id};
            for (const auto& b : missing) g->blobs->wanted_blobs.insert(b);
            // Built before missing is moved into the lookups, while its size can still be read;
            // likewise the DHT handle is copied before the guard is released.
            json object{{"manifest_id", id}, {"missing_blobs", missing.size()}, {"status", "fetching"}};
            auto dht = g->dht;
            g.release();
            // Queued once the lock is released: a full DHT queue never holds up the state.
            co_await queue_blob_lookups(std::move(dht), std::move(missing));
            co_return Fetching{std::move(object)};
        }
        model.data_dir = g->config.data_dir;
        model.backend = llm::resolve_backend(g->config.llm_backend);
        // Taken before the model's files are laid out, so a flood costs neither disk work nor
        // backend processes. A job counts as its own caller, as does the cluster token.
        std::string who = caller.kind == ModelCaller::Kind::Peer ? caller.peer.to_string() : std::string("cluster");
        // A job is named by its claims, so two jobs do not share one allowance; a caller with just
        // a token stays "cluster", and a peer goes by its id.
        if (!local && caller.kind != ModelCaller::Kind::Peer)
            if (auto claims = bearer_job_claims(req, g->identity.peer_id())) who = "job " + claims->job;
        model.slot = g->collections->inference_slots->take(who, local);
        if (!model.slot) {
            mw_core::log::debug(kInferenceTarget, "Model {} inference refused: too many runs at once",
                                mw_core::sanitize_log(id));
            co_return std::unexpected(429u);
        }
        // Shared handles, so the store, the pool and the folder locks stay alive for the work done
        // after the lock is released.
        model.store = g->blobs->blob_store;
        model.work = g->blobs->work;
        model.folder_locks = g->model_folder_locks;
    }
    co_return co_await model.lay_out(id, parsed);
}

// The raw body is kept next to the parsed request because a peer's signature covers the exact
// bytes, and it is checked both before the run and in count_peer_call.
struct ParsedCall {
    std::string body;
    std::string path;
    InferRequest request;
};

// The body read and parsed before anyone is authenticated.
Task<std::expected<ParsedCall, Response>> read_call(Request& req) {
    auto body = co_await req.read_body();
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto parsed = parse_infer_request(*body);
    if (!parsed) co_return std::unexpected(Response::bare(422));
    // An empty path is taken as "/", so that both signature checks see the same path.
    co_return ParsedCall{std::move(*body), req.path.empty() ? std::string("/") : req.path, std::move(*parsed)};
}

// The forwarded request: the cluster token and this node's signature over the exact bytes sent.
Task<std::expected<fetch::PeerRequest, unsigned>> forward_request(const SharedState& state, const Forward& f,
                                                                   const llm::LlmRequest& request,
                                                                   std::string_view suffix) {
    // The base was built on this node, so one that cannot be split is an internal error, 500, and
    // not the peer's fault.
    auto address = split_base(f.base);
    if (!address) co_return std::unexpected(500u);
    std::string body = forward_infer_body(request);
    // The same string is signed below and sent as the target. If the two differed, the seeding
    // node would compute another signature and refuse the call.
    const std::string path = "/api/models/" + f.model_id + std::string(suffix);
    fetch::PeerRequest call;
    call.method = Method::Post;
    call.host = address->first;
    call.port = address->second;
    call.target = path;
    call.headers.push_back({"authorization", "Bearer " + f.cluster_token});
    {
        // The lock is held just for signing, which needs the node's identity; the network call
        // comes later, without it.
        auto g = co_await state->read();
        for (auto& [name, value] : mw_core::identity::peer_call_headers(g->identity, "POST", path, bytes_of(body)))
            call.headers.push_back({std::move(name), std::move(value)});
    }
    call.headers.push_back({"content-type", "application/json"});
    // Moved last: the signature above reads the body, which would be empty after the move.
    call.body = std::move(body);
    co_return call;
}

// Past a run's own limit: stopping the backend and answering.
constexpr std::chrono::seconds kAnswerSlack{30};

// The run's limit plus 30 seconds, in milliseconds: 120 gives 150 s, or 150000 ms. The cap is the
// largest number of seconds that still fits a signed 64-bit count of milliseconds; comparing with
// cap - 30 before adding keeps a huge limit from wrapping round to a short time-out.
std::chrono::milliseconds exchange_timeout(uint64_t timeout_secs) {
    constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000);
    const uint64_t secs = timeout_secs > cap - 30 ? cap : timeout_secs + 30;
    return std::chrono::milliseconds(static_cast<int64_t>(secs) * 1000);
}

// Sends the run to the peer and passes its JSON answer on. A refusal or unreadable answer from the
// peer becomes 502, so that, say, its 401 is not mistaken for a refusal of the caller's own
// credentials; the peer's status and reason go into the message.
Task<Response> proxy_infer(const SharedState& state, const std::string& id, const InferRequest& parsed, const Forward& f) {
    auto request = infer_llm_request(id, parsed);
    if (!request) co_return Response::bare(400);
    auto fail = [&](unsigned status, std::string why = {}) {
        mw_core::log::warn(kInferenceTarget, "Model {} proxied inference via {} failed: {}", mw_core::sanitize_log(id),
                           mw_core::sanitize_log(f.peer.to_string()), mw_core::http_status_text(status));
        return why.empty() ? Response::bare(status) : Response::error(status, why);
    };
    auto call = co_await forward_request(state, f, *request, "/infer");
    if (!call) co_return fail(call.error());
    fetch::PeerClient client(exchange_timeout(request->timeout_secs));
    auto answer = co_await client.call(std::move(*call));
    if (!answer) co_return fail(proxy_failure_status(answer.error().code));
    if (!answer->ok()) co_return fail(502, serving_node_refused(f.peer.to_string(), answer->status, answer->body));
    auto doc = json::parse(answer->body, nullptr, false);
    if (doc.is_discarded()) co_return fail(502);
    // An object gets two extra fields that say who ran it; any other JSON value has no place for
    // them and is passed on as it came.
    if (doc.is_object()) {
        doc["proxied"] = true;
        doc["served_by"] = f.peer.to_string();
    }
    co_return json_answer(200, doc);
}

// The caller once more, after the run: another node is counted.
Task<void> count_peer_call(const SharedState& state, const Request& req, const ParsedCall& call, const std::string& id,
                           bool streamed, uint64_t elapsed_ms) {
    // Copied out under a short read lock that ends before the write lock is asked for: holding
    // both in one coroutine would make it wait for itself.
    std::string token;
    {
        auto g = co_await state->read();
        token = g->api_token;
    }
    auto caller = authenticate_model_caller(req, token, "POST", call.path, bytes_of(call.body),
                                            mw_core::identity::unix_now_secs());
    // Local, job and token callers leave no trace in the serving counts.
    if (caller.kind != ModelCaller::Kind::Peer) co_return;
    auto g = co_await state->write();
    g->stats->serve_stats.record(id, streamed, elapsed_ms);
    if (streamed)
        mw_core::log::info(kInferenceTarget, "Serving peer stream: model {} to {}", mw_core::sanitize_log(id),
                           caller.peer.to_string());
    else
        mw_core::log::info(kInferenceTarget, "Served peer inference: model {} to {} in {}ms", mw_core::sanitize_log(id),
                           caller.peer.to_string(), elapsed_ms);
}

// A bare status; one for too many runs at once says when to try again.
Response refusal(unsigned status) {
    Response r = Response::bare(status);
    if (status == 429) r.header("retry-after", "5");
    return r;
}

Response event_stream(unsigned status) {
    Response r = Response::bare(status);
    r.header("content-type", "text/event-stream");
    r.header("cache-control", "no-cache");
    return r;
}

// Events on their way to the answer; nothing marks the end.
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

// A local streamed run feeding the answer: the run's items as events and, whenever 15 seconds
// pass without one, a comment. Both tasks run on one strand.
struct EventFeed {
    EventFeed(asio::any_io_executor ex)
        : strand(asio::make_strand(ex)), chan(ex, 1), keep_alive(strand) {}
    asio::strand<asio::any_io_executor> strand;
    EventChannel chan;
    asio::steady_timer keep_alive;
    // last_sent and done have no lock of their own; pump and keep_alive both run on the strand, so
    // they do not touch them at the same time.
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
    bool done = false;
};

// Closes the channel when the answer is dropped (the client went away): the pending send fails,
// the pump ends and the receiver it drops stops the run.
struct FeedGuard {
    explicit FeedGuard(std::shared_ptr<EventFeed> f) : feed(std::move(f)) {}
    FeedGuard(const FeedGuard&) = delete;
    FeedGuard& operator=(const FeedGuard&) = delete;
    ~FeedGuard() { feed->chan.close(); }
    std::shared_ptr<EventFeed> feed;
};

// Waits while the channel is full and gives false once it is closed, which tells both tasks to
// stop. The time is noted after the wait, so the silence is measured from when the event was taken
// over, not from when it was offered.
Task<bool> send_event(EventFeed& feed, std::optional<std::string> event) {
    auto [ec] = co_await feed.chan.async_send(boost::system::error_code{}, std::move(event),
                                              asio::as_tuple(asio::use_awaitable));
    feed.last_sent = std::chrono::steady_clock::now();
    co_return !ec;
}

Task<void> pump(llm::StreamReceiver rx, std::shared_ptr<RunFolder> folder, std::shared_ptr<EventFeed> feed,
               std::shared_ptr<InferenceSlots::Slot> slot) {
    // The run folder and the run's slot go once the run has ended (or been stopped with the
    // receiver).
    auto keep = std::move(folder);
    auto held = std::move(slot);
    for (;;) {
        auto item = co_await rx.next();
        std::optional<std::string> event;
        // No item means the run is over; the empty event is still sent, as that is how the
        // receiver learns of the end. A send that fails also leaves the loop, with the run
        // unfinished.
        if (item) event = inference_event(*item);
        if (!co_await send_event(*feed, std::move(event)) || !item) break;
    }
    // Set before the timer is cancelled: the cancel wakes keep_alive, which then finds done and
    // ends, and does not sit out the rest of its 15 seconds holding the feed.
    feed->done = true;
    feed->keep_alive.cancel();
}

Task<void> keep_alive(std::shared_ptr<EventFeed> feed) {
    while (!feed->done) {
        feed->keep_alive.expires_at(feed->last_sent + kKeepAlive);
        (void)co_await feed->keep_alive.async_wait(asio::as_tuple(asio::use_awaitable));
        if (feed->done) break;
        // An event may have gone out during the wait. Sent at 0, the timer is set for 15; an event
        // at 10 makes the check at 15 see 5 seconds, and the next wait runs to 25.
        if (std::chrono::steady_clock::now() - feed->last_sent < kKeepAlive) continue;
        // A line that starts with a colon is a comment in server-sent events: clients skip it, but
        // it shows the connection is alive.
        std::optional<std::string> comment(":\n\n");
        if (!co_await send_event(*feed, std::move(comment))) break;
    }
}

// Starts the two tasks and returns the function the answer pulls its events from. The tasks hold
// the feed but not the guard, so the guard's life follows the returned function: dropping that
// closes the channel even while both tasks still wait.
std::function<Task<std::optional<std::string>>()> local_events(llm::StreamReceiver rx, std::shared_ptr<RunFolder> folder,
                                                               std::shared_ptr<InferenceSlots::Slot> slot,
                                                               asio::any_io_executor ex) {
    auto feed = std::make_shared<EventFeed>(ex);
    asio::co_spawn(feed->strand, pump(std::move(rx), std::move(folder), feed, std::move(slot)), asio::detached);
    asio::co_spawn(feed->strand, keep_alive(feed), asio::detached);
    auto guard = std::make_shared<FeedGuard>(feed);
    // Held through shared_ptr, like the guard, because std::function needs a copyable lambda and
    // the copies have to agree on whether the end was reached.
    auto ended = std::make_shared<bool>(false);
    // The coroutine reads its captures from the lambda object itself, so the function has to
    // outlive a task it returned.
    return [guard, ended]() -> Task<std::optional<std::string>> {
        // The end is remembered: a later call answers at once and does not wait on a channel
        // nobody may send to again.
        if (*ended) co_return std::nullopt;
        auto [ec, event] = co_await guard->feed->chan.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !event) {
            *ended = true;
            co_return std::nullopt;
        }
        co_return std::move(*event);
    };
}

}  // namespace

// The whole answer: read, prepare, then fetching, forwarding or a local run. The slot stays inside
// prepared and the run folder in a local, so both are held until the backend has ended and are
// given up on every return.
Task<Response> infer_model(Request& req, const SharedState& state) {
    auto call = co_await read_call(req);
    if (!call) co_return std::move(call.error());
    const std::string id = req.param("id");
    auto prepared = co_await prepare_inference(state, req, "POST", call->path, call->body, id, call->request);
    if (!prepared) co_return refusal(prepared.error());
    if (auto* f = std::get_if<Fetching>(&*prepared)) co_return json_answer(200, f->object);
    if (auto* f = std::get_if<Forward>(&*prepared)) {
        // The peer's run has the job's own limit, and the exchange a margin over it.
        if (auto asked = infer_llm_request(id, call->request))
            req.allow_at_least(exchange_timeout(asked->timeout_secs) + kAnswerSlack);
        co_return co_await proxy_infer(state, id, call->request, *f);
    }

    auto& ready = std::get<InferenceReady>(*prepared);
    // The run stops at the job's own limit: the request time-out must not cut it first.
    req.allow_at_least(std::chrono::seconds(ready.request.timeout_secs) + kAnswerSlack);
    // A run cut short by the request's own time-out is stopped with it: run_inference kills the
    // backend's process group when its caller stops waiting.
    auto run_folder = make_run_folder(ready.folder);
    if (!run_folder) co_return Response::bare(500);
    // A copy, because ready.backend is still needed for the log line and the message after the run
    // has taken its own.
    auto backend = ready.backend;
    auto work_dir = run_folder->path;
    auto outcome = co_await llm::run_inference(std::move(backend), std::move(ready.weights), std::move(ready.request),
                                               std::move(work_dir));
    if (!outcome) {
        mw_core::log::warn(kInferenceTarget, "Model {} inference via {} failed: {}", mw_core::sanitize_log(id),
                           mw_core::sanitize_log(ready.backend), mw_core::sanitize_log(with_causes(outcome.error())));
        // The full chain of causes went to the log above; the caller gets the shortened reason.
        co_return Response::error(502, run_failure_reason(ready.backend, outcome.error()));
    }
    co_await count_peer_call(state, req, *call, id, false, outcome->elapsed_ms);
    co_return json_answer(200, json{{"backend", outcome->backend},
                                    {"completion", outcome->completion},
                                    {"elapsed_ms", outcome->elapsed_ms},
                                    {"manifest_id", id},
                                    {"status", "complete"},
                                    {"truncated", outcome->truncated}});
}

// The same preparation as infer_model, answered as events. Failures before the stream opens still
// get a proper status; once the 200 is out, a failing run can be reported only by an error event
// or by a broken stream.
Task<Response> infer_model_stream(Request& req, const SharedState& state) {
    auto call = co_await read_call(req);
    if (!call) co_return std::move(call.error());
    const std::string id = req.param("id");
    auto prepared = co_await prepare_inference(state, req, "POST", call->path, call->body, id, call->request);
    if (!prepared) co_return refusal(prepared.error());

    // Status 200 with one event and then the end, so a client that reads events needs no second
    // way of parsing for a model still being downloaded.
    if (auto* f = std::get_if<Fetching>(&*prepared)) {
        Response r = event_stream(200);
        r.body = "data: " + f->object.dump() + "\n\n";
        co_return r;
    }

    if (auto* f = std::get_if<Forward>(&*prepared)) {
        auto request = infer_llm_request(id, call->request);
        if (!request) co_return Response::bare(400);
        const std::string peer = mw_core::sanitize_log(f->peer.to_string());
        auto fail = [&](unsigned status, std::string why = {}) {
            mw_core::log::warn(kInferenceTarget, "Model {} proxied stream via {} failed: {}", mw_core::sanitize_log(id), peer,
                               mw_core::http_status_text(status));
            return why.empty() ? Response::bare(status) : Response::error(status, why);
        };
        auto out = co_await forward_request(state, *f, *request, "/infer/stream");
        if (!out) co_return fail(out.error());
        // A fixed point in time and not a span per read, so opening the stream counts against it
        // too.
        const auto deadline = std::chrono::steady_clock::now() + exchange_timeout(request->timeout_secs);
        auto upstream = co_await fetch::open_peer_stream(std::move(*out), deadline);
        if (!upstream) co_return fail(502);
        if (!upstream->ok()) {
            // A refusal is short: its first pieces hold the seeding node's reason.
            std::string body;
            // Bounds what a refusing peer can make this node hold. The size is checked before a
            // read, so the last piece may go past 64 KiB. An error while reading ends the loop as
            // the end does, and what has arrived is used.
            while (body.size() < 64 * 1024) {
                auto piece = co_await upstream->next();
                if (!piece || !*piece) break;
                body += **piece;
            }
            co_return fail(502, serving_node_refused(f->peer.to_string(), upstream->status(), body));
        }
        Response r = Response::bare(200);
        r.header("content-type", "text/event-stream");
        // Shared because the stream function has to be copyable while the peer's stream is moved
        // in; the connection lives as long as that function.
        auto source = std::make_shared<fetch::PeerStream>(std::move(*upstream));
        // Pieces are passed on as they arrive, without parsing: the peer already sends finished
        // events, and a piece need not match one event. Unlike the whole answer, nothing marks
        // them as proxied.
        r.stream = [source, peer, id]() -> Task<std::optional<std::string>> {
            auto piece = co_await source->next();
            if (!piece) {
                mw_core::log::warn(kInferenceTarget, "Model {} relayed stream from {} cut: {}", mw_core::sanitize_log(id), peer,
                                   mw_core::sanitize_log(piece.error()));
                // An empty optional would look like a normal end and leave the client with a
                // shortened answer it takes as complete; the exception breaks the stream off
                // instead.
                throw std::runtime_error("relayed stream failed");
            }
            co_return std::move(*piece);
        };
        co_return r;
    }

    auto& ready = std::get<InferenceReady>(*prepared);
    auto run_folder = make_run_folder(ready.folder);
    if (!run_folder) co_return Response::bare(500);
    auto backend = ready.backend;
    auto work_dir = run_folder->path;
    auto rx = co_await llm::run_inference_stream(std::move(backend), std::move(ready.weights), std::move(ready.request),
                                                 std::move(work_dir));
    if (!rx) {
        mw_core::log::warn(kInferenceTarget, "Model {} streaming inference via {} failed: {}", mw_core::sanitize_log(id),
                           mw_core::sanitize_log(ready.backend), mw_core::sanitize_log(with_causes(rx.error())));
        co_return Response::error(502, run_failure_reason(ready.backend, rx.error()));
    }
    // Folder and slot pass to the pump, since this handler returns long before the run is over;
    // kept here, they would be given up while the backend still works.
    auto events = local_events(std::move(*rx), std::move(run_folder), std::move(ready.slot),
                               co_await asio::this_coro::executor);
    // Counted at the start of the stream, so there is no duration yet and 0 is recorded.
    co_await count_peer_call(state, req, *call, id, true, 0);
    Response r = event_stream(200);
    r.stream = std::move(events);
    co_return r;
}

}  // namespace marrowfen::api
