// init, id, name, add, list, remove and status: they work on the node's files directly.

#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "common.hpp"
#include "http.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/pow.hpp"
#include "mw_core/repo_name.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::commands {

namespace fs = std::filesystem;
namespace idn = mw_core::identity;

namespace {

mw_core::ContextError io_error(const std::error_code& ec) { return mw_core::ContextError(mw_core::fs::describe(ec)); }

std::string repo_name_from(const fs::path& resolved) {
    std::string name = resolved.filename().empty() ? "unnamed" : mw_core::utf8::lossy(resolved.filename().string());
    while (name.size() >= 4 && name.ends_with(".git")) name.resize(name.size() - 4);
    return name;
}

bool is_git_repository(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / "HEAD", ec)) || fs::exists(fs::symlink_status(dir / ".git", ec)))
        return true;
    // `git rev-parse --git-dir` finds an enclosing repository; a git that cannot start says no.
    return run_program({"git", "rev-parse", "--git-dir"}, dir, true) == 0;
}

// The daemon's refusal as the command's error: "Failed: HTTP …" and its reason.
Outcome daemon_refused(const client::HttpResponse& answer) {
    std::fflush(stdout);
    auto why = answer_error(answer);
    fmt::print(stderr, "Failed: HTTP {}{}\n", client::status_text(answer.status), why.empty() ? "" : ": " + why);
    return refuse();
}

std::optional<Outcome> add_through_daemon(const mw_core::Config& config, const mw_core::PeerId& own,
                                          const fs::path& path, const std::string& name, const std::string& description) {
    // A path that is not UTF-8 cannot travel in the route's JSON; the file edit refuses it by name.
    if (!mw_core::utf8::is_valid(path.string()) || !own_daemon_running(config, own)) return std::nullopt;
    nlohmann::json body = {{"path", path.string()}, {"name", name}, {"description", description}};
    auto answer = client::DaemonClient().post_json(client::daemon_base_url(config) + "/api/repos", body.dump());
    if (!answer) return fail(fmt::format("the running daemon did not answer: {}", answer.error()));
    if (!answer->ok()) return daemon_refused(*answer);
    fmt::print("Added repo '{}' to the network (the running daemon hosts it now)\n", name);
    return Outcome(0);
}

std::optional<Outcome> remove_through_daemon(const mw_core::Config& config, const mw_core::PeerId& own,
                                             const std::string& name) {
    if (!own_daemon_running(config, own)) return std::nullopt;
    auto answer = client::DaemonClient().del(client::daemon_base_url(config) + "/api/repos/" + client::encode_segment(name));
    if (!answer) return fail(fmt::format("the running daemon did not answer: {}", answer.error()));
    if (!answer->ok()) return daemon_refused(*answer);
    fmt::print("Removed '{}' from the network (the running daemon no longer hosts it)\n", name);
    return Outcome(0);
}

}  // namespace

Outcome init(const cli::Init& args) {
    auto key_path = idn::identity_key_path();
    std::error_code ec;
    bool created = false;
    std::optional<mw_core::Identity> identity;
    if (fs::exists(fs::symlink_status(key_path, ec))) {
        fmt::print("Identity already exists at {}\n", key_path.string());
        auto loaded = mw_core::Identity::load(key_path);
        if (!loaded) return fail(loaded.error().message());
        identity = *loaded;
    } else {
        identity = mw_core::Identity::generate();
        if (auto r = identity->save(key_path); !r) return std::unexpected(io_error(r.error()));
        created = true;
        auto nonce = idn::mine_pow(identity->peer_id(), idn::kInitPowBits);
        bool cached = nonce && idn::save_pow(idn::pow_path_for(key_path), identity->peer_id(), *nonce,
                                             idn::kInitPowBits);
        if (!cached) {
            std::fflush(stdout);
            fmt::print(stderr, "warning: could not cache proof-of-work; it will be re-mined on use\n");
        }
    }
    if (args.name) {
        if (auto r = idn::save_display_name(*args.name); !r) return std::unexpected(io_error(r.error()));
    }
    if (created) fmt::print("Identity created at {}\n", key_path.string());
    std::optional<std::string> shown = args.name ? args.name : idn::load_display_name();
    if (shown) fmt::print("Your peer name: {}\n", mw_core::PeerName{*shown, identity->peer_id()}.short_tag());
    fmt::print("Your peer ID: {}\n", identity->peer_id().to_string());
    return 0;
}

Outcome id() {
    auto key_path = idn::identity_key_path();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(key_path, ec))) {
        fmt::print(stderr, "No identity found. Run `marrowfen init` first.\n");
        return refuse();
    }
    auto identity = mw_core::Identity::load(key_path);
    if (!identity) return fail(identity.error().message());
    auto peer = identity->peer_id().to_string();
    if (auto tag = name_tag(identity->peer_id())) fmt::print("{} ({})\n", *tag, peer);
    else fmt::print("{}\n", peer);
    return 0;
}

Outcome name(const Cli& cli, const cli::NameAction& action) {
    MW_CMD_TRY(identity, load_identity(cli));
    if (const auto* set = std::get_if<cli::NameAction::Set>(&action.leaf)) {
        if (auto r = idn::save_display_name(set->name); !r) return std::unexpected(io_error(r.error()));
        fmt::print("Display name set. Your peer name: {}\n", mw_core::PeerName{set->name, identity.peer_id()}.short_tag());
        return 0;
    }
    auto peer = identity.peer_id().to_string();
    if (auto tag = name_tag(identity.peer_id())) {
        fmt::print("{} ({})\n", *tag, peer);
    } else {
        fmt::print("No display name set. Use `marrowfen name set <name>` to set one.\n");
        fmt::print("Peer ID: {}\n", peer);
    }
    return 0;
}

Outcome add(const Cli& cli, const cli::Add& args) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(identity, load_identity(cli));
    std::error_code ec;
    auto resolved = fs::canonical(args.path, ec);
    if (ec) return fail(fmt::format("cannot add {}: {}", args.path.string(), mw_core::fs::describe(ec)));
    std::string repo_name = args.name ? *args.name : repo_name_from(resolved);
    if (auto named = mw_core::repo_name::check(repo_name); !named) {
        std::fflush(stdout);
        fmt::print(stderr, "Cannot add '{}': {}\n", mw_core::sanitize_log(mw_core::utf8::lossy(repo_name)), named.error());
        return refuse();
    }
    if (!is_git_repository(resolved)) {
        std::fflush(stdout);
        fmt::print(stderr, "Not a git repository: {}\n", resolved.string());
        return refuse();
    }
    if (auto through = add_through_daemon(config, identity.peer_id(), resolved, repo_name, args.description)) {
        if (!*through || **through != 0) return std::move(*through);
        fmt::print("Clone URL: marrowfen://{}/{}\n", identity.peer_id().to_string(),
                   repo_name);
        return 0;
    }
    mw_core::config::RepoConfig entry{
        .name = repo_name, .path = resolved, .owner = identity.peer_id(), .description = args.description, .seeding = true};
    if (auto r = update_config(cli, config, [&](mw_core::Config& c) { c.repos.push_back(entry); }); !r) return r;
    fmt::print("Added repo '{}' to the network\n", repo_name);
    fmt::print("Clone URL: marrowfen://{}/{}\n", identity.peer_id().to_string(),
               repo_name);
    return 0;
}

Outcome list(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    if (config.repos.empty()) {
        fmt::print("No repos configured. Use `marrowfen add <path>` to add one.\n");
        return 0;
    }
    fmt::print("{:<20} {:<8} PATH\n", "NAME", "SEEDING");
    for (const auto& r : config.repos) fmt::print("{:<20} {:<8} {}\n", r.name, r.seeding ? "yes" : "no", r.path.string());
    return 0;
}

Outcome remove(const Cli& cli, const cli::Remove& args) {
    MW_CMD_TRY(config, config_for(cli));
    auto named = [&](const auto& r) { return r.name == args.name; };
    if (std::none_of(config.repos.begin(), config.repos.end(), named)) {
        fmt::print(stderr, "No repo named '{}' found\n", args.name);
        return refuse();
    }
    if (auto identity = mw_core::Identity::load(identity_path(cli)))
        if (auto through = remove_through_daemon(config, identity->peer_id(), args.name)) return std::move(*through);
    if (auto r = update_config(cli, config, [&](mw_core::Config& c) { std::erase_if(c.repos, named); }); !r) return r;
    fmt::print("Removed '{}' from the network\n", args.name);
    return 0;
}

Outcome status(const Cli& cli) {
    // Only reads: a node without a configuration file yet shows what a fresh one would hold,
    // and none is written.
    std::optional<mw_core::Config> fresh;
    if (!cli.config && !mw_core::config::env_config_path()) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(mw_core::config::default_config_path(), ec)))
            fresh = mw_core::Config::fresh_install();
    }
    using Loaded = std::expected<mw_core::Config, Outcome>;
    MW_CMD_TRY(config, fresh ? Loaded(*fresh) : config_for(cli));
    MW_CMD_TRY(identity, load_identity(cli));
    if (auto tag = name_tag(identity.peer_id())) fmt::print("Peer name: {}\n", *tag);
    fmt::print("Peer ID: {}\n", identity.peer_id().to_string());
    fmt::print("Repos: {}\n", config.repos.size());
    fmt::print("Seeding: {}\n", std::count_if(config.repos.begin(), config.repos.end(), [](auto& r) { return r.seeding; }));
    fmt::print("P2P port: {}\n", config.p2p_port);
    fmt::print("API port: {}\n", config.api_port);
    if (config.compute) {
        const auto& c = *config.compute;
        fmt::print("Compute worker: {}\n", c.worker_enabled ? "enabled" : "disabled");
        if (c.worker_enabled) {
            fmt::print("  CPU: {} cores, RAM: {} MB\n", c.max_cpu_cores, c.max_ram_mb);
            fmt::print("  Rate: {} sats/hr\n", c.hourly_rate_sats);
            std::string chains;
            for (const auto& ch : c.accepted_chains) chains += (chains.empty() ? "" : ", ") + ch;
            fmt::print("  Chains: {}\n", chains);
        }
    }
    return 0;
}

}  // namespace marrowfen::commands
