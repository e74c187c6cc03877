/*
 * Checks how a cache folder of mirrors is pruned by age, count and total bytes. A table gives the
 * entries to create, the name to keep and the names that must be left; for each row the test
 * builds a fresh temporary folder, calls prune_browse_cache once and compares the remaining names.
 * Age is carried by the modification time, so the helpers set it by hand instead of waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "routes/network_routes.hpp"

using namespace marrowfen::api;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("mw-netbrowse-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string key(char c) { return std::string(64, c); }

// A mirror folder holding `bytes` bytes, last used `age` before `now`.
void entry(const fs::path& cache, const std::string& name, std::uintmax_t bytes, fs::file_time_type when) {
    fs::create_directories(cache / name / "objects");
    std::ofstream(cache / name / "objects" / "pack") << std::string(bytes, 'x');
    // This has to come last: creating "objects" inside the folder updates the folder's own
    // modification time and would make the entry look fresh.
    fs::last_write_time(cache / name, when);
}

std::set<std::string> names(const fs::path& cache) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(cache)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(NetworkBrowseCache, PrunesByAgeCountAndBytes) {
    const auto now = fs::file_time_type::clock::now();
    BrowseCacheLimits limits;
    limits.max_entries = 3;
    limits.max_bytes = 1000;
    limits.max_age = 24h;
    limits.transient_age = 1h;

    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, std::uintmax_t, std::chrono::hours>> entries;  // name, bytes, age
        std::string keep;
        std::set<std::string> left;
    };
    // With a limit of 3 entries, "e" is the oldest at 9h but is kept and still counts, so "b" (1h)
    // and "c" (2h) fill the other two places. Three entries of 400 bytes make 1200, over 1000;
    // dropping the oldest leaves 800. In the last row "notes" holds 5000 bytes yet costs "a"
    // nothing, so names of that kind are not charged to the byte limit.
    const Case cases[] = {
        {"within bounds nothing goes",
         {{key('a'), 10, 5h}, {key('b'), 10, 1h}, {key('c'), 10, 2h}},
         key('b'),
         {key('a'), key('b'), key('c')}},
        {"too old goes, the kept entry stays whatever its age",
         {{key('a'), 10, 30h}, {key('b'), 10, 40h}, {key('c'), 10, 2h}},
         key('b'),
         {key('b'), key('c')}},
        {"beyond the count the least recently used go",
         {{key('a'), 10, 5h}, {key('b'), 10, 1h}, {key('c'), 10, 2h}, {key('d'), 10, 3h}, {key('e'), 10, 9h}},
         key('e'),
         {key('b'), key('c'), key('e')}},
        {"beyond the bytes the least recently used go",
         {{key('a'), 400, 5h}, {key('b'), 400, 1h}, {key('c'), 400, 2h}},
         key('b'),
         {key('b'), key('c')}},
        {"stale transient files go, fresh ones and other names stay",
         {{".bundle-old", 1, 2h}, {".clone-old", 1, 3h}, {".bundle-new", 1, 0h}, {"notes", 5000, 90h},
          {key('a'), 10, 1h}},
         "",
         {".bundle-new", "notes", key('a')}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& [name, bytes, age] : c.entries) {
            if (name.starts_with(".bundle")) {
                std::ofstream(dir.path / name) << "b";
                fs::last_write_time(dir.path / name, now - age);
            } else {
                entry(dir.path, name, bytes, now - age);
            }
        }
        prune_browse_cache(dir.path, c.keep, limits, now);
        EXPECT_EQ(names(dir.path), c.left) << c.what;
    }
}

TEST(NetworkBrowseCache, MissingFolderIsNoError) {
    TempDir dir;
    prune_browse_cache(dir.path / "absent", "", BrowseCacheLimits{});
    EXPECT_FALSE(fs::exists(dir.path / "absent"));
}
