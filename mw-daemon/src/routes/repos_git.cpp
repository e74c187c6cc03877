#include "routes/repos_git.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "services/repo_work.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/process.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/text.hpp"
#include "mw_workflow/workflow_snapshot.hpp"

namespace marrowfen::api {
namespace text = mw_transport::text;
using nlohmann::json;

namespace {

constexpr size_t kMaxRefLen = 255;
constexpr size_t kMaxPathLen = 1024;
constexpr uint64_t kMaxFileRead = 2 * 1024 * 1024;
constexpr size_t kMaxShown = 512 * 1024;
constexpr size_t kBinaryScan = 8192;

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The size field of ls-tree: a plain unsigned decimal ("+" allowed), else 0 ("-" for trees).
uint64_t parse_size(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (field.empty() || ec != std::errc() || p != field.data() + field.size()) return 0;
    return v;
}

struct TreeLine {
    std::string mode, type, oid, path;
    uint64_t size = 0;
};

// One NUL-separated record of "ls-tree -l -z": "<mode> <type> <oid> <size>\t<path>".
std::optional<TreeLine> parse_tree_line(std::string_view piece) {
    size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view head = piece.substr(0, tab);
    size_t i = 0;
    while (i < head.size()) {
        while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
        size_t start = i;
        while (i < head.size() && !std::isspace(static_cast<unsigned char>(head[i]))) ++i;
        if (i > start) fields.push_back(head.substr(start, i - start));
    }
    if (fields.size() < 3) return std::nullopt;
    TreeLine line;
    line.mode = mw_core::utf8::lossy(fields[0]);
    line.type = mw_core::utf8::lossy(fields[1]);
    line.oid = mw_core::utf8::lossy(fields[2]);
    line.size = fields.size() > 3 ? parse_size(fields[3]) : 0;
    line.path = mw_core::utf8::lossy(piece.substr(tab + 1));
    return line;
}

std::vector<std::string_view> nul_pieces(std::string_view out) {
    std::vector<std::string_view> pieces;
    for (auto p : split(out, '\0'))
        if (!p.empty()) pieces.push_back(p);
    return pieces;
}

int type_rank(const std::string& type) { return type == "tree" ? 0 : type == "blob" ? 1 : 2; }

bool is_hex_id(std::string_view s) {
    if (s.size() < 7 || s.size() > 64) return false;
    bool all_zero = true;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        if (c != '0') all_zero = false;
    }
    return !all_zero;
}

bool is_ref_like(std::string_view s) { return s == "HEAD" || (s.size() > 4 && s.starts_with("refs/")); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string fixed_key(std::string_view kind, const std::filesystem::path& repo, std::string_view a,
                      std::string_view b = {}) {
    std::string key;
    key.reserve(kind.size() + repo.native().size() + a.size() + b.size() + 3);
    key.append(kind).push_back('\0');
    key.append(repo.native()).push_back('\0');
    key.append(a).push_back('\0');
    key.append(b);
    return key;
}

// git_bytes for a run whose output the object ids in its arguments fix: from the cache when
// there, else run and kept. Failures are never kept. The caller has verified, in this
// repository, the commit those ids come from: the ref is resolved on every request, so a
// repository replaced at the same folder is never answered from its predecessor's entries.
std::expected<std::shared_ptr<const std::string>, Status> fixed_git_bytes(const std::filesystem::path& repo,
                                                                         const std::vector<std::string>& args,
                                                                         const std::string& key,
                                                                         FixedGitCache* cache) {
    if (cache)
        if (auto hit = cache->get(key)) return hit;
    auto out = git_bytes(repo, args);
    if (!out) return std::unexpected(out.error());
    if (cache) cache->put(key, *out);
    return std::make_shared<const std::string>(std::move(*out));
}

}  // namespace

std::expected<std::string_view, Status> validate_repo_ref(std::string_view input) {
    std::string_view ref = text::trim(input);
    if (ref.empty() || ref.size() > kMaxRefLen) return std::unexpected(400);
    // A leading "-" would reach git as an option.
    if (ref.front() == '-' || ref.front() == '/' || ref.back() == '/') return std::unexpected(400);
    if (ref.ends_with(".lock")) return std::unexpected(400);
    for (std::string_view bad : {"..", "//", "@{"})
        if (ref.find(bad) != std::string_view::npos) return std::unexpected(400);
    auto cps = text::code_points(ref);
    if (!cps) return std::unexpected(400);
    for (const auto& c : *cps) {
        if (text::is_control(c.cp) || text::is_white_space(c.cp)) return std::unexpected(400);
        if (c.cp < 0x80 && std::string_view("\\:~^?*[]").find(static_cast<char>(c.cp)) != std::string_view::npos)
            return std::unexpected(400);
    }
    for (auto part : split(ref, '/'))
        if (part.empty() || part == ".") return std::unexpected(400);
    return ref;
}

std::expected<std::string_view, Status> validate_repo_browse_path(std::string_view input) {
    std::string_view path = text::trim(input);
    if (path.size() > kMaxPathLen) return std::unexpected(400);
    if (path.empty()) return path;
    if (path.front() == '/' || path.find('\\') != std::string_view::npos) return std::unexpected(400);
    auto cps = text::code_points(path);
    if (!cps) return std::unexpected(400);
    for (const auto& c : *cps)
        if (text::is_control(c.cp)) return std::unexpected(400);
    for (auto part : split(path, '/'))
        if (part.empty() || part == "." || part == "..") return std::unexpected(400);
    return path;
}

std::expected<std::string, Status> git_bytes(const std::filesystem::path& repo, const std::vector<std::string>& args) {
    auto cmd = mw_core::process::git_command(repo, args, kBrowseGitTimeout);
    auto out = mw_core::process::run(cmd);
    if (!out) return std::unexpected(out.error().kind == mw_core::process::RunError::Kind::Start ? 500 : 504);
    if (!out->status.success()) return std::unexpected(404);
    return std::move(out->out);
}

std::expected<std::string, Status> resolve_repo_commit(const std::filesystem::path& repo, std::string_view ref) {
    auto checked = validate_repo_ref(ref);
    if (!checked) return std::unexpected(checked.error());
    // In-process first; git itself decides whatever libgit2 cannot (a missing name included, so
    // that the answer stays git's).
    if (auto id = workflows::resolve_commit(repo, std::string(*checked) + "^{commit}")) return *id;
    auto out = git_bytes(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(*checked) + "^{commit}"});
    if (!out) return std::unexpected(out.error());
    std::string id(text::trim(mw_core::utf8::lossy(*out)));
    if (id.empty()) return std::unexpected(404);
    return id;
}

std::expected<std::string, Status> browse_ref(const std::optional<std::string>& ref) {
    std::string_view given = ref ? text::trim(*ref) : std::string_view();
    if (given.empty()) return std::string("HEAD");
    auto checked = validate_repo_ref(given);
    if (!checked) return std::unexpected(checked.error());
    return std::string(*checked);
}

namespace {

// The tree view at a resolved commit; `path` is checked.
std::expected<json, Status> tree_at(const std::filesystem::path& repo, std::string_view ref, std::string_view path,
                                    const std::string& commit, FixedGitCache* cache) {
    std::vector<std::string> args = {"ls-tree", "-l", "-z", "--end-of-options", commit};
    if (!path.empty()) {
        args.push_back("--");
        args.push_back(std::string(path) + "/");
    }
    auto out = fixed_git_bytes(repo, args, fixed_key("tree", repo, commit, path), cache);
    if (!out) return std::unexpected(out.error());

    struct Entry {
        TreeLine line;
        std::string name;
    };
    std::vector<Entry> entries;
    for (auto piece : nul_pieces(**out)) {
        auto line = parse_tree_line(piece);
        if (!line) continue;
        size_t slash = line->path.rfind('/');
        std::string name = slash == std::string::npos ? line->path : line->path.substr(slash + 1);
        entries.push_back(Entry{std::move(*line), std::move(name)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        int ra = type_rank(a.line.type), rb = type_rank(b.line.type);
        if (ra != rb) return ra < rb;
        return a.name < b.name;
    });

    json list = json::array();
    for (const auto& e : entries) {
        list.push_back(json{{"mode", e.line.mode},
                            {"name", e.name},
                            {"oid", e.line.oid},
                            {"path", e.line.path},
                            {"size", e.line.size},
                            {"type", e.line.type}});
    }
    json parent = nullptr;
    if (!path.empty()) {
        size_t slash = path.rfind('/');
        parent = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
    }
    return json{{"commit", commit}, {"entries", std::move(list)}, {"parent", std::move(parent)},
                {"path", std::string(path)}, {"ref", std::string(ref)}};
}

// The file view at a resolved commit; `path` is checked and not empty.
std::expected<json, Status> file_at(const std::filesystem::path& repo, std::string_view ref, std::string_view path,
                                    const std::string& commit, FixedGitCache* cache) {
    auto listing = fixed_git_bytes(repo, {"ls-tree", "-l", "-z", "--end-of-options", commit, "--", std::string(path)},
                                   fixed_key("entry", repo, commit, path), cache);
    if (!listing) return std::unexpected(listing.error());

    std::optional<TreeLine> found;
    for (auto piece : nul_pieces(**listing)) {
        auto line = parse_tree_line(piece);
        if (line && line->path == path) {
            found = std::move(line);
            break;
        }
    }
    if (!found) return std::unexpected(404);
    if (found->type != "blob") return std::unexpected(400);

    json answer = {{"commit", commit}, {"oid", found->oid}, {"path", std::string(path)},
                   {"ref", std::string(ref)}, {"size", found->size}};
    if (found->size > kMaxFileRead) {
        answer["binary"] = true;
        answer["truncated"] = true;
        answer["too_large"] = true;
        answer["content"] = "";
        return answer;
    }
    auto blob_out = fixed_git_bytes(repo, {"cat-file", "-p", "--end-of-options", found->oid},
                                    fixed_key("blob", repo, found->oid), cache);
    if (!blob_out) return std::unexpected(blob_out.error());
    const std::string& blob = **blob_out;
    const size_t n = blob.size();
    std::string_view shown = std::string_view(blob).substr(0, std::min(n, kMaxShown));
    bool binary = shown.substr(0, kBinaryScan).find('\0') != std::string_view::npos ||
                  (n <= kMaxShown && !mw_core::utf8::is_valid(blob));
    answer["binary"] = binary;
    answer["truncated"] = n > kMaxShown;
    answer["too_large"] = false;
    answer["content"] = binary ? std::string() : mw_core::utf8::lossy(shown);
    return answer;
}

}  // namespace

std::expected<json, Status> repo_tree(const std::filesystem::path& repo, std::string_view ref, std::string_view path_in,
                                      FixedGitCache* cache) {
    auto path = validate_repo_browse_path(path_in);
    if (!path) return std::unexpected(path.error());
    auto commit = resolve_repo_commit(repo, ref);
    if (!commit) return std::unexpected(commit.error());
    return tree_at(repo, ref, *path, *commit, cache);
}

std::expected<json, Status> repo_file(const std::filesystem::path& repo, std::string_view ref, std::string_view path_in,
                                      FixedGitCache* cache) {
    auto path = validate_repo_browse_path(path_in);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) return std::unexpected(400);  // the root is not a file
    auto commit = resolve_repo_commit(repo, ref);
    if (!commit) return std::unexpected(commit.error());
    return file_at(repo, ref, *path, *commit, cache);
}

std::expected<std::shared_ptr<const std::string>, Status> browse_answer(BrowseView view, const std::filesystem::path& repo,
                                                                       std::string_view ref, std::string_view path_in,
                                                                       std::string_view name, FixedGitCache* cache) {
    auto path = validate_repo_browse_path(path_in);
    if (!path) return std::unexpected(path.error());
    if (view == BrowseView::File && path->empty()) return std::unexpected(400);  // the root is not a file
    auto commit = resolve_repo_commit(repo, ref);
    if (!commit) return std::unexpected(commit.error());
    // The answer is fixed by the commit, the path, the ref as given and the name it is served under.
    std::string key = fixed_key(view == BrowseView::Tree ? "tree answer" : "file answer", repo, *commit, *path);
    key.push_back('\0');
    key.append(ref).push_back('\0');
    key.append(name);
    if (cache)
        if (auto hit = cache->get(key)) return hit;
    auto answer = view == BrowseView::Tree ? tree_at(repo, ref, *path, *commit, cache) : file_at(repo, ref, *path, *commit, cache);
    if (!answer) return std::unexpected(answer.error());
    (*answer)["repo"] = name;
    auto body = std::make_shared<const std::string>(answer->dump(-1, ' ', false, json::error_handler_t::replace));
    if (cache) cache->put(key, *body);
    return body;
}

std::optional<std::pair<std::string, std::string>> normalize_ref_pair(std::string_view a_in, std::string_view b_in) {
    std::string_view a = text::trim(a_in), b = text::trim(b_in);
    if (is_ref_like(b) && is_hex_id(a)) return std::pair{lower(a), std::string(b)};
    if (is_ref_like(a) && is_hex_id(b)) return std::pair{lower(b), std::string(a)};
    return std::nullopt;
}

RefHistoryDetails history_details_from_refs(const std::vector<std::pair<std::string, std::string>>& input) {
    using Pair = std::pair<std::string, std::string>;  // (commit id, ref name)
    std::vector<Pair> pairs;
    for (const auto& [a, b] : input)
        if (auto p = normalize_ref_pair(a, b)) pairs.push_back(std::move(*p));
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    RefHistoryDetails details;
    for (std::string_view wanted : {"HEAD", "refs/heads/main", "refs/heads/master", "refs/heads/trunk"}) {
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.second == wanted; });
        if (it != pairs.end()) {
            details.head_sha = it->first;
            break;
        }
    }
    if (!details.head_sha) {
        const Pair* only = nullptr;
        size_t branches = 0;
        for (const auto& p : pairs)
            if (p.second.starts_with("refs/heads/")) ++branches, only = &p;
        if (branches == 1) details.head_sha = only->first;
    }

    for (const auto& p : pairs)
        if (p.second.starts_with("refs/heads/") || p.second.starts_with("refs/tags/")) details.refs.push_back(p);
    std::sort(details.refs.begin(), details.refs.end(),
              [](const Pair& x, const Pair& y) { return std::tie(x.second, x.first) < std::tie(y.second, y.first); });
    details.refs.erase(std::unique(details.refs.begin(), details.refs.end()), details.refs.end());
    if (details.refs.empty()) return details;

    mw_core::crypto::Sha256 h;
    if (details.head_sha) {
        h.update(std::string_view("head\0", 5)).update(*details.head_sha).update("\n");
    } else {
        for (const auto& [commit, name] : details.refs)
            h.update(name).update(std::string_view("\0", 1)).update(commit).update("\n");
    }
    auto digest = h.finish();
    details.history_id = mw_core::hex::encode(digest);
    return details;
}

}  // namespace marrowfen::api
