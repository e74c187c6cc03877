#include "mw_transport/git_bridge.hpp"

#include "mw_core/process.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/text.hpp"

namespace mw_transport::git_bridge {

std::vector<std::pair<std::string, std::string>> parse_show_ref(std::string_view output) {
    std::vector<std::pair<std::string, std::string>> refs;
    const std::string decoded = mw_core::utf8::lossy(output);
    for (std::string_view line : text::lines(decoded)) {
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        refs.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
    }
    return refs;
}

std::expected<std::vector<std::pair<std::string, std::string>>, mw_core::ContextError> list_refs(
    const std::filesystem::path& repo, std::chrono::milliseconds timeout) {
    auto cmd = mw_core::process::git_command(repo, {"show-ref", "--head"}, timeout);
    auto out = mw_core::process::run(cmd);
    if (!out) {
        if (out.error().kind == mw_core::process::RunError::Kind::TimedOut)
            return std::unexpected(mw_core::ContextError("git show-ref timed out"));
        return std::unexpected(mw_core::ContextError(out.error().message()).context("failed to run git show-ref"));
    }
    return parse_show_ref(out->out);
}

}  // namespace mw_transport::git_bridge
