// History views of a hosted repository (refs, branches, log) and its single-job CI file.
#include <fstream>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/repos.hpp"
#include "routes/repos_git.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/git_bridge.hpp"
#include "mw_core/process.hpp"
#include "mw_transport/text.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using namespace repos;
namespace text = mw_transport::text;

namespace {

constexpr size_t kCiConfigMax = 65536;

struct RepoAt {
    std::filesystem::path folder;
    std::shared_ptr<RepoWork> work;
};

// The folder of a configured repository and the pools to run git on, or nothing; the lock is
// released on return. An unseeded repository's history is private as its tree and files are:
// callers without the local credentials are told it does not exist.
Task<std::optional<RepoAt>> repo_folder(const Request& req, const SharedState& state, std::string_view name) {
    auto g = co_await state->read();
    const auto* repo = find_repo(g->config, name);
    if (!repo) co_return std::nullopt;
    if (!repo->seeding && !check_auth(req, g->api_token, std::nullopt)) co_return std::nullopt;
    co_return RepoAt{repo->path, repo_work(*g)};
}

// git's standard output as lines, or the status for a git that could not run.
std::expected<std::vector<std::string>, Status> git_lines(const std::filesystem::path& repo, std::vector<std::string> args,
                                                          const CancelFlag& cancel) {
    auto cmd = mw_core::process::git_command(repo, std::move(args), kBrowseGitTimeout);
    cmd.cancel = cancel;
    auto out = mw_core::process::run(cmd);
    if (!out) return std::unexpected(out.error().kind == mw_core::process::RunError::Kind::Start ? 500 : 504);
    std::string decoded = mw_core::utf8::lossy(out->out);
    std::vector<std::string> lines;
    for (auto l : text::lines(decoded)) lines.emplace_back(l);
    return lines;
}

}  // namespace

Task<Response> get_repo_refs(Request& req, const SharedState& state) {
    auto folder = co_await repo_folder(req, state, req.param("name"));
    if (!folder) co_return Response::bare(404);
    auto job = [f = folder->folder](const CancelFlag&) { return mw_transport::git_bridge::list_refs(f); };
    auto refs = co_await offload(folder->work->browse(), req.client.ip, std::move(job));
    if (!refs) {
        mw_core::log::error(kTarget, "cannot list refs of '{}': {}", mw_core::sanitize_log(req.param("name")),
                            mw_core::sanitize_log(refs.error().message));
        co_return Response::error(500, "cannot list refs");
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, name] : *refs) list.push_back(nlohmann::json::array({id, name}));
    co_return json_answer(200, list);
}

Task<Response> get_repo_branches(Request& req, const SharedState& state) {
    auto folder = co_await repo_folder(req, state, req.param("name"));
    if (!folder) co_return Response::bare(404);
    auto job = [f = folder->folder](const CancelFlag& cancel) {
        return git_lines(f, {"branch", "-a", "--format=%(refname:short) %(objectname:short) %(subject)"}, cancel);
    };
    auto lines = co_await offload(folder->work->browse(), req.client.ip, std::move(job));
    if (!lines) co_return Response::bare(lines.error());
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view line : *lines) {
        size_t first = line.find(' ');
        std::string_view name = line.substr(0, first), sha, message;
        if (first != std::string_view::npos) {
            std::string_view rest = line.substr(first + 1);
            size_t second = rest.find(' ');
            sha = rest.substr(0, second);
            if (second != std::string_view::npos) message = rest.substr(second + 1);
        }
        list.push_back({{"message", message}, {"name", name}, {"sha", sha}});
    }
    co_return json_answer(200, list);
}

Task<Response> get_repo_log(Request& req, const SharedState& state) {
    auto folder = co_await repo_folder(req, state, req.param("name"));
    if (!folder) co_return Response::bare(404);
    auto job = [f = folder->folder](const CancelFlag& cancel) {
        return git_lines(f, {"log", "--oneline", "-20", "--format=%H|%h|%s|%an|%ar"}, cancel);
    };
    auto lines = co_await offload(folder->work->browse(), req.client.ip, std::move(job));
    if (!lines) co_return Response::bare(lines.error());
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view line : *lines) {
        std::vector<std::string_view> parts;
        while (parts.size() < 4) {
            size_t bar = line.find('|');
            if (bar == std::string_view::npos) break;
            parts.push_back(line.substr(0, bar));
            line.remove_prefix(bar + 1);
        }
        if (parts.size() < 4) continue;
        parts.push_back(line);
        list.push_back({{"author", parts[3]}, {"message", parts[2]}, {"sha", parts[0]}, {"short_sha", parts[1]}, {"time", parts[4]}});
    }
    co_return json_answer(200, list);
}

Task<Response> get_ci_config(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto* repo = find_repo(g->config, req.param("name"));
    if (!repo) co_return Response::bare(404);
    const auto file = repo->path / ".marrowfen-ci.yml";
    g.release();  // the file is read without the lock
    std::ifstream in(file, std::ios::binary);
    if (!in) co_return Response::bare(404);
    // One byte past the limit is enough to know the file is too long.
    std::string yaml(kCiConfigMax + 1, '\0');
    in.read(yaml.data(), static_cast<std::streamsize>(yaml.size()));
    if (in.bad()) co_return Response::bare(404);
    yaml.resize(static_cast<size_t>(in.gcount()));
    if (yaml.size() <= kCiConfigMax && !mw_core::utf8::is_valid(yaml)) co_return Response::bare(404);
    if (yaml.size() > kCiConfigMax) co_return Response::bare(413);
    co_return json_answer(200, nlohmann::json{{"yaml", yaml}});
}

}  // namespace marrowfen::api
