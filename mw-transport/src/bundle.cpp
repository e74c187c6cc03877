#include "mw_transport/bundle.hpp"

#include <fmt/core.h>

#include "mw_transport/process.hpp"

namespace mw_transport::bundle {

std::expected<void, mw_core::Error> create_bundle(const std::filesystem::path& repo,
                                                  const std::filesystem::path& bundle_path,
                                                  std::chrono::milliseconds timeout) {
    process::Command cmd;
    cmd.program = "git";
    // The path is ours, never an option: "--all" follows it as git's usage wants.
    cmd.args = {"bundle", "create", bundle_path.string(), "--all"};
    if (!bundle_path.empty() && bundle_path.string().front() == '-') cmd.args[2] = "./" + bundle_path.string();
    cmd.cwd = repo.empty() ? std::filesystem::path(".") : repo;
    cmd.out = process::Stdio::Inherit;
    cmd.err = process::Stdio::Inherit;
    cmd.timeout = timeout;
    auto out = process::run(cmd);
    if (!out) {
        if (out.error().kind == process::RunError::Kind::TimedOut)
            return std::unexpected(mw_core::Error("git bundle create timed out"));
        return std::unexpected(mw_core::Error(out.error().message()).context("failed to run git bundle create"));
    }
    if (!out->status.success())
        return std::unexpected(
            mw_core::Error(fmt::format("git bundle create failed with status {}", out->status.to_string())));
    return {};
}

}  // namespace mw_transport::bundle
