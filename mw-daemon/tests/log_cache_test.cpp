#include "services/log_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../../mw-transport/tests/transport_git_fixture.hpp"

using namespace marrowfen::api;
using mw_test::quote;
using mw_test::sh;

namespace {

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// git's own words for commits of these ages, against ours at a time git may have read its clock.
TEST(RelativeDate, SpeaksAsGitDoes) {
    constexpr int64_t kMin = 60, kHour = 3600, kDay = 86400;
    const std::vector<int64_t> ages = {
        -100,  // in the future
        1, 45, 200, 61 * kMin, 89 * kMin, 2 * kHour, 30 * kHour, 40 * kHour, 3 * kDay, 13 * kDay,
        20 * kDay, 69 * kDay, 100 * kDay, 300 * kDay, 364 * kDay, 400 * kDay, 548 * kDay, 730 * kDay,
        1000 * kDay, 1824 * kDay, 1900 * kDay, 3000 * kDay, 7000 * kDay};
    mw_test::TempDir tmp;
    const std::string d = quote((tmp.path() / "r").string());
    sh("git init -q -b main " + d);
    const int64_t base = unix_now();
    for (int64_t age : ages)
        sh("GIT_AUTHOR_DATE='" + std::to_string(base - age) + " +0000' git -C " + d +
           " commit -q --allow-empty -m x");
    const int64_t before = unix_now();
    std::string out = sh("LC_ALL=C LANG=C LANGUAGE= git -C " + d + " log --reverse --format='%at|%ar'");
    const int64_t after = unix_now();

    size_t rows = 0;
    for (size_t start = 0; start < out.size(); ++rows) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end + 1;
        size_t bar = line.find('|');
        ASSERT_NE(bar, std::string::npos) << line;
        const int64_t at = std::stoll(line.substr(0, bar));
        const std::string words = line.substr(bar + 1);
        std::vector<std::string> ours;
        for (int64_t t = before; t <= after; ++t) ours.push_back(relative_date(at, t));
        EXPECT_NE(std::find(ours.begin(), ours.end(), words), ours.end()) << "git: " << words << ", ours: " << ours.front();
    }
    EXPECT_EQ(rows, ages.size());
}

TEST(LogCache, RefreshIsToldToOneCallerAndEntriesAreBounded) {
    LogCache cache;
    auto t0 = std::chrono::steady_clock::now();
    auto s = std::make_shared<LogSnapshot>();
    s->made = t0;
    cache.put("k", s);
    bool refresh = true;
    EXPECT_EQ(cache.get("k", t0, refresh), s);
    EXPECT_FALSE(refresh);
    EXPECT_EQ(cache.get("nope", t0, refresh), nullptr);
    auto later = t0 + LogCache::kRefreshAfter;
    EXPECT_EQ(cache.get("k", later, refresh), s);
    EXPECT_TRUE(refresh);
    EXPECT_EQ(cache.get("k", later, refresh), s);
    EXPECT_FALSE(refresh);  // another caller is refreshing it

    for (size_t i = 0; i < LogCache::kMaxEntries + 10; ++i) {
        auto e = std::make_shared<LogSnapshot>();
        e->made = t0 + std::chrono::seconds(i + 1);
        cache.put("e" + std::to_string(i), e);
    }
    EXPECT_EQ(cache.entries(), LogCache::kMaxEntries);
    EXPECT_EQ(cache.get("k", t0, refresh), nullptr);  // the oldest went first
    EXPECT_NE(cache.get("e" + std::to_string(LogCache::kMaxEntries + 9), t0, refresh), nullptr);
}

}  // namespace
