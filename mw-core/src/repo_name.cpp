#include "mw_core/repo_name.hpp"

#include <fmt/core.h>

#include "mw_core/utf8.hpp"

namespace mw_core::repo_name {

std::expected<void, std::string> check(std::string_view name) {
    using Refused = std::unexpected<std::string>;
    if (name.empty()) return Refused("repository name must not be empty");
    if (name == "." || name == "..") return Refused(fmt::format("repository name must not be \"{}\"", name));
    if (name.size() > kMaxBytes) return Refused(fmt::format("repository name must be at most {} bytes", kMaxBytes));
    if (!utf8::is_valid(name)) return Refused("repository name must be UTF-8 text");
    for (unsigned char c : name) {
        if (c == '/' || c == '\\') return Refused("repository name must be one path segment, without \"/\" or \"\\\"");
        if (c < 0x20 || c == 0x7f) return Refused("repository name must not hold control characters");
    }
    // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: C2 80 to C2 9F.
    for (size_t i = 0; i + 1 < name.size(); ++i)
        if (static_cast<unsigned char>(name[i]) == 0xC2 && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9F)
            return Refused("repository name must not hold control characters");
    return {};
}

}  // namespace mw_core::repo_name
