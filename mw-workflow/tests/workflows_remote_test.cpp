// Workflow files of other hosted repositories, copied out of real git histories into an overlay.
#include "mw_workflow/workflows_remote.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "workflow_git_fixture.hpp"
#include "mw_workflow/workflow_calls.hpp"
#include "yaml_writer.hpp"

namespace {

using namespace marrowfen::workflows;
using mw_compute::workflow::parse_yaml;
using mw_test::GitRepo;
using mw_test::ScratchDir;
namespace fs = std::filesystem;

// Ends right after the jobs key, so a test appends its own job lines, indented by two spaces, to
// get a complete callable workflow.
constexpr const char* kCallable = "on: {workflow_call: {}}\njobs:\n";

// Puts the outermost message first and then the causes in stored order, so a failure reads as
// "read ... <- resolve ref ... <- ...". MaterializeRefusals matches on this exact layout.
std::string remote_error_chain(const ContextError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += " <- " + c;
    return out;
}

TEST(WorkflowsRemote, PathHelpers) {
    struct Join {
        const char* dir;
        const char* rel;
        std::optional<const char*> want;
    } joins[] = {
        {"ci", "./b.yml", "ci/b.yml"},    {"ci/x", "../b.yml", "ci/b.yml"}, {"", "b.yml", "b.yml"},
        {"ci", "../b.yml", "b.yml"},      {"ci", "../../b.yml", std::nullopt}, {"", "../b.yml", std::nullopt},
        {"ci", "/etc/b.yml", std::nullopt}, {"a/b", "./../c/./d.yml", "a/c/d.yml"},
    };
    for (const auto& j : joins) {
        // The join works on path segments: from a/b, "./../c/./d.yml" drops the dots, pops b and
        // ends as a/c/d.yml. From ci, "../../b.yml" pops ci and then has nothing left to pop,
        // which gives no result rather than a path above the repository.
        auto got = join_within_repo(j.dir, j.rel);
        if (j.want) {
            ASSERT_TRUE(got) << j.dir << " + " << j.rel;
            EXPECT_EQ(got->generic_string(), *j.want);
        } else {
            EXPECT_FALSE(got) << j.dir << " + " << j.rel;
        }
    }
    EXPECT_EQ(sanitize_overlay_component("release/1"), "release_1");
    EXPECT_EQ(sanitize_overlay_component("v1.2-rc_3"), "v1.2-rc_3");
    // One underscore stands for a whole character, not a byte: Ü, ï, the space and ∑ become four
    // underscores around the kept n, although they take eight bytes in UTF-8.
    EXPECT_EQ(sanitize_overlay_component("Ünï ∑"), "_n___");
    EXPECT_EQ(sanitize_overlay_component(std::string(70, 'a')), std::string(64, 'a'));

    std::vector<mw_core::config::RepoConfig> repos(3);
    repos[0].name = "a", repos[0].path = "/r/a";
    repos[1].name = "b", repos[1].path = "/r/b";
    repos[2].name = "a", repos[2].path = "/r/a2";
    // When two repositories share a name, the later entry wins: a maps to /r/a2, not /r/a.
    EXPECT_EQ(collect_repo_dirs(repos), (RepoDirs{{"a", "/r/a2"}, {"b", "/r/b"}}));
}

TEST(WorkflowsRemote, UsesEntriesLookThroughTags) {
    auto doc = parse_yaml(
        "jobs:\n"
        "  a: {uses: lib/x.yml@main}\n"
        "  b: !job {steps: [{uses: ./s.yml}, {run: x}, !s {uses: 5}, 7, {uses: !t ./t.yml}]}\n"
        "  c: [not, a, mapping]\n");
    ASSERT_TRUE(doc);
    // The tags on job b, on its last step and on the ./t.yml string are looked through. The number
    // 5, the bare step 7 and job c, which is a sequence, contribute nothing and cause no error.
    EXPECT_EQ(uses_entries(*doc), (std::vector<std::string>{"lib/x.yml@main", "./s.yml", "./t.yml"}));
    replace_uses_target(*doc, "./t.yml", "/abs/t.yml");
    // A target must match in full. This one is a prefix of lib/x.yml@main, so the document stays
    // as it was.
    replace_uses_target(*doc, "lib/x.yml@mai", "never");
    EXPECT_EQ(uses_entries(*doc), (std::vector<std::string>{"lib/x.yml@main", "./s.yml", "/abs/t.yml"}));
    EXPECT_TRUE(uses_entries(*parse_yaml("name: x\n")).empty());
}

TEST(WorkflowsRemote, YamlWriterRoundTrips) {
    const char* docs[] = {
        "on: {push: {branches: [main]}}\njobs: {a: {steps: [{run: \"echo 'x'\\n\"}]}}\n",
        "? [complex, key]\n: v\ntrue: yes\n3: -4\n1.5: .inf\nn: ~\ns: 'true'\nt: '12'\nu: \"\\u00e9\\t\"\n",
        "a: !tag {b: !other [1, x]}\nc: !!int text\nd: !x 5\ne: !y\nf: 1e300\ng: -0.0\nh: []\ni: {}\n",
        "list:\n- - nested\n  - ''\n- {k: \"line1\\nline2\"}\n",
    };
    for (const char* text : docs) {
        auto tree = parse_yaml(text);
        ASSERT_TRUE(tree) << text;
        // Strings that look like other types are the hard part here: 'true' and '12' have to come
        // back as strings, so the writer must keep them distinct from a boolean and a number.
        auto written = mw_compute::workflow::write_yaml(*tree);
        ASSERT_TRUE(written) << text;
        auto back = parse_yaml(*written);
        ASSERT_TRUE(back) << *written;
        // Compares parsed trees, not text, so the writer is free to choose other quoting or layout
        // as long as the values and tags survive.
        EXPECT_EQ(*back, *tree) << text << "\n---\n" << *written;
    }
}

// Member order matters: overlay, app and lib are built from scratch's path, and repos reads the
// directories of app and lib, so scratch must stay first and repos last.
struct Node {
    ScratchDir scratch;
    fs::path overlay = scratch.path() / "overlay";
    GitRepo app{scratch.path() / "app"};
    GitRepo lib{scratch.path() / "lib"};
    RepoDirs repos{{"app", app.dir()}, {"lib", lib.dir()}};
    Node() { fs::create_directories(overlay); }
};

TEST(WorkflowsRemote, CallerRewriteAndFullResolution) {
    Node node;
    node.lib.write("ci/deploy.yml", std::string(kCallable) + "  ship: {needs: check, steps: [{run: 'ship v1'}]}\n"
                                                             "  check: {uses: ./check.yml}\n");
    node.lib.write("ci/check.yml", std::string(kCallable) + "  c: {steps: [{uses: ../actions/lint.yml}]}\n");
    node.lib.write("actions/lint.yml", "runs: {using: composite, steps: [{run: lint-v1}]}\n");
    node.lib.commit();
    node.lib.git("tag v1");
    // Later history must not leak into a call pinned at v1.
    node.lib.write("ci/deploy.yml", std::string(kCallable) + "  ship: {steps: [{run: 'ship v2'}]}\n");
    node.lib.commit();

    const std::string caller = "on: push\njobs:\n"
                               "  remote: {uses: lib/ci/deploy.yml@v1}\n"
                               "  again: {uses: lib/ci/deploy.yml@v1}\n"
                               "  local: {uses: ./local.yml}\n"
                               "  plain: {steps: [{run: hi}]}\n";
    node.app.write("marrowfen/workflows/ci.yml", caller);
    node.app.write("marrowfen/workflows/local.yml", std::string(kCallable) + "  l: {steps: [{run: local}]}\n");
    node.app.commit();
    const fs::path file = node.app.dir() / "marrowfen/workflows/ci.yml";

    // The result has three layers: an error, success with an empty optional when nothing had to be
    // rewritten, and a rewritten caller whose workflow can itself hold a parse error. They are
    // checked in that order before anything is dereferenced.
    auto rewritten = rewrite_caller(file, node.repos, node.overlay);
    ASSERT_TRUE(rewritten) << remote_error_chain(rewritten.error());
    ASSERT_TRUE(*rewritten);
    EXPECT_EQ((*rewritten)->path, node.overlay / "__caller__" / "ci.yml");
    ASSERT_TRUE((*rewritten)->workflow) << remote_error_chain((*rewritten)->workflow.error());
    const auto& wf = *(*rewritten)->workflow;
    const fs::path copy = node.overlay / "lib__v1" / "ci/deploy.yml";
    EXPECT_EQ(wf.jobs.at("remote").uses, copy.string());
    EXPECT_EQ(wf.jobs.at("again").uses, copy.string());
    // The caller's copy lives in the overlay, where ./local.yml would point at nothing, so local
    // uses become absolute paths into the original folder. The "./" stays in the string because
    // the path is joined without normalising.
    EXPECT_EQ(wf.jobs.at("local").uses, (file.parent_path() / "./local.yml").string());
    EXPECT_EQ(wf.source_dir, node.overlay / "__caller__");
    // The copies point at each other on disk, and one file used twice is copied once.
    auto deploy = mw_compute::workflow::parse_workflow_file(copy);
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->jobs.at("check").uses, (node.overlay / "lib__v1" / "ci/check.yml").string());
    size_t files = 0;
    // Adds 1 for a regular file and 0 for a directory.
    for (const auto& e : fs::recursive_directory_iterator(node.overlay)) files += e.is_regular_file();
    EXPECT_EQ(files, 4u);  // caller, deploy, check, lint

    // Both roots are needed: local.yml is read from the app repository and the remote copies from
    // the overlay.
    mw_compute::workflow::CallScope scope{.roots = {node.app.dir(), node.overlay}};
    auto resolved = mw_compute::workflow::prepare_workflow(wf, {}, std::nullopt, scope);
    ASSERT_TRUE(resolved) << remote_error_chain(resolved.error());
    std::vector<std::string> ids;
    for (const auto& [id, job] : resolved->jobs) ids.push_back(id);
    // A calling job is replaced by the jobs of the file it calls, with its name as prefix, at
    // every depth: remote calls deploy.yml, whose check calls check.yml, giving remote/check/c.
    // The calling jobs themselves are gone, and the ids come out sorted rather than in written
    // order.
    EXPECT_EQ(ids, (std::vector<std::string>{"again/check/c", "again/ship", "local/l", "plain", "remote/check/c",
                                             "remote/ship"}));
    EXPECT_EQ(*resolved->jobs.at("remote/ship").steps.at(0).run, "ship v1");
    // The lint.yml step has been replaced by the composite's own run step.
    EXPECT_EQ(*resolved->jobs.at("remote/check/c").steps.at(0).run, "lint-v1");
    // ship needed check, which no longer exists after expansion, so the need now names the job
    // that check expanded to.
    EXPECT_EQ(resolved->jobs.at("remote/ship").needs.list(), (std::vector<std::string>{"remote/check/c"}));

    // Without the overlay among the roots the copies count as outside the repository.
    mw_compute::workflow::CallScope narrow{.roots = {node.app.dir()}};
    auto refused = mw_compute::workflow::prepare_workflow(wf, {}, std::nullopt, narrow);
    ASSERT_FALSE(refused);
    // The error names again, although remote calls the same copy and is written first in the
    // caller.
    EXPECT_EQ(refused.error().message, fmt::format("job again calls {} outside its repository", copy.string()));
}

TEST(WorkflowsRemote, LocalOnlyCallersStayAsLoaded) {
    Node node;
    node.app.write("marrowfen/workflows/ci.yml", "on: push\njobs:\n  l: {uses: ./x.yml}\n");
    node.app.commit();
    // x.yml was not created, yet this succeeds: a caller with no remote uses yields an empty
    // optional, and its local targets are not opened here.
    auto r = rewrite_caller(node.app.dir() / "marrowfen/workflows/ci.yml", node.repos, node.overlay);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::is_empty(node.overlay));
}

TEST(WorkflowsRemote, MaterializeRefusals) {
    Node node;
    node.lib.write("self.yml", std::string(kCallable) + "  s: {uses: ./self.yml}\n");
    node.lib.write("a.yml", std::string(kCallable) + "  s: {uses: lib/b.yml@main}\n");
    // Closes a loop through two spellings: a.yml names b.yml by repository and ref, b.yml names
    // a.yml relatively. The cycle is found only if both forms lead to the same lib@main:a.yml key.
    node.lib.write("b.yml", std::string(kCallable) + "  s: {uses: ./a.yml}\n");
    node.lib.write("dir/x.yml", std::string(kCallable) + "  s: {steps: [{run: x}]}\n");
    // \xe9 is é in Latin-1, but in UTF-8 it starts a longer sequence, and the newline after it
    // cannot continue one.
    node.lib.write("latin1.yml", "name: caf\xe9\n");
    node.lib.write("broken.yml", "jobs: [unclosed\n");
    node.lib.write("up.yml", std::string(kCallable) + "  s: {uses: ../../outside.yml}\n");
    std::string sha = node.lib.commit();
    // The id of a file object: git can resolve it, but it is not a commit, which separates this
    // case from an unknown ref.
    std::string blob = node.lib.git("rev-parse HEAD:dir/x.yml");
    // error is the expected start of the joined chain; an empty string marks the case that must
    // succeed.
    struct Case {
        const char* repo;
        std::string path;
        std::string ref;
        std::string error;
    } cases[] = {
        {"lib", "self.yml", "main", "reusable workflow cycle via lib@main:self.yml"},
        {"lib", "a.yml", "main", "reusable workflow cycle via lib@main:a.yml"},
        {"nope", "x.yml", "main", "unknown repo \"nope\" in uses"},
        {"lib", "x.yml", "nobranch", "read lib/\"x.yml\"@nobranch <- resolve ref nobranch <- "},
        {"lib", "x.yml", blob, fmt::format("read lib/\"x.yml\"@{} <- ref does not point at a commit", blob)},
        {"lib", "dir", "main", "read lib/\"dir\"@main <- not a file"},
        {"lib", "gone.yml", sha, fmt::format("read lib/\"gone.yml\"@{} <- gone.yml missing at {}", sha, sha)},
        {"lib", "latin1.yml", "main", "remote workflow file is not UTF-8 <- invalid utf-8 sequence"},
        {"lib", "broken.yml", "main", "parse remote workflow <- "},
        // A relative use that climbs above the repository stays as written in the copy.
        {"lib", "up.yml", "main", ""},
    };
    for (const auto& c : cases) {
        // A new materializer for each case keeps cached files from an earlier case out of the
        // result, though the overlay folder is shared.
        RemoteMaterializer m(node.repos, node.overlay);
        auto got = m.materialize(c.repo, c.path, c.ref);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.path << ": " << remote_error_chain(got.error());
            auto copy = mw_compute::workflow::parse_workflow_file(*got);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->jobs.at("s").uses, "../../outside.yml");
        } else {
            ASSERT_FALSE(got) << c.path;
            // Only the start is compared. An expectation ending in " <- " therefore demands that a
            // cause follows without fixing its wording, which comes from git or the YAML parser.
            EXPECT_EQ(remote_error_chain(got.error()).substr(0, c.error.size()), c.error) << c.path;
        }
    }
    // An overlay that cannot be written fails the copy.
    mw_test::write_text(node.scratch.path() / "file", "x");
    // The overlay's parent is a regular file, so no directory can be made under it.
    RemoteMaterializer m(node.repos, node.scratch.path() / "file" / "overlay");
    EXPECT_FALSE(m.materialize("lib", "dir/x.yml", "main"));
}

TEST(WorkflowsRemote, AtMostSixtyFourFilesPerCaller) {
    Node node;
    // Creates w0 to w64, so the 65th target really exists and the second round fails on the limit,
    // not on a missing file.
    for (int i = 0; i < 65; ++i) node.lib.write(fmt::format("w{}.yml", i), std::string(kCallable) + "  s: {steps: [{run: x}]}\n");
    node.lib.commit();
    for (int count : {64, 65}) {
        std::string caller = "on: push\njobs:\n";
        // Doubled braces are fmt's escape for literal ones: for i = 3 this adds "  j3: {uses:
        // lib/w3.yml@main}".
        for (int i = 0; i < count; ++i) caller += fmt::format("  j{}: {{uses: lib/w{}.yml@main}}\n", i, i);
        caller += "  dup: {uses: lib/w0.yml@main}\n";  // cached: costs nothing
        // The caller is not committed, as rewrite_caller reads it from the working tree; the lib
        // files are read from git history.
        node.app.write("marrowfen/workflows/ci.yml", caller);
        fs::remove_all(node.overlay);
        fs::create_directories(node.overlay);
        auto r = rewrite_caller(node.app.dir() / "marrowfen/workflows/ci.yml", node.repos, node.overlay);
        if (count == 64) {
            EXPECT_TRUE(r) << remote_error_chain(r.error());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "too many remote workflow files");
        }
    }
}

// Both branch names sanitize to release_1, so a folder named from repository and sanitized ref
// alone would be shared, and the second copy could replace the first.
TEST(WorkflowsRemote, ReferencesThatSanitizeAlikeKeepTheirOwnCopies) {
    Node node;
    node.lib.write("w.yml", std::string(kCallable) + "  s: {steps: [{run: one}]}\n");
    node.lib.commit();
    node.lib.git("branch release/1");
    node.lib.write("w.yml", std::string(kCallable) + "  s: {steps: [{run: two}]}\n");
    node.lib.commit();
    node.lib.git("branch release_1");
    RemoteMaterializer m(node.repos, node.overlay);
    auto first = m.materialize("lib", "w.yml", "release/1");
    auto second = m.materialize("lib", "w.yml", "release_1");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Both files are read after both calls, so an overwritten first copy would show up here as
    // "two".
    EXPECT_EQ(*mw_compute::workflow::parse_workflow_file(*first)->jobs.at("s").steps.at(0).run, "one");
    EXPECT_EQ(*mw_compute::workflow::parse_workflow_file(*second)->jobs.at("s").steps.at(0).run, "two");
}

}  // namespace
