#pragma once
// The one-time codes of the browser interface's login links.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace marrowfen::api {

struct AppState;

// The browser gets its session only through a one-time login link, "/login?code=<code>", which
// the daemon prints at start and `marrowfen login` asks for with the API token: a page served to
// anyone on the machine carries no credential.
inline constexpr std::string_view kLoginPath = "/login";
inline constexpr std::chrono::minutes kLoginCodeLife{15};
inline constexpr size_t kMaxLoginCodes = 16;

// A fresh code, kept until used or kLoginCodeLife has passed; the oldest goes past kMaxLoginCodes.
std::string mint_login_code(AppState& s, std::chrono::steady_clock::time_point now);
// True once for a code that is kept and still live; the code is gone afterwards.
bool take_login_code(AppState& s, std::string_view code, std::chrono::steady_clock::time_point now);

}  // namespace marrowfen::api
