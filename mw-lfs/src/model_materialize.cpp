// Lays a model collection out as ordinary files, for the model runner.
#include <fmt/format.h>

#include "mw_core/fs.hpp"
#include "mw_lfs/model.hpp"
#include "mw_lfs/blob_store.hpp"

namespace mw_lfs::model {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMarker = ".marrowfen-materialized";
std::unexpected<std::string> os_error(const std::error_code& ec) { return std::unexpected(mw_core::fs::describe(ec)); }
}  // namespace

std::expected<std::vector<fs::path>, std::string> materialize_manifest(const store::BlobStore& store,
                                                                      const CollectionManifest& manifest,
                                                                      const fs::path& folder) {
    if (manifest.files.empty()) return std::unexpected(std::string("manifest has no files"));
    std::vector<fs::path> out;
    out.reserve(manifest.files.size());
    std::error_code ec;

    if (fs::exists(folder / kMarker, ec)) {
        auto marker = mw_core::fs::read_file(folder / kMarker);
        if (marker && *marker == manifest.id) {
            for (const auto& f : manifest.files) {
                auto rel = safe_member_path(f.path);
                if (!rel) return std::unexpected(rel.error());
                out.push_back(folder / *rel);
            }
            return out;
        }
        // Laid out for another model (or unreadable): never trusted for this one. Its files go,
        // so that none of them is taken for a file of this model.
        fs::remove_all(folder, ec);
        if (ec) return os_error(ec);
    }

    fs::create_directories(folder, ec);
    if (ec) return os_error(ec);
    for (const auto& f : manifest.files) {
        auto rel = safe_member_path(f.path);
        if (!rel) return std::unexpected(rel.error());
        fs::path target = folder / *rel;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return os_error(ec);
        if (!store.has(f.blob_id))
            return std::unexpected(fmt::format("blob {} for {} is not in the local store", f.blob_id.to_string(), f.path));
        // Replace what is there (a link included) rather than write through it.
        fs::remove(target, ec);
        if (ec) return os_error(ec);
        // copy_file keeps the stored file's permission bits.
        fs::copy_file(store.blob_path(f.blob_id), target, ec);
        if (ec) return os_error(ec);
        auto size = fs::file_size(target, ec);
        if (ec) return os_error(ec);
        if (size != f.size) {
            fs::remove(target, ec);
            return std::unexpected(fmt::format("size mismatch materializing {}", f.path));
        }
        out.push_back(std::move(target));
    }
    if (auto w = mw_core::fs::write_atomic(folder / kMarker, manifest.id); !w) return os_error(w.error());
    return out;
}

}  // namespace mw_lfs::model
