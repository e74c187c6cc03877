#pragma once
// The workflow files of one commit, written out of the repository's history into a private
// temporary folder. A push moves refs and never the working tree, so the files a run reads must
// come from the commit it runs for; and a folder of plain copies (no links, nothing else) keeps
// every `uses` path inside it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mw_core/error.hpp"

namespace marrowfen::workflows {

using mw_core::ContextError;

// A folder of its own (mode 0700) in the system's temporary folder, removed with its contents
// when the value is dropped.
class TempFolder {
public:
    static std::expected<TempFolder, ContextError> create(std::string_view prefix);
    TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Bounds on what one snapshot copies. Files of the workflow folders come first; YAML files
// elsewhere in the tree (composite actions, reusable workflows named by path) fill what is left,
// and those beyond the budget are left out.
inline constexpr size_t kMaxSnapshotFiles = 4096;
inline constexpr uint64_t kMaxSnapshotFileBytes = 1024 * 1024;
inline constexpr uint64_t kMaxSnapshotBytes = 64ull * 1024 * 1024;

// The full id of the commit that `rev` names in the repository at `repo` (a commit id, "HEAD", a
// branch); nothing when it names none.
std::optional<std::string> resolve_commit(const std::filesystem::path& repo, std::string_view rev);

// The short name of the branch that HEAD names; nothing when HEAD is detached, unborn or the
// folder holds no repository.
std::optional<std::string> head_branch(const std::filesystem::path& repo);

// Writes every ".yml" and ".yaml" file of the commit's tree below `target`, at its path in the
// tree. Symbolic links, submodules, files above kMaxSnapshotFileBytes and names that could leave
// the folder are skipped. Returns the number of files written.
std::expected<size_t, ContextError> snapshot_yaml_files(const std::filesystem::path& repo, std::string_view commit,
                                                        const std::filesystem::path& target);

}  // namespace marrowfen::workflows
