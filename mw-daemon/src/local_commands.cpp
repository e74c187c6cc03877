#include "marrowfen/local_commands.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/core.h>

#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::commands {

namespace id_ = mw_core::identity;

namespace {
mw_core::Error io_error(const std::error_code& ec) { return mw_core::Error(mw_core::fs::describe(ec)); }
}  // namespace

std::expected<int, mw_core::Error> init(const std::optional<std::string>& name) {
    auto key_path = id_::identity_key_path();
    std::error_code ec;
    bool created = false;
    std::optional<mw_core::Identity> identity;
    if (std::filesystem::exists(key_path, ec)) {
        fmt::print("Identity already exists at {}\n", key_path.string());
        auto loaded = mw_core::Identity::load(key_path);
        if (!loaded) return std::unexpected(mw_core::Error(loaded.error().message()));
        identity = *loaded;
    } else {
        identity = mw_core::Identity::generate();
        if (auto r = identity->save(key_path); !r) return std::unexpected(io_error(r.error()));
        created = true;
    }
    if (name) {
        if (auto r = id_::save_display_name(*name); !r) return std::unexpected(io_error(r.error()));
    }
    if (created) fmt::print("Identity created at {}\n", key_path.string());
    std::optional<std::string> shown = name ? name : id_::load_display_name();
    if (shown) fmt::print("Your peer name: {}\n", mw_core::PeerName{*shown, identity->peer_id()}.short_tag());
    fmt::print("Your peer ID: {}\n", identity->peer_id().to_string());
    return 0;
}

std::expected<int, mw_core::Error> id() {
    auto key_path = id_::identity_key_path();
    std::error_code ec;
    if (!std::filesystem::exists(key_path, ec)) {
        fmt::print(stderr, "No identity found. Run `marrowfen init` first.\n");
        return 1;
    }
    auto identity = mw_core::Identity::load(key_path);
    if (!identity) return std::unexpected(mw_core::Error(identity.error().message()));
    if (auto dn = id_::load_display_name())
        fmt::print("{} ({})\n", mw_core::PeerName{*dn, identity->peer_id()}.short_tag(), identity->peer_id().to_string());
    else
        fmt::print("{}\n", identity->peer_id().to_string());
    return 0;
}

}  // namespace marrowfen::commands
