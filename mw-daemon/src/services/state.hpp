#pragma once
// The daemon's one shared state and the one asynchronous reader-writer lock it lives behind.
//
// AppState holds the node-wide values every route reads (configuration, identity, API token, the
// node's command handle, the shutdown slots) and one domain service per concern. Each service is
// a small type in its own header under services/ that includes no other service's
// header; here it is only declared, so a route file or task reaches exactly the services whose
// headers it includes, and this header stays light:
//   repos    HostedRepos    hosted_repos.hpp    access lists; git pools and push order (repo_work.hpp)
//   peers    PeerBook       peer_book.hpp       known peers, last seen, the exchange set
//   network  NetworkView    network_view.hpp    workers, blob tracker, collection providers, models,
//                                               remote cache adverts
//   collab   Collaboration  collaboration.hpp   patch sets and merge requests
//   caches   CacheStore     caches.hpp          the local CI cache index
//   stats    NodeStats      node_stats.hpp      analytics samples and inference counters
//   workflow_runs  WorkflowRuns  workflow_run_service.hpp  recorded workflow runs, schedule memory
//   compute_jobs   ComputeJobStore  market/compute_jobs.hpp  compute jobs (mw_compute::job), memory only
//   job_results    JobResultStore   market/compute_jobs.hpp  results of job runs, memory only
//   foreign_repos  ForeignRepos     market/compute_jobs.hpp  checkouts of jobs other nodes submitted
//   blobs    BlobService    blob_service.hpp    blob store, downloads, wanted blobs, seeder health
//   collections CollectionService collections.hpp  collections, wanted collections, model access lists
//   payments PaymentManager (mw_compute::payment)  market/payments.hpp  backends by chain, payment channels
//   credit   CreditLedger (mw_compute::credit)     market/payments.hpp  mutual credit, "mutual_credit.json"
//   submitters SubmitterRegistry (mw_compute::worker) mw_jobs/worker.hpp  submitter scores, "submitters.json"
//   settlements PendingSettlements pending_settlements.hpp  unconfirmed releases and refunds, "pending_settlements.json"
// and, each behind a shared_ptr with a lock of its own (used with no guard held, or under a read
// guard), what would otherwise live in statics:
//   settle_memory      SettlementMemory  settlement_memory.hpp  settlement claims, each job's settlement decisions
//   push_replay        PushReplayGuard   push_replay.hpp        signed pushes received within the window
//   remote_exchange    RemoteExchange    remote_exchange.hpp    private bundle folder, bundle cache, bundles being made
//   model_folder_locks FolderLocks       folder_locks.hpp       one lock per model folder being laid out
//   engine_record      EngineRecord      engine_record.hpp      the Docker object record, opened at first use
//   secret_changes     secrets::SecretChanges  secrets.hpp      the order of changes to the secrets files
//   wake               LoopWake          loop_wake.hpp          which work loop a piece of news wakes
// A lock that guards memory only is a RuledMutex (mw_core/lock_rule.hpp): nothing slow under it.
// One held across disk work is a plain mutex, taken under no other lock.
//
// Adding a subsystem's state: its type in services/<name>.hpp (including none of the above), a
// declaration and a `Part<Type>` member below, its construction in AppState's constructor and, when
// it has a file, its loading in build_app_state (state.cpp). Machinery that is used after the
// guard is dropped (thread pools, locks of its own, stores that do disk work) sits behind a
// shared_ptr inside the service: a handler copies the pointer under the guard and releases the lock
// before the slow work.
//
// Lock rules: take a guard for one step and drop it before anything slow (git, disk, network,
// child processes); nothing waits on another lock while holding the write guard.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "services/rwlock.hpp"
#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/lock_rule.hpp"
#include "mw_core/time.hpp"

namespace mw_compute::job {
class ComputeJobStore;  // mw_jobs/job.hpp, through market/compute_jobs.hpp
}
namespace mw_compute::result {
class JobResultStore;  // mw_jobs/result.hpp, through market/compute_jobs.hpp
}

namespace mw_compute::payment {
class PaymentManager;  // mw_pay/payment.hpp, through market/payments.hpp
}
namespace mw_compute::credit {
class CreditLedger;  // mw_pay/credit.hpp, through market/payments.hpp
}
namespace mw_compute::worker {
class SubmitterRegistry;  // mw_jobs/worker.hpp
}
namespace boost::asio {
class thread_pool;
}

namespace marrowfen::caches {
class CacheStore;  // services/caches.hpp
}
namespace marrowfen::secrets {
struct SecretChanges;  // services/secrets.hpp
}

namespace marrowfen::api {

class DhtLink;  // node/dht_link.hpp
struct StateFiles;  // services/state_files.hpp
class ConfigEdits;  // services/config_edits.hpp
class PendingSettlements;  // services/pending_settlements.hpp
class PushReplayGuard;  // services/push_replay.hpp
struct SettlementMemory;  // services/settlement_memory.hpp
class FolderLocks;  // services/folder_locks.hpp
class RemoteExchange;  // services/remote_exchange.hpp
class EngineRecord;  // services/engine_record.hpp
struct HostedRepos;
struct PeerBook;
struct NetworkView;
struct Collaboration;
struct NodeStats;
struct WorkflowRuns;
class ForeignRepos;
struct BlobService;
struct CollectionService;

// One service of the state, owned, reached through -> like a pointer whose constness follows the
// state's: a read guard sees every service const.
template <class T>
class Part {
public:
    explicit Part(std::unique_ptr<T> p) : p_(std::move(p)) {}
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }

private:
    std::unique_ptr<T> p_;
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

struct LoopWake;  // services/loop_wake.hpp

// The submitter loop's pass count and the pass that last offered each job: a pass offers the jobs
// offered longest ago, so that jobs no worker takes never keep the others waiting.
struct OfferRounds {
    uint64_t pass = 0;
    std::map<std::string, uint64_t, std::less<>> last;
    // The worker each job is being offered to right now, and when the offer went: a worker may
    // start at once and send its result before its acceptance has been read here, and that result
    // is the match's. A match counts from its offer, the earliest a worker could have begun.
    struct Offer {
        mw_core::PeerId worker;
        mw_core::time::UtcTime sent;
    };
    std::map<std::string, Offer, std::less<>> offering;
    // Lightning payments made for matched jobs: taken by the node but still able to fail (a hold
    // invoice keeps them in flight until the worker settles). The submitter loop asks after them.
    struct PaymentInFlight {
        mw_core::PeerId worker;
        std::string payment_request;
    };
    std::map<std::string, PaymentInFlight, std::less<>> paying;
    // Why each job that no worker took is still pending, as the last pass of either loop found
    // it; shown only while the job is pending, not saved.
    std::map<std::string, std::string, std::less<>> waiting;
};

struct AppState {
    AppState(mw_core::config::Config config, std::filesystem::path config_path, mw_core::Identity identity,
             std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht);
    AppState(AppState&&) noexcept;
    ~AppState();

    mw_core::config::Config config;
    std::filesystem::path config_path;
    mw_core::Identity identity;
    std::filesystem::path identity_path;
    std::shared_ptr<DhtLink> dht;  // null until the node exists: behaves as a node that has ended

    std::string api_token;
    // One-time browser login codes, each with the moment it stops working (see services/login_codes.hpp).
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> login_codes;
    // Key source of the repository secrets store; none: the identity key seals them.
    std::optional<std::string> secrets_passphrase;
    // The order of changes to the repository secrets files, shared by every store made here.
    std::shared_ptr<secrets::SecretChanges> secret_changes;

    Part<HostedRepos> repos;
    Part<PeerBook> peers;
    Part<NetworkView> network;
    Part<Collaboration> collab;
    Part<caches::CacheStore> caches;
    Part<NodeStats> stats;
    Part<WorkflowRuns> workflow_runs;
    Part<mw_compute::job::ComputeJobStore> compute_jobs;
    Part<mw_compute::result::JobResultStore> job_results;
    Part<ForeignRepos> foreign_repos;
    Part<BlobService> blobs;
    Part<CollectionService> collections;
    Part<mw_compute::payment::PaymentManager> payments;
    Part<mw_compute::credit::CreditLedger> credit;
    Part<mw_compute::worker::SubmitterRegistry> submitters;
    // Where payment backend calls run: they block on the network, and never under the lock.
    std::shared_ptr<boost::asio::thread_pool> payment_work;
    // Writes the registries and the ledger outside the lock (persist_trust, persist_credit).
    std::shared_ptr<StateFiles> files;
    // Edits the configuration file outside the lock, in the order they were handed over.
    std::shared_ptr<ConfigEdits> config_edits;
    // Releases and refunds not yet confirmed by their backend, tried again until they are; its
    // own lock, its file written on the payment pool.
    std::shared_ptr<PendingSettlements> settlements;
    // The settlement claims under way and what each job's settlements decided; memory only,
    // its own locks.
    std::shared_ptr<SettlementMemory> settle_memory;
    // Signed pushes received within the window, each applied once; its own lock.
    std::shared_ptr<PushReplayGuard> push_replay;
    // The private folder of bundles in flight, the bundle cache and the bundles being made;
    // its own locks.
    std::shared_ptr<RemoteExchange> remote_exchange;
    // One lock per model folder, held while a run lays out the model's files; its own lock.
    std::shared_ptr<FolderLocks> model_folder_locks;
    // The record of this node's Docker objects, opened at its first use; its own lock.
    std::shared_ptr<EngineRecord> engine_record;

    // Wakes the worker, submitter and fetch loops for news (wake_for); its own.
    std::shared_ptr<LoopWake> wake;
    OfferRounds offer_rounds;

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
    WriteGuard(WriteGuard&& o) noexcept
        : cell_(std::exchange(o.cell_, nullptr)), mark_(std::exchange(o.mark_, mw_core::lock_rule::Mark{})) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();
    AppState* operator->() const;
    AppState& operator*() const;
    void release();

private:
    friend class StateCell;
    explicit WriteGuard(StateCell* c);
    StateCell* cell_;
    // While held, no git, disk or network work may start on this thread (mw_core/lock_rule.hpp).
    mw_core::lock_rule::Mark mark_;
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
std::expected<AppState, mw_core::ContextError> build_app_state(mw_core::config::Config config,
                                                               std::filesystem::path config_path,
                                                               mw_core::Identity identity,
                                                               std::filesystem::path identity_path,
                                                               std::shared_ptr<DhtLink> dht);

}  // namespace marrowfen::api
