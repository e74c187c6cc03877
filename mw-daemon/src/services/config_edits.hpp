#pragma once
// Edits of the configuration file, made on a thread of their own, one at a time, in the order
// they were handed over. A handler hands its edit over while it holds the state's write guard, so
// the file changes in the order the state did, drops the guard, and then waits for the outcome:
// the file is never read or written under the lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mw_core/config.hpp"

namespace marrowfen::api {

class ConfigEdits {
public:
    // Whether the file was written (false: the change declined), or why it could not be.
    using Outcome = std::expected<bool, mw_core::config::ConfigError>;
    struct Pending;
    using Change = std::function<bool(mw_core::Config&)>;

    ConfigEdits();
    // Finishes the edits handed over before; so does mw_core::exit_flush::run_all while it lives.
    ~ConfigEdits();
    ConfigEdits(const ConfigEdits&) = delete;
    ConfigEdits& operator=(const ConfigEdits&) = delete;

    // mw_core::config::update_file(path, fallback, change), later; never waits.
    std::shared_ptr<Pending> submit(std::filesystem::path path, mw_core::Config fallback, Change change);
    // Waits for the edit's outcome.
    static boost::asio::awaitable<Outcome> outcome(std::shared_ptr<Pending> pending);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    uint64_t exit_ticket_ = 0;
};

}  // namespace marrowfen::api

namespace marrowfen::api {

struct AppState;
// Hands an edit of the state's configuration file over, under the write guard the caller holds;
// the caller drops the guard before waiting for ConfigEdits::outcome.
std::shared_ptr<ConfigEdits::Pending> edit_config(AppState& state, ConfigEdits::Change change);

}  // namespace marrowfen::api
