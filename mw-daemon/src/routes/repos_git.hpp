#pragma once
// What stands between request input and git when a hosted repository (or a local mirror of
// another node's) is browsed: checks of refs and paths, the git runs, and the shapes of the
// tree and file answers. Every failure is a bare HTTP status.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowfen::api {

using Status = int;
class FixedGitCache;  // services/repo_work.hpp

// Longest wait for one browsing git command; past it the answer is 504.
inline constexpr std::chrono::seconds kBrowseGitTimeout{30};

// The trimmed ref when git may safely be given it (never an option, never a revision
// expression), else 400.
std::expected<std::string_view, Status> validate_repo_ref(std::string_view ref);

// The trimmed path inside a tree (empty: the root) when it is plain and relative, else 400.
std::expected<std::string_view, Status> validate_repo_browse_path(std::string_view path);

// Runs git with `args` in `repo`: standard output, or 500 (cannot start), 404 (git failed),
// 504 (timed out).
std::expected<std::string, Status> git_bytes(const std::filesystem::path& repo, const std::vector<std::string>& args);

// The full commit id a checked ref names: 400, 404 or 500 otherwise.
std::expected<std::string, Status> resolve_repo_commit(const std::filesystem::path& repo, std::string_view ref);

// The `ref` query value trimmed, "HEAD" when absent or blank, checked (400).
std::expected<std::string, Status> browse_ref(const std::optional<std::string>& ref);

// One directory of the tree of a commit: {"commit","entries","parent","path","ref"}. The ref is
// resolved once; with a cache, the listing at that commit is read from git only the first time.
std::expected<nlohmann::json, Status> repo_tree(const std::filesystem::path& repo, std::string_view ref,
                                                std::string_view path, FixedGitCache* cache = nullptr);

// One file of a commit: {"binary","commit","content","oid","path","ref","size","too_large","truncated"}.
std::expected<nlohmann::json, Status> repo_file(const std::filesystem::path& repo, std::string_view ref,
                                                std::string_view path, FixedGitCache* cache = nullptr);

enum class BrowseView { Tree, File };

// The tree or file answer above with "repo": `name`, serialised. With a cache, a repeated read at
// the same commit costs the ref's resolution and a lookup.
std::expected<std::shared_ptr<const std::string>, Status> browse_answer(BrowseView view, const std::filesystem::path& repo,
                                                                       std::string_view ref, std::string_view path,
                                                                       std::string_view name, FixedGitCache* cache);

// A (commit id, ref name) pair from two texts in either order, or nothing.
std::optional<std::pair<std::string, std::string>> normalize_ref_pair(std::string_view a, std::string_view b);

struct RefHistoryDetails {
    std::optional<std::string> history_id;
    std::optional<std::string> head_sha;
    std::vector<std::pair<std::string, std::string>> refs;  // branches and tags, sorted
};

// Head, history fingerprint and branch/tag refs of one copy of a repository, from its refs answer.
RefHistoryDetails history_details_from_refs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace marrowfen::api
