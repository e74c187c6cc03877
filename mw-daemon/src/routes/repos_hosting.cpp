// Hosting: list, show, register and unregister the repositories this node serves.
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/repos.hpp"
#include "services/config_edits.hpp"
#include "services/hosted_repos.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/repo_name.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
namespace repos {

std::expected<mw_core::json::Json, Response> record_object(mw_core::json::Json body, std::string_view record,
                                                           std::initializer_list<std::string_view> keys) {
    // Moved, never copied: a copy of a JSON tree walks it recursively.
    if (body.is_object()) return body;
    if (!body.is_array())
        return std::unexpected(json_body_mismatch(mw_core::json::invalid_type(body, "struct " + std::string(record)).message));
    if (body.size() > keys.size())
        return std::unexpected(json_body_mismatch("invalid length " + std::to_string(body.size()) + ", expected struct " +
                                                  std::string(record) + " with " + std::to_string(keys.size()) +
                                                  " elements"));
    mw_core::json::Json obj = mw_core::json::Json::object();
    size_t i = 0;
    for (auto key : keys) {
        if (i >= body.size()) break;
        obj[std::string(key)] = std::move(body[i++]);
    }
    return obj;
}

std::string path_text(const std::filesystem::path& p) { return mw_core::utf8::lossy(p.native()); }

}  // namespace repos

using namespace repos;

nlohmann::json repo_to_json(const mw_core::config::RepoConfig& repo) {
    std::string owner = repo.owner.to_string();
    nlohmann::json j;
    // The full id: another node follows a name tag only once its user has pinned it.
    j["clone_url"] = "marrowfen://" + owner + "/" + repo.name;
    j["description"] = repo.description ? nlohmann::json(*repo.description) : nlohmann::json(nullptr);
    j["name"] = repo.name;
    j["owner"] = owner;
    j["path"] = path_text(repo.path);
    j["seeding"] = repo.seeding;
    return j;
}

namespace {

// The add route's test: a bare repository (HEAD), a work tree (.git), or a folder git itself
// places inside a repository.
bool is_git_repo(const std::filesystem::path& path, const CancelFlag& cancel) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path / "HEAD", ec).type() != std::filesystem::file_type::not_found && !ec)
        return true;
    if (std::filesystem::symlink_status(path / ".git", ec).type() != std::filesystem::file_type::not_found && !ec)
        return true;
    auto cmd = mw_core::process::git_command(path, {"rev-parse", "--git-dir"}, std::chrono::seconds(30));
    cmd.cancel = cancel;
    auto out = mw_core::process::run(cmd);
    return out && out->status.success();
}

// The last component of the path without its ".git" endings; "unnamed" when there is none.
std::string name_from_path(std::string_view path) {
    std::string_view last;
    bool parent = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".") {
            last = part;
            parent = part == "..";
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (last.empty() || parent) return "unnamed";
    std::string name = mw_core::utf8::lossy(last);
    while (name.ends_with(".git")) name.resize(name.size() - 4);
    return name;
}

Response already_hosted(std::string_view name) {
    return Response::error(409, "a repository named " + std::string(name) + " is already hosted");
}

}  // namespace

namespace {
// The folder on this machine is the local user's business: others see null in its place.
nlohmann::json repo_for(const Request& req, const AppState& s, const mw_core::config::RepoConfig& repo) {
    auto j = repo_to_json(repo);
    if (!check_auth(req, s.api_token, std::nullopt)) j["path"] = nullptr;
    return j;
}
}  // namespace

Task<Response> list_repos(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : g->config.repos) list.push_back(repo_for(req, *g, r));
    co_return json_answer(200, list);
}

Task<Response> get_repo(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto* repo = find_repo(g->config, req.param("name"));
    if (!repo) co_return Response::bare(404);
    co_return json_answer(200, repo_for(req, *g, *repo));
}

namespace {

struct AddRepoBody {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> description;
};

Task<std::expected<AddRepoBody, Response>> read_add_repo(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = record_object(std::move(*body), "AddRepoRequest", {"path", "name", "description"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "AddRepoRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto path_in = reader->req<std::string>("path");
    if (!path_in) co_return std::unexpected(json_body_mismatch(path_in.error().message));
    auto name_in = reader->opt<std::string>("name");
    if (!name_in) co_return std::unexpected(json_body_mismatch(name_in.error().message));
    auto description = reader->opt<std::string>("description");
    if (!description) co_return std::unexpected(json_body_mismatch(description.error().message));
    co_return AddRepoBody{std::move(*path_in), std::move(*name_in), std::move(*description)};
}

}  // namespace

Task<std::optional<Response>> check_add_repo(Request& req) {
    auto parsed = co_await read_add_repo(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> add_repo(Request& req, const SharedState& state) {
    auto in = co_await read_add_repo(req);
    if (!in) co_return std::move(in.error());

    std::shared_ptr<RepoWork> work;
    {
        auto r = co_await state->read();
        work = repo_work(*r);
    }

    const std::string path = in->path;
    std::string name = in->name ? *in->name : name_from_path(path);
    // The name becomes a URL segment and folder names under the data folder.
    if (auto named = mw_core::repo_name::check(name); !named) {
        mw_core::log::warn(kTarget, "add repo rejected: bad name name={}", mw_core::sanitize_log(name));
        co_return Response::error(422, named.error());
    }
    // git runs with no lock held (it may take up to its time-out); the name is checked after it,
    // under the write lock, so that two adds of one name cannot both pass.
    auto check = [path](const CancelFlag& cancel) { return is_git_repo(path, cancel); };
    bool ok = co_await offload(work->browse(), req.client.ip, std::move(check));
    if (!ok) {
        mw_core::log::warn(kTarget, "add repo rejected: not a git repo path={}", mw_core::sanitize_log(path));
        co_return Response::bare(400);
    }
    mw_core::config::RepoConfig entry;
    std::shared_ptr<ConfigEdits::Pending> saving;
    {
        auto g = co_await state->write();
        // A second entry of one name would be unreachable, and a fresh list would drop the grants
        // of the first.
        if (find_repo(g->config, name)) {
            mw_core::log::warn(kTarget, "add repo rejected: name already hosted name={}", mw_core::sanitize_log(name));
            co_return already_hosted(name);
        }
        entry.name = name;
        entry.path = path;
        entry.owner = g->identity.peer_id();
        entry.description = in->description;
        entry.seeding = true;
        // The file may hold entries the command line added since start-up: they are kept, and a
        // name taken there is taken. Edits run in the order handed over: of two adds of one name,
        // the second finds the first's entry in the file.
        saving = edit_config(*g, [entry](mw_core::Config& c) {
            if (find_repo(c, entry.name)) return false;
            c.repos.push_back(entry);
            return true;
        });
    }
    nlohmann::json answer = repo_to_json(entry);
    auto saved = co_await ConfigEdits::outcome(std::move(saving));
    if (saved && !*saved) {
        mw_core::log::warn(kTarget, "add repo rejected: name already in the configuration file name={}",
                           mw_core::sanitize_log(name));
        co_return already_hosted(name);
    }
    auto g = co_await state->write();
    if (find_repo(g->config, name)) {
        // Taken meanwhile by an add whose own save failed: this entry leaves the file again.
        mw_core::log::warn(kTarget, "add repo rejected: name already hosted name={}", mw_core::sanitize_log(name));
        if (saved) {
            auto undo = edit_config(*g, [entry](mw_core::Config& c) {
                return std::erase_if(c.repos, [&](const auto& r) { return r.name == entry.name && r.path == entry.path; }) > 0;
            });
            g.release();
            (void)co_await ConfigEdits::outcome(std::move(undo));
        }
        co_return already_hosted(name);
    }
    if (!saved)
        mw_core::log::warn(kTarget, "repo added but config save failed error={}", mw_core::sanitize_log(saved.error().message()));
    mw_collab::acl::RepoAcl acl(g->identity, name);
    mw_core::log::info(kTarget, "repo added name={} path={}", mw_core::sanitize_log(name), mw_core::sanitize_log(path));
    g->config.repos.push_back(std::move(entry));
    g->repos->acls.insert_or_assign(name, std::move(acl));
    co_return json_answer(200, answer);
}

Task<Response> remove_repo(Request& req, const SharedState& state) {
    const std::string& name = req.param("name");
    auto g = co_await state->write();
    auto removed = std::erase_if(g->config.repos, [&](const auto& r) { return r.name == name; });
    g->repos->acls.erase(name);
    if (removed == 0) {
        mw_core::log::warn(kTarget, "remove repo: not found name={}", mw_core::sanitize_log(name));
        co_return Response::bare(404);
    }
    mw_core::log::info(kTarget, "repo removed name={}", mw_core::sanitize_log(name));
    auto saving = edit_config(*g, [name](mw_core::Config& c) {
        std::erase_if(c.repos, [&](const auto& r) { return r.name == name; });
        return true;
    });
    g.release();  // the file is written without the lock
    auto saved = co_await ConfigEdits::outcome(std::move(saving));
    if (!saved)
        mw_core::log::warn(kTarget, "repo removed but config save failed name={} error={}", mw_core::sanitize_log(name),
                           mw_core::sanitize_log(saved.error().message()));
    co_return Response::bare(200);
}

}  // namespace marrowfen::api
