// The workflows of a hosted repository as the next push, dispatch or schedule would read them.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "routes/handlers.hpp"
#include "services/state.hpp"
#include "mw_jobs/workflow_runs.hpp"
#include "mw_core/utf8.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

Task<Response> list_workflows(Request& req, const SharedState& state) {
    std::filesystem::path folder;
    std::shared_ptr<RepoWork> work;
    {
        auto g = co_await state->read();
        const auto* repo = find_repo(g->config, req.param("name"));
        if (!repo) co_return Response::bare(404);
        folder = repo->path;
        work = repo_work(*g);
    }
    // The files of the HEAD commit, never the working tree that pushes leave behind.
    auto load = [folder](const CancelFlag&) { return workflows::load_commit_workflows(folder, "HEAD"); };
    auto loaded = co_await offload(work->browse(), req.client.ip, std::move(load));

    nlohmann::json errors = nlohmann::json::array();
    nlohmann::json warnings = nlohmann::json::array();
    nlohmann::json list = nlohmann::json::array();
    if (loaded)
        for (const auto& [path, parsed] : loaded->entries) {
            std::string file = path.filename().string();
            if (!mw_core::utf8::is_valid(file)) file.clear();
            if (!parsed) {
                nlohmann::json e;
                e["error"] = mw_core::utf8::lossy(parsed.error().message);
                e["file"] = file;
                errors.push_back(std::move(e));
                continue;
            }
            // Warnings name the file by its place in the repository: both folders may hold one name.
            std::string in_repo = file;
            if (!file.empty()) {
                const auto dir = path.parent_path();
                const std::string folder = dir.parent_path().filename().string() + "/" + dir.filename().string();
                for (auto known : mw_compute::workflow::kWorkflowDirs)
                    if (folder == known) in_repo = folder + "/" + file;
            }
            for (const auto& text : parsed->warnings) {
                nlohmann::json w;
                w["file"] = in_repo;
                w["warning"] = mw_core::utf8::lossy(text);
                warnings.push_back(std::move(w));
            }
            std::vector<std::string> jobs;
            for (const auto& [id, job] : parsed->jobs) jobs.push_back(id);
            std::sort(jobs.begin(), jobs.end());
            nlohmann::json triggers = nlohmann::json::array();
            if (parsed->triggers.push) triggers.push_back("push");
            if (parsed->triggers.pull_request) triggers.push_back("pull_request");
            if (parsed->triggers.workflow_dispatch) triggers.push_back("workflow_dispatch");
            nlohmann::json w;
            w["file"] = file;
            w["jobs"] = jobs;
            w["name"] = parsed->name.empty() ? file : parsed->name;
            w["triggers"] = std::move(triggers);
            list.push_back(std::move(w));
        }
    nlohmann::json j;
    j["errors"] = std::move(errors);
    j["repo"] = req.param("name");
    j["warnings"] = std::move(warnings);
    j["workflows"] = std::move(list);
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
