#pragma once
// Workflow runs this node recorded, and the minute in which each schedule last fired.
//
// Runs live in memory only, like the jobs they hold. The schedule memory is kept in a small file
// of the data folder as well: a daemon restarted within a minute in which a schedule was due
// would otherwise fire it a second time.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mw_jobs/workflow_runs.hpp"
#include "mw_core/error.hpp"

namespace marrowfen::api {

class ScheduleMemory {
public:
    ScheduleMemory() = default;
    explicit ScheduleMemory(std::filesystem::path file) : file_(std::move(file)) {}
    // An unreadable or damaged file gives an empty memory (logged): a schedule then fires at most
    // once more in its current minute.
    static ScheduleMemory load(std::filesystem::path file);

    // Repository, workflow file name and cron text, joined by NUL characters.
    static std::string key(std::string_view repo, std::string_view file, std::string_view cron);
    // "%Y-%m-%dT%H:%M" of a UTC time.
    static std::string minute_text(const mw_core::time::UtcTime& t);

    bool fired_in(std::string_view key, std::string_view minute) const;
    void mark(std::string key, std::string minute);
    // Keeps only the keys of the named repositories; true when any went.
    bool retain_repos(const std::vector<std::string>& repos);

    const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }
    const std::filesystem::path& file() const { return file_; }

    // The whole map as the file's bytes; `save_bytes` writes them atomically.
    std::string serialize() const;
    static std::expected<void, mw_core::ContextError> save_bytes(const std::filesystem::path& file, std::string_view bytes);

private:
    std::filesystem::path file_;
    std::map<std::string, std::string, std::less<>> entries_;
};

struct WorkflowRuns {
    workflows::WorkflowRunStore runs;
    ScheduleMemory schedule_last_fired;
};

// The schedule memory's file in the data folder.
std::filesystem::path schedule_memory_path(const std::filesystem::path& data_dir);

}  // namespace marrowfen::api
