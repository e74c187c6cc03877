#pragma once
// The mutual-credit ledger: per peer, the compute-seconds this node gave it and took from it
// without payment, and the (job, worker) pairs this node paid with money. It lives in the
// daemon's shared state (no lock of its own) and in "mutual_credit.json" in the data folder;
// callers save it after every change.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "mw_core/identity.hpp"

namespace mw_compute::credit {

inline constexpr std::string_view kCreditFileName = "mutual_credit.json";

struct CreditEntry {
    uint64_t given_secs = 0;  // this node ran the peer's jobs unpaid
    uint64_t taken_secs = 0;  // the peer ran this node's jobs unpaid

    bool operator==(const CreditEntry&) const = default;
};

// A run time in milliseconds as compute-seconds: rounded up, at least 1.
uint64_t compute_units(uint64_t millis);

class CreditLedger {
public:
    CreditLedger() = default;

    // Missing file: an empty ledger. A file that exists but does not read as a ledger is moved
    // aside ("mutual_credit.json.damaged-…") and logged, and the ledger starts empty.
    static CreditLedger load(const std::filesystem::path& path);
    // Rewrites the file whole and atomically (compact JSON), creating missing folders.
    std::expected<void, std::error_code> save(const std::filesystem::path& path) const;

    // The file's text: {"entries":{peer:{"given_secs":..,"taken_secs":..}},"paid":[[job,worker]]}.
    std::string to_json() const;
    // Both keys and both counts of every entry are required; other keys are ignored.
    static std::expected<CreditLedger, std::string> from_json(std::string_view text);

    // Create the peer's entry when missing, then add, stopping at the largest 64-bit value.
    void record_given(const mw_core::PeerId& peer, uint64_t secs);
    void record_taken(const mw_core::PeerId& peer, uint64_t secs);

    // The bookings of the dispatch loops and the result route: at most once per job and peer.
    // `book_taken` also books nothing when this node paid the worker for the job with money.
    // Each says whether it booked (and so whether the ledger needs saving).
    bool book_given(std::string_view job_id, const mw_core::PeerId& submitter, uint64_t secs);
    bool book_taken(std::string_view job_id, const mw_core::PeerId& worker, uint64_t secs);

    void mark_paid(std::string_view job_id, const mw_core::PeerId& worker);
    // A payment that failed after it was taken is no longer one.
    void unmark_paid(std::string_view job_id, const mw_core::PeerId& worker);
    bool paid_for(std::string_view job_id, const mw_core::PeerId& worker) const;

    // Total taken minus total given, or 0 when not more was taken.
    uint64_t own_deficit() const;
    bool may_spend(uint64_t allowance_secs) const;
    // Yes unless the submitter owes this node more than the allowance.
    bool worker_should_serve(const mw_core::PeerId& submitter, uint64_t allowance_secs) const;
    // (sum of given_secs, sum of taken_secs), each saturating.
    std::pair<uint64_t, uint64_t> totals() const;
    std::vector<std::pair<mw_core::PeerId, CreditEntry>> peers() const;
    const std::set<std::pair<std::string, mw_core::PeerId>, std::less<>>& paid() const { return paid_; }

    bool operator==(const CreditLedger& o) const { return entries_ == o.entries_ && paid_ == o.paid_; }

private:
    enum class Side : uint8_t { Given, Taken };
    bool remember_booking(std::string_view job_id, const mw_core::PeerId& peer, Side side);

    std::map<mw_core::PeerId, CreditEntry> entries_;
    std::set<std::pair<std::string, mw_core::PeerId>, std::less<>> paid_;
    // Jobs already booked, the oldest forgotten first once there are very many: jobs live in
    // memory only, so a booking can repeat only while its job is still in the job store.
    std::set<std::tuple<std::string, mw_core::PeerId, Side>, std::less<>> booked_;
    std::deque<std::tuple<std::string, mw_core::PeerId, Side>> booked_order_;
};

}  // namespace mw_compute::credit
