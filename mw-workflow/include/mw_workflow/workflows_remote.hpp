#pragma once
// Workflow files called from other repositories of this node ("repo/path.yml@ref"): copied out of
// that repository's history into a temporary overlay folder, with every `uses` inside the copies
// pointing at files on disk, so that call resolution only ever reads local paths.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/workflow.hpp"
#include "mw_core/config.hpp"

namespace marrowfen::workflows {

using mw_compute::workflow::ContextError;
using mw_compute::workflow::YamlValue;

// Hosted repository name -> folder of its local repository.
using RepoDirs = std::map<std::string, std::filesystem::path>;

// In configuration order; a later entry with the same name wins.
RepoDirs collect_repo_dirs(const std::vector<mw_core::config::RepoConfig>& repos);

// The `uses` strings of the document's jobs and their steps, in document order.
std::vector<std::string> uses_entries(const YamlValue& doc);

// Every job or step `uses` equal to `old_text` (exact bytes) becomes `new_text`.
void replace_uses_target(YamlValue& doc, std::string_view old_text, std::string_view new_text);

// ASCII letters, digits, "-", "." and "_" kept, anything else "_"; at most 64 characters.
std::string sanitize_overlay_component(std::string_view text);

// `rel` resolved below `dir` without ever climbing above the repository's top; nothing when it
// would, or when `rel` is absolute.
std::optional<std::filesystem::path> join_within_repo(const std::filesystem::path& dir, const std::filesystem::path& rel);

inline constexpr size_t kMaxRemoteFiles = 64;

// Copies of remote workflow files for one calling workflow file.
class RemoteMaterializer {
public:
    RemoteMaterializer(const RepoDirs& repos, std::filesystem::path overlay)
        : repos_(repos), overlay_(std::move(overlay)) {}

    // The path of the copy of `path` in `repo` at `ref`, copying it (and what it uses) first.
    std::expected<std::filesystem::path, ContextError> materialize(std::string_view repo, std::string_view path,
                                                                   std::string_view ref);

private:
    const RepoDirs& repos_;
    std::filesystem::path overlay_;
    std::map<std::string, std::filesystem::path> cache_;
    std::vector<std::string> stack_;
    std::map<std::string, std::string> folders_;  // overlay folder name -> "repo@ref" it holds
};

struct RewrittenCaller {
    std::filesystem::path path;  // the copy under "__caller__" in the overlay
    std::expected<mw_compute::workflow::Workflow, ContextError> workflow;
};

// The calling file rewritten so that its remote `uses` name copies in the overlay and its
// relative local ones name files next to the original. Nothing when it uses no remote workflow.
std::expected<std::optional<RewrittenCaller>, ContextError> rewrite_caller(const std::filesystem::path& file,
                                                                           const RepoDirs& repos,
                                                                           const std::filesystem::path& overlay);

}  // namespace marrowfen::workflows
