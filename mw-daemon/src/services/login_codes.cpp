#include "services/login_codes.hpp"

#include <algorithm>

#include "services/state.hpp"
#include "mw_core/crypto.hpp"

namespace marrowfen::api {

std::string mint_login_code(AppState& s, std::chrono::steady_clock::time_point now) {
    std::erase_if(s.login_codes, [&](const auto& c) { return c.second <= now; });
    while (s.login_codes.size() >= kMaxLoginCodes) {
        auto oldest = std::min_element(s.login_codes.begin(), s.login_codes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        s.login_codes.erase(oldest);
    }
    std::string code = mw_core::crypto::random_alphanumeric(32);
    s.login_codes.insert_or_assign(code, now + kLoginCodeLife);
    return code;
}

bool take_login_code(AppState& s, std::string_view code, std::chrono::steady_clock::time_point now) {
    auto it = s.login_codes.find(code);
    if (it == s.login_codes.end()) return false;
    const bool live = it->second > now;
    s.login_codes.erase(it);
    return live;
}

}  // namespace marrowfen::api
