#pragma once
// Settlements that were decided but not yet confirmed by their backend: a release or refund that
// failed, or one under way when the daemon stopped. Kept in "pending_settlements.json" in the
// data folder so that a worker who did the work is still paid after a restart, and tried again
// with growing pauses until the backend confirms or the escrow is gone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowfen::api {

struct PendingSettlement {
    std::string chain;      // the chain's text form, the key of its backend
    std::string escrow_id;  // the backend's id of the escrow
    std::string job_id;
    bool release = false;   // pay the payee; else give the escrow back to the payer
    uint32_t attempts = 0;  // failed tries so far
    // When the next try is due (seconds since the epoch); 0: at once.
    int64_t next_try = 0;

    bool operator==(const PendingSettlement&) const = default;
};

// The pause before the try after `attempts` failed ones: 30 s, doubling, at most 10 min.
std::chrono::seconds settlement_backoff(uint32_t attempts);

class PendingSettlements {
public:
    // Without a file until `open`: kept in memory only.
    PendingSettlements() = default;

    // Reads `path` (a missing file is an empty list; one that does not read is set aside as
    // "{name}.damaged-{UTC time}" and the list starts empty) and writes there from now on.
    // Every entry read is due at once.
    void open(std::filesystem::path path);

    // Records the settlement before its backend is asked. A release already recorded for the
    // escrow stays a release: money the worker earned is never given back. Returns the decision
    // in force for the escrow.
    bool begin(std::string_view chain, std::string_view escrow_id, std::string_view job_id, bool release);
    // The backend confirmed it, or the escrow is gone: the entry is dropped.
    void finish(std::string_view chain, std::string_view escrow_id);
    // The backend failed: the next try is put off. The pause now in force.
    std::chrono::seconds failed(std::string_view chain, std::string_view escrow_id);

    // The decision recorded for the escrow, if any.
    std::optional<bool> decision(std::string_view chain, std::string_view escrow_id) const;
    // Entries whose next try is due at `now` (seconds since the epoch).
    std::vector<PendingSettlement> due(int64_t now) const;
    std::vector<PendingSettlement> all() const;

private:
    using Key = std::pair<std::string, std::string>;
    void save_locked() const;

    mutable std::mutex m_;
    std::optional<std::filesystem::path> path_;
    std::map<Key, PendingSettlement> entries_;
};

// "pending_settlements.json" in the data folder.
std::filesystem::path pending_settlements_path(const std::filesystem::path& data_dir);

// The list as it is stored: one compact JSON array of objects with the keys "chain",
// "escrow_id", "job_id", "release", "attempts", "next_try"; and its reader (attempts and
// next_try optional).
std::string pending_settlements_to_json(const std::vector<PendingSettlement>& entries);
std::optional<std::vector<PendingSettlement>> pending_settlements_from_json(std::string_view text);

}  // namespace marrowfen::api
