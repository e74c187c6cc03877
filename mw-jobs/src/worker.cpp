/*
 * Keeps score of the workers that run jobs and the submitters that send them. WorkerRegistry holds
 * each worker's offer, reputation and proof bits, takes in job outcomes and picks the workers that
 * fit a job; SubmitterRegistry decides by score whether a submitter is allowed. Scores are derived
 * from counters and worked out again after each recorded outcome. Both registries load and save a
 * JSON map through the same two helpers, and changes reach the disk only when save is called.
 */
#include "mw_jobs/worker.hpp"

#include <algorithm>

#include "mw_core/damaged_file.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"

namespace mw_compute::worker {

namespace {

using mw_core::PeerId;
using mw_core::json::Json;
using mw_core::json::JsonError;
using mw_core::json::ObjectReader;
using mw_core::time::UtcTime;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// A missing ghosted_jobs reads as 0, while the other fields are required. The score is taken as
// stored and not worked out again until the next outcome. The values are passed by position, so
// their order has to follow the struct's fields.
std::expected<ReputationScore, JsonError> read_reputation(const Json& v) {
    MW_TRY(r, ObjectReader::of(v, "ReputationScore"));
    MW_TRY(total_jobs, r.req<uint64_t>("total_jobs"));
    MW_TRY(successful_jobs, r.req<uint64_t>("successful_jobs"));
    MW_TRY(failed_jobs, r.req<uint64_t>("failed_jobs"));
    MW_TRY(disputed_jobs, r.req<uint64_t>("disputed_jobs"));
    MW_TRY(ghosted_jobs, r.or_default<uint64_t>("ghosted_jobs", 0));
    MW_TRY(ratio, r.req<double>("avg_execution_time_ratio"));
    MW_TRY(score, r.req<double>("score"));
    return ReputationScore{total_jobs, successful_jobs, failed_jobs, disputed_jobs, ghosted_jobs, ratio, score};
}

Json write_reputation(const ReputationScore& s) {
    Json j = Json::object();
    j["total_jobs"] = s.total_jobs;
    j["successful_jobs"] = s.successful_jobs;
    j["failed_jobs"] = s.failed_jobs;
    j["disputed_jobs"] = s.disputed_jobs;
    j["ghosted_jobs"] = s.ghosted_jobs;
    j["avg_execution_time_ratio"] = s.avg_execution_time_ratio;
    j["score"] = s.score;
    return j;
}

std::expected<WorkerInfo, JsonError> read_worker(const Json& v) {
    MW_TRY(r, ObjectReader::of(v, "WorkerInfo"));
    MW_TRY(offer, r.req<offer::ComputeOffer>("offer"));
    MW_TRY(reputation, r.req<ReputationScore>("reputation"));
    MW_TRY(last_seen, r.req<UtcTime>("last_seen"));
    // An entry without this field counts as having the minimum, so retain_pow keeps it as long as
    // no higher bound is asked for.
    MW_TRY(pow_bits, r.or_default<uint8_t>("pow_bits", kMinWorkerPowBits));
    return WorkerInfo{std::move(offer), reputation, last_seen, pow_bits};
}

Json write_worker(const WorkerInfo& w) {
    Json j = Json::object();
    j["offer"] = w.offer.to_json_value();
    j["reputation"] = write_reputation(w.reputation);
    j["last_seen"] = mw_core::json::write(w.last_seen);
    j["pow_bits"] = w.pow_bits;
    return j;
}

std::expected<SubmitterScore, JsonError> read_submitter(const Json& v) {
    MW_TRY(r, ObjectReader::of(v, "SubmitterScore"));
    MW_TRY(submitted, r.req<uint64_t>("submitted"));
    MW_TRY(runnable, r.req<uint64_t>("runnable"));
    MW_TRY(junk, r.req<uint64_t>("junk"));
    MW_TRY(score, r.req<double>("score"));
    return SubmitterScore{submitted, runnable, junk, score};
}

Json write_submitter(const SubmitterScore& s) {
    Json j = Json::object();
    j["submitted"] = s.submitted;
    j["runnable"] = s.runnable;
    j["junk"] = s.junk;
    j["score"] = s.score;
    return j;
}

constexpr std::string_view kTarget = "mw_compute::worker";

// The one key of a registry file, holding the map. A missing file reads as an empty map; a file
// that does not read is moved aside first, so that the next save cannot make its loss final.
template <class Map>
Map load_map(const std::filesystem::path& path, std::string_view key) {
    auto text = mw_core::fs::read_file(path);
    if (!text) {
        // A missing file is the normal first start and there is nothing to move aside; other read
        // errors mean that a file may be there which the next save would replace.
        if (text.error() != std::errc::no_such_file_or_directory)
            mw_core::damaged_file::set_aside(path, kTarget, mw_core::fs::describe(text.error()));
        return {};
    }
    // The lambda lets parse, shape and key errors end in one result, so that a single branch below
    // deals with them all.
    auto read = [&]() -> std::expected<Map, JsonError> {
        MW_TRY(doc, mw_core::json::parse_strict(*text));
        MW_TRY(r, ObjectReader::of(doc, "Registry"));
        return r.template req<Map>(key);
    }();
    if (!read) {
        mw_core::damaged_file::set_aside(path, kTarget, read.error().message);
        return {};
    }
    return std::move(*read);
}

template <class Map>
std::expected<void, std::error_code> save_map(const std::filesystem::path& path, std::string_view key, const Map& m) {
    Json doc = Json::object();
    doc[std::string(key)] = mw_core::json::write(m);
    // Mode 0600 lets only the file's owner read or write it.
    return mw_core::fs::write_atomic(path, mw_core::json::dump(doc), {.mode = 0600, .create_parents = true});
}

// An offer that expires exactly now still stands. prune_expired uses the same strict comparison,
// so the two agree at the boundary.
bool offer_stands(const offer::ComputeOffer& o, UtcTime now) { return o.available && !(o.expires_at < now); }

}  // namespace

// Failed jobs have no term of their own; they lower the score by raising the total. With 10 jobs,
// of which 8 succeeded, 1 was disputed and 1 ghosted, the score is 0.64 - 0.05 - 0.04 + 0.2 =
// 0.75. All successes give 1.0, all failures 0.2, and all disputes -0.3, which is clamped to 0.
// The early return also avoids dividing by zero.
void ReputationScore::recompute() {
    if (total_jobs == 0) {
        score = kStartingScore;
        return;
    }
    const double t = static_cast<double>(total_jobs);
    score = clamp01(0.8 * static_cast<double>(successful_jobs) / t - 0.5 * static_cast<double>(disputed_jobs) / t -
                    0.4 * static_cast<double>(ghosted_jobs) / t + 0.2);
}

WorkerRegistry WorkerRegistry::load(const std::filesystem::path& path) {
    WorkerRegistry r;
    r.workers_ = load_map<Map>(path, "workers");
    return r;
}

std::expected<void, std::error_code> WorkerRegistry::save(const std::filesystem::path& path) const {
    return save_map(path, "workers", workers_);
}

void WorkerRegistry::register_with_proof(offer::ComputeOffer offer, uint8_t pow_bits) {
    register_with_proof(std::move(offer), pow_bits, UtcTime::now());
}

void WorkerRegistry::register_with_proof(offer::ComputeOffer offer, uint8_t pow_bits, UtcTime now) {
    // Copied before the offer it comes from is moved into the entry.
    auto id = offer.worker_id;
    // An entry that exists is left as it is here, so a worker that offers again keeps its
    // reputation while offer, time and proof bits are replaced.
    auto [it, fresh] = workers_.try_emplace(id);
    (void)fresh;  // a new worker starts from the default reputation
    it->second.offer = std::move(offer);
    it->second.last_seen = now;
    it->second.pow_bits = pow_bits;
}

// Raises the total and one outcome counter together, then works out the score, so each job should
// be recorded through just one of the four methods below. An unknown worker is ignored, because an
// entry without an offer would mean nothing.
template <class F>
void WorkerRegistry::record(const PeerId& worker, F count) {
    auto it = workers_.find(worker);
    if (it == workers_.end()) return;
    auto& rep = it->second.reputation;
    ++rep.total_jobs;
    count(rep);
    rep.recompute();
}

void WorkerRegistry::record_success(const PeerId& w) { record(w, [](ReputationScore& r) { ++r.successful_jobs; }); }
void WorkerRegistry::record_failure(const PeerId& w) { record(w, [](ReputationScore& r) { ++r.failed_jobs; }); }
void WorkerRegistry::record_dispute(const PeerId& w) { record(w, [](ReputationScore& r) { ++r.disputed_jobs; }); }
void WorkerRegistry::record_ghost(const PeerId& w) { record(w, [](ReputationScore& r) { ++r.ghosted_jobs; }); }

// The argument can only raise the bound: anything below kMinWorkerPowBits is treated as that
// minimum. An entry that falls under it is dropped with its reputation.
void WorkerRegistry::retain_pow(uint8_t min_bits) {
    const uint8_t floor = std::max(min_bits, kMinWorkerPowBits);
    std::erase_if(workers_, [floor](const auto& kv) { return kv.second.pow_bits < floor; });
}

void WorkerRegistry::prune_expired() { prune_expired(UtcTime::now()); }

void WorkerRegistry::prune_expired(UtcTime now) {
    // Workers with history stay, so their reputation survives until they offer again.
    std::erase_if(workers_, [now](const auto& kv) {
        return kv.second.offer.expires_at < now && kv.second.reputation.total_jobs == 0;
    });
}

std::vector<const WorkerInfo*> WorkerRegistry::find_matching(const job::JobRequirements& req) const {
    return find_matching(req, UtcTime::now());
}

// The pointers lead into the registry's own map, so they must not be kept past a change that
// removes entries.
std::vector<const WorkerInfo*> WorkerRegistry::find_matching(const job::JobRequirements& req, UtcTime now) const {
    std::vector<const WorkerInfo*> out;
    for (const auto& [id, w] : workers_) {
        const auto& o = w.offer;
        if (!offer_stands(o, now)) continue;
        if (o.cpu_cores < req.cpu_cores || o.ram_mb < req.ram_mb || o.disk_mb < req.disk_mb) continue;
        if (req.gpu && !o.has_gpu) continue;
        // A load equal to the limit means the worker is full: 2 running of 2 allowed is passed
        // over.
        if (o.current_load >= o.max_concurrent_jobs) continue;
        if (w.reputation.score < kMinMatchScore) continue;
        out.push_back(&w);
    }
    // Best score first; workers with equal scores keep the map's order, so the same registry gives
    // the same list.
    std::stable_sort(out.begin(), out.end(),
                     [](const WorkerInfo* a, const WorkerInfo* b) { return a->reputation.score > b->reputation.score; });
    return out;
}

std::vector<const WorkerInfo*> WorkerRegistry::available() const { return available(UtcTime::now()); }

// Asks only whether the offer stands. Load, size and score are left to find_matching, so a worker
// listed here may still be refused for a job.
std::vector<const WorkerInfo*> WorkerRegistry::available(UtcTime now) const {
    std::vector<const WorkerInfo*> out;
    for (const auto& [id, w] : workers_)
        if (offer_stands(w.offer, now)) out.push_back(&w);
    return out;
}

const WorkerInfo* WorkerRegistry::get(const PeerId& worker) const {
    auto it = workers_.find(worker);
    return it == workers_.end() ? nullptr : &it->second;
}

SubmitterRegistry SubmitterRegistry::load(const std::filesystem::path& path) {
    SubmitterRegistry r;
    r.submitters_ = load_map<Map>(path, "submitters");
    return r;
}

std::expected<void, std::error_code> SubmitterRegistry::save(const std::filesystem::path& path) const {
    return save_map(path, "submitters", submitters_);
}

// A submitter not yet seen is allowed, and the lookup adds no entry for it.
bool SubmitterRegistry::is_allowed(const PeerId& submitter) const {
    auto it = submitters_.find(submitter);
    return it == submitters_.end() || it->second.score >= kMinSubmitterScore;
}

// Adds an entry for a new submitter. The score stays as it is, since only jobs judged runnable or
// junk count towards it.
void SubmitterRegistry::record_submitted(const PeerId& submitter) { ++submitters_[submitter].submitted; }

namespace {
// With 3 runnable and 1 junk the score is 0.675 - 0.15 + 0.15 = 0.675. All runnable would give
// 1.05 and all junk -0.45, so the clamp is needed at both ends. Before the first judged job the
// starting score holds.
void rescore(SubmitterScore& s) {
    const uint64_t n = s.runnable + s.junk;
    if (n == 0) {
        s.score = kStartingScore;
        return;
    }
    const double d = static_cast<double>(n);
    s.score = clamp01(0.9 * static_cast<double>(s.runnable) / d - 0.6 * static_cast<double>(s.junk) / d + 0.15);
}
}  // namespace

// Returns the new score, so the caller can act on it without a second lookup.
double SubmitterRegistry::record_runnable(const PeerId& submitter) {
    auto& s = submitters_[submitter];
    ++s.runnable;
    rescore(s);
    return s.score;
}

double SubmitterRegistry::record_junk(const PeerId& submitter) {
    auto& s = submitters_[submitter];
    ++s.junk;
    rescore(s);
    return s.score;
}

// Hands each record's reader and writer to the JSON layer. The keys used in a pair have to stay
// the same on both sides, or saved files no longer load.
MW_CORE_DEFINE_STRICT_JSON_RECORD(ReputationScore, read_reputation, write_reputation)
MW_CORE_DEFINE_STRICT_JSON_RECORD(WorkerInfo, read_worker, write_worker)
MW_CORE_DEFINE_STRICT_JSON_RECORD(SubmitterScore, read_submitter, write_submitter)

}  // namespace mw_compute::worker
