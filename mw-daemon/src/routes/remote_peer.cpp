// Reaching the node that owns a repository, and the files and locks of bundles in flight.
#include <stdlib.h>
#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

#include "fetch/peer_client.hpp"
#include "node/stale_files.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "routes/remote.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/exit_flush.hpp"
#include "mw_core/http_status.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "routes/remote_internal.hpp"


namespace marrowfen::api {

std::string file_name_part(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out.push_back(std::isalnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_');
    return out;
}

namespace remote {

std::string encode_path_segment(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::expected<std::filesystem::path, std::string> private_dir(RemoteExchange& exchange) {
    return exchange.folder([]() -> std::expected<std::filesystem::path, std::string> {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) return std::unexpected(ec.message());
        // Folders of earlier daemons that ended without cleaning up (a daemon leaves on a signal
        // without unwinding): their bundles would otherwise stay in the temporary folder for ever.
        node::remove_dead_daemon_folders(base);
        std::string tmpl = (base / fmt::format("marrowfen-exchange-{}-XXXXXX", ::getpid())).string();
        if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string(std::strerror(errno)));
        std::filesystem::path made = tmpl;  // mkdtemp creates it 0700
        // A clean stop removes it once the runtime's threads have ended, so no bundle is in flight.
        mw_core::exit_flush::add([dir = made] {
            std::error_code rec;
            std::filesystem::remove_all(dir, rec);
        });
        return made;
    });
}

std::expected<std::filesystem::path, std::string> private_file(RemoteExchange& exchange, std::string_view pattern) {
    auto dir = private_dir(exchange);
    if (!dir) return std::unexpected(dir.error());
    std::string name(pattern);
    auto at = name.rfind("{}");
    if (at != std::string::npos) name.replace(at, 2, mw_core::crypto::uuid_v4());
    return *dir / name;
}

Response bundle_response(std::shared_ptr<TempFile> file) {
    struct Reader {
        std::shared_ptr<TempFile> file;
        std::ifstream in;
        std::vector<char> buf = std::vector<char>(64 * 1024);
    };
    auto r = std::make_shared<Reader>();
    r->file = std::move(file);
    r->in.open(r->file->path, std::ios::binary);
    Response res;
    res.header("content-type", "application/x-git-bundle");
    res.stream = [r]() -> Task<std::optional<std::string>> {
        if (!r->in) co_return std::nullopt;
        r->in.read(r->buf.data(), static_cast<std::streamsize>(r->buf.size()));
        auto n = static_cast<size_t>(r->in.gcount());
        // A read failure must not pass for the end of the bundle: dropping the connection
        // without the last chunk tells the client it is cut short.
        if (r->in.bad()) throw std::runtime_error("reading bundle file failed");
        if (n == 0) co_return std::nullopt;
        co_return std::string(r->buf.data(), n);
    };
    return res;
}

std::string peer_reason(std::string_view body) {
    auto doc = mw_core::json::parse_strict(body);
    if (!doc || !doc->is_object()) return {};
    auto it = doc->find("error");
    if (it == doc->end() || !it->is_string()) return {};
    return mw_core::log_excerpt(it->get<std::string>(), 400);
}

Response forwarded_refusal(std::string_view target, std::string_view repo, unsigned status, std::string_view body) {
    auto why = peer_reason(body);
    if (status == 404)
        return Response::error(404, why.empty() ? fmt::format("peer {} has no repository '{}'", target, repo) : why);
    return Response::error(502, fmt::format("the owning node {} answered HTTP {}{}", target, mw_core::http_status_text(status),
                                            why.empty() ? "" : ": " + why));
}

}  // namespace remote
}  // namespace marrowfen::api
