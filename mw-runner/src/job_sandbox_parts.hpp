#pragma once
// The sandbox's parts shared by its files: the plan that the parent fills and the child carries
// out (job_sandbox_child.cpp), and the path rules of the root (job_sandbox_mounts.cpp). Private to
// the sandbox's sources.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <filesystem>

#include "job_sandbox.hpp"


// The child shares the daemon's memory until its exec: it runs only raw system calls, on a stack
// of its own, without the sanitizers' instrumentation.
#define MW_SANDBOX_CHILD __attribute__((no_sanitize_address, no_sanitize_undefined))

namespace mw_compute::local::sandbox {

// The path with every link followed, as the kernel resolves it in one walk (every job resolves a
// dozen); `missing` says whether a path that is not there gets its existing part resolved
// (otherwise: empty).
std::filesystem::path resolved(const std::filesystem::path& p, bool missing = true);

bool at_or_below(const std::filesystem::path& p, const std::filesystem::path& base);

// ---- What the child does, prepared by the parent ------------------------------------------------

struct Failure {
    const char* step = nullptr;
    int error = 0;
};

// How the child comes by its root: built afresh from clones of the machine's folders, built to be
// kept as a prepared root (for later jobs to copy, with mount points where each job's own mounts
// go), or a job's root on a copy of a prepared one.
enum class RootMode { Fresh, Prepare, OnPrepared };

// Steps of a root being prepared beside those of SandboxMount::Kind: a mount point to make.
constexpr int kFolderPoint = 100, kFilePoint = 101;

struct Step {
    int kind = 0;                    // SandboxMount::Kind, or a mount point to make
    const char* target = nullptr;
    const char* source = nullptr;    // cloned before anything covers it; null for fresh mounts
    const char* label = nullptr;     // for the failure: "mount /proc", "hide /x"…
    const char* const* parents = nullptr;  // folders to create, outer first, when the target is missing
    bool file = false;               // the mount point is a file
    bool recursive = false;          // the clone takes the mounts below the source too
    int fd = -1;                     // the detached clone, set in the child
};

struct Plan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdio[3] = {-1, -1, -1};
    bool user_ns = false;
    const char* uid_map = nullptr;
    const char* gid_map = nullptr;
    const char* parent = nullptr;  // the parent's pid as /proc shows it, in decimal
    const char* tmp_options = nullptr;  // of the one tmpfs of /tmp and /dev/shm
    bool run_as = false;  // take `uid` and `gid` (a root daemon)
    long uid = 0, gid = 0;
    const int* cgroup_procs = nullptr;
    size_t cgroup_count = 0;
    unsigned long long rlimit_data = 0, rlimit_nproc = 0;
    bool own_network = false;
    int listen_port = -1;
    int pass_fd = -1;  // the socket the listener goes back through
    int alive_fd = -1, alive_write_fd = -1;  // a pipe whose writing end only the parent holds
    bool scope_unix = false;  // the kernel can keep the job off abstract sockets made outside it
    int net_fd = -1, ipc_fd = -1;  // namespaces made ahead to join, instead of new ones
    Step* steps = nullptr;
    size_t step_count = 0;
    Failure* failure = nullptr;
    const char* exec_label = nullptr;
    RootMode mode = RootMode::Fresh;
    int root_fd = -1;          // OnPrepared: the prepared root's mount namespace, or a copy of it
    bool root_copied = false;  // OnPrepared: `root_fd` is already the job's own copy
    const char* const* covers = nullptr;  // OnPrepared: the mounts that hide, which must still be in place
    size_t cover_count = 0;
    const char* job_root = nullptr;  // OnPrepared: a fresh tmpfs here holds the job folder's mount point
};

// One byte carrying one descriptor, the form in which the child hands its API listener back.
// Filled without a library call, so the child may build it too.
struct FdMessage {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr msg{};
    MW_SANDBOX_CHILD FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

// The loopback of the namespace the caller is in, up (raw calls: the child uses it too).
MW_SANDBOX_CHILD bool loopback_is_up();

// The cloned child: carries out the plan it is given (a Plan) up to the job's exec.
MW_SANDBOX_CHILD int child_entry(void* arg);

}  // namespace mw_compute::local::sandbox
