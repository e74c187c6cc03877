#include "common.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "mw_core/process.hpp"

namespace marrowfen::commands {

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool quiet) {
    if (argv.empty()) return -1;
    namespace process = mw_core::process;
    process::Command cmd;
    cmd.program = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.cwd = cwd;
    // A foreground program of the command line: the terminal's streams and signals reach it.
    cmd.in = process::Stdio::Inherit;
    cmd.out = cmd.err = quiet ? process::Stdio::Null : process::Stdio::Inherit;
    cmd.own_group = false;
    auto ran = process::run(cmd);
    if (!ran || !ran->status.exited) return -1;
    return ran->status.code;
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
