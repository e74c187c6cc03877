/*
 * Copies reusable workflows from other local git repositories into an overlay folder and rewrites
 * `uses` entries to point at the copies. rewrite_caller parses the calling file, hands each remote
 * entry to RemoteMaterializer::materialize, then writes its own changed copy. materialize reads
 * one file out of a commit, recurses into that file's `uses` entries and writes the result only
 * after these have been replaced, so nested copies exist before the file that names them. Its
 * cache, stack and folder table are shared by the whole recursion. Failures travel back as
 * ContextError and stop the rewrite.
 */
#include "mw_workflow/workflows_remote.hpp"

#include <fmt/format.h>
#include <git2.h>

#include "git_handles.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "yaml_writer.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::workflows {

namespace fs = std::filesystem;
using mw_compute::workflow::parse_uses_target;
using mw_compute::workflow::quote_text;
using mw_compute::workflow::UsesLocal;
using mw_compute::workflow::UsesRemote;

namespace {

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

// Steps through nested tag wrappers to the value they carry, so a tagged node is treated like a
// plain one. Null stays null, which lets callers pass a failed lookup straight in; a tagged node
// without items is returned as it is.
const YamlValue* through_tags(const YamlValue* v) {
    while (v && v->kind == YamlValue::Kind::Tagged && !v->items.empty()) v = &v->items.front();
    return v;
}
YamlValue* through_tags(YamlValue* v) {
    while (v && v->kind == YamlValue::Kind::Tagged && !v->items.empty()) v = &v->items.front();
    return v;
}

// The pointer refers into `map.entries`, so it is good only until that container changes. With
// duplicate keys the first string key that matches wins.
YamlValue* get_mut(YamlValue& map, std::string_view key) {
    for (auto& [k, v] : map.entries)
        if (k.kind == YamlValue::Kind::String && k.text == key) return &v;
    return nullptr;
}

// This overload pair lets for_each_uses work on const and mutable documents alike: the constness
// of the document selects the lookup.
const YamlValue* get_field(const YamlValue& map, std::string_view key) { return map.get(key); }
YamlValue* get_field(YamlValue& map, std::string_view key) { return get_mut(map, key); }

// Calls `visit` with each job or step `uses` string node of the document, in document order.
template <class Doc, class Visit>
void for_each_uses(Doc& doc, Visit&& visit) {
    auto* root = through_tags(&doc);
    // Missing or wrongly shaped nodes are skipped rather than reported, so a document without jobs
    // yields no visits.
    if (!root || !root->is_mapping()) return;
    auto* jobs = through_tags(get_field(*root, "jobs"));
    if (!jobs || !jobs->is_mapping()) return;
    for (auto& entry : jobs->entries) {
        auto* job = through_tags(&entry.second);
        if (!job || !job->is_mapping()) continue;
        // A job's own `uses` is visited before those of its steps, and a job that has both gets
        // both visited.
        if (auto* uses = through_tags(get_field(*job, "uses")); uses && uses->is_string()) visit(*uses);
        auto* steps = through_tags(get_field(*job, "steps"));
        if (!steps || !steps->is_sequence()) continue;
        for (auto& item : steps->items) {
            auto* step = through_tags(&item);
            if (!step || !step->is_mapping()) continue;
            if (auto* uses = through_tags(get_field(*step, "uses")); uses && uses->is_string()) visit(*uses);
        }
    }
}

constexpr auto init_git = &git::init;
constexpr auto git_error_text = &git::error_text;
// Owning pointer that releases a libgit2 object with the matching free function F.
template <class T, void (*F)(T*)>
using GitPtr = git::Ptr<T, F>;

// The bytes of `path` in the tree of the commit that `ref` names.
std::expected<std::string, ContextError> read_at_ref(const fs::path& folder, std::string_view path, std::string_view ref) {
    // libgit2 has to be initialised before its other functions are called.
    init_git();
    git_repository* repo_raw = nullptr;
    if (git_repository_open(&repo_raw, folder.c_str()) != 0)
        return std::unexpected(ContextError(git_error_text()).context(fmt::format("open repo {}", folder.string())));
    // Each raw handle is wrapped as soon as its call succeeds, so the early returns below release
    // what was opened. Destruction runs in reverse order, which frees the repository after the
    // objects taken from it.
    GitPtr<git_repository, git_repository_free> repo(repo_raw);
    git_object* obj_raw = nullptr;
    if (git_revparse_single(&obj_raw, repo.get(), std::string(ref).c_str()) != 0)
        return std::unexpected(ContextError(git_error_text()).context(fmt::format("resolve ref {}", ref)));
    GitPtr<git_object, git_object_free> obj(obj_raw);
    git_object* commit_raw = nullptr;
    // A ref may resolve to an annotated tag, so it is peeled down to the commit. The content then
    // comes from that commit's tree, not from the working directory, and uncommitted edits have no
    // effect.
    if (git_object_peel(&commit_raw, obj.get(), GIT_OBJECT_COMMIT) != 0) return fail("ref does not point at a commit");
    GitPtr<git_object, git_object_free> commit(commit_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit.get())) != 0)
        return fail("ref does not point at a commit");
    GitPtr<git_tree, git_tree_free> tree(tree_raw);
    git_tree_entry* entry_raw = nullptr;
    if (git_tree_entry_bypath(&entry_raw, tree.get(), std::string(path).c_str()) != 0)
        return fail(fmt::format("{} missing at {}", path, ref));
    GitPtr<git_tree_entry, git_tree_entry_free> entry(entry_raw);
    git_object* file_raw = nullptr;
    if (git_tree_entry_to_object(&file_raw, repo.get(), entry.get()) != 0) return fail(git_error_text());
    GitPtr<git_object, git_object_free> file(file_raw);
    // A path can also name a directory, which is a tree object; the cast to git_blob below is
    // valid only after this check.
    if (git_object_type(file.get()) != GIT_OBJECT_BLOB) return fail("not a file");
    auto* blob = reinterpret_cast<git_blob*>(file.get());
    // The explicit size keeps embedded zero bytes, and the copy is needed because the blob's
    // buffer goes away with `file`.
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob));
}

// The YAML text is produced in full first, so a tree that cannot be serialised fails before
// `target` is touched.
std::expected<void, ContextError> write_tree(const fs::path& target, const YamlValue& tree) {
    auto text = mw_compute::workflow::write_yaml(tree);
    if (!text) return std::unexpected(text.error());
    if (auto r = mw_core::fs::write_atomic(target, *text); !r) return fail(mw_core::fs::describe(r.error()));
    return {};
}

}  // namespace

RepoDirs collect_repo_dirs(const std::vector<mw_core::config::RepoConfig>& repos) {
    RepoDirs out;
    // When two configurations share a name, the later one wins.
    for (const auto& r : repos) out.insert_or_assign(r.name, r.path);
    return out;
}

// Returns copies of the texts, duplicates included, so callers can loop over the list while they
// change the document.
std::vector<std::string> uses_entries(const YamlValue& doc) {
    std::vector<std::string> out;
    for_each_uses(doc, [&](const YamlValue& uses) { out.push_back(uses.text); });
    return out;
}

// Compares the whole text and replaces each equal entry in one pass. A later duplicate from
// uses_entries then finds nothing left to replace. Tags around the string stay in place because
// only the inner text changes.
void replace_uses_target(YamlValue& doc, std::string_view old_text, std::string_view new_text) {
    for_each_uses(doc, [&](YamlValue& uses) {
        if (uses.text == old_text) uses.text = std::string(new_text);
    });
}

// Turns a repository name or ref into one folder name part of at most 64 characters. For example,
// "acme/tools" becomes "acme_tools" and "v1.2" stays as it is. Different inputs can give the same
// result, so callers must handle collisions.
std::string sanitize_overlay_component(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < 64) {
        auto b = static_cast<unsigned char>(text[i]);
        bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_';
        out += keep ? static_cast<char>(b) : '_';
        // One "_" for a whole non-ASCII character.
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // The lead byte gives the length of the character, and the limit stops a truncated one at
        // the end from moving past the text. "é" is two bytes, C3 A9, and yields a single "_".
        i += std::min(len, text.size() - i);
    }
    return out;
}

// Resolves `rel` against `dir` purely by text, without touching the disk. With dir "a/b",
// "../c.yml" gives "a/c.yml", while "../../../c.yml" pops both parts, finds nothing left to pop
// and gives nullopt. A rooted `rel` is refused as well.
std::optional<fs::path> join_within_repo(const fs::path& dir, const fs::path& rel) {
    if (rel.has_root_path()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& c : dir) parts.push_back(mw_core::utf8::lossy(c.string()));
    for (const auto& c : rel) {
        std::string name = c.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(name));
    }
    fs::path out;
    for (const auto& p : parts) out /= p;
    return out;
}

std::expected<fs::path, ContextError> RemoteMaterializer::materialize(std::string_view repo, std::string_view path,
                                                                      std::string_view ref) {
    const std::string key = fmt::format("{}@{}:{}", repo, ref, path);
    // The cache holds finished files only, so it must be consulted before the stack: a file
    // reached twice by separate routes is reused, not taken for a cycle.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    // A key still on the stack is being processed further up the recursion. If A uses B and B uses
    // A, the second request for A ends here instead of recursing without end.
    if (std::find(stack_.begin(), stack_.end(), key) != stack_.end())
        return fail(fmt::format("reusable workflow cycle via {}", key));
    if (cache_.size() > kMaxRemoteFiles - 1) return fail("too many remote workflow files");
    auto folder = repos_.find(std::string(repo));
    if (folder == repos_.end()) return fail(fmt::format("unknown repo {} in uses", quote_text(repo)));

    stack_.push_back(key);
    // Removes the key on each way out, including the error returns, so that stack_ lists just the
    // files in progress.
    struct Pop {
        std::vector<std::string>& s;
        ~Pop() { s.pop_back(); }
    } pop{stack_};

    auto bytes = read_at_ref(folder->second, path, ref);
    if (!bytes)
        return std::unexpected(bytes.error().context(fmt::format("read {}/{}@{}", repo, quote_text(path), ref)));
    if (!mw_core::utf8::is_valid(*bytes))
        return std::unexpected(ContextError("invalid utf-8 sequence").context("remote workflow file is not UTF-8"));
    auto tree = mw_compute::workflow::parse_yaml(*bytes);
    if (!tree) return std::unexpected(tree.error().context("parse remote workflow"));

    const fs::path dir = fs::path(std::string(path)).parent_path();
    for (const auto& entry : uses_entries(*tree)) {
        auto target = parse_uses_target(entry);
        if (!target) continue;
        // Starts as an error only because a value is needed; both branches below assign it.
        std::expected<fs::path, ContextError> copy = std::unexpected(ContextError());
        if (const auto* local = std::get_if<UsesLocal>(&*target)) {
            if (fs::path(local->path).is_absolute()) continue;
            // A local entry inside a remote file is relative to that file's folder, so it is
            // fetched from the same repository and ref. One that climbs above the repository root
            // keeps its original text.
            auto q = join_within_repo(dir, local->path);
            if (!q) continue;
            copy = materialize(repo, q->generic_string(), ref);
        } else {
            const auto& remote = std::get<UsesRemote>(*target);
            copy = materialize(remote.repo, remote.path, remote.ref);
        }
        if (!copy) return std::unexpected(copy.error());
        replace_uses_target(*tree, entry, copy->string());
    }

    // Different repositories or references can sanitize to one folder name; each keeps its own.
    std::string base = fmt::format("{}__{}", sanitize_overlay_component(repo), sanitize_overlay_component(ref));
    std::string pair = fmt::format("{}@{}", repo, ref);
    std::string name = base;
    // Looks for a folder name that is free or already belongs to this repository and ref. If "a/b"
    // and "a_b" are both used at "v1", the first gets "a_b__v1" and the second "a_b__v1-2"; later
    // files of the second pair walk the same names and land on "-2" again.
    for (int n = 2;; ++n) {
        auto [it, inserted] = folders_.try_emplace(name, pair);
        if (inserted || it->second == pair) break;
        name = fmt::format("{}-{}", base, n);
    }
    fs::path rel = fs::path(std::string(path)).lexically_normal();
    // Normalising moves unresolved ".." parts to the front, so looking at the first component is
    // enough: "x/../../y" becomes "../y" and is refused.
    if (rel.has_root_path() || rel.empty() || *rel.begin() == "..")
        return fail(fmt::format("remote workflow path {} leaves the overlay", quote_text(path)));
    fs::path target = overlay_ / name / rel;
    if (auto r = write_tree(target, *tree); !r) return std::unexpected(r.error());
    // Recorded only after the write succeeded, so a cached path refers to a file that was written.
    cache_.emplace(key, target);
    return target;
}

// Gives an empty optional when the file has no remote entries; nothing is written then and the
// caller can keep using the file itself. Otherwise the result holds the path of the rewritten copy
// and the workflow parsed from it.
std::expected<std::optional<RewrittenCaller>, ContextError> rewrite_caller(const fs::path& file, const RepoDirs& repos,
                                                                           const fs::path& overlay) {
    auto text = mw_core::fs::read_file(file);
    if (!text) return std::unexpected(ContextError(mw_core::fs::describe(text.error())).context(fmt::format("read {}", file.string())));
    if (!mw_core::utf8::is_valid(*text))
        return std::unexpected(ContextError("stream did not contain valid UTF-8").context(fmt::format("read {}", file.string())));
    auto tree = mw_compute::workflow::parse_yaml(*text);
    if (!tree) return std::unexpected(tree.error());

    auto entries = uses_entries(*tree);
    bool remote = std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
        auto t = parse_uses_target(e);
        return t && std::holds_alternative<UsesRemote>(*t);
    });
    if (!remote) return std::optional<RewrittenCaller>();

    RemoteMaterializer materializer(repos, overlay);
    const fs::path folder = file.parent_path();
    for (const auto& entry : entries) {
        auto target = parse_uses_target(entry);
        if (!target) continue;
        if (const auto* local = std::get_if<UsesLocal>(&*target)) {
            if (fs::path(local->path).is_absolute()) continue;
            // The copy lives in a different folder, where a relative path would no longer lead to
            // the same file, so local entries are joined to the original file's folder.
            replace_uses_target(*tree, entry, (folder / local->path).string());
            continue;
        }
        const auto& r = std::get<UsesRemote>(*target);
        auto copy = materializer.materialize(r.repo, r.path, r.ref);
        if (!copy) return std::unexpected(copy.error());
        replace_uses_target(*tree, entry, copy->string());
    }

    fs::path copy = overlay / "__caller__" / file.filename();
    if (auto r = write_tree(copy, *tree); !r) return std::unexpected(r.error());
    // Parsed from the copy just written, so the workflow carries the replaced paths; write_tree
    // therefore has to come first.
    RewrittenCaller out{copy, mw_compute::workflow::parse_workflow_file(copy)};
    return std::optional<RewrittenCaller>(std::move(out));
}

}  // namespace marrowfen::workflows
