#include "services/workflow_run_service.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::api {

namespace {
constexpr std::string_view kWorkflowRunsTarget = "marrowfen::api";
}  // namespace

std::filesystem::path schedule_memory_path(const std::filesystem::path& data_dir) {
    return data_dir / "schedule_last_fired.json";
}

ScheduleMemory ScheduleMemory::load(std::filesystem::path file) {
    ScheduleMemory m(file);
    auto bytes = mw_core::fs::read_file(file);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory)
            mw_core::log::warn(kWorkflowRunsTarget, "schedule memory {} not read: {}", file.string(),
                               mw_core::fs::describe(bytes.error()));
        return m;
    }
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) {
        mw_core::log::warn(kWorkflowRunsTarget, "schedule memory {} is damaged; starting empty", file.string());
        return m;
    }
    for (const auto& [k, v] : doc.items())
        if (v.is_string()) m.entries_.insert_or_assign(k, v.get<std::string>());
    return m;
}

std::string ScheduleMemory::key(std::string_view repo, std::string_view file, std::string_view cron) {
    std::string k;
    k.reserve(repo.size() + file.size() + cron.size() + 2);
    k.append(repo).push_back('\0');
    k.append(file).push_back('\0');
    k.append(cron);
    return k;
}

std::string ScheduleMemory::minute_text(const mw_core::time::UtcTime& t) {
    const int64_t minutes = (t.secs >= 0 ? t.secs : t.secs - 59) / 60;
    const auto tp = std::chrono::sys_seconds(std::chrono::minutes(minutes));
    return fmt::format("{:%Y-%m-%dT%H:%M}", tp);
}

bool ScheduleMemory::fired_in(std::string_view key, std::string_view minute) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second == minute;
}

void ScheduleMemory::mark(std::string key, std::string minute) { entries_.insert_or_assign(std::move(key), std::move(minute)); }

bool ScheduleMemory::retain_repos(const std::vector<std::string>& repos) {
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const std::string_view k = it->first;
        const std::string_view repo = k.substr(0, k.find('\0'));
        const bool keep = k.find('\0') != k.npos && std::find(repos.begin(), repos.end(), repo) != repos.end();
        if (keep) {
            ++it;
        } else {
            it = entries_.erase(it);
            changed = true;
        }
    }
    return changed;
}

std::string ScheduleMemory::serialize() const {
    nlohmann::json doc = nlohmann::json::object();
    // Keys come from file names and cron texts; bytes that are not UTF-8 would make the file
    // unwritable, so such keys stay in memory only.
    for (const auto& [k, v] : entries_)
        if (mw_core::utf8::is_valid(k) && mw_core::utf8::is_valid(v)) doc[k] = v;
    return doc.dump(2) + "\n";
}

std::expected<void, mw_core::ContextError> ScheduleMemory::save_bytes(const std::filesystem::path& file, std::string_view bytes) {
    if (file.empty()) return {};
    if (auto w = mw_core::fs::write_atomic(file, bytes, {.mode = 0600, .create_parents = true}); !w)
        return std::unexpected(mw_core::ContextError(fmt::format("cannot write {}: {}", file.string(), mw_core::fs::describe(w.error()))));
    return {};
}

}  // namespace marrowfen::api
