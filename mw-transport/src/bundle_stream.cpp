#include "mw_transport/bundle_stream.hpp"

#include <fcntl.h>
#include <signal.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "mw_core/fs.hpp"
#include "mw_transport/process.hpp"

namespace mw_transport::bundle {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Reads of the pipe come in pieces of at most this much; a larger pipe lets git run ahead of a
// reader that is busy sending.
constexpr std::size_t kPiece = 256 * 1024;
constexpr int kPipeSize = 1024 * 1024;
}  // namespace

struct BundleStream::Impl {
    Impl(const asio::any_io_executor& ex, int fd, int pid, std::chrono::milliseconds idle)
        : out(ex, fd), pid(pid), idle(idle) {}
    asio::posix::stream_descriptor out;
    int pid;
    std::chrono::milliseconds idle;
    bool reaped = false;
    std::optional<mw_core::Error> failed;  // once git has failed, every later call says so
};

BundleStream::BundleStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<BundleStream>, mw_core::Error> BundleStream::start(const asio::any_io_executor& ex,
                                                                                const std::filesystem::path& repo,
                                                                                std::chrono::milliseconds idle) {
    process::ignore_sigpipe();
    process::Command cmd;
    cmd.program = "git";
    cmd.args = {"bundle", "create", "-", "--all"};
    cmd.cwd = repo;
    cmd.out = process::Stdio::Capture;
    cmd.err = process::Stdio::Inherit;
    auto child = process::spawn(cmd);
    if (!child)
        return std::unexpected(mw_core::Error(mw_core::fs::describe(child.error())).context("failed to run git bundle create"));
    (void)::fcntl(child->out, F_SETPIPE_SZ, kPipeSize);  // only a hint; the default size works too
    return std::unique_ptr<BundleStream>(new BundleStream(std::make_unique<Impl>(ex, child->out, child->pid, idle)));
}

BundleStream::~BundleStream() {
    if (!impl_ || impl_->reaped) return;
    boost::system::error_code ignored;
    impl_->out.close(ignored);
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    // Killed, the child ends at once; reaping it must still not hold a runtime thread.
    std::thread([pid = impl_->pid] { (void)process::reap(pid); }).detach();
}

asio::awaitable<std::expected<std::optional<std::string>, mw_core::Error>> BundleStream::next() {
    auto& s = *impl_;
    if (s.failed) co_return std::unexpected(*s.failed);
    if (s.reaped) co_return std::optional<std::string>();
    auto ex = co_await asio::this_coro::executor;
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string piece(kPiece, '\0');
    asio::steady_timer quiet(ex, s.idle);
    auto r = co_await (s.out.async_read_some(asio::buffer(piece), tok) || quiet.async_wait(tok));
    if (r.index() == 1) {
        ::kill(-s.pid, SIGKILL);
        ::kill(s.pid, SIGKILL);
        s.failed = mw_core::Error("git bundle create timed out");
        co_return std::unexpected(*s.failed);
    }
    auto [ec, n] = std::get<0>(r);
    if (!ec && n > 0) {
        piece.resize(n);
        co_return std::optional<std::string>(std::move(piece));
    }
    // The end of git's output (or a broken pipe): git's exit status says whether that was the
    // whole bundle.
    boost::system::error_code ignored;
    s.out.close(ignored);
    if (const int fd = process::open_pidfd(s.pid); fd >= 0) {
        asio::posix::stream_descriptor exited(ex, fd);
        asio::steady_timer limit(ex, s.idle);
        auto w = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, tok) || limit.async_wait(tok));
        if (w.index() == 1) {
            ::kill(-s.pid, SIGKILL);
            ::kill(s.pid, SIGKILL);
        }
    }
    auto status = process::reap(s.pid);
    s.reaped = true;
    if (!status) {
        s.failed = mw_core::Error(fmt::format("git bundle create failed with status {}", status.error().message()));
        co_return std::unexpected(*s.failed);
    }
    if (!status->success()) {
        s.failed = mw_core::Error(fmt::format("git bundle create failed with status {}", status->to_string()));
        co_return std::unexpected(*s.failed);
    }
    co_return std::optional<std::string>();
}

}  // namespace mw_transport::bundle
