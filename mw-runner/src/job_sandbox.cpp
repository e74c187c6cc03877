#include "job_sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>

#include "mw_core/log.hpp"
#include "mw_runner/job_folder.hpp"
#include "made_ahead.hpp"
#include "runner_log.hpp"

// The child shares the daemon's memory until its exec: it runs only raw system calls, on a stack
// of its own, without the sanitizers' instrumentation.
#define MW_SANDBOX_CHILD __attribute__((no_sanitize_address, no_sanitize_undefined))

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "mw_compute::local";

// The path with every link followed, as the kernel resolves it in one walk (every job resolves a
// dozen); `missing` says whether a path that is not there gets its existing part resolved
// (otherwise: empty).
fs::path resolved(const fs::path& p, bool missing = true) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) return {};
    if (const int fd = ::open(abs.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
        char buf[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        ::close(fd);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') return fs::path(std::string(buf, static_cast<size_t>(n)));
    } else if (!missing && errno == ENOENT) {
        return {};
    }
    auto c = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : c;
}

bool at_or_below(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

// The folder of the running program, as the kernel knows it; empty when it cannot tell or when
// it is the root.
fs::path program_folder() {
    static const fs::path found = [] {
        std::error_code ec;
        const fs::path own = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fs::path{};
        const fs::path dir = own.parent_path();
        return dir == dir.root_path() ? fs::path{} : dir;
    }();
    return found;
}

size_t depth(const fs::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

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

constexpr const char* kDevNodes[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};
constexpr size_t kDevNodeCount = sizeof kDevNodes / sizeof kDevNodes[0];
constexpr const char* kDevLinks[][2] = {{"pts/ptmx", "/dev/ptmx"},      {"/proc/self/fd", "/dev/fd"},
                                        {"/proc/self/fd/0", "/dev/stdin"}, {"/proc/self/fd/1", "/dev/stdout"},
                                        {"/proc/self/fd/2", "/dev/stderr"}};

// The kernel's settings and triggers in the fresh /proc. A root job has no user namespace, so
// only their file modes would stand between it and, say, a core dump helper run as full root.
constexpr const char* kProcReadOnly[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};

// The kernel's Landlock ruleset as of its sixth version (older headers lack `scoped`).
struct LandlockScope {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
constexpr uint64_t kLandlockScopeAbstractUnix = 1;

bool loopback_is_up();

// A root built once and kept: each job of the same shape runs on a copy of its mount namespace,
// with only the job's own mounts added.
struct PreparedRoot {
    struct Key {
        std::vector<std::tuple<int, std::string, std::string>> mounts;
        std::vector<std::pair<uint64_t, uint64_t>> files;  // the machine's files shown: device, inode
        std::vector<std::string> machine_mounts;  // the machine's mounts within what is shown
        std::string job_root, view_point;
        bool operator==(const Key&) const = default;
    };
    Key key;
    int ns = -1;
    std::vector<std::string> covers;  // the hidden folders and files
    PreparedRoot() = default;
    PreparedRoot(const PreparedRoot&) = delete;
    PreparedRoot& operator=(const PreparedRoot&) = delete;
    ~PreparedRoot();
};

// Namespaces made ahead of the next job: a network and an IPC namespace, and a copy of the
// prepared root's mount namespace where there is one. Making them costs a job most of a
// millisecond. Only a root daemon's jobs can join them.
struct SpareSet {
    int net = -1, ipc = -1, mnt = -1;
    std::shared_ptr<const PreparedRoot> root;  // the one `mnt` copies
};

class SpareNamespaces {
public:
    static SpareNamespaces& get() {
        static auto* spare = new SpareNamespaces;  // its maker runs to the end
        return *spare;
    }
    // A fresh set, or none (the job makes its own then); a copy of a mount namespace only of `root`.
    std::optional<SpareSet> take(const PreparedRoot* root) {
        auto out = sets_.take();
        if (out && out->mnt >= 0 && (!root || out->root.get() != root)) {
            runner::after_the_job([fd = out->mnt] { ::close(fd); });
            out->mnt = -1;
        }
        return out;
    }
    // The prepared root whose copies the next sets carry (none: no copies).
    void copy_root(std::shared_ptr<const PreparedRoot> root) {
        std::lock_guard lock(mu_);
        root_ = std::move(root);
    }

private:
    SpareNamespaces() : sets_([this] { return make(); }) {}

    // On the maker's thread, which alone moves into what it makes and does nothing else.
    std::optional<SpareSet> make() {
        // Entering a copy of a root takes a root and working folder of the thread's own; /proc is
        // reached through the machine's.
        if (proc_ < 0 && ((proc_ = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 || ::unshare(CLONE_FS) != 0))
            return std::nullopt;
        std::shared_ptr<const PreparedRoot> root;
        {
            std::lock_guard lock(mu_);
            root = root_;
        }
        if (::unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0 || !loopback_is_up()) return std::nullopt;
        SpareSet set;
        set.net = ::openat(proc_, "thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        set.ipc = ::openat(proc_, "thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
        if (set.net < 0 || set.ipc < 0) {
            if (set.net >= 0) ::close(set.net);
            if (set.ipc >= 0) ::close(set.ipc);
            return std::nullopt;
        }
        if (root && ::setns(root->ns, CLONE_NEWNS) == 0 && ::unshare(CLONE_NEWNS) == 0) {
            set.mnt = ::openat(proc_, "thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
            if (set.mnt >= 0) set.root = std::move(root);
        }
        return set;
    }

    std::mutex mu_;
    std::shared_ptr<const PreparedRoot> root_;
    int proc_ = -1;
    MadeAhead<SpareSet> sets_;  // last: its maker starts once the rest is in place
};

// Whether the kernel's Landlock knows scopes (version 6 on).
bool landlock_scopes() {
    static const bool known = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* the version */) >= 6;
    return known;
}

struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

MW_SANDBOX_CHILD inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(n, a, b, c, d, e);
}

[[noreturn]] MW_SANDBOX_CHILD void child_fail(const Plan& plan, const char* step, int error) {
    plan.failure->step = step;
    plan.failure->error = error == 0 ? EINVAL : error;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

MW_SANDBOX_CHILD bool write_all(const char* path, const char* text) {
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = 0;
    while (text[n]) ++n;
    const long w = sys(SYS_write, fd, reinterpret_cast<long>(text), static_cast<long>(n));
    const int saved = errno;
    sys(SYS_close, fd);
    errno = saved;
    return w == static_cast<long>(n);
}

// Whether this process is still the child of the thread that cloned it: a parent that died before
// the death signal was armed would leave the job running.
MW_SANDBOX_CHILD bool parent_alive(const Plan& plan) {
    char buf[512];
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/stat"), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const long n = sys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf - 1);
    sys(SYS_close, fd);
    if (n <= 0) return false;
    // "pid (comm) S ppid …": the command may hold parentheses.
    long close = -1;
    for (long i = 0; i < n; ++i)
        if (buf[i] == ')') close = i;
    long i = close + 4;
    if (close < 0 || i >= n) return false;
    const char* want = plan.parent;
    for (; i < n && *want; ++i, ++want)
        if (buf[i] != *want) return false;
    return *want == 0 && i < n && buf[i] == ' ';
}

MW_SANDBOX_CHILD long clone_tree(const char* path, bool recursive) {
    return sys(SYS_open_tree, AT_FDCWD, reinterpret_cast<long>(path),
               OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (recursive ? AT_RECURSIVE : 0));
}

// Takes `attr` off a detached clone (its own mount only, not those below it).
MW_SANDBOX_CHILD long clear_attr(long fd, unsigned long long attr) {
    mount_attr a{};
    a.attr_clr = attr;
    return sys(SYS_mount_setattr, fd, reinterpret_cast<long>(""), AT_EMPTY_PATH, reinterpret_cast<long>(&a), sizeof a);
}

MW_SANDBOX_CHILD long attach(long fd, const char* target) {
    return sys(SYS_move_mount, fd, reinterpret_cast<long>(""), AT_FDCWD, reinterpret_cast<long>(target),
               MOVE_MOUNT_F_EMPTY_PATH);
}

// The mount at `path` read-only (its own, not those below it).
MW_SANDBOX_CHILD long set_read_only(const char* path) {
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    return sys(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>(path), 0, reinterpret_cast<long>(&ro), sizeof ro);
}

MW_SANDBOX_CHILD long make_file(const char* path) {
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    sys(SYS_close, fd);
    return 0;
}

// Creates a missing mount point (in a tmpfs laid over its place) and attaches the clone there.
MW_SANDBOX_CHILD void attach_creating(const Plan& plan, const Step& s) {
    if (attach(s.fd, s.target) == 0) return;
    if (errno != ENOENT) child_fail(plan, s.label, errno);
    for (const char* const* p = s.parents; p && *p; ++p)
        if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(*p), 0755) != 0 && errno != EEXIST)
            child_fail(plan, s.label, errno);
    if (s.file && make_file(s.target) != 0) child_fail(plan, s.label, errno);
    if (attach(s.fd, s.target) != 0) child_fail(plan, s.label, errno);
}

MW_SANDBOX_CHILD void make_proc(const Plan& plan, const char* target, const char* label) {
    if ((sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(target), 0555) != 0 && errno != EEXIST) ||
        sys(SYS_mount, reinterpret_cast<long>("proc"), reinterpret_cast<long>(target), reinterpret_cast<long>("proc"),
            MS_NOSUID | MS_NODEV | MS_NOEXEC, 0) != 0)
        child_fail(plan, label, errno);
    for (const char* path : kProcReadOnly) {
        const long fd = clone_tree(path, true);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // not built into this kernel
            child_fail(plan, label, errno);
        }
        mount_attr ro{};
        ro.attr_set = MOUNT_ATTR_RDONLY;
        if (sys(SYS_mount_setattr, fd, reinterpret_cast<long>(""), AT_EMPTY_PATH | AT_RECURSIVE, reinterpret_cast<long>(&ro),
                sizeof ro) != 0 ||
            attach(fd, path) != 0)
            child_fail(plan, label, errno);
        sys(SYS_close, fd);
    }
}

// A fresh tmpfs at `target`, its folder made where missing.
MW_SANDBOX_CHILD void mount_tmpfs(const Plan& plan, const char* target, long mode, const char* options, const char* label) {
    if ((sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(target), mode) != 0 && errno != EEXIST) ||
        sys(SYS_mount, reinterpret_cast<long>("tmpfs"), reinterpret_cast<long>(target), reinterpret_cast<long>("tmpfs"),
            MS_NOSUID | MS_NODEV, reinterpret_cast<long>(options)) != 0)
        child_fail(plan, label, errno);
}

// The job's /tmp and /dev/shm: two folders of one tmpfs, so that one size bounds what both hold.
// The tmpfs lies at /tmp, covered by its folder "tmp"; its folder "shm" is shown at /dev/shm.
MW_SANDBOX_CHILD void mount_job_tmp(const Plan& plan, const char* label) {
    mount_tmpfs(plan, "/tmp", 01777, plan.tmp_options, label);
    const char* parts[][2] = {{"/tmp/shm", "/dev/shm"}, {"/tmp/tmp", "/tmp"}};
    for (const auto& [part, target] : parts) {
        if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(part), 01777) != 0) child_fail(plan, label, errno);
        const long fd = clone_tree(part, false);
        if (fd < 0 || attach(fd, target) != 0) child_fail(plan, label, errno);
        sys(SYS_close, fd);
    }
}

// The job's own part of /dev: its terminals (its shared memory comes with its /tmp).
MW_SANDBOX_CHILD void make_dev_own(const Plan& plan, const char* label) {
    if ((sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>("/dev/pts"), 0755) != 0 && errno != EEXIST) ||
        sys(SYS_mount, reinterpret_cast<long>("devpts"), reinterpret_cast<long>("/dev/pts"), reinterpret_cast<long>("devpts"),
            MS_NOSUID | MS_NOEXEC, reinterpret_cast<long>("newinstance,ptmxmode=0666,mode=620")) != 0)
        child_fail(plan, label, errno);
}

// The minimal /dev; a root prepared to be kept gets only the mount points of each job's own part.
MW_SANDBOX_CHILD void make_dev(const Plan& plan, const Step& s, const long* nodes) {
    mount_tmpfs(plan, "/dev", 0755, "mode=0755", s.label);
    for (size_t i = 0; i < kDevNodeCount; ++i)
        if (make_file(kDevNodes[i]) != 0 || attach(nodes[i], kDevNodes[i]) != 0) child_fail(plan, s.label, errno);
    if (plan.mode == RootMode::Prepare) {
        if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>("/dev/shm"), 01777) != 0 ||
            sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>("/dev/pts"), 0755) != 0)
            child_fail(plan, s.label, errno);
    } else {
        if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>("/dev/shm"), 01777) != 0) child_fail(plan, s.label, errno);
        make_dev_own(plan, s.label);
    }
    for (const auto& link : kDevLinks)
        if (sys(SYS_symlinkat, reinterpret_cast<long>(link[0]), AT_FDCWD, reinterpret_cast<long>(link[1])) != 0)
            child_fail(plan, s.label, errno);
}

// A mount point of a prepared root, made where missing (a hidden file is one already).
MW_SANDBOX_CHILD void make_point(const Plan& plan, const Step& s) {
    for (const char* const* p = s.parents; p && *p; ++p)
        if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(*p), 0755) != 0 && errno != EEXIST) child_fail(plan, s.label, errno);
    struct statx st{};
    if (sys(SYS_statx, AT_FDCWD, reinterpret_cast<long>(s.target), AT_SYMLINK_NOFOLLOW, 0, reinterpret_cast<long>(&st)) == 0) return;
    if ((s.kind == kFolderPoint ? sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(s.target), 0755) : make_file(s.target)) != 0)
        child_fail(plan, s.label, errno);
}

// The loopback of the namespace the caller is in, up (raw calls: the child uses it too).
MW_SANDBOX_CHILD bool loopback_is_up() {
    const long probe = sys(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq ifr{};
    ifr.ifr_name[0] = 'l';
    ifr.ifr_name[1] = 'o';
    bool ok = sys(SYS_ioctl, probe, SIOCGIFFLAGS, reinterpret_cast<long>(&ifr)) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && sys(SYS_ioctl, probe, SIOCSIFFLAGS, reinterpret_cast<long>(&ifr)) == 0;
    const int saved = errno;
    sys(SYS_close, probe);
    errno = saved;
    return ok;
}

MW_SANDBOX_CHILD void loopback_up(const Plan& plan) {
    if (!loopback_is_up()) child_fail(plan, "loopback", errno);
}

// The namespace's loopback up (a namespace made ahead has it up already), and the listener
// asked for on it handed back to the parent.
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

// Hands `fd` back to the parent over the plan's socket, and closes it here.
MW_SANDBOX_CHILD void send_fd(const Plan& plan, long fd, const char* label) {
    FdMessage m;
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = static_cast<int>(fd);
    __builtin_memcpy(CMSG_DATA(c), &passed, sizeof passed);
    if (sys(SYS_sendmsg, plan.pass_fd, reinterpret_cast<long>(&msg), MSG_NOSIGNAL) != 1) child_fail(plan, label, errno);
    sys(SYS_close, fd);
}

MW_SANDBOX_CHILD void make_network(const Plan& plan) {
    if (plan.net_fd < 0) loopback_up(plan);
    if (plan.listen_port < 0) return;
    const long fd = sys(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) child_fail(plan, "api listener", errno);
    int one = 1;
    sys(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<long>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(plan.listen_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sys(SYS_bind, fd, reinterpret_cast<long>(&addr), sizeof addr) != 0 || sys(SYS_listen, fd, 64) != 0)
        child_fail(plan, "api listener", errno);
    send_fd(plan, fd, "api listener");
}

// The fresh root, from clones of the machine's folders taken before anything covers them.
MW_SANDBOX_CHILD void build_root(const Plan& plan) {
    const bool keep = plan.mode == RootMode::Prepare;
    // The whole machine read-only, without device nodes and cut off from the host's mount
    // events, in one call.
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    ro.propagation = MS_PRIVATE;
    if (sys(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>("/"), AT_RECURSIVE, reinterpret_cast<long>(&ro), sizeof ro) != 0)
        child_fail(plan, "make / read-only", errno);

    // Clones of everything shown again, taken before a tmpfs covers it; the device nodes of the
    // minimal /dev (and the empty file over a hidden one) open again.
    long nodes[kDevNodeCount];
    for (size_t i = 0; i < kDevNodeCount; ++i) {
        nodes[i] = clone_tree(kDevNodes[i], false);
        if (nodes[i] < 0 || clear_attr(nodes[i], MOUNT_ATTR_NODEV) != 0) child_fail(plan, "mount /dev", errno);
    }
    for (size_t i = 0; i < plan.step_count; ++i) {
        Step& s = plan.steps[i];
        if (!s.source) continue;
        const auto kind = static_cast<SandboxMount::Kind>(s.kind);
        if (kind == SandboxMount::Kind::Link) continue;
        s.fd = static_cast<int>(clone_tree(s.source, s.recursive));
        if (s.fd < 0) child_fail(plan, s.label, errno);
        if ((kind == SandboxMount::Kind::JobFolder && clear_attr(s.fd, MOUNT_ATTR_RDONLY) != 0) ||
            (kind == SandboxMount::Kind::HideFile && clear_attr(s.fd, MOUNT_ATTR_NODEV) != 0))
            child_fail(plan, s.label, errno);
    }

    // The fresh root: a tmpfs that becomes "/", the old root below it until everything is in
    // place (a new /proc is refused where no full one is in sight).
    if (sys(SYS_mount, reinterpret_cast<long>("tmpfs"), reinterpret_cast<long>("/tmp"), reinterpret_cast<long>("tmpfs"),
            MS_NOSUID | MS_NODEV, reinterpret_cast<long>("mode=0755,size=1m")) != 0 ||
        sys(SYS_chdir, reinterpret_cast<long>("/tmp")) != 0 || sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(".old"), 0700) != 0 ||
        sys(SYS_pivot_root, reinterpret_cast<long>("."), reinterpret_cast<long>(".old")) != 0 ||
        sys(SYS_chdir, reinterpret_cast<long>("/")) != 0)
        child_fail(plan, "new root", errno);

    for (size_t i = 0; i < plan.step_count; ++i) {
        const Step& s = plan.steps[i];
        if (s.kind == kFolderPoint || s.kind == kFilePoint) {
            make_point(plan, s);
            continue;
        }
        switch (static_cast<SandboxMount::Kind>(s.kind)) {
            case SandboxMount::Kind::System:
                attach_creating(plan, s);
                break;
            case SandboxMount::Kind::Link:
                for (const char* const* p = s.parents; p && *p; ++p)
                    if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(*p), 0755) != 0 && errno != EEXIST)
                        child_fail(plan, s.label, errno);
                if (sys(SYS_symlinkat, reinterpret_cast<long>(s.source), AT_FDCWD, reinterpret_cast<long>(s.target)) != 0)
                    child_fail(plan, s.label, errno);
                break;
            case SandboxMount::Kind::Dev:
                make_dev(plan, s, nodes);
                break;
            case SandboxMount::Kind::Proc:
                if (!keep)
                    make_proc(plan, s.target, s.label);
                else if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(s.target), 0555) != 0)
                    child_fail(plan, s.label, errno);
                break;
            case SandboxMount::Kind::Tmpfs:
                if (!keep)
                    mount_job_tmp(plan, s.label);
                else if (sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(s.target), 01777) != 0)
                    child_fail(plan, s.label, errno);
                break;
            case SandboxMount::Kind::HideFolder:
                if (sys(SYS_mount, reinterpret_cast<long>("tmpfs"), reinterpret_cast<long>(s.target), reinterpret_cast<long>("tmpfs"),
                        MS_NOSUID | MS_NODEV, reinterpret_cast<long>("mode=0755,size=4k,nr_inodes=64")) != 0) {
                    // A hidden folder no longer there (under the private /tmp, or inside a
                    // folder hidden before it) has nothing left to hide.
                    if (s.kind == static_cast<int>(SandboxMount::Kind::HideFolder) && errno == ENOENT) break;
                    child_fail(plan, s.label, errno);
                }
                break;
            case SandboxMount::Kind::HideFile:
                if (attach(s.fd, s.target) != 0 && errno != ENOENT) child_fail(plan, s.label, errno);
                break;
            case SandboxMount::Kind::OwnFolder:
            case SandboxMount::Kind::JobFolder:
            case SandboxMount::Kind::View:
                attach_creating(plan, s);
                break;
        }
    }
    // The machine's root gone for good, and the fresh one read-only.
    if (sys(SYS_umount2, reinterpret_cast<long>("/.old"), MNT_DETACH) != 0 ||
        sys(SYS_unlinkat, AT_FDCWD, reinterpret_cast<long>("/.old"), AT_REMOVEDIR) != 0)
        child_fail(plan, "new root", errno);
    // Read-only too: /dev (a job of a daemon that is not root owns it) and the covers, which a
    // root kept for later jobs shares with all of them.
    if (set_read_only("/") != 0) child_fail(plan, "new root", errno);
    if (set_read_only("/dev") != 0) child_fail(plan, "mount /dev", errno);
    for (size_t i = 0; i < plan.step_count; ++i) {
        const Step& s = plan.steps[i];
        if (s.kind == static_cast<int>(SandboxMount::Kind::HideFolder) && set_read_only(s.target) != 0 && errno != ENOENT)
            child_fail(plan, s.label, errno);
    }
}

// A job's root on a prepared one: the job's own parts (its folder and view) cloned from the
// machine, then a copy of the prepared root's
// namespace entered, whose covers must all still be in place (a file replaced on the machine
// loses the mount laid over it).
MW_SANDBOX_CHILD void enter_prepared_root(const Plan& plan) {
    for (size_t i = 0; i < plan.step_count; ++i) {
        Step& s = plan.steps[i];
        s.fd = static_cast<int>(clone_tree(s.source, s.recursive));
        mount_attr a{};
        a.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
        a.propagation = MS_PRIVATE;
        if (s.fd < 0 ||
            sys(SYS_mount_setattr, s.fd, reinterpret_cast<long>(""), AT_EMPTY_PATH | (s.recursive ? AT_RECURSIVE : 0),
                reinterpret_cast<long>(&a), sizeof a) != 0 ||
            (s.kind == static_cast<int>(SandboxMount::Kind::JobFolder) && clear_attr(s.fd, MOUNT_ATTR_RDONLY) != 0))
            child_fail(plan, s.label, errno);
    }
    if (sys(SYS_setns, plan.root_fd, CLONE_NEWNS) != 0 || (!plan.root_copied && sys(SYS_unshare, CLONE_NEWNS) != 0))
        child_fail(plan, "prepared root", errno);
    for (size_t i = 0; i < plan.cover_count; ++i) {
        struct statx st{};
        if (sys(SYS_statx, AT_FDCWD, reinterpret_cast<long>(plan.covers[i]), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0,
                reinterpret_cast<long>(&st)) != 0) {
            if (errno == ENOENT) continue;  // nothing there to hide
            child_fail(plan, "prepared root", errno);
        }
        if (!(st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) child_fail(plan, "prepared root", ESTALE);
    }
}

// The job's own mounts on its copy: /proc, /tmp, its part of /dev, and the parts cloned before.
MW_SANDBOX_CHILD void finish_prepared_root(const Plan& plan) {
    make_proc(plan, "/proc", "mount /proc");
    make_dev_own(plan, "mount /dev");
    mount_job_tmp(plan, "mount /tmp");
    const char* job_label = "new root";
    for (size_t i = 0; i < plan.step_count; ++i)
        if (plan.steps[i].kind == static_cast<int>(SandboxMount::Kind::JobFolder)) job_label = plan.steps[i].label;
    if (plan.job_root) mount_tmpfs(plan, plan.job_root, 0755, "mode=0755,size=4k,nr_inodes=16", job_label);
    for (size_t i = 0; i < plan.step_count; ++i) attach_creating(plan, plan.steps[i]);
    if (plan.job_root && set_read_only(plan.job_root) != 0) child_fail(plan, job_label, errno);
}

// The signals this process catches or ignores, as the kernel tells them (its own copy of the
// daemon's handlers); all of them when it cannot tell.
MW_SANDBOX_CHILD unsigned long long handled_signals() {
    char buf[4096];
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ~0ull;
    long used = 0;
    for (long n; used < static_cast<long>(sizeof buf) && (n = sys(SYS_read, fd, reinterpret_cast<long>(buf + used), sizeof buf - used)) > 0;)
        used += n;
    sys(SYS_close, fd);
    unsigned long long mask = 0;
    int found = 0;
    for (long i = 0; i + 24 <= used; ++i) {
        if ((i != 0 && buf[i - 1] != '\n') || buf[i] != 'S' || buf[i + 1] != 'i' || buf[i + 2] != 'g' || buf[i + 6] != ':' ||
            buf[i + 7] != '\t' || !((buf[i + 3] == 'I' && buf[i + 4] == 'g' && buf[i + 5] == 'n') || (buf[i + 3] == 'C' && buf[i + 4] == 'g' && buf[i + 5] == 't')))
            continue;
        unsigned long long value = 0;
        for (long j = i + 8; j < i + 24; ++j) {
            const char c = buf[j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return ~0ull;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        mask |= value;
        ++found;
    }
    return found == 2 ? mask : ~0ull;
}

[[noreturn]] MW_SANDBOX_CHILD void run_child(const Plan& plan) {
    // Dies with the thread that cloned it; if that is already gone, the signal was missed.
    if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, "parent death signal", errno);
    if (!parent_alive(plan)) child_fail(plan, "parent death signal", ESRCH);
    sys(SYS_close, plan.alive_write_fd);

    // The folders of the root are made with the modes asked for, whatever the daemon's umask (of
    // which this process has a copy); the job gets that umask back.
    const long umask_of_daemon = sys(SYS_umask, 0);
    if (plan.mode == RootMode::Prepare) {
        // The root is built in a mount namespace of its own, which goes back to be kept.
        const long ns = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/ns/mnt"), O_RDONLY | O_CLOEXEC);
        if (ns < 0) child_fail(plan, "prepared root", errno);
        build_root(plan);
        send_fd(plan, ns, "prepared root");
        sys(SYS_exit_group, 0);
        __builtin_unreachable();
    }
    if (plan.user_ns) {
        // Only the daemon's own uid and gid exist inside, so files keep their owner.
        if (!write_all("/proc/self/setgroups", "deny") || !write_all("/proc/self/uid_map", plan.uid_map) ||
            !write_all("/proc/self/gid_map", plan.gid_map))
            child_fail(plan, "map user", errno);
    }
    if (plan.mode == RootMode::OnPrepared) enter_prepared_root(plan);
    // Into the job's own cgroups before anything of it runs.
    for (size_t i = 0; i < plan.cgroup_count; ++i)
        if (sys(SYS_write, plan.cgroup_procs[i], reinterpret_cast<long>("0"), 1) != 1) child_fail(plan, "join cgroup", errno);
    if ((plan.net_fd >= 0 && sys(SYS_setns, plan.net_fd, CLONE_NEWNET) != 0) ||
        (plan.ipc_fd >= 0 && sys(SYS_setns, plan.ipc_fd, CLONE_NEWIPC) != 0))
        child_fail(plan, "join namespaces", errno);
    if (plan.own_network) make_network(plan);

    if (plan.mode == RootMode::OnPrepared)
        finish_prepared_root(plan);
    else
        build_root(plan);
    sys(SYS_umask, umask_of_daemon);
    if (plan.rlimit_data) {
        rlimit64 r{plan.rlimit_data, plan.rlimit_data};
        if (sys(SYS_prlimit64, 0, RLIMIT_DATA, reinterpret_cast<long>(&r), 0) != 0) child_fail(plan, "limits", errno);
    }
    if (plan.rlimit_nproc) {
        rlimit64 r{plan.rlimit_nproc, plan.rlimit_nproc};
        if (sys(SYS_prlimit64, 0, RLIMIT_NPROC, reinterpret_cast<long>(&r), 0) != 0) child_fail(plan, "limits", errno);
    }
    if (sys(SYS_chdir, reinterpret_cast<long>(plan.cwd)) != 0) child_fail(plan, "change folder", errno);
    if (sys(SYS_setsid) < 0) child_fail(plan, "new session", errno);

    // No capability survives, and none can be gained again: bounding set, ambient set, then the
    // process's own sets, with no new privileges for whatever it executes.
    if (sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1) != 0) child_fail(plan, "drop capabilities", errno);
    // Abstract Unix sockets have no file to hide: those made outside the job (on the machine's
    // network, the daemon's and every service's) are out of its reach.
    if (plan.scope_unix) {
        LandlockScope scope{};
        scope.scoped = kLandlockScopeAbstractUnix;
        const long ruleset = sys(SYS_landlock_create_ruleset, reinterpret_cast<long>(&scope), sizeof scope, 0);
        if (ruleset < 0 || sys(SYS_landlock_restrict_self, ruleset, 0) != 0) child_fail(plan, "abstract sockets", errno);
        sys(SYS_close, ruleset);
    }
    for (long cap = 0; cap < 64; ++cap)
        if (sys(SYS_prctl, PR_CAPBSET_DROP, cap) != 0) {
            if (errno == EINVAL) break;  // past the last capability the kernel knows
            child_fail(plan, "drop capabilities", errno);
        }
    if (sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL) != 0) child_fail(plan, "drop capabilities", errno);
    // A root daemon's job becomes its unprivileged user, without the daemon's groups.
    if (plan.run_as && (sys(SYS_setgroups, 0, 0) != 0 || sys(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
                        sys(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0))
        child_fail(plan, "change user", errno);
    if (plan.run_as) {
        // A change of user clears the death signal: armed again, and the parent's end of the
        // pipe tells whether it went in between.
        if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, "parent death signal", errno);
        pollfd p{plan.alive_fd, POLLIN, 0};
        if (sys(SYS_poll, reinterpret_cast<long>(&p), 1, 0) != 0) child_fail(plan, "parent death signal", ESRCH);
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    if (sys(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data)) != 0)
        child_fail(plan, "drop capabilities", errno);

    for (int target = 0; target < 3; ++target)
        if (sys(SYS_dup3, plan.stdio[target], target, 0) < 0) child_fail(plan, "standard streams", errno);
    // Nothing but the three streams reaches the job (the daemon's sockets are not all
    // close-on-exec).
    if (sys(SYS_close_range, 3, ~0u, 0) != 0)
        for (long fd = 3; fd < 4096; ++fd) sys(SYS_close, fd);
    // Every signal the daemon catches or ignores back to its default, before any may come.
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    const unsigned long long handled = handled_signals();
    for (long sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && (handled >> (sig - 1) & 1))
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(unsigned long));
    unsigned long none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    sys(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
    child_fail(plan, plan.exec_label, errno);
}

MW_SANDBOX_CHILD int child_entry(void* arg) { run_child(*static_cast<const Plan*>(arg)); }

std::vector<std::string> ancestors(const fs::path& p) {
    std::vector<std::string> out;
    fs::path acc = "/";
    for (auto it = std::next(p.begin()); it != p.end(); ++it) {
        if (it->empty()) continue;
        acc /= *it;
        out.push_back(acc.string());
    }
    return out;
}

std::string label_of(const SandboxMount& m) {
    switch (m.kind) {
        case SandboxMount::Kind::System:
        case SandboxMount::Kind::Link: return "show " + m.target.string();
        case SandboxMount::Kind::Dev: return "mount /dev";
        case SandboxMount::Kind::Proc: return "mount /proc";
        case SandboxMount::Kind::Tmpfs: return "mount " + m.target.string();
        case SandboxMount::Kind::HideFolder:
        case SandboxMount::Kind::HideFile: return "hide " + m.target.string();
        case SandboxMount::Kind::OwnFolder:
        case SandboxMount::Kind::JobFolder:
        case SandboxMount::Kind::View: return "bind " + m.target.string();
    }
    return "mount";
}

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A descriptor above the three standard ones (a daemon may run with one of them closed), so that
// putting the job's streams in place never overwrites another of them; minus the error on failure.
int open_above_std(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    return moved < 0 ? -e : moved;
}

}  // namespace

fs::path program_folder_in_job(const fs::path& own) {
    return at_or_below(own, "/tmp") ? fs::path("/run/marrowfen/bin") : own;
}

const std::vector<fs::path>& system_folders() {
    static const std::vector<fs::path> folders = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};
    return folders;
}

namespace {

// Whether anyone may read the entry (and enter it, for a folder): what only its owner or group
// may read (shadow, private keys) is not for a job.
bool open_to_all(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
    return (st.st_mode & S_IROTH) != 0;
}

// The entries of /etc, to two levels deep, that not everyone may read.
void closed_entries(const fs::path& dir, int levels, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (!open_to_all(st))
            out.push_back(it->path());
        else if (S_ISDIR(st.st_mode) && levels > 1)
            closed_entries(it->path(), levels - 1, out);
    }
}

// The same, kept for a moment: every job asks, and a scan is a thousand calls. A change of the
// folder itself (an entry added or removed) makes it scan again at once.
std::vector<fs::path> closed_entries_cached(const fs::path& dir) {
    using Clock = std::chrono::steady_clock;
    struct Cached {
        fs::path dir;
        struct timespec mtime{};
        Clock::time_point at{};
        std::vector<fs::path> entries;
    };
    static std::mutex mu;
    static Cached cache;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return {};
    const auto now = Clock::now();
    {
        std::lock_guard lock(mu);
        if (cache.dir == dir && cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec &&
            now - cache.at < std::chrono::seconds(2))
            return cache.entries;
    }
    std::vector<fs::path> found;
    closed_entries(dir, 2, found);
    std::lock_guard lock(mu);
    cache = Cached{dir, st.st_mtim, now, found};
    return found;
}

}  // namespace

std::vector<SandboxMount> sandbox_mounts(const SandboxLayout& layout, const fs::path& own) {
    using K = SandboxMount::Kind;
    const fs::path job_dir = resolved(layout.job_dir);
    std::vector<SandboxMount> out;
    std::vector<fs::path> shown, closed;
    std::set<fs::path> placed;
    for (const auto& entry : layout.system) {
        const fs::path p = entry.lexically_normal();
        if (!p.is_absolute() || p == p.root_path() || !placed.insert(p).second) continue;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(p, ec);
            if (!ec) out.push_back({K::Link, p, target});
            continue;
        }
        out.push_back({K::System, p, p});
        const fs::path real = resolved(p);
        shown.push_back(real);
        if (S_ISDIR(st.st_mode) && real == "/etc") {
            auto found = closed_entries_cached(p);
            closed.insert(closed.end(), found.begin(), found.end());
        }
    }
    // A resolver's configuration that /etc only links to (as systemd-resolved's under /run) is
    // shown too, so that names resolve for a job with network access.
    const auto is_shown = [&](const fs::path& p) {
        return std::any_of(shown.begin(), shown.end(), [&](const fs::path& s) { return at_or_below(p, s); });
    };
    if (placed.count("/etc")) {
        std::error_code ec;
        if (fs::is_symlink("/etc/resolv.conf", ec)) {
            const fs::path target = fs::canonical("/etc/resolv.conf", ec);
            if (!ec && fs::is_regular_file(target, ec) && !is_shown(target)) {
                out.push_back({K::System, target, target});
                shown.push_back(target);
            }
        }
    }
    out.insert(out.end(), {{K::Dev, "/dev"}, {K::Proc, "/proc"}, {K::Tmpfs, "/tmp"}});
    // The folder of this program (first on the jobs' PATH: they run its command line).
    const fs::path own_in_job = own.empty() ? own : program_folder_in_job(own);
    if (!own.empty() && !is_shown(own)) {
        out.push_back({K::OwnFolder, own_in_job, own});
        shown.push_back(own);
    }
    // A path of the machine as the job sees it (within the program's folder, where it is shown
    // elsewhere).
    const auto in_job = [&](const fs::path& p) {
        if (own.empty() || own_in_job == own || !at_or_below(p, own)) return p;
        return own_in_job / p.lexically_relative(own);
    };
    // Hidden folders and files, only where something shown holds them.
    std::vector<fs::path> folders, files;
    std::set<fs::path> seen;
    for (const auto& h : layout.hidden) {
        if (h.empty()) continue;
        // A hidden path that is not there has nothing to hide.
        const fs::path p = resolved(h, false);
        if (p.empty() || p == p.root_path() || at_or_below(p, job_dir) || !is_shown(p)) continue;
        closed.push_back(p);
    }
    for (const auto& p : closed) {
        if (!seen.insert(p).second) continue;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        (S_ISDIR(st.st_mode) ? folders : files).push_back(p);
    }
    // Outer folders first: a tmpfs mounted later would cover one inside it. What lies inside a
    // hidden folder is hidden with it: a cover there would lie on nothing (or on a folder made
    // later, for the job's own, as when the job folders lie in the hidden data folder).
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
    std::vector<fs::path> outer;
    const auto inside_hidden = [&](const fs::path& p) {
        return std::any_of(outer.begin(), outer.end(), [&](const fs::path& o) { return at_or_below(p, o); });
    };
    for (const auto& f : folders) {
        if (inside_hidden(f)) continue;
        outer.push_back(f);
        out.push_back({K::HideFolder, in_job(f)});
    }
    for (const auto& f : files)
        if (!inside_hidden(f)) out.push_back({K::HideFile, in_job(f), "/dev/null"});
    out.push_back({K::JobFolder, job_dir, job_dir});
    if (layout.view) out.push_back({K::View, resolved(layout.view->second), resolved(layout.view->first)});
    return out;
}

fs::path find_on_path(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view dirs = "/usr/bin:/bin";
    for (const auto& e : env)
        if (e.starts_with("PATH=")) dirs = std::string_view(e).substr(5);
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return fs::path("/bin") / name;
}

std::expected<int, std::string> spawn_sandboxed(const SandboxCommand& command) {
    auto r = spawn_sandboxed_with(command);
    if (!r) return std::unexpected(r.error());
    if (r->listener >= 0) ::close(r->listener);
    if (r->mount_ns >= 0) ::close(r->mount_ns);
    return r->pid;
}

namespace {

// The texts and steps the child reads, owned here for the whole clone.
struct ChildSteps {
    std::deque<std::string> texts;
    std::deque<std::vector<const char*>> parents;
    std::vector<Step> steps;

    const char* keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }
    const char* const* keep_parents(const std::vector<std::string>& names) {
        auto& ptrs = parents.emplace_back();
        for (const auto& n : names) ptrs.push_back(keep(n));
        ptrs.push_back(nullptr);
        return ptrs.data();
    }

    void add(const SandboxMount& m) {
        using K = SandboxMount::Kind;
        Step s;
        s.kind = static_cast<int>(m.kind);
        s.target = keep(m.target.string());
        s.source = m.source.empty() ? nullptr : keep(m.source.string());
        s.label = keep(label_of(m));
        struct stat st{};
        const bool folder_source = !m.source.empty() && ::stat(m.source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        s.file = m.kind == K::View || (m.kind == K::System && !folder_source);
        s.recursive = m.kind == K::JobFolder || m.kind == K::OwnFolder || (m.kind == K::System && folder_source);
        if (m.kind == K::OwnFolder || m.kind == K::JobFolder || (m.kind == K::System && folder_source))
            s.parents = keep_parents(ancestors(m.target));
        else if (m.kind == K::View || m.kind == K::System || m.kind == K::Link)
            s.parents = keep_parents(ancestors(m.target.parent_path()));
        steps.push_back(s);
    }
    // A mount point for a prepared root to make; `label` names the mount it is for.
    void add_point(const fs::path& target, bool folder, std::string label) {
        Step s;
        s.kind = folder ? kFolderPoint : kFilePoint;
        s.target = keep(target.string());
        s.label = keep(std::move(label));
        s.parents = keep_parents(ancestors(target.parent_path()));
        steps.push_back(s);
    }
};

// What the child needs of its parent: the parent's pid as the child will find it in
// /proc/self/stat (the same pid namespace as /proc), and a pipe whose writing end only the
// parent holds.
struct ParentLink {
    std::string pid;
    Fd alive_read, alive_write;
    std::optional<std::string> open() {
        char self[32] = {0};
        const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
        pid = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::to_string(::getpid());
        int alive[2];
        if (::pipe2(alive, O_CLOEXEC) != 0) return "sandbox: pipe: " + describe(errno);
        alive_read.fd = alive[0];
        alive_write.fd = alive[1];
        return std::nullopt;
    }
    void lend(Plan& plan) const {
        plan.parent = pid.c_str();
        plan.alive_fd = alive_read.fd;
        plan.alive_write_fd = alive_write.fd;
    }
};

// Clones the child that carries `plan` out: it shares this memory, every signal blocked, on a
// stack of its own with an inaccessible page below it (an overflow faults instead of writing
// into the daemon's memory), and the calling thread waits until it execs or ends. The pid, or
// the error.
std::expected<int, std::string> clone_child(Plan& plan, int flags) {
    constexpr size_t kStack = 256 << 10;
    const size_t guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return std::unexpected("sandbox: stack: " + describe(errno));
    if (::mprotect(stack, guard, PROT_NONE) != 0) {
        const int e = errno;
        ::munmap(stack, kStack);
        return std::unexpected("sandbox: stack: " + describe(e));
    }
    // No handler of the daemon may run in the child while it shares the daemon's memory.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const int pid = ::clone(child_entry, static_cast<char*>(stack) + kStack, flags | CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStack);
    if (pid < 0) return std::unexpected("sandbox: clone: " + describe(clone_error));
    return pid;
}

void reap(int pid) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

// The descriptor the child handed back over `socket`, or -1.
int received_fd(int socket) {
    FdMessage m;
    msghdr& msg = m.msg;
    int fd = -1;
    const ssize_t n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    const cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
}

// A mount namespace closed off the way of a job: the kernel takes one apart only after a wait
// for every processor.
void close_later(int ns) {
    if (ns >= 0) runner::after_the_job([ns] { ::close(ns); });
}

}  // namespace

PreparedRoot::~PreparedRoot() { close_later(ns); }

namespace {

// The machine's mounts, each as its id and mount point (escaped, as the kernel writes them) and
// its mount point as a path, read again only when the kernel tells that they changed.
class MachineMounts {
public:
    static MachineMounts& get() {
        static auto* mounts = new MachineMounts;
        return *mounts;
    }

    // Those at or below one of `folders`, as "{id} {mount point}" (when unreadable, a new text
    // each time).
    std::vector<std::string> within(const std::vector<fs::path>& folders) {
        std::lock_guard lock(mu_);
        refresh();
        std::vector<std::string> out;
        for (const auto& [line, point] : mounts_)
            if (point.empty() || std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return at_or_below(point, f); }))
                out.push_back(line);
        return out;
    }

private:
    void refresh() {
        // A forked copy of the program reads its own (it may have a namespace of its own).
        if (fd_ >= 0 && owner_ != ::getpid()) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) {
            fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            owner_ = ::getpid();
        } else {
            pollfd p{fd_, POLLPRI, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLPRI | POLLERR))) return;
        }
        mounts_.clear();
        std::string text;
        char buf[16384];
        ssize_t n = fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0 ? 0 : -1;
        while (n >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        if (n < 0) {
            // Unreadable: as if changed for every job, which builds the root again, until it reads.
            if (fd_ >= 0) ::close(std::exchange(fd_, -1));
            mounts_.emplace_back("unknown " + std::to_string(++unknown_), fs::path());
            return;
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // "id parent major:minor root mount-point …", the mount point with octal escapes.
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            if (!(fields >> id >> parent >> device >> root >> point)) continue;
            std::string unescaped;
            for (size_t i = 0; i < point.size(); ++i) {
                const auto octal = [&](size_t at) { return at < point.size() && point[at] >= '0' && point[at] <= '7'; };
                if (point[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                    unescaped += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
                    i += 3;
                } else {
                    unescaped += point[i];
                }
            }
            mounts_.emplace_back(id + " " + point, fs::path(unescaped));
        }
    }

    std::mutex mu_;
    int fd_ = -1;
    pid_t owner_ = 0;
    uint64_t unknown_ = 0;
    std::vector<std::pair<std::string, fs::path>> mounts_;
};

// How a job's root stands on a prepared one, where it can: what is not the job's own lies outside
// /tmp, /proc and /dev (each job's are mounted afresh), and the job folder's mount point is in
// sight on the machine, in the job's /tmp, or in a folder of the root's own that holds nothing
// else (a fresh tmpfs there holds it for each job).
struct RootShape {
    std::vector<SandboxMount> kept;  // the prepared root's: all but the job folder and the view
    SandboxMount job, view;
    bool has_view = false;
    std::optional<fs::path> job_root, view_point;
    PreparedRoot::Key key;
};

std::optional<RootShape> root_shape(const std::vector<SandboxMount>& mounts) {
    using K = SandboxMount::Kind;
    RootShape shape;
    bool has_job = false;
    std::vector<fs::path> shown, hidden_folders, hidden_files;
    for (const auto& m : mounts) {
        if (m.kind == K::JobFolder) {
            shape.job = m;
            has_job = true;
            continue;
        }
        if (m.kind == K::View) {
            shape.view = m;
            shape.has_view = true;
            continue;
        }
        if (m.kind != K::Dev && m.kind != K::Proc && m.kind != K::Tmpfs &&
            (at_or_below(m.target, "/tmp") || at_or_below(m.target, "/proc") || at_or_below(m.target, "/dev")))
            return std::nullopt;
        if (m.kind == K::System || m.kind == K::OwnFolder) shown.push_back(m.target);
        if (m.kind == K::HideFolder) hidden_folders.push_back(m.target);
        if (m.kind == K::HideFile) hidden_files.push_back(m.target);
        shape.kept.push_back(m);
    }
    if (!has_job) return std::nullopt;
    const fs::path& job_dir = shape.job.target;
    const auto below_any = [](const fs::path& p, const std::vector<fs::path>& bases) {
        return std::any_of(bases.begin(), bases.end(), [&](const fs::path& b) { return at_or_below(p, b); });
    };
    const bool in_sight = below_any(job_dir, shown) && !below_any(job_dir, hidden_folders) &&
                          std::find(hidden_files.begin(), hidden_files.end(), job_dir) == hidden_files.end();
    if (!at_or_below(job_dir, "/tmp") && !in_sight) {
        const fs::path root = job_dir.parent_path();
        if (root.empty() || root == root.root_path()) return std::nullopt;
        for (const auto& m : shape.kept)
            if (at_or_below(m.target, root) && !(m.kind == K::HideFolder && m.target == root)) return std::nullopt;
        shape.job_root = root;
    }
    if (shape.has_view) {
        const fs::path& at = shape.view.target;
        if (!at_or_below(at, "/tmp") && !at_or_below(at, job_dir) && !(shape.job_root && at_or_below(at, *shape.job_root)))
            shape.view_point = at;
    }
    for (const auto& m : shape.kept) {
        shape.key.mounts.emplace_back(static_cast<int>(m.kind), m.target.string(), m.source.string());
        // A file shown is the file of its day: one put in its place later is another.
        struct stat st{};
        if (m.kind == K::System && ::stat(m.source.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            shape.key.files.emplace_back(st.st_dev, st.st_ino);
    }
    // A mount the machine made or took away since within what is shown is seen by the next job.
    std::vector<fs::path> sources;
    for (const auto& m : shape.kept)
        if (m.kind == K::System || m.kind == K::OwnFolder) sources.push_back(m.source);
    shape.key.machine_mounts = MachineMounts::get().within(sources);
    shape.key.job_root = shape.job_root ? shape.job_root->string() : "";
    shape.key.view_point = shape.view_point ? shape.view_point->string() : "";
    return shape;
}

// Whether the kernel tells a mount's root from a folder (statx): how a job checks its covers.
bool covers_checkable() {
    static const bool known = [] {
        struct statx st{};
        return ::syscall(SYS_statx, AT_FDCWD, "/", 0, 0, &st) == 0 && (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT);
    }();
    return known;
}

// The prepared root in use: one at a time, built again when a job's shape differs from it.
class PreparedRoots {
public:
    static PreparedRoots& get() {
        static PreparedRoots* roots = new PreparedRoots;
        return *roots;
    }

    // The prepared root of `shape`, or none (it cannot be built here: the job builds its own).
    std::shared_ptr<const PreparedRoot> of(const RootShape& shape) {
        if (!covers_checkable()) return nullptr;
        std::lock_guard lock(mu_);
        if (current_ && current_->key == shape.key) return current_;
        if (failed_ && *failed_ == shape.key) return nullptr;
        current_.reset();
        auto built = build(shape);
        if (!built) {
            // Jobs of this shape build their whole root each: slower, as safe.
            mw_core::log::info(kTarget, "Jobs build their own root: {}", runner::log_text(built.error()));
            failed_ = shape.key;
            return nullptr;
        }
        failed_.reset();
        current_ = std::move(*built);
        SpareNamespaces::get().copy_root(current_);
        return current_;
    }

    // `root` lost a cover: the next job builds another.
    void drop(const std::shared_ptr<const PreparedRoot>& root) {
        std::lock_guard lock(mu_);
        if (current_ == root) {
            current_.reset();
            SpareNamespaces::get().copy_root(nullptr);
        }
    }

private:
    static std::expected<std::shared_ptr<const PreparedRoot>, std::string> build(const RootShape& shape) {
        ChildSteps steps;
        for (const auto& m : shape.kept) steps.add(m);
        if (shape.job_root) steps.add_point(*shape.job_root, true, label_of(shape.job));
        if (shape.view_point) steps.add_point(*shape.view_point, false, label_of(shape.view));
        ParentLink link;
        if (auto e = link.open()) return std::unexpected(*e);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected("sandbox: socket: " + describe(errno));
        Fd pass_parent{pair[0]}, pass_child{pair[1]};
        Failure failure;
        Plan plan;
        plan.mode = RootMode::Prepare;
        plan.steps = steps.steps.data();
        plan.step_count = steps.steps.size();
        plan.pass_fd = pass_child.fd;
        plan.failure = &failure;
        link.lend(plan);
        auto pid = clone_child(plan, CLONE_NEWNS);
        if (!pid) return std::unexpected(pid.error());
        reap(*pid);
        if (failure.error != 0)
            return std::unexpected("sandbox: " + std::string(failure.step ? failure.step : "set-up") + ": " + describe(failure.error));
        auto root = std::make_shared<PreparedRoot>();
        root->key = shape.key;
        root->ns = received_fd(pass_parent.fd);
        if (root->ns < 0) return std::unexpected(std::string("sandbox: prepared root: not handed over"));
        for (const auto& m : shape.kept)
            if (m.kind == SandboxMount::Kind::HideFolder || m.kind == SandboxMount::Kind::HideFile) root->covers.push_back(m.target.string());
        return root;
    }

    std::mutex mu_;
    std::shared_ptr<const PreparedRoot> current_;
    std::optional<PreparedRoot::Key> failed_;
};

}  // namespace

std::expected<Sandboxed, std::string> spawn_sandboxed_with(const SandboxCommand& command) {
    if (command.argv.empty()) return std::unexpected("sandbox: no command");
    fs::path own = command.own_folder ? resolved(*command.own_folder) : program_folder();
    // A daemon that is not root may have been started from a folder its user cannot reach (a
    // private parent of another user's): its jobs run without the program's folder then.
    if (!own.empty() && ::faccessat(AT_FDCWD, own.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            mw_core::log::warn(kTarget, "The program's folder {} is out of the daemon's reach: jobs run without it",
                               runner::log_text(own.string()));
        });
        own.clear();
    }
    const auto mounts = sandbox_mounts(command.layout, own);
    const bool root_daemon = ::geteuid() == 0;
    // A root daemon's job stands on a prepared root where its shape lets it.
    std::optional<RootShape> shape;
    if (root_daemon) shape = root_shape(mounts);
    std::shared_ptr<const PreparedRoot> root = shape ? PreparedRoots::get().of(*shape) : nullptr;

    const std::string program = find_on_path(command.argv[0], command.env).string();
    const std::string exec_label = "exec " + program;
    std::vector<std::string> argv_s = command.argv, env_s = command.env;
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = command.cwd.string();

    Fd in{open_above_std("/dev/null", O_RDONLY)};
    Fd out{open_above_std(command.stdout_file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW)};
    Fd err{open_above_std(command.stderr_file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW)};
    for (const Fd* f : {&in, &out, &err})
        if (f->fd < 0) return std::unexpected(describe(-f->fd));
    ParentLink link;
    if (auto e = link.open()) return std::unexpected(*e);
    // The listener comes back over a socket pair: the child has a table of descriptors of its own.
    Fd pass_parent, pass_child;
    if (command.listen_port) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected("sandbox: api listener: " + describe(errno));
        pass_parent.fd = pair[0];
        pass_child.fd = pair[1];
    }
    const std::string tmp_options =
        command.tmp_size_mb ? "mode=1777,size=" + std::to_string(command.tmp_size_mb) + "m" : std::string("mode=1777");
    const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    std::vector<const char*> covers;
    // A root daemon's job joins namespaces made ahead where there are some.
    Fd spare_net, spare_ipc, spare_mnt;
    if (root_daemon)
        if (auto spare = SpareNamespaces::get().take(root.get())) {
            spare_net.fd = spare->net;
            spare_ipc.fd = spare->ipc;
            spare_mnt.fd = spare->mnt;
        }

    for (int attempt = 0;; ++attempt) {
        Failure failure;
        Plan plan;
        plan.program = program.c_str();
        plan.argv = argv.data();
        plan.envp = envp.data();
        plan.cwd = cwd.c_str();
        plan.stdio[0] = in.fd;
        plan.stdio[1] = out.fd;
        plan.stdio[2] = err.fd;
        plan.user_ns = !root_daemon;
        plan.run_as = root_daemon;
        plan.uid = command.uid;
        plan.gid = command.gid;
        plan.tmp_options = tmp_options.c_str();
        plan.cgroup_procs = command.cgroup_procs.data();
        plan.cgroup_count = command.cgroup_procs.size();
        plan.rlimit_data = command.rlimit_data;
        plan.scope_unix = landlock_scopes();
        plan.rlimit_nproc = command.rlimit_nproc;
        plan.own_network = command.own_network || command.listen_port.has_value();
        if (command.listen_port) {
            plan.listen_port = *command.listen_port;
            plan.pass_fd = pass_child.fd;
        }
        plan.uid_map = uid_map.c_str();
        plan.gid_map = gid_map.c_str();
        link.lend(plan);
        plan.failure = &failure;
        plan.exec_label = exec_label.c_str();

        int flags = CLONE_NEWPID;
        ChildSteps steps;
        if (root) {
            // Only the job's own mounts are made; the rest is the prepared root's.
            steps.add(shape->job);
            if (shape->has_view) steps.add(shape->view);
            plan.mode = RootMode::OnPrepared;
            plan.root_copied = spare_mnt.fd >= 0;
            plan.root_fd = plan.root_copied ? spare_mnt.fd : root->ns;
            covers.clear();
            for (const auto& c : root->covers) covers.push_back(c.c_str());
            plan.covers = covers.data();
            plan.cover_count = covers.size();
            plan.job_root = shape->job_root ? steps.keep(shape->job_root->string()) : nullptr;
        } else {
            for (const auto& m : mounts) steps.add(m);
            flags |= CLONE_NEWNS;
        }
        plan.steps = steps.steps.data();
        plan.step_count = steps.steps.size();
        if (plan.user_ns) flags |= CLONE_NEWUSER;
        if (spare_ipc.fd >= 0)
            plan.ipc_fd = spare_ipc.fd;
        else
            flags |= CLONE_NEWIPC;
        if (plan.own_network && spare_net.fd >= 0)
            plan.net_fd = spare_net.fd;
        else if (plan.own_network)
            flags |= CLONE_NEWNET;

        auto pid = clone_child(plan, flags);
        if (!pid) return std::unexpected(pid.error());
        if (failure.error != 0) {
            reap(*pid);
            // A cover of the prepared root went (its file was replaced), or the root failed the
            // job otherwise: once more on a new one.
            if (root && attempt == 0 && std::string_view(failure.step) == "prepared root") {
                PreparedRoots::get().drop(root);
                close_later(std::exchange(spare_mnt.fd, -1));
                root = PreparedRoots::get().of(*shape);
                continue;
            }
            return std::unexpected("sandbox: " + std::string(failure.step ? failure.step : "set-up") + ": " + describe(failure.error));
        }
        Sandboxed started{.pid = *pid, .listener = -1, .mount_ns = -1};
        // Its mount namespace is held, so that its end does not wait while the kernel takes it apart.
        if (plan.root_copied)
            started.mount_ns = std::exchange(spare_mnt.fd, -1);
        else
            started.mount_ns = ::open(("/proc/" + std::to_string(*pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (command.listen_port) {
            started.listener = received_fd(pass_parent.fd);
            if (started.listener < 0) {
                ::kill(*pid, SIGKILL);
                reap(*pid);
                close_later(started.mount_ns);
                return std::unexpected("sandbox: api listener: not handed over");
            }
        }
        close_later(std::exchange(spare_mnt.fd, -1));
        return started;
    }
}

}  // namespace mw_compute::local
