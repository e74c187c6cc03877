/*
 * Renames an unreadable file to a free name beside it, so its content is kept while the caller
 * starts empty. The new name joins the old one, a UTC time stamp and, if needed, a number; the
 * outcome is logged, and the new path is returned only if the move worked.
 */
#include "mw_core/damaged_file.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include <fmt/core.h>
#include <sys/stat.h>

#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/time.hpp"

namespace mw_core::damaged_file {

namespace {

std::string stamp(const time::UtcTime& t) {
    std::time_t secs = static_cast<std::time_t>(t.secs);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Uses lstat so that a dangling symbolic link counts as taken; stat would report it as missing.
bool taken(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view target,
                                               std::string_view why) {
    if (!taken(path)) return std::nullopt;
    const std::string base = path.filename().string() + ".damaged-" + stamp(time::UtcTime::now());
    auto aside = path.parent_path() / base;
    // If the stamped name exists, as after two calls within one second, -1 is added, then -2,
    // until a name is free.
    for (unsigned n = 1; taken(aside); ++n) aside = path.parent_path() / fmt::format("{}-{}", base, n);
    // rename moves a symbolic link itself, never what it points to.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        // errno is saved before the logging calls can change it.
        const std::error_code ec(errno, std::generic_category());
        log::warn(target, "{} cannot be read ({}) and could not be moved aside: {}", path.string(),
                  sanitize_log(why), fs::describe(ec));
        return std::nullopt;
    }
    log::warn(target, "{} cannot be read ({}); kept as {}, starting empty", path.string(), sanitize_log(why),
              aside.string());
    return aside;
}

}  // namespace mw_core::damaged_file
