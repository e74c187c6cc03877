// Looking inside a hosted repository at any commit: one directory, or one file.
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/repos.hpp"
#include "routes/repos_git.hpp"
#include "services/state.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using namespace repos;

namespace {

Task<Response> browse(Request& req, const SharedState& state, BrowseView view) {
    auto query = query_map(req, {"ref", "path", "owner", "head_sha"});
    if (!query) co_return std::move(query.error());
    const std::string name = req.param("name");
    std::filesystem::path folder;
    std::shared_ptr<RepoWork> work;
    {
        auto g = co_await state->read();
        const auto* repo = find_repo(g->config, name);
        if (!repo) co_return Response::bare(404);
        // An unseeded repository is private: without credentials it does not exist.
        if (!repo->seeding && !check_auth(req, g->api_token, std::nullopt)) co_return Response::bare(404);
        folder = repo->path;
        work = repo_work(*g);
    }
    std::optional<std::string> ref_in;
    if (auto it = query->find("ref"); it != query->end()) ref_in = it->second;
    auto ref = browse_ref(ref_in);
    if (!ref) co_return Response::bare(ref.error());
    std::string path_in;
    if (auto it = query->find("path"); it != query->end()) path_in = it->second;
    auto path = validate_repo_browse_path(path_in);
    if (!path) co_return Response::bare(path.error());

    auto job = [folder, r = *ref, p = std::string(*path), view, work, name](const CancelFlag&) {
        return browse_answer(view, folder, r, p, name, &work->fixed());
    };
    auto answer = co_await offload(work->browse(), req.client.ip, std::move(job));
    if (!answer) co_return Response::bare(answer.error());
    co_return Response::json_text(200, **answer);
}

}  // namespace

Task<Response> get_repo_tree(Request& req, const SharedState& state) { co_return co_await browse(req, state, BrowseView::Tree); }

Task<Response> get_repo_file(Request& req, const SharedState& state) { co_return co_await browse(req, state, BrowseView::File); }

}  // namespace marrowfen::api
