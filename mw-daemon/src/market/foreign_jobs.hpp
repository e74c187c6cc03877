#pragma once
// Jobs that other nodes send this worker: the submitter's repository, fetched as a git bundle and
// checked out at the job's commit, and the signed result that goes back to the submitter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "mw_core/failure.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/match_confirm.hpp"

namespace boost::asio {
class thread_pool;
}

namespace marrowfen::dispatch {

// A submitter's bundle larger than this is refused, declared or not.
inline constexpr std::uint64_t kMaxJobBundleBytes = 512ull * 1024 * 1024;
inline constexpr std::chrono::seconds kJobBundleTimeout{120};
inline constexpr std::chrono::seconds kShipResultTimeout{30};
inline constexpr std::chrono::seconds kConfirmMatchTimeout{15};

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
    // The folder of checkouts kept for later jobs of the same bundle (empty: none kept).
    std::filesystem::path kept_checkouts;
};

// The texts come from the submitting peer, so they are checked before they reach a URL or git:
// a node id of 64 hex digits, a repository name usable as a file name, a full hex object id.
bool valid_peer_id_text(std::string_view peer);
bool valid_job_repo_name(std::string_view repo);
bool valid_commit_id(std::string_view commit);

// Why a foreign job's repository could not be had. The submitter is held only to what it caused:
// a busy or unreachable submitter would otherwise lose its standing with every worker.
enum class JobFetchFailure : std::uint8_t {
    Unreachable,  // no answer, or none it could give: a transport failure, a time-out, 429, a 5xx
    Refused,      // the submitter answered 4xx other than 429
    BadRequest,   // a node id, repository name or API base that cannot be used
    ShortCommit,  // a commit id not written out in full: older submitters sent it as the user gave it
    BadBundle,    // too large, does not unbundle, lacks the commit or does not check out
    OverQuota,    // more than the job's disk quota: "repo exceeds job disk quota: ..."
    Worker,       // this node's own failure: a folder, a git run, a cancel
};
using JobFetchError = mw_core::Failure<JobFetchFailure>;

// True for the failures that count against the submitter.
bool submitters_fault(JobFetchFailure why);

// Fetches repository `repo` of node `peer` as a bundle from the API at `base` ("http://host:port"),
// unbundles it into a new repository at `dest` and checks out `commit` there with a detached
// head. The git runs go to `pool`, which must outlive the call. Gives `dest`, or why it failed;
// a failure after the download leaves `dest` as it stands. With `signer`, the request is a
// signed peer call of that identity.
api::Task<std::expected<std::filesystem::path, JobFetchError>> fetch_job_repo(
    boost::asio::thread_pool& pool, std::string base, std::string peer, std::string repo, std::string commit,
    std::filesystem::path dest, JobRepoFetchLimits limits = {}, std::optional<mw_core::Identity> signer = {});

// Asks the submitter at `base` ("http://host:port") whether it offered job `job_id` to this node
// (`identity`) and still wants it run here, with a fresh nonce. Gives the submitter's answer
// once it is signed by `submitter` for exactly this question, or why none such came. A copy of
// a submission proves who wrote it, not that it is meant for this node now.
api::Task<std::expected<mw_core::protocol::MatchConfirmation, std::string>> confirm_with_submitter(
    std::string base, std::string cluster_token, mw_core::Identity identity, mw_core::PeerId submitter,
    std::string job_id, std::chrono::milliseconds timeout = kConfirmMatchTimeout);

// Sends the signed result (or the failure) of a finished foreign job to the node that submitted
// it, and drops the job's checkout once the submitter answers {"ok": true}. Nothing for a job of
// this node. Never fails: an unreachable submitter, a missing cluster token and a failed request
// are logged.
api::Task<void> ship_result_back(api::SharedState state, std::string job_id);

// Forgets a foreign job with its results and its checkout entry, which stops a run in progress
// (the worker loop kills it), then removes the checkout once the lock is released.
api::Task<void> drop_foreign_job(api::SharedState state, std::string job_id);

}  // namespace marrowfen::dispatch
