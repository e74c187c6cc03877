#pragma once
// The daemon's whole mutable state and the one lock it lives behind. Handlers and tasks take a
// guard for one step and drop it before long work (network calls, child processes).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <system_error>
#include <utility>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "marrowfen/node/dht_link.hpp"
#include "marrowfen/http/router.hpp"
#include "marrowfen/services/rwlock.hpp"
#include "marrowfen/services/caches.hpp"
#include "mw_collab/merge_request.hpp"
#include "mw_collab/patches.hpp"
#include "mw_collab/repo_acl.hpp"
#include "marrowfen/services/models.hpp"
#include "mw_compute/worker.hpp"
#include "mw_lfs/tracker.hpp"
#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::api {

// One point of the known-peer history.
struct AnalyticsSample {
    uint64_t t = 0;      // Unix milliseconds
    uint64_t peers = 0;  // known-peer entries at that moment
};

// Counters of inference requests this node served.
struct PeerServeStats {
    uint64_t requests = 0;
    uint64_t stream_requests = 0;
    uint64_t elapsed_ms = 0;
    std::map<std::string, uint64_t> by_model;
};

// A one-shot signal without a value: fired once; later fires change nothing.
class OneShot {
public:
    void fire();
    bool fired() const;
    // Runs `f` once the signal fires (at once when it already has).
    void on_fire(std::function<void()> f);

private:
    mutable std::mutex m_;
    bool fired_ = false;
    std::vector<std::function<void()>> waiters_;
};

// A slot from which a value is taken at most once, under its own ordinary mutex.
struct OneShotSlot {
    std::mutex m;
    std::shared_ptr<OneShot> value;
    std::shared_ptr<OneShot> take() {
        std::lock_guard g(m);
        return std::exchange(value, nullptr);
    }
};

struct AppState {
    AppState(mw_core::config::Config config, std::filesystem::path config_path, mw_core::Identity identity,
             std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht);

    mw_core::config::Config config;
    std::filesystem::path config_path;
    mw_core::Identity identity;
    std::shared_ptr<DhtLink> dht;  // null until the node exists: behaves as a node that has ended

    // Push access lists of the hosted repositories this node owns, by repository name.
    std::map<std::string, mw_collab::acl::RepoAcl> repo_acls;
    // Proposed changes to hosted repositories; memory only, forgotten at restart.
    mw_collab::patches::PatchStore patches;
    mw_collab::merge_request::MergeRequestStore merge_requests;

    // What the DHT event consumer learns of other nodes: workers and their offers (kept in
    // "workers.json" of the data folder), seeders and leechers of blobs (a tracker apart from the
    // transfer manager's), the peers that announced each collection, and announced models.
    mw_compute::worker::WorkerRegistry workers;
    mw_lfs::tracker::BlobTracker tracker;
    std::map<std::string, std::vector<mw_core::PeerId>> collection_providers;
    models::ModelMap models;

    // The local CI cache index ("caches.json") and the cache adverts of other peers.
    caches::CacheStore caches;
    caches::RemoteCacheDir remote_caches;

    std::vector<std::string> known_peers;
    std::map<std::string, std::chrono::steady_clock::time_point> known_peer_seen;
    std::set<std::string> exchange_peers;

    std::string api_token;
    // Key source of the repository secrets store; none: the identity key seals them.
    std::optional<std::string> secrets_passphrase;
    PeerServeStats serve_stats;
    std::filesystem::path identity_path;
    std::deque<AnalyticsSample> analytics;

    // The shutdown signal's sending end (taken by the shutdown route) and receiving end (taken
    // when serving starts).
    std::shared_ptr<OneShotSlot> shutdown_tx = std::make_shared<OneShotSlot>();
    std::shared_ptr<OneShotSlot> shutdown_rx = std::make_shared<OneShotSlot>();
};

// Guards give access to the state while held and release the lock when dropped.
class StateCell;
class ReadGuard {
public:
    ReadGuard(ReadGuard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();
    const AppState* operator->() const;
    const AppState& operator*() const;
    void release();

private:
    friend class StateCell;
    explicit ReadGuard(StateCell* c) : cell_(c) {}
    StateCell* cell_;
};

class WriteGuard {
public:
    WriteGuard(WriteGuard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();
    AppState* operator->() const;
    AppState& operator*() const;
    void release();

private:
    friend class StateCell;
    explicit WriteGuard(StateCell* c) : cell_(c) {}
    StateCell* cell_;
};

class StateCell {
public:
    explicit StateCell(AppState s) : state_(std::move(s)) {}
    boost::asio::awaitable<ReadGuard> read();
    boost::asio::awaitable<WriteGuard> write();

private:
    friend class ReadGuard;
    friend class WriteGuard;
    AsyncRwLock lock_;
    AppState state_;
};

// The worker registry's file in the data folder.
std::filesystem::path workers_path(const mw_core::config::Config& config);
// The proof-of-work floor for workers: the compute section's min_pow_bits, else 16.
uint8_t min_pow_bits(const mw_core::config::Config& config);

// Writes a secret file whole: created at 0600, never through a symbolic link, replaced atomically.
std::expected<void, std::error_code> write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Builds the state at daemon start, drawing the API token and writing the token files. Fails
// only when a token file cannot be written.
std::expected<AppState, mw_core::Error> build_app_state(mw_core::config::Config config,
                                                        std::filesystem::path config_path,
                                                        mw_core::Identity identity,
                                                        std::filesystem::path identity_path,
                                                        std::shared_ptr<DhtLink> dht);

}  // namespace marrowfen::api
