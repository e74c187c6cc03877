#include "common.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

extern char** environ;

namespace marrowfen::commands {

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path identity_path(const Cli& cli) {
    return cli.identity ? *cli.identity : mw_core::identity::identity_key_path();
}

std::expected<mw_core::Identity, Outcome> load_identity(const Cli& cli) {
    auto path = identity_path(cli);
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        fmt::print(stderr, "No identity found at {}. Run `marrowfen init` first.\n", path.string());
        return std::unexpected(refuse());
    }
    auto id = mw_core::Identity::load(path);
    if (!id) return std::unexpected(fail(id.error().message()));
    return *id;
}

std::optional<std::string> name_tag(const mw_core::PeerId& id) {
    auto name = mw_core::identity::load_display_name();
    if (!name) return std::nullopt;
    return mw_core::PeerName{*name, id}.short_tag();
}

std::expected<mw_core::Config, Outcome> config_for(const Cli& cli) {
    auto c = client::load_config(cli);
    if (!c) return std::unexpected<Outcome>(Outcome(std::unexpect, c.error()));
    return std::move(*c);
}

Outcome update_config(const Cli& cli, const mw_core::Config& loaded, const std::function<void(mw_core::Config&)>& change) {
    auto r = mw_core::config::update_file(client::write_back_path(cli), loaded, [&](mw_core::Config& c) {
        change(c);
        return true;
    });
    if (!r) return fail(r.error().message());
    return 0;
}

}  // namespace marrowfen::commands
