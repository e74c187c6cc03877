#include "node/git_server.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "http/address_slots.hpp"
#include "services/state.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/pkt_line.hpp"
#include "mw_transport/upload_pack.hpp"

namespace marrowfen::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kGitServerLog = "marrowfen::network";

constexpr std::string_view kPushRefused =
    "direct git push over TCP is disabled. Use the marrowfen remote helper (git push "
    "marrowfen://<peer_id>/<repo>) which routes through the authenticated HTTP API.";

std::string endpoint_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Exactly buf.size() bytes within `timeout`. The timer cancels the read rather than racing it in
// a parallel group, so nothing of the read outlives this frame.
asio::awaitable<std::expected<void, mw_core::ContextError>> read_within(tcp::socket& s, std::span<char> buf,
                                                                        std::chrono::milliseconds timeout) {
    struct Watch {
        bool fired = false;
        bool done = false;
        tcp::socket* sock;
    };
    auto w = std::make_shared<Watch>(Watch{false, false, &s});
    asio::steady_timer timer(s.get_executor(), timeout);
    timer.async_wait([w](boost::system::error_code ec) {
        if (ec || w->done) return;
        w->fired = true;
        boost::system::error_code ignored;
        w->sock->cancel(ignored);
    });
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    w->done = true;
    timer.cancel();
    if (w->fired) co_return std::unexpected(mw_core::ContextError("timed out reading git request"));
    if (ec == asio::error::eof) co_return std::unexpected(mw_core::ContextError("early eof"));
    if (ec) co_return std::unexpected(mw_core::ContextError(mw_core::fs::describe(std::error_code(ec.value(), std::system_category()))));
    co_return std::expected<void, mw_core::ContextError>{};
}

}  // namespace

namespace {

// One accepted connection, holding its place until it ends.
asio::awaitable<void> connection_task(tcp::socket sock, api::SharedState state, std::string who, AddressSlots::Slot slot,
                                      GitTimeouts timeouts) {
    AddressSlots::Slot held = std::move(slot);
    auto r = co_await handle_git_connection(std::move(sock), std::move(state), timeouts.request, timeouts.idle);
    if (!r) mw_core::log::error(kGitServerLog, "Git connection from {} failed: {}", who, mw_core::log_excerpt(r.error().message));
}

}  // namespace

std::string git_repo_name(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (path.ends_with(".git")) path.remove_suffix(4);
    return std::string(path);
}

std::filesystem::path git_dir_of(const std::filesystem::path& repo) {
    std::error_code ec;
    auto dot = repo / ".git";
    if (std::filesystem::is_directory(dot, ec)) return dot;
    if (std::filesystem::is_regular_file(dot, ec)) {
        // A linked work tree or submodule: ".git" holds "gitdir: <path>".
        if (auto text = mw_core::fs::read_file(dot)) {
            std::string_view t = *text;
            if (t.starts_with("gitdir:")) {
                std::filesystem::path target = mw_core::identity::trim(t.substr(7));
                if (target.is_relative()) target = repo / target;
                if (std::filesystem::is_directory(target, ec)) return target;
            }
        }
    }
    return repo;
}

asio::awaitable<std::expected<void, mw_core::ContextError>> handle_git_connection(tcp::socket stream, api::SharedState state,
                                                                                  std::chrono::milliseconds timeout,
                                                                                  std::chrono::milliseconds idle) {
    using Out = std::expected<void, mw_core::ContextError>;
    char header[4];
    if (auto r = co_await read_within(stream, header, timeout); !r) co_return std::unexpected(r.error());
    auto len = mw_transport::pkt_line::payload_length(std::string_view(header, 4));
    if (!len) co_return std::unexpected(mw_core::ContextError(len.error()));
    std::vector<char> payload(*len, 0);
    if (!payload.empty()) {
        if (auto r = co_await read_within(stream, payload, timeout); !r) co_return std::unexpected(r.error());
    }
    auto request = mw_transport::pkt_line::parse_request(std::string_view(payload.data(), payload.size()));
    if (!request) co_return std::unexpected(mw_core::ContextError(request.error()));
    std::string service = std::move(request->service);
    std::string name = git_repo_name(request->path);
    mw_core::log::info(kGitServerLog, "Git request: {} for repo '{}'", mw_core::sanitize_log(service), mw_core::sanitize_log(name));

    std::optional<std::filesystem::path> path;
    {
        auto g = co_await state->read();
        for (const auto& r : g->config.repos) {
            if (r.seeding && r.name == name) {
                path = r.path;
                break;
            }
        }
    }
    if (!path) co_return std::unexpected(mw_core::ContextError(fmt::format("repo '{}' not found", name)));
    if (service == "git-upload-pack") {
        // A work tree's git folder: git-upload-pack --strict refuses the work tree itself.
        std::filesystem::path dir = git_dir_of(*path);
        auto served = co_await mw_transport::git_bridge::serve_upload_pack(std::move(stream), std::move(dir), idle);
        co_return served;
    }
    if (service == "git-receive-pack") co_return std::unexpected(mw_core::ContextError(std::string(kPushRefused)));
    co_return Out(std::unexpected(mw_core::ContextError(fmt::format("unsupported git command: {}", service))));
}

asio::awaitable<std::expected<void, std::error_code>> start_git_server(uint16_t port, api::SharedState state,
                                                                       GitTimeouts timeouts) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    mw_core::log::info(kGitServerLog, "Git protocol server listening on port {}", port);

    auto slots = AddressSlots::make(git_connections_per_address, git_connection_cap);
    LogThrottle accept_failures, refusals;
    for (;;) {
        auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) {
            // Described from errno alone: with no descriptor left, nothing here may need one.
            if (auto held = accept_failures.admit())
                mw_core::log::error(kGitServerLog, "Failed to accept git connection: {} (os error {}){}", std::strerror(aec.value()),
                                    aec.value(),
                                    *held ? fmt::format(" ({} more since the last report)", *held) : std::string());
            asio::steady_timer pause(ex, git_accept_backoff);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code pec;
        auto peer = sock.remote_endpoint(pec);
        std::string who = pec ? std::string("unknown") : endpoint_text(peer);
        auto slot = slots->take(pec ? std::string() : peer.address().to_string());
        if (!slot) {
            if (auto held = refusals.admit()) {
                std::string more = *held ? fmt::format(" ({} more since the last report)", *held) : std::string();
                if (slot.error() == AddressSlots::Refusal::Total)
                    mw_core::log::warn(kGitServerLog, "Git connection from {} rejected: at connection cap{}", who, more);
                else
                    mw_core::log::warn(kGitServerLog, "Git connection from {} rejected: {} connections open from that address{}", who,
                                       git_connections_per_address, more);
            }
            sock.close(pec);
            continue;
        }
        mw_core::log::info(kGitServerLog, "Incoming git connection from {}", who);
        // One strand per connection: the two copy directions of the exchange then never run at
        // once on the runtime's threads.
        asio::co_spawn(asio::make_strand(ex), connection_task(std::move(sock), state, std::move(who), std::move(*slot), timeouts),
                       asio::detached);
    }
}

}  // namespace marrowfen::network
