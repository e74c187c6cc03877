// Merge request acceptance: fetch the source branch through the marrowfen remote helper and
// merge it into the target branch with a merge commit.
#include <unistd.h>

#include <array>
#include <climits>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "services/collaboration.hpp"
#include "services/state.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
namespace {

using mw_collab::merge_request::MergeRequestStatus;
using GitRun = std::expected<mw_core::process::Output, mw_core::process::RunError>;

GitRun run_git_blocking(const std::filesystem::path& repo, const std::filesystem::path& config_path,
                        std::vector<std::string> args, uint16_t api_port) {
    mw_core::process::Command cmd;
    cmd.program = "git";
    cmd.args = {"-C", repo.native()};
    for (auto& a : args) cmd.args.push_back(std::move(a));
    cmd.env.emplace_back("MARROWFEN_CONFIG", mw_core::utf8::lossy(config_path.native()));
    cmd.env.emplace_back("MARROWFEN_DAEMON_URL", "http://127.0.0.1:" + std::to_string(api_port));
    // The running program's folder first, so that git finds git-remote-marrowfen beside it.
    if (auto path = mw_core::process::path_with_own_folder()) cmd.env.emplace_back("PATH", std::move(*path));
    cmd.timeout = std::chrono::seconds(300);
    // No cancel flag: a merge cut short would leave the work tree half merged.
    return mw_core::process::run(cmd);
}

// One merge request accepted in the repository's own folder: its checks against the state, then
// git's fetch, checkout and merge.
struct MergeAcceptance {
    const SharedState& state;
    const std::string& name;
    const std::string& id;
    std::filesystem::path folder{}, config_path{};
    mw_core::PeerId node_id{};
    uint16_t api_port = 0;
    std::shared_ptr<RepoWork> work{};
    mw_collab::merge_request::MergeRequest mr{};

    auto git(std::vector<std::string> args) const {
        return offload(work->transfers(), [folder = folder, config_path = config_path, api_port = api_port,
                                           args = std::move(args)](const CancelFlag&) mutable {
            return run_git_blocking(folder, config_path, std::move(args), api_port);
        });
    }

    // The repository and the request as the state holds them; the answer when that ends it.
    Task<std::optional<Response>> read_state() {
        auto g = co_await state->read();
        const auto* repo = find_repo(g->config, name);
        if (!repo) co_return Response::error(404, "unknown repo");
        if (repo->owner != g->identity.peer_id()) co_return Response::error(403, "only the repo owner can accept");
        const auto* found = g->collab->merge_requests.get(id);
        if (!found || found->target_repo != name) co_return Response::error(404, "unknown merge request");
        switch (g->collab->merge_requests.status_of(id)) {
            case MergeRequestStatus::Merged: co_return json_answer(200, nlohmann::json{{"id", id}, {"status", "merged"}});
            case MergeRequestStatus::Closed: co_return Response::error(409, "merge request is closed");
            case MergeRequestStatus::Open: break;
        }
        folder = repo->path;
        node_id = g->identity.peer_id();
        config_path = g->config_path;
        api_port = g->config.api_port;
        work = repo_work(*g);
        mr = *found;
        co_return std::nullopt;
    }

    // The source branch fetched and the target branch checked out; the answer when git fails.
    Task<std::optional<Response>> fetch_and_check_out() const {
        // Exactly the named branch, so FETCH_HEAD holds one head and the merge has two parents.
        std::string url = "marrowfen://" + mr.author.to_string() + "/" + mr.source_repo;
        std::vector<std::string> fetch_args{"fetch", url, "refs/heads/" + mr.source_branch};
        GitRun fetch = co_await git(std::move(fetch_args));
        if (!fetch) co_return Response::error(502, "fetch failed: " + fetch.error().message());
        if (!fetch->status.success()) co_return Response::error(502, "fetch failed: " + mw_core::utf8::lossy(fetch->err));

        std::vector<std::string> checkout_args{"checkout", mr.target_branch};
        GitRun checkout = co_await git(std::move(checkout_args));
        if (!checkout) co_return Response::error(502, "checkout failed: " + checkout.error().message());
        if (!checkout->status.success()) co_return Response::error(502, "checkout of target branch failed");
        co_return std::nullopt;
    }

    // The merge commit; the answer when git does not make it.
    Task<std::optional<Response>> merge(const std::string& node_name, const std::string& node_email) const {
        // The merge commit is the node's when the user has given git no identity of their own (a
        // daemon whose HOME holds no git configuration, as under `make run`).
        std::vector<std::string> merge_args;
        const std::array<std::pair<std::string, std::string>, 2> identity{{{"user.name", node_name}, {"user.email", node_email}}};
        for (const auto& [key, value] : identity) {
            std::vector<std::string> probe{"config", key};
            GitRun set = co_await git(std::move(probe));
            if (!set || !set->status.success()) {
                merge_args.push_back("-c");
                merge_args.push_back(key + "=" + value);
            }
        }
        merge_args.insert(merge_args.end(), {"merge", "--no-ff", "FETCH_HEAD", "-m"});
        merge_args.push_back("Merge " + id + ": " + mr.title);
        GitRun merge = co_await git(std::move(merge_args));
        if (!merge) co_return Response::error(502, "merge failed: " + merge.error().message());
        if (!merge->status.success()) {
            // Unmerged paths mean conflicts; anything else is git's own refusal, said as git says it.
            std::vector<std::string> unmerged_args{"diff", "--name-only", "--diff-filter=U"};
            GitRun unmerged = co_await git(std::move(unmerged_args));
            const bool conflicts = unmerged && unmerged->status.success() && !mw_core::identity::trim(unmerged->out).empty();
            std::vector<std::string> abort_args{"merge", "--abort"};
            co_await git(std::move(abort_args));
            mw_core::log::warn(repos::kTarget, "merge request not merged repo={} id={}", mw_core::sanitize_log(name),
                               mw_core::sanitize_log(id));
            if (conflicts) co_return Response::error(409, "merge has conflicts; resolve them in the source branch");
            std::string why(mw_core::identity::trim(mw_core::utf8::lossy(merge->err)));
            if (why.empty()) why = std::string(mw_core::identity::trim(mw_core::utf8::lossy(merge->out)));
            co_return Response::error(502, "merge failed: " + why);
        }
        co_return std::nullopt;
    }
};

}  // namespace

Task<Response> accept_merge_request(Request& req, const SharedState& state) {
    const std::string& name = req.param("name");
    const std::string& id = req.param("id");
    MergeAcceptance accept{.state = state, .name = name, .id = id};
    if (auto answered = co_await accept.read_state()) co_return std::move(*answered);
    const std::string node_name = mw_core::identity::load_display_name().value_or("marrowfen node");
    const std::string node_email = accept.node_id.to_string() + "@marrowfen.invalid";
    // Requests stored before branch names were checked could still carry an option.
    if (accept.mr.source_branch.starts_with('-') || accept.mr.target_branch.starts_with('-'))
        co_return Response::error(400, "branch names may not start with '-'");

    if (auto failed = co_await accept.fetch_and_check_out()) co_return std::move(*failed);
    if (auto failed = co_await accept.merge(node_name, node_email)) co_return std::move(*failed);
    {
        auto g = co_await state->write();
        g->collab->merge_requests.set_status(id, MergeRequestStatus::Merged);
    }
    mw_core::log::info(repos::kTarget, "merge request merged repo={} id={}", mw_core::sanitize_log(name),
                       mw_core::sanitize_log(id));
    co_return json_answer(200, nlohmann::json{{"id", id}, {"status", "merged"}});
}

}  // namespace marrowfen::api
