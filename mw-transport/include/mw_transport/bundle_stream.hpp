#pragma once
// A whole-repository bundle read as git writes it, so that packing and sending overlap. Pulls in
// Asio: include it only where bundles are served.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mw_core/error.hpp"
#include "mw_transport/bundle.hpp"

namespace mw_transport::bundle {

using RefPairs = std::vector<std::pair<std::string, std::string>>;

class BundleStream {
public:
    // The bundle of every ref of `repo` that "git bundle create - --all" writes, read by next();
    // git's messages go to the daemon's own standard error. Fails with "failed to run git bundle
    // create" when git cannot be started.
    //
    // Given `refs` as list_refs found them (HEAD first), the header is written here from them
    // and only the pack comes from git ("git pack-objects" for those tips, as the bundle
    // command runs it): the bundle then holds exactly those refs, and the history is not walked
    // twice. Without them (or for refs the header here cannot carry) "git bundle create" runs.
    static std::expected<std::unique_ptr<BundleStream>, mw_core::ContextError> start(
        const boost::asio::any_io_executor& ex, const std::filesystem::path& repo,
        std::chrono::milliseconds idle_timeout = kBundleTimeout);
    static std::expected<std::unique_ptr<BundleStream>, mw_core::ContextError> start(
        const boost::asio::any_io_executor& ex, const std::filesystem::path& repo, const RefPairs& refs,
        std::chrono::milliseconds idle_timeout = kBundleTimeout);
    // The same bundle without what a receiver holding the commits `haves` has: their history is
    // left out of the pack and `prerequisites` (prerequisite_lines for these refs and haves) go
    // into the header. Only with refs the header here can carry; otherwise a whole bundle.
    static std::expected<std::unique_ptr<BundleStream>, mw_core::ContextError> start(
        const boost::asio::any_io_executor& ex, const std::filesystem::path& repo, const RefPairs& refs,
        const std::vector<std::string>& haves, const std::string& prerequisites,
        std::chrono::milliseconds idle_timeout = kBundleTimeout);

    // A git still running is killed (with what it started) and reaped apart from the caller.
    ~BundleStream();
    BundleStream(const BundleStream&) = delete;
    BundleStream& operator=(const BundleStream&) = delete;

    // The next bytes git wrote, as soon as there are any; nothing once git has ended with
    // status 0. An error when git ended otherwise ("git bundle create failed with status
    // {status}") or wrote nothing for the idle time ("git bundle create timed out"): the bytes
    // given so far are then no bundle.
    boost::asio::awaitable<std::expected<std::optional<std::string>, mw_core::ContextError>> next();

    // True when the bundle holds exactly the refs given to start(), however the repository's
    // refs move meanwhile.
    bool holds_given_refs() const;

    struct Impl;

    // The header "git bundle create --all" writes for these refs: every ref in order, then HEAD;
    // nothing when a pair cannot stand in one (an id that is not 40 hex digits, a name with a
    // blank, a line break or a replaced byte in it), or when there are none.
    static std::optional<std::string> header_for(const RefPairs& refs, const std::string& prerequisites = {});

private:
    explicit BundleStream(std::unique_ptr<Impl> impl);
    // git's next bytes, without the header.
    boost::asio::awaitable<std::expected<std::optional<std::string>, mw_core::ContextError>> read();
    std::unique_ptr<Impl> impl_;
};

}  // namespace mw_transport::bundle
