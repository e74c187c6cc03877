// Cache archives from other nodes, unpacked as `cache restore` does. Input: the archive's bytes
// (tar, gzip'd or not). Whatever the archive holds, nothing may appear beside the target folder,
// no symbolic link inside it may lead out of it, no device, fifo or set-id file may be made, and
// a refused archive writes nothing at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache_archive.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch folder per process, removed when it exits: the archive file and the target folder
// beside it. Kept for good (never destroyed), so the exit handler can still use it.
const fs::path& scratch() {
    static const fs::path* dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "mw-fuzz-cache-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        auto* p = new fs::path(fs::canonical(tmpl));
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return p;
    }();
    return *dir;
}

bool inside(const fs::path& p, const fs::path& root) {
    auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& dir = scratch();
    const fs::path archive = dir / "archive";
    const fs::path target = dir / "target";
    std::error_code ec;
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    fs::create_directory(target, ec);
    if (ec) std::abort();

    auto done = marrowfen::commands::extract_cache_archive(archive, target);
    if (!done && done.error().message.empty()) std::abort();

    // Beside the target only the archive.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path() != archive && e.path() != target) std::abort();
    size_t written = 0;
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
        ++written;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) std::abort();
        if (S_ISLNK(st.st_mode)) {
            // Where the link leads, from its own folder, whether or not anything is there yet (a
            // dangling link is resolved too: a later write would follow it). A loop of links leads
            // nowhere; anything else must stay inside.
            auto text = fs::read_symlink(it->path(), ec);
            if (ec) std::abort();
            auto to = fs::weakly_canonical(fs::canonical(it->path().parent_path()) / text, ec).lexically_normal();
            if (ec == std::errc::too_many_symbolic_link_levels) continue;
            if (ec || !(to == target || inside(to, target))) std::abort();
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            std::abort();
        }
        if (st.st_mode & (S_ISUID | S_ISGID)) std::abort();
    }
    if (!done && done.error().code == marrowfen::commands::ArchiveFailure::Refused && written != 0) std::abort();

    fs::remove_all(target, ec);
    if (ec) std::abort();
    return 0;
}
