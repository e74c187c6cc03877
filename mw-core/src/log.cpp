/*
 * Decides by level and target which log lines are wanted, and prints lines to stdout through
 * spdlog. set_filter turns text such as "info,net=debug" into a Filter and puts it in place under
 * filter_mu, and enabled reads it under a shared lock. write does not consult the filter, so a
 * caller has to ask enabled first.
 */
#include "mw_core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "mw_core/utf8.hpp"

namespace mw_core::log {

namespace {
struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

struct Filter {
    std::vector<Directive> directives;  // longest target first
    // Stays Off when the text names only targets: "net=debug" silences everything outside net.
    Level fallback = Level::Off;
};

// Ignores case. For an unknown word parse_filter takes a bare part as a target name, but refuses
// the whole text if the word follows "=".
std::optional<Level> parse_level(std::string_view s) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "error") return Level::Error;
    if (l == "off") return Level::Off;
    return std::nullopt;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// For "info, net=debug,db" the fallback is Info, net gets Debug and db gets Trace. If two bare
// levels are given, the later one wins.
std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    bool any = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = strip(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(part)) {
                f.fallback = *lvl;
            } else {
                // A bare target enables everything for it.
                if (part.find_first_of(" []{}") != std::string_view::npos) return std::nullopt;
                f.directives.push_back({std::string(part), Level::Trace});
            }
        } else {
            auto target = strip(part.substr(0, eq));
            auto lvl = parse_level(strip(part.substr(eq + 1)));
            if (!lvl || target.empty()) return std::nullopt;
            f.directives.push_back({std::string(target), *lvl});
        }
        any = true;
    }
    // Text with only commas and blanks sets nothing and counts as invalid.
    if (!any) return std::nullopt;
    // Longest first, so the first match in enabled is the most specific one. The sort is stable,
    // so if a target is given twice the earlier entry wins.
    std::stable_sort(f.directives.begin(), f.directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

Filter default_filter() {
    Filter f;
    f.fallback = Level::Info;
    return f;
}

std::shared_mutex filter_mu;
Filter current = default_filter();

std::shared_ptr<spdlog::logger> make_logger() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("marrowfen", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
    // spdlog's own level is opened fully, so that it does not filter a second time with its
    // default.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

spdlog::logger& sink() {
    static std::shared_ptr<spdlog::logger> logger = make_logger();
    return *logger;
}

// The prefix must end at a "::" boundary: "net" matches "net" and "net::http" but not "network".
bool matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}
}  // namespace

bool set_filter(std::string_view directives) {
    // Parsed before the lock is taken, so readers wait only for the swap.
    auto f = parse_filter(directives);
    std::unique_lock lock(filter_mu);
    if (!f) {
        // Bad text does not leave the previous filter in place; it goes back to Info.
        current = default_filter();
        return false;
    }
    current = std::move(*f);
    return true;
}

void init_from_env() {
    const char* v = std::getenv("MARROWFEN_LOG");
    set_filter(v ? v : "info");
    (void)sink();
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(filter_mu);
    // The first matching directive decides alone, even where the fallback would have let the line
    // through.
    for (const auto& d : current.directives)
        if (matches(target, d.target)) return level >= d.level && d.level != Level::Off;
    return current.fallback != Level::Off && level >= current.fallback;
}

void write(Level level, std::string_view target, std::string_view message) {
    // Indexed by the numeric value of Level, so the entries must keep the order of that enum.
    static constexpr spdlog::level::level_enum map[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                         spdlog::level::warn, spdlog::level::err, spdlog::level::off};
    // A backstop for text that reached a line without an excerpt: no line grows past this.
    constexpr size_t kMaxLineBytes = 8 * 1024;
    if (message.size() > kMaxLineBytes) {
        sink().log(map[static_cast<int>(level)], "{}: {}... ({} bytes)", target, utf8::cut(message, kMaxLineBytes),
                   message.size());
        return;
    }
    sink().log(map[static_cast<int>(level)], "{}: {}", target, message);
}

}  // namespace mw_core::log
