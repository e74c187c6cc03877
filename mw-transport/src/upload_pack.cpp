#include "mw_transport/upload_pack.hpp"

#include <signal.h>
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
#include "mw_core/log.hpp"
#include "mw_core/process.hpp"

namespace mw_transport::git_bridge {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kPumpBuffer = 65536;
constexpr std::string_view kLog = "mw_transport::git_bridge";
using Clock = std::chrono::steady_clock;

// One exchange: the connection, git's two pipes and the time bytes last moved either way.
struct Session {
    asio::ip::tcp::socket& conn;
    asio::posix::stream_descriptor& git_in;
    asio::posix::stream_descriptor& git_out;
    int pid;
    std::chrono::milliseconds idle;
    Clock::time_point last = Clock::now();
    bool over = false;       // both pumps have ended
    bool timed_out = false;  // ended for want of traffic
    asio::steady_timer watch;

    void touch() { last = Clock::now(); }
};

// Every completed read and every piece of a write counts as traffic, so a client that reads
// slowly keeps its exchange.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, Session& s) {
    std::vector<char> buf(kPumpBuffer);
    for (;;) {
        boost::system::error_code ec;
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return;
        s.touch();
        for (size_t done = 0; done < n;) {
            done += co_await to.async_write_some(asio::buffer(buf.data() + done, n - done),
                                                 asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            s.touch();
        }
    }
}

asio::awaitable<void> request_pump(Session& s) {
    co_await pump(s.conn, s.git_in, s);
    boost::system::error_code ignored;
    s.git_in.close(ignored);  // git sees the end of its input
}

asio::awaitable<void> answer_pump(Session& s) {
    co_await pump(s.git_out, s.conn, s);
    boost::system::error_code ignored;
    s.git_out.close(ignored);
    s.conn.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);  // the client sees the end
}

asio::awaitable<void> both_pumps(Session& s) {
    co_await (request_pump(s) && answer_pump(s));
    s.over = true;
    s.watch.cancel();
}

// Ends an exchange in which nothing has moved for the idle time: git is killed, and the
// connection and pipes are shut, which ends both pumps.
asio::awaitable<void> idle_watch(Session& s) {
    while (!s.over) {
        s.watch.expires_at(s.last + s.idle);
        boost::system::error_code ec;
        co_await s.watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (s.over || Clock::now() - s.last < s.idle) continue;
        s.timed_out = true;
        ::kill(s.pid, SIGKILL);
        boost::system::error_code ignored;
        s.conn.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s.conn.cancel(ignored);
        s.git_in.close(ignored);
        s.git_out.close(ignored);
        co_return;
    }
}

// Reaps the child without blocking a runtime thread: its process descriptor turns readable when
// it ends (where the system has none, git has closed its output and the reap is short).
asio::awaitable<void> wait_exit(int pid) {
    auto ex = co_await asio::this_coro::executor;
    if (const int fd = mw_core::process::open_pidfd(pid); fd >= 0) {
        asio::posix::stream_descriptor exited(ex, fd);
        boost::system::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await exited.async_wait(asio::posix::descriptor_base::wait_read, token);
    }
    (void)mw_core::process::reap(pid);
}

}  // namespace

asio::awaitable<std::expected<void, mw_core::ContextError>> serve_upload_pack(asio::ip::tcp::socket conn,
                                                                              std::filesystem::path repo,
                                                                              std::chrono::milliseconds idle_timeout) {
    mw_core::log::info(kLog, "Serving git-upload-pack for {:?}", repo.string());
    mw_core::process::ignore_sigpipe();
    mw_core::process::Command cmd;
    cmd.program = "git-upload-pack";
    cmd.args = {"--strict", "--", repo.string()};  // a folder, never an option
    cmd.in = mw_core::process::Stdio::Capture;
    cmd.out = mw_core::process::Stdio::Capture;
    cmd.err = mw_core::process::Stdio::Inherit;
    auto child = mw_core::process::spawn(cmd);
    if (!child) {
        co_return std::unexpected(
            mw_core::ContextError(mw_core::fs::describe(child.error())).context("failed to spawn git-upload-pack"));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor git_in(ex, child->in);
    asio::posix::stream_descriptor git_out(ex, child->out);
    Session s{conn, git_in, git_out, child->pid, idle_timeout, Clock::now(), false, false, asio::steady_timer(ex)};

    co_await (both_pumps(s) && idle_watch(s));
    co_await wait_exit(child->pid);
    if (s.timed_out)
        mw_core::log::warn(kLog, "Ended git-upload-pack for {:?}: no traffic for {} ms", repo.string(),
                           idle_timeout.count());
    co_return std::expected<void, mw_core::ContextError>{};
}

}  // namespace mw_transport::git_bridge
