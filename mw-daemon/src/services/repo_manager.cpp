#include "mw_daemon/services/repo_manager.hpp"

#include <optional>
#include <string>

#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"

namespace marrowfen::repo_manager {

namespace {

// The trimmed standard output of a git run in `dir` that exited with status 0.
std::optional<std::string> git_answer(const std::filesystem::path& dir, std::vector<std::string> args) {
    mw_core::process::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = dir;
    cmd.out = mw_core::process::Stdio::Capture;
    cmd.err = mw_core::process::Stdio::Capture;
    cmd.timeout = git_timeout;
    auto r = mw_core::process::run(cmd);
    if (!r || !r->status.success()) return std::nullopt;
    return mw_core::identity::trim(mw_core::utf8::lossy(r->out));
}

}  // namespace

mw_core::protocol::RepoAnnouncement RepoManager::make_announcement(const mw_core::Identity& identity,
                                                                   const mw_core::config::RepoConfig& repo) const {
    mw_core::protocol::RepoAnnouncement a;
    a.owner = identity.peer_id();
    a.name = repo.name;
    a.description = repo.description.value_or("");
    a.head = git_answer(repo.path, {"rev-parse", "HEAD"}).value_or("0000000");
    a.default_branch = git_answer(repo.path, {"symbolic-ref", "--short", "HEAD"}).value_or("main");
    a.display_name = mw_core::identity::load_display_name();
    a.sign(identity);
    return a;
}

}  // namespace marrowfen::repo_manager
