#include "mw_transport/bundle.hpp"

#include <cctype>
#include <set>

#include <fmt/core.h>

#include "mw_core/process.hpp"

namespace mw_transport::bundle {

std::expected<void, mw_core::ContextError> create_bundle(const std::filesystem::path& repo,
                                                         const std::filesystem::path& bundle_path,
                                                         std::chrono::milliseconds timeout) {
    // The path is ours, never an option: "--all" follows it as git's usage wants.
    std::string path = bundle_path.string();
    if (!path.empty() && path.front() == '-') path = "./" + path;
    auto cmd = mw_core::process::git_command(repo, {"bundle", "create", path, "--all"}, timeout);
    cmd.out = mw_core::process::Stdio::Inherit;
    cmd.err = mw_core::process::Stdio::Inherit;
    auto out = mw_core::process::run(cmd);
    if (!out) {
        if (out.error().kind == mw_core::process::RunError::Kind::TimedOut)
            return std::unexpected(mw_core::ContextError("git bundle create timed out"));
        return std::unexpected(mw_core::ContextError(out.error().message()).context("failed to run git bundle create"));
    }
    if (!out->status.success())
        return std::unexpected(
            mw_core::ContextError(fmt::format("git bundle create failed with status {}", out->status.to_string())));
    return {};
}

namespace {

std::expected<mw_core::process::Output, mw_core::ContextError> run_git(const std::filesystem::path& repo,
                                                                       std::vector<std::string> args, std::string input,
                                                                       std::chrono::milliseconds timeout) {
    const std::string what = "git " + args.front();
    auto cmd = mw_core::process::git_command(repo, std::move(args), timeout);
    cmd.input = std::move(input);
    auto out = mw_core::process::run(cmd);
    if (!out) {
        if (out.error().kind == mw_core::process::RunError::Kind::TimedOut)
            return std::unexpected(mw_core::ContextError(what + " timed out"));
        return std::unexpected(mw_core::ContextError(out.error().message()).context("failed to run " + what));
    }
    if (!out->status.success())
        return std::unexpected(mw_core::ContextError(fmt::format("{} failed with status {}", what, out->status.to_string())));
    return std::move(*out);
}

}  // namespace

std::optional<std::string> have_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return std::nullopt;
    std::string id;
    for (unsigned char c : text) {
        if (!std::isxdigit(c)) return std::nullopt;
        id.push_back(static_cast<char>(std::tolower(c)));
    }
    return id;
}

std::expected<std::vector<std::string>, mw_core::ContextError> known_commits(const std::filesystem::path& repo,
                                                                             const std::vector<std::string>& haves,
                                                                             std::chrono::milliseconds timeout) {
    std::vector<std::string> asked;
    std::set<std::string> seen;
    for (const auto& h : haves)
        if (auto id = have_id(h); id && seen.insert(*id).second) asked.push_back(*id);
    if (asked.empty()) return asked;
    std::string query;
    for (const auto& id : asked) query += id + "\n";
    auto out = run_git(repo, {"cat-file", "--batch-check"}, std::move(query), timeout);
    if (!out) return std::unexpected(out.error());
    // One line per query, in order: "<id> commit <size>", "<id> missing" and the like.
    std::vector<std::string> found;
    std::string_view rest = out->out;
    for (const auto& id : asked) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.starts_with(id + " commit ")) found.push_back(id);
    }
    return found;
}

std::expected<std::string, mw_core::ContextError> prerequisite_lines(const std::filesystem::path& repo,
                                                                     const std::vector<std::string>& tips,
                                                                     const std::vector<std::string>& haves,
                                                                     std::chrono::milliseconds timeout) {
    std::string revs;
    for (const auto& t : tips) revs += t + "\n";
    for (const auto& h : haves) revs += "^" + h + "\n";
    auto out = run_git(repo, {"rev-list", "--boundary", "--pretty=oneline", "--stdin"}, std::move(revs), timeout);
    if (!out) return std::unexpected(out.error());
    std::string lines;
    std::set<std::string, std::less<>> seen;
    std::string_view rest = out->out;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.starts_with('-')) continue;
        auto id = line.substr(1, line.find(' ') == std::string_view::npos ? std::string_view::npos : line.find(' ') - 1);
        if (seen.emplace(id).second) lines += std::string(line) + "\n";
    }
    return lines;
}

}  // namespace mw_transport::bundle
