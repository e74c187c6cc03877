// GCC 12 at -O2 reports a false use of an uninitialised value inside libstdc++'s std::expected and std::string moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The cache commands of job scripts: archives made with tar, carried as blobs, found by key.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>

#include "cache_archive.hpp"
#include "http.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::commands {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using client::encode_query;
using client::encode_segment;
using K = cli::CacheAction;

std::string nanos_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count() < 0 ? 0 : ns.count());
}

fs::path temp_file(const std::string& prefix) {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : tmp) / (prefix + nanos_now() + ".tgz");
}

// The last component, when it is valid UTF-8.
std::optional<std::string> last_component(const fs::path& p) {
    auto name = p.filename().string();
    if (name.empty() || !mw_core::utf8::is_valid(name)) return std::nullopt;
    return name;
}

fs::path parent_or_dot(const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); }

// Connection failures of the cache leaves print only the first line.
Call download_call(const std::string& blob_id) {
    auto c = Call::get("/api/blobs/" + encode_segment(blob_id) + "/download");
    c.bytes = true;
    return c;
}

std::expected<client::HttpResponse, Outcome> cache_call(const mw_core::Config& config, const Call& call) {
    return call_daemon(config, call, {}, false);
}

Outcome save(const mw_core::Config& config, const K::Save& a) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(a.path, ec))) {
        fmt::print(stderr, "Nothing to cache: {} does not exist\n", a.path.string());
        return refuse();
    }
    auto archive = temp_file("mf-cache-");
    std::vector<std::string> args{"tar", "-czf", archive.string()};
    if (auto name = last_component(a.path)) args.insert(args.end(), {"-C", parent_or_dot(a.path).string(), *name});
    else args.insert(args.end(), {"-C", a.path.string(), "."});
    if (run_program(args) != 0) {
        fmt::print(stderr, "tar failed to archive {}\n", a.path.string());
        return refuse();
    }
    auto bytes = mw_core::fs::read_file(archive);
    fs::remove(archive, ec);
    if (!bytes) {
        fmt::print(stderr, "Cannot read cache archive: {}\n", mw_core::fs::describe(bytes.error()));
        return refuse();
    }
    auto url = client::daemon_base_url(config) + "/api/blobs/upload";
    auto upload = client::DaemonClient().post(url, *bytes, "application/octet-stream");
    if (!upload) {
        fmt::print(stderr, "Failed to connect to daemon: {}\n", upload.error());
        return refuse();
    }
    if (!upload->ok()) {
        fmt::print(stderr, "Cache upload failed: HTTP {}\n", client::status_text(upload->status));
        return refuse();
    }
    auto blob_id = string_of(loose_json(upload->body), "blob_id");
    if (!blob_id || blob_id->empty()) {
        fmt::print(stderr, "Cache upload returned no blob id\n");
        return refuse();
    }
    json body = {{"key", a.key}, {"blob_id", *blob_id}};
    MW_CMD_TRY(answer, cache_call(config, Call::post("/api/caches", body.dump())));
    fmt::print("Cache {}: {}\n", a.key, text_of(loose_json(answer.body), "status"));
    return 0;
}

// A cache record on a 2xx answer; any other status is a miss.
std::expected<std::optional<json>, Outcome> lookup(const mw_core::Config& config, const std::string& path) {
    auto answer = client::DaemonClient().get(client::daemon_base_url(config) + path);
    if (!answer) {
        fmt::print(stderr, "Failed to connect to daemon: {}\n", answer.error());
        return std::unexpected(refuse());
    }
    if (!answer->ok()) return std::nullopt;
    if (!served(*answer, false)) return std::unexpected(not_served(Call::get(path)));
    return loose_json(answer->body);
}

// The hit record of the exact key, else of the first restore-key prefix that has one.
std::expected<std::optional<std::pair<json, bool>>, Outcome> find_hit(const mw_core::Config& config, const K::Restore& a) {
    auto exact = lookup(config, "/api/caches/" + encode_segment(a.key));
    if (!exact) return std::unexpected(exact.error());
    if (*exact) return std::pair{**exact, true};
    if (!a.restore_keys) return std::nullopt;
    std::string_view rest = *a.restore_keys;
    while (true) {
        auto comma = rest.find(',');
        auto piece = mw_core::identity::trim(rest.substr(0, comma));
        if (!piece.empty()) {
            auto hit = lookup(config, "/api/caches?prefix=" + encode_query(piece));
            if (!hit) return std::unexpected(hit.error());
            if (*hit) return std::pair{**hit, false};
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

Outcome restore(const mw_core::Config& config, const K::Restore& a) {
    MW_CMD_TRY(found, find_hit(config, a));
    if (!found) {
        fmt::print("cache-hit=false\n");
        return 0;
    }
    const auto& [record, exact] = *found;
    auto blob_id = string_of(record, "blob_id").value_or("");
    auto key = string_of(record, "key").value_or("");
    auto peer = string_of(record, "peer").value_or("");
    bool from_peer = string_of(record, "source") == "peer";
    MW_CMD_TRY(download, cache_call(config, download_call(blob_id)));
    fs::path target = last_component(a.path) ? parent_or_dot(a.path) : a.path;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
        fmt::print(stderr, "Cannot create {}: {}\n", target.string(), mw_core::fs::describe(ec));
        return refuse();
    }
    auto staged = temp_file("mf-restore-");
    if (!mw_core::fs::write_atomic(staged, download.body, {.mode = 0600, .create_parents = false})) {
        fmt::print(stderr, "Cannot stage cache download\n");
        return refuse();
    }
    // Unpacked in-process rather than by tar: the archive may come from another node, and no
    // member may land outside the target.
    auto unpacked = extract_cache_archive(staged, target);
    fs::remove(staged, ec);
    if (!unpacked) {
        fmt::print(stderr, "{}: {}\n", unpacked.error().code == ArchiveFailure::Refused ? "Cache archive refused" : "Cache archive not unpacked",
                   unpacked.error().message);
        fmt::print(stderr, "tar failed to extract into {}\n", a.path.string());
        return refuse();
    }
    fmt::print("cache-hit={}\nrestored-from-peer={}\n", exact ? "true" : "false", from_peer ? "true" : "false");
    std::fflush(stdout);
    if (from_peer) fmt::print(stderr, "Restored {} from peer {} at {}\n", key, peer, a.path.string());
    else fmt::print(stderr, "Restored {} at {}\n", key, a.path.string());
    return 0;
}

}  // namespace

Outcome cache(const Cli& cli, const cli::CacheAction& action) {
    MW_CMD_TRY(config, config_for(cli));
    if (const auto* s = std::get_if<K::Save>(&action.leaf)) return save(config, *s);
    if (const auto* r = std::get_if<K::Restore>(&action.leaf)) return restore(config, *r);
    const auto& d = std::get<K::Delete>(action.leaf);
    MW_CMD_TRY(answer, cache_call(config, Call::del("/api/caches/" + encode_segment(d.key))));
    fmt::print("deleted {} (freed {} bytes)\n", d.key, count_of(loose_json(answer.body), "bytes_freed"));
    return 0;
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
