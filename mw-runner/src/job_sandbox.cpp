// Starting a job in its sandbox: the clone that carries the plan out, the prepared roots kept for
// jobs of one shape, and the namespaces made ahead.
#include "job_sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>

#include "mw_core/log.hpp"
#include "mw_runner/job_folder.hpp"
#include "job_sandbox_parts.hpp"
#include "made_ahead.hpp"
#include "runner_log.hpp"

namespace mw_compute::local {

using namespace sandbox;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "mw_compute::local";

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

// The folder of the program that the job is shown (empty: none).
fs::path own_folder_of(const SandboxCommand& command) {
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
    return own;
}

// The command's texts as the child reads them, owned here for the whole start.
struct ChildTexts {
    explicit ChildTexts(const SandboxCommand& command)
        : program(find_on_path(command.argv[0], command.env).string()),
          exec_label("exec " + program),
          argv_s(command.argv),
          env_s(command.env),
          cwd(command.cwd.string()),
          tmp_options(command.tmp_size_mb ? "mode=1777,size=" + std::to_string(command.tmp_size_mb) + "m"
                                          : std::string("mode=1777")),
          uid_map(std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1"),
          gid_map(std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1") {
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ChildTexts(const ChildTexts&) = delete;
    ChildTexts& operator=(const ChildTexts&) = delete;

    const std::string program, exec_label;
    std::vector<std::string> argv_s, env_s;
    std::vector<char*> argv, envp;
    const std::string cwd, tmp_options, uid_map, gid_map;
};

// The plan of the job's start but for its root, its namespaces and its parent.
Plan job_plan(const SandboxCommand& command, const ChildTexts& texts, std::array<int, 3> stdio, bool root_daemon,
              int pass_fd) {
    Plan plan;
    plan.program = texts.program.c_str();
    plan.argv = texts.argv.data();
    plan.envp = texts.envp.data();
    plan.cwd = texts.cwd.c_str();
    plan.stdio[0] = stdio[0];
    plan.stdio[1] = stdio[1];
    plan.stdio[2] = stdio[2];
    plan.user_ns = !root_daemon;
    plan.run_as = root_daemon;
    plan.uid = command.uid;
    plan.gid = command.gid;
    plan.tmp_options = texts.tmp_options.c_str();
    plan.cgroup_procs = command.cgroup_procs.data();
    plan.cgroup_count = command.cgroup_procs.size();
    plan.rlimit_data = command.rlimit_data;
    plan.scope_unix = landlock_scopes();
    plan.rlimit_nproc = command.rlimit_nproc;
    plan.own_network = command.own_network || command.listen_port.has_value();
    if (command.listen_port) {
        plan.listen_port = *command.listen_port;
        plan.pass_fd = pass_fd;
    }
    plan.uid_map = texts.uid_map.c_str();
    plan.gid_map = texts.gid_map.c_str();
    plan.exec_label = texts.exec_label.c_str();
    return plan;
}

// The root the child makes: on a prepared root (`root`, of `shape`) only the job's own mounts,
// else all of `mounts` in a mount namespace of its own. Gives the clone's flag for that namespace.
int lay_root(Plan& plan, ChildSteps& steps, std::vector<const char*>& covers, const PreparedRoot* root,
             const RootShape* shape, int spare_mnt, const std::vector<SandboxMount>& mounts) {
    if (root) {
        // Only the job's own mounts are made; the rest is the prepared root's.
        steps.add(shape->job);
        if (shape->has_view) steps.add(shape->view);
        plan.mode = RootMode::OnPrepared;
        plan.root_copied = spare_mnt >= 0;
        plan.root_fd = plan.root_copied ? spare_mnt : root->ns;
        covers.clear();
        for (const auto& c : root->covers) covers.push_back(c.c_str());
        plan.covers = covers.data();
        plan.cover_count = covers.size();
        plan.job_root = shape->job_root ? steps.keep(shape->job_root->string()) : nullptr;
        return 0;
    }
    for (const auto& m : mounts) steps.add(m);
    return CLONE_NEWNS;
}

// The job started: its mount namespace held, so that its end does not wait while the kernel takes
// it apart, and the listener it was asked for (`listens`) taken over.
std::expected<Sandboxed, std::string> hand_over(int pid, bool root_copied, bool listens, Fd& spare_mnt, const Fd& pass_parent) {
    Sandboxed started{.pid = pid, .listener = -1, .mount_ns = -1};
    if (root_copied)
        started.mount_ns = std::exchange(spare_mnt.fd, -1);
    else
        started.mount_ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (listens) {
        started.listener = received_fd(pass_parent.fd);
        if (started.listener < 0) {
            ::kill(pid, SIGKILL);
            reap(pid);
            close_later(started.mount_ns);
            return std::unexpected("sandbox: api listener: not handed over");
        }
    }
    close_later(std::exchange(spare_mnt.fd, -1));
    return started;
}

}  // namespace

std::expected<Sandboxed, std::string> spawn_sandboxed_with(const SandboxCommand& command) {
    if (command.argv.empty()) return std::unexpected("sandbox: no command");
    const fs::path own = own_folder_of(command);
    const auto mounts = sandbox_mounts(command.layout, own);
    const bool root_daemon = ::geteuid() == 0;
    // A root daemon's job stands on a prepared root where its shape lets it.
    std::optional<RootShape> shape;
    if (root_daemon) shape = root_shape(mounts);
    std::shared_ptr<const PreparedRoot> root = shape ? PreparedRoots::get().of(*shape) : nullptr;

    const ChildTexts texts(command);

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
        Plan plan = job_plan(command, texts, {in.fd, out.fd, err.fd}, root_daemon, pass_child.fd);
        link.lend(plan);
        plan.failure = &failure;

        int flags = CLONE_NEWPID;
        ChildSteps steps;
        flags |= lay_root(plan, steps, covers, root.get(), shape ? &*shape : nullptr, spare_mnt.fd, mounts);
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
        return hand_over(*pid, plan.root_copied, command.listen_port.has_value(), spare_mnt, pass_parent);
    }
}

}  // namespace mw_compute::local