#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

extern char** environ;

namespace remote_helper {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    void close_r() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_w() {
        if (w >= 0) ::close(w);
        w = -1;
    }
    ~Pipe() {
        close_r();
        close_w();
    }
};
}  // namespace

std::expected<ProcessResult, std::error_code> run_process(const std::vector<std::string>& argv,
                                                          const ProcessOptions& opts) {
    Pipe out, err, in;
    if (!out.open() || !err.open() || !in.open()) return std::unexpected(last_error());
    int out_fd = -1;
    if (opts.out_file) {
        out_fd = ::open(opts.out_file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opts.append ? O_APPEND : O_TRUNC), 0600);
        if (out_fd < 0) return std::unexpected(last_error());
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.input) {
        posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else if (opts.capture_out)
        posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    else
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
    if (opts.capture_err) posix_spawn_file_actions_adddup2(&fa, err.w, 2);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd >= 0) ::close(out_fd);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    out.close_w();
    err.close_w();
    in.close_r();

    ProcessResult res;
    // Feed input and drain both pipes together so neither side blocks.
    size_t in_off = 0;
    const std::string* input = opts.input ? &*opts.input : nullptr;
    if (!input) in.close_w();
    auto prev = ::signal(SIGPIPE, SIG_IGN);
    while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
        pollfd fds[3];
        int n = 0;
        int io = -1, ie = -1, ii = -1;
        if (out.r >= 0) fds[io = n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) fds[ie = n++] = {err.r, POLLIN, 0};
        if (in.w >= 0) fds[ii = n++] = {in.w, POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        auto drain = [&](int idx, Pipe& p, std::string& dst) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = ::read(p.r, buf, sizeof buf);
            if (k > 0)
                dst.append(buf, static_cast<size_t>(k));
            else if (k == 0 || errno != EINTR)
                p.close_r();
        };
        drain(io, out, res.out);
        drain(ie, err, res.err);
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = ::write(in.w, input->data() + in_off, input->size() - in_off);
            if (k > 0) in_off += static_cast<size_t>(k);
            if (k < 0 && errno != EINTR && errno != EAGAIN) in.close_w();
            if (in_off >= input->size()) in.close_w();
        }
    }
    ::signal(SIGPIPE, prev);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

}  // namespace remote_helper
