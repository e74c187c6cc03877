#include "mw_transport/upload_pack.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mw_core/fs.hpp"
#include "mw_transport/process.hpp"

namespace mw_transport::git_bridge {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kPumpBuffer = 65536;

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
    std::vector<char> buf(kPumpBuffer);
    for (;;) {
        boost::system::error_code ec;
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

asio::awaitable<void> request_pump(asio::ip::tcp::socket& conn, asio::posix::stream_descriptor& git_in) {
    co_await pump(conn, git_in);
    boost::system::error_code ignored;
    git_in.close(ignored);  // git sees the end of its input
}

asio::awaitable<void> answer_pump(asio::posix::stream_descriptor& git_out, asio::ip::tcp::socket& conn) {
    co_await pump(git_out, conn);
    boost::system::error_code ignored;
    git_out.close(ignored);
    conn.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);  // the client sees the end
}

// Reaps the child without blocking a runtime thread.
asio::awaitable<void> wait_exit(int pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto delay = std::chrono::milliseconds(1);;) {
        int ws = 0;
        pid_t w = ::waitpid(pid, &ws, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) co_return;
        timer.expires_after(delay);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

asio::awaitable<std::expected<void, mw_core::Error>> serve_upload_pack(asio::ip::tcp::socket conn,
                                                                       std::filesystem::path repo) {
    process::ignore_sigpipe();
    process::Command cmd;
    cmd.program = "git-upload-pack";
    cmd.args = {"--strict", "--", repo.string()};  // a folder, never an option
    cmd.in = process::Stdio::Capture;
    cmd.out = process::Stdio::Capture;
    cmd.err = process::Stdio::Inherit;
    auto child = process::spawn(cmd);
    if (!child) {
        co_return std::unexpected(
            mw_core::Error(mw_core::fs::describe(child.error())).context("failed to spawn git-upload-pack"));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor git_in(ex, child->in);
    asio::posix::stream_descriptor git_out(ex, child->out);

    co_await (request_pump(conn, git_in) && answer_pump(git_out, conn));
    co_await wait_exit(child->pid);
    co_return std::expected<void, mw_core::Error>{};
}

}  // namespace mw_transport::git_bridge
