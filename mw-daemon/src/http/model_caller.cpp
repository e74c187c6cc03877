#include "http/model_caller.hpp"

#include <string>
#include <vector>

#include "http/auth.hpp"
#include "mw_core/peer_call.hpp"

namespace marrowfen::api {

namespace {

// Header values are used only when they are printable ASCII (or tab).
bool usable(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

}  // namespace

ModelCaller authenticate_model_caller(const Request& req, std::string_view api_token, std::string_view method,
                                      std::string_view path, std::span<const uint8_t> body, int64_t now) {
    // The API token or the session cookie, compared as every other route compares them.
    if (!api_token.empty() && check_auth(req, api_token, std::nullopt)) return ModelCaller::local();
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        auto v = req.header(name);
        if (!v || !usable(*v)) return std::nullopt;
        return v;
    };
    auto h = mw_core::identity::read_peer_call_headers(value("x-mf-peer"), value("x-mf-timestamp"),
                                                        value("x-mf-signature"));
    if (h && mw_core::identity::verify_peer_call(h->peer, method, path, h->timestamp, body, h->signature, now))
        return ModelCaller::from_peer(h->peer);
    return {};
}

bool blob_accessible(const mw_lfs::collection::CollectionStore& collections, const AclLookup& acl,
                     const mw_core::BlobId& blob, const ModelCaller& caller) {
    if (caller.kind == ModelCaller::Kind::Local) return true;
    for (const auto* m : collections.list()) {
        bool lists = false;
        for (const auto& f : m->files) lists = lists || f.blob_id == blob;
        if (!lists) continue;
        auto allowed = acl ? acl(m->id, caller.peer) : std::nullopt;
        if (!allowed) continue;
        if (caller.kind != ModelCaller::Kind::Peer || !*allowed) return false;
    }
    return true;
}

}  // namespace marrowfen::api
