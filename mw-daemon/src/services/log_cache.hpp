#pragma once
// The log view's git output at a commit, kept with each line's author time, so that a repeated
// read renders git's relative dates ("3 hours ago") itself instead of running git again.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace marrowfen::api {

// git's relative date ("%ar") of the time `at` seen at `now` (both Unix seconds), in git's
// untranslated words.
std::string relative_date(int64_t at, int64_t now);

struct LogLine {
    std::string head;  // the line up to its relative date
    int64_t at = 0;    // the author time the date is rendered from
};

struct LogSnapshot {
    std::vector<LogLine> lines;
    std::chrono::steady_clock::time_point made;
    bool plain = false;  // git's own output is served: the lines could not be rendered here
    // The last answer made from the lines, and the dates it was made with.
    mutable std::mutex m;
    mutable std::vector<std::string> ages;
    mutable std::shared_ptr<const std::string> answer;
    mutable std::atomic<bool> refreshing{false};
};

// Snapshots by key (repository folder and commit), the newest kMaxEntries. Thread-safe.
class LogCache {
public:
    static constexpr size_t kMaxEntries = 256;
    // Past this age a snapshot is read from git again (by one caller; the others keep using it):
    // what the key does not fix (the length of short ids, replaced objects) catches up.
    static constexpr std::chrono::seconds kRefreshAfter{5};

    // The snapshot of `key`, if any; `refresh` turns true for the one caller that is to refresh it.
    std::shared_ptr<const LogSnapshot> get(const std::string& key, std::chrono::steady_clock::time_point now,
                                           bool& refresh);
    void put(const std::string& key, std::shared_ptr<const LogSnapshot> snapshot);
    size_t entries() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<const LogSnapshot>> entries_;
};

}  // namespace marrowfen::api
