#include "mw_runner/job_folder.hpp"

#include <vector>

namespace mw_compute::runner {

bool remove_job_folder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::exists(fs::symlink_status(dir, ec))) return true;
    // Give every folder back its owner's rights, then try again.
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (it->is_directory(sec) && !it->is_symlink(sec)) stack.push_back(it->path());
        }
        ec.clear();
    }
    fs::remove_all(dir, ec);
    return !fs::exists(fs::symlink_status(dir, ec));
}

}  // namespace mw_compute::runner
