#include "mw_lfs/blob.hpp"

#include "io.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/record_json.hpp"

namespace mw_lfs::blob {

namespace {

using mw_core::json::Json;
using mw_core::json::JsonError;

std::string hex_digest(std::span<const uint8_t> data) { return mw_core::hex::encode(mw_core::crypto::sha256(data)); }

std::expected<BlobMeta, JsonError> read_meta(const Json& v) {
    MW_TRY(r, mw_core::json::RecordReader::of(v, "BlobMeta", 4));
    MW_TRY(blob_id, r.req<BlobId>("blob_id"));
    MW_TRY(total_size, r.req<uint64_t>("total_size"));
    MW_TRY(piece_size, r.req<uint64_t>("piece_size"));
    MW_TRY(piece_hashes, r.req<std::vector<std::string>>("piece_hashes"));
    return BlobMeta{blob_id, total_size, piece_size, std::move(piece_hashes)};
}

Json write_meta(const BlobMeta& m) {
    Json o = Json::object();
    o["blob_id"] = m.blob_id.to_string();
    o["total_size"] = m.total_size;
    o["piece_size"] = m.piece_size;
    Json hashes = Json::array();
    for (const auto& h : m.piece_hashes) hashes.push_back(h);
    o["piece_hashes"] = std::move(hashes);
    return o;
}

}  // namespace

MW_CORE_DEFINE_JSON_RECORD(BlobMeta, read_meta, write_meta)

uint64_t piece_size_for(uint64_t total_size) {
    constexpr uint64_t MiB = 1024 * 1024;
    if (total_size < 100 * MiB) return 256 * 1024;
    if (total_size < 1024 * MiB) return MiB;
    return 4 * MiB;
}

BlobMeta BlobMeta::from_data(std::span<const uint8_t> data) {
    BlobMeta m;
    m.blob_id = BlobId(mw_core::crypto::sha256(data));
    m.total_size = data.size();
    m.piece_size = piece_size_for(m.total_size);
    for (size_t off = 0; off < data.size(); off += m.piece_size)
        m.piece_hashes.push_back(hex_digest(data.subspan(off, std::min<uint64_t>(m.piece_size, data.size() - off))));
    return m;
}

std::expected<BlobMeta, std::string> BlobMeta::from_file(const std::filesystem::path& path) {
    MW_TRY(file, io::File::open_read(path));
    MW_TRY(size, file.size());
    BlobMeta m;
    m.total_size = size;
    m.piece_size = piece_size_for(size);
    std::vector<uint8_t> buf(m.piece_size);
    mw_core::crypto::Sha256 whole;
    for (;;) {
        MW_TRY(n, file.read_full(buf));
        if (n == 0) break;
        std::span<const uint8_t> chunk(buf.data(), n);
        whole.update(chunk);
        m.piece_hashes.push_back(hex_digest(chunk));
    }
    m.blob_id = BlobId(whole.finish());
    return m;
}

bool BlobMeta::verify_piece(uint64_t index, std::span<const uint8_t> data) const {
    if (index >= piece_hashes.size()) return false;
    return hex_digest(data) == piece_hashes[index];
}

std::string BlobMeta::to_pretty_json() const { return write_meta(*this).dump(2); }

BlobDownloadState::BlobDownloadState(BlobMeta meta) : meta_(std::move(meta)), pieces_(meta_.piece_hashes.size()) {}

bool BlobDownloadState::receive_piece(uint64_t index, Bytes data) {
    if (!meta_.verify_piece(index, data)) return false;
    pieces_[index] = std::move(data);
    return true;
}

bool BlobDownloadState::is_complete() const {
    return std::ranges::all_of(pieces_, [](const auto& p) { return p.has_value(); });
}

size_t BlobDownloadState::pieces_done() const {
    return static_cast<size_t>(std::ranges::count_if(pieces_, [](const auto& p) { return p.has_value(); }));
}

std::expected<void, std::string> BlobDownloadState::assemble_to_file(const std::filesystem::path& path) const {
    if (!is_complete()) return std::unexpected(std::string("download not complete"));
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(io::describe(ec));
    }
    MW_TRY(file, io::File::create(path));
    for (const auto& piece : pieces_) {
        auto w = file.write_all(*piece);
        if (!w) return w;
    }
    return file.close();
}

}  // namespace mw_lfs::blob
