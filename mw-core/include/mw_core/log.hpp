#pragma once
// Process-wide logging: human-readable lines on standard output, each with time, level, target
// and message, filtered by the directives in MARROWFEN_LOG ("info" when unset or unparsable).
// Directives: "level" or "target=level", comma-separated; the longest matching target wins.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace mw_core::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// Installs the subscriber from the environment; safe to call more than once.
void init_from_env();
// Replaces the filter (tests); returns false and keeps "info" when `directives` does not parse.
bool set_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    emit(Level::Error, target, f, std::forward<A>(args)...);
}

}  // namespace mw_core::log
