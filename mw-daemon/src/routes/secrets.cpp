// The secrets of a hosted repository: names listed, values stored and removed by the local user.
// Values never leave the node through these routes.
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "services/secrets.hpp"
#include "services/state.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

namespace {

struct Opened {
    std::optional<secrets::RepoSecretsStore> store;
    std::shared_ptr<RepoWork> work;
    std::optional<Response> refusal;
};

// The configured repository and its store, under a read guard. Sealing and the passphrase key
// are slow, so the store is used after the guard is dropped.
Task<Opened> open_store(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    Opened out;
    if (!find_repo(g->config, req.param("name"))) {
        out.refusal = Response::bare(404);
        co_return out;
    }
    // Changes go one at a time, in the node's order of secret changes.
    out.store = secrets::RepoSecretsStore::create(g->config.data_dir, g->identity, g->secret_changes)
                    .with_passphrase(g->secrets_passphrase);
    out.work = repo_work(*g);
    co_return out;
}

nlohmann::json key_status(std::string_view key, std::string_view status) {
    nlohmann::json j;
    j["key"] = key;
    j["status"] = status;
    return j;
}

struct SetSecretBody {
    std::string key;
    std::string value;
};

Task<std::expected<SetSecretBody, Response>> read_set_secret(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(*body, "SetSecretRequest", {"key", "value"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "SetSecretRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto key = reader->req<std::string>("key");
    if (!key) co_return std::unexpected(json_body_mismatch(key.error().message));
    auto value = reader->req<std::string>("value");
    if (!value) co_return std::unexpected(json_body_mismatch(value.error().message));
    co_return SetSecretBody{std::move(*key), std::move(*value)};
}

}  // namespace

Task<std::optional<Response>> check_set_secret(Request& req) {
    auto parsed = co_await read_set_secret(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> list_secrets(Request& req, const SharedState& state) {
    auto opened = co_await open_store(req, state);
    if (opened.refusal) co_return std::move(*opened.refusal);
    auto job = [store = std::move(*opened.store), repo = req.param("name")](const CancelFlag&) {
        return store.names(repo);
    };
    auto names = co_await offload(opened.work->browse(), req.client.ip, std::move(job));
    nlohmann::json j;
    j["names"] = names;
    co_return json_answer(200, j);
}

Task<Response> set_secret(Request& req, const SharedState& state) {
    auto body = co_await read_set_secret(req);
    if (!body) co_return std::move(body.error());
    auto opened = co_await open_store(req, state);
    if (opened.refusal) co_return std::move(*opened.refusal);
    auto job = [store = std::move(*opened.store), repo = req.param("name"), key = body->key,
                value = std::move(body->value)](const CancelFlag&) {
        return store.set(repo, key, value).has_value();
    };
    const bool stored = co_await offload(opened.work->transfers(), std::move(job));
    if (!stored) co_return Response::bare(400);
    co_return json_answer(200, key_status(body->key, "stored"));
}

Task<Response> delete_secret(Request& req, const SharedState& state) {
    auto opened = co_await open_store(req, state);
    if (opened.refusal) co_return std::move(*opened.refusal);
    const std::string key = req.param("key");
    auto job = [store = std::move(*opened.store), repo = req.param("name"), key](const CancelFlag&) {
        auto removed = store.remove(repo, key);
        return removed ? (*removed ? 200u : 404u) : 400u;
    };
    const unsigned status = co_await offload(opened.work->transfers(), std::move(job));
    if (status != 200) co_return Response::bare(status);
    co_return json_answer(200, key_status(key, "deleted"));
}

}  // namespace marrowfen::api
