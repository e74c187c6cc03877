#pragma once
// Workflow files of a repository's working tree and the workflow document they hold.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_workflow/workflow_job.hpp"
#include "mw_workflow/workflow_permissions.hpp"
#include "mw_workflow/workflow_triggers.hpp"
#include "mw_workflow/workflow_yaml.hpp"

namespace mw_compute::workflow {

struct Workflow {
    std::string name;
    WorkflowTriggers triggers;
    std::optional<Concurrency> concurrency;
    std::map<std::string, WorkflowJob> jobs;  // at least one
    std::optional<std::filesystem::path> source_dir;  // folder of the file it was read from
    WorkflowDefaults defaults;
    std::map<std::string, std::string> env;
    PermissionsDecl permissions;  // never the inherit form
    // Keys the reader does not know, at the workflow, job and step levels, with their lines
    // ("line 9: unknown key \"shel\" in step 2 of job build"): probably a typo, and ignored.
    std::vector<std::string> warnings;

    bool matches(const WorkflowEvent& event) const { return triggers.matches(event); }
    bool operator==(const Workflow&) const = default;
};

// The folders searched, in this order, under a working tree.
inline constexpr std::string_view kWorkflowDirs[] = {"marrowfen/workflows", ".marrowfen/workflows"};

// Entries ending in ".yml" or ".yaml" directly inside the workflow folders: those of the first
// folder first, each folder by file name. Missing or unreadable folders add nothing.
std::vector<std::filesystem::path> workflow_files_in(const std::filesystem::path& worktree);

// Every listed file with its parsed workflow or its error; one bad file never hides the others.
std::vector<std::pair<std::filesystem::path, std::expected<Workflow, ContextError>>> load_workflows(
    const std::filesystem::path& worktree);

// Reads a file as UTF-8 ("read <path>" on failure) and parses it; sets `source_dir`.
std::expected<Workflow, ContextError> parse_workflow_file(const std::filesystem::path& path);
// The same, naming the file as `shown` in its read errors.
std::expected<Workflow, ContextError> parse_workflow_file(const std::filesystem::path& path, const std::filesystem::path& shown);

// Parses a document without file context.
std::expected<Workflow, ContextError> parse_workflow(std::string_view text);

}  // namespace mw_compute::workflow
