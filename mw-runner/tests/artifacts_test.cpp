// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_runner/artifacts.hpp"

#include <gtest/gtest.h>

#include "mw_runner/capped_read.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using mw_runner_test::TempDir;
using mw_runner_test::write_file;

// The rule is about the text of the path: a ".." component is refused even where the path would
// stay inside ("a/.."), while "..x" is an ordinary name. Accepted paths come back as written, with
// "./" and "//" kept.
TEST(SanitizeArtifactPath, RelativeWithoutClimbing) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"dist/app.tar.gz", "dist/app.tar.gz"},
        {"./out", "./out"},
        {"a//b", "a//b"},
        {"", ""},
        {"..x/y", "..x/y"},
        {"../x", std::nullopt},
        {"a/../../b", std::nullopt},
        {"a/..", std::nullopt},
        {"/tmp/x", std::nullopt},
        {"//x", std::nullopt},
    };
    for (const auto& [entry, want] : cases) {
        auto got = sanitize_artifact_path(entry);
        EXPECT_EQ(got.has_value(), want.has_value()) << entry;
        if (got && want) {
            EXPECT_EQ(got->string(), *want) << entry;
        }
    }
}

// The entries that must fail sit among good ones, so the test also shows that a bad entry does not
// stop those after it.
TEST(CollectArtifacts, FirstSixteenEntriesSafeAndPresent) {
    TempDir dir;
    const auto ws = dir.path() / "workspace";
    write_file(dir.path() / "secret.txt", "outside");
    std::vector<std::string> entries;
    // Each file's content carries its number, so bytes stored under the wrong name would show.
    for (int i = 0; i < 20; ++i) {
        write_file(ws / ("f" + std::to_string(i)), "content " + std::to_string(i));
        entries.push_back("f" + std::to_string(i));
    }
    std::filesystem::create_symlink(dir.path() / "secret.txt", ws / "leak");
    entries[1] = "../secret.txt";  // unsafe
    entries[2] = "missing.bin";    // missing
    entries[3] = "leak";           // a link out of the workspace
    entries[4] = "/etc/hostname";  // absolute
    write_file(ws / "big", std::string(kArtifactCap + 1, 'b'));
    entries[5] = "big";  // oversized
    // A good file under a good name, so only the limit on the count can keep it out.
    entries[19] = "f0";  // beyond the 16th: never looked at

    const auto got = collect_artifacts(ws, entries, "test");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : got) names.push_back(name);
    // Of the indexes 0 to 15, 1 to 5 fall out and 11 stay. A skipped entry uses up its place: f16
    // does not move up to fill it.
    const std::vector<std::string> want = {"f0", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13", "f14", "f15"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(got[1].second, "content 6");
}

// The other side of the oversized file above: the cap itself is still allowed, one byte more is
// not.
TEST(CollectArtifacts, ExactlyAtTheCapIsKept) {
    TempDir dir;
    write_file(dir.path() / "max", std::string(kArtifactCap, 'm'));
    const auto got = collect_artifacts(dir.path(), {"max"}, "test");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.size(), kArtifactCap);
}

// Stands in for the artifact store. It notes a name before deciding on it, so calls also holds
// refused ones, and it refuses exactly the name "refused".
class RecordingSink : public ArtifactSink {
public:
    std::expected<mw_core::types::ArtifactBlob, std::string> store_artifact(std::string_view name,
                                                                           std::string_view bytes) override {
        calls.emplace_back(name);
        if (name == "refused") return std::unexpected(std::string("disk full"));
        mw_core::types::ArtifactBlob b;
        b.name = std::string(name);
        b.size = bytes.size();
        return b;
    }
    std::vector<std::string> calls;
};

TEST(PersistArtifacts, InOrderAndRefusalsLeftOut) {
    std::vector<CollectedArtifact> arts = {{"a", "1"}, {"refused", "22"}, {"c", "333"}};
    auto sink = std::make_shared<RecordingSink>();
    const auto stored = persist_artifacts(sink, arts);
    // Stops the test on a wrong count, since the lines below index into the result.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, "a");
    EXPECT_EQ(stored[1].name, "c");
    EXPECT_EQ(stored[1].size, 3u);
    // "c" was still offered after the refusal, so one failed store does not end the run.
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"a", "refused", "c"}));

    // Without a sink nothing is stored, and the call returns an empty list instead of using the
    // null pointer.
    std::vector<CollectedArtifact> many(16, {"x", "y"});
    EXPECT_TRUE(persist_artifacts(nullptr, many).empty());
}

}  // namespace
}  // namespace mw_compute::runner
#pragma GCC diagnostic pop
