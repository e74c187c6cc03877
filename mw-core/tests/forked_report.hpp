#pragma once
// Test helper: runs `child` in a forked process (which may unshare namespaces of its own) and
// collects the report it writes to the given descriptor before it exits.
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace mw_test {

struct ForkedReport {
    int exit_code = -1;  // -1: the child did not exit normally
    std::string report;
};

template <class Child>
std::optional<ForkedReport> run_forked(Child child) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    ForkedReport out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

}  // namespace mw_test
