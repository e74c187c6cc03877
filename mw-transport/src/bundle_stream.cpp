#include "mw_transport/bundle_stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "mw_core/fs.hpp"
#include "mw_core/process.hpp"

namespace mw_transport::bundle {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Reads of the pipe come in pieces of at most this much; a larger pipe lets git run ahead of a
// reader that is busy sending.
constexpr std::size_t kPiece = 256 * 1024;
constexpr int kPipeSize = 1024 * 1024;

// git maps a pack in windows of up to 1 GiB, so packing a whole repository keeps every page of
// its packs mapped until the end; small windows keep only those in use, at no cost in speed.
const std::vector<std::string> kPackWindows = {"-c", "core.packedGitWindowSize=4m", "-c", "core.packedGitLimit=32m"};

bool is_sha1_hex(std::string_view id) {
    return id.size() == 40 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace

struct BundleStream::Impl {
    Impl(const asio::any_io_executor& ex, int fd, int pid, std::chrono::milliseconds idle)
        : out(ex, fd), pid(pid), idle(idle) {
        boost::system::error_code ignored;
        out.non_blocking(true, ignored);  // the reads after the first take only what is there
    }
    asio::posix::stream_descriptor out;
    int pid;
    std::chrono::milliseconds idle;
    bool reaped = false;
    std::optional<mw_core::ContextError> failed;  // once git has failed, every later call says so
    std::string header;  // sent with git's first bytes, when written here
    bool given_refs = false;
};

BundleStream::BundleStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<std::string> BundleStream::header_for(const RefPairs& refs, const std::string& prerequisites) {
    std::string header = "# v2 git bundle\n" + prerequisites, head;
    for (const auto& [id, name] : refs) {
        if (!is_sha1_hex(id) || name.empty() || name.find_first_of(" \t\r\n") != std::string::npos ||
            name.find("\xEF\xBF\xBD") != std::string::npos)
            return std::nullopt;
        (name == "HEAD" ? head : header) += id + " " + name + "\n";
    }
    if (refs.empty()) return std::nullopt;
    return header + head + "\n";
}

std::expected<std::unique_ptr<BundleStream>, mw_core::ContextError> BundleStream::start(const asio::any_io_executor& ex,
                                                                                const std::filesystem::path& repo,
                                                                                std::chrono::milliseconds idle) {
    return start(ex, repo, RefPairs{}, idle);
}

std::expected<std::unique_ptr<BundleStream>, mw_core::ContextError> BundleStream::start(const asio::any_io_executor& ex,
                                                                                const std::filesystem::path& repo,
                                                                                const RefPairs& refs,
                                                                                std::chrono::milliseconds idle) {
    return start(ex, repo, refs, {}, {}, idle);
}

std::expected<std::unique_ptr<BundleStream>, mw_core::ContextError> BundleStream::start(const asio::any_io_executor& ex,
                                                                                const std::filesystem::path& repo,
                                                                                const RefPairs& refs,
                                                                                const std::vector<std::string>& haves,
                                                                                const std::string& prerequisites,
                                                                                std::chrono::milliseconds idle) {
    mw_core::process::ignore_sigpipe();
    auto header = header_for(refs, prerequisites);
    mw_core::process::Command cmd;
    cmd.program = "git";
    if (header) {
        // The pack "git bundle create" would have its pack-objects write: the tips in the
        // header's order on its input, the rest found by the walk that --thin implies.
        cmd.args = kPackWindows;
        for (const char* a : {"pack-objects", "--stdout", "--thin", "--delta-base-offset", "-q"}) cmd.args.emplace_back(a);
        cmd.in = mw_core::process::Stdio::Capture;
    } else {
        cmd.args = {"bundle", "create", "-", "--all"};
    }
    cmd.cwd = repo;
    cmd.out = mw_core::process::Stdio::Capture;
    cmd.err = mw_core::process::Stdio::Inherit;
    auto child = mw_core::process::spawn(cmd);
    if (!child)
        return std::unexpected(mw_core::ContextError(mw_core::fs::describe(child.error())).context("failed to run git bundle create"));
    (void)::fcntl(child->out, F_SETPIPE_SZ, kPipeSize);  // only a hint; the default size works too
    auto impl = std::make_unique<Impl>(ex, child->out, child->pid, idle);
    if (header) {
        std::string tips;
        for (const auto& [id, name] : refs)
            if (name != "HEAD") tips += id + "\n";
        for (const auto& [id, name] : refs)
            if (name == "HEAD") tips += id + "\n";
        // What the receiver holds, and everything below it, stays out of the pack.
        for (const auto& id : haves) tips += "^" + id + "\n";
        // pack-objects reads all of its input before it writes: this cannot wait on our reads,
        // and with a pipe that holds the tips of any but a huge number of refs, not on git's
        // start either. A git that has already failed shows in its status, at the first read.
        (void)::fcntl(child->in, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(tips.size(), kPipeSize)));
        (void)write_all(child->in, tips);
        ::close(child->in);
        impl->header = std::move(*header);
        impl->given_refs = true;
    }
    return std::unique_ptr<BundleStream>(new BundleStream(std::move(impl)));
}

BundleStream::~BundleStream() {
    if (!impl_ || impl_->reaped) return;
    boost::system::error_code ignored;
    impl_->out.close(ignored);
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    // Killed, the child ends at once; reaping it must still not hold a runtime thread.
    std::thread([pid = impl_->pid] { (void)mw_core::process::reap(pid); }).detach();
}

bool BundleStream::holds_given_refs() const { return impl_->given_refs; }

asio::awaitable<std::expected<std::optional<std::string>, mw_core::ContextError>> BundleStream::next() {
    auto& s = *impl_;
    if (s.header.empty()) co_return co_await read();
    // The header goes out with the pack's first bytes: a git that fails at once (a ref whose
    // objects are missing) fails the first call, before anything has been sent.
    auto first = co_await read();
    if (!first) co_return first;
    std::string piece = std::exchange(s.header, {});
    if (*first) piece += **first;
    co_return std::optional<std::string>(std::move(piece));
}

asio::awaitable<std::expected<std::optional<std::string>, mw_core::ContextError>> BundleStream::read() {
    auto& s = *impl_;
    if (s.failed) co_return std::unexpected(*s.failed);
    if (s.reaped) co_return std::optional<std::string>();
    auto ex = co_await asio::this_coro::executor;
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string piece;
    piece.resize_and_overwrite(kPiece, [](char*, std::size_t n) { return n; });  // no zero fill: read over
    asio::steady_timer quiet(ex, s.idle);
    auto r = co_await (s.out.async_read_some(asio::buffer(piece), tok) || quiet.async_wait(tok));
    if (r.index() == 1) {
        ::kill(-s.pid, SIGKILL);
        ::kill(s.pid, SIGKILL);
        s.failed = mw_core::ContextError("git bundle create timed out");
        co_return std::unexpected(*s.failed);
    }
    auto [ec, n] = std::get<0>(r);
    if (!ec && n > 0) {
        // With what else git has written meanwhile (it writes 8 KiB at a time): fewer, larger
        // pieces cost less on every hop after this one. Never waits for more.
        while (n < kPiece) {
            boost::system::error_code more_ec;
            const std::size_t more = s.out.read_some(asio::buffer(piece.data() + n, kPiece - n), more_ec);
            if (more_ec || more == 0) break;
            n += more;
        }
        piece.resize(n);
        co_return std::optional<std::string>(std::move(piece));
    }
    // The end of git's output (or a broken pipe): git's exit status says whether that was the
    // whole bundle.
    boost::system::error_code ignored;
    s.out.close(ignored);
    if (const int fd = mw_core::process::open_pidfd(s.pid); fd >= 0) {
        asio::posix::stream_descriptor exited(ex, fd);
        asio::steady_timer limit(ex, s.idle);
        auto w = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, tok) || limit.async_wait(tok));
        if (w.index() == 1) {
            ::kill(-s.pid, SIGKILL);
            ::kill(s.pid, SIGKILL);
        }
    }
    auto status = mw_core::process::reap(s.pid);
    s.reaped = true;
    if (!status) {
        s.failed = mw_core::ContextError(fmt::format("git bundle create failed with status {}", status.error().message()));
        co_return std::unexpected(*s.failed);
    }
    if (!status->success()) {
        s.failed = mw_core::ContextError(fmt::format("git bundle create failed with status {}", status->to_string()));
        co_return std::unexpected(*s.failed);
    }
    co_return std::optional<std::string>();
}

}  // namespace mw_transport::bundle
