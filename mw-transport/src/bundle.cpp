#include "mw_transport/bundle.hpp"

#include <fmt/core.h>

#include "mw_core/process.hpp"

namespace mw_transport::bundle {

std::expected<void, mw_core::Error> create_bundle(const std::filesystem::path& repo,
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
            return std::unexpected(mw_core::Error("git bundle create timed out"));
        return std::unexpected(mw_core::Error(out.error().message()).context("failed to run git bundle create"));
    }
    if (!out->status.success())
        return std::unexpected(
            mw_core::Error(fmt::format("git bundle create failed with status {}", out->status.to_string())));
    return {};
}

}  // namespace mw_transport::bundle
