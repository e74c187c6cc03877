#include "fetch/blob_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "fetch/model_fetch.hpp"
#include "node/dht_link.hpp"
#include "services/blob_service.hpp"
#include "services/collections.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "services/offload.hpp"

namespace marrowfen::fetch {

namespace asio = boost::asio;
using api::SharedState;
using mw_core::BlobId;
using mw_lfs::blob::BlobMeta;
using Clock = api::SeederHealth::Clock;

namespace {

constexpr std::string_view kLog = "marrowfen::fetch";
// Metadata lists one 64-digit hash per piece: this allows blobs of several TiB.
constexpr std::size_t kMetaLimit = 64 * 1024 * 1024;

std::string status_line(const PeerAnswer& r) { return fmt::format("{} {}", r.status, r.reason); }

// A signed GET of `path` at `base`; nothing only for a base that is no "http://host:port".
std::optional<PeerRequest> peer_get(const PeerClient& client, const std::string& base, const std::string& path,
                                    const mw_core::Identity& identity) {
    return signed_get(client, base + path, path, identity);
}

Task<std::expected<BlobMeta, std::string>> fetch_meta(PeerClient client, std::string base, BlobId id,
                                                      mw_core::Identity identity) {
    auto path = "/api/blobs/" + id.to_string() + "/meta";
    auto req = peer_get(client, base, path, identity);
    if (!req) co_return std::unexpected("bad peer address " + base);
    req->answer_limit = kMetaLimit;
    auto r = co_await client.send(std::move(*req));
    if (!r) co_return std::unexpected(r.error());
    if (!r->ok()) co_return std::unexpected("meta fetch failed: " + status_line(*r));
    auto meta = BlobMeta::from_json(r->body);
    if (!meta) co_return std::unexpected(meta.error().with_path());
    if (meta->blob_id != id) co_return std::unexpected(std::string("meta blob id mismatch"));
    // Checked against the id before anything is opened or trusted.
    if (auto c = meta->check_describes(id); !c) co_return std::unexpected(c.error());
    co_return std::move(*meta);
}

// Queued after the lock is released, so that a full node queue never holds it.
Task<void> announce(std::shared_ptr<api::DhtLink> dht, const BlobId& id, std::vector<uint8_t> value) {
    if (dht) (void)co_await dht->announce_blob(mw_lfs::blob::blob_dht_address(id), std::move(value));
}

// The digest of the whole content is carried through each piece by its writer once the pieces
// before it are in; pieces that came in out of turn are read back into it here, on the work pool
// and one job at a time, while later pieces still come in.
struct LeadingHash {
    std::shared_ptr<const mw_lfs::blob::BlobDownloadState> download;
    std::atomic<uint64_t> leading{0};
    std::atomic<bool> running{false};
};

void hash_ahead(const std::shared_ptr<LeadingHash>& h, asio::thread_pool& work, uint64_t leading) {
    uint64_t seen = h->leading.load();
    while (leading > seen && !h->leading.compare_exchange_weak(seen, leading)) {}
    if (leading <= seen || h->running.exchange(true)) return;
    asio::post(work, [h] {
        for (;;) {
            const uint64_t upto = h->leading.load();
            // A failure shows again in the final check.
            (void)h->download->hash_leading(upto);
            h->running.store(false);
            if (h->leading.load() == upto || h->running.exchange(true)) return;
        }
    });
}

// What one fetch of a blob shares with its lanes.
struct Fetch {
    Fetch(SharedState s, PeerClient c, BlobId b, mw_core::Identity i)
        : state(std::move(s)), client(std::move(c)), id(b), identity(std::move(i)) {}
    SharedState state;
    PeerClient client;
    BlobId id;
    mw_core::Identity identity;
    std::vector<std::string> bases;
    std::shared_ptr<const mw_lfs::blob::BlobDownloadState> download;
    std::shared_ptr<api::DhtLink> dht;
    std::shared_ptr<asio::thread_pool> work;
    std::shared_ptr<LeadingHash> hash;
    // A base that failed once is not asked again in this fetch.
    std::unique_ptr<std::atomic<bool>[]> failed;
    std::unique_ptr<std::atomic<bool>[]> served;
    std::unique_ptr<std::atomic<size_t>[]> busy;  // requests in flight per base

    std::mutex mutex;              // guards the three below
    std::vector<uint32_t> order;   // the pieces to ask for, in turn
    size_t next = 0;
    size_t turn = 0;               // where the search for the least busy base starts
    Clock::time_point announced;   // under the state's write lock

    // The base a new request goes to first: the least busy of those that have not failed, the
    // search starting one further each time so that ties spread. bases.size() when all failed.
    size_t pick() {
        const size_t n = bases.size();
        size_t best = n;
        for (size_t k = 0; k < n; ++k) {
            size_t b = (turn + k) % n;
            if (failed[b].load()) continue;
            if (best == n || busy[b].load() < busy[best].load()) best = b;
        }
        turn = (turn + 1) % std::max<size_t>(n, 1);
        return best;
    }
};

// Streams piece `index` into the download's file from the bases in turn, starting at `start`.
// Whether it arrived whole and hashed right.
Task<bool> fetch_piece(std::shared_ptr<Fetch> f, size_t start, uint32_t index) {
    const size_t n = f->bases.size();
    auto path = "/api/blobs/" + f->id.to_string() + "/pieces/" + std::to_string(index);
    for (size_t k = 0; k < n; ++k) {
        size_t b = (start + k) % n;
        if (f->failed[b].load()) continue;
        const auto& base = f->bases[b];
        auto writer = f->download->piece_writer(index);
        if (!writer) co_return false;
        auto w = std::make_shared<mw_lfs::blob::PieceWriter>(std::move(*writer));
        auto req = peer_get(f->client, base, path, f->identity);
        if (!req) co_return false;
        req->answer_file_limit = kPieceLimit;
        req->answer_sink = [w](std::span<const uint8_t> chunk) { return w->write(chunk); };
        f->busy[b].fetch_add(1);
        auto r = co_await f->client.call(std::move(*req));
        f->busy[b].fetch_sub(1);
        std::string error;
        if (!r) {
            // A refused chunk is the writer's doing: its own reason.
            error = r.error().code == PeerFailure::Refused ? w->error() : r.error().message;
            if (r.error().code == PeerFailure::TooLarge) error = "piece " + error;
        } else if (!r->ok()) {
            error = "piece fetch failed: " + status_line(*r);
        } else if (!w->finish()) {
            mw_lfs::transfer::TransferManager::log_invalid_piece(f->id, index);
            error = w->error();
        }
        if (error.empty()) {
            f->served[b].store(true);
            co_return true;
        }
        mw_core::log::warn(kLog, "piece {} fetch from {} failed: {}", index, mw_core::sanitize_log(base),
                           mw_core::sanitize_log(error));
        f->failed[b].store(true);
    }
    co_return false;
}

// A verified piece counts at once: the transfer routes and other downloaders see it, the digest
// of the whole moves on, and now and then the progress goes out, without holding up the requests.
Task<void> record_piece(std::shared_ptr<Fetch> f, uint32_t index) {
    std::vector<uint8_t> progress;
    uint64_t leading = 0;
    {
        auto g = co_await f->state->write();
        auto& transfers = g->blobs->transfers;
        transfers.mark_received(f->id, index);
        leading = f->download->leading_pieces();
        const auto now = Clock::now();
        if (now - f->announced >= kProgressEvery) {
            auto s = transfers.status(f->id);
            if (s && s->pieces_done < s->piece_count) {
                if (auto n = transfers.take_unannounced_progress(f->id)) {
                    progress = api::signed_blob_announcement(g->identity, f->id, s->total_size,
                                                             static_cast<uint32_t>(s->piece_count), *n);
                    f->announced = now;
                }
            }
        }
    }
    hash_ahead(f->hash, *f->work, leading);
    if (!progress.empty()) {
        auto task = announce(f->dht, f->id, std::move(progress));
        asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }
}

// Takes the next piece to ask for until none is left or every base failed: the lanes together
// keep a window of requests open over the bases, a slow piece holding up only its own lane.
Task<void> lane(std::shared_ptr<Fetch> f) {
    for (;;) {
        uint32_t index = 0;
        size_t start = 0;
        {
            std::lock_guard lock(f->mutex);
            if (f->next == f->order.size()) co_return;
            start = f->pick();
            if (start == f->bases.size()) co_return;  // the rest stays needed
            index = f->order[f->next++];
        }
        auto piece = fetch_piece(f, start, index);
        if (!co_await std::move(piece)) continue;
        auto rec = record_piece(f, index);
        co_await std::move(rec);
    }
}

// The end of a pass whose pieces are all in.
Task<void> store_fetched(SharedState state, BlobId id, std::shared_ptr<api::DhtLink> dht,
                         std::shared_ptr<const mw_lfs::blob::BlobDownloadState> complete,
                         std::shared_ptr<asio::thread_pool> work) {
    // The part of the content not yet hashed is read without the lock.
    mw_lfs::store::SharedBlobStore blob_store;
    {
        auto g = co_await state->read();
        blob_store = g->blobs->blob_store;
    }
    auto job = [blob_store, complete](const api::CancelFlag&) {
        return mw_lfs::transfer::TransferManager::verify_and_store(*blob_store, *complete);
    };
    auto stored = co_await api::offload(*work, std::move(job));
    std::vector<uint8_t> done;
    {
        auto g = co_await state->write();
        auto& blobs = *g->blobs;
        auto r = blobs.transfers.finish_complete(id, stored);
        blobs.wanted_blobs.erase(id);
        blobs.waiting_reason.erase(id);
        if (!r) {
            mw_core::log::warn(kLog, "download of {} failed verification: {}", id.to_string(),
                               mw_core::sanitize_log(r.error()));
            blobs.transfers.remove_download(id);
            co_return;
        }
        g->network->tracker.add_seeder(id, g->identity.peer_id());
        if (auto meta = blobs.blob_store->get_meta(id); meta && *meta)
            done = api::signed_blob_announcement(g->identity, id, (*meta)->total_size,
                                                 static_cast<uint32_t>((*meta)->piece_hashes.size()), std::nullopt);
    }
    if (!done.empty()) co_await announce(dht, id, std::move(done));
    // The models this blob completed are seeded by this node from now on.
    co_await announce_completed_models(state, id);
}

// Where a pass may ask for a blob: its seeders and leechers with an API base, those resting
// after a failure aside.
struct BlobSources {
    std::vector<mw_core::PeerId> sources;
    std::vector<std::string> bases;
    std::shared_ptr<api::DhtLink> dht;
    std::optional<mw_core::Identity> held;
    bool resting = false;
};

// The blob's sources as the state knows them; nothing once the blob is in the store, which then is
// no longer wanted.
Task<std::optional<BlobSources>> find_sources(SharedState state, BlobId id) {
    BlobSources found;
    auto& [sources, bases, dht, held, resting] = found;
    {
        auto g = co_await state->read();
        held = g->identity;
        if (g->blobs->blob_store->has(id)) {
            g.release();
            auto w = co_await state->write();
            w->blobs->wanted_blobs.erase(id);
            w->blobs->waiting_reason.erase(id);
            co_return std::nullopt;
        }
        const auto& tracker = g->network->tracker;
        sources = tracker.seeders_for(id);
        for (const auto& p : tracker.leechers_for(id))
            if (std::find(sources.begin(), sources.end(), p) == sources.end()) sources.push_back(p);
        auto self = g->identity.peer_id();
        auto now = Clock::now();
        for (const auto& p : sources) {
            if (p == self) continue;
            auto base = peer_http_base(g->peers->known_peers, p);
            if (!base) continue;
            // A seeder that failed lately rests instead of costing a time-out again.
            if (!g->blobs->seeder_health.usable(*base, now)) {
                resting = true;
                continue;
            }
            bases.push_back(std::move(*base));
        }
        dht = g->dht;
    }
    co_return found;
}

// A pass with no source to ask: the blob shows why, and unless its sources only rest, the DHT is
// asked for more.
Task<void> note_no_source(SharedState state, BlobId id, const BlobSources& found) {
    const auto& [sources, bases, dht, held, resting] = found;
    {
        auto w = co_await state->write();
        if (w->blobs->wanted_blobs.contains(id))
            w->blobs->waiting_reason[id] =
                resting          ? "every known source failed lately; it is asked again after a pause"
                : sources.empty() ? "no source known: no node that has this blob has been found yet (the DHT is "
                                    "asked again on every pass)"
                                  : "no API address known for the nodes that announced it";
    }
    if (resting) co_return;
    if (dht) (void)co_await dht->lookup_blob(mw_lfs::blob::blob_dht_address(id));
}

// Starts the blob's download with the metadata of the first base that gives it; the bases that
// failed go to `failed_bases`. False when none gave it.
Task<bool> start_download(SharedState state, PeerClient client, BlobId id, const std::vector<mw_core::PeerId>& sources,
                          const std::vector<std::string>& bases, const mw_core::Identity& identity,
                          std::vector<std::string>& failed_bases) {
    std::optional<BlobMeta> meta;
    for (const auto& b : bases) {
        auto m = co_await fetch_meta(client, b, id, identity);
        if (m) {
            meta = std::move(*m);
            break;
        }
        mw_core::log::warn(kLog, "meta fetch from {} failed: {}", mw_core::sanitize_log(b),
                           mw_core::sanitize_log(m.error()));
        failed_bases.push_back(b);
    }
    if (!meta) {
        auto g = co_await state->write();
        for (const auto& b : failed_bases) g->blobs->seeder_health.failed(b, Clock::now());
        if (g->blobs->wanted_blobs.contains(id))
            g->blobs->waiting_reason[id] =
                fmt::format("no source answered with the blob's metadata ({} tried)", failed_bases.size());
        co_return false;
    }
    auto g = co_await state->write();
    g->blobs->waiting_reason.erase(id);
    g->blobs->transfers.start_download(std::move(*meta), sources);
    co_return true;
}

// What a pass over a blob leaves when its lanes are done: the sources' health booked, the progress
// announced, and the ending when every piece is in.
Task<std::optional<Task<void>>> end_pass(SharedState state, BlobId id, std::shared_ptr<Fetch> f) {
    const auto& bases = f->bases;
    const auto& dht = f->dht;
    std::vector<uint8_t> progress;
    std::shared_ptr<const mw_lfs::blob::BlobDownloadState> complete;
    std::shared_ptr<asio::thread_pool> work = f->work;
    {
        auto g = co_await state->write();
        auto& blobs = *g->blobs;
        auto now = Clock::now();
        for (size_t i = 0; i < bases.size(); ++i) {
            if (f->failed[i]) blobs.seeder_health.failed(bases[i], now);
            else if (f->served[i]) blobs.seeder_health.succeeded(bases[i]);
        }
        auto s = blobs.transfers.status(id);
        if (s && s->pieces_done < s->piece_count) {
            if (auto n = blobs.transfers.take_unannounced_progress(id))
                progress = api::signed_blob_announcement(g->identity, id, s->total_size,
                                                         static_cast<uint32_t>(s->piece_count), *n);
        }
        complete = blobs.transfers.begin_complete(id);
    }
    // Pieces still missing failed at every source: the next pass, after the sources' rest.
    if (!progress.empty()) co_await announce(dht, id, std::move(progress));
    if (!complete) co_return std::nullopt;
    co_return store_fetched(state, id, dht, complete, work);
}

// Everything of one pass over a blob up to its last piece: sources from the tracker, metadata from
// the first that gives metadata describing the blob, then every missing piece, a window of up to
// 64 requests open over the sources at once, each piece streamed straight into the download's
// file and checked against its hash as it arrives. What is left, when every piece is in, is the
// returned ending: the rest of the whole blob's digest off the state's lock, the store and the
// announcements. Never fails: problems are logged, or leave the blob wanted for the next pass.
Task<std::optional<Task<void>>> fetch_pieces(SharedState state, PeerClient client, BlobId id) {
    auto finding = find_sources(state, id);
    auto found = co_await std::move(finding);
    if (!found) co_return std::nullopt;
    const auto& [sources, bases, dht, held, resting] = *found;
    if (bases.empty()) {
        auto noting = note_no_source(state, id, *found);
        co_await std::move(noting);
        co_return std::nullopt;
    }

    const mw_core::Identity& identity = *held;
    bool open = false;
    {
        auto g = co_await state->read();
        // A finished entry of an earlier fetch whose content has left the store since is started
        // anew.
        auto s = g->blobs->transfers.status(id);
        open = s && s->state.kind != mw_lfs::transfer::TransferState::Kind::Complete;
    }
    std::vector<std::string> failed_bases;
    if (!open) {
        auto starting = start_download(state, client, id, sources, bases, identity, failed_bases);
        if (!co_await std::move(starting)) co_return std::nullopt;
    }

    auto f = std::make_shared<Fetch>(state, client, id, identity);
    f->bases = bases;
    f->dht = dht;
    f->failed = std::make_unique<std::atomic<bool>[]>(bases.size());
    f->served = std::make_unique<std::atomic<bool>[]>(bases.size());
    f->busy = std::make_unique<std::atomic<size_t>[]>(bases.size());
    for (const auto& b : failed_bases)
        for (size_t i = 0; i < bases.size(); ++i)
            if (bases[i] == b) f->failed[i] = true;
    {
        auto g = co_await state->read();
        f->download = g->blobs->transfers.download_of(id);
        f->order = g->blobs->transfers.needed_pieces(id);
        f->work = g->blobs->work;
    }
    if (!f->download) co_return std::nullopt;
    f->hash = std::make_shared<LeadingHash>();
    f->hash->download = f->download;
    // In ascending order, not rotated: the digest of the whole can only follow pieces that came
    // in order, and a rotated start left up to all of it to hash after the last piece.
    // The first progress goes out after a while, not with the first piece.
    f->announced = Clock::now();

    const size_t lanes = std::min({kPiecesInFlight, kConnectionsPerPeer * bases.size(), f->order.size()});
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, lane(f), asio::deferred));
    std::vector<Op> ops;
    for (size_t i = 0; i < lanes; ++i) ops.push_back(asio::co_spawn(ex, lane(f), asio::deferred));
    if (!ops.empty()) {
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)co_await std::move(waited);
    }

    auto ending = end_pass(state, id, f);
    co_return co_await std::move(ending);
}

// Where the endings of a pass's blobs report, each with what it threw, if anything.
using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

}  // namespace

Task<bool> run_fetch_tick(SharedState state) {
    std::vector<BlobId> wanted;
    std::vector<std::string> collections;
    {
        auto g = co_await state->read();
        wanted.assign(g->blobs->wanted_blobs.begin(), g->blobs->wanted_blobs.end());
        collections.assign(g->collections->wanted_collections.begin(), g->collections->wanted_collections.end());
    }
    if (wanted.empty() && collections.empty()) co_return false;
    auto made = peer_client();
    if (!made) co_return false;
    // The piece requests of a pass share a few kept-alive connections per peer instead of opening
    // one each: the peer's cap on connections from one address is never reached.
    const auto client = made->pooled(kConnectionsPerPeer);
    // Blobs a manifest of this pass adds are taken by the next pass.
    for (const auto& id : collections) co_await fetch_collection_once(state, client, id);
    // A blob's ending (its final check, the store's flush, the announcements) runs on while the
    // next blob's pieces already come in; the pass ends with the last of them.
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Ended>(ex, wanted.size() + 1);
    size_t endings = 0;
    for (const auto& id : wanted) {
        auto pieces = fetch_pieces(state, client, id);
        auto ending = co_await std::move(pieces);
        if (!ending) continue;
        asio::co_spawn(ex, std::move(*ending), [ended](std::exception_ptr e) { ended->try_send(boost::system::error_code{}, std::move(e)); });
        ++endings;
    }
    std::exception_ptr failed;
    for (; endings > 0; --endings) {
        auto [ec, e] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec && e && !failed) failed = std::move(e);
    }
    if (failed) std::rethrow_exception(failed);
    // Blobs that became wanted meanwhile (a manifest of this pass, a route) need not wait.
    auto g = co_await state->read();
    co_return std::any_of(g->blobs->wanted_blobs.begin(), g->blobs->wanted_blobs.end(), [&](const BlobId& b) {
        return std::find(wanted.begin(), wanted.end(), b) == wanted.end();
    });
}

}  // namespace marrowfen::fetch
