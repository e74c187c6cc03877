#include "mw_workflow/workflow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace mw_compute::workflow;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "mw-workflow-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const fs::path& rel, std::string_view text) const {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << text;
    }
};

std::string error_text(const ContextError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += " <- " + c;
    return out;
}

Workflow parsed(std::string_view text) {
    auto wf = parse_workflow(text);
    EXPECT_TRUE(wf.has_value()) << text << "\n" << (wf ? "" : error_text(wf.error()));
    return wf ? *wf : Workflow{};
}

constexpr std::string_view kJobs = "jobs:\n  build:\n    steps:\n      - run: make\n";

}  // namespace

TEST(Workflow, WholeDocument) {
    Workflow wf = parsed(R"(
name: CI
on:
  push:
    branches: [main, 'release/*']
    tags: v*
  pull_request:
  workflow_dispatch:
    inputs:
      level: {required: true, default: 3, type: number}
      note:
  schedule:
    - cron: ' 0 3 * * * '
    - nope
    - cron: [x]
  workflow_call:
    inputs: {x: {required: yes}}
    secrets: {token: {required: true}, other: ~}
    outputs: {digest: '${{ jobs.build.outputs.digest }}', complex: {value: x}}
  workflow_run: {workflows: Build, types: [completed], branches-ignore: [wip]}
  release:
concurrency: {group: ci, cancel-in-progress: true}
defaults: {run: {shell: bash, working-directory: src}}
env: {A: 1, B: null}
permissions: {contents: read, Models: WRITE}
jobs:
  build:
    runs-on: [linux, gpu]
    steps:
      - id: compile
        run: make
  7:
    uses: ./ci/reusable.yml
)");
    EXPECT_EQ(wf.name, "CI");
    ASSERT_TRUE(wf.triggers.push);
    EXPECT_EQ(*wf.triggers.push, (BranchFilter{{"main", "release/*"}, {}, {"v*"}, {}}));
    EXPECT_EQ(wf.triggers.pull_request, BranchFilter{});
    ASSERT_TRUE(wf.triggers.workflow_dispatch);
    EXPECT_EQ(*wf.triggers.workflow_dispatch,
              (std::map<std::string, WorkflowCallInput>{{"level", {true, "3"}}, {"note", {false, std::nullopt}}}));
    EXPECT_EQ(wf.triggers.schedule, (std::vector<ScheduleDef>{{"0 3 * * *"}}));
    ASSERT_TRUE(wf.triggers.workflow_call);
    EXPECT_EQ(wf.triggers.workflow_call->inputs, (std::map<std::string, WorkflowCallInput>{{"x", {false, {}}}}));
    EXPECT_EQ(wf.triggers.workflow_call->secrets, (std::map<std::string, bool>{{"token", true}, {"other", false}}));
    EXPECT_EQ(wf.triggers.workflow_call->outputs,
              (std::map<std::string, std::string>{{"digest", "${{ jobs.build.outputs.digest }}"}}));
    EXPECT_EQ(wf.triggers.workflow_run, (WorkflowRunDef{{"Build"}, {"completed"}, {{}, {"wip"}, {}, {}}}));
    EXPECT_EQ(wf.concurrency, Concurrency(ConcurrencyFull{"ci", true}));
    EXPECT_EQ(wf.defaults, (WorkflowDefaults{"src", "bash"}));
    EXPECT_EQ(wf.env, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_EQ(wf.permissions, (PermissionsDecl{PermissionsMapping{{{"contents", "read"}, {"Models", "WRITE"}}}}));
    EXPECT_EQ(wf.permissions.resolve().value(),
              (Permissions{{PermissionScope::Contents, PermissionLevel::Read},
                           {PermissionScope::Models, PermissionLevel::Write}}));
    ASSERT_EQ(wf.jobs.size(), 2u);
    EXPECT_EQ(wf.jobs.at("build").runs_on, RunsOn::list({"linux", "gpu"}));
    EXPECT_EQ(wf.jobs.at("7").uses, "./ci/reusable.yml");
    EXPECT_FALSE(wf.source_dir);
}

TEST(Workflow, TriggerForms) {
    struct Case {
        std::string on;
        bool push;
        bool pull_request;
    };
    const Case cases[] = {
        {"on: push\n", true, false},
        {"on: [push, pull_request, 5]\n", true, true},
        {"on: {push: {branches: [main]}}\n", true, false},
        {"true: [pull_request]\n", false, true},  // how a YAML 1.1 writer stores `on`
        {"on: 5\n", false, false},
        {"on: null\n", false, false},
        {"on: Push\n", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        Workflow wf = parsed(c.on + std::string(kJobs));
        EXPECT_EQ(wf.triggers.push.has_value(), c.push) << c.on;
        EXPECT_EQ(wf.triggers.pull_request.has_value(), c.pull_request) << c.on;
        if (c.push && c.on.find("branches") == std::string::npos) { EXPECT_EQ(*wf.triggers.push, BranchFilter{}); }
    }
}

TEST(Workflow, DocumentRefusals) {
    const std::string jobs(kJobs);
    struct Case {
        std::string yaml;
        std::string error;
    };
    const Case cases[] = {
        {"", "workflow must be a mapping"},
        {"- a\n", "workflow must be a mapping"},
        {"on: push\n", "workflow needs a jobs mapping"},
        {"jobs: [a]\n", "workflow needs a jobs mapping"},
        {"jobs: {}\n", "workflow needs at least one job"},
        {"jobs:\n  [a]: {steps: [{run: x}]}\n", "job ids must be strings"},
        {"jobs:\n  b: {steps: [{id: s, run: x}, {id: t, run: y}, {id: s, run: z}]}\n",
         "job b has duplicate step id \"s\""},
        {"jobs:\n  b: {steps: [{id: build, run: x}, {run: y, if: \"steps.test.outcome == 'success'\"}]}\n",
         "job b references unknown step \"test\""},
        {"jobs:\n  b: {steps: [{run: x}], outputs: {o: '${{ steps.test.outputs.v }}'}}\n",
         "job b references unknown step \"test\""},
        {"jobs:\n  b: {steps: [{id: a, run: x}], if: steps.z.outcome || steps.a.outcome}\n",
         "job b references unknown step \"z\""},
        {"jobs:\n  b: {steps: [{run: x, if: cancelled()}]}\n",
         "job b has a bad step <- step has job-level if condition \"cancelled()\"; cancelled() is only valid on jobs"},
        {"jobs:\n  b: {steps: [{run: x, if: 'a =='}]}\n", "job b has a bad step <- step has unparsable if condition \"a ==\""},
        {"jobs:\n  b: {steps: [{run: x}], if: '(('}\n", "job b has unparsable if condition \"((\""},
        {jobs + "permissions: inherit\n", "workflow top-level permissions cannot use inherit"},
        {jobs + "permissions: ' INHERIT '\n", "workflow top-level permissions cannot use inherit"},
        {jobs + "permissions: readall\n",
         "workflow has bad permissions: readall <- unknown permissions shorthand 'readall': expected read-all or write-all"},
        {jobs + "permissions: {contents: true}\n",
         "workflow has bad permissions: contents: true <- unknown permission level 'true': expected none, read, or write"},
        {jobs + "permissions: {contents: [read]}\n", "workflow permission 'contents' must be none, read, or write"},
        {jobs + "permissions: {[a]: read}\n", "workflow has a non-string permission scope"},
        {jobs + "permissions: {issues: read}\n",
         "workflow has bad permissions: issues: read <- unknown permission scope 'issues': expected contents, workflows, or models"},
        {jobs + "permissions: 5\n", "workflow permissions must be a mapping, read-all, or write-all"},
        {jobs + "concurrency: null\n", "workflow concurrency must be a string or a mapping"},
        {jobs + "defaults: {run: {shell: zsh}}\n",
         "workflow defaults.run has unsupported shell \"zsh\": want sh or bash"},
        {jobs + "env: {a: 1}\nenv: {b: 2}\n", "duplicate entry with key \"env\" at line 6 column 1"},
    };
    for (const auto& c : cases) {
        auto wf = parse_workflow(c.yaml);
        ASSERT_FALSE(wf.has_value()) << c.yaml;
        EXPECT_EQ(error_text(wf.error()), c.error) << c.yaml;
    }
    // The same step id in two jobs is fine; permission shorthands ignore case and spaces.
    Workflow wf = parsed("permissions: ' READ-ALL '\njobs:\n  a: {steps: [{id: s, run: x}]}\n"
                         "  b: {steps: [{id: s, run: y}]}\n");
    EXPECT_EQ(wf.permissions.resolve().value().size(), 3u);
    EXPECT_TRUE(parsed(jobs + "permissions: {}\n").permissions.resolve().value().empty());
    // Known step references, and cancelled() on a job, are fine.
    Workflow refs = parsed(
        "jobs:\n  b:\n    if: cancelled() || steps.a.outcome == 'failure'\n    outputs: {o: '${{ steps.a.outputs.v }}'}\n"
        "    steps:\n      - {id: a, run: x}\n      - {run: y, if: \"${{ steps.a.outputs.ok == 'yes' }}\"}\n");
    EXPECT_EQ(refs.jobs.at("b").if_expr, "cancelled() || steps.a.outcome == 'failure'");
}

TEST(Workflow, FilesAreFoundInBothFoldersInOrder) {
    TempDir repo;
    EXPECT_TRUE(workflow_files_in(repo.path).empty());
    EXPECT_TRUE(load_workflows(repo.path).empty());

    const std::string good = "name: n\n" + std::string(kJobs);
    repo.write(".marrowfen/workflows/a.yml", good);
    repo.write(".marrowfen/workflows/ci.yaml", good);
    repo.write(".marrowfen/workflows/ci.YML", good);
    repo.write(".marrowfen/workflows/ci.yaml~", good);
    repo.write(".marrowfen/workflows/.yml", good);
    repo.write(".marrowfen/workflows/nested/b.yml", good);
    repo.write("marrowfen/workflows/z.yml", good);
    repo.write("marrowfen/workflows/bad.yml", "jobs: []\n");
    repo.write("marrowfen/workflows/latin1.yml", "name: caf\xe9\n" + std::string(kJobs));
    repo.write("marrowfen/workflows/readme.md", good);
    fs::create_directories(repo.path / "marrowfen/workflows/dir.yml");

    const fs::path first = repo.path / "marrowfen/workflows";
    const fs::path second = repo.path / ".marrowfen/workflows";
    EXPECT_EQ(workflow_files_in(repo.path),
              (std::vector<fs::path>{first / "bad.yml", first / "dir.yml", first / "latin1.yml", first / "z.yml",
                                     second / "a.yml", second / "ci.yaml"}));

    auto loaded = load_workflows(repo.path);
    ASSERT_EQ(loaded.size(), 6u);
    EXPECT_EQ(loaded[0].second.error().message, "workflow needs a jobs mapping");
    ASSERT_FALSE(loaded[1].second.has_value());
    // Read errors name the file by its path in the repository, not where the tree lies.
    EXPECT_EQ(loaded[1].second.error().message, "read marrowfen/workflows/dir.yml");
    EXPECT_EQ(loaded[1].second.error().causes.size(), 1u);
    EXPECT_EQ(error_text(loaded[2].second.error()), "read marrowfen/workflows/latin1.yml <- stream did not contain valid UTF-8");
    for (size_t i : {3u, 4u, 5u}) {
        ASSERT_TRUE(loaded[i].second.has_value()) << loaded[i].first;
        EXPECT_EQ(loaded[i].second->name, "n");
        EXPECT_EQ(loaded[i].second->source_dir, loaded[i].first.parent_path());
    }

    auto missing = parse_workflow_file(repo.path / "nope.yml");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(error_text(missing.error()),
              "read " + (repo.path / "nope.yml").string() + " <- No such file or directory (os error 2)");
}

TEST(Workflow, TriggerMatching) {
    struct Case {
        const char* on;
        WorkflowEvent event;
        bool want;
    };
    const Case cases[] = {
        {"push", PushEvent{"any"}, true},
        {"push", TagEvent{"v1"}, true},
        {"push", PullRequestEvent{"main"}, false},
        {"{push: {branches: [main, release/**]}}", PushEvent{"main"}, true},
        {"{push: {branches: [main, release/**]}}", PushEvent{"release"}, true},
        {"{push: {branches: [main, release/**]}}", PushEvent{"release/1.0/hotfix"}, true},
        {"{push: {branches: [main, release/**]}}", PushEvent{"releases"}, false},
        {"{push: {branches: [main, release/**]}}", PushEvent{"main-2"}, false},
        {"{push: {branches: [main, release/**]}}", TagEvent{"main"}, false},
        {"{push: {branches: feature/*}}", PushEvent{"feature/a"}, true},
        {"{push: {branches: feature/*}}", PushEvent{"feature/a/b"}, false},
        {"{push: {branches: feature/*}}", PushEvent{"feature/"}, false},
        {"{push: {branches-ignore: docs/**}}", PushEvent{"main"}, true},
        {"{push: {branches-ignore: docs/**}}", PushEvent{"docs"}, false},
        {"{push: {branches-ignore: docs/**}}", PushEvent{"docs/x"}, false},
        {"{push: {branches-ignore: docs/**}}", TagEvent{"v1"}, false},
        {"{push: {tags: rel-*}}", TagEvent{"rel-1.2"}, true},
        {"{push: {tags: rel-*}}", PushEvent{"rel-1.2"}, false},
        {"{push: {tags-ignore: rel-0.*}}", TagEvent{"rel-1.0"}, true},
        {"{push: {tags-ignore: rel-0.*}}", TagEvent{"rel-0.9"}, false},
        {"{push: {tags-ignore: rel-0.*}}", PushEvent{"main"}, false},
        {"{pull_request: {branches: [main]}}", PullRequestEvent{"main"}, true},
        {"{pull_request: {branches: [main]}}", PullRequestEvent{"dev"}, false},
        {"workflow_dispatch", DispatchEvent{}, true},
        {"push", DispatchEvent{}, false},
        {"{schedule: []}", ScheduleEvent{"* * * * *", "main"}, true},
        {"push", ScheduleEvent{"* * * * *", "main"}, false},
        {"{workflow_run: {workflows: [Build], types: [completed]}}", WorkflowRunEvent{"Build", "b.yml", "failure", "x"}, true},
        {"{workflow_run: {workflows: [build.yml]}}", WorkflowRunEvent{"Build", "build.yml", "success", "x"}, true},
        {"{workflow_run: {workflows: [Build], types: [requested]}}", WorkflowRunEvent{"Build", "b.yml", "success", "x"}, false},
        {"{workflow_run: {workflows: [Bui*]}}", WorkflowRunEvent{"Build", "b.yml", "success", "x"}, false},
        {"{workflow_run: {workflows: [Build], branches: [main]}}", WorkflowRunEvent{"Build", "b.yml", "", "dev"}, false},
    };
    for (const auto& c : cases) {
        Workflow wf = parsed("on: " + std::string(c.on) + "\n" + std::string(kJobs));
        EXPECT_EQ(wf.matches(c.event), c.want) << c.on << " / event " << c.event.index();
    }
}

TEST(Workflow, GlobPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"*", "", true},         {"**", "a/b", true},       {"a*/**", "a*/x", true},  {"a*/**", "ab/x", false},
        {"ma*n*x", "mainx", true}, {"ma*n*x", "manx", true}, {"ma*n*x", "main", false}, {"/*", "/a", true},
        {"/*", "/", false},      {"/*", "/a/b", false},     {"v*", "v1/x", true},     {"*-rc", "1.0-rc", true},
        {"a**b", "ab", true},    {"a*b*a", "aba", true}, {"a*b*a", "ab", false}, {"ab*ba", "aba", false},   {"main", "main", true},   {"main", "Main", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

TEST(Workflow, CronTexts) {
    // Instants (Unix seconds, computed with Python's calendar.timegm).
    const mw_core::time::UtcTime mon_0900{1717405200};    // 2024-06-03 09:00 Monday
    const mw_core::time::UtcTime sat_0900{1717837200};    // 2024-06-08 09:00 Saturday
    const mw_core::time::UtcTime sun_1230{1717936200};    // 2024-06-09 12:30 Sunday
    const mw_core::time::UtcTime wed_13th{1702425600};    // 2023-12-13 00:00 Wednesday
    const mw_core::time::UtcTime fri13{1697155200};       // 2023-10-13 00:00 Friday
    const mw_core::time::UtcTime fri_14{1697241600};      // 2023-10-14 00:00 Saturday
    struct Case {
        const char* cron;
        mw_core::time::UtcTime at;
        bool want;
    };
    const Case cases[] = {
        {"0 9 * * 1-5", mon_0900, true},      {"0 9 * * 1-5", sat_0900, false},
        {"30 * * * *", sun_1230, true},       {"*/15 * * * *", sun_1230, true},
        {"*/15 * * * *", mon_0900, true},     {"*/20 * * * *", sun_1230, false},
        {"30 12 * * 0", sun_1230, true},      {"30 12 * * 7", sun_1230, true},
        {"30 12 * * 7", mon_0900, false},     {"0 0 13 * 5", fri13, true},
        {"0 0 13 * 5", wed_13th, false},      {"0 0 13 * 5", fri_14, false},
        {"0 9 * *", mon_0900, false},         {"0 9 * * * *", mon_0900, false},
        {"60 * * * *", mon_0900, false},      {"0 9 * JAN *", mon_0900, false},
        {" 0   9 * 6 1 ", mon_0900, true},    {"0 9 */2 * *", mon_0900, false},
        {"0 9 * */5 *", mon_0900, false},     {"0 9 * */3 *", mon_0900, true},
    };
    for (const auto& c : cases) EXPECT_EQ(cron_due(c.cron, c.at), c.want) << c.cron << " @ " << c.at.secs;

    struct Field {
        const char* field;
        uint32_t value;
        bool want;
    };
    for (auto [field, value, want] :
         {Field{"1,,5", 1, true}, {"1,,5", 5, true}, {"1,,5", 3, false}, {"5/10", 5, true}, {"5/10", 15, false},
          {"10-5", 7, false}, {"-5", 3, false}, {"5-", 7, false}, {"*/0", 0, false}, {"*/+2", 4, true},
          {" 3 , 4 ", 4, true}, {"2-8/3", 5, true}, {"2-8/3", 6, false}, {"/2", 2, true}, {"?", 1, false}})
        EXPECT_EQ(cron_field_due(field, value, 59), want) << field << " @ " << value;
}

TEST(Workflow, UnknownKeysAreWarnedWithTheirLines) {
    auto wf = parse_workflow(
        "name: x\nonn: push\non: push\njobs:\n  build:\n    timeout-minutse: 5\n    steps:\n      - run: echo\n"
        "        shel: bash\n      - name: two\n        run: echo\n");
    ASSERT_TRUE(wf.has_value()) << wf.error().message;
    EXPECT_EQ(wf->warnings, (std::vector<std::string>{
                                "line 2: unknown key \"onn\", ignored",
                                "line 6: unknown key \"timeout-minutse\" in job build, ignored",
                                "line 9: unknown key \"shel\" in step 1 of job build, ignored",
                            }));
    // Every key the reader takes passes without a word.
    auto clean = parse_workflow(
        "name: x\non: push\nenv: {A: b}\ndefaults: {run: {shell: sh}}\nconcurrency: g\npermissions: {}\njobs:\n"
        "  j:\n    name: J\n    runs-on: any\n    if: 'true'\n    env: {}\n    timeout-minutes: 3\n    cpu: 1\n"
        "    ram-mb: 64\n    disk_mb: 64\n    outputs: {}\n    continue-on-error: false\n    steps:\n"
        "      - {name: s, id: s1, run: echo, env: {}, if: 'true', shell: sh, working-directory: ., continue-on-error: true}\n");
    ASSERT_TRUE(clean.has_value()) << clean.error().message;
    EXPECT_EQ(clean->warnings, std::vector<std::string>{});
}
