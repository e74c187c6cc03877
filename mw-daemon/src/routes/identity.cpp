// Who the node is: its peer id and display name, and the export and import of its key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "http/extract.hpp"
#include "routes/display_name.hpp"
#include "routes/handlers.hpp"
#include "routes/table.hpp"
#include "services/state.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace marrowfen::api {

namespace {

constexpr std::string_view kIdentityTarget = "marrowfen::api";

nlohmann::json name_or_null(const std::optional<std::string>& name, const mw_core::PeerId& id) {
    if (!name) return nullptr;
    return mw_core::PeerName{*name, id}.short_tag();
}

// True when a code point below U+0020 or in U+007F..U+009F appears.
bool has_control(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}

// A NUL would end the path early for the system (so another file would be written or read).
bool usable_path(std::string_view text) { return !text.empty() && text.find('\0') == std::string_view::npos; }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        auto w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Creates `path` only when nothing (not even a dangling link) is there, at 0600, and writes the
// seed; so an export never replaces a file, whatever appears between the check and the write.
std::expected<void, std::error_code> create_key_file(const std::filesystem::path& path, const mw_core::Identity& id) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return std::unexpected(last_error());
    const auto& seed = id.seed();
    if (::fchmod(f.fd, 0600) != 0 || !write_all(f.fd, seed.data(), seed.size()) || ::fsync(f.fd) != 0) {
        auto ec = last_error();
        ::unlink(path.c_str());
        return std::unexpected(ec);
    }
    return {};
}

// Copies the key file to a backup that does not exist yet (a later suffix when two imports fall
// in one second), with the key file's permission bits, flushed before the key is replaced.
std::expected<std::filesystem::path, std::error_code> backup_key_file(const std::filesystem::path& key) {
    auto content = mw_core::fs::read_file(key);
    if (!content) return std::unexpected(content.error());
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0) return std::unexpected(last_error());
    auto secs = std::max<long long>(0, static_cast<long long>(std::time(nullptr)));
    auto base = key;
    base.replace_extension("key.bak-" + std::to_string(secs));
    for (int n = 0;; ++n) {
        auto path = n == 0 ? base : std::filesystem::path(base.string() + "." + std::to_string(n));
        Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (f.fd < 0) {
            if (errno == EEXIST && n < 1000) continue;
            return std::unexpected(last_error());
        }
        auto* p = reinterpret_cast<const uint8_t*>(content->data());
        if (!write_all(f.fd, p, content->size()) || ::fchmod(f.fd, st.st_mode & 07777) != 0 || ::fsync(f.fd) != 0) {
            auto ec = last_error();
            ::unlink(path.c_str());
            return std::unexpected(ec);
        }
        return path;
    }
}

// The common start of the POST routes: the one-field JSON record.
Task<std::expected<std::string, Response>> text_request(const Request& req, std::string_view record,
                                                        std::string_view field) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return text_field_record(*body, record, field);
}

constexpr std::string_view kProfileRecord = "UpdateProfileRequest";
constexpr std::string_view kExportRecord = "IdentityExportRequest";
constexpr std::string_view kImportRecord = "IdentityImportRequest";

// The body of GET /api/id, asked for by every peer and every page: built again only when the id
// or the name differs from the last one this thread built. Not a coroutine, so the thread-local
// is never used across a suspension.
std::string id_body(const mw_core::PeerId& id) {
    struct Built {
        mw_core::PeerId id;
        std::optional<std::string> name;
        std::string body;
    };
    thread_local std::optional<Built> last;
    auto name = current_display_name();
    if (!last || last->id.bytes() != id.bytes() || last->name != name) {
        nlohmann::json j = {{"peer_id", id.to_string()}, {"peer_name", name_or_null(name, id)}};
        last = Built{id, std::move(name), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    }
    return last->body;
}

}  // namespace

Task<std::optional<Response>> check_update_profile(Request& req) {
    auto parsed = co_await text_request(req, kProfileRecord, "display_name");
    co_return refusal_of(std::move(parsed));
}

Task<std::optional<Response>> check_export_identity(Request& req) {
    auto parsed = co_await text_request(req, kExportRecord, "path");
    co_return refusal_of(std::move(parsed));
}

Task<std::optional<Response>> check_import_identity(Request& req) {
    auto parsed = co_await text_request(req, kImportRecord, "path");
    co_return refusal_of(std::move(parsed));
}

Task<Response> get_id(Request&, const SharedState& state) {
    auto g = co_await state->read();
    co_return Response::json_text(200, id_body(g->identity.peer_id()));
}

Task<Response> get_profile(Request&, const SharedState& state) {
    auto g = co_await state->read();
    auto id = g->identity.peer_id();
    auto name = current_display_name();
    nlohmann::json j = {{"display_name", name ? nlohmann::json(*name) : nlohmann::json(nullptr)},
                        {"peer_id", id.to_string()},
                        {"peer_name", name_or_null(name, id)}};
    co_return json_answer(200, j);
}

Task<Response> update_profile(Request& req, const SharedState& state) {
    auto in = co_await text_request(req, kProfileRecord, "display_name");
    if (!in) co_return std::move(in.error());
    auto g = co_await state->read();
    auto name = mw_core::identity::trim(*in);
    if (name.empty() || name.size() > 32 || has_control(name)) co_return Response::bare(422);
    auto saved = mw_core::identity::save_display_name(name);
    display_name_changed();  // the next GET sees the new name, not a thread's copy of the old
    if (auto& s = saved; !s) {
        mw_core::log::warn(kIdentityTarget, "cannot save display name: {}", mw_core::fs::describe(s.error()));
        co_return Response::bare(500);
    }
    auto id = g->identity.peer_id();
    nlohmann::json j = {{"display_name", name},
                        {"peer_id", id.to_string()},
                        {"peer_name", mw_core::PeerName{name, id}.short_tag()}};
    co_return json_answer(200, j);
}

Task<Response> export_identity(Request& req, const SharedState& state) {
    auto in = co_await text_request(req, kExportRecord, "path");
    if (!in) co_return std::move(in.error());
    auto g = co_await state->read();
    auto text = mw_core::identity::trim(*in);
    std::filesystem::path path(text);
    // No parent at all (empty, or a root) fails; a bare file name lands in the working folder.
    if (!usable_path(text) || (path.has_root_path() && path.relative_path().empty())) co_return Response::bare(422);
    std::error_code ec;
    if (auto parent = path.parent_path(); !parent.empty() && !std::filesystem::is_directory(parent, ec))
        co_return Response::bare(422);
    auto st = std::filesystem::symlink_status(path, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) co_return Response::bare(409);
    if (auto w = create_key_file(path, g->identity); !w) {
        if (w.error().value() == EEXIST) co_return Response::bare(409);
        // A name longer than the file system takes is the request's fault.
        if (w.error().value() == ENAMETOOLONG) co_return Response::bare(422);
        mw_core::log::warn(kIdentityTarget, "identity export to {} failed: {}", mw_core::log_excerpt(text),
                           mw_core::fs::describe(w.error()));
        co_return Response::bare(500);
    }
    nlohmann::json j = {{"path", text}, {"peer_id", g->identity.peer_id().to_string()}};
    co_return json_answer(200, j);
}

Task<Response> import_identity(Request& req, const SharedState& state) {
    auto in = co_await text_request(req, kImportRecord, "path");
    if (!in) co_return std::move(in.error());
    auto g = co_await state->read();
    auto text = mw_core::identity::trim(*in);
    std::error_code ec;
    if (!usable_path(text) || !std::filesystem::is_regular_file(text, ec)) co_return Response::bare(422);
    auto imported = mw_core::Identity::load(text);
    if (!imported) co_return Response::bare(422);

    const auto& key_path = g->identity_path;
    if (std::filesystem::exists(key_path, ec)) {
        auto b = backup_key_file(key_path);
        if (!b) {
            mw_core::log::warn(kIdentityTarget, "identity import: cannot back up {}: {}", key_path.string(),
                               mw_core::fs::describe(b.error()));
            co_return Response::bare(500);
        }
        mw_core::log::info(kIdentityTarget, "Backed up identity key to {}", b->string());
    }
    // Written atomically: a failure leaves the previous key file whole.
    if (auto s = imported->save(key_path); !s) {
        mw_core::log::warn(kIdentityTarget, "identity import: cannot write {}: {}", key_path.string(),
                           mw_core::fs::describe(s.error()));
        co_return Response::bare(500);
    }
    nlohmann::json j = {{"peer_id", imported->peer_id().to_string()},
                        {"previous_peer_id", g->identity.peer_id().to_string()},
                        {"restart_required", true}};
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
