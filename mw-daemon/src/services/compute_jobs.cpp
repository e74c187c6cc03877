#include "mw_daemon/services/compute_jobs.hpp"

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
