/*
 * Cuts content into pieces with a SHA-256 each, and gathers a download piece by piece in a partial
 * file until the digest of the whole can be taken. A piece comes in whole through receive_piece,
 * which checks it before writing, or in chunks through a PieceWriter, which writes while it hashes
 * and gives its verdict in finish; the caller then calls mark_received. The state and its writers
 * share one PartialFile, whose single thread does the queued writes. Marked pieces extend the
 * leading run, which hash_leading reads back into the ContentHash that content_digest finishes.
 * piece_writer gives nothing until open or a first receive_piece has made the file.
 */
#include "mw_lfs/blob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <cstring>

#include <fmt/core.h>

#include "io.hpp"
#include "mw_core/record_json.hpp"
#include "sha.hpp"

namespace mw_lfs::blob {

namespace {

using mw_core::json::Json;
using mw_core::json::JsonError;

using sha::hex_digest;

// Piece digests are compared as text in verify_piece, so one written in capitals could not match
// and is refused up front by check_describes.
bool lower_hex64(std::string_view h) {
    return h.size() == 64 && std::ranges::all_of(h, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes the fields as they come, without comparing them with one another; whether sizes, hash
// count and id agree is settled by check_describes. The names must stay the same as in write_meta.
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
    // Both limits are exclusive: one byte below 100 MiB gives 400 pieces of 256 KiB, exactly 100
    // MiB gives 100 pieces of 1 MiB. check_describes demands the size chosen here, so changing a
    // limit makes it refuse metadata cut by the former rule.
    if (total_size < 100 * MiB) return 256 * 1024;
    if (total_size < 1024 * MiB) return MiB;
    return 4 * MiB;
}

// The last piece takes what is left: 600 KiB is hashed as 256, 256 and 88 KiB. Empty data skips
// the loop and gets no piece hashes, with the digest of zero bytes as its id, which is what
// check_describes expects of an empty blob.
BlobMeta BlobMeta::from_data(std::span<const uint8_t> data) {
    BlobMeta m;
    m.blob_id = BlobId(sha::digest(data));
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
    sha::Stream whole;
    // Each buffer read feeds two digests, the whole file's and the piece's own, so the content is
    // read only once.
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

// The length is not looked at here; receive_piece compares it with piece_len first.
bool BlobMeta::verify_piece(uint64_t index, std::span<const uint8_t> data) const {
    if (index >= piece_hashes.size()) return false;
    return hex_digest(data) == piece_hashes[index];
}

uint64_t BlobMeta::piece_offset(uint64_t index) const {
    uint64_t off = 0;
    // A product beyond 64 bits lies past the end as well, so it is clamped like other large
    // offsets. piece_len relies on the result not exceeding total_size, or its subtraction would
    // wrap around.
    if (__builtin_mul_overflow(index, piece_size, &off)) return total_size;
    return std::min(off, total_size);
}

// With 614400 bytes in pieces of 262144, piece 2 starts at 524288 and has 90112 bytes. Piece 3
// would start at 786432, is clamped to 614400 and so has length 0.
uint64_t BlobMeta::piece_len(uint64_t index) const {
    uint64_t off = piece_offset(index);
    return std::min(piece_size, total_size - off);
}

std::expected<void, std::string> BlobMeta::check_describes(const BlobId& wanted) const {
    auto fail = [](std::string why) { return std::unexpected("metadata does not describe the blob: " + why); };
    if (blob_id != wanted) return fail("other blob id");
    // This must come before the division below: piece_size_for does not return 0, so a piece size
    // of 0 is turned away here.
    if (piece_size != piece_size_for(total_size))
        return fail(fmt::format("piece size {} for {} bytes", piece_size, total_size));
    // Rounds up without adding to total_size first, which could overflow near the top of the
    // range. 614400 bytes in pieces of 262144 give 2 full pieces and a remainder, so 3.
    uint64_t count = total_size / piece_size + (total_size % piece_size ? 1 : 0);
    if (piece_hashes.size() != count)
        return fail(fmt::format("{} piece hashes for {} pieces", piece_hashes.size(), count));
    for (const auto& h : piece_hashes)
        if (!lower_hex64(h)) return fail("a piece hash is not 64 lowercase hex digits");
    // With at most one piece the blob's own digest is checkable now.
    if (count == 0 && blob_id != BlobId(sha::digest({}))) return fail("empty blob with another id");
    // A single piece is the whole content, so its digest and the blob id must be the same text.
    if (count == 1 && piece_hashes[0] != blob_id.to_string()) return fail("single piece with another digest");
    return {};
}

std::string BlobMeta::to_pretty_json() const { return write_meta(*this).dump(2); }

// What one piece writer has queued and not yet seen written, and the first failure.
struct QueuedWrites {
    // Both fields are changed and read under the mutex of the PartialFile that the writes go to.
    size_t pending = 0;
    std::string error;
};

// The file a download writes its pieces into, shared with the piece writers that outlive a lock.
// Streamed pieces reach the file through one thread of its own that writes them at their offsets
// in the order they were queued: writers on many connections would otherwise queue on the file's
// inode lock, spinning. The copies wait in a few reused buffers, never zero-filled.
class PartialFile {
public:
    static constexpr size_t kBufferSize = 1 << 20;
    // Together with kBufferSize this caps the copies waiting for the disk at 16 MiB per file.
    static constexpr size_t kBuffers = 16;

    explicit PartialFile(io::File f) : f_(std::move(f)) {}
    // The thread uses the members of this object and a joinable std::thread must not be destroyed,
    // so the queue is drained and the thread joined before the file goes.
    ~PartialFile() { stop_writer(); }

    // pwrite may take fewer bytes than asked or be interrupted by a signal, so it is repeated for
    // the rest. It names its own offset and leaves the shared file position alone, so it can run
    // beside pread and other writes.
    std::expected<void, std::string> write_at(uint64_t off, std::span<const uint8_t> data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::pwrite(f_.fd(), data.data() + done, data.size() - done, static_cast<off_t>(off + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io::last_error());
            }
            done += static_cast<size_t>(n);
        }
        return {};
    }

    // Copies `data` into the queue for the file's writer, waiting for a free buffer when all are
    // taken, so that a fast connection cannot run ahead of the disk without bound.
    void queue_write(uint64_t off, std::span<const uint8_t> data, const std::shared_ptr<QueuedWrites>& who) {
        while (!data.empty()) {
            // Larger chunks are split to fit a buffer: 2.5 MiB becomes jobs of 1, 1 and 0.5 MiB at
            // rising offsets.
            const size_t n = std::min(data.size(), kBufferSize);
            std::unique_lock lock(mutex_);
            // The thread starts with the first queued write, and again after stop_writer has put
            // back an empty std::thread. The check is made under the mutex, so two callers cannot
            // both start one.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            freed_.wait(lock, [&] { return !free_.empty() || made_ < kBuffers; });
            std::unique_ptr<uint8_t[]> buf;
            if (!free_.empty()) {
                buf = std::move(free_.back());
                free_.pop_back();
            } else {
                buf = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
                ++made_;
            }
            // The buffer belongs to this call alone until it is queued, so the copy can be made
            // without holding up the writer thread and other connections.
            lock.unlock();
            std::memcpy(buf.get(), data.data(), n);
            lock.lock();
            // Counted under the same lock that queues the job, so wait_written cannot see zero
            // while the job is still waiting.
            ++who->pending;
            jobs_.push_back(Job{off, n, std::move(buf), who});
            lock.unlock();
            work_.notify_one();
            off += n;
            data = data.subspan(n);
        }
    }

    // Waits until everything `who` queued is in the file; its first failure, if any.
    std::expected<void, std::string> wait_written(const QueuedWrites& who) {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [&] { return who.pending == 0; });
        if (!who.error.empty()) return std::unexpected(who.error);
        return {};
    }

    // Returns fewer bytes than asked only when the file ends first; the callers here take that as
    // an error.
    std::expected<size_t, std::string> read_at(uint64_t off, std::span<uint8_t> out) const {
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::pread(f_.fd(), out.data() + got, out.size() - got, static_cast<off_t>(off + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io::last_error());
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return got;
    }
    // Once every piece is in: the writer thread and its buffers go, as a finished download's
    // entry may stay long after; a later write would start them again.
    std::expected<void, std::string> sync() {
        stop_writer();
        return f_.sync();
    }
    // Starts writing the range out without waiting for it, so that the final flush finds little.
    void start_writeback(uint64_t off, uint64_t len) {
        (void)::sync_file_range(f_.fd(), static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
    }

private:
    // Shares ownership of `who`, so a PieceWriter destroyed before its writes are done does not
    // leave the thread with a dangling pointer.
    struct Job {
        uint64_t off;
        size_t len;
        std::unique_ptr<uint8_t[]> buf;
        std::shared_ptr<QueuedWrites> who;
    };

    // Lets the writer finish what is queued, then ends it and frees the buffers.
    void stop_writer() {
        {
            // The lock is released before the join, because run needs the mutex to drain the queue
            // and to see stop_.
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) return;
            stop_ = true;
        }
        work_.notify_all();
        thread_.join();
        std::lock_guard lock(mutex_);
        // Left set, it would make a thread started later end as soon as its queue ran empty.
        stop_ = false;
        thread_ = std::thread();
        free_.clear();
        // The buffers were just freed, so the count must start over, or queue_write would wait for
        // buffers that no longer exist.
        made_ = 0;
    }

    // Holds the mutex except during the write itself. Stopping is decided by the empty queue, not
    // by stop_ alone, so jobs queued before the stop are still written.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, nothing left
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            auto w = write_at(job.off, std::span<const uint8_t>(job.buf.get(), job.len));
            lock.lock();
            // Later jobs of the same piece are written even after a failure; only the first error
            // is kept, for wait_written to report.
            if (!w && job.who->error.empty()) job.who->error = w.error();
            --job.who->pending;
            free_.push_back(std::move(job.buf));
            freed_.notify_one();
            // Waiters watch different pieces, so all are woken and each checks its own count; a
            // single wake-up could reach the wrong one.
            written_.notify_all();
        }
    }

    io::File f_;
    std::mutex mutex_;
    std::condition_variable work_, freed_, written_;
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    // Buffers in existence, whether free, being filled or queued; at most kBuffers.
    size_t made_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The digest of a download's content, taken over its leading pieces as they come in.
class ContentHash {
public:
    // Held while the file is read, so a second caller waits and then finds those pieces already
    // counted instead of feeding them twice.
    std::mutex mutex;
    sha::Stream stream;
    uint64_t pieces = 0;       // pieces fed so far
    std::string error;         // the first read failure, kept
    std::optional<BlobId> digest;  // once finished
};

class PieceHash : public sha::Stream {};

PieceWriter::PieceWriter(std::shared_ptr<PartialFile> file, uint64_t offset, uint64_t len, std::string expected)
    : file_(std::move(file)), offset_(offset), len_(len), expected_(std::move(expected)),
      hash_(std::make_unique<PieceHash>()) {}
PieceWriter::PieceWriter(PieceWriter&&) noexcept = default;
PieceWriter& PieceWriter::operator=(PieceWriter&&) noexcept = default;
// The moves and the destructor are defined here because the header only declares PieceHash, and
// unique_ptr needs the full type to delete it.
PieceWriter::~PieceWriter() = default;

bool PieceWriter::write(std::span<const uint8_t> chunk) {
    if (!error_.empty()) return false;
    // got_ never exceeds len_, so the subtraction cannot wrap, whereas adding the chunk size to
    // got_ could. The first error sticks: later calls to write and finish return false.
    if (chunk.size() > len_ - got_) {
        error_ = fmt::format("piece longer than {} bytes", len_);
        return false;
    }
    if (!queued_) queued_ = std::make_shared<QueuedWrites>();
    file_->queue_write(offset_ + got_, chunk, queued_);
    hash_->update(chunk);
    got_ += chunk.size();
    return true;
}

// May block until the disk catches up. After a failure the bytes stay in the file but do not
// count, since the piece is not marked. A new writer made for the piece covers the same range, and
// its jobs come later in the queue, so leftovers cannot land on top of them.
bool PieceWriter::finish() {
    if (!error_.empty()) return false;
    // The piece counts only once its bytes are in the file: it is read back from there.
    if (queued_) {
        if (auto w = file_->wait_written(*queued_); !w) {
            error_ = w.error();
            return false;
        }
    }
    if (got_ != len_) {
        error_ = fmt::format("piece of {} bytes, expected {}", got_, len_);
        return false;
    }
    if (sha::to_hex(hash_->finish()) != expected_) {
        error_ = "piece digest mismatch";
        return false;
    }
    return true;
}

BlobDownloadState::BlobDownloadState(BlobMeta meta, std::filesystem::path partial)
    : meta_(std::move(meta)),
      partial_(std::move(partial)),
      received_(meta_.piece_hashes.size(), false),
      content_(std::make_shared<ContentHash>()) {}

// Truncates only when this state first opens the file; later calls return the same handle, since
// emptying it again would lose received pieces. A failed attempt leaves file_ null, so the next
// call tries again.
std::expected<std::shared_ptr<PartialFile>, std::string> BlobDownloadState::file() {
    if (file_) return file_;
    std::error_code ec;
    if (partial_.has_parent_path()) std::filesystem::create_directories(partial_.parent_path(), ec);
    if (ec) return std::unexpected(io::describe(ec));
    // A file left by an earlier run holds nothing this state knows of: start it empty.
    int fd = ::open(partial_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io::last_error());
    file_ = std::make_shared<PartialFile>(io::File(fd));
    return file_;
}

std::expected<void, std::string> BlobDownloadState::open() {
    MW_TRY(f, file());
    (void)f;
    return {};
}

std::optional<PieceWriter> BlobDownloadState::piece_writer(uint64_t index) const {
    if (index >= received_.size() || !file_) return std::nullopt;
    return PieceWriter(file_, meta_.piece_offset(index), meta_.piece_len(index), meta_.piece_hashes[index]);
}

// A repeated index is ignored so that done_ counts a piece once, which is_complete depends on.
// With pieces 0, 1 and 3 in, leading_ is 2; when piece 2 arrives it jumps to 4. Neighbours in
// vector<bool> share memory, so marking different pieces from two threads at once needs a lock.
void BlobDownloadState::mark_received(uint64_t index) {
    if (index >= received_.size() || received_[index]) return;
    received_[index] = true;
    ++done_;
    while (leading_ < received_.size() && received_[leading_]) ++leading_;
}

std::expected<void, std::string> BlobDownloadState::hash_leading(uint64_t upto) const {
    std::lock_guard lock(content_->mutex);
    auto& c = *content_;
    // A failed read may have left part of the range in the stream, and reading it again would feed
    // those bytes twice. The error is therefore final for this digest.
    if (!c.error.empty()) return std::unexpected(c.error);
    upto = std::min<uint64_t>(upto, received_.size());
    // This also covers an empty blob, which needs no file: its digest is that of an unfed stream.
    if (c.pieces >= upto || c.digest) return {};
    if (!file_) return std::unexpected(c.error = "no download file");
    // Continues where the last call stopped: with 2 pieces fed and `upto` 5, pieces 2, 3 and 4 are
    // read.
    const uint64_t from = meta_.piece_offset(c.pieces);
    const uint64_t to = upto == received_.size() ? meta_.total_size : meta_.piece_offset(upto);
    std::vector<uint8_t> buf(std::min<uint64_t>(to - from, 1 << 20));
    for (uint64_t off = from; off < to;) {
        auto n = std::min<uint64_t>(buf.size(), to - off);
        auto got = file_->read_at(off, std::span(buf.data(), n));
        if (!got) return std::unexpected(c.error = got.error());
        if (*got != n) return std::unexpected(c.error = "failed to fill whole buffer");
        c.stream.update(std::span<const uint8_t>(buf.data(), n));
        off += n;
    }
    file_->start_writeback(from, to - from);
    // Moved on only after the whole range has been fed, so the count and the stream agree.
    c.pieces = upto;
    return {};
}

std::expected<BlobId, std::string> BlobDownloadState::content_digest() const {
    if (!is_complete()) return std::unexpected(std::string("download not complete"));
    // Called before taking the mutex, which hash_leading locks itself and which is not recursive.
    if (auto h = hash_leading(received_.size()); !h) return std::unexpected(h.error());
    std::lock_guard lock(content_->mutex);
    // The finished digest is kept, so the stream is finished once and later calls return the same
    // id.
    if (!content_->digest) content_->digest = BlobId(content_->stream.finish());
    return *content_->digest;
}

// Writes directly instead of through the queue, and marks the piece last, so it is not offered for
// reading before its bytes are in the file. False can also mean that the file could not be opened
// or written.
bool BlobDownloadState::receive_piece(uint64_t index, std::span<const uint8_t> data) {
    if (index >= received_.size() || data.size() != meta_.piece_len(index)) return false;
    if (!meta_.verify_piece(index, data)) return false;
    auto f = file();
    if (!f) return false;
    if (!(*f)->write_at(meta_.piece_offset(index), data)) return false;
    mark_received(index);
    return true;
}

bool BlobDownloadState::is_complete() const { return done_ == received_.size(); }

std::expected<std::optional<Bytes>, std::string> BlobDownloadState::read_piece(uint64_t index) const {
    if (!has_piece(index) || !file_) return std::optional<Bytes>{};
    Bytes out(meta_.piece_len(index));
    MW_TRY(got, file_->read_at(meta_.piece_offset(index), out));
    if (got != out.size()) return std::unexpected(std::string("failed to fill whole buffer"));
    return std::optional<Bytes>(std::move(out));
}

std::expected<void, std::string> BlobDownloadState::sync() const {
    if (!file_) return {};
    return file_->sync();
}

std::expected<void, std::string> BlobDownloadState::assemble_to_file(const std::filesystem::path& path) const {
    if (!is_complete()) return std::unexpected(std::string("download not complete"));
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(io::describe(ec));
    }
    MW_TRY(out, io::File::create(path));
    std::vector<uint8_t> buf(std::min<uint64_t>(meta_.total_size, 1 << 20));
    // An empty blob skips the loop, so file_ may still be null then, and an empty file is created.
    for (uint64_t off = 0; off < meta_.total_size;) {
        auto n = std::min<uint64_t>(buf.size(), meta_.total_size - off);
        MW_TRY(got, file_->read_at(off, std::span(buf.data(), n)));
        if (got != n) return std::unexpected(std::string("failed to fill whole buffer"));
        auto w = out.write_all(std::span(buf.data(), n));
        if (!w) return w;
        off += n;
    }
    return out.close();
}

}  // namespace mw_lfs::blob
