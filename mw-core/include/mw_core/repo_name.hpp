#pragma once
// What a new repository may be called. The name is one segment of every URL and of folder names
// under the data folder ("marrowfen://{peer}/{name}", "/api/repos/{name}", mirrors, secrets), so
// it must stay one plain segment there. Names already stored are read as they are.
#include <expected>
#include <string>
#include <string_view>

namespace mw_core::repo_name {

inline constexpr size_t kMaxBytes = 255;

// Whether `name` may name a new repository; fails with the reason, as a message for the user. A
// name is refused when it is empty, "." or "..", longer than kMaxBytes bytes, not UTF-8, or holds
// "/", "\" or a control character.
std::expected<void, std::string> check(std::string_view name);

}  // namespace mw_core::repo_name
