/*
 * Copies the YAML files of one git revision from the repository's object store into a folder on
 * disk, without reading a working tree, and answers small questions about commits and branches.
 * The functions that read a repository each open it anew through open_repo, and a revision goes
 * through peel_commit to reach a commit. For a snapshot, collect lists the candidates first; the
 * count and size limits apply only while writing, so the order of that list decides which files
 * fit.
 */
#include "mw_workflow/workflow_snapshot.hpp"

#include <fmt/format.h>
#include <git2.h>

#include "git_handles.hpp"
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace marrowfen::workflows {

namespace fs = std::filesystem;

namespace {

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

constexpr auto init_git = &git::init;
constexpr auto git_error_text = &git::error_text;
template <class T, void (*F)(T*)>
using GitPtr = git::Ptr<T, F>;
using Repo = GitPtr<git_repository, git_repository_free>;
using Tree = GitPtr<git_tree, git_tree_free>;
using Object = GitPtr<git_object, git_object_free>;

std::expected<Repo, ContextError> open_repo(const fs::path& folder) {
    init_git();
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, folder.c_str()) != 0)
        return std::unexpected(ContextError(git_error_text()).context(fmt::format("open repo {}", folder.string())));
    return Repo(raw);
}

// Follows an annotated tag to the commit it points at; a revision that names a tree or a blob
// fails at the peel. An empty rev, or one that starts with a dash, is refused before libgit2 sees
// it.
std::expected<Object, ContextError> peel_commit(git_repository* repo, std::string_view rev) {
    if (rev.empty() || rev.starts_with('-')) return fail(fmt::format("bad revision {}", rev));
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, std::string(rev).c_str()) != 0)
        return std::unexpected(ContextError(git_error_text()).context(fmt::format("resolve {}", rev)));
    // Owned before the peel so that it is freed on the failure path too; the peeled commit is a
    // separate object with its own owner.
    Object obj(raw);
    git_object* commit = nullptr;
    if (git_object_peel(&commit, obj.get(), GIT_OBJECT_COMMIT) != 0) return fail(fmt::format("{} is not a commit", rev));
    return Object(commit);
}

bool yaml_name(std::string_view name) { return name.ends_with(".yml") || name.ends_with(".yaml"); }

// A tree entry name that is one plain component: never empty, ".", "..", ".git" or with a slash.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name != ".git" && name.find('/') == name.npos &&
           name.find('\\') == name.npos;
}

struct Candidate {
    std::string path;  // "/"-separated, relative
    git_oid oid;
    bool in_workflow_folder;
};

// Walks depth first and carries the path so far in prefix. Symbolic links and submodules match
// neither branch below and are passed over, and a subtree that cannot be loaded is skipped without
// an error.
void collect(git_repository* repo, const git_tree* tree, const std::string& prefix, std::vector<Candidate>& out,
             unsigned depth) {
    if (depth > 64) return;
    const size_t n = git_tree_entrycount(tree);
    for (size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        std::string_view name = git_tree_entry_name(e);
        if (!plain_name(name)) continue;
        std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
        const git_filemode_t mode = git_tree_entry_filemode(e);
        if (mode == GIT_FILEMODE_TREE) {
            git_tree* sub = nullptr;
            if (git_tree_lookup(&sub, repo, git_tree_entry_id(e)) != 0) continue;
            Tree owned(sub);
            collect(repo, sub, path, out, depth + 1);
        } else if ((mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) && yaml_name(name)) {
            bool wf = path.starts_with("marrowfen/workflows/") || path.starts_with(".marrowfen/workflows/");
            // The id is copied because the entry belongs to its tree, and a subtree is freed when
            // its walk ends.
            out.push_back({std::move(path), *git_tree_entry_id(e), wf});
        }
    }
}

}  // namespace

std::expected<TempFolder, ContextError> TempFolder::create(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // The pid in the name lets a later daemon remove what a killed one left.
    std::string tmpl = (base / fmt::format("{}{}-XXXXXX", prefix, ::getpid())).string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after
    // this call.
    if (!::mkdtemp(tmpl.data())) return fail(fmt::format("create temporary folder: {}", std::strerror(errno)));
    return TempFolder(fs::path(tmpl));
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<std::string> resolve_commit(const fs::path& folder, std::string_view rev) {
    auto repo = open_repo(folder);
    if (!repo) return std::nullopt;
    auto commit = peel_commit(repo->get(), rev);
    if (!commit) return std::nullopt;
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, git_object_id(commit->get()));
    return std::string(hex);
}

// Gives nothing for a detached HEAD, nor for a repository without a first commit, where
// git_repository_head fails.
std::optional<std::string> head_branch(const fs::path& folder) {
    auto repo = open_repo(folder);
    if (!repo) return std::nullopt;
    if (git_repository_head_detached(repo->get()) == 1) return std::nullopt;
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo->get()) != 0) return std::nullopt;
    GitPtr<git_reference, git_reference_free> head(raw);
    const char* name = git_reference_shorthand(head.get());
    if (!name || !*name) return std::nullopt;
    // Copied because the shorthand points into the reference, which is freed on return.
    return std::string(name);
}

// Returns the number of files written. Blobs that are unreadable or over a limit are skipped, but
// a folder or file that cannot be written ends the call with an error and leaves the earlier files
// in target.
std::expected<size_t, ContextError> snapshot_yaml_files(const fs::path& folder, std::string_view rev, const fs::path& target) {
    auto repo = open_repo(folder);
    if (!repo) return std::unexpected(repo.error());
    auto commit = peel_commit(repo->get(), rev);
    if (!commit) return std::unexpected(commit.error());
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit->get())) != 0) return fail(git_error_text());
    Tree tree(tree_raw);

    std::vector<Candidate> found;
    collect(repo->get(), tree.get(), "", found, 0);
    // Workflow files go first so that other YAML cannot use up the limits before them; the stable
    // form keeps tree order within both groups.
    std::stable_partition(found.begin(), found.end(), [](const Candidate& c) { return c.in_workflow_folder; });

    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo->get()) != 0) return fail(git_error_text());
    GitPtr<git_odb, git_odb_free> odb(odb_raw);

    size_t written = 0;
    uint64_t total = 0;
    for (const auto& c : found) {
        if (written >= kMaxSnapshotFiles) break;
        size_t size = 0;
        git_object_t type{};
        if (git_odb_read_header(&size, &type, odb.get(), &c.oid) != 0 || type != GIT_OBJECT_BLOB) continue;
        // Skipping instead of stopping lets a later, smaller file still fit: with 10 bytes left in
        // the total, a 12-byte file is passed over and an 8-byte one is written.
        if (size > kMaxSnapshotFileBytes || total + size > kMaxSnapshotBytes) continue;
        git_blob* blob_raw = nullptr;
        if (git_blob_lookup(&blob_raw, repo->get(), &c.oid) != 0) continue;
        GitPtr<git_blob, git_blob_free> blob(blob_raw);
        fs::path out = target / fs::path(c.path);
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec) return fail(fmt::format("create {}: {}", out.parent_path().string(), ec.message()));
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f.write(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                static_cast<std::streamsize>(git_blob_rawsize(blob.get())));
        if (!f) return fail(fmt::format("write {}", out.string()));
        total += size;
        ++written;
    }
    return written;
}

}  // namespace marrowfen::workflows
