#pragma once
// Jobs that other nodes send this worker: the submitter's repository, fetched as a git bundle and
// checked out at the job's commit, and the signed result that goes back to the submitter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"

namespace boost::asio {
class thread_pool;
}

namespace marrowfen::dispatch {

// A submitter's bundle larger than this is refused, declared or not.
inline constexpr std::uint64_t kMaxJobBundleBytes = 512ull * 1024 * 1024;
inline constexpr std::chrono::seconds kJobBundleTimeout{120};
inline constexpr std::chrono::seconds kShipResultTimeout{30};

// A checkout of more files than this is refused whatever their size: a tree that names one
// subtree many times unpacks to far more entries than the bundle holds.
inline constexpr std::uint64_t kMaxCheckoutEntries = 1'000'000;

struct JobRepoFetchLimits {
    std::uint64_t max_bundle_bytes = kMaxJobBundleBytes;
    std::chrono::milliseconds timeout = kJobBundleTimeout;
    // The job's disk quota in MiB (0: none). The bundle, the unpacked objects and the files the
    // checkout would write are held to it before they are written, and a refusal reads
    // "repo exceeds job disk quota: ...".
    std::uint64_t disk_quota_mb = 0;
    std::uint64_t max_checkout_entries = kMaxCheckoutEntries;
};

// The texts come from the submitting peer, so they are checked before they reach a URL or git:
// a node id of 64 hex digits, a repository name usable as a file name, a full hex object id.
bool valid_peer_id_text(std::string_view peer);
bool valid_job_repo_name(std::string_view repo);
bool valid_commit_id(std::string_view commit);

// Fetches repository `repo` of node `peer` as a bundle from the API at `base` ("http://host:port"),
// unbundles it into a new repository at `dest` and checks out `commit` there with a detached
// head. The git runs go to `pool`, which must outlive the call. Gives `dest`, or the failure's
// text; a failure after the download leaves `dest` as it stands.
api::Task<std::expected<std::filesystem::path, std::string>> fetch_job_repo(boost::asio::thread_pool& pool,
                                                                            std::string base, std::string peer,
                                                                            std::string repo, std::string commit,
                                                                            std::filesystem::path dest,
                                                                            JobRepoFetchLimits limits = {});

// Sends the signed result (or the failure) of a finished foreign job to the node that submitted
// it, and drops the job's checkout once the submitter answers {"ok": true}. Nothing for a job of
// this node. Never fails: an unreachable submitter, a missing cluster token and a failed request
// are logged.
api::Task<void> ship_result_back(api::SharedState state, std::string job_id);

// Forgets a foreign job with its results and its checkout entry, which stops a run in progress
// (the worker loop kills it), then removes the checkout once the lock is released.
api::Task<void> drop_foreign_job(api::SharedState state, std::string job_id);

}  // namespace marrowfen::dispatch
