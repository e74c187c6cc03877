// History views of a hosted repository (refs, branches, log) and its single-job CI file.
#include <charconv>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/repos.hpp"
#include "routes/repos_git.hpp"
#include "services/log_cache.hpp"
#include "services/repo_work.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/git_bridge.hpp"
#include "mw_core/process.hpp"
#include "mw_transport/text.hpp"
#include "mw_workflow/workflow_snapshot.hpp"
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


constexpr std::string_view kLogFormat = "--format=%H|%h|%s|%an|%ar";

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The log view's answer from git's lines: "|" splits the first four fields, the date takes the rest.
std::string log_body(const std::vector<std::string_view>& lines) {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view line : lines) {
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
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The log at `commit` with each line's author time apart from git's words for it; nothing when git
// failed. A snapshot marked plain when its lines do not split as expected or git's words are not
// the ones relative_date gives (a translated git, say): the view runs the plain command then.
std::shared_ptr<LogSnapshot> read_log_snapshot(const std::filesystem::path& repo, const std::string& commit,
                                               const CancelFlag& cancel) {
    auto cmd = mw_core::process::git_command(repo, {"log", "--oneline", "-20", "--format=%H|%h|%s|%an|%x00%ar%x00%at", commit},
                                             kBrowseGitTimeout);
    cmd.cancel = cancel;
    auto snapshot = std::make_shared<LogSnapshot>();
    snapshot->made = std::chrono::steady_clock::now();
    const int64_t before = unix_now();
    auto out = mw_core::process::run(cmd);
    const int64_t after = unix_now();
    if (!out || !out->status.success()) return nullptr;
    auto plain = [](std::shared_ptr<LogSnapshot> s) {
        s->lines.clear();
        s->plain = true;
        return s;
    };
    std::string_view rest = out->out;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) return plain(std::move(snapshot));
        std::string_view record = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        size_t a = record.find('\0');
        size_t b = a == std::string_view::npos ? a : record.find('\0', a + 1);
        if (b == std::string_view::npos || record.find('\0', b + 1) != std::string_view::npos) return plain(std::move(snapshot));
        std::string_view age = record.substr(a + 1, b - a - 1), at_text = record.substr(b + 1);
        int64_t at = 0;
        auto [p, ec] = std::from_chars(at_text.data(), at_text.data() + at_text.size(), at);
        if (at_text.empty() || ec != std::errc() || p != at_text.data() + at_text.size()) return plain(std::move(snapshot));
        // git took its own clock somewhere between the two readings of ours.
        bool same = false;
        for (int64_t t = before; t <= after && !same; ++t) same = relative_date(at, t) == age;
        if (!same) return plain(std::move(snapshot));
        snapshot->lines.push_back(LogLine{std::string(record.substr(0, a)), at});
    }
    return snapshot;
}

// The answer from a snapshot, its dates rendered now; the last answer again while they read the same.
std::shared_ptr<const std::string> render_log(const LogSnapshot& s) {
    const int64_t now = unix_now();
    std::vector<std::string> ages;
    ages.reserve(s.lines.size());
    for (const auto& l : s.lines) ages.push_back(relative_date(l.at, now));
    {
        std::lock_guard g(s.m);
        if (s.answer && s.ages == ages) return s.answer;
    }
    // The bytes git would have printed, through the same decoding and split.
    std::string out;
    for (size_t i = 0; i < ages.size(); ++i) out.append(s.lines[i].head).append(ages[i]).push_back('\n');
    std::string decoded = mw_core::utf8::lossy(out);
    auto answer = std::make_shared<const std::string>(log_body(text::lines(decoded)));
    std::lock_guard g(s.m);
    s.ages = std::move(ages);
    s.answer = answer;
    return answer;
}

// The log view's answer. The lines at the HEAD commit are read from git once and kept; a
// repository whose HEAD does not resolve here, or whose git words dates otherwise, runs git each time.
std::expected<std::shared_ptr<const std::string>, Status> log_answer(const std::filesystem::path& repo, LogCache& cache,
                                                                     const CancelFlag& cancel) {
    if (auto commit = workflows::resolve_commit(repo, "HEAD^{commit}")) {
        std::string key = repo.native();
        key.push_back('\0');
        key.append(*commit);
        bool refresh = false;
        auto kept = cache.get(key, std::chrono::steady_clock::now(), refresh);
        if (kept && !refresh && !kept->plain) return render_log(*kept);
        if (!kept || refresh) {
            if (auto fresh = read_log_snapshot(repo, *commit, cancel)) {
                cache.put(key, fresh);
                if (!fresh->plain) return render_log(*fresh);
            } else if (kept) {
                kept->refreshing = false;
            }
        }
    }
    auto lines = git_lines(repo, {"log", "--oneline", "-20", std::string(kLogFormat)}, cancel);
    if (!lines) return std::unexpected(lines.error());
    std::vector<std::string_view> views(lines->begin(), lines->end());
    return std::make_shared<const std::string>(log_body(views));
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
    auto job = [f = folder->folder, work = folder->work](const CancelFlag& cancel) {
        return log_answer(f, work->logs(), cancel);
    };
    auto answer = co_await offload(folder->work->browse(), req.client.ip, std::move(job));
    if (!answer) co_return Response::bare(answer.error());
    co_return Response::json_text(200, **answer);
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
