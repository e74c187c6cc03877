// What the sandbox's child does, from its clone up to the job's exec, with raw system calls only.
#include "job_sandbox_parts.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mw_compute::local {

using namespace sandbox;

namespace {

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

}  // namespace

// The loopback of the namespace the caller is in, up (raw calls: the child uses it too).
MW_SANDBOX_CHILD bool sandbox::loopback_is_up() {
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

namespace {

MW_SANDBOX_CHILD void loopback_up(const Plan& plan) {
    if (!loopback_is_up()) child_fail(plan, "loopback", errno);
}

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

// The namespace's loopback up (a namespace made ahead has it up already), and the listener
// asked for on it handed back to the parent.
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

// What the fresh root shows of the machine, cloned before anything covers it: the device nodes of
// the minimal /dev into `nodes`, each step's source into the step.
MW_SANDBOX_CHILD void clone_shown(const Plan& plan, long* nodes) {
    // The whole machine read-only, without device nodes and cut off from the host's mount
    // events, in one call.
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    ro.propagation = MS_PRIVATE;
    if (sys(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>("/"), AT_RECURSIVE, reinterpret_cast<long>(&ro), sizeof ro) != 0)
        child_fail(plan, "make / read-only", errno);

    // Clones of everything shown again, taken before a tmpfs covers it; the device nodes of the
    // minimal /dev (and the empty file over a hidden one) open again.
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
}

// The fresh root: a tmpfs that becomes "/", the old root below it until everything is in
// place (a new /proc is refused where no full one is in sight).
MW_SANDBOX_CHILD void enter_fresh_root(const Plan& plan) {
    if (sys(SYS_mount, reinterpret_cast<long>("tmpfs"), reinterpret_cast<long>("/tmp"), reinterpret_cast<long>("tmpfs"),
            MS_NOSUID | MS_NODEV, reinterpret_cast<long>("mode=0755,size=1m")) != 0 ||
        sys(SYS_chdir, reinterpret_cast<long>("/tmp")) != 0 || sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(".old"), 0700) != 0 ||
        sys(SYS_pivot_root, reinterpret_cast<long>("."), reinterpret_cast<long>(".old")) != 0 ||
        sys(SYS_chdir, reinterpret_cast<long>("/")) != 0)
        child_fail(plan, "new root", errno);
}

// One step of the fresh root made; a root prepared to be kept gets only the mount points of each
// job's own /proc and /tmp.
MW_SANDBOX_CHILD void place_step(const Plan& plan, const Step& s, const long* nodes) {
    const bool keep = plan.mode == RootMode::Prepare;
    if (s.kind == kFolderPoint || s.kind == kFilePoint) {
        make_point(plan, s);
        return;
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
MW_SANDBOX_CHILD void seal_root(const Plan& plan) {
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

// The fresh root, from clones of the machine's folders taken before anything covers them.
MW_SANDBOX_CHILD void build_root(const Plan& plan) {
    long nodes[kDevNodeCount];
    clone_shown(plan, nodes);
    enter_fresh_root(plan);
    for (size_t i = 0; i < plan.step_count; ++i) place_step(plan, plan.steps[i], nodes);
    seal_root(plan);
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

// The bounds of setrlimit the plan asks for.
MW_SANDBOX_CHILD void set_limits(const Plan& plan) {
    if (plan.rlimit_data) {
        rlimit64 r{plan.rlimit_data, plan.rlimit_data};
        if (sys(SYS_prlimit64, 0, RLIMIT_DATA, reinterpret_cast<long>(&r), 0) != 0) child_fail(plan, "limits", errno);
    }
    if (plan.rlimit_nproc) {
        rlimit64 r{plan.rlimit_nproc, plan.rlimit_nproc};
        if (sys(SYS_prlimit64, 0, RLIMIT_NPROC, reinterpret_cast<long>(&r), 0) != 0) child_fail(plan, "limits", errno);
    }
}

// No capability survives, and none can be gained again: bounding set, ambient set, then the
// process's own sets, with no new privileges for whatever it executes.
MW_SANDBOX_CHILD void drop_privileges(const Plan& plan) {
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
}

// The job's three streams in place as 0, 1 and 2.
MW_SANDBOX_CHILD void keep_only_streams(const Plan& plan) {
    for (int target = 0; target < 3; ++target)
        if (sys(SYS_dup3, plan.stdio[target], target, 0) < 0) child_fail(plan, "standard streams", errno);
    // Nothing but the three streams reaches the job (the daemon's sockets are not all
    // close-on-exec).
    if (sys(SYS_close_range, 3, ~0u, 0) != 0)
        for (long fd = 3; fd < 4096; ++fd) sys(SYS_close, fd);
}

// Every signal the daemon catches or ignores back to its default, before any may come.
MW_SANDBOX_CHILD void restore_signals() {
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    const unsigned long long handled = handled_signals();
    for (long sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && (handled >> (sig - 1) & 1))
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(unsigned long));
    unsigned long none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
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
    set_limits(plan);
    if (sys(SYS_chdir, reinterpret_cast<long>(plan.cwd)) != 0) child_fail(plan, "change folder", errno);
    if (sys(SYS_setsid) < 0) child_fail(plan, "new session", errno);

    drop_privileges(plan);
    keep_only_streams(plan);
    restore_signals();
    sys(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
    child_fail(plan, plan.exec_label, errno);
}

}  // namespace

MW_SANDBOX_CHILD int sandbox::child_entry(void* arg) { run_child(*static_cast<const Plan*>(arg)); }

}  // namespace mw_compute::local
