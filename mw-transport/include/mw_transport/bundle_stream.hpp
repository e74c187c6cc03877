#pragma once
// A whole-repository bundle read as git writes it, so that packing and sending overlap. Pulls in
// Asio: include it only where bundles are served.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mw_core/error.hpp"
#include "mw_transport/bundle.hpp"

namespace mw_transport::bundle {

class BundleStream {
public:
    // Starts "git bundle create - --all" in `repo`, its output a pipe read by next(); git's
    // messages go to the daemon's own standard error. Fails with "failed to run git bundle
    // create" when git cannot be started.
    static std::expected<std::unique_ptr<BundleStream>, mw_core::Error> start(
        const boost::asio::any_io_executor& ex, const std::filesystem::path& repo,
        std::chrono::milliseconds idle_timeout = kBundleTimeout);

    // A git still running is killed (with what it started) and reaped apart from the caller.
    ~BundleStream();
    BundleStream(const BundleStream&) = delete;
    BundleStream& operator=(const BundleStream&) = delete;

    // The next bytes git wrote, as soon as there are any; nothing once git has ended with
    // status 0. An error when git ended otherwise ("git bundle create failed with status
    // {status}") or wrote nothing for the idle time ("git bundle create timed out"): the bytes
    // given so far are then no bundle.
    boost::asio::awaitable<std::expected<std::optional<std::string>, mw_core::Error>> next();

    struct Impl;

private:
    explicit BundleStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mw_transport::bundle
