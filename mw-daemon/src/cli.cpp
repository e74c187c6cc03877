#include "marrowfen/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "marrowfen/local_commands.hpp"

namespace marrowfen::cli {

std::string command_name(const char* argv0) {
    if (!argv0) return "marrowfen";
    std::string_view s(argv0);
    auto slash = s.rfind('/');
    auto last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    return last == "mrwn" ? "mrwn" : "marrowfen";
}

namespace {
int finish(const std::expected<int, mw_core::Error>& outcome) {
    if (outcome) return *outcome;
    const auto& e = outcome.error();
    fmt::print(stderr, "Error: {}\n", e.message);
    if (!e.causes.empty()) {
        fmt::print(stderr, "\nCaused by:\n");
        for (size_t i = 0; i < e.causes.size(); ++i) fmt::print(stderr, "    {}: {}\n", i, e.causes[i]);
    }
    return 1;
}
}  // namespace

int run(int argc, char** argv) {
    const std::string name = command_name(argc > 0 ? argv[0] : nullptr);
    CLI::App app{"Peer-to-peer git hosting node", name};
    app.set_version_flag("-V,--version", name + " 0.1.11", "Print version");
    app.require_subcommand(1);
    std::optional<std::string> config_path, identity_path;
    app.add_option("--config", config_path, "Path to config file")->option_text("<CONFIG>");
    app.add_option("--identity", identity_path, "Path to identity key file")->option_text("<IDENTITY>");

    std::optional<std::string> init_name;
    auto* init = app.add_subcommand("init", "Initialize a new identity");
    init->add_option("--name", init_name, "Set a human-readable display name (e.g., \"laptop\")")->option_text("<NAME>");
    auto* id = app.add_subcommand("id", "Show your peer ID (public key)");

    if (argc <= 1) {
        fmt::print(stderr, "{}", app.help());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (*init) return finish(commands::init(init_name));
    if (*id) return finish(commands::id());
    fmt::print(stderr, "{}", app.help());
    return 2;
}

}  // namespace marrowfen::cli
