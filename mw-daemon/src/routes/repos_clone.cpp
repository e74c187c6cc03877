// Cloning a repository from a URL into a new folder and hosting it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "routes/repos.hpp"
#include "services/config_edits.hpp"
#include "services/hosted_repos.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/repo_name.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "mw_transport/text.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {
using namespace repos;
namespace text = mw_transport::text;

namespace {

// Longest a clone may run. The request's own time-out comes first: when it cuts the request
// short, git is stopped and its folder removed, so a retry is not blocked.
constexpr std::chrono::seconds kCloneTimeout{600};
constexpr std::chrono::seconds kCloneAnswerSlack{30};  // registering and answering after git ends

std::string sanitized_trim(std::string_view s) { return mw_core::sanitize_log(text::trim(s)); }

struct CloneOutcome {
    enum class Kind { Ok, TimedOut, Cancelled, StartFailed, GitFailed } kind = Kind::Ok;
    std::string detail;  // start failure text, or the stderr tail
    std::string status;
};

// Runs git into the folder that the caller created, and removes that folder whenever the clone
// does not finish well.
CloneOutcome run_clone(const std::string& url, const std::filesystem::path& target, std::vector<std::pair<std::string, std::string>> env,
                       const CancelFlag& cancel) {
    mw_core::process::Command cmd;
    cmd.program = "git";
    cmd.args = {"clone", "--", url, target.string()};
    cmd.env = std::move(env);
    cmd.timeout = kCloneTimeout;
    cmd.cancel = cancel;
    auto out = mw_core::process::run(cmd);
    CloneOutcome outcome;
    if (!out) {
        using K = mw_core::process::RunError::Kind;
        outcome.kind = out.error().kind == K::TimedOut    ? CloneOutcome::Kind::TimedOut
                       : out.error().kind == K::Cancelled ? CloneOutcome::Kind::Cancelled
                                                          : CloneOutcome::Kind::StartFailed;
        outcome.detail = out.error().message();
    } else if (!out->status.success()) {
        outcome.kind = CloneOutcome::Kind::GitFailed;
        outcome.detail = stderr_tail(out->err);
        outcome.status = out->status.to_string();
    }
    if (outcome.kind != CloneOutcome::Kind::Ok) {
        std::error_code ec;
        std::filesystem::remove_all(target, ec);
    }
    return outcome;
}

}  // namespace

namespace {

struct CloneBody {
    std::string url;
    std::string dest;
    std::optional<std::string> description;
};

Task<std::expected<CloneBody, Response>> read_clone_repo(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = record_object(std::move(*body), "CloneRepoRequest", {"url", "dest", "description"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "CloneRepoRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto url = reader->or_default<std::string>("url");
    if (!url) co_return std::unexpected(json_body_mismatch(url.error().message));
    auto dest_in = reader->or_default<std::string>("dest");
    if (!dest_in) co_return std::unexpected(json_body_mismatch(dest_in.error().message));
    auto description = reader->opt<std::string>("description");
    if (!description) co_return std::unexpected(json_body_mismatch(description.error().message));
    co_return CloneBody{std::move(*url), std::move(*dest_in), std::move(*description)};
}

}  // namespace

Task<std::optional<Response>> check_clone_repo(Request& req) {
    auto parsed = co_await read_clone_repo(req);
    co_return refusal_of(std::move(parsed));
}

namespace {

// One clone through its checks, git and the registration of the new repository.
struct RepoClone {
    const CloneBody& in;
    const std::string& url = in.url;
    const std::string url_trimmed{text::trim(url)};
    const std::string dest{text::trim(in.dest)};
    std::optional<std::string> name{};
    std::filesystem::path target{};
    std::string target_text{};
    std::vector<std::pair<std::string, std::string>> env{};

    // The URL, the name it gives and the folder it goes to; the refusal when one does not do.
    std::optional<Response> check_request(const ReadGuard& g) {
        std::string_view lead = text::trim(url);
        if (!(lead.starts_with("http://") || lead.starts_with("https://") || lead.starts_with("marrowfen://") ||
              lead.starts_with("file://"))) {
            mw_core::log::warn(kTarget, "clone rejected: bad scheme url={}", sanitized_trim(url));
            return Response::error(422, "url must use http, https, marrowfen, or file scheme");
        }
        name = clone_repo_name(url);
        if (!name || !mw_core::repo_name::check(*name)) {
            mw_core::log::warn(kTarget, "clone rejected: no repo name in url url={}", sanitized_trim(url));
            return Response::error(422, "could not derive a repo name from url");
        }
        std::error_code ec;
        if (dest.empty() || !std::filesystem::is_directory(dest, ec)) {
            mw_core::log::warn(kTarget, "clone rejected: dest is not a directory dest={}", mw_core::sanitize_log(dest));
            return Response::error(422, "dest must be an existing directory");
        }
        target = std::filesystem::path(dest) / *name;
        target_text = path_text(target);
        auto target_exists = [&] {
            std::error_code e;
            return std::filesystem::symlink_status(target, e).type() != std::filesystem::file_type::not_found;
        };
        if (target_exists()) {
            mw_core::log::warn(kTarget, "clone rejected: target exists target={}", mw_core::sanitize_log(target_text));
            return Response::error(409, target_text + " already exists");
        }
        // Registering a second entry of one name is impossible, and replacing the list would drop
        // the grants of the first: refuse before any git runs.
        if (find_repo(g->config, *name)) {
            mw_core::log::warn(kTarget, "clone rejected: name already hosted name={}", mw_core::sanitize_log(*name));
            return Response::error(409, "a repository named " + *name + " is already hosted");
        }
        // The folder of this program first, so that git finds the remote helper installed beside it.
        if (auto path = mw_core::process::path_with_own_folder()) env.emplace_back("PATH", *path);
        // The remote helper calls this daemon back, whatever its API port.
        env.emplace_back("MARROWFEN_DAEMON_URL", "http://127.0.0.1:" + std::to_string(g->config.api_port));
        return std::nullopt;
    }

    // The folder is made here, so that it is ours alone to remove if the clone fails; a folder
    // made in between by someone else is refused like one that was there before.
    std::optional<Response> make_folder() const {
        if (::mkdir(target.c_str(), 0777) != 0) {
            int err = errno;
            if (err == EEXIST) {
                mw_core::log::warn(kTarget, "clone rejected: target exists target={}", mw_core::sanitize_log(target_text));
                return Response::error(409, target_text + " already exists");
            }
            std::string why = std::error_code(err, std::generic_category()).message();
            mw_core::log::warn(kTarget, "clone failed: could not start git url={} error={}",
                               mw_core::sanitize_log(url_trimmed), mw_core::sanitize_log(why));
            return Response::error(502, "git clone failed to start: " + why);
        }
        return std::nullopt;
    }

    // Git's run on the transfer pool; the answer when it did not clone.
    Task<std::optional<Response>> run_git(const std::shared_ptr<RepoWork>& work) const {
        const std::string git_url = url_trimmed;
        auto job = [git_url, target = target, env = env](const CancelFlag& cancel) {
            return run_clone(git_url, target, env, cancel);
        };
        auto outcome = co_await offload(work->transfers(), std::move(job));
        switch (outcome.kind) {
            case CloneOutcome::Kind::Ok:
                break;
            case CloneOutcome::Kind::TimedOut:
            case CloneOutcome::Kind::Cancelled:
                mw_core::log::warn(kTarget, "clone failed: timed out url={}", mw_core::sanitize_log(url_trimmed));
                co_return Response::error(504, "git clone timed out");
            case CloneOutcome::Kind::StartFailed:
                mw_core::log::warn(kTarget, "clone failed: could not start git url={} error={}",
                                   mw_core::sanitize_log(url_trimmed), mw_core::sanitize_log(outcome.detail));
                co_return Response::error(502, "git clone failed to start: " + outcome.detail);
            case CloneOutcome::Kind::GitFailed:
                mw_core::log::warn(kTarget, "clone failed: git error url={} status={} tail={}",
                                   mw_core::sanitize_log(url_trimmed), outcome.status, mw_core::sanitize_log(outcome.detail));
                co_return Response::error(502, "git clone failed: " + outcome.detail);
        }
        co_return std::nullopt;
    }

    Response taken() const {
        // The copy can be large: it goes on the remover's thread, not under the lock.
        mw_compute::runner::discard_job_folder(target);
        return Response::error(409, "a repository named " + *name + " is already hosted");
    }

    // The new repository in the configuration and the hosted list, unless its name was taken
    // while git ran.
    Task<Response> register_repo(const SharedState& state) const {
        mw_core::config::RepoConfig entry;
        std::shared_ptr<ConfigEdits::Pending> saving;
        {
            auto w = co_await state->write();
            if (find_repo(w->config, *name)) {
                // Registered by another request while git ran: this clone cannot be hosted.
                mw_core::log::warn(kTarget, "clone registered: name already in repo list, skipping duplicate name={}",
                                   mw_core::sanitize_log(*name));
                w.release();
                co_return taken();
            }
            entry.name = *name;
            entry.path = target;
            entry.owner = w->identity.peer_id();
            entry.description = in.description;
            entry.seeding = true;
            // Entries the command line wrote since start-up stay; a name taken there is taken. Edits
            // run in the order handed over: of two clones of one name, the second finds the first's entry.
            saving = edit_config(*w, [entry](mw_core::Config& c) {
                if (find_repo(c, entry.name)) return false;
                c.repos.push_back(entry);
                return true;
            });
        }
        auto saved = co_await ConfigEdits::outcome(std::move(saving));
        if (saved && !*saved) {
            mw_core::log::warn(kTarget, "clone registered: name already in the configuration file, skipping name={}",
                               mw_core::sanitize_log(*name));
            co_return taken();
        }
        auto w = co_await state->write();
        if (find_repo(w->config, *name)) {
            // Taken meanwhile by a clone or add whose own save failed: this entry leaves the file again.
            mw_core::log::warn(kTarget, "clone registered: name already in repo list, skipping duplicate name={}",
                               mw_core::sanitize_log(*name));
            std::shared_ptr<ConfigEdits::Pending> undo;
            if (saved)
                undo = edit_config(*w, [entry](mw_core::Config& c) {
                    return std::erase_if(c.repos, [&](const auto& r) { return r.name == entry.name && r.path == entry.path; }) > 0;
                });
            w.release();
            if (undo) (void)co_await ConfigEdits::outcome(std::move(undo));
            co_return taken();
        }
        w->config.repos.push_back(std::move(entry));
        w->repos->acls.insert_or_assign(*name, mw_collab::acl::RepoAcl(w->identity, *name));
        if (!saved)
            mw_core::log::warn(kTarget, "clone registered but config save failed name={} error={}", mw_core::sanitize_log(*name),
                               mw_core::sanitize_log(saved.error().message()));
        else
            mw_core::log::info(kTarget, "clone registered and config saved name={}", mw_core::sanitize_log(*name));
        nlohmann::json answer = {{"name", *name}, {"path", target_text}, {"url", url_trimmed}};
        co_return json_answer(200, answer);
    }
};

}  // namespace

Task<Response> clone_repo(Request& req, const SharedState& state) {
    auto in = co_await read_clone_repo(req);
    if (!in) co_return std::move(in.error());
    // The clone has a limit of its own, answered 504: the request time-out must not come first. It is
    // lengthened only now, past the credential check, so that no stranger holds a connection that long.
    req.allow_at_least(kCloneTimeout + kCloneAnswerSlack);

    auto g = co_await state->read();
    RepoClone clone{.in = *in};
    auto work = repo_work(*g);
    mw_core::log::info(kTarget, "clone requested url={} dest={}", mw_core::sanitize_log(clone.url_trimmed),
                       mw_core::sanitize_log(clone.dest));
    if (auto refused = clone.check_request(g)) co_return std::move(*refused);
    // The lock is not held while git runs: writers would otherwise wait for the whole clone.
    g.release();

    if (auto refused = clone.make_folder()) co_return std::move(*refused);
    if (auto failed = co_await clone.run_git(work)) co_return std::move(*failed);
    mw_core::log::info(kTarget, "clone succeeded, registering repo name={} target={}", mw_core::sanitize_log(*clone.name),
                       mw_core::sanitize_log(clone.target_text));
    co_return co_await clone.register_repo(state);
}

std::optional<std::string> clone_repo_name(std::string_view url) {
    std::string s(url);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string_view v = text::trim(s);
    while (v.ends_with('/')) v.remove_suffix(1);
    for (size_t start = 0;;) {
        size_t slash = v.find('/', start);
        if (v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
            return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (auto scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
    auto first = v.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    v.remove_prefix(first + 1);
    while (v.ends_with('/')) v.remove_suffix(1);
    if (auto last = v.rfind('/'); last != std::string_view::npos) v.remove_prefix(last + 1);
    if (v.ends_with(".git")) v.remove_suffix(4);
    if (v.empty() || v == "." || v == "..") return std::nullopt;
    auto cps = text::code_points(v);
    if (!cps) return std::nullopt;
    for (const auto& c : *cps)
        if (text::is_control(c.cp)) return std::nullopt;
    return std::string(v);
}

std::string stderr_tail(std::string_view err) {
    std::string decoded = mw_core::utf8::lossy(err);
    auto lines = text::lines(decoded);
    std::string tail;
    size_t taken = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && taken < 5; ++it, ++taken) {
        if (taken) tail += '\n';
        tail += *it;
    }
    return tail;
}

}  // namespace marrowfen::api
