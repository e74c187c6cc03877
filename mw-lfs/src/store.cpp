#include "mw_lfs/blob_store.hpp"

#include <cerrno>
#include <future>
#include <mutex>
#include <unordered_map>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "io.hpp"
#include "mw_core/crypto.hpp"
#include "sha.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"

namespace mw_lfs::store {

namespace fs = std::filesystem;

namespace {

// Blobs may be restricted (model weights of an access list): readable by the daemon's user only.
constexpr unsigned kFileMode = 0600;

// Ensures the folders above a content file exist.
std::expected<void, std::string> make_parents(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(io::describe(ec));
    return {};
}

std::expected<void, std::string> write_meta(const fs::path& path, const BlobMeta& meta) {
    auto w = mw_core::fs::write_atomic(path, meta.to_pretty_json(), {.mode = kFileMode, .create_parents = true});
    if (!w) return std::unexpected(io::describe(w.error()));
    return {};
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Folder entries of `dir`, any failure ending the walk.
std::expected<std::vector<fs::directory_entry>, std::string> entries_of(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
    if (ec) return std::unexpected(io::describe(ec));
    return out;
}

std::expected<bool, std::string> is_folder(const fs::directory_entry& e) {
    std::error_code ec;
    auto st = e.symlink_status(ec);
    if (ec) return std::unexpected(io::describe(ec));
    return st.type() == fs::file_type::directory;
}

// Hashes the file as it copies it in, in one pass, so that the id is always that of the content kept.
std::expected<BlobMeta, std::string> store_open(const BlobStore& store, io::File& src, const std::string& name) {
    struct stat st {};
    if (::fstat(src.fd(), &st) != 0) return std::unexpected(io::last_error());
    MW_TRY(size, src.size());
    std::error_code ec;
    fs::create_directories(store.root(), ec);
    if (ec) return std::unexpected(io::describe(ec));
    // The copy waits under a name the listing skips until its id, and so its place, is known.
    auto tmp = store.root() / ("incoming.tmp-" + mw_core::crypto::random_alphanumeric(12));
    auto fail = [&](std::string e) -> std::expected<BlobMeta, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    MW_TRY(out, io::File::create(tmp, 0600));
    BlobMeta meta;
    meta.total_size = 0;
    meta.piece_size = blob::piece_size_for(size);
    std::vector<uint8_t> buf(meta.piece_size);
    sha::Stream whole;
    for (;;) {
        auto n = src.read_full(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        std::span<const uint8_t> chunk(buf.data(), *n);
        // The whole digest runs beside the piece digest and the write: storing then costs about one
        // hashing pass, as a plain checksum and copy does. The buffer is reused only after both.
        std::future<void> whole_done;
        try {
            whole_done = std::async(std::launch::async, [&whole, chunk] { whole.update(chunk); });
        } catch (const std::system_error&) {
            whole.update(chunk);  // no thread to be had: one after the other
        }
        meta.piece_hashes.push_back(sha::hex_digest(chunk));
        auto w = out.write_all(chunk);
        if (whole_done.valid()) whole_done.get();
        if (!w) return fail(w.error());
        meta.total_size += *n;
    }
    meta.blob_id = BlobId(whole.finish());
    if (meta.total_size != size) return fail(fmt::format("{} changed while it was read", name));
    if (store.has(meta.blob_id)) {
        ::unlink(tmp.c_str());
        return meta;
    }
    // The source's permission bits, as a copy would keep them.
    if (::fchmod(out.fd(), st.st_mode & 07777) != 0) return fail(io::last_error());
    if (auto s = out.sync(); !s) return fail(s.error());
    if (auto c = out.close(); !c) return fail(c.error());
    auto target = store.blob_path(meta.blob_id);
    if (auto p = make_parents(target); !p) return fail(p.error());
    fs::rename(tmp, target, ec);
    if (ec) return fail(io::describe(ec));
    if (auto w = write_meta(store.meta_path(meta.blob_id), meta); !w) return std::unexpected(w.error());
    return meta;
}

}  // namespace

fs::path BlobStore::blob_path(const BlobId& id) const {
    auto h = id.to_string();
    return root_ / h.substr(0, 2) / h.substr(2, 2) / h;
}

fs::path BlobStore::meta_path(const BlobId& id) const {
    auto h = id.to_string();
    return root_ / h.substr(0, 2) / h.substr(2, 2) / (h + ".meta.json");
}

bool BlobStore::has(const BlobId& id) const { return present(blob_path(id)); }

fs::path BlobStore::partial_path(const BlobId& id) const {
    auto p = blob_path(id);
    p += ".tmp-partial";
    return p;
}

std::expected<BlobMeta, std::string> BlobStore::store_file(const fs::path& source) const {
    MW_TRY(src, io::File::open_read(source));
    return store_open(*this, src, source.string());
}

std::expected<BlobMeta, std::string> BlobStore::store_fd(int fd, std::string_view name) const {
    io::File src(fd);
    return store_open(*this, src, std::string(name));
}

std::expected<BlobMeta, std::string> BlobStore::adopt_file(const fs::path& own) const {
    auto gone = [&](auto r) {
        ::unlink(own.c_str());
        return r;
    };
    auto meta = BlobMeta::from_file(own);
    if (!meta) return gone(std::expected<BlobMeta, std::string>(std::unexpected(meta.error())));
    if (has(meta->blob_id)) return gone(std::expected<BlobMeta, std::string>(std::move(*meta)));
    if (::chmod(own.c_str(), kFileMode) != 0) return gone(std::expected<BlobMeta, std::string>(std::unexpected(io::last_error())));
    {
        auto f = io::File::open_read(own);
        if (f) (void)f->sync();
    }
    auto target = blob_path(meta->blob_id);
    if (auto p = make_parents(target); !p) return gone(std::expected<BlobMeta, std::string>(std::unexpected(p.error())));
    std::error_code ec;
    fs::rename(own, target, ec);
    if (ec) return gone(std::expected<BlobMeta, std::string>(std::unexpected(io::describe(ec))));
    if (auto w = write_meta(meta_path(meta->blob_id), *meta); !w) return std::unexpected(w.error());
    return meta;
}

std::expected<BlobMeta, std::string> BlobStore::store_bytes(std::span<const uint8_t> data) const {
    auto meta = BlobMeta::from_data(data);
    if (has(meta.blob_id)) return meta;
    auto w = mw_core::fs::write_atomic(blob_path(meta.blob_id), data, {.mode = kFileMode, .create_parents = true});
    if (!w) return std::unexpected(io::describe(w.error()));
    if (auto m = write_meta(meta_path(meta.blob_id), meta); !m) return std::unexpected(m.error());
    return meta;
}

std::expected<void, std::string> BlobStore::store_from_download(const BlobDownloadState& download) const {
    const BlobMeta& meta = download.meta();
    if (has(meta.blob_id)) return {};
    if (!download.is_complete()) return std::unexpected(std::string("download not complete"));
    auto target = blob_path(meta.blob_id);
    if (auto p = make_parents(target); !p) return p;
    // The pieces already sit in their places in the download's file: it is renamed in only when its
    // digest is the expected id.
    const auto& partial = download.partial_path();
    std::error_code ec;
    auto discard = [&](std::string e) -> std::expected<void, std::string> {
        ::unlink(partial.c_str());
        return std::unexpected(std::move(e));
    };
    if (meta.total_size == 0) {
        if (auto e = io::File::create(partial, kFileMode); !e) return std::unexpected(e.error());
    }
    if (auto s = download.sync(); !s) return discard(s.error());
    // Every piece was checked against its hash as it came, and metadata that describes the blob by
    // this store's piece rule then equals what the content gives: only the digest of the whole is
    // left, most of it taken while the pieces came in. Other metadata is recomputed from the file.
    std::optional<BlobMeta> again;
    if (meta.check_describes(meta.blob_id)) {
        auto size = std::filesystem::file_size(partial, ec);
        if (ec) return discard(io::describe(ec));
        auto digest = download.content_digest();
        if (!digest) return discard(digest.error());
        if (size != meta.total_size || *digest != meta.blob_id)
            return discard("assembled content does not match blob id");
        again = meta;
    } else {
        auto recomputed = BlobMeta::from_file(partial);
        if (!recomputed) return discard(recomputed.error());
        again = std::move(*recomputed);
    }
    if (again->blob_id != meta.blob_id) return discard("assembled content does not match blob id");
    fs::rename(partial, target, ec);
    if (ec) return discard(io::describe(ec));
    // What is kept (and served to others) is the metadata that describes the content by this
    // store's own piece rule; for metadata that passed check_describes both are equal.
    if (*again != meta)
        mw_core::log::warn("mw_lfs::store",
                           "Metadata received for blob {} does not describe its content; keeping the recomputed one",
                           meta.blob_id.to_string());
    return write_meta(meta_path(meta.blob_id), *again);
}

// Metadata read lately, each with the identity of the file it came from: a peer asks for the
// metadata with every piece, and parsing it cost more than sending a small piece.
struct BlobStore::MetaCache {
    struct Entry {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        BlobMeta meta;
    };
    static constexpr size_t kEntries = 32;
    std::mutex mutex;
    std::unordered_map<BlobId, Entry> entries;
};

BlobStore::BlobStore(const fs::path& base) : root_(base / "blobs"), cache_(std::make_shared<MetaCache>()) {}

std::expected<std::optional<BlobMeta>, std::string> BlobStore::get_meta(const BlobId& id) const {
    auto path = meta_path(id);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        std::lock_guard lock(cache_->mutex);
        cache_->entries.erase(id);
        return std::optional<BlobMeta>{};
    }
    auto same = [&](const MetaCache::Entry& e) {
        return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
               e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
    };
    {
        std::lock_guard lock(cache_->mutex);
        if (auto it = cache_->entries.find(id); it != cache_->entries.end() && same(it->second))
            return std::optional<BlobMeta>(it->second.meta);
    }
    if (!present(path)) return std::optional<BlobMeta>{};
    auto text = mw_core::fs::read_file(path);
    if (!text) return std::unexpected(io::describe(text.error()));
    auto meta = BlobMeta::from_json(*text);
    if (!meta) return std::unexpected(meta.error().with_path());
    // Kept only when the file read is still the one examined before.
    struct stat after {};
    if (::stat(path.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_dev == st.st_dev &&
        after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
        std::lock_guard lock(cache_->mutex);
        if (cache_->entries.size() >= MetaCache::kEntries) cache_->entries.erase(cache_->entries.begin());
        cache_->entries.insert_or_assign(id, MetaCache::Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, *meta});
    }
    return std::optional<BlobMeta>(std::move(*meta));
}

std::expected<std::vector<uint8_t>, std::string> BlobStore::read_piece(const BlobMeta& meta, uint64_t index) const {
    if (index >= meta.piece_hashes.size())
        return std::unexpected(fmt::format("piece index {} out of range ({})", index, meta.piece_hashes.size()));
    MW_TRY(file, io::File::open_read(blob_path(meta.blob_id)));
    MW_TRY(file_size, file.size());
    const std::string eof = "failed to fill whole buffer";
    uint64_t offset = 0;
    if (__builtin_mul_overflow(index, meta.piece_size, &offset) || offset > meta.total_size)
        return std::unexpected(eof);
    uint64_t len = std::min(meta.piece_size, meta.total_size - offset);
    // Metadata that claims more than the file holds must not size the buffer.
    if (offset > file_size || len > file_size - offset) return std::unexpected(eof);
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(io::last_error());
    std::vector<uint8_t> out(len);
    MW_TRY(got, file.read_full(out));
    if (got != len) return std::unexpected(eof);
    return out;
}

std::expected<std::vector<BlobId>, std::string> BlobStore::list() const {
    std::vector<BlobId> out;
    if (!present(root_)) return out;
    MW_TRY(top, entries_of(root_));
    for (const auto& a : top) {
        MW_TRY(a_dir, is_folder(a));
        if (!a_dir) continue;
        MW_TRY(middle, entries_of(a.path()));
        for (const auto& b : middle) {
            MW_TRY(b_dir, is_folder(b));
            if (!b_dir) continue;
            MW_TRY(leaves, entries_of(b.path()));
            for (const auto& c : leaves) {
                auto name = c.path().filename().string();
                // Skips the ".meta.json" files, temporary files and stray names.
                if (name.size() != 64 || name.find('.') != std::string::npos) continue;
                if (auto id = BlobId::from_str(name)) out.push_back(*id);
            }
        }
    }
    return out;
}

std::expected<uint64_t, std::string> BlobStore::total_size() const {
    MW_TRY(ids, list());
    uint64_t sum = 0;
    for (const auto& id : ids) {
        std::error_code ec;
        auto n = fs::file_size(blob_path(id), ec);
        if (!ec) sum += n;
    }
    return sum;
}

std::expected<void, std::string> BlobStore::remove(const BlobId& id) const {
    for (const auto& p : {blob_path(id), meta_path(id)}) {
        if (!present(p)) continue;
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) return std::unexpected(io::describe(ec));
    }
    return {};
}

}  // namespace mw_lfs::store
