/*
 * Keeps count of the compute seconds this node has given to and taken from each peer, and answers
 * from those counts whether to spend more or to serve a peer. Finished jobs come in through
 * book_given and book_taken, which refuse a repeat before they add to the peer's entry. Jobs
 * settled with money are kept apart in `paid_`, so that they do not also count as credit. load and
 * save carry the entries and the paid list through one JSON file.
 */
#include "mw_pay/credit.hpp"

#include <limits>

#include "mw_core/damaged_file.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"

namespace mw_compute::credit {

namespace {

using mw_core::PeerId;
using mw_core::json::Json;

constexpr std::string_view kTarget = "mw_compute::credit";
// Far more bookings than a job store holds jobs.
constexpr size_t kBookingMemory = 1 << 16;

// Stops at the largest value, because a wrapped sum would turn a huge count into a tiny one. The
// test subtracts first so that it cannot overflow itself: with b = 10, any a above max - 10 gives
// max.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Reads one required count. A negative number, a fraction or a string is an error, which makes
// from_json refuse the whole document.
std::expected<uint64_t, std::string> count(const Json& entry, const std::string& key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::unexpected("missing field `" + key + "`");
    if (!it->is_number_unsigned()) {
        // A non-negative integer written as signed by the parser is still a count.
        if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
        return std::unexpected("`" + key + "` is not a non-negative integer");
    }
    return it->get<uint64_t>();
}

}  // namespace

// Rounds up to whole seconds, with one second as the least charge: 0 ms gives 1, 1000 ms gives 1
// and 1001 ms gives 2. Dividing before the rounding avoids the overflow that adding 999 first
// could cause.
uint64_t compute_units(uint64_t millis) {
    const uint64_t secs = millis / 1000 + (millis % 1000 != 0 ? 1 : 0);
    return secs == 0 ? 1 : secs;
}

CreditLedger CreditLedger::load(const std::filesystem::path& path) {
    auto text = mw_core::fs::read_file(path);
    if (!text) {
        // A missing file is the normal first start and passes silently. Other read errors set the
        // file aside, because the empty ledger returned here would otherwise be saved over it.
        if (text.error() != std::errc::no_such_file_or_directory)
            mw_core::damaged_file::set_aside(path, kTarget, mw_core::fs::describe(text.error()));
        return {};
    }
    auto ledger = from_json(*text);
    if (!ledger) {
        mw_core::damaged_file::set_aside(path, kTarget, ledger.error());
        return {};
    }
    return std::move(*ledger);
}

std::expected<void, std::error_code> CreditLedger::save(const std::filesystem::path& path) const {
    return mw_core::fs::write_atomic(path, to_json(), {.mode = 0600, .create_parents = true});
}

// Writes the entries and the paid pairs. The memory of bookings is left out, so a loaded ledger
// starts with none.
std::string CreditLedger::to_json() const {
    Json entries = Json::object();
    for (const auto& [peer, e] : entries_) {
        Json v = Json::object();
        v["given_secs"] = e.given_secs;
        v["taken_secs"] = e.taken_secs;
        entries[peer.to_string()] = std::move(v);
    }
    Json paid = Json::array();
    for (const auto& [job, worker] : paid_) paid.push_back(Json::array({job, worker.to_string()}));
    Json doc = Json::object();
    doc["entries"] = std::move(entries);
    doc["paid"] = std::move(paid);
    return mw_core::json::dump(doc);
}

// All or nothing: the first bad element refuses the document, and load then sets the file aside
// instead of going on with part of the counts. Both top-level keys are required, and others are
// ignored.
std::expected<CreditLedger, std::string> CreditLedger::from_json(std::string_view text) {
    auto doc = mw_core::json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error().message);
    if (!doc->is_object()) return std::unexpected("not a JSON object");
    auto entries = doc->find("entries");
    if (entries == doc->end()) return std::unexpected("missing field `entries`");
    auto paid = doc->find("paid");
    if (paid == doc->end()) return std::unexpected("missing field `paid`");
    if (!entries->is_object()) return std::unexpected("`entries` is not an object");
    if (!paid->is_array()) return std::unexpected("`paid` is not an array");

    CreditLedger out;
    for (const auto& [name, entry] : entries->items()) {
        auto peer = PeerId::from_str(name);
        if (!peer) return std::unexpected("entry `" + name + "` is not a peer id");
        if (!entry.is_object()) return std::unexpected("entry `" + name + "` is not an object");
        auto given = count(entry, "given_secs");
        if (!given) return std::unexpected(given.error());
        auto taken = count(entry, "taken_secs");
        if (!taken) return std::unexpected(taken.error());
        out.entries_.insert_or_assign(*peer, CreditEntry{*given, *taken});
    }
    for (const auto& pair : *paid) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return std::unexpected("a `paid` element is not [job id, worker]");
        auto worker = PeerId::from_str(pair[1].get_ref<const std::string&>());
        if (!worker) return std::unexpected("a `paid` worker is not a peer id");
        out.paid_.emplace(pair[0].get<std::string>(), *worker);
    }
    return out;
}

// Creates the peer's entry when there is none yet. Repeats are not noticed here; book_given
// filters them out first.
void CreditLedger::record_given(const PeerId& peer, uint64_t secs) {
    auto& e = entries_[peer];
    e.given_secs = sat_add(e.given_secs, secs);
}

void CreditLedger::record_taken(const PeerId& peer, uint64_t secs) {
    auto& e = entries_[peer];
    e.taken_secs = sat_add(e.taken_secs, secs);
}

// Tells whether this job, peer and side are new, and remembers them if so. The side is part of the
// key, so one job can be booked once as given and once as taken for the same peer. Past 65,536
// keys the oldest is forgotten, which keeps the memory bounded.
bool CreditLedger::remember_booking(std::string_view job_id, const PeerId& peer, Side side) {
    auto key = std::make_tuple(std::string(job_id), peer, side);
    if (!booked_.insert(key).second) return false;
    booked_order_.push_back(std::move(key));
    if (booked_order_.size() > kBookingMemory) {
        // The set entry goes first, since its key is read from the front of the queue.
        booked_.erase(booked_order_.front());
        booked_order_.pop_front();
    }
    return true;
}

bool CreditLedger::book_given(std::string_view job_id, const PeerId& submitter, uint64_t secs) {
    if (!remember_booking(job_id, submitter, Side::Given)) return false;
    record_given(submitter, secs);
    return true;
}

bool CreditLedger::book_taken(std::string_view job_id, const PeerId& worker, uint64_t secs) {
    // Asked before the booking is remembered: a job refused as paid leaves no trace, so after
    // unmark_paid it can still be booked.
    if (paid_for(job_id, worker)) return false;
    if (!remember_booking(job_id, worker, Side::Taken)) return false;
    record_taken(worker, secs);
    return true;
}

// Acts on later book_taken calls only; seconds booked before stay in the entry.
void CreditLedger::mark_paid(std::string_view job_id, const PeerId& worker) { paid_.emplace(std::string(job_id), worker); }

void CreditLedger::unmark_paid(std::string_view job_id, const PeerId& worker) {
    paid_.erase(std::make_pair(std::string(job_id), worker));
}

bool CreditLedger::paid_for(std::string_view job_id, const PeerId& worker) const {
    return paid_.contains(std::make_pair(std::string(job_id), worker));
}

std::pair<uint64_t, uint64_t> CreditLedger::totals() const {
    uint64_t given = 0, taken = 0;
    for (const auto& [peer, e] : entries_) {
        given = sat_add(given, e.given_secs);
        taken = sat_add(taken, e.taken_secs);
    }
    return {given, taken};
}

// Measured over all peers together: 100 seconds given and 160 taken make a deficit of 60, so
// may_spend agrees to an allowance of 60 and refuses 59. A surplus counts as 0, not as a negative
// number.
uint64_t CreditLedger::own_deficit() const {
    auto [given, taken] = totals();
    return taken > given ? taken - given : 0;
}

bool CreditLedger::may_spend(uint64_t allowance_secs) const { return allowance_secs >= own_deficit(); }

// Looks at this one peer's balance, not at the totals. With 500 seconds given to it and 200 taken,
// its debt is 300: an allowance of 300 still serves it, 299 does not. A peer without an entry owes
// nothing and is served even at an allowance of 0.
bool CreditLedger::worker_should_serve(const PeerId& submitter, uint64_t allowance_secs) const {
    if (entries_.empty()) return true;
    auto it = entries_.find(submitter);
    if (it == entries_.end()) return true;
    const auto& e = it->second;
    const uint64_t debt = e.given_secs > e.taken_secs ? e.given_secs - e.taken_secs : 0;
    return allowance_secs >= debt;
}

std::vector<std::pair<PeerId, CreditEntry>> CreditLedger::peers() const {
    return {entries_.begin(), entries_.end()};
}

}  // namespace mw_compute::credit
