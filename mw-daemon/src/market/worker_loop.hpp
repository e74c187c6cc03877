#pragma once
// The worker side of the compute market: one pass claims a runnable job of the store, runs it on
// this machine and books its result. The daemon runs a pass every 10 seconds.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mw_core/error.hpp"
#include "mw_daemon/http/router.hpp"
#include "mw_core/config.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_runner/artifacts.hpp"
#include "mw_lfs/blob_store.hpp"

namespace marrowfen::dispatch {

// One pass of the worker loop. Never fails: problems are logged or become job states.
boost::asio::awaitable<void> run_dispatch_tick(api::SharedState state);

// Drops long-finished jobs with their results, so that a node running for months keeps a bounded
// store; checkouts of dropped foreign jobs are deleted once the guard is released.
boost::asio::awaitable<void> prune_job_store(api::SharedState state);

// Every artifact a job produces becomes a blob of the node's store.
class BlobArtifactSink final : public mw_compute::runner::ArtifactSink {
public:
    explicit BlobArtifactSink(mw_lfs::store::SharedBlobStore store) : store_(std::move(store)) {}
    std::expected<mw_core::types::ArtifactBlob, std::string> store_artifact(std::string_view name,
                                                                           std::string_view bytes) override;

private:
    mw_lfs::store::SharedBlobStore store_;
};

// What this node offers the jobs it runs, from its compute settings: the worker loop claims and
// the remote submit route accepts by it.
mw_compute::dispatch::WorkerCapacity capacity_of(const mw_core::config::ComputeConfig& c);

// A runner's error text as a job's failure reason: at most 500 bytes, cut at a character edge.
std::string failure_reason(std::string_view message);
// The same of an error with its causes, which say why (a job that could not start).
std::string failure_reason(const mw_core::ContextError& error);

}  // namespace marrowfen::dispatch
