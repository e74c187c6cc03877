#pragma once
// Child processes with captured output, a time limit and cancellation. Every child of the daemon,
// the command line and the remote helper starts here, so none can hang a request or a worker for
// ever, and none outlives the program that started it: each child gets its own process group
// (a kill reaches what it started) and SIGKILL when its parent dies, even by SIGKILL.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace mw_core::process {

enum class Stdio {
    Null,     // /dev/null
    Capture,  // a pipe, collected into Output
    Inherit,  // the daemon's own stream
    Stderr,   // standard output only: into the daemon's standard error
};

struct Command {
    std::string program{};  // found on the daemon's PATH
    std::vector<std::string> args{};
    std::filesystem::path cwd{};  // empty: the daemon's working folder
    // Set on top of the inherited environment (a later entry wins over an earlier one).
    std::vector<std::pair<std::string, std::string>> env{};
    // Names taken out of the inherited environment (before `env` is applied).
    std::vector<std::string> env_remove{};
    Stdio in = Stdio::Null;
    // When set, standard input reads this file instead (`in` is then ignored).
    std::optional<std::filesystem::path> in_file{};
    Stdio out = Stdio::Capture;
    Stdio err = Stdio::Capture;
    // When set, standard output / error are appended to these existing files instead.
    std::optional<std::filesystem::path> out_file{};
    std::optional<std::filesystem::path> err_file{};
    std::optional<std::chrono::milliseconds> timeout{};
    // When it becomes true the child is killed and the run ends as cancelled.
    std::shared_ptr<const std::atomic<bool>> cancel{};
    // Bytes written to standard input, which is then closed (run only; `in` is then ignored).
    std::optional<std::string> input{};
    // false: the child stays in the caller's process group, as a foreground program of the
    // command line must to get the terminal's signals.
    bool own_group = true;
};

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code, or the signal number
    bool success() const { return exited && code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string to_string() const;
};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

struct RunError {
    enum class Kind { Start, TimedOut, Cancelled };
    Kind kind;
    std::error_code ec;  // the start failure
    // "No such file or directory (os error 2)", "timed out", "cancelled".
    std::string message() const;
};

// `git <args>` run in `repo` (the daemon's folder when empty), output captured, stopped after
// `timeout`.
Command git_command(const std::filesystem::path& repo, std::vector<std::string> args,
                    std::chrono::milliseconds timeout);

// A started child whose Capture streams are pipes held by the caller (-1 for the others).
// Closing the fds and reaping the pid are the caller's duty.
struct Child {
    int pid = -1;
    int in = -1;   // write end of the child's standard input
    int out = -1;  // read end of its standard output
    int err = -1;  // read end of its standard error
};
std::expected<Child, std::error_code> spawn(const Command& cmd);

// The whole environment, "NAME=value", that `cmd`'s child gets: the inherited one without
// `env_remove`, then `env` in order.
std::vector<std::string> child_env(const Command& cmd);

// While one lives, the children its thread starts run `steps` nice levels below the program (at
// most 19) and are started apart from the others: work done for other clients gives up the CPU
// to the machine's own (a push, the user's git), and a lowered child slow to start delays no
// other. Scopes nest; the innermost holds.
class LowerChildPriority {
public:
    explicit LowerChildPriority(int steps);
    ~LowerChildPriority();
    LowerChildPriority(const LowerChildPriority&) = delete;
    LowerChildPriority& operator=(const LowerChildPriority&) = delete;

private:
    int previous_;
};

// Runs the command to its end, blocking the calling thread (`in` must not be Capture). A child that outlives its time limit
// or is cancelled is killed (SIGKILL) and reaped before the call returns.
std::expected<Output, RunError> run(const Command& cmd);

// A descriptor that turns readable when the process ends, leaving it unreaped (Linux 5.3+; -1
// where the system has none). The caller closes it.
int open_pidfd(int pid);

// Waits for the child's end and reaps it.
std::expected<ExitStatus, std::error_code> reap(int pid);

// "{folder of the running program}:{inherited PATH}" (the inherited part empty when unset), so
// that a child finds this program and the programs installed beside it first; none when the
// system does not tell where the program is.
std::optional<std::string> path_with_own_folder();

// Ignores SIGPIPE for the whole process: a write into the pipe of a child that has exited must
// fail with EPIPE, not end the daemon.
void ignore_sigpipe();

}  // namespace mw_core::process
