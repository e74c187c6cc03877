#include "job_cgroup.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <optional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "made_ahead.hpp"

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool has_token(std::string_view list, std::string_view token, char sep) {
    for (const auto& t : split(list, sep))
        if (t == token) return true;
    return false;
}

// The folder of the daemon's own group in the hierarchy that holds `controller` ("" for
// cgroup2); empty when there is none.
fs::path own_group(std::string_view controller) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    fs::path mount_point, mount_root;
    while (std::getline(mounts, line)) {
        const auto fields = split(line, ' ');
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size() || fields.size() < 5) continue;
        const std::string& type = fields[dash + 1];
        const bool match = controller.empty() ? type == "cgroup2" : type == "cgroup" && has_token(fields[dash + 3], controller, ',');
        if (!match) continue;
        mount_root = fields[3];
        mount_point = fields[4];
        break;
    }
    if (mount_point.empty()) return {};
    std::ifstream groups("/proc/self/cgroup");
    while (std::getline(groups, line)) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view names = std::string_view(line).substr(first + 1, second - first - 1);
        const bool match = controller.empty() ? line.starts_with("0::") : has_token(names, controller, ',');
        if (!match) continue;
        const fs::path path = line.substr(second + 1);
        const fs::path rel = path.lexically_relative(mount_root);
        if (rel.empty() || *rel.begin() == "..") return {};
        return (mount_point / rel).lexically_normal();
    }
    return {};
}

bool write_file(const fs::path& p, std::string_view text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The count under `key` in a flat keyed file ("max 3") open at `fd`, read from its start; 0 when
// missing.
uint64_t keyed_count(int fd, std::string_view key) {
    char buf[1024];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
            uint64_t v = 0;
            for (char c : line.substr(key.size() + 1)) {
                if (c < '0' || c > '9') break;
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            return v;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return 0;
}

std::string group_name(std::string_view job_id) {
    static std::atomic<uint64_t> counter{0};
    std::string name = "marrowfen-job-";
    for (char c : job_id.substr(0, 48)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        name += keep ? c : '_';
    }
    return fmt::format("{}-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

// A small assembler for the fence's programs: jumps to labels resolved at the end.
class Program {
public:
    void load_word(int dst, int16_t offset) { insns_.push_back({BPF_LDX | BPF_W | BPF_MEM, uint8_t(dst), 1, offset, 0}); }
    void move_reg(int dst, int src) { insns_.push_back({BPF_ALU64 | BPF_MOV | BPF_X, uint8_t(dst), uint8_t(src), 0, 0}); }
    void and_imm(int dst, uint32_t imm) { insns_.push_back({BPF_ALU | BPF_AND | BPF_K, uint8_t(dst), 0, 0, int32_t(imm)}); }
    // 32-bit compares: the words are compared as the kernel loads them.
    void jump_if(uint8_t op, int reg, uint32_t imm, int label) {
        fixups_.emplace_back(insns_.size(), label);
        insns_.push_back({uint8_t(BPF_JMP32 | op | BPF_K), uint8_t(reg), 0, 0, int32_t(imm)});
    }
    void jump(int label) {
        fixups_.emplace_back(insns_.size(), label);
        insns_.push_back({BPF_JMP | BPF_JA, 0, 0, 0, 0});
    }
    void ret(int value) {
        insns_.push_back({BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, value});
        insns_.push_back({BPF_JMP | BPF_EXIT, 0, 0, 0, 0});
    }
    int label() {
        labels_.push_back(-1);
        return static_cast<int>(labels_.size() - 1);
    }
    void place(int label) { labels_[static_cast<size_t>(label)] = static_cast<int>(insns_.size()); }
    std::vector<bpf_insn> done() {
        for (auto [at, label] : fixups_) insns_[at].off = static_cast<int16_t>(labels_[static_cast<size_t>(label)] - int(at) - 1);
        return insns_;
    }

private:
    std::vector<bpf_insn> insns_;
    std::vector<int> labels_;
    std::vector<std::pair<size_t, int>> fixups_;
};

uint32_t word(const uint8_t* bytes) {
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

constexpr int16_t kUserIp4 = offsetof(bpf_sock_addr, user_ip4);
constexpr int16_t kUserIp6 = offsetof(bpf_sock_addr, user_ip6);
constexpr int16_t kUserPort = offsetof(bpf_sock_addr, user_port);

// The IPv4 checks on the word in `reg`: to `refused` for a multicast group and a broadcast
// address (datagrams to those reach the machine's services whatever interface is chosen), to
// `local` for the loopback, the unspecified address and the machine's own.
void check_v4(Program& p, int reg, const LoopbackFence& fence, int local, int refused) {
    const uint8_t first[4] = {0xff, 0, 0, 0}, loop[4] = {127, 0, 0, 0};
    const uint8_t nibble[4] = {0xf0, 0, 0, 0}, multicast[4] = {0xe0, 0, 0, 0}, all[4] = {0xff, 0xff, 0xff, 0xff};
    p.move_reg(6, reg);
    p.and_imm(6, word(nibble));
    p.jump_if(BPF_JEQ, 6, word(multicast), refused);
    p.jump_if(BPF_JEQ, reg, word(all), refused);
    for (const auto& a : fence.broadcast_v4) p.jump_if(BPF_JEQ, reg, word(a.data()), refused);
    p.jump_if(BPF_JEQ, reg, 0, local);
    for (const auto& a : fence.own_v4) p.jump_if(BPF_JEQ, reg, word(a.data()), local);
    p.move_reg(6, reg);
    p.and_imm(6, word(first));
    p.jump_if(BPF_JEQ, 6, word(loop), local);
}

// Allowed, unless local or refused; a local address only at the API's port.
void local_tail(Program& p, const LoopbackFence& fence, int local, int refused) {
    p.ret(1);
    p.place(refused);
    p.ret(0);
    p.place(local);
    if (!fence.open_ports.empty()) {
        const int allow = p.label();
        p.load_word(7, kUserPort);
        for (uint16_t port : fence.open_ports) p.jump_if(BPF_JEQ, 7, htons(port), allow);
        p.ret(0);
        p.place(allow);
        p.ret(1);
    } else {
        p.ret(0);
    }
}

std::vector<bpf_insn> connect4_program(const LoopbackFence& fence) {
    Program p;
    const int local = p.label(), refused = p.label();
    p.load_word(2, kUserIp4);
    check_v4(p, 2, fence, local, refused);
    local_tail(p, fence, local, refused);
    return p.done();
}

std::vector<bpf_insn> connect6_program(const LoopbackFence& fence) {
    Program p;
    const int local = p.label(), refused = p.label(), own = p.label(), allow = p.label();
    const uint8_t mapped[4] = {0, 0, 0xff, 0xff}, one[4] = {0, 0, 0, 1}, first[4] = {0xff, 0, 0, 0};
    for (int i = 0; i < 4; ++i) p.load_word(2 + i, static_cast<int16_t>(kUserIp6 + 4 * i));
    // ff00::/8, every multicast scope.
    p.move_reg(6, 2);
    p.and_imm(6, word(first));
    p.jump_if(BPF_JEQ, 6, word(first), refused);
    p.jump_if(BPF_JNE, 2, 0, own);
    p.jump_if(BPF_JNE, 3, 0, own);
    const int v4 = p.label(), zero = p.label();
    p.jump_if(BPF_JEQ, 4, 0, zero);
    p.jump_if(BPF_JEQ, 4, word(mapped), v4);
    p.jump(own);
    p.place(zero);  // :: and ::1
    p.jump_if(BPF_JEQ, 5, 0, local);
    p.jump_if(BPF_JEQ, 5, word(one), local);
    p.jump(own);
    p.place(v4);  // ::ffff:a.b.c.d
    check_v4(p, 5, fence, local, refused);
    p.jump(allow);
    p.place(own);
    for (const auto& a : fence.own_v6) {
        const int next = p.label();
        for (int i = 0; i < 4; ++i) p.jump_if(BPF_JNE, 2 + i, word(a.data() + 4 * i), next);
        p.jump(local);
        p.place(next);
    }
    p.place(allow);
    local_tail(p, fence, local, refused);
    return p.done();
}

bool attach_program(int cgroup_fd, bpf_attach_type type, const std::vector<bpf_insn>& insns) {
    union bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_CGROUP_SOCK_ADDR;
    load.expected_attach_type = type;
    load.insns = reinterpret_cast<uint64_t>(insns.data());
    load.insn_cnt = static_cast<uint32_t>(insns.size());
    load.license = reinterpret_cast<uint64_t>("GPL");
    const int prog = static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load));
    if (prog < 0) return false;
    union bpf_attr attach{};
    attach.target_fd = static_cast<uint32_t>(cgroup_fd);
    attach.attach_bpf_fd = static_cast<uint32_t>(prog);
    attach.attach_type = type;
    const bool ok = ::syscall(SYS_bpf, BPF_PROG_ATTACH, &attach, sizeof attach) == 0;
    // The group holds the program while it is attached.
    ::close(prog);
    return ok;
}

bool set_fence(const fs::path& dir, const LoopbackFence& fence) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // connect() of any socket, and datagrams sent without one.
    const auto v4 = connect4_program(fence), v6 = connect6_program(fence);
    const bool ok = attach_program(fd, BPF_CGROUP_INET4_CONNECT, v4) && attach_program(fd, BPF_CGROUP_INET6_CONNECT, v6) &&
                    attach_program(fd, BPF_CGROUP_UDP4_SENDMSG, v4) && attach_program(fd, BPF_CGROUP_UDP6_SENDMSG, v6);
    ::close(fd);
    return ok;
}

// Groups of jobs of a daemon that is gone (a daemon killed outright leaves them, empty: its jobs
// died with it). Those of a live daemon, this one's too, are left alone.
void sweep_left_groups(const std::vector<fs::path>& parents) {
    for (const auto& parent : parents) {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with("marrowfen-job-")) continue;
            const auto last = name.rfind('-');
            const auto before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
            if (before == std::string::npos) continue;
            const std::string pid = name.substr(before + 1, last - before - 1);
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (pid == std::to_string(::getpid()) || fs::exists("/proc/" + pid)) continue;
            ::rmdir(it->path().c_str());
        }
    }
}

}  // namespace

std::vector<fs::path> sweep_job_cgroups() {
    std::vector<fs::path> parents;
    for (const char* c : {"", "memory", "pids"})
        if (fs::path p = own_group(c); !p.empty()) parents.push_back(std::move(p));
    sweep_left_groups(parents);
    return parents;
}

LoopbackFence machine_fence(std::optional<uint16_t> api_port, const fs::path& resolv_conf) {
    LoopbackFence fence{.open_ports = {}, .own_v4 = {}, .own_v6 = {}, .broadcast_v4 = {}};
    if (api_port) fence.open_ports.push_back(*api_port);
    // A resolver on the loopback (systemd-resolved, dnsmasq) stays reachable, or no name resolves.
    std::ifstream resolv(resolv_conf);
    for (std::string line; std::getline(resolv, line);) {
        std::istringstream words(line);
        std::string key, server;
        if (words >> key >> server && key == "nameserver" && (server.starts_with("127.") || server == "::1")) {
            fence.open_ports.push_back(53);
            break;
        }
    }
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return fence;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            std::array<uint8_t, 4> b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
            if (b[0] != 127 && std::find(fence.own_v4.begin(), fence.own_v4.end(), b) == fence.own_v4.end()) fence.own_v4.push_back(b);
            // The kernel takes an address's broadcast whatever the interface's flags. A
            // point-to-point link's field is its peer instead, and an address without a
            // broadcast is given as its own there.
            std::array<uint8_t, 4> own = b;
            if (!(a->ifa_flags & IFF_POINTOPOINT) && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET) {
                std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr, 4);
                if (b != own && std::find(fence.broadcast_v4.begin(), fence.broadcast_v4.end(), b) == fence.broadcast_v4.end())
                    fence.broadcast_v4.push_back(b);
            }
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            std::array<uint8_t, 16> b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
            if (std::find(fence.own_v6.begin(), fence.own_v6.end(), b) == fence.own_v6.end()) fence.own_v6.push_back(b);
        }
    }
    ::freeifaddrs(all);
    return fence;
}

// The folders of one job's groups, made but not yet bounded or joined.
struct CgroupFolders {
    fs::path unified;                     // cgroup2, bounding what `unified_*` say
    bool unified_memory = false, unified_processes = false;
    fs::path fence;                       // cgroup2, for the fence alone
    fs::path memory, processes;           // cgroup v1
    std::vector<fs::path> made;           // every folder above, in the order made
    uint64_t memory_bound = 0, processes_bound = 0;  // the bounds written (0: none yet)
};

namespace {

CgroupFolders make_folders(std::string_view job_id, bool memory, bool processes, bool fenced) {
    const std::string name = group_name(job_id);
    CgroupFolders f;
    auto make = [&](const fs::path& parent) -> fs::path {
        if (parent.empty()) return {};
        fs::path dir = parent / name;
        if (::mkdir(dir.c_str(), 0755) != 0) return {};
        f.made.push_back(dir);
        return dir;
    };
    // cgroup2 first, where the daemon's group hands the controllers down.
    const fs::path unified = own_group("");
    std::string handed;
    if (!unified.empty()) std::getline(std::ifstream(unified / "cgroup.subtree_control"), handed);
    const bool v2_memory = memory && has_token(handed, "memory", ' ');
    const bool v2_processes = processes && has_token(handed, "pids", ' ');
    if (v2_memory || v2_processes) {
        f.unified = make(unified);
        f.unified_memory = v2_memory && !f.unified.empty();
        f.unified_processes = v2_processes && !f.unified.empty();
    }
    // A cgroup2 group for the fence alone, where no controller needed one.
    if (fenced && f.unified.empty() && !unified.empty()) f.fence = make(unified);
    if (memory && !f.unified_memory) f.memory = make(own_group("memory"));
    if (processes && !f.unified_processes) f.processes = make(own_group("pids"));
    return f;
}

// Writes the bounds of `f` that differ from those written before, and records what holds.
void bound(CgroupFolders& f, uint64_t memory_bytes, uint64_t max_processes) {
    const std::string memory = std::to_string(memory_bytes), processes = std::to_string(max_processes);
    if (f.memory_bound != memory_bytes) {
        bool ok = false;
        if (f.unified_memory) {
            ok = write_file(f.unified / "memory.max", memory);
            if (f.memory_bound == 0) write_file(f.unified / "memory.swap.max", "0");
        } else if (!f.memory.empty()) {
            // Without swap of its own: the bound of memory and swap together is the bound of
            // memory, which it may never be below (so it is raised first and lowered last).
            const bool raised = f.memory_bound != 0 && memory_bytes > f.memory_bound;
            if (raised) write_file(f.memory / "memory.memsw.limit_in_bytes", memory);
            ok = write_file(f.memory / "memory.limit_in_bytes", memory);
            if (!raised) write_file(f.memory / "memory.memsw.limit_in_bytes", memory);
        }
        f.memory_bound = ok ? memory_bytes : 0;
    }
    if (f.processes_bound != max_processes) {
        const fs::path dir = f.unified_processes ? f.unified : f.processes;
        f.processes_bound = !dir.empty() && write_file(dir / "pids.max", processes) ? max_processes : 0;
    }
}

// The bounds the last job asked for: the groups made ahead take them, the next job most often
// asks the same.
std::atomic<uint64_t> last_memory_bytes{0}, last_max_processes{0};

// Groups made ahead of the next job, bounded: making a memory group and bounding it cost a job a
// good part of a millisecond, taking one made before costs it nothing. They serve a job with
// bounds of memory and processes and no fence.
MadeAhead<CgroupFolders>& spare_folders() {
    static auto* spare = new MadeAhead<CgroupFolders>([] {
        CgroupFolders f = make_folders("next", true, true, false);
        if (const uint64_t memory = last_memory_bytes.load(), processes = last_max_processes.load(); memory && processes)
            bound(f, memory, processes);
        return std::optional(std::move(f));
    });
    return *spare;
}

void remove_folders(const std::vector<fs::path>& dirs) {
    // Empty once the job's namespace is gone; the kernel may take a moment to let it go.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        for (int tries = 0; ::rmdir(it->c_str()) != 0 && errno == EBUSY && tries < 100; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

JobCgroup JobCgroup::settle(CgroupFolders f, uint64_t memory_bytes, uint64_t max_processes, const LoopbackFence* fence) {
    JobCgroup g;
    g.memory_bytes_ = memory_bytes;
    g.max_processes_ = max_processes;
    g.dirs_ = std::move(f.made);
    // The job joins each group as its only thread: in a v1 hierarchy through "tasks", which the
    // kernel takes without the machine-wide lock that "cgroup.procs" waits for.
    auto join = [&](const fs::path& dir, std::string_view file) {
        const int fd = ::open((dir / file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) g.procs_fds_.push_back(fd);
        return fd >= 0;
    };
    bound(f, memory_bytes, max_processes);
    const bool memory_ok = memory_bytes && f.memory_bound == memory_bytes;
    const bool processes_ok = max_processes && f.processes_bound == max_processes;
    if (!f.unified.empty()) {
        bool ok = true;
        if (f.unified_memory) {
            ok = memory_ok;
            if (ok) g.memory_events_ = g.open_events(f.unified / "memory.events");
            if (ok) g.memory_peak_ = g.open_events(f.unified / "memory.peak");
        }
        if (ok && f.unified_processes) {
            ok = processes_ok;
            if (ok) g.pids_events_ = g.open_events(f.unified / "pids.events");
        }
        if (ok && fence) g.fenced_ = set_fence(f.unified, *fence);
        if (!ok || !join(f.unified, "cgroup.procs")) {
            JobCgroup none;
            none.dirs_ = std::move(g.dirs_);
            return none;
        }
    }
    if (fence && !g.fenced_ && !f.fence.empty()) g.fenced_ = set_fence(f.fence, *fence) && join(f.fence, "cgroup.procs");
    if (!f.memory.empty() && memory_ok && join(f.memory, "tasks")) {
        g.memory_events_ = g.open_events(f.memory / "memory.oom_control");
        g.memory_peak_ = g.open_events(f.memory / "memory.max_usage_in_bytes");
    }
    if (!f.processes.empty() && processes_ok && join(f.processes, "tasks")) g.pids_events_ = g.open_events(f.processes / "pids.events");
    return g;
}

JobCgroup JobCgroup::create(std::string_view job_id, uint64_t memory_bytes, uint64_t max_processes, const LoopbackFence* fence) {
    static std::once_flag swept;
    std::call_once(swept, [] { sweep_job_cgroups(); });
    last_memory_bytes = memory_bytes;
    last_max_processes = max_processes;
    if (memory_bytes && max_processes && !fence)
        if (auto spare = spare_folders().take()) {
            JobCgroup g = settle(std::move(*spare), memory_bytes, max_processes, nullptr);
            // A set that no longer takes its bounds (removed meanwhile) goes; new ones are made.
            if (g.bounds_memory() && g.bounds_processes()) return g;
        }
    return settle(make_folders(job_id, memory_bytes != 0, max_processes != 0, fence != nullptr), memory_bytes, max_processes, fence);
}

JobCgroup::JobCgroup(JobCgroup&& other) noexcept
    : dirs_(std::move(other.dirs_)),
      procs_fds_(std::move(other.procs_fds_)),
      memory_events_(std::exchange(other.memory_events_, std::nullopt)),
      pids_events_(std::exchange(other.pids_events_, std::nullopt)),
      memory_peak_(std::exchange(other.memory_peak_, std::nullopt)),
      memory_bytes_(other.memory_bytes_),
      max_processes_(other.max_processes_),
      fenced_(other.fenced_) {
    other.dirs_.clear();
    other.procs_fds_.clear();
}

JobCgroup::~JobCgroup() {
    for (int fd : procs_fds_) ::close(fd);
    for (const auto* events : {&memory_events_, &pids_events_, &memory_peak_})
        if (*events) ::close(**events);
    remove_folders(dirs_);
}

// Kept open: the job's end and every slice of its run read it again.
std::optional<int> JobCgroup::open_events(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? std::optional(fd) : std::nullopt;
}

std::optional<std::string> JobCgroup::breach() const {
    if (memory_events_ && keyed_count(*memory_events_, "oom_kill") > 0)
        return fmt::format("memory limit of {} MB reached", memory_bytes_ >> 20);
    if (pids_events_ && keyed_count(*pids_events_, "max") > 0)
        return fmt::format("process limit of {} reached", max_processes_);
    return std::nullopt;
}

std::optional<uint64_t> JobCgroup::memory_peak() const {
    if (!memory_peak_) return std::nullopt;
    char buf[32];
    const ssize_t n = ::pread(*memory_peak_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(buf, buf + n, v);
    if (ec != std::errc() || end == buf) return std::nullopt;
    return v;
}

}  // namespace mw_compute::local
