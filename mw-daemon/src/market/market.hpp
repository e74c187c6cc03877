#pragma once
// The submitting side of the compute market: the pass that offers this node's waiting jobs to
// remote workers found through their offers, takes back matches that never report, and the
// signed cancel notices that withdraw a job from a worker.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "mw_core/config.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/match_confirm.hpp"
#include "mw_core/protocol.hpp"
#include "mw_jobs/job.hpp"

namespace marrowfen::api {
struct AppState;
}

namespace marrowfen::dispatch {

// A matched job older than this, or a verification run chosen longer ago and still silent, is
// taken back: unless the job's own time limit is longer, which then counts instead.
inline constexpr uint64_t kStaleMatchSecs = 1800;
// Jobs offered by one pass.
inline constexpr size_t kOffersPerPass = 2;

// This node's worker offer from its compute section, with proof of work for its identity at the
// section's target, signed. The error is the proof of work's.
std::expected<mw_core::protocol::ComputeOfferMessage, std::string> signed_offer_message(
    const mw_core::Identity& identity, const mw_core::config::ComputeConfig& compute);

// One job withdrawn from one worker.
struct CancelNotice {
    std::string job_id;
    mw_core::PeerId worker;
    std::string reason;
};

// Sends each notice, in order, to its worker's remote cancel route with the cluster token; logs
// each one tried. Nothing without a cluster token; a worker without a known API base is skipped.
api::Task<void> send_job_cancels(api::SharedState state, std::vector<CancelNotice> notices);
// One notice; true when the worker's node answered 2xx.
api::Task<bool> send_cancel_to_worker(api::SharedState state, std::string job_id, mw_core::PeerId worker,
                                      std::string reason);

// Whether this node still wants `worker` to run `job` (null: no such job of this node): the job
// is being offered to that worker right now (`offered_to`), is matched to it, or awaits its
// verification run, and is not finished. The reason says why not.
struct MatchWanted {
    bool wanted = false;
    std::string reason;
};
MatchWanted match_wanted(const mw_compute::job::ComputeJob* job, const std::optional<mw_core::PeerId>& offered_to,
                         const mw_core::PeerId& worker);

// This node's signed answer to a worker that asks, before it takes a job, whether this node
// offered it that job and still wants it.
mw_core::protocol::MatchConfirmation confirm_match(const api::AppState& s, const mw_core::protocol::MatchQuery& q);

// One pass of the submitter loop. Never fails: problems are logged and the pass goes on.
api::Task<void> run_submit_tick(api::SharedState state);

}  // namespace marrowfen::dispatch
