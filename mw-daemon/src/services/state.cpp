#include "services/state.hpp"
#include "services/state_files.hpp"

#include <cstdlib>

#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include "node/dht_link.hpp"
#include "node/payment_backends.hpp"
#include "services/blob_service.hpp"
#include "services/caches.hpp"
#include "services/collaboration.hpp"
#include "market/compute_jobs.hpp"
#include "services/collections.hpp"
#include "services/config_edits.hpp"
#include "services/hosted_repos.hpp"
#include "services/loop_wake.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/network_view.hpp"
#include "services/node_stats.hpp"
#include "market/payments.hpp"
#include "services/peer_book.hpp"
#include "services/pending_settlements.hpp"
#include "services/engine_record.hpp"
#include "services/folder_locks.hpp"
#include "services/push_replay.hpp"
#include "services/remote_exchange.hpp"
#include "services/secrets.hpp"
#include "services/settlement_memory.hpp"
#include "services/repo_work.hpp"
#include "services/workflow_run_service.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/daemon_access.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/pow.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::api {

namespace {
constexpr std::string_view kTarget = "marrowfen::api";

}  // namespace

void OneShot::fire() {
    std::vector<std::function<void()>> ws;
    {
        std::lock_guard g(m_);
        if (fired_) return;
        fired_ = true;
        ws.swap(waiters_);
    }
    for (auto& w : ws) w();
}

bool OneShot::fired() const {
    std::lock_guard g(m_);
    return fired_;
}

void OneShot::on_fire(std::function<void()> f) {
    {
        std::lock_guard g(m_);
        if (!fired_) {
            waiters_.push_back(std::move(f));
            return;
        }
    }
    f();
}

AppState::AppState(mw_core::config::Config config_, std::filesystem::path config_path_, mw_core::Identity identity_,
                   std::filesystem::path identity_path_, std::shared_ptr<DhtLink> dht_)
    : config(std::move(config_)),
      config_path(std::move(config_path_)),
      identity(std::move(identity_)),
      identity_path(std::move(identity_path_)),
      dht(std::move(dht_)),
      secret_changes(std::make_shared<secrets::SecretChanges>()),
      repos(std::make_unique<HostedRepos>(HostedRepos{{}, std::make_shared<RepoWork>()})),
      peers(std::make_unique<PeerBook>()),
      network(std::make_unique<NetworkView>()),
      collab(std::make_unique<Collaboration>()),
      caches(std::make_unique<caches::CacheStore>()),
      stats(std::make_unique<NodeStats>()),
      workflow_runs(std::make_unique<WorkflowRuns>()),
      compute_jobs(std::make_unique<mw_compute::job::ComputeJobStore>()),
      job_results(std::make_unique<mw_compute::result::JobResultStore>()),
      foreign_repos(std::make_unique<ForeignRepos>()),
      blobs(std::make_unique<BlobService>(config.data_dir)),
      collections(std::make_unique<CollectionService>()),
      payments(std::make_unique<mw_compute::payment::PaymentManager>()),
      credit(std::make_unique<mw_compute::credit::CreditLedger>()),
      submitters(std::make_unique<mw_compute::worker::SubmitterRegistry>()),
      payment_work(std::make_shared<boost::asio::thread_pool>(2)),
      files(std::make_shared<StateFiles>()),
      config_edits(std::make_shared<ConfigEdits>()),
      settlements(std::make_shared<PendingSettlements>()),
      settle_memory(std::make_shared<SettlementMemory>()),
      push_replay(std::make_shared<PushReplayGuard>()),
      remote_exchange(std::make_shared<RemoteExchange>()),
      model_folder_locks(std::make_shared<FolderLocks>()),
      engine_record(std::make_shared<EngineRecord>()),
      wake(std::make_shared<LoopWake>()) {}

AppState::AppState(AppState&&) noexcept = default;
AppState::~AppState() = default;

ReadGuard::~ReadGuard() { release(); }
void ReadGuard::release() {
    if (cell_) std::exchange(cell_, nullptr)->lock_.unlock_shared();
}
const AppState* ReadGuard::operator->() const { return &cell_->state_; }
const AppState& ReadGuard::operator*() const { return cell_->state_; }

WriteGuard::WriteGuard(StateCell* c) : cell_(c), mark_(mw_core::lock_rule::enter("the state's write lock")) {}
WriteGuard::~WriteGuard() { release(); }
void WriteGuard::release() {
    if (!cell_) return;
    mw_core::lock_rule::leave(std::exchange(mark_, mw_core::lock_rule::Mark{}));
    std::exchange(cell_, nullptr)->lock_.unlock();
}
AppState* WriteGuard::operator->() const { return &cell_->state_; }
AppState& WriteGuard::operator*() const { return cell_->state_; }

boost::asio::awaitable<ReadGuard> StateCell::read() {
    co_await lock_.lock_shared();
    co_return ReadGuard(this);
}

boost::asio::awaitable<WriteGuard> StateCell::write() {
    co_await lock_.lock();
    co_return WriteGuard(this);
}

std::filesystem::path workers_path(const mw_core::config::Config& config) { return config.data_dir / "workers.json"; }

uint8_t min_pow_bits(const mw_core::config::Config& config) {
    return config.compute ? config.compute->min_pow_bits : mw_core::identity::kMinPowBits;
}

std::expected<void, std::error_code> write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
    return mw_core::fs::write_atomic(path, bytes, {.mode = 0600, .create_parents = true});
}

std::expected<AppState, mw_core::ContextError> build_app_state(mw_core::config::Config config,
                                                               std::filesystem::path config_path,
                                                               mw_core::Identity identity,
                                                               std::filesystem::path identity_path,
                                                               std::shared_ptr<DhtLink> dht) {
    AppState s(std::move(config), std::move(config_path), std::move(identity), std::move(identity_path),
               std::move(dht));

    // A fresh token at every start: tokens of earlier runs stop working.
    s.api_token = mw_core::crypto::random_alphanumeric(32);
    auto token_path = mw_core::daemon_access::api_token_path();
    if (auto w = write_secret_file(token_path, s.api_token); !w)
        return std::unexpected(mw_core::ContextError(
            fmt::format("cannot write API token file {}: {}", token_path.string(), mw_core::fs::describe(w.error()))));
    mw_core::log::info(kTarget, "API token written to {}", token_path.string());

    if (s.config.cluster_token) {
        auto cpath = mw_core::daemon_access::cluster_token_path();
        if (auto w = write_secret_file(cpath, *s.config.cluster_token); !w)
            return std::unexpected(mw_core::ContextError(
                fmt::format("cannot write cluster token file {}: {}", cpath.string(), mw_core::fs::describe(w.error()))));
        mw_core::log::info(kTarget, "Cluster token written to {}", cpath.string());
    }

    *s.caches = caches::CacheStore::load(s.config.data_dir);
    s.caches->use_saver(&s.files->saver);
    s.workflow_runs->schedule_last_fired = ScheduleMemory::load(schedule_memory_path(s.config.data_dir));

    if (auto own = our_api_multiaddr(s.config, s.identity.peer_id()))
        if (auto canon = canonical_peer_entry(*own)) s.peers->known_peers.push_back(*canon);

    // Access lists are rebuilt from the stored grants of every repository this node owns.
    for (const auto& repo : s.config.repos) {
        if (repo.owner != s.identity.peer_id()) continue;
        mw_collab::acl::RepoAcl acl(s.identity, repo.name);
        if (auto it = s.config.acl_grants.find(repo.name); it != s.config.acl_grants.end())
            for (const auto& g : it->second) (void)acl.grant(s.identity, g.peer_id, g.ref_pattern);
        s.repos->acls.insert_or_assign(repo.name, std::move(acl));
    }
    s.collections->rebuild_acls(s.identity, s.config.model_acl_grants);

    // Workers whose proof of work fell below the configured floor since they were saved go now.
    auto loaded = std::make_shared<const mw_compute::worker::WorkerRegistry>(
        mw_compute::worker::WorkerRegistry::load(workers_path(s.config)));
    s.network->workers = *loaded;
    s.network->workers.retain_pow(min_pow_bits(s.config));
    *s.submitters = mw_compute::worker::SubmitterRegistry::load(submitters_path(s.config));
    *s.credit = mw_compute::credit::CreditLedger::load(credit_path(s.config));
    s.foreign_repos->taken = TakenSubmissions::load(taken_submissions_path(s.config.data_dir));
    // What the files hold now: saving that again would change nothing.
    s.files->saved->workers = std::move(loaded);
    s.files->saved->submitters = std::make_shared<const mw_compute::worker::SubmitterRegistry>(*s.submitters);
    s.files->saved->credit = std::make_shared<const mw_compute::credit::CreditLedger>(*s.credit);
    register_payment_backends(*s.payments, s.config, system_backend_builders());
    s.settlements->open(pending_settlements_path(s.config.data_dir));

    // Used exactly as given; unset, empty or not UTF-8 means none.
    if (const char* pass = std::getenv("MF_SECRETS_PASSPHRASE"); pass && *pass && mw_core::utf8::is_valid(pass))
        s.secrets_passphrase = pass;

    auto signal = std::make_shared<OneShot>();
    s.shutdown_tx->value = signal;
    s.shutdown_rx->value = signal;
    return s;
}

}  // namespace marrowfen::api
