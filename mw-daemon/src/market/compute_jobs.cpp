// Job texts shown with secrets masked, the checkouts of foreign jobs, the list of taken
// submissions and its file, and pruning of finished jobs.
#include "market/compute_jobs.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mw_core/damaged_file.hpp"
#include "mw_core/fs.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_runner/job_outputs.hpp"

namespace marrowfen::api {

std::string shown_job_text(const mw_compute::job::ComputeJob& job, std::string text) {
    const auto secrets = mw_compute::runner::secret_values_of(job.config.secrets);
    mw_compute::runner::redact_secrets(text, secrets);
    return text;
}

const ForeignRepo* ForeignRepos::find(std::string_view job_id) const {
    auto it = repos_.find(job_id);
    return it == repos_.end() ? nullptr : &it->second;
}

void ForeignRepos::insert(std::string job_id, ForeignRepo repo) {
    repos_.insert_or_assign(std::move(job_id), std::move(repo));
}

std::optional<ForeignRepo> ForeignRepos::remove(std::string_view job_id) {
    auto it = repos_.find(job_id);
    if (it == repos_.end()) return std::nullopt;
    ForeignRepo r = std::move(it->second);
    repos_.erase(it);
    if (auto stop = stops_.find(job_id); stop != stops_.end()) stop->second->store(true);
    return r;
}

ForeignRepos::StopFlag ForeignRepos::stop_flag(std::string_view job_id) {
    auto it = stops_.find(job_id);
    if (it == stops_.end())
        it = stops_.emplace(std::string(job_id), std::make_shared<std::atomic<bool>>(!contains(job_id))).first;
    return it->second;
}

void ForeignRepos::run_ended(std::string_view job_id) {
    if (auto it = stops_.find(job_id); it != stops_.end()) stops_.erase(it);
}

bool ForeignRepos::begin_fetch(std::string_view job_id) { return fetching_.emplace(job_id).second; }

void ForeignRepos::end_fetch(std::string_view job_id) {
    if (auto it = fetching_.find(job_id); it != fetching_.end()) fetching_.erase(it);
}

std::vector<std::string> ForeignRepos::job_ids() const {
    std::vector<std::string> ids;
    ids.reserve(repos_.size());
    for (const auto& [id, repo] : repos_) ids.push_back(id);
    return ids;
}

std::vector<std::filesystem::path> prune_finished(mw_compute::job::ComputeJobStore& jobs,
                                                  mw_compute::result::JobResultStore& results,
                                                  ForeignRepos& foreign, mw_core::time::UtcTime now,
                                                  const mw_compute::job::JobRetention& retention) {
    std::vector<std::filesystem::path> folders;
    for (const auto& id : mw_compute::dispatch::prune_finished_jobs(jobs, results, now, retention))
        if (auto repo = foreign.remove(id)) folders.push_back(std::move(repo->path));
    return folders;
}

}  // namespace marrowfen::api

namespace marrowfen::api {

namespace {
constexpr std::string_view kTakenTarget = "marrowfen::api";
}  // namespace

std::filesystem::path taken_submissions_path(const std::filesystem::path& data_dir) {
    return data_dir / "taken_submissions.json";
}

TakenSubmissions::TakenSubmissions(std::filesystem::path file, size_t max_entries)
    : file_(std::move(file)), max_(std::max<size_t>(1, max_entries)) {}

TakenSubmissions TakenSubmissions::load(std::filesystem::path file, size_t max_entries) {
    TakenSubmissions list(file, max_entries);
    auto text = mw_core::fs::read_file(file);
    if (!text) {
        if (text.error() != std::errc::no_such_file_or_directory)
            mw_core::damaged_file::set_aside(file, kTakenTarget, mw_core::fs::describe(text.error()));
        return list;
    }
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    const auto rows = doc.is_object() ? doc.find("submissions") : doc.end();
    if (!doc.is_object() || rows == doc.end() || !rows->is_array()) {
        mw_core::damaged_file::set_aside(file, kTakenTarget, "not a list of taken submissions");
        return list;
    }
    for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto sub = row.find("submitter");
        auto id = row.find("job_id");
        auto at = row.find("at");
        if (sub == row.end() || !sub->is_string() || id == row.end() || !id->is_string()) continue;
        auto peer = mw_core::PeerId::from_str(sub->get<std::string>());
        if (!peer) continue;
        const int64_t secs = at != row.end() && at->is_number_integer() ? at->get<int64_t>() : 0;
        (void)list.add(*peer, id->get<std::string>(), mw_core::time::UtcTime{secs, 0});
    }
    list.generation_ = 0;
    return list;
}

bool TakenSubmissions::contains(const mw_core::PeerId& submitter, std::string_view job_id) const {
    return index_.contains({submitter, std::string(job_id)});
}

bool TakenSubmissions::add(const mw_core::PeerId& submitter, std::string job_id, mw_core::time::UtcTime at) {
    if (!index_.emplace(submitter, job_id).second) return false;
    order_.push_back({submitter, std::move(job_id), at.secs});
    while (order_.size() > max_) {
        index_.erase({order_.front().submitter, order_.front().job_id});
        order_.pop_front();
    }
    ++generation_;
    return true;
}

bool TakenSubmissions::forget(const mw_core::PeerId& submitter, std::string_view job_id) {
    if (index_.erase({submitter, std::string(job_id)}) == 0) return false;
    std::erase_if(order_, [&](const Entry& e) { return e.submitter == submitter && e.job_id == job_id; });
    ++generation_;
    return true;
}

TakenSubmissions::Snapshot TakenSubmissions::snapshot() const {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& e : order_)
        rows.push_back({{"at", e.at}, {"job_id", e.job_id}, {"submitter", e.submitter.to_string()}});
    nlohmann::json doc;
    doc["submissions"] = std::move(rows);
    return Snapshot{file_, doc.dump() + "\n", generation_, save_order_, written_};
}

std::expected<void, std::string> TakenSubmissions::save(const Snapshot& s) {
    if (s.file.empty() || !s.order) return {};
    std::lock_guard lock(*s.order);
    // Two saves that finish out of order never put an older list over a newer one.
    if (*s.written >= s.generation && s.generation != 0) return {};
    if (auto w = mw_core::fs::write_atomic(s.file, s.bytes, {.mode = 0600, .create_parents = true}); !w)
        return std::unexpected(fmt::format("cannot write {}: {}", s.file.string(), mw_core::fs::describe(w.error())));
    *s.written = s.generation;
    return {};
}

}  // namespace marrowfen::api
