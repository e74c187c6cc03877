#include "routes/display_name.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "mw_core/identity.hpp"

namespace marrowfen::api {

namespace {

constexpr auto kRecheck = std::chrono::seconds(1);
std::atomic<uint64_t> generation{0};  // bumped by every save through the daemon

struct Seen {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point checked;
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    std::optional<std::string> name;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::optional<std::string> current_display_name() {
    // One per thread: request threads never wait on each other for it.
    thread_local std::optional<Seen> seen;
    const auto now = std::chrono::steady_clock::now();
    const auto gen = generation.load(std::memory_order_acquire);
    if (seen && seen->generation == gen && now - seen->checked < kRecheck) return seen->name;
    auto path = mw_core::identity::default_name_path();
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    if (seen && seen->generation == gen && seen->path == path.native() && seen->present == present &&
        (!present || (seen->dev == st.st_dev && seen->ino == st.st_ino && seen->size == st.st_size &&
                      same_time(seen->mtime, st.st_mtim) && same_time(seen->ctime, st.st_ctim)))) {
        seen->checked = now;
        return seen->name;
    }
    auto name = mw_core::identity::load_display_name();
    seen = Seen{gen, now, path.native(), present, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, name};
    return name;
}

void display_name_changed() { generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace marrowfen::api
