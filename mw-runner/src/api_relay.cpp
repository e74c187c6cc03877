/*
 * Relays raw bytes between the clients of a listening socket and one fixed HTTP endpoint, without
 * looking at what they carry. The constructor starts an accept thread, which gives each accepted
 * client a detached thread that connects to the target and copies both directions. One eventfd is
 * the stop signal: it is written once and never read, so it stays readable and wakes every poll
 * here. The destructor signals it, joins the accept thread, then waits until the connection count
 * is zero before it closes the descriptors those threads use.
 */
#include "api_relay.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace mw_compute::local {
namespace {

// At most this many connections at once; more are closed at once.
constexpr int kMaxConnections = 32;
constexpr int kConnectTimeoutMs = 10000;

// A zero timeout makes this a look, not a wait. Nothing drains the eventfd, so once true it stays
// true.
bool stopped(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits for `events` on `fd` or the stop; false on the stop or an error.
bool wait_for(int fd, short events, int stop_fd, int timeout_ms = -1) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(p, 2, timeout_ms);
        // A signal restarts the wait with the full timeout.
        if (r < 0 && errno == EINTR) continue;
        // A timeout gives r == 0 and so false as well. When `fd` and the stop are ready together,
        // the stop wins. A hang-up or error on `fd` counts as ready, and the caller's next call on
        // it finds out which.
        return r > 0 && p[1].revents == 0 && p[0].revents != 0;
    }
}

// Tries the resolved addresses in turn and returns the first connected socket, still non-blocking,
// or -1. The time limit holds per address: three that never answer take up to 30 seconds.
int connect_to(const HttpEndpoint& target, int stop_fd) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int error = 0;
        socklen_t len = sizeof error;
        // A non-blocking connect usually reports EINPROGRESS and ends later. Becoming writable
        // says only that it ended, so SO_ERROR has to tell a connection from a refusal.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || !wait_for(fd, POLLOUT, stop_fd, kConnectTimeoutMs) ||
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

std::optional<HttpEndpoint> http_endpoint(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    url = url.substr(0, url.find_first_of("/?#"));
    HttpEndpoint e;
    std::string_view port;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        e.host = std::string(url.substr(1, close - 1));
        const std::string_view rest = url.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const auto colon = url.rfind(':');
        e.host = std::string(url.substr(0, colon));
        if (colon != std::string_view::npos) port = url.substr(colon + 1);
    }
    if (e.host.empty() || e.host.find('@') != std::string::npos) return std::nullopt;
    if (!port.empty()) {
        // Wider than the port's own type, so that 70000 is seen as out of range instead of
        // wrapping to 4464. The check of `end` refuses trailing text, as in "80x".
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
        e.port = static_cast<uint16_t>(value);
    }
    return e;
}

ApiRelay::ApiRelay(int listener, HttpEndpoint target)
    : listener_(listener), stop_fd_(::eventfd(0, EFD_CLOEXEC)), target_(std::move(target)) {
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    // Started last, when the descriptors are set up and the listener no longer blocks. A client
    // that vanishes between poll and accept then cannot hold the thread past the stop.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ApiRelay::~ApiRelay() {
    const uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) != sizeof one) {
        // An eventfd write fails only on overflow; the stop is already signalled then.
    }
    // The join comes first: after it nothing can raise `active_`, so a count of zero is final.
    acceptor_.join();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
    ::close(listener_);
    ::close(stop_fd_);
}

void ApiRelay::accept_loop() {
    while (wait_for(listener_, POLLIN, stop_fd_)) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        std::lock_guard lock(mu_);
        // The stop is looked at again, as it may have come after the wait returned.
        if (active_ >= kMaxConnections || stopped(stop_fd_)) {
            ::close(client);
            continue;
        }
        // Counted before the thread exists; otherwise the destructor could see zero while a
        // connection is about to start.
        ++active_;
        // Detached, so that a long job's many short connections leave nothing behind; the
        // destructor waits for the last one.
        std::thread([this, client] {
            carry(client);
            std::lock_guard done(mu_);
            // Notified with the lock held, so the destructor cannot get past its wait while this
            // thread still uses the relay's members.
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    }
}

// Each direction has one buffer and reads only when that is empty, so a slow receiver holds its
// sender back and memory stays fixed. On the stop, bytes not yet sent are dropped.
void ApiRelay::carry(int client) {
    const int upstream = connect_to(target_, stop_fd_);
    if (upstream < 0) {
        ::close(client);
        return;
    }
    // Both ways until both sides have finished, or the stop.
    int fds[2] = {client, upstream};
    bool open[2] = {true, true};
    char buf[2][16384];
    size_t have[2] = {0, 0};  // read from fds[i], not yet written to the other
    while ((open[0] || have[0]) || (open[1] || have[1])) {
        pollfd p[3];
        for (int i = 0; i < 2; ++i) {
            short ev = 0;
            if (open[i] && have[i] == 0) ev |= POLLIN;
            if (have[1 - i]) ev |= POLLOUT;
            // poll skips a negative descriptor. Without this, a hang-up, which is reported even
            // when no events are asked for, would make the loop spin.
            p[i] = {ev ? fds[i] : -1, ev, 0};
        }
        p[2] = {stop_fd_, POLLIN, 0};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[2].revents) break;
        bool failed = false;
        for (int i = 0; i < 2 && !failed; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) && open[i] && have[i] == 0) {
                const ssize_t n = ::read(fds[i], buf[i], sizeof buf[i]);
                if (n > 0) {
                    have[i] = static_cast<size_t>(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // The end of one side's input is passed on as a half-close, so a client that
                    // has finished sending still gets its answer. The buffer is empty here, so
                    // nothing is cut off.
                    open[i] = false;
                    ::shutdown(fds[1 - i], SHUT_WR);
                }
            }
            if ((p[i].revents & (POLLOUT | POLLERR | POLLHUP)) && have[1 - i]) {
                const ssize_t n = ::send(fds[i], buf[1 - i], have[1 - i], MSG_NOSIGNAL);
                if (n > 0) {
                    // After a short send the rest moves to the front: of 16384 bytes with 10000
                    // sent, 6384 wait for the next round.
                    std::memmove(buf[1 - i], buf[1 - i] + n, have[1 - i] - static_cast<size_t>(n));
                    have[1 - i] -= static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    failed = true;
                }
            }
        }
        if (failed) break;
        if (!open[0] && !open[1] && !have[0] && !have[1]) break;
    }
    ::close(client);
    ::close(upstream);
}

}  // namespace mw_compute::local
