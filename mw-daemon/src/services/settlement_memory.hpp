#pragma once
// What the settlements of this process remember between their steps, in memory only: the
// channels and escrows whose backend call is under way, and what each job's settlements decided.
// Each table has its own lock, held for memory work only: they may be used under a guard.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/lock_rule.hpp"

namespace marrowfen::api {

// Channels (by id) and escrows (by "escrow:{chain}:{id}") whose backend call is under way: a
// second settlement of one of them (a release racing a refund) leaves it to the first.
class SettlementClaims {
public:
    // True when the caller now holds `id`; false when another settlement does.
    bool claim(const std::string& id);
    void drop(const std::string& id);

private:
    mw_core::lock_rule::RuledMutex m_{"the settlement claims"};
    std::set<std::string> ids_;
};

// What one settlement of a job decided.
struct SettlementDecision {
    uint64_t seq = 0;  // order among all settlements of this process
    bool success = false;
    std::optional<mw_core::PeerId> worker;  // released only when paying this worker
    std::optional<mw_core::PeerId> payee;   // applies only to channels paying this peer
};

// What each job's settlements decided, newest last, for channels stored after them. Bounded:
// the oldest jobs are forgotten first.
class SettlementDecisions {
public:
    static constexpr size_t kKeptJobs = 4096;

    // Numbers the decision after every earlier one.
    void record(const std::string& job_id, SettlementDecision d);
    // The number of the last decision so far.
    uint64_t mark() const;
    // The newest decision after `mark` that covers a channel paying `payee`: release or refund.
    std::optional<bool> for_channel(const std::string& job_id, const mw_core::PeerId& payee, uint64_t mark) const;

private:
    mutable mw_core::lock_rule::RuledMutex m_{"the settlement decisions"};
    uint64_t seq_ = 0;
    std::unordered_map<std::string, std::vector<SettlementDecision>> by_job_;
    std::deque<std::string> order_;
};

struct SettlementMemory {
    SettlementClaims claims;
    SettlementDecisions decisions;
};

}  // namespace marrowfen::api
